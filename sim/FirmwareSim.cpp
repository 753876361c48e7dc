/*
 * Plays the device end of a message link in memory. HostWrite runs each message to its end through
 * Impl::Handle on the caller's thread and queues one reply, which DeviceRead waits for and hands
 * out. Scans are not made by a thread of their own: a poll for the next scan makes one when the
 * interval has passed, and the host then selects its objects, reads them in chunks and releases
 * the scan. The remaining public methods arrange faults, set values or read state back. All of
 * that state sits in Impl under one mutex, which the public methods take and the Impl methods
 * expect to be held.
 */
#include "FirmwareSim.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include <nalto/DataTypes.h>
#include "EmulatedDataCollector.h"
#include "EmulatorBlocks.h"
#include "InstrumentModel.h"
#include <nalto/KeyIds.h>
#include <nalto/KeyTable.h>
#include <nalto/KeyValList.h>
#include <nalto/MetaVals.h>
#include "SimProducts.h"
#include <nalto/SystemVals.h>
#include <nalto/ValList.h>

namespace nalto {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Handle refuses messages shorter than this, so the handlers may read the fixed offsets below 16
// without a length check of their own.
constexpr std::size_t kBlock = 16;
// The 16 header bytes plus the 32 byte value area: a full value copied to offset 16 ends exactly
// at byte 48.
constexpr std::size_t kExtBlock = 48;
constexpr std::size_t kChunkHeader = 8;
constexpr std::size_t kValueArea = 32;
constexpr std::size_t kMaxGenericPayload = 1024;
constexpr std::size_t kMaxMultipleVals = 1024;
constexpr std::size_t kOemBankBytes = 128;
constexpr std::size_t kNetConfigBytes = 512;
constexpr std::size_t kMaxQueuedScans = 8;
// Only the ordered log stops growing here; the counters per command go on.
constexpr std::size_t kCommandLogLimit = 100000;
constexpr std::uint32_t kMaxAsyncName = 256;
constexpr std::uint32_t kMaxAsyncData = 65536;
constexpr std::uint32_t kMaxFpgaRegs = 16;

// Reads four bytes, most significant first: 00 00 01 2A gives 298. Each byte is widened before its
// shift, because a plain byte would be promoted to a signed int and a top byte of 0x80 or more
// would reach the sign bit.
std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
// Writes the low 16 bits, most significant byte first, and drops the rest: 0x12345 is sent as 23
// 45.
void Put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
// The vector grows first and the address is taken afterwards, since resize may move the buffer.
void Append32(Bytes& b, std::uint32_t v) {
  const std::size_t n = b.size();
  b.resize(n + 4);
  Put32(b.data() + n, v);
}

// Starts a zeroed reply with the command in byte 0 and the status in byte 2. Byte 1 stays 0 here
// and is filled in by HostWrite. The size must be at least 3.
Bytes Block(std::uint8_t command, std::uint8_t status, std::size_t size = kBlock) {
  Bytes b(size, 0);
  b[0] = command;
  b[2] = status;
  return b;
}

// Stores one record of a value list into a ValList with the matching setter.
void StoreRecord(ValList& list, std::uint32_t key, const KeyValRecord& rec) {
  switch (rec.type) {
    case KVT_INT:
      list.SetInt(key, rec.num.i);
      break;
    case KVT_FLOAT:
      list.SetFloat(key, rec.num.f);
      break;
    case KVT_DOUBLE:
      list.SetDouble(key, rec.num.d);
      break;
    case KVT_STRING:
      list.SetString(key, rec.Text());
      break;
    // A record of another type is dropped without a report.
    default:
      break;
  }
}

// The packed wire image of a value list.
Bytes PackedImage(ValList& list) {
  Bytes out;
  void* image = nullptr;
  // A list that cannot be locked gives an empty image. Once the lock is held, the bytes are copied
  // out before it is given back, so the result does not depend on later writes to the list.
  if (list.LockForRead(&image) != 0) return out;
  const auto* p = static_cast<const std::uint8_t*>(image);
  if (p) out.assign(p, p + list.GetSize());
  list.UnlockAfterRead(DATASTATE_UNCHANGED);
  return out;
}

// The emulated instrument's identity and settings, taken once per process
// from the emulated collector itself.
struct EmulatedIdentity {
  KeyValList system;
  KeyValList settings;
};
// The function-local static runs the lambda once, even when several threads arrive together. If
// the collector's Init fails, the empty lists are kept for the rest of the process and Init is not
// tried again.
const EmulatedIdentity& Identity() {
  static const EmulatedIdentity identity = [] {
    EmulatedIdentity id;
    EmulatedDataCollector edc;
    if (edc.Init() == 0) {
      if (SystemVals* s = edc.GetSystemVals()) {
        // The list is taken over while the data is locked, and before the collector ends with the
        // lambda.
        s->LockData();
        id.system = s->GetList();
        s->UnlockData();
      }
      if (MetaVals* m = edc.GetCurrentSettings()) {
        m->LockData();
        id.settings = m->GetList();
        m->UnlockData();
      }
    }
    return id;
  }();
  return identity;
}

// The two scans of a sample compartment state, made once per process and
// configuration.
struct BlockKey {
  std::uint64_t seed;
  double noise;
  bool film;
  // Orders the cache keys by seed, then noise, then film. The noise must not be NaN, which would
  // compare as neither smaller nor equal and break the ordering the map relies on.
  bool operator<(const BlockKey& o) const {
    if (seed != o.seed) return seed < o.seed;
    if (noise != o.noise) return noise < o.noise;
    return film < o.film;
  }
};
using BlockPair = std::array<std::vector<std::int32_t>, EmulatorBlocks::kBlockCount>;
// Looks the pair up and builds it on first use. The mutex is held while building, so a second
// caller for the same key waits instead of building it again. The returned reference stays valid
// after the unlock, because entries are neither erased nor replaced and each pair has its own
// allocation.
const BlockPair& ModelBlocks(std::uint64_t seed, double noise, bool film) {
  static std::mutex mu;
  static std::map<BlockKey, std::unique_ptr<BlockPair>> cache;
  // The noise level has no effect with seed 0, so it is set to 1.0 in the key and all such
  // requests share one entry per film state.
  const BlockKey key{seed, seed == 0 ? 1.0 : noise, film};
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = cache[key];
  if (!slot) {
    slot = std::make_unique<BlockPair>();
    for (std::int32_t i = 0; i < EmulatorBlocks::kBlockCount; ++i) {
      // Seed 0 without the film takes the ready-made words; the other combinations run the model.
      if (seed == 0 && !film) {
        const auto words = EmulatorBlocks::Block(i);
        (*slot)[static_cast<std::size_t>(i)].assign(words.begin(), words.end());
        continue;
      }
      InstrumentModel::Config cfg = EmulatorBlocks::BlockConfig(i);
      if (film) cfg.sample = BeamSample::Polystyrene;
      // With seed 0 and the film, the block's own seed and noise level stay in force.
      if (seed != 0) {
        cfg.seed = seed;
        cfg.noiseLevel = noise;
      }
      InstrumentModel model(cfg);
      // A model that reports an error leaves its block empty, and a raw scan made from it then
      // holds only the padding words.
      if (model.Status() == 0) (*slot)[static_cast<std::size_t>(i)] = model.Words();
    }
  }
  return *slot;
}

// A raw hardware word on the wire: the least significant byte first, then
// the other three most significant first.
void AppendRawWord(Bytes& b, std::uint32_t w) {
  // For example 0x11223344 goes out as 44 11 22 33.
  b.push_back(static_cast<std::uint8_t>(w));
  b.push_back(static_cast<std::uint8_t>(w >> 24));
  b.push_back(static_cast<std::uint8_t>(w >> 16));
  b.push_back(static_cast<std::uint8_t>(w >> 8));
}

}  // namespace

