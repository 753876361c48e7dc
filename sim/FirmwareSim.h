#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nalto {

// Command codes of the instrument message protocol (byte 0 of a command).
enum SimCommand : std::uint8_t {
  SIM_CONNECT = 0x01,
  SIM_DISCONNECT = 0x02,
  SIM_HEARTBEAT = 0x10,
  SIM_SETMSGDATA = 0x15,
  SIM_GETVALLIST = 0x18,
  SIM_POSTCONNECT = 0x19,
  SIM_BTSETTINGS = 0x48,
  SIM_GETNETCONFIG = 0x50,
  SIM_SETNETCONFIG = 0x51,
  SIM_GETNEXTSCAN = 0x60,
  SIM_RELEASESCAN = 0x61,
  SIM_GETDATAOBJINFO = 0x62,
  SIM_RELEASEDATAOBJ = 0x63,
  SIM_GETDATAOBJ = 0x64,
  SIM_GETDATATYPES = 0x68,
  SIM_SETDATATYPES = 0x69,
  SIM_GETBATSTATUS = 0xA4,
  SIM_GETNVMEMVAL = 0xB0,
  SIM_SETNVMEMVAL = 0xB1,
  SIM_GETHWVAL = 0xB2,
  SIM_SETHWVAL = 0xB3,
  SIM_SETMULTIPLEVALS = 0xB4,
  SIM_GETASYNCCMDSTATUS = 0xB5,
  SIM_FORCEINSTINFOUPDATE = 0xB6,
  SIM_SETHWVALASYNC = 0xB7,
  SIM_SENDASYNCREQUEST = 0xB8,
  SIM_GETASYNCRESPONSE = 0xB9,
  SIM_GETOEMNVMEM0 = 0xBC,
  SIM_SETOEMNVMEM0 = 0xBD,
  SIM_GETOEMNVMEM1 = 0xBE,
  SIM_SETOEMNVMEM1 = 0xBF,
};

// Status codes of a reply (byte 2).
enum SimStatus : std::uint8_t {
  SIM_SUCCESS = 0x40,
  SIM_FAILED = 0x41,
  SIM_UNIMPL = 0x42,      // unknown command
  SIM_BUSY = 0x43,        // no scan ready
  SIM_EOF = 0x44,         // last chunk of an object
  SIM_NOID = 0x45,        // unknown message ID
  SIM_NODATAREAD = 0x46,  // no such object / no scan out
  SIM_RANOUTOFBUFS = 0x47,
  SIM_PENDING = 0x60,
};

// Message IDs carried by SIM_SETMSGDATA.
enum SimMsgId : std::uint8_t {
  SIM_MSG_COLLECT_START = 0x10,
  SIM_MSG_COLLECT_STOP = 0x11,
  SIM_MSG_START_COLLECT_BKGND = 0x20,
  SIM_MSG_START_COLLECT_SAMPLE = 0x21,
};

// What the simulated sample compartment holds.
enum class SimSample : std::int32_t {
  None = 0,         // always the empty beam
  Polystyrene = 1,  // a polystyrene film that an automatic shuttle moves into
                    // the beam for sample collections and out of it for
                    // backgrounds
};

// The four battery words of the battery status reply.
struct SimBattery {
  std::uint16_t status = 0x0001;  // bit 0: battery present
  std::uint16_t chargePercent = 87;
  std::uint16_t minutesRemaining = 215;
  std::uint16_t minutesToFull = 0;
};

