// Reprocessing on worker threads: each worker's context with its own
// single-beam engine gives the shared engine's bits, the groups do not hang
// on the worker count, and bad series are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nalto/DataTypes.h>
#include "FileDataCollector.h"
#include <nalto/Igram.h>
#include "IgramCreator.h"
#include "InstrumentModel.h"
#include "ModelSeriesFiles.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "DataAllocators.h"
#include <nalto/RawHwData.h>
#include "ReprocessEngine.h"
#include <nalto/SBeam.h>
#include "SBeamCreator.h"
#include "SBeamEngine.h"

using namespace nalto;

namespace {

std::vector<double> Values(GenericData* g) {
  std::vector<double> v;
  void* p = nullptr;
  if (g && g->LockForRead(&p) == 0 && p) {
    const auto* d = static_cast<const double*>(p);
    v.assign(d, d + g->GetSize());
    g->UnlockAfterRead(DATASTATE_UNCHANGED);
  }
  return v;
}

// A numbered series of the instrument model's scans (type 8, every scan
// with its own noise), without a settings file: the player's defaults hold.
class ModelSeries {
 public:
  ModelSeries(const std::string& tag, int count) {
    m_dir = std::filesystem::temp_directory_path() /
            ("nalto_reprocess_" + std::to_string(::getpid()) + "_" + tag);
    std::filesystem::remove_all(m_dir);
    std::filesystem::create_directories(m_dir);
    m_info = GetDefaultFileCollectInfo();
    std::snprintf(m_info.m_szDirectory, sizeof m_info.m_szDirectory, "%s", m_dir.c_str());
    std::snprintf(m_info.m_szBaseName, sizeof m_info.m_szBaseName, "scan");
    std::snprintf(m_info.m_szSuffix, sizeof m_info.m_szSuffix, "_Raw.bin");
    m_info.m_nFirstIndex = 0;
    m_info.m_nLastIndex = -1;  // as many as there are
    m_info.m_nDigits = 4;
    m_info.m_nFormat = FCI_FORMAT_DETECT;
    m_bOk = WriteModelSeries(m_info, InstrumentModel::DefaultConfig(8, 2), count);
  }
  ~ModelSeries() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  std::string Name(int i) const {
    char name[700];
    FileDataCollector::BuildFileName(m_info, i, name, sizeof name);
    return name;
  }
  bool Ok() const { return m_bOk; }
  const FileCollectInfo& Info() const { return m_info; }
  const std::filesystem::path& Dir() const { return m_dir; }

 private:
  std::filesystem::path m_dir;
  FileCollectInfo m_info{};
  bool m_bOk = false;
};

}  // namespace

// The same interferogram through a filter on the shared engine and one with
// an engine of its own, over windows, zero fills and offset corrections
// (the own engine runs one settings change after another, so its caches are
// exercised as the shared engine's are).
TEST(ReprocessEngineTest, OwnEngineGivesTheSharedEnginesBits) {
  ModelSeries series("own", 1);
  ASSERT_TRUE(series.Ok());
  RawHwData raw(FileDataCollector::kBlockCapacity);
  raw.SetChannelPositions(0, 1);
  ASSERT_EQ(FileDataCollector::LoadRawFile(&raw, series.Name(0).c_str(), FCI_FORMAT_DETECT), 0);
  MetaVals* meta = MetaValsAllocator::Instance().Alloc(-1);
  ASSERT_NE(meta, nullptr);
  FileDataCollector::FillPlaybackSettings(*meta, {});
  IgramCreator creator;
  Igram* igram = creator.CreateIgram(&raw, meta, nullptr);
  ASSERT_NE(igram, nullptr);
  SBeamCreator shared, own;
  ASSERT_EQ(own.UseOwnEngine(), 0);
  EXPECT_TRUE(own.HasOwnEngine());
  EXPECT_FALSE(shared.HasOwnEngine());
  int compared = 0;
  for (int apod = 0; apod <= 7; ++apod)
    for (int fill = 0; fill <= 2; fill += 2)
      for (int offset = 0; offset <= 2; offset += 2) {
        meta->SetInt(MKEY_SBEAM_APODIZATION, apod);
        meta->SetInt(MKEY_SBEAM_ZERO_FILL, fill);
        meta->SetInt(MKEY_SBEAM_OFFSET_CORRECTION, offset);
        SBeam* a = shared.CreateSBeam(igram, meta);
        SBeam* b = own.CreateSBeam(igram, meta);
        ASSERT_TRUE(a && b) << apod << " " << fill << " " << offset;
        const std::vector<double> va = Values(a), vb = Values(b);
        EXPECT_GT(va.size(), 1000u);
        EXPECT_TRUE(va.size() == vb.size() &&
                    std::memcmp(va.data(), vb.data(), va.size() * sizeof(double)) == 0)
            << "apodization " << apod << ", zero fill " << fill << ", offset " << offset;
        a->Release();
        b->Release();
        ++compared;
      }
  EXPECT_EQ(compared, 32);
  igram->Release();
  meta->Release();
}

