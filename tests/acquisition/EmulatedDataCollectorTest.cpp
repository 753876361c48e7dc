/*
 * Drives EmulatedDataCollector as its callers do. Tests of values, writes and register requests
 * call an initialised collector directly, while scan tests use the Emulator fixture, which sends
 * command messages, receives scans on one queue and answers on another. Received words are
 * compared with the recorded blocks, which works only with the noise off, so the fixture sets it
 * to 0 before the collector starts. Several checks also measure time and rely on the normal scan
 * interval being about 500 ms.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "AcqCollectorPeer.h"
#include "AcqScanQueue.h"
#include "EmulatedDataCollector.h"
#include "EmulatorBlocks.h"
#include "ScanNoise.h"
#include "InstrumentModel.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "DataAllocators.h"
#include <nalto/RawHwData.h>
#include <nalto/ScanInfo.h>
#include "TraceCapture.h"

using namespace nalto;

namespace {

using Clock = std::chrono::steady_clock;
// Bounds the wait for a message that should come; far beyond a healthy run.
constexpr std::uint32_t kWaitMs = 20000;

// The steady clock is not moved by changes to the system time, so the measured spans stay valid.
std::int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Copies the words out while the read lock is held, so the result stays usable after the scan's
// message is released. The size is used as a count of 32-bit words, not of bytes.
std::vector<std::int32_t> WordsIn(RawHwData* raw) {
  void* p = nullptr;
  raw->LockForRead(&p);
  auto* w = static_cast<std::int32_t*>(p);
  std::vector<std::int32_t> v(w, w + raw->GetSize());
  raw->UnlockAfterRead(-1);
  return v;
}

// Copies the block into a vector so that it can be compared with the words of a scan by a plain
// ==.
std::vector<std::int32_t> Recorded(std::int32_t index) {
  auto b = EmulatorBlocks::Block(index);
  return std::vector<std::int32_t>(b.begin(), b.end());
}

std::int32_t IntOf(MetaVals* m, std::uint32_t key) {
  std::int32_t v = -12345;
  EXPECT_EQ(m->GetInt(key, &v), 0) << std::hex << key;
  return v;
}

// The message holds the references; the three pointers are only borrowed and are valid as long as
// msg lives. They stay null when no data message came in time, which is why callers check one of
// them before going on.
struct Scan {
  AcqMsgPtr msg;
  ScanInfo* info = nullptr;
  RawHwData* raw = nullptr;
  MetaVals* meta = nullptr;
};

// An emulated instrument connected the way the data manager connects it.
class Emulator {
 public:
  // Noise off: every scan is exactly its recorded block.
  Emulator() {
    // The order matters: the noise level is set before a scan can be made, and the data queue
    // before any command is sent, since a scan without a queue cannot be delivered.
    EXPECT_EQ(c.SetNoiseLevel(0.0), 0);
    EXPECT_EQ(c.Init(), 0);
    c.SetDataQueue(dm.Queue());
    EXPECT_EQ(c.Connect(), 0);
  }
  // The requester queue travels as the reply queue, so answers to a command arrive there and never
  // mix with the scans in dm. A failed ASSERT leaves only this function, not the calling test.
  void Send(std::uint32_t code) { ASSERT_EQ(c.PostMsg(new DMsg(code, 0, requester.Queue(), nullptr, 0)), 0); }
  Scan NextScan(std::uint32_t timeoutMs = kWaitMs) {
    Scan s;
    s.msg = dm.Next(timeoutMs);
    if (DataMsg* d = AcqScanQueue::AsData(s.msg)) {
      s.info = static_cast<ScanInfo*>(d->m_pObject);
      s.meta = static_cast<MetaVals*>(d->m_pObject2);
      s.raw = static_cast<RawHwData*>(s.info->GetSource(0));
    }
    return s;
  }
  // On entry len is the room in the buffer in bytes, so it must be 4 for an integer value.
  std::int32_t GetInt(std::uint32_t key) {
    std::int32_t v = -12345, len = 4;
    EXPECT_EQ(c.GetHwVal(key, &v, &len, 0), 0) << std::hex << key;
    return v;
  }
  AcqScanQueue dm;  // destroyed after the collector
  // Members are destroyed in reverse order of declaration, so this queue also still exists while
  // the collector and its task shut down.
  AcqScanQueue requester;
  EmulatedDataCollector c;
};

TEST(EmulatedDataCollectorTest, AnswersIdentityAndSettingsOfTheEmulatedInstrument) {
  EmulatedDataCollector c;
  ASSERT_EQ(c.Init(), 0);
  EXPECT_EQ(c.GetCommType(), 90);
  std::uint32_t s = 0, co = 9;
  EXPECT_EQ(c.GetAvailTypes(&s, &co), 0);
  EXPECT_EQ(s, 0x1u);
  EXPECT_EQ(co, 0u);
  EXPECT_EQ(c.SetDataTypes(0x1, 0x330), 0);
  // 0x11 holds the bit 0x10, which is outside the available 0x1, and is refused. The second
  // argument is treated differently: 0x330 was accepted above although GetAvailTypes reported 0
  // for it.
  EXPECT_EQ(c.SetDataTypes(0x11, 0), -1);

  char text[20];
  std::int32_t len = sizeof text;
  ASSERT_EQ(c.GetHwVal(SYSKEY_DISPLAY_NAME, text, &len, 0), 0);
  EXPECT_STREQ(text, "Emulator_1");
  // The length comes back as bytes written including the NUL: 10 characters + 1 = 11. That is why
  // the room of 5 tried next is refused, with the length set to 0.
  EXPECT_EQ(len, 11);
  len = 5;
  EXPECT_EQ(c.GetHwVal(SYSKEY_DISPLAY_NAME, text, &len, 0), -1);
  EXPECT_EQ(len, 0);
  for (std::uint32_t key : {SYSKEY_HW_SERNUM, SYSKEY_SERNUM_DETECTOR, 0x136Eu}) {
    // Each call overwrites len with the size of its result, so the full room has to be given again
    // on every pass.
    len = sizeof text;
    ASSERT_EQ(c.GetHwVal(key, text, &len, 0), 0);
    EXPECT_STREQ(text, "1234");
  }

  // The values are signed, so a constant with its top bit set, such as 0xA5000001, needs a cast; a
  // narrowing conversion in a braced list does not compile.
  struct IntCase {
    std::uint32_t key;
    std::int32_t value;
  } ints[] = {
      {SYSKEY_FW_VER, 0x201},
      {SYSKEY_FW_MINPCVER, 0x301},
      {SYSKEY_FW_BOOTVER, 0x101},
      {SYSKEY_FW_UPDVER, 0x10A},
      {SYSKEY_FPGA_VER, 20},
      {SYSKEY_HW_BRD_REVS, 0x01020304},
      {0x1049, 1},
      {SYSKEY_HW_INSTR_TYPE, 1},
      {0x1119, static_cast<std::int32_t>(0xA5000001u)},
      {MKEY_HW_IRGAIN, 222},
      {MKEY_HW_LASGAIN, 200},
      {MKEY_GEN_COADD_COUNT, 140},
      {MKEY_HW_SPL_TECH, 3},
      {0x1311, 0x20402},
      {0x1361, 5678},
      {MKEY_HW_INSTR_TYPE, 1},
      {MKEY_HW_SERVO_LOWER, -6000},
      {MKEY_HW_SERVO_PID, 0x08170600},
      {MKEY_HW_SERVO_CB_VOLTS, 2048},
  };
  for (const IntCase& k : ints) {
    std::int32_t v = 0;
    len = 4;
    ASSERT_EQ(c.GetHwVal(k.key, &v, &len, 0), 0) << std::hex << k.key;
    EXPECT_EQ(v, k.value) << std::hex << k.key;
    EXPECT_EQ(len, 4);
  }
  struct FloatCase {
    std::uint32_t key;
    float value;
  } floats[] = {
      {MKEY_HW_IRSRC_TGT_VOLTS, 2.7f}, {MKEY_SBEAM_LASWAVENUM, 7630.0f}, {0x3184, 7636.98f}, {0x3194, -0.47f},
      {MKEY_HW_TEMP_EXT0, 20.0f},      {MKEY_HW_IRSRC_CURRENT, 0.55f},
  };
  for (const FloatCase& k : floats) {
    float v = 0;
    len = 4;
    ASSERT_EQ(c.GetHwVal(k.key, &v, &len, 0), 0) << std::hex << k.key;
    // An exact comparison is right here because the value is only stored and read back as a float,
    // with no arithmetic in between.
    EXPECT_EQ(v, k.value) << std::hex << k.key;
  }
  // The restricted setter stored settings; status keys were stored plainly.
  MetaVals* cur = c.GetCurrentSettings();
  std::int32_t v = 0;
  EXPECT_EQ(cur->GetSettingInt(MKEY_HW_IRGAIN, &v), 0);
  float f = 0;
  EXPECT_EQ(cur->GetStatusFloat(MKEY_HW_TEMP_CPU_BRD, &f), 0);
  EXPECT_FLOAT_EQ(f, 48.6f);
  // The pending settings start as a copy.
  EXPECT_EQ(c.GetPendingSettings()->GetList().Count(), cur->GetList().Count());

  len = 4;
  // The room is sufficient here, so -2 stands for a key without a stored value, as opposed to the
  // -1 for an unusable buffer below.
  EXPECT_EQ(c.GetHwVal(MKEY_GEN_MINI_RES, &v, &len, 0), -2);  // never stored
  len = 3;
  EXPECT_EQ(c.GetHwVal(MKEY_HW_IRGAIN, &v, &len, 0), -1);  // no room for the value
  EXPECT_EQ(len, 0);
  EXPECT_EQ(c.GetHwVal(MKEY_HW_IRGAIN, nullptr, &len, 0), -1);
}

TEST(EmulatedDataCollectorTest, WritesGoToThePendingSettingsUntilCommitted) {
  EmulatedDataCollector c;
  ASSERT_EQ(c.Init(), 0);
  // Reads through GetHwVal, which answers from the current settings; a pending write stays
  // invisible to it until a commit.
  auto get = [&c](std::uint32_t key) {
    std::int32_t v = -1, len = 4;
    EXPECT_EQ(c.GetHwVal(key, &v, &len, 0), 0);
    return v;
  };
  const std::int32_t gain = 100, mask = 0x4;
  EXPECT_EQ(c.SetHwVal(MKEY_HW_CHANGE_SETTINGS, &mask, 4, 0), 0);
  EXPECT_EQ(c.SetHwVal(MKEY_HW_IRGAIN, &gain, 4, 0), 0);
  // The write above had no commit flag, so the initial 222 is still the current gain.
  EXPECT_EQ(get(MKEY_HW_IRGAIN), 222);
  const std::int32_t lasgain = 150;
  // The commit flag applies the whole pending list, not just this key. The gain of 100 and the
  // mask 0x4 written earlier therefore become current too, the pending mask goes back to 0, and
  // the single commit counts as revision 1.
  EXPECT_EQ(c.SetHwVal(MKEY_HW_LASGAIN, &lasgain, 4, DC_HWVAL_COMMIT), 0);
  EXPECT_EQ(get(MKEY_HW_IRGAIN), 100);
  EXPECT_EQ(get(MKEY_HW_LASGAIN), 150);
  EXPECT_EQ(get(MKEY_HW_CHANGE_SETTINGS), 0x4);
  EXPECT_EQ(get(MKEY_GEN_REVCOUNT), 1);
  std::int32_t pendingMask = -1;
  c.GetPendingSettings()->GetInt(MKEY_HW_CHANGE_SETTINGS, &pendingMask);
  EXPECT_EQ(pendingMask, 0);

  // Doubles, and texts in the system realm (a text need not carry its NUL).
  const double ratio = 1.25;
  EXPECT_EQ(c.SetHwVal(MKEY_IR_SHIFT_RATIO, &ratio, 8, DC_HWVAL_COMMIT), 0);
  double d = 0;
  std::int32_t len = 8;
  EXPECT_EQ(c.GetHwVal(MKEY_IR_SHIFT_RATIO, &d, &len, 0), 0);
  EXPECT_EQ(d, 1.25);
  len = 4;
  EXPECT_EQ(c.GetHwVal(MKEY_IR_SHIFT_RATIO, &d, &len, 0), -1);
  // Only 5 bytes of the text are passed, so "Bench" is stored and gets its NUL when read. The
  // flags are 0 and the next read still sees the new name: a system value does not wait for a
  // commit.
  EXPECT_EQ(c.SetHwVal(SYSKEY_DISPLAY_NAME, "BenchXYZ", 5, 0), 0);
  char text[16];
  len = sizeof text;
  EXPECT_EQ(c.GetHwVal(SYSKEY_DISPLAY_NAME, text, &len, 0), 0);
  EXPECT_STREQ(text, "Bench");

  // Values shorter than their type and keys that are not values.
  EXPECT_EQ(c.SetHwVal(MKEY_HW_IRGAIN, &gain, 2, DC_HWVAL_COMMIT), -1);
  EXPECT_EQ(c.SetHwVal(MKEY_IR_SHIFT_RATIO, &gain, 4, 0), -1);
  EXPECT_EQ(c.SetHwVal(0x1202, &gain, 4, 0), -2);
  EXPECT_EQ(c.SetHwVal(MKEY_HW_IRGAIN, nullptr, 4, 0), -1);
  EXPECT_EQ(get(MKEY_HW_IRGAIN), 100);
}

TEST(EmulatedDataCollectorTest, SetMultipleValsAppliesTheListOnceAndStampsLaterScans) {
  Emulator e;
  MetaVals* list = MetaValsAllocator::Instance().Alloc(-1);
  list->SetInt(MKEY_GEN_COLLECT_ID, 7);
  list->SetInt(MKEY_GEN_COLLECT_MODE, 1);
  list->SetInt(MKEY_HW_IRGAIN, 180);
  list->SetFloat(MKEY_HW_IRSRC_TGT_VOLTS, 2.5f);
  list->SetString(SYSKEY_DISPLAY_NAME, "Bench");
  std::uint32_t seq = 77;
  // One list may mix settings and system values. It takes effect without a commit flag, as the
  // reads below show, and its five entries together raise the revision count only once.
  EXPECT_EQ(e.c.SetMultipleVals(list, 0, &seq), 0);
  EXPECT_EQ(seq, 77u);  // no sequence number
  // The values outlive the list, so the caller can release its reference right after the call.
  list->Release();
  EXPECT_EQ(e.GetInt(MKEY_HW_IRGAIN), 180);
  EXPECT_EQ(e.GetInt(MKEY_GEN_COLLECT_ID), 7);
  EXPECT_EQ(e.GetInt(MKEY_GEN_REVCOUNT), 1);  // applied once
  char text[16];
  std::int32_t len = sizeof text;
  EXPECT_EQ(e.c.GetHwVal(SYSKEY_DISPLAY_NAME, text, &len, 0), 0);
  EXPECT_STREQ(text, "Bench");

  // The scan carries the settings in force when it is made, so the collection id of the list must
  // show both in its value list and in its ScanInfo.
  e.Send(DC_GET_SINGLE_SCAN);
  Scan s = e.NextScan();
  ASSERT_NE(s.meta, nullptr);
  EXPECT_EQ(IntOf(s.meta, MKEY_GEN_COLLECT_ID), 7);
  EXPECT_EQ(IntOf(s.meta, MKEY_GEN_COLLECT_MODE), 1);
  EXPECT_EQ(IntOf(s.meta, MKEY_HW_IRGAIN), 180);
  EXPECT_EQ(s.info->GetCollectId(), 7);

  // An empty list and a damaged image.
  MetaVals* empty = MetaValsAllocator::Instance().Alloc(-1);
  EXPECT_EQ(e.c.SetMultipleVals(empty, 0, &seq), -1);
  EXPECT_EQ(e.c.SetMultipleVals(nullptr, 0, &seq), -1);
  // gain = 190, then a text entry that claims more bytes than follow.
  const unsigned char image[] = {0x12, 0x01, 0, 0, 0, 190, 0x13, 0xFE, 0x00, 0x40, 'a', 'b'};
  void* p = nullptr;
  // The image is written straight into the list's buffer under the write lock, bypassing the typed
  // setters, and its real size of 12 bytes is declared on unlock.
  ASSERT_EQ(empty->LockForWrite(&p), 0);
  std::memcpy(p, image, sizeof image);
  empty->UnlockWithSize(2, sizeof image);
  EXPECT_EQ(e.c.SetMultipleVals(empty, 0, &seq), -1);
  // A result of -1 does not mean that nothing changed: the entries read before the damaged one are
  // applied and counted as one more revision, while the text keeps its old value.
  EXPECT_EQ(e.GetInt(MKEY_HW_IRGAIN), 190);  // what came before still applies
  EXPECT_EQ(e.GetInt(MKEY_GEN_REVCOUNT), 2);
  len = sizeof text;
  EXPECT_EQ(e.c.GetHwVal(SYSKEY_DISPLAY_NAME, text, &len, 0), 0);
  EXPECT_STREQ(text, "Bench");
  empty->Release();
}

TEST(EmulatedDataCollectorTest, CollectsScansFromTheTwoRecordingsInTurn) {
  Emulator e;
  const std::int32_t gain = 111;
  // Committed before collecting starts, so that even the first scan must carry 111.
  e.c.SetHwVal(MKEY_HW_IRGAIN, &gain, 4, DC_HWVAL_COMMIT);
  e.Send(DC_START_COLLECTING);
  // Three scans are needed to see the alternation wrap around: recordings 0, 1 and 0 again.
  for (int i = 0; i < 3; ++i) {
    Scan s = e.NextScan();
    ASSERT_NE(s.raw, nullptr);
    EXPECT_EQ(s.info->GetSourceCount(), 1);
    EXPECT_EQ(s.raw->GetScanNum(), i);
    EXPECT_EQ(s.info->GetScanNum(), i);
    EXPECT_EQ(s.raw->GetFirstChannelPos(), 1);
    EXPECT_EQ(s.raw->GetSecondChannelPos(), 0);
    EXPECT_EQ(WordsIn(s.raw), Recorded(i % 2));
    // The message's second object and the list attached to the scan must be the same object, not
    // two equal copies.
    ASSERT_EQ(s.info->GetMetaVals(), s.meta);
    EXPECT_EQ(IntOf(s.meta, MKEY_GEN_COLLECT_ID), 0);
    EXPECT_EQ(IntOf(s.meta, MKEY_GEN_COLLECT_STATE), 20);
    EXPECT_EQ(IntOf(s.meta, MKEY_HW_UNSTABLE_STILL), 0);
    EXPECT_EQ(IntOf(s.meta, MKEY_HW_IRGAIN), 111);
    EXPECT_EQ(s.info->GetDataState(), 2);
  }
  e.Send(DC_STOP_COLLECTING);
  AcqMsgPtr done = e.requester.Next(kWaitMs);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->m_nId, 0x1090u);
  EXPECT_EQ(done->m_lParam, 0);
  // Scans posted before the stop took effect may still be queued, so they are removed first. The
  // 900 ms of silence then exceed the normal 500 ms interval, in which a running collector would
  // have delivered another scan.
  e.dm.Drain();
  EXPECT_EQ(e.dm.Next(900), nullptr);  // stopped

  // A stop while idle still answers; an unknown code is only traced.
  TraceCapture trace;
  // This is the unknown code. Messages are handled in order, so once the answer to the following
  // stop has arrived this one has been dealt with too, and the trace can be counted. The capture
  // began after the first stop, hence a single stop line.
  e.Send(DC_SHUTDOWN_REQUEST);
  e.Send(DC_STOP_COLLECTING);
  done = e.requester.Next(kWaitMs);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->m_nId, 0x1090u);
  EXPECT_EQ(done->m_lParam, 0);
  EXPECT_EQ(trace.Count("Unknown EmulatedDataCollector Msg\n"), 1);
  EXPECT_EQ(trace.Count("DC_STOP_COLLECTING\n"), 1);
}

TEST(EmulatedDataCollectorTest, ASingleScanRequestMakesExactlyOneScan) {
  Emulator e;
  e.Send(DC_GET_SINGLE_SCAN);
  Scan s = e.NextScan();
  ASSERT_NE(s.raw, nullptr);
  EXPECT_EQ(WordsIn(s.raw), Recorded(0));
  // The wait is longer than one scan interval, so a collector that had gone on collecting would be
  // noticed.
  EXPECT_EQ(e.dm.Next(900), nullptr);
}

TEST(EmulatedDataCollectorTest, AnExhaustedPoolMakesTheTaskRetryOnASlowerBeat) {
  TraceCapture trace;
  Emulator e;
  // The peer makes the next two raw block allocations fail, so this has to come before the start
  // command.
  DataCollectorTestPeer::StarveRawBlocks(e.c, 2);
  // Taken before the command is sent, so the span covers all the tries: three of 500 ms and two
  // waits of 1000 ms make 3500 ms, and the check allows 200 ms less, 3300 ms.
  const auto t0 = Clock::now();
  e.Send(DC_START_COLLECTING);
  Scan s = e.NextScan(30000);
  ASSERT_NE(s.raw, nullptr);
  // Two failed tries (each still advancing the scan number and the
  // recording), separated by 1000 ms message waits.
  EXPECT_GE(MsSince(t0), 3 * 500 + 2 * 1000 - 200);
  EXPECT_EQ(trace.Count("EDC::Collect(): Allocation Error\n"), 2);
  // The two failed tries used up the numbers 0 and 1 and one turn of each recording, so the first
  // delivered scan is number 2 and comes from recording 0.
  EXPECT_EQ(s.raw->GetScanNum(), 2);
  EXPECT_EQ(WordsIn(s.raw), Recorded(0));
  // Back on the normal beat: the next two come at the scan interval (in
  // the retry beat they would take at least 3000 ms).
  const auto t1 = Clock::now();
  for (int i = 3; i <= 4; ++i) {
    s = e.NextScan();
    ASSERT_NE(s.raw, nullptr);
    EXPECT_EQ(s.raw->GetScanNum(), i);
  }
  // Two scans on the normal beat take about 1000 ms and on the retry beat at least 3000 ms; the
  // limit of 2500 ms tells them apart and leaves room for a slow machine.
  EXPECT_LT(MsSince(t1), 2500);
  // Two refused allocations and three successful ones, for the scans 2, 3 and 4.
  EXPECT_EQ(DataCollectorTestPeer::Calls(), 5);
}

// With its noise on (the default) the emulator's scans of the same
// recording differ on the IR channel by detector noise, and only there.
TEST(EmulatedDataCollectorTest, NoiseMakesEveryScanItsOwn) {
  Emulator e;
  // The fixture turned the noise off, so this test has to turn it on before it collects.
  ASSERT_EQ(e.c.SetNoiseLevel(1.0), 0);
  EXPECT_EQ(e.c.SetNoiseLevel(-0.5), -1);
  // The refused negative level must leave the earlier one in place.
  EXPECT_EQ(e.c.GetNoiseLevel(), 1.0);
  e.Send(DC_START_COLLECTING);
  std::vector<std::vector<std::int32_t>> words;
  for (int i = 0; i < 3; ++i) {
    Scan s = e.NextScan();
    ASSERT_NE(s.raw, nullptr);
    words.push_back(WordsIn(s.raw));
  }
  e.Send(DC_STOP_COLLECTING);
  const std::vector<std::int32_t> rec = Recorded(0);
  ASSERT_EQ(words[0].size(), rec.size());
  double q = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < rec.size(); ++i) {
    // The lowest 8 bits of every word must match the recording; the noise may show only in the
    // bits above, which the shifts by 8 below extract.
    ASSERT_EQ(words[0][i] & 0xFF, rec[i] & 0xFF) << i;
    // The two channels are interleaved: odd positions hold the laser channel, even ones the IR
    // channel.
    if (i & 1) {
      ASSERT_EQ(words[0][i], rec[i]) << i;  // the laser channel is untouched
    } else {
      const double d = static_cast<double>((words[2][i] >> 8) - (words[0][i] >> 8));
      q += d * d;
      ++n;
    }
  }
  // Scans 0 and 2 come from the same recording: their difference is two
  // scans' worth of noise.
  const double sigma = std::hypot(nalto::ScanNoise::kDetectorRms, nalto::ScanNoise::kElectronicsRms);
  // The two noise sources are independent, so hypot combines them into the sigma of one scan. A
  // difference of two scans has twice the variance, hence the factor sqrt(2). The tolerance of 0.1
  // sigma is about 7 % of the expected value.
  EXPECT_NEAR(std::sqrt(q / static_cast<double>(n)), std::sqrt(2.0) * sigma, 0.1 * sigma);
}

TEST(EmulatedDataCollectorTest, AnswersTheFpgaRegisterRequestsAtOnce) {
  EmulatedDataCollector c;
  ASSERT_EQ(c.Init(), 0);
  TraceCapture trace;
  std::uint32_t id = 0, state = 0;
  std::int32_t result = -1;
  const std::uint32_t addrs[2] = {1, 2};
  // The answer is formed within the call, so it can be fetched by its id straight away, without
  // polling or a running collection.
  ASSERT_EQ(c.SendAsyncRequest("/fpga/regs/getb", addrs, sizeof addrs, &id), 0);
  EXPECT_EQ(trace.Count("EDC::SendAsyncRequest(): FPGA getb\r\n"), 1);
  EXPECT_EQ(trace.Count("EDC::ProcessArp(): /fpga/regs/getb\r\n"), 1);
  std::uint32_t regs[8] = {};
  std::int32_t len = sizeof regs;
  ASSERT_EQ(c.GetAsyncResponse(id, &state, &result, regs, &len), 0);
  EXPECT_EQ(state, 13u);
  EXPECT_EQ(result, 0);
  // Eight registers of 4 bytes each; len now holds the size of the answer instead of the room.
  EXPECT_EQ(len, 32);
  const std::uint32_t want[8] = {0xABCDABCD, 0x00000001, 0x00000202, 0x00030303,
                                 0x04040404, 0x05050505, 0x06060606, 0x07070707};
  EXPECT_EQ(std::memcmp(regs, want, sizeof want), 0);
  EXPECT_EQ(c.GetAsyncResponse(id, &state, &result, regs, &len), -1);  // taken

  const std::uint32_t pair[2] = {1, 5};
  ASSERT_EQ(c.SendAsyncRequest("/fpga/regs/setb", pair, sizeof pair, &id), 0);
  std::uint32_t ack = 0;
  len = 2;  // too small: nothing copied, the answer waits
  EXPECT_EQ(c.GetAsyncResponse(id, &state, &result, &ack, &len), -2);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(ack, 0u);
  // The refused call left the needed size, 4, in len, so the retry can pass it on unchanged.
  ASSERT_EQ(c.GetAsyncResponse(id, &state, &result, &ack, &len), 0);
  EXPECT_EQ(ack, 8u);
  EXPECT_EQ(state, 13u);

  EXPECT_EQ(c.SendAsyncRequest("/fpga/regs/peek", nullptr, 0, &id), -1);
  EXPECT_EQ(trace.Count("EDC::SendAsyncRequest(): unknown ID (/fpga/regs/peek)\r\n"), 1);
  std::vector<unsigned char> big(5000, 1);  // more data than an entry holds
  // Oversized request data does not make the request fail, and its answer can be fetched like any
  // other.
  EXPECT_EQ(c.SendAsyncRequest("/fpga/regs/getb", big.data(), 5000, &id), 0);
  len = sizeof regs;
  EXPECT_EQ(c.GetAsyncResponse(id, &state, &result, regs, &len), 0);

  std::int32_t status = -1;
  // The base class also reports a command as finished at the first poll, but with status 2; here
  // the status is 0.
  EXPECT_TRUE(c.GetAsyncCmdStatus(3, &status));
  EXPECT_EQ(status, 0);
  std::uint32_t seq = 0;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    // Each call hands out the next sequence number, starting with 1.
    EXPECT_EQ(c.ForceInstInfoUpdate(&seq), 0);
    EXPECT_EQ(seq, i);
  }
}

TEST(EmulatedDataCollectorTest, PolystyreneInTheBeamChangesTheRecordings) {
  Emulator e;
  EXPECT_EQ(e.c.GetEmulatedSample(), EDC_SAMPLE_NONE);
  EXPECT_EQ(e.c.SetEmulatedSample(7), -1);
  ASSERT_EQ(e.c.SetEmulatedSample(EDC_SAMPLE_POLYSTYRENE), 0);
  std::vector<std::vector<std::int32_t>> film(2);
  for (int i = 0; i < 2; ++i) {
    // The expected words come from a model with the recording's own configuration in which only
    // the sample is changed, so any other difference in the scans would fail the test.
    InstrumentModel::Config cfg = EmulatorBlocks::BlockConfig(i);
    cfg.sample = BeamSample::Polystyrene;
    InstrumentModel model(cfg);
    ASSERT_EQ(model.Status(), 0);
    film[i] = model.Words();
  }
  // Two requests in a row must give two scans, one from each recording.
  e.Send(DC_GET_SINGLE_SCAN);
  e.Send(DC_GET_SINGLE_SCAN);
  for (int i = 0; i < 2; ++i) {
    Scan s = e.NextScan();
    ASSERT_NE(s.raw, nullptr);
    const std::vector<std::int32_t> words = WordsIn(s.raw);
    EXPECT_EQ(words, film[i]);
    // Shows that the film really alters the data; otherwise the comparison above could pass with
    // the sample ignored.
    EXPECT_NE(words, Recorded(i));
  }
  ASSERT_EQ(e.c.SetEmulatedSample(EDC_SAMPLE_NONE), 0);
  // Two scans have been made, so this third one is back at recording 0, now without the film.
  e.Send(DC_GET_SINGLE_SCAN);
  Scan s = e.NextScan();
  ASSERT_NE(s.raw, nullptr);
  EXPECT_EQ(WordsIn(s.raw), Recorded(0));
}

TEST(EmulatedDataCollectorTest, SettingsChangeSafelyWhileScansAreMade) {
  Emulator e;
  e.Send(DC_START_COLLECTING);
  std::atomic<bool> stop{false};
  // The writer commits through both routes, single values and whole lists, and reads in between,
  // while the collector's task copies the same settings into its scans.
  std::thread writer([&] {
    std::int32_t gain = 0;
    while (!stop) {
      gain = (gain + 1) % 1000;
      e.c.SetHwVal(MKEY_HW_IRGAIN, &gain, 4, DC_HWVAL_COMMIT);
      std::int32_t v = 0, len = 4;
      e.c.GetHwVal(MKEY_HW_IRGAIN, &v, &len, 0);
      MetaVals* list = MetaValsAllocator::Instance().Alloc(-1);
      list->SetInt(MKEY_GEN_COLLECT_ID, gain);
      std::uint32_t seq;
      e.c.SetMultipleVals(list, 0, &seq);
      list->Release();
    }
  });
  for (int i = 0; i < 3; ++i) {
    Scan s = e.NextScan();
    ASSERT_NE(s.meta, nullptr);
    // The gain changes all the time, so only its presence and type are checked, not a value.
    EXPECT_EQ(s.meta->GetValType(MKEY_HW_IRGAIN), 1);
    EXPECT_GT(IntOf(s.meta, MKEY_GEN_REVCOUNT), 0);
  }
  // The flag must be set before the join, because the writer's loop ends on nothing else. The join
  // comes before the end of the test since the thread uses its local variables by reference.
  stop = true;
  writer.join();
}

}  // namespace