// The device state behind the public class. Its methods do not lock: the caller must hold mu,
// which also allows them to call one another freely.
struct FirmwareSim::Impl {
  struct Reply {
    Bytes bytes;
    // DeviceRead does not hand the reply out before this time.
    Clock::time_point ready;
  };
  // One data object of a scan, with its bytes as they go over the wire. Type and coadd together
  // identify it, so a single and a coadd of the same type can stand side by side.
  struct Object {
    std::uint32_t type = 0;
    bool coadd = false;
    std::uint32_t elemSize = 4;
    std::uint32_t count = 0;
    std::uint32_t subtype = SUBTYPE_SINGLET;
    Bytes wire;
  };
  struct Scan {
    std::uint32_t number = 0;
    // Bit masks of the object types in this scan, gathered as the objects are added, so that
    // NextScan can announce them.
    std::uint32_t singles = 0;
    std::uint32_t coadds = 0;
    std::int32_t collectId = 0;
    std::uint16_t coaddIndex = 1;
    std::uint16_t coaddCount = 1;
    std::vector<Object> objects;
  };
  // One-shot change of the next reply (to one command or any).
  struct ReplyFault {
    enum Kind { Status, Truncate, Pad } kind;
    // A negative command matches any reply. The value is the status code, the length to cut to, or
    // the number of bytes to add, depending on the kind.
    int command;
    std::size_t value;
  };
  struct SeqCommand {
    // How many more status questions are answered as pending before the outcome is given.
    std::uint32_t polls = 0;
    bool fail = false;
  };
  struct Request {
    std::uint32_t polls = 0;
    std::int32_t result = 0;
    Bytes data;
  };

  explicit Impl(const FirmwareSimConfig& c) : cfg(c) {}

  // Refers to the owner's m_config, so the owner's correction of a zero chunk size is seen here,
  // and the config must outlive this object.
  const FirmwareSimConfig& cfg;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Reply> replies;
  // Stays set until ClearInterrupt, so reads that start later also return at once.
  bool interrupted = false;
  bool linkUp = true;

  // Connection and collection.
  bool connected = false;
  std::uint16_t hostVersion = 0;
  bool collecting = false;
  bool shuttleIn = false;
  // What the host asked for, cut down to the available types. Both are 0 until it asks, and a new
  // connection does not reset them.
  std::uint32_t wantedS = 0, wantedC = 0;
  std::uint32_t availS = 0, availC = 0;
  std::deque<Scan> scans;
  // True while the front of the queue is in the host's hands. That scan must then stay at the
  // front until it is released, because the object lookups use the front.
  bool scanOut = false;
  Clock::time_point lastScan{};
  // Counts on through stops and reconnects.
  std::uint32_t scanNumber = 0;
  std::uint32_t produced = 0, released = 0;
  // Switches between 0 and 1, so successive scans use the two blocks in turn.
  std::int32_t nextBlock = 0;
  std::uint32_t coaddPos = 0;
  // Object being read.
  bool objSelected = false;
  // A copy of the selected object's bytes, which the chunk reads walk through with objOffset.
  Bytes objWire;
  std::uint32_t objElem = 4;
  std::size_t objOffset = 0;
  bool objDone = false;
  // Byte 1 of the latest object chunk or value list message.
  std::uint8_t lastCounterByte = 0;

  // Stores.
  SystemVals meta;  // meta realm values (the packing of a value list)
  SystemVals sys;   // system realm values
  std::map<std::uint32_t, Bytes> nvmem;
  std::map<std::uint32_t, SeqCommand> seqCommands;
  std::map<std::uint32_t, Request> requests;
  std::uint32_t nextRequestId = 0x100;
  bool replaceResponse = false;  // the next finished path request answers nextResponse
  Bytes nextResponse;
  std::array<Bytes, 2> oem{Bytes(kOemBankBytes, 0), Bytes(kOemBankBytes, 0)};
  std::uint32_t btMode = 1;
  std::map<std::uint32_t, std::string> btItems;
  Bytes netConfig;
  std::map<std::uint32_t, std::uint32_t> fpga;
  SimBattery battery;
  // Null for the USB profile; elsewhere this pointer is what tells the two profiles apart.
  std::unique_ptr<SimProducts> products;  // network profile

  // Faults.
  std::vector<ReplyFault> replyFaults;
  // A false payload length, used up by whichever comes first: an object chunk, a value list or a
  // finished path request.
  bool nextPayloadSet = false;
  std::uint32_t nextPayload = 0;
  bool nextElemSet = false;
  std::uint32_t nextElem = 0;
  std::int64_t nextElemType = -1;
  bool nextCountSet = false;
  std::uint32_t nextCount = 0;
  std::int64_t nextCountType = -1;
  // The number of coming commands that are carried out without a reply.
  std::uint32_t silence = 0;
  std::chrono::milliseconds delay{0};
  std::uint32_t systemStatus = 0;
  std::int32_t samplingTech = 3;
  std::uint32_t busyPolls = 0;
  bool failSeq = false;
  bool holdScans = false;
  bool omitMeta = false;

  // Read-outs.
  std::vector<std::uint8_t> log;
  std::array<std::size_t, 256> counts{};
  std::map<std::uint8_t, Bytes> lastMessage;

  void Init();
  Bytes Handle(const std::uint8_t* m, std::size_t n);
  void ApplyFaults(std::uint8_t command, Bytes& reply);

  Bytes Connect(const std::uint8_t* m, std::size_t n);
  Bytes MsgData(const std::uint8_t* m, std::size_t n);
  Bytes NextScan(const std::uint8_t* m);
  Bytes ObjectInfo(const std::uint8_t* m, std::size_t n);
  Bytes ObjectChunk(const std::uint8_t* m);
  Bytes ValListReply(const std::uint8_t* m, std::size_t n);
  Bytes GetHwVal(const std::uint8_t* m, std::size_t n);
  Bytes SetHwVal(const std::uint8_t* m, std::size_t n, bool async);
  Bytes SetMultiple(const std::uint8_t* m, std::size_t n);
  Bytes SeqStatus(const std::uint8_t* m, std::size_t n);
  Bytes SendRequest(const std::uint8_t* m, std::size_t n);
  Bytes RequestResponse(const std::uint8_t* m, std::size_t n);
  Bytes GetNvMem(const std::uint8_t* m, std::size_t n);
  Bytes SetNvMem(const std::uint8_t* m, std::size_t n);
  Bytes Battery(const std::uint8_t* m);
  Bytes Generic(const std::uint8_t* m, std::size_t n);

  ValList& StoreOf(std::uint32_t key) { return KeyIsSystem(key) ? static_cast<ValList&>(sys) : meta; }
  void AfterValueWrite(std::uint32_t key);
  // Notes a sequenced command for later status questions. A number used again replaces its earlier
  // entry. Whether it fails is settled now, so changing failSeq later does not touch commands
  // already noted.
  void Register(std::uint32_t seq, bool refused = false) {
    seqCommands[seq] = SeqCommand{cfg.asyncCommandPolls, failSeq || refused};
  }
  // The film counts as in the beam only when the configured sample is the film and the shuttle is
  // in.
  bool FilmIn() const { return cfg.sample == SimSample::Polystyrene && shuttleIn; }
  void StopCollecting();
  void EndSession();
  void DropUnfetchedScans();
  void MoveShuttle(bool in);
  bool ScanDue() const;
  void MakeScan();
  void StampScan(const Scan& s, MetaVals& list);
};

