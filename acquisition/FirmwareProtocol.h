#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "FirmwareCodes.h"

namespace nalto {

class FtirDeviceIf;

// The scan header of an mmGETNEXTSCAN reply.
struct FwScanHeader {
  std::uint32_t scanNumber = 0;
  std::uint32_t singles = 0;  // single types present in the scan
  std::uint32_t coadds = 0;   // coadd types present
  std::uint32_t collectId = 0;
  std::uint16_t coaddIndex = 0;
  std::uint16_t coaddCount = 0;
  std::uint16_t extra[8] = {};  // reply bytes 22..23 and 26..39, not used by the host
  std::uint8_t lastByte = 0;    // reply byte 40 (command version 0x012A and later), else 0
};

// The answer of mmGETDATAOBJINFO.
struct FwObjectInfo {
  std::uint32_t count = 0;        // elements
  std::uint32_t elementSize = 0;  // bytes per element on the wire
  std::uint32_t subType = 0;
};

// The four words of mmGETBATSTATUS, in the order of the battery status
// record's first four fields.
struct FwBatteryWords {
  std::int32_t status = 0;
  std::int32_t chargePercent = 0;
  std::int32_t minutesRemaining = 0;
  std::int32_t minutesToFull = 0;
};

// Builds and parses the messages of the firmware protocol over one
// transport: one request written as one transport message, one reply read
// back, the transport's exchange lock held from the write to the end of the
// reply's parsing and released on every path. Each exchange is its own
// transaction, so the collector's task and application threads may call
// concurrently. The transport is not owned.
//
// Results are 0 for success and negative for failure unless stated. Bad
// replies (short, oversized, lengths beyond what arrived, sizes the host
// cannot convert) are failures; nothing is ever taken from bytes that did
// not arrive, and nothing is written past a caller's buffer.
class FirmwareProtocol {
 public:
  explicit FirmwareProtocol(FtirDeviceIf* device);
  FirmwareProtocol(const FirmwareProtocol&) = delete;
  FirmwareProtocol& operator=(const FirmwareProtocol&) = delete;

  // The block builder: a 16-byte command block with `count` (at most 12)
  // inline parameter bytes and the rest of the parameter area zero. -1 and
  // nothing built for more than 12 bytes (or a null block).
  static std::int32_t BuildBlock(std::uint8_t* block, std::uint8_t command, std::uint8_t value,
                                 const std::uint8_t* params, std::uint32_t count);

  // One block out, one reply of at most `replySize` bytes back. -1 when the
  // transport is not open, -2 write failed, -3 read failed, -4 fewer than 16
  // bytes came. Bytes of `reply` beyond what arrived are zeroed. The reply
  // is handed back whatever its status.
  std::int32_t SendMicroMsg(const std::uint8_t* command, std::uint32_t commandLength, std::uint8_t* reply,
                            std::uint32_t replySize, std::uint32_t* received = nullptr);
  // mmSETMSGDATA with a firmware message: -2 write, -3 read, -4 short reply,
  // -1 status other than success.
  std::int32_t SendMsgData(std::uint8_t msgId, const std::uint8_t* payload, std::uint16_t length);

  // mmCONNECT: 0 on success (any flags), -1 transfer failed, -2 rejected.
  std::int32_t SendConnectCmd(std::uint16_t* fwVersion, std::uint16_t* fwFlags);
  std::int32_t SendPostConnectCmd();
  std::int32_t SendDisconnectCmd();
  std::int32_t GetDataTypes(std::uint32_t* singles, std::uint32_t* coadds);
  std::int32_t SetDataTypes(std::uint32_t singles, std::uint32_t coadds);