struct FirmwareSimConfig {
  // Usb: every scan carries the raw hardware block and its MetaVals, the
  // host computes the rest. Network (also the serial link): every scan
  // carries finished objects (interferogram, velocity curve, single beam,
  // mini single beam, spectrum, and their coadds) and its MetaVals.
  enum class Profile { Usb, Network } profile = Profile::Usb;
  // Command version answered to the connect command (major, minor): 0x0129
  // sends no scan header byte 40, 0x012A and later do.
  std::uint16_t commandVersion = 0x012A;
  // Connect flags answered to the connect command.
  std::uint16_t connectFlags = 0;
  // Largest payload of one data object chunk, in bytes (rounded down to a
  // whole number of elements, at least one element).
  std::uint32_t chunkSize = 32768;
  // Sample compartment.
  SimSample sample = SimSample::None;
  // 0: the scans are the two recordings the emulated instrument replays
  // (the same words). Otherwise two scans of the instrument model made
  // with this noise seed and noiseLevel.
  std::uint64_t seed = 0;
  double noiseLevel = 1.0;
  // Least time between two scans while collecting; 0 makes a scan ready at
  // every poll.
  std::uint32_t scanIntervalMs = 0;
  // Words of 0xFFFFFFFF appended to every raw hardware block (a firmware's
  // padding; the host drops them).
  std::uint32_t rawPadWords = 0;
  // Status polls a sequenced command (asynchronous value write, settings
  // list, information update) stays running before it finishes.
  std::uint32_t asyncCommandPolls = 0;
  // Response polls a path request stays pending; 0 answers it at once.
  std::uint32_t asyncRequestPolls = 0;
  // Scans in one coadd of the network profile; 0 takes the coadd count of
  // the settings (bounded to 64).
  std::uint32_t coaddScans = 4;
  SimBattery battery;
};

// Device side of the instrument message protocol: a simulated instrument
// firmware. The host writes one whole message (a command block, with its
// payload) and reads the reply message back; every command of the protocol
// is answered from the simulator's state:
//  - connection, command version and connect flags; wanted type masks;
//  - a collection (started and stopped by message data) that makes scans
//    of the instrument model, queued until the host fetches them; each
//    scan's data objects are sent in chunks of the configured size;
//  - value lists (settings and identity) and a hardware value store seeded
//    with the emulated instrument's identity and settings; non-volatile
//    memory; sequenced commands and path requests (FPGA registers);
//    generic messages (Bluetooth items, network configuration, the OEM
//    memory banks); the battery words.
// Fault hooks change the next replies or the link for tests; read-outs show
// what the host sent.
//
// Threads: every operation may be called from any thread; one lock guards
// the state. DeviceRead waits without holding it.
class FirmwareSim {
 public:
  explicit FirmwareSim(FirmwareSimConfig config = {});
  ~FirmwareSim();
  FirmwareSim(const FirmwareSim&) = delete;
  FirmwareSim& operator=(const FirmwareSim&) = delete;

  // The host writes one whole message (command block and payload, exactly
  // the bytes of one transport message). The reply is queued for
  // DeviceRead. Ignored while the link is dropped.
  void HostWrite(const std::uint8_t* data, std::size_t size);
  // The device's next whole message (a reply), waiting at most `timeout`.
  // false when nothing came in time (silence, dropped link) or after
  // Interrupt().
  bool DeviceRead(std::vector<std::uint8_t>& out, std::chrono::milliseconds timeout);
  // Wakes every waiting DeviceRead, and makes every later one return false
  // at once until ClearInterrupt().
  void Interrupt();
  void ClearInterrupt();
  // false while a dropped link is in effect.
  bool LinkUp() const;
  // Forgets every reply not yet read (late replies of an exchange the host
  // gave up).
  void DiscardReplies();

  const FirmwareSimConfig& Config() const { return m_config; }