// Fills the stores from the emulated identity and picks the data types of the profile. The
// sampling technology is written after the copied settings, which would otherwise overwrite it if
// they contain that key.
void FirmwareSim::Impl::Init() {
  const EmulatedIdentity& id = Identity();
  for (const auto& e : id.system.Entries()) StoreRecord(sys, e.key, e.val);
  for (const auto& e : id.settings.Entries()) StoreRecord(meta, e.key, e.val);
  meta.SetInt(MKEY_HW_SPL_TECHNOLOGY, samplingTech);
  battery = cfg.battery;
  btItems = {{0, "BT-Module"}, {1, "1.0.4"}, {2, "00:11:22:33:44:55"},
             {3, "nalto-sim"}, {4, "1234"},  {5, "SimRadio"}};
  // Network configuration: five sections, each its length byte and body.
  netConfig.clear();
  // The bodies add up to 316 bytes and the five length bytes make it 321, within the 512 that a
  // host may write back. Each length fits its single byte.
  for (std::size_t len : {8u, 20u, 20u, 128u, 140u}) {
    netConfig.push_back(static_cast<std::uint8_t>(len));
    netConfig.insert(netConfig.end(), len, 0);
  }
  // The USB profile offers raw data only and no coadds; the network profile offers what
  // SimProducts makes.
  if (cfg.profile == FirmwareSimConfig::Profile::Usb) {
    availS = DATATYPE_RAWHWDATA;
    availC = 0;
  } else {
    products = std::make_unique<SimProducts>();
    availS = SimProducts::kSingles;
    availC = SimProducts::kCoadds;
  }
}

void FirmwareSim::Impl::ApplyFaults(std::uint8_t command, Bytes& reply) {
  // The kinds are applied in this order whatever order they were requested in, and at most one of
  // each kind per reply. A 16 byte reply with a truncation to 10 and a padding of 4 ends up with
  // 14 bytes.
  for (ReplyFault::Kind kind : {ReplyFault::Status, ReplyFault::Truncate, ReplyFault::Pad}) {
    // The oldest matching entry wins; entries for other commands keep waiting.
    auto it = std::find_if(replyFaults.begin(), replyFaults.end(), [&](const ReplyFault& f) {
      return f.kind == kind && (f.command < 0 || f.command == command);
    });
    if (it == replyFaults.end()) continue;
    switch (kind) {
      case ReplyFault::Status:
        if (reply.size() > 2) reply[2] = static_cast<std::uint8_t>(it->value);
        break;
      case ReplyFault::Truncate:
        if (reply.size() > it->value) reply.resize(it->value);
        break;
      case ReplyFault::Pad:
        reply.insert(reply.end(), it->value, 0);
        break;
    }
    // The entry is used up even when the reply was too short for it to change anything.
    replyFaults.erase(it);
  }
}

// Records the message, then passes it to the handler for its first byte. The record comes before
// the length check, so refused short messages show up in the read-outs too, and an empty message
// counts as command 0.
Bytes FirmwareSim::Impl::Handle(const std::uint8_t* m, std::size_t n) {
  const std::uint8_t cmd = n > 0 ? m[0] : 0;
  if (log.size() < kCommandLogLimit) log.push_back(cmd);
  ++counts[cmd];
  lastMessage[cmd].assign(m, m + n);
  if (n < kBlock) return Block(cmd, SIM_FAILED);

  switch (cmd) {
    case SIM_CONNECT:
      return Connect(m, n);
    case SIM_POSTCONNECT:
      return Block(cmd, connected ? SIM_SUCCESS : SIM_FAILED);
    case SIM_DISCONNECT:
      // Ends the collection and drops its scans; stored values, memory items and registers remain.
      EndSession();
      connected = false;
      return Block(cmd, SIM_SUCCESS);
    case SIM_HEARTBEAT:
      return Block(cmd, SIM_SUCCESS);
    case SIM_SETMSGDATA:
      return MsgData(m, n);
    case SIM_GETDATATYPES: {
      Bytes r = Block(cmd, SIM_SUCCESS);
      Put32(&r[4], availS);
      Put32(&r[8], availC);
      return r;
    }
    case SIM_SETDATATYPES:
      // Types that are not available are masked out and the reply is still a success. If 3 is
      // asked for and only bit 1 is available, 2 is kept.
      wantedS = Be32(m + 4) & availS;
      wantedC = Be32(m + 8) & availC;
      return Block(cmd, SIM_SUCCESS);
    case SIM_GETNEXTSCAN:
      return NextScan(m);
    case SIM_GETDATAOBJINFO:
      return ObjectInfo(m, n);
    case SIM_GETDATAOBJ:
      return ObjectChunk(m);
    case SIM_RELEASEDATAOBJ: {
      const bool had = objSelected;
      objSelected = false;
      objWire.clear();
      return Block(cmd, had ? SIM_SUCCESS : SIM_FAILED);
    }
    case SIM_RELEASESCAN: {
      // Only a scan that NextScan has handed out can be released. Releasing also drops the
      // selected object, which belonged to that scan.
      if (!scanOut || scans.empty()) return Block(cmd, SIM_FAILED);
      scans.pop_front();
      scanOut = false;
      objSelected = false;
      objWire.clear();
      ++released;
      return Block(cmd, SIM_SUCCESS);
    }
    case SIM_GETVALLIST:
      return ValListReply(m, n);
    case SIM_GETHWVAL:
      return GetHwVal(m, n);
    case SIM_SETHWVAL:
      return SetHwVal(m, n, false);
    case SIM_SETHWVALASYNC:
      return SetHwVal(m, n, true);
    case SIM_SETMULTIPLEVALS:
      return SetMultiple(m, n);
    case SIM_FORCEINSTINFOUPDATE:
      // The command has no effect beyond a sequence number whose status can be asked for.
      Register(Be16(m + 8));
      return Block(cmd, SIM_SUCCESS);
    case SIM_GETASYNCCMDSTATUS:
      return SeqStatus(m, n);
    case SIM_SENDASYNCREQUEST:
      return SendRequest(m, n);
    case SIM_GETASYNCRESPONSE:
      return RequestResponse(m, n);
    case SIM_GETNVMEMVAL:
      return GetNvMem(m, n);
    case SIM_SETNVMEMVAL:
      return SetNvMem(m, n);
    case SIM_GETBATSTATUS:
      return Battery(m);
    case SIM_BTSETTINGS:
    case SIM_GETNETCONFIG:
    case SIM_SETNETCONFIG:
    case SIM_GETOEMNVMEM0:
    case SIM_SETOEMNVMEM0:
    case SIM_GETOEMNVMEM1:
    case SIM_SETOEMNVMEM1:
      return Generic(m, n);
    default:
      return Block(cmd, SIM_UNIMPL);
  }
}

// Clears what belongs to a running collection. Requests, sequenced commands and queued replies are
// left alone.
void FirmwareSim::Impl::EndSession() {
  collecting = false;
  scans.clear();
  scanOut = false;
  objSelected = false;
  objWire.clear();
}

Bytes FirmwareSim::Impl::Connect(const std::uint8_t* m, std::size_t) {
  // A connect begins a new session: a collection of an earlier one (a host
  // that lost its link) ends with everything it had ready.
  EndSession();
  hostVersion = Be16(m + 4);
  Bytes r = Block(SIM_CONNECT, SIM_SUCCESS);
  Put16(&r[4], cfg.commandVersion);
  Put16(&r[6], cfg.connectFlags);
  connected = true;
  return r;
}

void FirmwareSim::Impl::StopCollecting() {
  collecting = false;
  DropUnfetchedScans();
}

// Scans not yet fetched are dropped; one being read stays until released.
void FirmwareSim::Impl::DropUnfetchedScans() {
  // The front scan is being read and must survive, so erasing starts at the second one.
  if (scanOut && !scans.empty()) {
    scans.erase(scans.begin() + 1, scans.end());
  } else {
    scans.clear();
  }
}