  // mmGETNEXTSCAN: 0 and the header, FW_NO_SCAN_READY, or -1.
  std::int32_t GetNextScan(std::uint16_t fwCmdVersion, FwScanHeader* header);
  std::int32_t GetDataObjInfo(std::uint32_t type, bool coadd, FwObjectInfo* info);
  // Reads one data object's chunks into `dest` (room for `capacity`
  // elements of `destSize` bytes) and returns the number of elements
  // stored; -1 when the object cannot be read whole (sizes the host does
  // not convert, more elements than room, a ragged or empty chunk, a chunk
  // shorter than its header says). On a transport failure the elements
  // stored so far are returned.
  std::int32_t FillObject(void* dest, std::uint32_t capacity, std::uint32_t count, std::uint32_t wireSize,
                          std::uint32_t destSize, bool isFloat, bool isRawHw, std::uint8_t scanCounter);
  std::int32_t ReleaseDataObj();
  std::int32_t ReleaseScan();
  // mmGETVALLIST of `listType` into `dest` (`capacity` bytes): the number of
  // packed bytes stored, or negative.
  std::int32_t FillValList(std::uint32_t listType, std::uint8_t scanCounter, std::uint8_t* dest,
                           std::uint32_t capacity);

  // Values in host form; *length is the caller's buffer size in and the
  // value's size out.
  std::int32_t GetHwVal(std::uint32_t key, void* value, std::int32_t* length);
  std::int32_t SetHwVal(std::uint32_t key, const void* value, std::int32_t length, std::uint32_t flags);
  std::int32_t SetHwValAsync(std::uint32_t key, const void* value, std::int32_t length, std::uint32_t flags,
                             std::uint32_t* sequence);
  // A packed value list image of at most 1008 bytes.
  std::int32_t SetMultipleVals(const std::uint8_t* image, std::uint32_t length, std::uint8_t option,
                               std::uint32_t* sequence);
  std::int32_t ForceInstInfoUpdate(std::uint32_t* sequence);
  // True when the command has finished; *status then 0, -1 (failed) or -2.
  bool GetAsyncCmdStatus(std::uint32_t sequence, std::int32_t* status);
  std::int32_t GetNvMemVal(std::uint32_t id, void* dest, std::int32_t* length);
  std::int32_t SetNvMemVal(std::uint32_t id, const void* src, std::int32_t length);
  std::int32_t SendAsyncRequest(const char* name, const void* data, std::int32_t length,
                                std::uint32_t* requestId);
  // *state 10 (pending) or 13 (finished: *result and *length data bytes).
  // -2 when the caller's buffer is too small for the data.
  std::int32_t GetAsyncResponse(std::uint32_t requestId, std::uint32_t* state, std::int32_t* result,
                                void* dest, std::int32_t* length);
  std::int32_t GetBatStatus(FwBatteryWords* words);
  // A generic message of at most 1024 payload bytes; the reply's bytes
  // behind its block go to `reply` (*replyLength in: room, out: count).
  std::int32_t SendMsg(std::uint32_t command, const void* data, std::int32_t length, void* reply,
                       std::int32_t* replyLength);

  std::uint32_t GetRequestCounter() const { return m_nRequestCounter.load(); }

 private:
  std::uint32_t NextSequence() { return m_nRequestCounter.fetch_add(1) + 1; }
  // Writes one message (head + optional data) and reads the reply into
  // `reply` with a bounded read, or a read-all. Caller holds the lock.
  // 0, -2 (write) or -3 (read).
  std::int32_t Transfer(const std::uint8_t* head, std::uint32_t headLength, const std::uint8_t* data,
                        std::uint32_t dataLength, std::uint8_t* reply, std::uint32_t replySize, bool readAll,
                        std::uint32_t* received);
  // A block without parameters; 0 on a 16-byte reply with success.
  std::int32_t SimpleCommand(std::uint8_t command);
  // One extended-block exchange (48 out, 48 back). 0 when both carry 48 bytes.
  std::int32_t ExtendedExchange(const std::uint8_t* block, std::uint8_t* reply);
  std::int32_t SendHwVal(std::uint8_t command, std::uint32_t key, const void* value, std::int32_t length,
                         std::uint32_t flags, std::uint32_t* sequence);

  FtirDeviceIf* const m_pDevice;
  std::atomic<std::uint32_t> m_nRequestCounter{0};
  // Both used only under the exchange lock.
  std::vector<std::uint8_t> m_ChunkBuffer;
  std::vector<std::uint8_t> m_AsyncBuffer;
};

}  // namespace nalto
