/*
 * Exercises FirmwareProtocol without hardware, against a scripted device that records each write
 * and serves queued replies. Most tests load the reply queue, call a protocol method, then compare
 * the return value, the outputs and the recorded bytes. Replies are served in order and an empty
 * queue acts as a failed read, so a test must load as many replies as the call will read. After
 * each fixture test the teardown confirms that the exchange lock was given back and that no
 * transfer ran without it. The last test uses two threads to check that sequence numbers do not
 * repeat.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FirmwareProtocol.h"
#include "FtirDeviceIf.h"
#include <nalto/KeyIds.h>
#include "TraceCapture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace nalto;

// Records every message written and answers from a queue of replies; the
// exchange lock must be held around each write and read. Only for checking
// byte layouts: behaviour against firmware is tested on the simulator.
class RecordingDevice : public FtirDeviceIf {
 public:
  bool open = true;
  // Tested before a message is recorded or a reply popped, so a failed write leaves written
  // unchanged and a failed read leaves the queue as it was.
  bool failWrite = false, failRead = false;
  std::vector<Bytes> written;
  std::deque<Bytes> replies;
  // Sizes asked for, not delivered, noted even when the read fails. A successful ReadAll adds its
  // capacity twice because it goes on through Read, so tests look at back() and not at the number
  // of entries.
  std::vector<std::uint32_t> readSizes;
  int unlockedIo = 0;  // transfers made without the exchange lock
  int depth = 0;

  void SetDeviceParam(const void*) override {}
  std::int32_t Open() override { return 0; }
  std::int32_t Close() override { return 0; }
  bool IsOpen() override { return open; }
  std::int32_t GetConnState() override { return open ? CONN_GOOD : CONN_NONE; }
  void Lock() override {
    FtirDeviceIf::Lock();
    // Raised after the base lock is taken and lowered before it is released, so each change of
    // depth falls inside the locked stretch.
    ++depth;
  }
  void Unlock() override {
    --depth;
    FtirDeviceIf::Unlock();
  }
  std::int32_t Read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received) override {
    readSizes.push_back(size);
    if (depth == 0) ++unlockedIo;
    // An empty queue counts as a transport failure, so a test can break off a chunk sequence just
    // by queuing fewer replies.
    if (failRead || replies.empty()) return -1;
    Bytes r = std::move(replies.front());
    replies.pop_front();
    // A reply longer than the request is cut and its tail is lost with the popped entry; a shorter
    // one is delivered whole, with its real length in received.
    const std::uint32_t n = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(r.size()));
    std::memcpy(buffer, r.data(), n);
    *received = n;
    return 0;
  }
  std::int32_t ReadAll(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* received) override {
    readSizes.push_back(capacity);
    if (depth == 0) ++unlockedIo;
    // Unlike Read, this refuses a reply larger than the capacity instead of cutting it, and leaves
    // it in the queue. ValueListReplies relies on that when it expects one reply to remain.
    if (failRead || replies.empty() || replies.front().size() > capacity) return -1;
    return Read(buffer, capacity, received);
  }
  std::int32_t Write(const std::uint8_t* head, std::uint32_t headLength, const std::uint8_t* data,
                     std::uint32_t dataLength) override {
    if (depth == 0) ++unlockedIo;
    if (failWrite) return -1;
    // Head and data are joined into one entry, so a two-part write counts as a single message in
    // written.
    Bytes m(head, head + headLength);
    m.insert(m.end(), data, data + dataLength);
    written.push_back(m);
    return 0;
  }
  std::int32_t Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t* out) override {
    if (depth == 0) ++unlockedIo;
    if (failWrite) return -1;
    written.emplace_back(buffer, buffer + length);
    *out = length;
    return 0;
  }
  std::uint32_t GetMaxMessageSize() override { return 508; }
  std::int32_t GetCommType() override { return 2; }
};

// A reply block with a status and bytes placed at offsets.
Bytes Reply(std::uint8_t status, std::initializer_list<std::pair<int, std::uint8_t>> at = {},
            std::size_t size = 16) {
  // Byte 2 is the status, set before the listed bytes, so an entry for offset 2 would replace it.
  // Offsets are not checked and must lie below size.
  Bytes r(size, 0);
  r[2] = status;
  for (auto [i, v] : at) r[static_cast<std::size_t>(i)] = v;
  return r;
}
// A chunk: header with status and payload length, then the payload.
Bytes Chunk(std::uint8_t status, const Bytes& payload, std::uint32_t lengthField = 0xFFFFFFFF) {
  // The default 0xFFFFFFFF means the real payload size. Any other value goes into the header as
  // given, so a test can claim a length that the payload does not have: Chunk(0x40, {1, 2, 3}, 10)
  // claims 10 and carries 3.
  const std::uint32_t n =
      lengthField == 0xFFFFFFFF ? static_cast<std::uint32_t>(payload.size()) : lengthField;
  // The length is big-endian in bytes 5 to 7, so it has 24 bits; a payload of 16 gives 0, 0, 16.
  Bytes c{0,
          0,
          status,
          0,
          0,
          static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
  c.resize(8 + payload.size());
  for (std::size_t k = 0; k < payload.size(); ++k) c[8 + k] = payload[k];
  return c;
}
// Like Reply but without a forced status byte, mainly for the expected side of a comparison. The
// size may exceed 16: the hardware value commands use 48.
Bytes Block16(std::initializer_list<std::pair<int, std::uint8_t>> at, std::size_t size = 16) {
  Bytes b(size, 0);
  for (auto [i, v] : at) b[static_cast<std::size_t>(i)] = v;
  return b;
}

// Gives each test a fresh device and protocol object. dev is declared before proto because proto
// takes its address and so has to be destroyed first.
struct ProtocolTest : ::testing::Test {
  RecordingDevice dev;
  FirmwareProtocol proto{&dev};
  // Runs once at the end of each fixture test, so a lock left held or a transfer without the lock
  // fails the test even when its own checks pass.
  void TearDown() override {
    EXPECT_EQ(dev.depth, 0) << "exchange lock left held";
    EXPECT_EQ(dev.unlockedIo, 0) << "transfer outside the exchange lock";
  }
};

TEST(FirmwareBlockTest, BuilderCopiesAtMostTwelveInlineBytesAndZeroFills) {
  std::uint8_t b[16];
  // The fill makes untouched bytes visible: a padding byte the builder failed to zero would still
  // read 0xEE in the comparison below.
  std::memset(b, 0xEE, sizeof b);
  const std::uint8_t params[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  ASSERT_EQ(FirmwareProtocol::BuildBlock(b, 0x62, 7, params, 3), 0);
  // Only 3 of the 13 parameters are asked for. The count goes into byte 3 and the values 1, 2, 3
  // into bytes 4 to 6.
  EXPECT_EQ(Bytes(b, b + 16), Block16({{0, 0x62}, {1, 7}, {3, 3}, {4, 1}, {5, 2}, {6, 3}}));
  ASSERT_EQ(FirmwareProtocol::BuildBlock(b, 0x01, 0, params, 12), 0);
  // 4 + 12 = 16, so twelve parameters reach exactly to the last byte of the block and a thirteenth
  // has no place.
  EXPECT_EQ(b[15], 12);
  std::memset(b, 0xEE, sizeof b);
  EXPECT_EQ(FirmwareProtocol::BuildBlock(b, 0x01, 0, params, 13), -1);
  EXPECT_EQ(b[0], 0xEE);  // nothing built
}

// Every command's message bytes, written by the host for one call each.
TEST_F(ProtocolTest, EveryCommandsBytes) {
  // One call, the reply it consumes and the exact bytes it must write. The calls' return values
  // are ignored here; only the message is compared.
  struct Case {
    const char* name;
    std::function<void(FirmwareProtocol&)> call;
    Bytes reply;
    Bytes expect;
  };
  float f = 1.5f;   // 0x3FC00000
  double d = -2.0;  // 0xC000000000000000
  // Four different bytes, so a byte-order mistake cannot go unnoticed; they must appear as 1, 2,
  // 3, 4 at offsets 16 to 19.
  std::int32_t i = 0x01020304;
  // Sent with length 3, so the terminating zero is part of the value.
  const char text[] = "AB";
  const std::uint8_t image[6] = {0x02, 0x01, 0, 0, 0, 4};
  // These buffers and outputs live at function scope because the lambdas capture them by reference
  // and run only later, in the loop at the end.
  std::uint8_t buf[64];
  std::int32_t len = 0;
  std::uint32_t seq = 0, s1 = 0, s2 = 0;
  std::uint16_t ver = 0, flags = 0;
  FwScanHeader h;
  FwObjectInfo info;
  FwBatteryWords bat;
  // The hardware value and NVMEM commands exchange blocks of 48 bytes, so they get this longer
  // reply in place of a 16-byte one.
  Bytes ext(48, 0);
  ext[2] = 0x40;
  // The cases share one proto and so one sequence counter: the async set, the multiple set and the
  // forced update expect 1, 2 and 3 because they run in this order. A sequenced command added
  // before or between them shifts the expected bytes.
  const std::vector<Case> cases = {
      {"mmCONNECT", [&](auto& p) { p.SendConnectCmd(&ver, &flags); }, Reply(0x40),
       Block16({{0, 0x01}, {4, 0x01}, {5, 0x2A}})},
      {"mmPOSTCONNECT", [&](auto& p) { p.SendPostConnectCmd(); }, Reply(0x40), Block16({{0, 0x19}})},
      {"mmDISCONNECT", [&](auto& p) { p.SendDisconnectCmd(); }, Reply(0x40), Block16({{0, 0x02}})},
      {"mmGETDATATYPES", [&](auto& p) { p.GetDataTypes(&s1, &s2); }, Reply(0x40), Block16({{0, 0x68}})},
      {"mmSETDATATYPES", [&](auto& p) { p.SetDataTypes(0x11223344, 0x00000F10); }, Reply(0x40),
       Block16({{0, 0x69}, {4, 0x11}, {5, 0x22}, {6, 0x33}, {7, 0x44}, {10, 0x0F}, {11, 0x10}})},
      {"mmGETNEXTSCAN", [&](auto& p) { p.GetNextScan(0x012A, &h); }, Reply(0x43), Block16({{0, 0x60}})},
      {"mmGETDATAOBJINFO coadd", [&](auto& p) { p.GetDataObjInfo(0x400, true, &info); }, Reply(0x40),
       Block16({{0, 0x62}, {6, 0x04}, {11, 1}})},
      {"mmGETDATAOBJINFO single", [&](auto& p) { p.GetDataObjInfo(0x4000, false, &info); }, Reply(0x40),
       Block16({{0, 0x62}, {6, 0x40}})},
      {"mmGETDATAOBJ",
       [&](auto& p) {
         std::int32_t v[4];
         p.FillObject(v, 4, 1, 4, 4, false, false, 0x37);
       },
       Chunk(0x44, {0, 0, 0, 1}), Block16({{0, 0x64}, {1, 0x37}})},
      {"mmRELEASEDATAOBJ", [&](auto& p) { p.ReleaseDataObj(); }, Reply(0x40), Block16({{0, 0x63}})},
      {"mmRELEASESCAN", [&](auto& p) { p.ReleaseScan(); }, Reply(0x40), Block16({{0, 0x61}})},
      {"mmGETVALLIST", [&](auto& p) { p.FillValList(0x2000, 0x05, buf, sizeof buf); }, Chunk(0x40, {}),
       Block16({{0, 0x18}, {1, 0x05}, {6, 0x20}})},
      {"mmSETMSGDATA one byte",
       [&](auto& p) {
         const std::uint8_t z = 0;
         p.SendMsgData(0x20, &z, 1);
       },
       Reply(0x40), Block16({{0, 0x15}, {3, 8}, {4, 0x20}, {5, 1}, {9, 1}, {11, 1}}, 33)},
      {"mmGETHWVAL",
       [&](auto& p) {
         // len is the room on entry and the delivered length on return, so it has to be set again
         // before each call that uses it.
         len = 4;
         p.GetHwVal(MKEY_HW_SERVO_MODE, buf, &len);
       },
       ext, Block16({{0, 0xB2}, {6, 0x10}, {7, 0x41}}, 48)},
      {"mmSETHWVAL float", [&](auto& p) { p.SetHwVal(MKEY_HW_PATH_LEN_ADJUST, &f, 4, 0x01); }, ext,
       Block16({{0, 0xB3}, {6, 0x11}, {7, 0x44}, {9, 4}, {15, 1}, {16, 0x3F}, {17, 0xC0}}, 48)},
      {"mmSETHWVAL double", [&](auto& p) { p.SetHwVal(MKEY_IR_SHIFT_RATIO, &d, 8, 0); }, ext,
       Block16({{0, 0xB3}, {6, 0x58}, {7, 0x85}, {9, 8}, {16, 0xC0}}, 48)},
      {"mmSETHWVAL text", [&](auto& p) { p.SetHwVal(SYSKEY_DISPLAY_NAME, text, 3, 0); }, ext,
       Block16({{0, 0xB3}, {6, 0x13}, {7, 0xFE}, {9, 3}, {16, 'A'}, {17, 'B'}}, 48)},
      {"mmSETHWVALASYNC", [&](auto& p) { p.SetHwValAsync(MKEY_GEN_RES, &i, 4, 2, &seq); }, Reply(0x40),
       Block16(
           {{0, 0xB7}, {6, 0x01}, {7, 0x01}, {9, 4}, {11, 1}, {15, 2}, {16, 1}, {17, 2}, {18, 3}, {19, 4}},
           48)},
      {"mmSETMULTIPLEVALS", [&](auto& p) { p.SetMultipleVals(image, 6, 3, &seq); }, Reply(0x40),
       [] {
         // Byte 5 is the image length, byte 6 the 3 passed by the caller and byte 9 the sequence
         // number, the second one taken in this table. The image follows the 16-byte block
         // unchanged.
         Bytes b = Block16({{0, 0xB4}, {5, 6}, {6, 3}, {9, 2}});
         b.insert(b.end(), {0x02, 0x01, 0, 0, 0, 4});
         return b;
       }()},
      {"mmFORCEINSTINFOUPDATE", [&](auto& p) { p.ForceInstInfoUpdate(&seq); }, Reply(0x40),
       Block16({{0, 0xB6}, {9, 3}})},
      {"mmGETASYNCCMDSTATUS",
       [&](auto& p) {
         std::int32_t st;
         // The number is wider than its two-byte field: of 0x12345 only the low 16 bits, 0x23 and
         // 0x45, are sent.
         p.GetAsyncCmdStatus(0x12345, &st);
       },
       Reply(0x40), Block16({{0, 0xB5}, {8, 0x23}, {9, 0x45}})},
      {"mmGETNVMEMVAL",
       [&](auto& p) {
         len = 32;
         p.GetNvMemVal(0x0102, buf, &len);
       },
       ext, Block16({{0, 0xB0}, {6, 0x01}, {7, 0x02}}, 48)},
      {"mmSETNVMEMVAL",
       [&](auto& p) {
         const std::uint8_t v[3] = {9, 8, 7};
         p.SetNvMemVal(5, v, 3);
       },
       ext, Block16({{0, 0xB1}, {7, 5}, {9, 3}, {16, 9}, {17, 8}, {18, 7}}, 48)},
      {"mmSENDASYNCREQUEST",
       [&](auto& p) {
         const std::uint8_t v[2] = {0xAA, 0xBB};
         std::uint32_t id;
         p.SendAsyncRequest("/a", v, 2, &id);
       },
       Reply(0x60),
       [] {
         // Byte 7 counts the path with its terminating zero, 3 for "/a", and byte 11 the two data
         // bytes. Path and data follow the block back to back.
         Bytes b = Block16({{0, 0xB8}, {7, 3}, {11, 2}});
         b.insert(b.end(), {'/', 'a', 0, 0xAA, 0xBB});
         return b;
       }()},
      {"mmGETASYNCRESPONSE",
       [&](auto& p) {
         std::uint32_t st;
         std::int32_t res;
         len = 64;
         p.GetAsyncResponse(0xA1B2C3D4, &st, &res, buf, &len);
       },
       Reply(0x60, {{7, 10}}), Block16({{0, 0xB9}, {4, 0xA1}, {5, 0xB2}, {6, 0xC3}, {7, 0xD4}})},
      {"mmGETBATSTATUS", [&](auto& p) { p.GetBatStatus(&bat); }, Reply(0x40), Block16({{0, 0xA4}})},
      {"generic mmGETNETCONFIG",
       [&](auto& p) {
         const std::uint8_t v[3] = {1, 2, 3};
         std::uint8_t r[8];
         std::int32_t n = 8;
         p.SendMsg(0x50, v, 3, r, &n);
       },
       Reply(0x40),
       [] {
         Bytes b = Block16({{0, 0x50}, {11, 3}});
         b.insert(b.end(), {1, 2, 3});
         return b;
       }()},
  };
  for (const auto& c : cases) {
    dev.written.clear();
    // Replacing the queue also drops a reply the previous case left unread, so one mismatch does
    // not shift the replies of later cases.
    dev.replies = {c.reply};
    c.call(proto);
    // Each command must go out as a single write. This has to stop the test on failure, because
    // the next line indexes the first entry.
    ASSERT_EQ(dev.written.size(), 1u) << c.name;
    EXPECT_EQ(dev.written[0], c.expect) << c.name;
  }
}

// Each stage has its own code: -1 for a closed device, -2 for a failed write, -3 for a failed read
// and -4 for a short reply. Every fault is cleared before the next is set, so one cause acts at a
// time.
TEST_F(ProtocolTest, SingleBlockExchangeResults) {
  std::uint8_t b[16] = {0x68}, r[16];
  dev.open = false;
  EXPECT_EQ(proto.SendMicroMsg(b, 16, r, 16), -1);
  EXPECT_TRUE(dev.written.empty());
  dev.open = true;
  dev.failWrite = true;
  EXPECT_EQ(proto.SendMicroMsg(b, 16, r, 16), -2);
  dev.failWrite = false;
  dev.failRead = true;
  EXPECT_EQ(proto.SendMicroMsg(b, 16, r, 16), -3);
  dev.failRead = false;
  // Every byte is 0x40, the status included, so only the missing sixteenth byte can cause the
  // refusal.
  dev.replies = {Bytes(15, 0x40)};
  EXPECT_EQ(proto.SendMicroMsg(b, 16, r, 16), -4);
  dev.replies = {Reply(0x41)};
  EXPECT_EQ(proto.SendMicroMsg(b, 16, r, 16), 0);  // any status is handed back
  EXPECT_EQ(r[2], 0x41);
}

TEST_F(ProtocolTest, ConnectAndScanReplies) {
  std::uint16_t ver = 0, flags = 0;
  // Version and flags are big-endian 16-bit words at offsets 4 and 6, so 0x01, 0x29 reads as
  // 0x0129.
  dev.replies = {Reply(0x40, {{4, 0x01}, {5, 0x29}, {6, 0x80}, {7, 0x01}})};
  EXPECT_EQ(proto.SendConnectCmd(&ver, &flags), 0);  // non-zero flags accepted
  EXPECT_EQ(ver, 0x0129);
  EXPECT_EQ(flags, 0x8001);
  // An unexpected status gives -2, while a failed transfer below gives -1, so a caller can tell a
  // refusal from a broken link.
  dev.replies = {Reply(0x41)};
  EXPECT_EQ(proto.SendConnectCmd(&ver, &flags), -2);
  dev.failRead = true;
  EXPECT_EQ(proto.SendConnectCmd(&ver, &flags), -1);
  dev.failRead = false;

  // Single bytes are set so that a wrong offset shows: byte 14 is the second lowest of its word,
  // so 0x04 gives 0x400 coadds. The extra values are not contiguous in the reply: extra[0] comes
  // from byte 23, between coaddIndex at 21 and coaddCount at 25.
  Bytes scan = Reply(0x40,
                     {{7, 9},
                      {11, 0x01},
                      {10, 0x40},
                      {14, 0x04},
                      {19, 77},
                      {21, 2},
                      {25, 8},
                      {23, 0x55},
                      {39, 0x66},
                      {40, 0x99}},
                     48);
  FwScanHeader h;
  // The same reply twice, so the two calls differ only in the version argument, which decides
  // whether byte 40 is read.
  dev.replies = {scan, scan};
  ASSERT_EQ(proto.GetNextScan(0x012A, &h), 0);
  EXPECT_EQ(h.scanNumber, 9u);
  EXPECT_EQ(h.singles, 0x4001u);
  EXPECT_EQ(h.coadds, 0x400u);
  EXPECT_EQ(h.collectId, 77u);
  EXPECT_EQ(h.coaddIndex, 2);
  EXPECT_EQ(h.coaddCount, 8);
  EXPECT_EQ(h.extra[0], 0x55);
  EXPECT_EQ(h.extra[7], 0x66);
  EXPECT_EQ(h.lastByte, 0x99);
  // h still holds 0x99 from the call before, so the 0 expected next proves that lastByte is
  // cleared and not merely skipped.
  ASSERT_EQ(proto.GetNextScan(0x0129, &h), 0);
  EXPECT_EQ(h.lastByte, 0);  // older firmware: byte 40 is not taken
  // Here 16 bytes are enough, although a success reply must carry the full scan header.
  dev.replies = {Reply(0x43)};
  EXPECT_EQ(proto.GetNextScan(0x012A, &h), FW_NO_SCAN_READY);
  TraceCapture trace;
  dev.replies = {Reply(0x47, {}, 48)};
  EXPECT_EQ(proto.GetNextScan(0x012A, &h), -1);
  EXPECT_TRUE(trace.Has("Error: mmGETNEXTSCAN returned unexpected retCode (0x47)\n"));
  // A success reply that stops inside the header is refused, not read from
  // stale bytes.
  dev.replies = {Reply(0x40, {}, 40)};
  EXPECT_EQ(proto.GetNextScan(0x012A, &h), -1);
  // 40 bytes cover offsets 0 to 39. Version 0x012A needs byte 40 and fails above; 0x0129 does not,
  // so the same reply succeeds.
  dev.replies = {Reply(0x40, {}, 40)};
  EXPECT_EQ(proto.GetNextScan(0x0129, &h), 0);
}

TEST_F(ProtocolTest, StatusRepliesOfSequencedAndAsyncCommands) {
  // Only 0x60 means still running: the call returns false and leaves st alone, hence the preset 99
  // as its expected result. The other statuses finish the command, and result tells success from
  // the two kinds of failure.
  struct {
    std::uint8_t status;
    bool finished;
    std::int32_t result;
  } table[] = {{0x40, true, 0}, {0x41, true, -1}, {0x60, false, 99}, {0x47, true, -2}};
  for (const auto& c : table) {
    std::int32_t st = 99;
    dev.replies = {Reply(c.status)};
    EXPECT_EQ(proto.GetAsyncCmdStatus(1, &st), c.finished) << int(c.status);
    EXPECT_EQ(st, c.result) << int(c.status);
  }
  std::int32_t st = 99;
  dev.failRead = true;
  EXPECT_FALSE(proto.GetAsyncCmdStatus(1, &st));  // undetermined: not finished
  dev.failRead = false;

  std::uint32_t id = 0;
  // The status selects the word that holds the id. Both replies carry 1 in byte 7 and 2 in byte
  // 11: 0x40 yields 2, and 0x60 below yields 1.
  dev.replies = {Reply(0x40, {{7, 1}, {11, 2}})};
  ASSERT_EQ(proto.SendAsyncRequest("/fpga/regs/getb", nullptr, 0, &id), 0);
  EXPECT_EQ(id, 2u);
  dev.replies = {Reply(0x60, {{7, 1}, {11, 2}})};
  ASSERT_EQ(proto.SendAsyncRequest("/fpga/regs/getb", nullptr, 0, &id), 0);
  EXPECT_EQ(id, 1u);
  dev.replies = {Reply(0x41)};
  EXPECT_EQ(proto.SendAsyncRequest("/x", nullptr, 0, &id), -1);

  FwBatteryWords bat;
  // The status byte is 0 and the call still succeeds, so this command does not insist on 0x40.
  dev.replies = {Reply(0x00, {{5, 1}, {7, 2}, {9, 3}, {11, 4}})};
  ASSERT_EQ(proto.GetBatStatus(&bat), 0);
  EXPECT_EQ(bat.chargePercent, 1);
  EXPECT_EQ(bat.minutesRemaining, 2);
  EXPECT_EQ(bat.minutesToFull, 3);
  EXPECT_EQ(bat.status, 4);
}

TEST_F(ProtocolTest, AsyncResponseTakesOnlyDataThatArrived) {
  std::uint8_t buf[8];
  std::uint32_t state = 0;
  std::int32_t result = 0, len = sizeof buf;
  // Byte 7 is the state, byte 11 the result and byte 15 the data length; the data itself starts at
  // offset 16.
  Bytes done = Reply(0x40, {{7, 13}, {11, 5}, {15, 3}});
  done.insert(done.end(), {7, 8, 9});
  dev.replies = {done};
  ASSERT_EQ(proto.GetAsyncResponse(1, &state, &result, buf, &len), 0);
  EXPECT_EQ(state, 13u);
  EXPECT_EQ(result, 5);
  ASSERT_EQ(len, 3);
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{7, 8, 9}));

  // A pending answer is not an error: 0x60 with state 10 returns 0, and the caller has to look at
  // state to know that it must ask again.
  dev.replies = {Reply(0x60, {{7, 10}})};
  len = sizeof buf;
  EXPECT_EQ(proto.GetAsyncResponse(1, &state, &result, buf, &len), 0);
  EXPECT_EQ(state, 10u);

  Bytes lying = Reply(0x40, {{7, 13}, {15, 6}});  // says 6 data bytes, carries 2
  lying.insert(lying.end(), {1, 2});
  dev.replies = {lying};
  len = sizeof buf;
  EXPECT_EQ(proto.GetAsyncResponse(1, &state, &result, buf, &len), -1);

  // All 9 bytes arrive this time (16 + 9 = 25), but buf holds 8. Lack of room gives -2, apart from
  // the -1 for a reply that contradicts itself.
  Bytes big = Reply(0x40, {{7, 13}, {15, 9}});
  big.resize(25, 1);
  dev.replies = {big};
  len = sizeof buf;
  EXPECT_EQ(proto.GetAsyncResponse(1, &state, &result, buf, &len), -2);
  dev.replies = {Reply(0x40, {{7, 10}})};  // finished status with a pending state
  EXPECT_EQ(proto.GetAsyncResponse(1, &state, &result, buf, &len), -1);
}

// FillObject conversions, byte-exact.
TEST_F(ProtocolTest, FillObjectConversions) {
  {
    // The arguments after the destination are its room in elements, the elements wanted, the bytes
    // per element on the wire and the bytes per element in memory. The result is the number of
    // elements stored.
    std::uint32_t v[2] = {};
    dev.replies = {Chunk(0x44, {0x11, 0x22, 0x33, 0x44, 0x01, 0x02, 0x03, 0x04})};
    // With the second flag set, the first byte becomes the low byte and the other three move up in
    // their order: 11 22 33 44 gives 0x22334411 instead of 0x11223344.
    ASSERT_EQ(proto.FillObject(v, 2, 2, 4, 4, false, true, 0), 2);
    EXPECT_EQ(v[0], 0x22334411u);  // raw word: first byte least significant
    EXPECT_EQ(v[1], 0x02030401u);
    dev.replies = {Chunk(0x44, {0x11, 0x22, 0x33, 0x44})};
    ASSERT_EQ(proto.FillObject(v, 2, 1, 4, 4, false, false, 0), 1);
    EXPECT_EQ(v[0], 0x11223344u);
  }
  {
    double v[2] = {};
    // The first flag marks 4-byte wire values as floats, so 3F C0 00 00 widens to 1.5. Without it
    // they are signed integers, and FF FF FF FE below becomes -2.0.
    dev.replies = {Chunk(0x44, {0x3F, 0xC0, 0, 0, 0xC0, 0x20, 0, 0})};
    ASSERT_EQ(proto.FillObject(v, 2, 2, 4, 8, true, false, 0), 2);
    EXPECT_EQ(v[0], 1.5);
    EXPECT_EQ(v[1], -2.5);
    dev.replies = {Chunk(0x44, {0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 7})};
    ASSERT_EQ(proto.FillObject(v, 2, 2, 4, 8, false, false, 0), 2);
    EXPECT_EQ(v[0], -2.0);
    EXPECT_EQ(v[1], 7.0);
    // Eight-byte wire values are taken as doubles even though the float flag is off.
    dev.replies = {Chunk(0x44, {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18})};
    ASSERT_EQ(proto.FillObject(v, 2, 1, 8, 8, false, false, 0), 1);
    EXPECT_EQ(v[0], 3.141592653589793);
  }
  {
    std::uint8_t v[4] = {};
    dev.replies = {Chunk(0x44, {9, 8, 7})};
    ASSERT_EQ(proto.FillObject(v, 4, 3, 1, 1, false, false, 0), 3);
    EXPECT_EQ(Bytes(v, v + 3), (Bytes{9, 8, 7}));
  }
}

TEST_F(ProtocolTest, FillObjectChunking) {
  std::int32_t v[8] = {};
  // The last-chunk status on the first chunk: one request.
  dev.replies = {Chunk(0x44, {0, 0, 0, 1, 0, 0, 0, 2})};
  EXPECT_EQ(proto.FillObject(v, 8, 2, 4, 4, false, false, 0), 2);
  EXPECT_EQ(dev.written.size(), 1u);
  // The request is sized to what is still wanted: two elements of 4 bytes plus the 8-byte chunk
  // header, 16 in all.
  EXPECT_EQ(dev.readSizes.back(), 2u * 4 + 8);
  // Three chunks, the first two with other statuses.
  dev.written.clear();
  // Each chunk needs its own request, hence three writes. Status 0x44 ends the object; 0x40 and
  // 0x41 both lead to another request, and the elements are appended in order.
  dev.replies = {Chunk(0x40, {0, 0, 0, 1}), Chunk(0x41, {0, 0, 0, 2, 0, 0, 0, 3}), Chunk(0x44, {0, 0, 0, 4})};
  EXPECT_EQ(proto.FillObject(v, 8, 4, 4, 4, false, false, 0), 4);
  EXPECT_EQ(dev.written.size(), 3u);
  EXPECT_EQ((std::vector<std::int32_t>(v, v + 4)), (std::vector<std::int32_t>{1, 2, 3, 4}));
  // A payload length of count x size + 8 or more ends the read with 0.
  dev.replies = {Chunk(0x44, Bytes(16, 0), 16)};
  // 2 x 4 + 8 = 16, so this payload just reaches the limit. The result is 0 and not -1.
  EXPECT_EQ(proto.FillObject(v, 8, 2, 4, 4, false, false, 0), 0);
  // A transport failure returns what was stored so far.
  dev.replies = {Chunk(0x40, {0, 0, 0, 1})};
  // The second request finds the queue empty and fails. The caller gets 1 where it asked for 4, so
  // it has to compare the result with its count to notice a partial object.
  EXPECT_EQ(proto.FillObject(v, 8, 4, 4, 4, false, false, 0), 1);
}

// Bad chunks never write past the object, never divide by zero, never take
// bytes that did not arrive, never loop without end.
TEST_F(ProtocolTest, FillObjectRefusesBadChunks) {
  struct Case {
    const char* name;
    std::uint32_t count, wireSize, destSize;
    std::vector<Bytes> chunks;
    std::int32_t expect;
  };
  // Four elements, which fill the destination's room in one chunk; any further chunk of this
  // content would run past it.
  const Bytes four{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4};
  const std::vector<Case> cases = {
      {"chunks beyond the room", 4, 4, 4, {Chunk(0x40, four), Chunk(0x40, four), Chunk(0x44, four)}, -1},
      {"wire size 0", 4, 0, 4, {}, -1},
      {"wire size 2", 4, 2, 2, {}, -1},
      {"wire size 4 into 2", 4, 4, 2, {}, -1},
      {"wire size 8 into 4", 4, 8, 4, {}, -1},
      {"wire size 1 into 4", 4, 1, 4, {}, -1},
      {"payload beyond what arrived", 4, 4, 4, {Chunk(0x44, {0, 0, 0, 1}, 12)}, -1},
      {"no header", 4, 4, 4, {Bytes{0, 0, 0x44}}, -1},
      {"empty chunk that is not the last", 4, 4, 4, {Chunk(0x40, {}), Chunk(0x40, {})}, -1},
      // Ragged: whole elements only, the next chunk stays aligned.
      {"ragged chunk", 4, 4, 4, {Chunk(0x40, {0, 0, 0, 1, 0, 0}), Chunk(0x44, {0, 0, 0, 2})}, 2},
      {"count above the room", 5, 4, 4, {}, -1},
  };
  for (const auto& c : cases) {
    // Twice the room that FillObject is told about. Elements 4 to 7 must keep the pattern whatever
    // the chunks claim.
    std::array<std::int32_t, 8> guard;
    guard.fill(0x5A5A5A5A);
    dev.replies = {c.chunks.begin(), c.chunks.end()};
    EXPECT_EQ(proto.FillObject(guard.data(), 4, c.count, c.wireSize, c.destSize, false, false, 0), c.expect)
        << c.name;
    for (std::size_t k = 4; k < guard.size(); ++k) EXPECT_EQ(guard[k], 0x5A5A5A5A) << c.name;
    // The first chunk has 6 bytes: one whole element and two stray bytes, which are dropped. Kept,
    // they would shift the next chunk and spoil the 2 expected in guard[1].
    if (std::string(c.name) == "ragged chunk") {
      EXPECT_EQ(guard[0], 1);
      EXPECT_EQ(guard[1], 2);
    }
  }
  // Sizes whose product overflows 32 bits, and counts beyond the chunk
  // buffer: the read asks for no more than the buffer holds.
  std::vector<std::int32_t> big(4);
  dev.readSizes.clear();
  dev.replies = {Chunk(0x44, {0, 0, 0, 1})};
  // 0x40000001 x 4 wraps to 4 in 32 bits, which would shrink the request to a few bytes; the check
  // below expects the full buffer size instead. Only one element arrives, so the four-element
  // vector is enough despite the huge room stated.
  EXPECT_EQ(proto.FillObject(big.data(), 0xFFFFFFFFu, 0x40000001u, 4, 4, false, false, 0), 1);
  EXPECT_EQ(dev.readSizes.back(), FW_CHUNK_BUFFER_SIZE);
}

TEST_F(ProtocolTest, ValueListReplies) {
  std::uint8_t dest[16];
  std::memset(dest, 0xEE, sizeof dest);
  dev.replies = {Chunk(0x40, {0x02, 0x01, 0, 0, 0, 4})};
  ASSERT_EQ(proto.FillValList(0x4000, 0, dest, sizeof dest), 6);
  EXPECT_EQ(Bytes(dest, dest + 6), (Bytes{0x02, 0x01, 0, 0, 0, 4}));
  TraceCapture trace;
  dev.replies = {Bytes{0, 0, 0x40, 0, 0, 0}};  // under a header
  EXPECT_LT(proto.FillValList(0x4000, 0, dest, sizeof dest), 0);
  // FillObject refuses a payload that falls short of its claim; the list read keeps what came,
  // warns and returns 3. The untouched dest[3] shows that the copy follows the bytes received and
  // not the length claimed.
  dev.replies = {Chunk(0x40, {1, 2, 3}, 10)};  // claims 10, carries 3
  std::memset(dest, 0xEE, sizeof dest);
  EXPECT_EQ(proto.FillValList(0x4000, 0, dest, sizeof dest), 3);
  EXPECT_EQ(dest[3], 0xEE);
  EXPECT_TRUE(trace.Has("Warning: CDC::FillValList(): nBytesReceived != nPayloadBytes\n"));
  dev.replies = {Chunk(0x40, Bytes(17, 1))};  // beyond the list's capacity
  EXPECT_LT(proto.FillValList(0x4000, 0, dest, sizeof dest), 0);
  EXPECT_EQ(dev.replies.size(), 1u);  // left unread
  dev.replies.clear();
}

TEST_F(ProtocolTest, HardwareAndMemoryValuesAreBounded) {
  // Builds a 48-byte reply with the length big-endian in bytes 8 and 9 and the value from offset
  // 16, so value may have at most 32 bytes. The status byte stays 0, and the reads below succeed
  // with it.
  auto hwReply = [](std::uint32_t n, Bytes value) {
    Bytes r(48, 0);
    r[8] = static_cast<std::uint8_t>(n >> 8);
    r[9] = static_cast<std::uint8_t>(n);
    std::copy(value.begin(), value.end(), r.begin() + 16);
    return r;
  };
  float f = 0;
  std::int32_t len = 4;
  dev.replies = {hwReply(4, {0x3F, 0xC0, 0, 0})};
  ASSERT_EQ(proto.GetHwVal(MKEY_HW_PATH_LEN_ADJUST, &f, &len), 0);
  EXPECT_EQ(f, 1.5f);
  double d = 0;
  len = 8;
  dev.replies = {hwReply(8, {0xC0, 0, 0, 0, 0, 0, 0, 0})};
  ASSERT_EQ(proto.GetHwVal(MKEY_IR_SHIFT_RATIO, &d, &len), 0);
  EXPECT_EQ(d, -2.0);
  char text[8] = {};
  len = 8;
  // The length counts the terminating zero, so "OK" comes back as 3.
  dev.replies = {hwReply(3, {'O', 'K', 0})};
  ASSERT_EQ(proto.GetHwVal(SYSKEY_DISPLAY_NAME, text, &len), 0);
  EXPECT_STREQ(text, "OK");
  EXPECT_EQ(len, 3);
  // Lengths the device makes up: 0, beyond the value area, beyond the
  // caller's buffer, a number of the wrong width.
  struct {
    // Each row breaks one limit: 33 exceeds the 32-byte value area though the room is 64, 9
    // exceeds a room of 8, and 8 fits its room but is too wide for a 4-byte number.
    std::uint32_t key, n;
    std::int32_t room;
  } bad[] = {
      {MKEY_GEN_RES, 0, 4}, {SYSKEY_DISPLAY_NAME, 33, 64}, {SYSKEY_DISPLAY_NAME, 9, 8}, {MKEY_GEN_RES, 8, 8}};
  for (const auto& c : bad) {
    std::array<std::uint8_t, 72> out;
    out.fill(0xEE);
    len = c.room;
    dev.replies = {hwReply(c.n, Bytes(32, 'x'))};
    EXPECT_EQ(proto.GetHwVal(c.key, out.data(), &len), -1) << c.n;
    // len drops to 0 on failure, so a caller that looks only at the length finds nothing to use.
    EXPECT_EQ(len, 0);
    EXPECT_EQ(out[0], 0xEE);
  }
  // NVMEM: at most 32 bytes, never beyond the caller's buffer.
  std::uint8_t mem[40];
  len = 40;
  // 33 bytes would fit the 40-byte buffer; it is the reply's own 32-byte value area that they
  // exceed.
  dev.replies = {hwReply(33, Bytes(32, 1))};
  EXPECT_EQ(proto.GetNvMemVal(1, mem, &len), -1);
  len = 2;
  dev.replies = {hwReply(3, {1, 2, 3})};
  EXPECT_EQ(proto.GetNvMemVal(1, mem, &len), -1);
  len = 40;
  dev.replies = {hwReply(3, {1, 2, 3})};
  EXPECT_EQ(proto.GetNvMemVal(1, mem, &len), 0);
  EXPECT_EQ(len, 3);
  // Over-long values to write are refused before anything goes out.
  const std::uint8_t tooLong[33] = {};
  dev.written.clear();
  EXPECT_EQ(proto.SetNvMemVal(1, tooLong, 33), -1);
  EXPECT_EQ(proto.SetHwVal(SYSKEY_DISPLAY_NAME, tooLong, 33, 0), -1);
  EXPECT_EQ(proto.SetHwVal(MKEY_IR_SHIFT_RATIO, tooLong, 4, 0), -1);  // a double needs 8
  std::uint8_t image[1009] = {};
  EXPECT_EQ(proto.SetMultipleVals(image, 1009, 0, nullptr), -1);
  EXPECT_TRUE(dev.written.empty());
  // Success needs the whole 48 bytes back.
  dev.replies = {Bytes(47, 0)};
  // A value of 32 bytes fills the block exactly (16 + 32 = 48), so the refusal comes from the one
  // missing reply byte.
  EXPECT_EQ(proto.SetNvMemVal(1, tooLong, 32), -1);
}

TEST_F(ProtocolTest, GenericMessages) {
  // One byte more than the 1024 a generic message may carry, so the same buffer serves both the
  // accepted and the refused length.
  std::vector<std::uint8_t> payload(1025, 0x11);
  std::uint8_t reply[4];
  std::int32_t n = sizeof reply;
  Bytes ok = Reply(0x40);
  ok.insert(ok.end(), {1, 2, 3});
  dev.replies = {ok};
  ASSERT_EQ(proto.SendMsg(0x48, payload.data(), 1024, reply, &n), 0);
  EXPECT_EQ(dev.written.back().size(), 16u + 1024);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(Bytes(reply, reply + 3), (Bytes{1, 2, 3}));
  dev.written.clear();
  EXPECT_EQ(proto.SendMsg(0x48, payload.data(), 1025, reply, &n), -1);
  EXPECT_EQ(proto.SendMsg(0x48, nullptr, 0, reply, &n), -1);
  EXPECT_TRUE(dev.written.empty());
  dev.replies = {Bytes{0, 0, 0x40, 0, 0, 0, 0, 0}};  // under a reply block
  n = sizeof reply;
  EXPECT_EQ(proto.SendMsg(0x50, payload.data(), 1, reply, &n), -1);
  // 16 + 5 = 21: five data bytes for a reply buffer of four. The reply is refused as a whole and
  // not cut to fit.
  Bytes big = Reply(0x40);
  big.resize(21, 9);
  dev.replies = {big};
  n = sizeof reply;
  EXPECT_EQ(proto.SendMsg(0x50, payload.data(), 1, reply, &n), -1);
  dev.replies = {Reply(0x41)};
  EXPECT_EQ(proto.SendMsg(0x50, payload.data(), 1, reply, &n), -1);
}

// The exchange lock is released on every failure path (TearDown checks the
// depth after each call); a transfer never happens outside it.
TEST_F(ProtocolTest, LockReleasedOnFailures) {
  std::int32_t v[4];
  std::uint8_t buf[16];
  std::int32_t len = 16;
  std::uint32_t st;
  std::int32_t res;
  for (int mode = 0; mode < 2; ++mode) {
    // Mode 0 stops each call at its write; mode 1 lets the write through and stops it at the read,
    // so both exits are tried.
    dev.failWrite = mode == 0;
    dev.failRead = mode == 1;
    // Compared with the full count and not with a negative code, because a transport failure
    // returns the number of elements stored so far.
    EXPECT_NE(proto.FillObject(v, 4, 4, 4, 4, false, false, 0), 4);
    EXPECT_LT(proto.FillValList(0x2000, 0, buf, sizeof buf), 0);
    EXPECT_LT(proto.GetAsyncResponse(1, &st, &res, buf, &len), 0);
    EXPECT_LT(proto.SendMsg(0x50, buf, 1, buf, &len), 0);
    EXPECT_LT(proto.SendMsgData(0x10, buf, 4), 0);
    EXPECT_LT(proto.SendAsyncRequest("/x", buf, 1, &st), 0);
    EXPECT_LT(proto.SetMultipleVals(buf, 6, 0, &st), 0);
    EXPECT_LT(proto.GetHwVal(MKEY_GEN_RES, buf, &len), 0);
    // Checked on each pass as well, since the teardown sees only the final depth and could not
    // tell which mode left the lock held.
    EXPECT_EQ(dev.depth, 0);
  }
}

// Sequence numbers taken by two threads at once are all distinct.
TEST(FirmwareSequenceTest, SequenceCounterIsAtomic) {
  RecordingDevice dev;
  // A sequence number is used up even when the write fails. Failing there also keeps the device
  // from storing thousands of messages.
  dev.failWrite = true;  // only the counting matters
  FirmwareProtocol proto(&dev);
  // Each thread fills its own vector, and both are read only after the joins, so the protocol
  // object and its device are all that the threads share.
  std::vector<std::uint32_t> a(2000), b(2000);
  std::thread t1([&] {
    for (auto& s : a) proto.ForceInstInfoUpdate(&s);
  });
  std::thread t2([&] {
    for (auto& s : b) proto.ForceInstInfoUpdate(&s);
  });
  t1.join();
  t2.join();
  // A number handed out twice would collapse into one set entry, so 4000 entries mean no repeats.
  // The counter check below adds that each call took exactly one number.
  std::set<std::uint32_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(proto.GetRequestCounter(), 4000u);
}

}  // namespace