Bytes FirmwareSim::Impl::MsgData(const std::uint8_t* m, std::size_t n) {
  // Block: id at 4, 1 at 5, the payload length twice at 8 and 10, payload
  // from 16, then 16 bytes of 0.
  if (n < 32) return Block(SIM_SETMSGDATA, SIM_FAILED);
  const std::uint16_t len = Be16(m + 8);
  // The two length fields must agree with each other and with the real size: a payload of 4 bytes
  // needs a message of 36. Checking this first means a malformed message cannot start or stop
  // anything.
  if (len != Be16(m + 10) || n != 32u + len || m[3] != 8 || m[5] != 1)
    return Block(SIM_SETMSGDATA, SIM_FAILED);
  switch (m[4]) {
    case SIM_MSG_COLLECT_START:
      if (!connected) return Block(SIM_SETMSGDATA, SIM_FAILED);
      // A start during a collection succeeds without restarting it, so the interval and the coadd
      // position carry on.
      if (!collecting) {
        collecting = true;
        // Set back by one full interval, so the first poll already finds a scan due.
        lastScan = Clock::now() - std::chrono::milliseconds(cfg.scanIntervalMs);
        coaddPos = 0;
        if (products) products->Restart();
      }
      return Block(SIM_SETMSGDATA, SIM_SUCCESS);
    case SIM_MSG_COLLECT_STOP:
      StopCollecting();
      return Block(SIM_SETMSGDATA, SIM_SUCCESS);
    case SIM_MSG_START_COLLECT_BKGND:
      MoveShuttle(false);
      return Block(SIM_SETMSGDATA, SIM_SUCCESS);
    case SIM_MSG_START_COLLECT_SAMPLE:
      MoveShuttle(true);
      return Block(SIM_SETMSGDATA, SIM_SUCCESS);
    default:
      return Block(SIM_SETMSGDATA, SIM_NOID);
  }
}

// A scan is due when a collection runs, scans are not held back, the queue has room and the
// interval has passed since the latest scan was made.
bool FirmwareSim::Impl::ScanDue() const {
  if (!collecting || holdScans || scans.size() >= kMaxQueuedScans) return false;
  return Clock::now() - lastScan >= std::chrono::milliseconds(cfg.scanIntervalMs);
}

void FirmwareSim::Impl::StampScan(const Scan& s, MetaVals& list) {
  // The copy has to come first, because the values set below replace what the stored settings say.
  // The stored list itself is not changed.
  list.CopyFrom(meta);
  list.SetInt(MKEY_GEN_COLLECT_STATE, 20);
  list.SetInt(MKEY_HW_UNSTABLE_STILL, 0);
  list.SetInt(MKEY_GEN_SCAN_NUM, static_cast<std::int32_t>(s.number));
  list.SetInt(MKEY_HW_SYSTEM_STATUS_0, static_cast<std::int32_t>(systemStatus));
  list.SetInt(MKEY_HW_SPL_TECHNOLOGY, samplingTech);
}

// Builds one scan from the next block of words and queues it: the raw words or the finished
// products, followed by the scan's own metadata unless that is left out.
void FirmwareSim::Impl::MakeScan() {
  const BlockPair& blocks = ModelBlocks(cfg.seed, cfg.noiseLevel, FilmIn());
  const std::vector<std::int32_t>& words = blocks[static_cast<std::size_t>(nextBlock)];
  nextBlock = 1 - nextBlock;

  Scan s;
  s.number = scanNumber++;
  std::int32_t v = 0;
  // The id stays 0 when the store has none.
  if (meta.GetInt(MKEY_GEN_COLLECT_ID, &v) == 0) s.collectId = v;
  // The coadd length: the settings' for the host's coadds (raw data), the
  // configured one (at most 64) for the firmware's own.
  std::uint32_t coaddCount = products ? cfg.coaddScans : 0;
  if (coaddCount == 0) {
    // A missing, zero or negative setting counts as 1, which also keeps the remainder below from
    // dividing by zero.
    coaddCount = meta.GetInt(MKEY_GEN_COADD_COUNT, &v) == 0 && v > 0 ? static_cast<std::uint32_t>(v) : 1;
  }
  // The upper limit for raw data is the largest value the 16-bit field can hold.
  coaddCount = std::min<std::uint32_t>(coaddCount, products ? 64 : 0xFFFF);
  // Runs from 1 to the coadd length and starts over: with a length of 4, positions 0 to 5 give 1,
  // 2, 3, 4, 1, 2.
  s.coaddIndex = static_cast<std::uint16_t>(coaddPos % coaddCount + 1);
  s.coaddCount = static_cast<std::uint16_t>(coaddCount);
  ++coaddPos;

  auto scanMeta = std::make_unique<MetaVals>();
  // Stamped before the products are made, since they are built with this metadata.
  StampScan(s, *scanMeta);
  if (!products) {
    Object raw;
    raw.type = DATATYPE_RAWHWDATA;
    raw.elemSize = 4;
    // The padding counts as data: 1000 words and 2 padding words are announced as 1002 elements
    // and take 4008 bytes.
    raw.count = static_cast<std::uint32_t>(words.size()) + cfg.rawPadWords;
    raw.wire.reserve(std::size_t{raw.count} * 4);
    for (std::int32_t w : words) AppendRawWord(raw.wire, static_cast<std::uint32_t>(w));
    for (std::uint32_t i = 0; i < cfg.rawPadWords; ++i) AppendRawWord(raw.wire, 0xFFFFFFFFu);
    s.singles = DATATYPE_RAWHWDATA;
    s.objects.push_back(std::move(raw));
  } else {
    std::vector<SimProducts::Product> made;
    // Only the types the host asked for are passed on. The film state goes in inverted, as true
    // while the shuttle is out.
    products->Make(words, *scanMeta, wantedS, wantedC, coaddCount, !shuttleIn, &made);
    for (auto& p : made) {
      Object o;
      o.type = p.type;
      o.coadd = p.coadd;
      o.elemSize = p.elemSize;
      o.count = p.count;
      o.subtype = p.subtype;
      o.wire = std::move(p.wire);
      (o.coadd ? s.coadds : s.singles) |= o.type;
      s.objects.push_back(std::move(o));
    }
  }

  if (!omitMeta) {
    Object metaObj;
    metaObj.type = DATATYPE_METAVALS;
    metaObj.elemSize = 1;
    // The element size is 1, so the count is simply the length of the image in bytes.
    metaObj.wire = PackedImage(*scanMeta);
    metaObj.count = static_cast<std::uint32_t>(metaObj.wire.size());
    s.singles |= DATATYPE_METAVALS;
    s.objects.push_back(std::move(metaObj));
  }

  scans.push_back(std::move(s));
  ++produced;
  // The next interval starts when this scan is made, so a host that polls late gets one scan and
  // not a backlog.
  lastScan = Clock::now();
}