// Seven scans in coadds of three: two groups (the last file left over);
// in coadds of nine one group that runs on through the repeated series.
// One worker and three give the same single beams, bit for bit.
TEST(ReprocessEngineTest, GroupsAreTheSameOnAnyNumberOfWorkers) {
  ModelSeries series("groups", 7);
  ASSERT_TRUE(series.Ok());
  ReprocessEngine one, three;
  ASSERT_EQ(one.AddSeries(series.Info()), 0);
  ASSERT_EQ(three.AddSeries(series.Info()), 0);
  EXPECT_EQ(one.FileCount(0), 7);
  ReprocessEngine::Settings s;
  s.coadds = 3;
  s.resolution = 8;
  ASSERT_EQ(one.Run(s, 1), ReprocessEngine::kOk) << one.Error();
  ASSERT_EQ(three.Run(s, 3), ReprocessEngine::kOk) << three.Error();
  ASSERT_EQ(one.Groups().size(), 2u);
  ASSERT_EQ(three.Groups().size(), 2u);
  for (std::size_t g = 0; g < 2; ++g) {
    const ReprocessEngine::Group &a = one.Groups()[g], &b = three.Groups()[g];
    EXPECT_EQ(a.firstFile, static_cast<std::int32_t>(3 * g));
    EXPECT_EQ(a.scansRead, 3 + a.rejected);
    ASSERT_TRUE(a.sbeam && b.sbeam);
    EXPECT_EQ(a.sbeam->GetResolution(), 8);
    const std::vector<double> va = Values(a.sbeam), vb = Values(b.sbeam);
    EXPECT_EQ(va.size(), 2048u);
    EXPECT_TRUE(va.size() == vb.size() && std::memcmp(va.data(), vb.data(), va.size() * sizeof(double)) == 0)
        << g;
  }
  // The two groups hold different scans.
  EXPECT_NE(Values(one.Groups()[0].sbeam), Values(one.Groups()[1].sbeam));
  EXPECT_EQ(one.ScansProcessed(), one.Groups()[0].scansRead + one.Groups()[1].scansRead);

  // An engine keeps its worker threads from one Run to the next, whatever
  // the worker count, and gives the same bits each time.
  const std::vector<double> first = Values(one.Groups()[0].sbeam), second = Values(one.Groups()[1].sbeam);
  for (std::int32_t workers : {1, 3, 2, 3}) {
    ASSERT_EQ(three.Run(s, workers), ReprocessEngine::kOk) << three.Error();
    ASSERT_EQ(three.Groups().size(), 2u);
    EXPECT_EQ(Values(three.Groups()[0].sbeam), first) << workers;
    EXPECT_EQ(Values(three.Groups()[1].sbeam), second) << workers;
    EXPECT_EQ(three.ScansProcessed(), three.Groups()[0].scansRead + three.Groups()[1].scansRead);
  }

  s.coadds = 9;
  ASSERT_EQ(one.Run(s, 2), ReprocessEngine::kOk) << one.Error();
  ASSERT_EQ(one.Groups().size(), 1u);
  EXPECT_GE(one.Groups()[0].scansRead, 9);
  EXPECT_NE(one.Groups()[0].sbeam, nullptr);
}

TEST(ReprocessEngineTest, BadSeriesAndSettingsAreRefused) {
  ModelSeries series("bad", 3);
  ASSERT_TRUE(series.Ok());
  {
    FileCollectInfo info = series.Info();
    info.m_nLastIndex = 5;  // files 3 .. 5 do not exist
    ReprocessEngine e;
    EXPECT_EQ(e.AddSeries(info), ReprocessEngine::kBadSeries);
    EXPECT_NE(e.Error().find(series.Name(3)), std::string::npos) << e.Error();
  }
  {
    std::ofstream(series.Dir() / "scansettings.txt") << "MKEY_GEN_RES=4\nnot a setting\n";
    ReprocessEngine e;
    EXPECT_EQ(e.AddSeries(series.Info()), ReprocessEngine::kBadSeries);
    EXPECT_NE(e.Error().find("line 2"), std::string::npos) << e.Error();
    std::filesystem::remove(series.Dir() / "scansettings.txt");
  }
  {
    std::filesystem::resize_file(series.Name(1), 64);
    ReprocessEngine e;
    ASSERT_EQ(e.AddSeries(series.Info()), 0);
    ReprocessEngine::Settings s;
    s.coadds = 3;
    EXPECT_EQ(e.Run(s, 2), ReprocessEngine::kBadSeries);
    EXPECT_NE(e.Error().find(series.Name(1) + " is not a readable raw scan"), std::string::npos) << e.Error();
  }
  struct Case {
    ReprocessEngine::Settings s;
    const char* text;
  };
  auto with = [](auto set) {
    ReprocessEngine::Settings s;
    set(s);
    return s;
  };
  for (const Case& c : {Case{with([](auto& s) { s.resolution = 3; }), "resolution"},
                        Case{with([](auto& s) { s.apodization = 8; }), "apodization"},
                        Case{with([](auto& s) { s.phaseCorrection = 2; }), "phase correction"},
                        Case{with([](auto& s) { s.zeroFill = 3; }), "zero filling"},
                        Case{with([](auto& s) { s.offsetCorrection = 3; }), "offset"},
                        Case{with([](auto& s) { s.coadds = 0; }), "coadd"}}) {
    std::string why;
    EXPECT_EQ(ReprocessEngine::CheckSettings(c.s, &why), ReprocessEngine::kBadSettings) << c.text;
    EXPECT_NE(why.find(c.text), std::string::npos) << why;
  }
  ReprocessEngine e;
  EXPECT_EQ(e.Run(ReprocessEngine::Settings{}, 0), ReprocessEngine::kBadSettings);
}
