/*
 * Tests a collector that plays a numbered series of raw data files as scans, along with the store
 * for the series description, the settings parser and format detection. The playback tests write
 * files into a TempDir, connect a Player to that series, send it a DC_ command, then read scans
 * from the dm queue and replies from the requester queue. The series in use is global state:
 * Player installs its own before creating the collector and puts the built-in one back when
 * destroyed. Raw words encode the file index they came from, so a test can tell which file a scan
 * was read from. Files that must be present at connection or at the first scan have to be written
 * before that step.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AcqCollectorPeer.h"
#include "AcqScanQueue.h"
#include "DataFiles.h"
#include "FileCollectInfoStore.h"
#include "FileDataCollector.h"
#include "RecordedSettings.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "DataAllocators.h"
#include <nalto/RawHwData.h>
#include <nalto/ScanInfo.h>
#include <nalto/SystemVals.h>
#include "TestWait.h"
#include "TraceCapture.h"

using namespace nalto;

namespace fs = std::filesystem;

namespace {

// Bounds the wait for a message that should come; far beyond a healthy run.
constexpr std::uint32_t kWaitMs = 20000;

class TempDir {
 public:
  // The process ID separates test programs running at the same time, and the counter separates
  // directories made within one process.
  TempDir() {
    static int n = 0;
    m_path =
        fs::temp_directory_path() / ("nalto-fdc-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(m_path);
  }
  ~TempDir() {
    // With an error code, remove_all reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  std::string File(const std::string& name) const { return (m_path / name).string(); }
  std::string Path() const { return m_path.string(); }

 private:
  fs::path m_path;
};

// The words of the raw file of series index i: distinct per file.
std::vector<std::int32_t> WordsOf(int i) {
  std::vector<std::int32_t> w;
  // The low byte holds only k's lowest bit, and the bits above it hold i * 100 + k. For i = 2 and
  // k = 3 that is 203 << 8 | 1 = 51969. FileIndexOf reverses this, which works because k stays
  // below 100.
  for (int k = 0; k < 6; ++k) w.push_back((i * 100 + k) << 8 | (k & 1));
  return w;
}

// Saves the words as a binary data file through the allocator and SaveDataToName. A failing ASSERT
// leaves only this helper, not the calling test, so the test goes on without the file.
void WriteRawFile(const std::string& name, const std::vector<std::int32_t>& words) {
  RawHwData* raw = RawHwDataAllocator::Instance().Alloc(static_cast<std::int32_t>(words.size()));
  ASSERT_NE(raw, nullptr);
  raw->SetChannelPositions(0, 1);  // a recycled block keeps its last user's
  raw->SetFromWords(words.data(), static_cast<std::uint32_t>(words.size()));
  // Written under another name and renamed, so a running player never opens it half written.
  const std::string part = name + ".part";
  ASSERT_EQ(SaveDataToName(raw, part.c_str(), DATAFILE_BINARY), 0);
  raw->Release();
  std::filesystem::rename(part, name);
}

// Writes the bytes exactly as given, replacing any earlier content, so tests can produce damaged
// files that WriteRawFile could not.
void WriteBytes(const std::string& name, const std::string& bytes) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Builds a 64-byte file header by hand, with no payload. The count is whatever the caller claims,
// so a test can announce 300000 words and append only six.
std::string Header(std::uint32_t type, std::uint32_t count) {
  unsigned char h[64] = {};
  auto put32 = [&](int off, std::uint32_t v) {
    // Stores the lowest byte first whatever the host's byte order: 64 at offset 8 becomes 40 00 00
    // 00 in hex.
    for (int i = 0; i < 4; ++i) h[off + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(0, 0x1881B4EE);
  put32(4, 1);
  put32(8, 64);
  put32(12, type);
  h[16] = 1;
  h[18] = 4;
  put32(20, count);
  // The length is passed explicitly because the header contains zero bytes, at which a plain C
  // string conversion would stop.
  return std::string(reinterpret_cast<char*>(h), sizeof h);
}

// Describes a series named "scan" in the temporary directory. The suffix stays the default
// "_Raw.bin", and the delay drops from the default 1000 ms to 10 ms so that the tests run quickly.
FileCollectInfo Series(const TempDir& dir, int first, int last, int digits, std::int32_t format) {
  FileCollectInfo info = GetDefaultFileCollectInfo();
  std::snprintf(info.m_szDirectory, sizeof info.m_szDirectory, "%s", dir.Path().c_str());
  std::snprintf(info.m_szBaseName, sizeof info.m_szBaseName, "scan");
  info.m_nFirstIndex = first;
  info.m_nLastIndex = last;
  info.m_nDigits = digits;
  info.m_nFormat = format;
  info.m_nDelayMs = 10;
  return info;
}

std::string NameOf(const FileCollectInfo& info, int index) {
  // The longest name the builder gives is 391 characters, as the name test shows, so 512 never
  // cuts one.
  char name[512];
  FileDataCollector::BuildFileName(info, index, name, sizeof name);
  return name;
}

// A player connected the way the data manager connects it, to an
// application-supplied series.
class Player {
 public:
  explicit Player(const FileCollectInfo& info, int allocFailures = 0) {
    // Setting only stores the series and installing makes it current, so both come before the
    // collector is created and connected.
    SetAppFileCollectInfo(&info);
    InstallFileCollectInfo();
    m_pCollector = std::make_unique<FileDataCollector>();
    // The allocation failures are arranged before Init and Connect, so they are in place before
    // any command can ask for a block.
    if (allocFailures > 0) DataCollectorTestPeer::StarveRawBlocks(*m_pCollector, allocFailures);
    // ASSERT macros cannot be used in a constructor, so a failure here is recorded and the test
    // carries on.
    EXPECT_EQ(m_pCollector->Init(), 0);
    m_pCollector->SetDataQueue(dm.Queue());
    EXPECT_EQ(m_pCollector->Connect(), 0);
  }
  ~Player() {
    // The collector goes first, while the queues it was given still exist. Only then is the global
    // series cleared, so the next test starts from the built-in one.
    m_pCollector.reset();
    SetAppFileCollectInfo(nullptr);
    InstallFileCollectInfo();
  }
  FileDataCollector& operator*() { return *m_pCollector; }
  FileDataCollector* operator->() { return m_pCollector.get(); }

  // Posts a command that names the requester queue as the place for replies. Scans do not come
  // back there; they arrive on dm.
  void Send(std::uint32_t code) {
    ASSERT_EQ(m_pCollector->PostMsg(new DMsg(code, 0, requester.Queue(), nullptr, 0)), 0);
  }
  // The next scan's raw block first word / 256 / 100: the file index it came from.
  struct Scan {
    // The three pointers below are read out of this message, so it is kept beside them for as long
    // as the Scan is in use.
    AcqMsgPtr msg;
    ScanInfo* info = nullptr;
    RawHwData* raw = nullptr;
    MetaVals* meta = nullptr;
  };
  // Waits for the next message on dm and unpacks it. If it does not hold data, the pointers stay
  // null, which is why tests assert raw or meta before using them.
  Scan NextScan() {
    Scan s;
    s.msg = dm.Next(kWaitMs);
    DataMsg* d = AcqScanQueue::AsData(s.msg);
    if (!d) return s;
    s.info = static_cast<ScanInfo*>(d->m_pObject);
    s.meta = static_cast<MetaVals*>(d->m_pObject2);
    s.raw = static_cast<RawHwData*>(s.info->GetSource(0));
    return s;
  }
  // Undoes the packing of WordsOf on the first word: 51200 >> 8 = 200, and 200 / 100 gives file 2.
  // An empty block gives -1, which no file index in these tests equals.
  static int FileIndexOf(RawHwData* raw) {
    void* p = nullptr;
    raw->LockForRead(&p);
    int index = raw->GetSize() > 0 ? (static_cast<std::int32_t*>(p)[0] >> 8) / 100 : -1;
    raw->UnlockAfterRead(-1);
    return index;
  }
  static std::vector<std::int32_t> WordsIn(RawHwData* raw) {
    void* p = nullptr;
    raw->LockForRead(&p);
    auto* w = static_cast<std::int32_t*>(p);
    // Copies the words while the read lock is held, so the comparison can run after the block is
    // unlocked.
    std::vector<std::int32_t> v(w, w + raw->GetSize());
    raw->UnlockAfterRead(-1);
    return v;
  }

  // Receives the scans; its queue is handed to the collector before Connect.
  AcqScanQueue dm;
  // Receives the replies to commands, such as the stop notice or a failed start.
  AcqScanQueue requester;

 private:
  std::unique_ptr<FileDataCollector> m_pCollector;
};

std::int32_t IntOf(MetaVals* m, std::uint32_t key) {
  // No test expects this value, so a key that is absent also fails the caller's comparison instead
  // of passing by chance.
  std::int32_t v = -12345;
  EXPECT_EQ(m->GetInt(key, &v), 0) << std::hex << key;
  return v;
}

// Checks the two steps of the store: a series set by the application takes effect only at the next
// install, then stays for later installs until it is set to null.
TEST(FileCollectInfoTest, ConnectionsInstallTheApplicationsSeriesOrTheBuiltInOne) {
  const FileCollectInfo def = GetDefaultFileCollectInfo();
  EXPECT_STREQ(def.m_szDirectory, "/Data/2013/2013-03-01-095454/");
  EXPECT_STREQ(def.m_szBaseName, "splint");
  EXPECT_STREQ(def.m_szSuffix, "_Raw.bin");
  EXPECT_EQ(def.m_nDigits, 4);
  EXPECT_EQ(def.m_nReserved[1], 1);
  EXPECT_EQ(def.m_nFormat, FCI_FORMAT_BINARY);
  EXPECT_EQ(def.m_nDelayMs, 1000);
  EXPECT_EQ(NameOf(def, 0), "/Data/2013/2013-03-01-095454/splint0000_Raw.bin");

  FileCollectInfo app = def;
  // Filling the whole array leaves no terminator. The length expected below, one less than the
  // array, shows that the store ends the name itself by giving up the last character.
  std::memset(app.m_szBaseName, 'x', sizeof app.m_szBaseName);  // not terminated
  app.m_nDelayMs = 5;
  EXPECT_EQ(SetAppFileCollectInfo(&app), 0);
  FileCollectInfo got{};
  GetFileCollectInfo(&got);
  EXPECT_EQ(got.m_nDelayMs, 1000);  // stored, not installed yet
  InstallFileCollectInfo();
  GetFileCollectInfo(&got);
  EXPECT_EQ(got.m_nDelayMs, 5);
  EXPECT_EQ(std::strlen(got.m_szBaseName), sizeof got.m_szBaseName - 1);
  InstallFileCollectInfo();  // kept for every later connection
  GetFileCollectInfo(&got);
  EXPECT_EQ(got.m_nDelayMs, 5);
  SetAppFileCollectInfo(nullptr);
  InstallFileCollectInfo();
  GetFileCollectInfo(&got);
  EXPECT_EQ(got.m_nDelayMs, 1000);
}

// Checks how names are put together. The digit count is a minimum width, so 12345 keeps all five
// digits when three are asked for, and a slash is added only where the directory lacks one.
TEST(FileDataCollectorTest, FileNamesJoinDirectoryBaseNumberAndSuffix) {
  FileCollectInfo info = GetDefaultFileCollectInfo();
  std::snprintf(info.m_szDirectory, sizeof info.m_szDirectory, "/tmp/run");
  info.m_nDigits = 3;
  EXPECT_EQ(NameOf(info, 2), "/tmp/run/splint002_Raw.bin");
  EXPECT_EQ(NameOf(info, 12345), "/tmp/run/splint12345_Raw.bin");
  info.m_nDigits = -4;  // read as no padding, never as left alignment
  EXPECT_EQ(NameOf(info, 7), "/tmp/run/splint7_Raw.bin");
  // With an empty directory no slash is put in front, so the name stays relative instead of
  // pointing at the root.
  info.m_szDirectory[0] = '\0';
  info.m_nDigits = 2;
  EXPECT_EQ(NameOf(info, 7), "splint07_Raw.bin");
  // Every field at its longest: 255 + '/' + 63 + 64 digits + the suffix.
  std::memset(info.m_szDirectory, 'd', sizeof info.m_szDirectory - 1);
  std::memset(info.m_szBaseName, 'b', sizeof info.m_szBaseName - 1);
  info.m_nDigits = 100;  // read as 64
  char name[512];
  // The sum is 391, where the final 8 is the length of "_Raw.bin".
  EXPECT_EQ(FileDataCollector::BuildFileName(info, 1, name, sizeof name), 255u + 1 + 63 + 64 + 8);
  // A short buffer gets a cut, terminated name.
  char small[100];
  // The result is the length actually written, not the length needed as snprintf would return: 99
  // here, not 391.
  EXPECT_EQ(FileDataCollector::BuildFileName(info, 1, small, sizeof small), 99u);
  EXPECT_EQ(std::strlen(small), 99u);
}

TEST(FileDataCollectorTest, IdentityAndCommandsHaveFixedAnswers) {
  FileDataCollector c;
  ASSERT_EQ(c.Init(), 0);
  EXPECT_EQ(c.GetCommType(), 100);
  // Starting from 9 shows that the zero expected below was really written by the call.
  std::uint32_t s = 0, co = 9;
  EXPECT_EQ(c.GetAvailTypes(&s, &co), 0);
  EXPECT_EQ(s, 0x1u);
  EXPECT_EQ(co, 0u);
  EXPECT_EQ(c.GetAvailTypes(nullptr, &co), -1);
  EXPECT_EQ(c.SetDataTypes(0x1, 0x10), 0);
  // The bit 0x10 is accepted in the second argument above but refused in the first, where only 0x1
  // is on offer.
  EXPECT_EQ(c.SetDataTypes(0x11, 0), -1);

  struct Case {
    std::uint32_t key;
    std::int32_t i;
    float f;
    bool isFloat;
  } cases[] = {
      {SYSKEY_FW_VER, 0x300, 0, false},          {SYSKEY_FW_MINPCVER, 0x100, 0, false},
      {MKEY_HW_MODULATOR_TYPE, 1, 0, false},     {SYSKEY_HW_INSTR_TYPE, 1, 0, false},
      {MKEY_HW_ATR_TYPE, 1, 0, false},           {MKEY_HW_SPL_TECH, 3, 0, false},
      {MKEY_HW_PATH_LEN, 3, 0, false},           {MKEY_HW_PATH_LEN_ADJUST, 0, 0.0f, true},
      {MKEY_SBEAM_LASWAVENUM, 0, 7630.0f, true},
  };
  // These answers are separate from the built-in settings put into scans: the instrument type is 1
  // here, while the playback test reads 8 from a scan.
  for (const Case& k : cases) {
    // The buffer is twice the size of a value and filled with 0xFF, so both a wrong length and a
    // write past the fourth byte show up.
    unsigned char buf[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::int32_t len = 8;
    ASSERT_EQ(c.GetHwVal(k.key, buf, &len, 0), 0) << std::hex << k.key;
    EXPECT_EQ(len, 4);
    if (k.isFloat) {
      float f;
      std::memcpy(&f, buf, 4);
      EXPECT_EQ(f, k.f);
    } else {
      std::int32_t i;
      std::memcpy(&i, buf, 4);
      EXPECT_EQ(i, k.i);
    }
    EXPECT_EQ(buf[4], 0xFF);  // nothing written past the value
  }
  std::int32_t v = 0, len = 3;
  EXPECT_EQ(c.GetHwVal(SYSKEY_FW_VER, &v, &len, 0), -1);  // too small
  len = 20;
  char text[20];
  EXPECT_EQ(c.GetHwVal(SYSKEY_DISPLAY_NAME, text, &len, 0), -1);

  // The collect keys: set, then read back with the length left alone.
  const std::int32_t id = 42;
  EXPECT_EQ(c.SetHwVal(MKEY_GEN_COLLECT_ID, &id, 4, 0), 0);
  len = 16;
  EXPECT_EQ(c.GetHwVal(MKEY_GEN_COLLECT_ID, &v, &len, 0), 0);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(c.SetHwVal(MKEY_GEN_COLLECT_ID, &id, 2, 0), -1);  // shorter than its type

  TraceCapture trace;
  MetaVals* list = MetaValsAllocator::Instance().Alloc(-1);
  list->SetInt(MKEY_GEN_COLLECT_ID, 7);
  std::uint32_t seq = 0;
  // The list carries 7 for a key that already holds 42. Reading 42 again below shows that the
  // refused call applied nothing.
  EXPECT_EQ(c.SetMultipleVals(list, 0, &seq), -1);
  list->Release();
  EXPECT_EQ(trace.Count("*** Warning: FDC got SetMultipleVals() call (ignoring)\n"), 1);
  len = 4;
  EXPECT_EQ(c.GetHwVal(MKEY_GEN_COLLECT_ID, &v, &len, 0), 0);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(c.RefreshSystemVals(), 0);
  EXPECT_EQ(c.GetSystemVals()->GetList().Count(), 0u);
}

TEST(FileDataCollectorTest, PlaysARecordedSeriesInOrderAndRepeatsIt) {
  TempDir dir;
  FileCollectInfo info = Series(dir, 2, 4, 3, FCI_FORMAT_BINARY);
  for (int i = 2; i <= 4; ++i) WriteRawFile(NameOf(info, i), WordsOf(i));
  EXPECT_EQ(NameOf(info, 3), dir.File("scan003_Raw.bin"));
  Player p(info);
  const std::int32_t id = 5, mode = 20, gain = 123, coadds = 99;
  p->SetHwVal(MKEY_GEN_COLLECT_ID, &id, 4, 0);
  p->SetHwVal(MKEY_GEN_COLLECT_MODE, &mode, 4, 0);
  p->SetHwVal(MKEY_HW_IRGAIN, &gain, 4, 0);
  p->SetHwVal(MKEY_GEN_COADD_COUNT, &coadds, 4, 0);

  // Recycled blocks that the emulated instrument's channel layout was set on.
  std::vector<RawHwData*> used;
  // All the blocks are held at once before any is released, so the pool gets back 16 different
  // blocks with swapped channel positions. The player must set the positions anew for its scans to
  // report 0.
  for (int i = 0; i < 16; ++i) {
    used.push_back(RawHwDataAllocator::Instance().Alloc(FileDataCollector::kBlockCapacity));
    used.back()->SetChannelPositions(1, 0);
  }
  for (RawHwData* r : used) r->Release();

  std::vector<std::int32_t> scanNums;
  p.Send(DC_START_COLLECTING);
  // The list runs past the last file twice, so it covers the step from index 4 back to the first
  // index, 2, and not to 0.
  const int expected[] = {2, 3, 4, 2, 3, 4, 2};
  for (int want : expected) {
    Player::Scan s = p.NextScan();
    ASSERT_NE(s.raw, nullptr);
    EXPECT_EQ(Player::WordsIn(s.raw), WordsOf(want));
    EXPECT_EQ(s.raw->GetDataState(), DATASTATE_VALID);
    EXPECT_EQ(s.raw->GetFirstChannelPos(), 0);
    // The scan carries its raw block's number (not -1: a player's scans are
    // numbered like an instrument's).
    EXPECT_EQ(s.info->GetScanNum(), s.raw->GetScanNum());
    EXPECT_EQ(s.info->GetMetaVals(), s.meta);
    EXPECT_EQ(s.info->GetDataState(), DATASTATE_VALID);
    scanNums.push_back(s.raw->GetScanNum());
    // The scan's settings: a copy of the current settings with the fixed
    // playback settings over them.
    EXPECT_EQ(IntOf(s.meta, MKEY_GEN_COLLECT_ID), 5);
    EXPECT_EQ(IntOf(s.meta, MKEY_GEN_COLLECT_MODE), 20);
    EXPECT_EQ(IntOf(s.meta, MKEY_GEN_COLLECT_STATE), 20);
    EXPECT_EQ(IntOf(s.meta, MKEY_HW_IRGAIN), 123);
    // The application's coadd count is honoured; the rest is the built-in
    // playback settings.
    EXPECT_EQ(IntOf(s.meta, MKEY_GEN_COADD_COUNT), 99);
    EXPECT_EQ(IntOf(s.meta, MKEY_GEN_RES), 4);
    EXPECT_EQ(IntOf(s.meta, MKEY_HW_INSTR_TYPE), 8);
    EXPECT_EQ(IntOf(s.meta, 0x1161), 2);
    float f = 0;
    EXPECT_EQ(s.meta->GetFloat(MKEY_SBEAM_LASWAVENUM, &f), 0);
    EXPECT_EQ(f, 7650.0f);
  }
  p.Send(DC_STOP_COLLECTING);
  AcqMsgPtr done = p.requester.Next(kWaitMs);
  ASSERT_NE(done, nullptr);
  // A stop and a failed start share this message ID. The parameter tells them apart: 0 here, -1
  // when a start fails.
  EXPECT_EQ(done->m_nId, 0x1090u);
  EXPECT_EQ(done->m_lParam, 0);
  // Scans made before the stop was seen still arrive; count them in.
  while (AcqMsgPtr m = p.dm.Poll()) {
    if (auto* d = AcqScanQueue::AsData(m))
      scanNums.push_back(static_cast<ScanInfo*>(d->m_pObject)->GetSource(0)->GetScanNum());
  }

  // A single scan starts the series again; the scan counter runs on.
  p.Send(DC_GET_SINGLE_SCAN);
  Player::Scan s = p.NextScan();
  ASSERT_NE(s.raw, nullptr);
  EXPECT_EQ(Player::FileIndexOf(s.raw), 2);
  scanNums.push_back(s.raw->GetScanNum());
  // Each single scan begins at the first file, so the second request yields file 2 again and not
  // file 3.
  p.Send(DC_GET_SINGLE_SCAN);
  s = p.NextScan();
  ASSERT_NE(s.raw, nullptr);
  EXPECT_EQ(Player::FileIndexOf(s.raw), 2);
  scanNums.push_back(s.raw->GetScanNum());
  // The numbers gathered from the collection, the drained queue and both single scans must run 0,
  // 1, 2 and so on, so neither a stop nor a new command may reset or skip the counter.
  for (std::size_t i = 0; i < scanNums.size(); ++i) EXPECT_EQ(scanNums[i], static_cast<std::int32_t>(i));
}

// A series recorded with its settings file plays back with the settings it
// was measured with (not another instrument's); the application's own
// settings still win, and the answers to GetHwVal say what the scans carry.
TEST(FileDataCollectorTest, ARecordedSeriesCarriesItsOwnSettings) {
  TempDir dir;
  FileCollectInfo info = Series(dir, 0, 0, 4, FCI_FORMAT_BINARY);
  WriteRawFile(NameOf(info, 0), WordsOf(0));
  // Must be written before the Player is made, since the settings are read while it connects. Keys
  // may be given by name or as a hexadecimal ID.
  WriteBytes(dir.File("scansettings.txt"),
             "# recorded\nMKEY_HW_INSTR_TYPE=1\n0x3154=7630\nMKEY_GEN_RES=8\n"
             "0x3194=-0.47\nMKEY_GEN_COADD_COUNT=140\n");
  Player p(info);
  const std::int32_t coadds = 3;
  // Three sources give this count: the application 3, the recording 140, and the built-in settings
  // a value of their own. The 3 expected below shows that the application comes first.
  p->SetHwVal(MKEY_GEN_COADD_COUNT, &coadds, 4, 0);
  std::int32_t v = 0, len = 4;
  EXPECT_EQ(p->GetHwVal(MKEY_GEN_RES, &v, &len, 0), 0);
  EXPECT_EQ(v, 8);
  EXPECT_EQ(p->GetHwVal(MKEY_GEN_COADD_COUNT, &v, &len, 0), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(p->GetHwVal(MKEY_GEN_PHASE_PTS, &v, &len, 0), -1);  // nobody set it: the fixed answers
  p.Send(DC_GET_SINGLE_SCAN);
  Player::Scan s = p.NextScan();
  ASSERT_NE(s.meta, nullptr);
  EXPECT_EQ(IntOf(s.meta, MKEY_HW_INSTR_TYPE), 1);
  EXPECT_EQ(IntOf(s.meta, MKEY_GEN_RES), 8);
  EXPECT_EQ(IntOf(s.meta, MKEY_GEN_COADD_COUNT), 3);
  EXPECT_EQ(IntOf(s.meta, MKEY_GEN_PHASE_PTS), 512);  // built in, the recording left it out
  float f = 0;
  EXPECT_EQ(s.meta->GetFloat(MKEY_SBEAM_LASWAVENUM, &f), 0);
  EXPECT_EQ(f, 7630.0f);
  EXPECT_EQ(s.meta->GetFloat(MKEY_SBEAM_LASTEMP_SLOPE, &f), 0);
  EXPECT_EQ(f, -0.47f);
}

// A damaged settings file is refused whole: the series plays with the
// built-in settings, and the reason is traced with the file's name.
TEST(FileDataCollectorTest, ADamagedSettingsFileIsNotHalfUsed) {
  TempDir dir;
  FileCollectInfo info = Series(dir, 0, 0, 4, FCI_FORMAT_BINARY);
  WriteRawFile(NameOf(info, 0), WordsOf(0));
  // The first line is valid and the second is not. The scan must still report the built-in
  // instrument type 8, which shows that the good line was dropped too.
  WriteBytes(dir.File("scansettings.txt"), "MKEY_HW_INSTR_TYPE=1\nMKEY_GEN_RES=eight\n");
  // Capturing has to begin before the Player exists, because the reason is traced while it
  // connects.
  TraceCapture trace;
  Player p(info);
  EXPECT_NE(trace.Text().find("scansettings.txt: line 2: \"eight\" is not a number"), std::string::npos)
      << trace.Text();
  p.Send(DC_GET_SINGLE_SCAN);
  Player::Scan s = p.NextScan();
  ASSERT_NE(s.meta, nullptr);
  EXPECT_EQ(IntOf(s.meta, MKEY_HW_INSTR_TYPE), 8);
}

TEST(RecordedSettingsTest, ParsesNumbersOfNamedKeysAndRefusesTheRest) {
  std::vector<nalto::RecordedSettings::Entry> got;
  std::string why;
  // One text covers indentation, spaces around the equals sign, a carriage return, a blank line, a
  // comment and a last line without a line end.
  ASSERT_EQ(nalto::RecordedSettings::Parse("  MKEY_GEN_RES = 16 \r\n\n# c\n0x3154=7627.58", &got, &why), 0)
      << why;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].key, MKEY_GEN_RES);
  EXPECT_EQ(got[0].value, 16.0);
  EXPECT_EQ(got[1].value, 7627.58);
  // Round trip through the writer's form.
  std::vector<nalto::RecordedSettings::Entry> again;
  ASSERT_EQ(nalto::RecordedSettings::Parse(nalto::RecordedSettings::Format(got), &again, &why), 0) << why;
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(static_cast<float>(again[1].value), 7627.58f);  // a float key keeps a float's digits
  struct Case {
    std::string text, reason;
  };
  // Reasons are matched as fragments. The value 1e12 is whole but too large for a 32-bit integer,
  // and gets the same reason as 4.5. The oversized text is a single comment line, so only its
  // length can cause the refusal.
  for (const Case& c :
       {Case{"MKEY_GEN_RES", "line 1: no '='"}, Case{"\nNOT_A_KEY=1", "line 2: unknown key \"NOT_A_KEY\""},
        Case{"SYSKEY_FW_VER=1", "not a numeric scan setting"},
        Case{"SYSKEY_DISPLAY_NAME=x", "not a numeric scan setting"}, Case{"MKEY_GEN_RES=", "no value"},
        Case{"MKEY_GEN_RES=4.5", "whole number"}, Case{"MKEY_GEN_RES=1e12", "whole number"},
        Case{"MKEY_GEN_RES=4x", "not a number"}, Case{"0x3154=nan", "not a number"},
        Case{"0x3154=1e300", "out of range"}, Case{"0x13154=1", "not a key ID"},
        Case{"0x31g4=1", "not a key ID"},
        Case{std::string(nalto::RecordedSettings::kMaxBytes + 1, '#'), "larger than"}}) {
    // Cleared so that a reason left by the case before cannot satisfy this one.
    why.clear();
    EXPECT_EQ(nalto::RecordedSettings::Parse(c.text, &got, &why), -1) << c.text.substr(0, 40);
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.text.substr(0, 40) << " -> " << why;
  }
  // An absent file gives 1, not the -1 of a refused one, so a caller can tell a series without
  // settings from one whose settings are damaged.
  EXPECT_EQ(nalto::RecordedSettings::Load("/nonexistent/scansettings.txt", &got, &why), 1);
}

TEST(FileDataCollectorTest, AMissingFileFailsAStartButOnlyDelaysARunningCollection) {
  TempDir dir;
  TraceCapture trace;
  FileCollectInfo info = Series(dir, 0, 1, 4, FCI_FORMAT_BINARY);
  Player p(info);
  p.Send(DC_START_COLLECTING);
  AcqMsgPtr failed = p.requester.Next(kWaitMs);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->m_nId, 0x1090u);
  EXPECT_EQ(failed->m_lParam, -1);
  // At a 10 ms delay, 200 ms leaves room for about twenty tries, so a player still collecting
  // would probably trace the error again and break the count of 1 below.
  EXPECT_EQ(p.dm.Next(200), nullptr);  // no scan, and not collecting any more
  EXPECT_EQ(trace.Count("FDC: DC_START_COLLECTING Failed\n"), 1);
  EXPECT_EQ(trace.Count("FDC: Error: Unable to open file '" + NameOf(info, 0) + "'\n"), 1);

  // File 1 is missing while the collection runs: the player waits on it.
  WriteRawFile(NameOf(info, 0), WordsOf(0));
  p.Send(DC_START_COLLECTING);
  Player::Scan s = p.NextScan();
  ASSERT_NE(s.raw, nullptr);
  EXPECT_EQ(Player::FileIndexOf(s.raw), 0);
  const std::string missing = "FDC: Error: Unable to open file '" + NameOf(info, 1) + "'\n";
  // A second trace is needed, because a single one would not tell a player that retries from one
  // that gave up.
  WaitUntil([&] { return trace.Count(missing) >= 2; });
  EXPECT_GE(trace.Count(missing), 2) << "the player keeps trying the missing file";
  EXPECT_EQ(p.dm.Next(150), nullptr);
  EXPECT_EQ(p.requester.Count(), 0u);  // no stop notice
  WriteRawFile(NameOf(info, 1), WordsOf(1));
  s = p.NextScan();
  ASSERT_NE(s.raw, nullptr);
  EXPECT_EQ(Player::FileIndexOf(s.raw), 1);
  // Once file 1 has been played the series wraps to file 0, so the delay neither skipped a file
  // nor lost the player's place.
  s = p.NextScan();
  ASSERT_NE(s.raw, nullptr);
  EXPECT_EQ(Player::FileIndexOf(s.raw), 0);
}

TEST(FileDataCollectorTest, AnExhaustedPoolMakesTheTaskRetryOnASlowerBeat) {
  TempDir dir;
  TraceCapture trace;
  FileCollectInfo info = Series(dir, 0, 1, 4, FCI_FORMAT_BINARY);
  WriteRawFile(NameOf(info, 0), WordsOf(0));
  WriteRawFile(NameOf(info, 1), WordsOf(1));
  // The first two requests for a raw block fail and the third succeeds.
  Player p(info, 2);
  const auto t0 = std::chrono::steady_clock::now();
  p.Send(DC_START_COLLECTING);
  Player::Scan s = p.NextScan();
  ASSERT_NE(s.raw, nullptr);
  const auto ms = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
        .count();
  };
  // The clock starts before the command is sent, so both waits are included; the 100 ms taken off
  // allows for timer inaccuracy.
  EXPECT_GE(ms(t0), 2 * 1000 - 100);  // two 1000 ms waits between the tries
  EXPECT_EQ(trace.Count("FDC::Collect(): Allocation Error\n"), 2);
  EXPECT_EQ(Player::FileIndexOf(s.raw), 0);  // a failed try reads no file
  // The failed tries also use up no scan number.
  EXPECT_EQ(s.raw->GetScanNum(), 0);
  EXPECT_EQ(p.requester.Count(), 0u);  // not a failed start
  const auto t1 = std::chrono::steady_clock::now();
  for (int i = 1; i <= 3; ++i) {
    s = p.NextScan();
    ASSERT_NE(s.raw, nullptr);
    EXPECT_EQ(s.raw->GetScanNum(), i);
  }
  EXPECT_LT(ms(t1), 2000);  // back on the 10 ms beat (the retry beat takes 3000 ms)
}

TEST(FileDataCollectorTest, UnreadableFilesYieldInvalidScansAndNeverOverrun) {
  TempDir dir;
  std::ostringstream text;
  for (int k = 0; k < 6; ++k) text << static_cast<std::uint32_t>(WordsOf(3)[k]) << "\r\n";
  std::string rawWords;
  // Words are copied in the host's byte order, whereas Header writes the low byte first on any
  // host.
  for (std::int32_t w : WordsOf(3)) rawWords.append(reinterpret_cast<const char*>(&w), 4);

  struct Case {
    const char* what;
    std::string bytes;
    std::int32_t format;
    bool valid;
  } cases[] = {
      {"binary file", Header(0x1, 6) + rawWords, FCI_FORMAT_BINARY, true},
      {"binary file, detected", Header(0x1, 6) + rawWords, FCI_FORMAT_DETECT, true},
      {"text file, detected", text.str(), FCI_FORMAT_DETECT, true},
      {"text file", text.str(), FCI_FORMAT_TEXT, true},
      {"truncated", Header(0x1, 6) + rawWords.substr(0, 10), FCI_FORMAT_BINARY, false},
      {"truncated header", Header(0x1, 6).substr(0, 30), FCI_FORMAT_DETECT, false},
      {"count beyond capacity", Header(0x1, 300000) + rawWords, FCI_FORMAT_BINARY, false},
      {"another type's file", Header(0x10, 6) + rawWords, FCI_FORMAT_BINARY, false},
      {"another type's file, detected", Header(0x10, 6) + rawWords, FCI_FORMAT_DETECT, false},
      {"not a data file", std::string("\x01\x02\x03\xFF\xFE", 5), FCI_FORMAT_DETECT, false},
      {"not a data file as binary", std::string("\x01\x02\x03\xFF\xFE", 5), FCI_FORMAT_BINARY, false},
      {"empty file", "", FCI_FORMAT_DETECT, false},
      {"words in a text file", "12\r\nabc\r\n", FCI_FORMAT_TEXT, false},
      {"raw data as text", Header(0x1, 6) + rawWords, FCI_FORMAT_TEXT, false},
      {"grams", text.str(), FCI_FORMAT_GRAMS, false},
      {"unknown format", text.str(), 77, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FileCollectInfo info = Series(dir, 0, 0, 4, k.format);
    WriteBytes(NameOf(info, 0), k.bytes);
    // A new capture and a new Player for each case keep the trace count and the load number from
    // carrying over.
    TraceCapture trace;
    Player p(info);
    p.Send(DC_GET_SINGLE_SCAN);
    Player::Scan s = p.NextScan();
    // Unlike a file that cannot be opened, which fails the start, a file with bad content still
    // delivers a scan, and only its data state marks it as invalid.
    ASSERT_NE(s.raw, nullptr);
    const std::string failure = "FDC: Error: Failed to load RawHwData #";
    if (k.valid) {
      EXPECT_EQ(Player::WordsIn(s.raw), WordsOf(3));
      EXPECT_EQ(s.raw->GetDataState(), DATASTATE_VALID);
      EXPECT_EQ(s.info->GetDataState(), DATASTATE_VALID);
      EXPECT_EQ(trace.CountContaining(failure), 0);
    } else {
      EXPECT_EQ(s.raw->GetDataState(), DATASTATE_INVALID);
      EXPECT_EQ(s.info->GetDataState(), DATASTATE_INVALID);
      // The truncated case holds 10 of 24 payload bytes, so two whole words could be read; the
      // block must not offer them as data.
      EXPECT_LE(s.raw->GetSize(), 1u);
      EXPECT_EQ(trace.Count(failure + "1 from file '" + NameOf(info, 0) + "'\n"), 1);
    }
  }
}

TEST(FileDataCollectorTest, FormatDetectionLooksAtHeaderThenFirstByteAndRewinds) {
  // A header counts as binary only with the type the player accepts, even when it announces no
  // words. Otherwise the first byte decides, so 2000 letters pass as text here and would be
  // refused only on loading.
  struct Case {
    std::string bytes;
    std::int32_t format;
  } cases[] = {
      {Header(0x1, 0), FCI_FORMAT_BINARY},
      {Header(0x100, 0), FCI_FORMAT_UNDEFINED},
      {"123\n", FCI_FORMAT_TEXT},
      {" \t", FCI_FORMAT_TEXT},
      {"\n", FCI_FORMAT_TEXT},
      {std::string("\0abc", 4), FCI_FORMAT_UNDEFINED},
      {"", FCI_FORMAT_UNDEFINED},
      {std::string(2000, 'a'), FCI_FORMAT_TEXT},
  };
  for (const Case& k : cases) {
    std::istringstream in(k.bytes);
    EXPECT_EQ(FileDataCollector::DetectFormat(in), k.format) << k.bytes.size();
    // Reading the empty or short inputs reaches the end of the stream, so the end state must be
    // cleared as well as the position reset, or the loader could not read on from the start.
    EXPECT_TRUE(in.good());
    EXPECT_EQ(in.tellg(), 0);
  }
}

}  // namespace