// Hands out the front scan, making one first if it is due. Repeating the poll without a release
// returns the same scan again. Busy is the answer both for an arranged busy poll and when no scan
// is due yet.
Bytes FirmwareSim::Impl::NextScan(const std::uint8_t*) {
  if (!connected) return Block(SIM_GETNEXTSCAN, SIM_FAILED, kExtBlock);
  if (busyPolls > 0) {
    --busyPolls;
    return Block(SIM_GETNEXTSCAN, SIM_BUSY, kExtBlock);
  }
  // A new scan is made only when the queue is empty and none is out.
  if (!scanOut && scans.empty() && ScanDue()) MakeScan();
  if (scans.empty()) return Block(SIM_GETNEXTSCAN, SIM_BUSY, kExtBlock);
  scanOut = true;
  const Scan& s = scans.front();
  Bytes r = Block(SIM_GETNEXTSCAN, SIM_SUCCESS, kExtBlock);
  Put32(&r[4], s.number);
  Put32(&r[8], s.singles);
  Put32(&r[12], s.coadds);
  Put32(&r[16], static_cast<std::uint32_t>(s.collectId));
  Put16(&r[20], s.coaddIndex);
  Put16(&r[22], 1);  // scan end type
  Put16(&r[24], s.coaddCount);
  // The film and status fields show the state at this poll, not the state when the scan was made.
  // Only the low 16 status bits fit.
  Put16(&r[26], static_cast<std::uint32_t>(FilmIn()));
  Put16(&r[28], static_cast<std::uint32_t>(systemStatus));
  // This byte is set only from command version 0x012A on.
  if (cfg.commandVersion >= 0x012A) r[40] = 1;
  return r;
}

// Selects an object of the scan being read and rewinds to its start, so asking again restarts the
// transfer. Type and the coadd flag in byte 11 must both match.
Bytes FirmwareSim::Impl::ObjectInfo(const std::uint8_t* m, std::size_t) {
  const std::uint32_t type = Be32(m + 4);
  // An arranged change is used up by the first question about its type, even if the object is then
  // not found.
  const bool elemFault = nextElemSet && (nextElemType < 0 || nextElemType == type);
  if (elemFault) nextElemSet = false;
  const bool countFault = nextCountSet && (nextCountType < 0 || nextCountType == type);
  if (countFault) nextCountSet = false;
  if (!scanOut || scans.empty()) return Block(SIM_GETDATAOBJINFO, SIM_NODATAREAD);
  const bool coadd = m[11] != 0;
  const Scan& s = scans.front();
  auto it = std::find_if(s.objects.begin(), s.objects.end(),
                         [&](const Object& o) { return o.type == type && o.coadd == coadd; });
  if (it == s.objects.end()) return Block(SIM_GETDATAOBJINFO, SIM_NODATAREAD);
  objSelected = true;
  objWire = it->wire;
  objElem = it->elemSize;
  if (elemFault) {
    objElem = nextElem;
    // The data is resized to match the false element size: 100 elements of 4 bytes turned into 8
    // grow from 400 to 800 bytes, with zeros at the end, and size 2 cuts them to 200.
    objWire.resize(std::size_t{it->count} * nextElem, 0);
  }
  objOffset = 0;
  objDone = false;
  Bytes r = Block(SIM_GETDATAOBJINFO, SIM_SUCCESS);
  // A false count changes only this field; the data that follows keeps its real length.
  Put32(&r[4], countFault ? nextCount : it->count);
  Put32(&r[8], objElem);
  Put32(&r[12], it->subtype);
  return r;
}

// Sends the next piece of the selected object behind an 8 byte header. The last piece carries its
// data together with the end status, and reading past it gives an empty end reply.
Bytes FirmwareSim::Impl::ObjectChunk(const std::uint8_t* m) {
  lastCounterByte = m[1];
  Bytes r = Block(SIM_GETDATAOBJ, SIM_SUCCESS, kChunkHeader);
  std::size_t n = 0;
  if (!objSelected) {
    r[2] = SIM_NODATAREAD;
  } else {
    const std::size_t elem = objElem == 0 ? 1 : objElem;
    // Rounds down to whole elements: a chunk size of 1000 with elements of 12 bytes gives 996. If
    // not even one element fits, one is sent all the same, since otherwise the transfer would not
    // move on. Size 0 is treated as 1 to avoid a division by zero.
    std::size_t room = cfg.chunkSize / elem * elem;
    if (room == 0) room = elem;
    n = std::min(room, objWire.size() - objOffset);
    r.insert(r.end(), objWire.begin() + static_cast<std::ptrdiff_t>(objOffset),
             objWire.begin() + static_cast<std::ptrdiff_t>(objOffset + n));
    objOffset += n;
    if (objOffset >= objWire.size()) {
      r[2] = SIM_EOF;
      objDone = true;
    }
  }
  std::uint32_t claimed = static_cast<std::uint32_t>(n);
  if (nextPayloadSet) {
    claimed = nextPayload;
    nextPayloadSet = false;
  }
  // The length takes three bytes, most significant first: 996 becomes 00 03 E4.
  r[5] = static_cast<std::uint8_t>(claimed >> 16);
  r[6] = static_cast<std::uint8_t>(claimed >> 8);
  r[7] = static_cast<std::uint8_t>(claimed);
  return r;
}

// Returns the packed image of one store in a single reply, without chunks. Another type gets the
// failed status and no data.
Bytes FirmwareSim::Impl::ValListReply(const std::uint8_t* m, std::size_t) {
  lastCounterByte = m[1];
  const std::uint32_t type = Be32(m + 4);
  Bytes r = Block(SIM_GETVALLIST, SIM_SUCCESS, kChunkHeader);
  Bytes image;
  if (type == DATATYPE_METAVALS) {
    image = PackedImage(meta);
  } else if (type == DATATYPE_SYSTEMVALS) {
    image = PackedImage(sys);
  } else {
    r[2] = SIM_FAILED;
  }
  std::uint32_t claimed = static_cast<std::uint32_t>(image.size());
  if (nextPayloadSet) {
    claimed = nextPayload;
    nextPayloadSet = false;
  }
  r[5] = static_cast<std::uint8_t>(claimed >> 16);
  r[6] = static_cast<std::uint8_t>(claimed >> 8);
  r[7] = static_cast<std::uint8_t>(claimed);
  r.insert(r.end(), image.begin(), image.end());
  return r;
}

Bytes FirmwareSim::Impl::GetHwVal(const std::uint8_t* m, std::size_t) {
  // Only the low 16 bits of the key field are used, and the reply repeats that reduced key.
  const std::uint32_t key = Be32(m + 4) & 0xFFFFu;
  Bytes r = Block(SIM_GETHWVAL, SIM_SUCCESS, kExtBlock);
  Put32(&r[4], key);
  std::uint8_t value[KEY_MAX_TEXT_CHARS + 1] = {};
  // Goes in as the size of the buffer and comes back as the length of the value.
  std::uint32_t len = sizeof value;
  if (StoreOf(key).GetPackedVal(key, value, &len) != 0 || len == 0) {
    r[2] = SIM_FAILED;
    return r;
  }
  if (len > kValueArea) {  // a text longer than the value area is cut
    len = kValueArea;
    // The last byte becomes the terminator, so a long text arrives as 31 characters and a zero.
    value[kValueArea - 1] = 0;
  }
  Put16(&r[8], len);
  std::memcpy(&r[16], value, len);
  return r;
}

// Reacts to a host's write of the collect mode and must run after the value is stored, because it
// reads the mode back. Modes not listed leave the shuttle where it is.
void FirmwareSim::Impl::AfterValueWrite(std::uint32_t key) {
  if (key != MKEY_GEN_COLLECT_MODE) return;
  std::int32_t mode = 0;
  if (meta.GetInt(key, &mode) != 0) return;
  // The shuttle follows the kind of collect: the film goes in for samples
  // and out for backgrounds and references.
  if (mode == 10 || mode == 100) MoveShuttle(true);
  if (mode == 20 || mode == 50) MoveShuttle(false);
}

// Scans measured with the film in the other place are not handed out after
// the shuttle moved.
void FirmwareSim::Impl::MoveShuttle(bool in) {
  // Writing the same mode again must not throw away scans that are still valid.
  if (shuttleIn == in) return;
  shuttleIn = in;
  DropUnfetchedScans();
}