  // --- fault hooks ---------------------------------------------------------
  // `command` -1 means the next reply to any command.
  // The status byte of the next reply.
  void FailNextReply(std::uint8_t status, int command = -1);
  // The next reply is cut to `bytes`.
  void TruncateNextReply(std::size_t bytes, int command = -1);
  // The next path request to finish answers these response bytes instead
  // of its own.
  void SetNextRequestResponse(const std::vector<std::uint8_t>& data);
  // The next reply grows by `extra` zero bytes.
  void PadNextReply(std::size_t extra, int command = -1);
  // The next reply that carries a payload length (a data object chunk, a
  // value list, a path request's response) claims this length (24 bits);
  // the payload sent stays what it would have been.
  void SetNextPayloadLength(std::uint32_t length);
  // The next object information reports this element size; the object's
  // chunks then carry count x size bytes. With a `type`, the next object
  // information of that data type.
  void SetNextElementSize(std::uint32_t size, std::int64_t type = -1);
  // The next object information of `type` (-1: any) reports this element
  // count; the chunks stay those of the object.
  void SetNextElementCount(std::uint32_t count, std::int64_t type = -1);
  // The next `count` commands are answered by nothing.
  void SilenceReplies(std::uint32_t count);
  // Every reply becomes readable `delay` after its command (0: at once).
  void SetReplyDelay(std::chrono::milliseconds delay);
  // Drops the link: messages written are lost, DeviceRead fails, replies
  // not read are gone. The firmware keeps its state.
  void DropLink();
  void RestoreLink();
  // MKEY_HW_SYSTEM_STATUS_0 of the following scans: 0x01 shutdown requested
  // (button), 0x10 critical battery.
  void SetSystemStatus(std::uint32_t bits);
  // The sampling technology reported with the following scans.
  void SetSamplingTechnology(std::int32_t value);
  // The next `polls` scan polls answer busy, even with a scan ready.
  void BusyPolls(std::uint32_t polls);
  // Sequenced commands issued from now on finish with failure.
  void FailSequencedCommands(bool fail);
  // No scan becomes ready while held (a mirror that does not run).
  void HoldScans(bool hold);
  // Scans made while set carry no MetaVals (their single mask lacks it).
  void OmitMetaVals(bool omit);

  // --- state set by tests ---------------------------------------------------
  void SetBattery(const SimBattery& battery);
  // Hardware values (realm by the key's realm bit).
  void SetIntValue(std::uint32_t key, std::int32_t value);
  void SetFloatValue(std::uint32_t key, float value);
  void SetTextValue(std::uint32_t key, const std::string& text);
  void SetNvMem(std::uint32_t id, const std::vector<std::uint8_t>& bytes);
  void SetBtItem(std::uint32_t item, const std::string& text);

  // --- read-outs --------------------------------------------------------------
  bool Connected() const;
  bool Collecting() const;
  bool FilmInBeam() const;
  // Every command code received, in order.
  std::vector<std::uint8_t> Commands() const;
  std::size_t CommandCount(std::uint8_t code) const;
  // The bytes of the last message received with this command code (empty
  // when none).
  std::vector<std::uint8_t> LastMessage(std::uint8_t code) const;
  std::uint32_t ScansProduced() const;
  std::uint32_t ScansReleased() const;
  // Scans ready and not yet released (the one out counts).
  std::size_t ScansQueued() const;
  void WantedTypes(std::uint32_t* singles, std::uint32_t* coadds) const;
  // The types the firmware can supply (as announced).
  void AvailableTypes(std::uint32_t* singles, std::uint32_t* coadds) const;
  bool GetIntValue(std::uint32_t key, std::int32_t* value) const;
  bool GetFloatValue(std::uint32_t key, float* value) const;
  bool GetTextValue(std::uint32_t key, std::string* text) const;
  bool GetNvMem(std::uint32_t id, std::vector<std::uint8_t>* bytes) const;
  std::vector<std::uint8_t> OemNvmem(int bank) const;
  std::uint32_t BtMode() const;
  // The network configuration body last written (512 bytes).
  std::vector<std::uint8_t> NetConfig() const;
  std::uint32_t FpgaRegister(std::uint32_t address) const;
  // The value byte of the last data object and value list commands.
  std::uint8_t LastScanCounterByte() const;

  struct Impl;

 private:
  FirmwareSimConfig m_config;
  std::unique_ptr<Impl> m_pImpl;
};

}  // namespace nalto