// Writes one value, with or without a sequence number. The asynchronous form also replies at once;
// its outcome can then be asked for under the number in bytes 10 and 11.
Bytes FirmwareSim::Impl::SetHwVal(const std::uint8_t* m, std::size_t n, bool async) {
  const std::uint8_t cmd = async ? SIM_SETHWVALASYNC : SIM_SETHWVAL;
  Bytes r = Block(cmd, SIM_SUCCESS, async ? kBlock : kExtBlock);
  if (n < kExtBlock) {
    r[2] = SIM_FAILED;
    return r;
  }
  const std::uint32_t key = Be32(m + 4) & 0xFFFFu;
  const std::uint16_t len = Be16(m + 8);
  if (!async) Put32(&r[4], key);
  // A refused asynchronous write is a sequenced command that fails.
  struct Sequence {
    // Registers the outcome when the function returns, by whichever path. It counts as failed
    // until ok is set at the very end, so a new early return needs no code of its own.
    Impl& s;
    bool async;
    std::uint16_t seq;
    bool ok = false;
    ~Sequence() {
      if (async) s.Register(seq, !ok);
    }
  } sequence{*this, async, Be16(m + 10)};
  const std::int32_t type = KeyValType(key);
  const std::uint32_t fixed = FixedWireSize(type);
  bool ok = IsValueTypeCode(type) && len > 0 && len <= kValueArea;
  // A type with a fixed size needs exactly that length; the others take 1 to 32 bytes.
  if (ok && fixed != 0) ok = len == fixed;
  if (!ok) {
    r[2] = SIM_FAILED;
    return r;
  }
  // One zero byte more than the longest value, so a text that fills all 32 bytes is still
  // terminated.
  std::uint8_t value[kValueArea + 1] = {};
  std::memcpy(value, m + 16, len);  // a text ends at its NUL or its length
  if (StoreOf(key).SetPackedVal(key, value) != 0) {
    r[2] = SIM_FAILED;
    return r;
  }
  AfterValueWrite(key);
  sequence.ok = true;
  return r;
}

// Writes a packed list of values, which may mix keys of both stores. The limit of 1024 covers the
// whole message, leaving 1008 bytes for the list.
Bytes FirmwareSim::Impl::SetMultiple(const std::uint8_t* m, std::size_t n) {
  const std::uint16_t len = Be16(m + 4);
  if (n > kMaxMultipleVals || n != kBlock + len) {
    // A refused message still gets its sequence number, which then reports failure.
    Register(Be16(m + 8), true);
    return Block(SIM_SETMULTIPLEVALS, SIM_FAILED);
  }
  Register(Be16(m + 8));
  // A temporary list does the unpacking; its entries are then taken out and written one by one.
  SystemVals incoming;
  incoming.SetFromPacked(m + kBlock, len);
  incoming.LockData();
  const KeyValList entries = incoming.GetList();
  incoming.UnlockData();
  for (const auto& e : entries.Entries()) {
    // Each entry goes to the store of its own key, in list order, so a mode change takes effect
    // before later entries are stored.
    StoreRecord(StoreOf(e.key), e.key, e.val);
    AfterValueWrite(e.key);
  }
  return Block(SIM_SETMULTIPLEVALS, SIM_SUCCESS);
}

// With a poll count of 2 the answers are pending, pending and then the outcome. The outcome is
// given once: the entry is removed, and a further question finds no data.
Bytes FirmwareSim::Impl::SeqStatus(const std::uint8_t* m, std::size_t) {
  auto it = seqCommands.find(Be16(m + 8));
  if (it == seqCommands.end()) return Block(SIM_GETASYNCCMDSTATUS, SIM_NODATAREAD);
  if (it->second.polls > 0) {
    --it->second.polls;
    return Block(SIM_GETASYNCCMDSTATUS, SIM_PENDING);
  }
  const bool fail = it->second.fail;
  seqCommands.erase(it);
  return Block(SIM_GETASYNCCMDSTATUS, fail ? SIM_FAILED : SIM_SUCCESS);
}

Bytes FirmwareSim::Impl::SendRequest(const std::uint8_t* m, std::size_t n) {
  const std::uint32_t nameLen = Be32(m + 4);
  const std::uint32_t dataLen = Be32(m + 8);
  // The order of these tests matters. The limits on both lengths keep the sum from wrapping, and
  // the size comparison ensures that the name's last byte lies inside the message before it is
  // read. For the 15 character read path, the name length is 16, and with two addresses the
  // message has 40 bytes.
  if (nameLen < 2 || nameLen > kMaxAsyncName || dataLen > kMaxAsyncData || n != kBlock + nameLen + dataLen ||
      m[kBlock + nameLen - 1] != 0)
    return Block(SIM_SENDASYNCREQUEST, SIM_FAILED);
  const std::string name(reinterpret_cast<const char*>(m + kBlock));
  const std::uint8_t* data = m + kBlock + nameLen;
  Request req;
  if (name == "/fpga/regs/getb") {
    if (dataLen % 4 != 0 || dataLen / 4 > kMaxFpgaRegs) return Block(SIM_SENDASYNCREQUEST, SIM_FAILED);
    for (std::uint32_t i = 0; i < dataLen; i += 4) {
      auto it = fpga.find(Be32(data + i));
      // A register that was not written reads as 0.
      Append32(req.data, it == fpga.end() ? 0u : it->second);
    }
  } else if (name == "/fpga/regs/setb") {
    if (dataLen % 8 != 0 || dataLen / 8 > kMaxFpgaRegs) return Block(SIM_SENDASYNCREQUEST, SIM_FAILED);
    // The data is pairs of address and value, 8 bytes each. The registers change now, not when the
    // response is fetched.
    for (std::uint32_t i = 0; i < dataLen; i += 8) fpga[Be32(data + i)] = Be32(data + i + 4);
    Append32(req.data, dataLen);
  } else {
    return Block(SIM_SENDASYNCREQUEST, SIM_FAILED);
  }
  req.polls = cfg.asyncRequestPolls;
  const std::uint32_t id = nextRequestId++;
  const bool pending = req.polls > 0;
  requests[id] = std::move(req);
  Bytes r = Block(SIM_SENDASYNCREQUEST, pending ? SIM_PENDING : SIM_SUCCESS);
  // The place of the id depends on the status: byte 4 while the request is pending, byte 8 if it
  // is finished at once. In both cases the response is fetched with a separate command.
  Put32(&r[pending ? 4 : 8], id);
  return r;
}

// Counts down the pending answers, then delivers the response once and forgets the request.
Bytes FirmwareSim::Impl::RequestResponse(const std::uint8_t* m, std::size_t) {
  auto it = requests.find(Be32(m + 4));
  if (it == requests.end()) return Block(SIM_GETASYNCRESPONSE, SIM_FAILED);
  if (it->second.polls > 0) {
    --it->second.polls;
    Bytes r = Block(SIM_GETASYNCRESPONSE, SIM_PENDING);
    Put32(&r[4], 10);
    return r;
  }
  if (replaceResponse) {
    // Only a finished request takes the replacement, so pending polls do not use it up.
    it->second.data = nextResponse;
    replaceResponse = false;
  }
  Bytes r = Block(SIM_GETASYNCRESPONSE, SIM_SUCCESS);
  Put32(&r[4], 13);
  Put32(&r[8], static_cast<std::uint32_t>(it->second.result));
  std::uint32_t claimed = static_cast<std::uint32_t>(it->second.data.size());
  if (nextPayloadSet) {
    claimed = nextPayload;
    nextPayloadSet = false;
  }
  // A false length changes only this field, while the real data still follows.
  Put32(&r[12], claimed);
  r.insert(r.end(), it->second.data.begin(), it->second.data.end());
  // Comes last because the reply is built from the entry.
  requests.erase(it);
  return r;
}

Bytes FirmwareSim::Impl::GetNvMem(const std::uint8_t* m, std::size_t) {
  const std::uint32_t id = Be32(m + 4);
  Bytes r = Block(SIM_GETNVMEMVAL, SIM_SUCCESS, kExtBlock);
  Put32(&r[4], id);
  auto it = nvmem.find(id);
  if (it == nvmem.end()) {
    r[2] = SIM_FAILED;
    return r;
  }
  Put16(&r[8], static_cast<std::uint32_t>(it->second.size()));
  // Fits without a check, because both ways of storing an item limit it to 32 bytes.
  std::copy(it->second.begin(), it->second.end(), r.begin() + 16);
  return r;
}

Bytes FirmwareSim::Impl::SetNvMem(const std::uint8_t* m, std::size_t n) {
  Bytes r = Block(SIM_SETNVMEMVAL, SIM_SUCCESS, kExtBlock);
  const std::uint32_t id = Be32(m + 4);
  Put32(&r[4], id);
  // The length field is read only from a full size message; otherwise 0 leads to the refusal
  // below.
  const std::uint16_t len = n >= kExtBlock ? Be16(m + 8) : 0;
  if (n < kExtBlock || len == 0 || len > kValueArea) {
    r[2] = SIM_FAILED;
    return r;
  }
  nvmem[id].assign(m + 16, m + 16 + len);
  return r;
}

Bytes FirmwareSim::Impl::Battery(const std::uint8_t*) {
  Bytes r = Block(SIM_GETBATSTATUS, SIM_SUCCESS);
  Put16(&r[4], battery.chargePercent);
  Put16(&r[6], battery.minutesRemaining);
  Put16(&r[8], battery.minutesToFull);
  Put16(&r[10], battery.status);
  return r;
}

// Serves the commands that carry their payload length at offset 8. The length must match the
// message exactly, so the cases below may read len bytes from p.
Bytes FirmwareSim::Impl::Generic(const std::uint8_t* m, std::size_t n) {
  const std::uint8_t cmd = m[0];
  const std::uint32_t len = Be32(m + 8);
  if (len > kMaxGenericPayload || n != kBlock + len) return Block(cmd, SIM_FAILED);
  const std::uint8_t* p = m + kBlock;
  Bytes r = Block(cmd, SIM_SUCCESS);
  switch (cmd) {
    case SIM_BTSETTINGS: {
      // Function number and argument take 4 bytes each, and both are required even where the
      // argument is not used.
      if (len < 8) return Block(cmd, SIM_FAILED);
      const std::uint32_t fn = Be32(p);
      const std::uint32_t arg = Be32(p + 4);
      if (fn == 1) {
        Append32(r, btMode);
      } else if (fn == 2) {
        btMode = arg;
      } else if (fn == 0x100) {
        btMode = 1;
      } else if (fn == 0x200) {
        auto it = btItems.find(arg);
        if (it == btItems.end()) return Block(cmd, SIM_FAILED);
        r.insert(r.end(), it->second.begin(), it->second.end());
        // The text is sent with its terminating zero, and an unknown item fails.
        r.push_back(0);
      } else {
        return Block(cmd, SIM_FAILED);
      }
      return r;
    }
    case SIM_GETNETCONFIG:
      r.insert(r.end(), netConfig.begin(), netConfig.end());
      return r;
    case SIM_SETNETCONFIG:
      if (len == 0 || len > kNetConfigBytes) return Block(cmd, SIM_FAILED);
      // Kept exactly as sent; the sections are not checked.
      netConfig.assign(p, p + len);
      return r;
    case SIM_GETOEMNVMEM0:
    case SIM_GETOEMNVMEM1: {
      const Bytes& bank = oem[cmd == SIM_GETOEMNVMEM0 ? 0 : 1];
      r.insert(r.end(), bank.begin(), bank.end());
      return r;
    }
    default: {  // the two OEM writes
      // Only a full 128 bytes are accepted, so a bank keeps its size and reads return all of it.
      if (len != kOemBankBytes) return Block(cmd, SIM_FAILED);
      oem[cmd == SIM_SETOEMNVMEM0 ? 0 : 1].assign(p, p + len);
      return r;
    }
  }
}

// ---------------------------------------------------------------------------

FirmwareSim::FirmwareSim(FirmwareSimConfig config)
    : m_config(config), m_pImpl(std::make_unique<Impl>(m_config)) {
  // A zero would make no progress in chunked reads. Impl refers to this same config and therefore
  // sees the corrected value.
  if (m_config.chunkSize == 0) m_config.chunkSize = 1;
  // The scans are made before the first collection, not at its first poll.
  ModelBlocks(m_config.seed, m_config.noiseLevel, false);
  // Uses the same arguments as MakeScan, so the film scans are found in the cache as well.
  if (m_config.sample == SimSample::Polystyrene) ModelBlocks(m_config.seed, m_config.noiseLevel, true);
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->Init();
}

// Wakes a waiting DeviceRead but does not wait for it to return, so the owner must end its reads
// before destroying the object.
FirmwareSim::~FirmwareSim() { Interrupt(); }

// Carries the command out before returning. A null pointer with a size is ignored, whereas an
// empty message is handled and answered as failed.
void FirmwareSim::HostWrite(const std::uint8_t* data, std::size_t size) {
  if (!data && size > 0) return;
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  Impl& s = *m_pImpl;
  // With the link down the message is lost: it is neither carried out nor recorded.
  if (!s.linkUp) return;
  Bytes reply = s.Handle(data, size);
  const std::uint8_t cmd = size > 0 ? data[0] : 0;
  // The reply repeats the command's value byte (the host does not read it).
  if (size > 1 && reply.size() > 1) reply[1] = data[1];
  // The command has already taken effect; only its reply is lost. Arranged reply faults are not
  // used up by it.
  if (s.silence > 0) {
    --s.silence;
    return;
  }
  s.ApplyFaults(cmd, reply);
  // Replies leave in the order they were queued. If the delay is shortened in between, a later
  // reply still waits behind the earlier one.
  s.replies.push_back(Impl::Reply{std::move(reply), Clock::now() + s.delay});
  s.cv.notify_all();
}

// Returns the front reply once it is ready. False means timeout, interruption or a dropped link,
// and out is then left as it was. The reply is looked at before the deadline, so a timeout of 0
// works as a single poll.
bool FirmwareSim::DeviceRead(std::vector<std::uint8_t>& out, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_pImpl->mu);
  Impl& s = *m_pImpl;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Checked first, so an interrupt wins over a reply that is ready; the reply stays queued.
    if (s.interrupted || !s.linkUp) return false;
    const auto now = Clock::now();
    if (!s.replies.empty() && s.replies.front().ready <= now) {
      out = std::move(s.replies.front().bytes);
      s.replies.pop_front();
      return true;
    }
    if (now >= deadline) return false;
    auto until = deadline;
    // Sleeps until the deadline or until the front reply is ready, whichever is earlier: with a
    // timeout of 100 ms and a reply due in 30 ms it wakes after 30. The loop then checks
    // everything again, which also covers early wake-ups.
    if (!s.replies.empty()) until = std::min(until, s.replies.front().ready);
    // Gives up the mutex while waiting, without which HostWrite could not queue the reply.
    s.cv.wait_until(lock, until);
  }
}

void FirmwareSim::Interrupt() {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->interrupted = true;
  m_pImpl->cv.notify_all();
}

void FirmwareSim::ClearInterrupt() {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->interrupted = false;
}

bool FirmwareSim::LinkUp() const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  return m_pImpl->linkUp;
}

void FirmwareSim::DiscardReplies() {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->replies.clear();
}

void FirmwareSim::FailNextReply(std::uint8_t status, int command) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->replyFaults.push_back({Impl::ReplyFault::Status, command, status});
}

void FirmwareSim::TruncateNextReply(std::size_t bytes, int command) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->replyFaults.push_back({Impl::ReplyFault::Truncate, command, bytes});
}

// Replaces the data of the next request that finishes, whichever one that is.
void FirmwareSim::SetNextRequestResponse(const std::vector<std::uint8_t>& data) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->replaceResponse = true;
  m_pImpl->nextResponse = data;
}

void FirmwareSim::PadNextReply(std::size_t extra, int command) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->replyFaults.push_back({Impl::ReplyFault::Pad, command, extra});
}

void FirmwareSim::SetNextPayloadLength(std::uint32_t length) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->nextPayloadSet = true;
  // Cut to 24 bits, the width of the length field in two of the three replies that use it:
  // 0x1000010 becomes 0x10.
  m_pImpl->nextPayload = length & 0xFFFFFFu;
}

void FirmwareSim::SetNextElementSize(std::uint32_t size, std::int64_t type) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->nextElemSet = true;
  // The limit of 64 bounds how far the object's data can be blown up to match.
  m_pImpl->nextElem = std::min<std::uint32_t>(size, 64);
  m_pImpl->nextElemType = type;
}

void FirmwareSim::SetNextElementCount(std::uint32_t count, std::int64_t type) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->nextCountSet = true;
  m_pImpl->nextCount = count;
  m_pImpl->nextCountType = type;
}

void FirmwareSim::SilenceReplies(std::uint32_t count) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  // Replaces the number still open instead of adding to it.
  m_pImpl->silence = count;
}

void FirmwareSim::SetReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->delay = delay;
}

// Loses the queued replies and lets waiting reads return false. The connection flag, the
// collection and its scans stay as they are, and so are still there after RestoreLink.
void FirmwareSim::DropLink() {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->linkUp = false;
  m_pImpl->replies.clear();
  m_pImpl->cv.notify_all();
}

void FirmwareSim::RestoreLink() {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->linkUp = true;
}

void FirmwareSim::SetSystemStatus(std::uint32_t bits) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  // Shows in the next scan reply at once, but in the metadata only of scans made from now on.
  m_pImpl->systemStatus = bits;
}

void FirmwareSim::SetSamplingTechnology(std::int32_t value) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  // Kept in two places: this one is stamped into each new scan, and the stored value answers the
  // host's reads.
  m_pImpl->samplingTech = value;
  m_pImpl->meta.SetInt(MKEY_HW_SPL_TECHNOLOGY, value);
}

void FirmwareSim::BusyPolls(std::uint32_t polls) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->busyPolls = polls;
}

void FirmwareSim::FailSequencedCommands(bool fail) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->failSeq = fail;
}

void FirmwareSim::HoldScans(bool hold) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  // Holds back only the making of new scans; one that is already queued is still handed out.
  m_pImpl->holdScans = hold;
}

void FirmwareSim::OmitMetaVals(bool omit) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->omitMeta = omit;
}

void FirmwareSim::SetBattery(const SimBattery& battery) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->battery = battery;
}

void FirmwareSim::SetIntValue(std::uint32_t key, std::int32_t value) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  // Goes straight to the store. Unlike a write by the host, setting the collect mode here does not
  // move the shuttle.
  m_pImpl->StoreOf(key).SetInt(key, value);
}

void FirmwareSim::SetFloatValue(std::uint32_t key, float value) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->StoreOf(key).SetFloat(key, value);
}

void FirmwareSim::SetTextValue(std::uint32_t key, const std::string& text) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->StoreOf(key).SetString(key, text.c_str());
}

void FirmwareSim::SetNvMem(std::uint32_t id, const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  Bytes& slot = m_pImpl->nvmem[id];
  // Cut to 32 bytes, the limit that GetNvMem relies on when it copies into its reply.
  slot.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), kValueArea)));
}

void FirmwareSim::SetBtItem(std::uint32_t item, const std::string& text) {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->btItems[item] = text;
}

bool FirmwareSim::Connected() const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  return m_pImpl->connected;
}

bool FirmwareSim::Collecting() const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  return m_pImpl->collecting;
}

bool FirmwareSim::FilmInBeam() const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  return m_pImpl->FilmIn();
}

std::vector<std::uint8_t> FirmwareSim::Commands() const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  return m_pImpl->log;
}

std::size_t FirmwareSim::CommandCount(std::uint8_t code) const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  // The array has an entry for each of the 256 values a byte can take.
  return m_pImpl->counts[code];
}

std::vector<std::uint8_t> FirmwareSim::LastMessage(std::uint8_t code) const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  auto it = m_pImpl->lastMessage.find(code);
  // Empty when the command has not been received.
  return it == m_pImpl->lastMessage.end() ? Bytes{} : it->second;
}

std::uint32_t FirmwareSim::ScansProduced() const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  return m_pImpl->produced;
}

std::uint32_t FirmwareSim::ScansReleased() const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  // Counts releases by the host only, so it stays behind the number produced when scans are
  // dropped.
  return m_pImpl->released;
}

std::size_t FirmwareSim::ScansQueued() const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  // Includes the scan that is being read.
  return m_pImpl->scans.size();
}

void FirmwareSim::WantedTypes(std::uint32_t* singles, std::uint32_t* coadds) const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  if (singles) *singles = m_pImpl->wantedS;
  if (coadds) *coadds = m_pImpl->wantedC;
}

void FirmwareSim::AvailableTypes(std::uint32_t* singles, std::uint32_t* coadds) const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  if (singles) *singles = m_pImpl->availS;
  if (coadds) *coadds = m_pImpl->availC;
}

bool FirmwareSim::GetIntValue(std::uint32_t key, std::int32_t* value) const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  // A null pointer and a value the store cannot supply both give false.
  return value && m_pImpl->StoreOf(key).GetInt(key, value) == 0;
}

bool FirmwareSim::GetFloatValue(std::uint32_t key, float* value) const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  return value && m_pImpl->StoreOf(key).GetFloat(key, value) == 0;
}

bool FirmwareSim::GetTextValue(std::uint32_t key, std::string* text) const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  const char* s = nullptr;
  // The text is copied while the mutex is still held, since a later write could change what the
  // store's pointer refers to.
  if (!text || m_pImpl->StoreOf(key).GetString(key, &s) != 0) return false;
  *text = s;
  return true;
}

bool FirmwareSim::GetNvMem(std::uint32_t id, std::vector<std::uint8_t>* bytes) const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  auto it = m_pImpl->nvmem.find(id);
  if (!bytes || it == m_pImpl->nvmem.end()) return false;
  *bytes = it->second;
  return true;
}

std::vector<std::uint8_t> FirmwareSim::OemNvmem(int bank) const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  // A bank other than 0 or 1 gives an empty vector.
  return bank == 0 || bank == 1 ? m_pImpl->oem[static_cast<std::size_t>(bank)] : Bytes{};
}

std::uint32_t FirmwareSim::BtMode() const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  return m_pImpl->btMode;
}

std::vector<std::uint8_t> FirmwareSim::NetConfig() const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  return m_pImpl->netConfig;
}

std::uint32_t FirmwareSim::FpgaRegister(std::uint32_t address) const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  auto it = m_pImpl->fpga.find(address);
  // An address that was not written gives 0, the same as the host's own read.
  return it == m_pImpl->fpga.end() ? 0u : it->second;
}

std::uint8_t FirmwareSim::LastScanCounterByte() const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  return m_pImpl->lastCounterByte;
}

}  // namespace nalto
