// End to end through the real chain: the data manager with the emulated
// instrument or the file player, every filter on its own task, from the raw
// blocks of the instrument model to single beams and absorbance spectra of
// the polystyrene wavenumber standard against a background.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nalto/DMsg.h>
#include <nalto/DQueue.h>
#include "DataCollector.h"
#include "DataManager.h"
#include "DataManagerMessages.h"
#include <nalto/InstrumentRecords.h>
#include "DataMsg.h"
#include "DataObjTestSupport.h"
#include <nalto/DataTypes.h>
#include "EmulatedDataCollector.h"
#include "FileCollectInfoStore.h"
#include "FileDataCollector.h"
#include "InstrumentModel.h"
#include "ModelSeriesFiles.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "ProcTestSupport.h"
#include <nalto/RawHwData.h>
#include <nalto/SBeam.h>
#include <nalto/Spectrum.h>

using namespace nalto;

namespace {

using Clock = std::chrono::steady_clock;

// Band maxima of the polystyrene wavenumber standard (cm^-1).
constexpr double kBands[] = {3060.0, 2849.5, 1942.9, 1601.2, 1583.0, 1154.5, 1028.3, 906.7};

constexpr std::uint32_t kSingleAndCoadd = SUBTYPE_SINGLET | SUBTYPE_COMPLETE_DESC_COADD;

// What a collect delivered: the first single and the first complete coadd
// of the wanted type (one reference each).
struct Collected {
  GenericData* single = nullptr;
  GenericData* coadd = nullptr;
  void Release() {
    if (single) single->Release();
    if (coadd) coadd->Release();
    single = coadd = nullptr;
  }
};

class SpectrumChainTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(dm.Init(), 0); }
  void TearDown() override {
    bk.Release();
    sample.Release();
    sampleBeams.Release();
    Drain();
  }

  void Register() {
    dm.RegisterDataNotifications(&app, DATATYPE_SBEAM | DATATYPE_SPECTRUM, kSingleAndCoadd);
    dm.ApplyNotificationChanges();
  }

  // Starts a collect of `mode`, keeps the first single and the first
  // complete coadd of `type` (and of SBeam in `beams` when given), stops
  // and waits until the data manager reports the collection stopped.
  void Collect(std::int32_t mode, std::uint32_t type, Collected* out, Collected* beams, int timeoutSeconds) {
    const auto id = static_cast<std::int32_t>(dm.StartNewCollect(mode));
    if (dm.GetCommType() == CommType_FilePlayback) {
      // The player ignores the announcement of a new collect; it takes the
      // collect's id and mode as single values.
      dm.SetHwVal(MKEY_GEN_COLLECT_ID, &id, sizeof id, 0);
      dm.SetHwVal(MKEY_GEN_COLLECT_MODE, &mode, sizeof mode, 0);
    }
    dm.GetInputQueue()->Post(new DMsg(DM_START_SCANNING, 0, &notify, nullptr, 0));
    const auto t0 = Clock::now();
    while ((!out->coadd || (beams && !beams->coadd)) &&
           Clock::now() - t0 < std::chrono::seconds(timeoutSeconds)) {
      GenericData* o = Take(200);
      if (!o) continue;
      Collected* into = o->GetType() == type                        ? out
                        : (beams && o->GetType() == DATATYPE_SBEAM) ? beams
                                                                    : nullptr;
      GenericData** slot = nullptr;
      if (into) {
        if (o->GetSubType() == SUBTYPE_SINGLET && !into->single) slot = &into->single;
        if (o->GetSubType() == SUBTYPE_COMPLETE_DESC_COADD && !into->coadd) slot = &into->coadd;
      }
      if (slot) {
        *slot = o;
      } else {
        o->Release();
      }
    }
    dm.GetInputQueue()->Post(new DMsg(DM_STOP_SCANNING, 0, &notify, nullptr, 0));
    const auto t1 = Clock::now();
    bool stopped = false;
    while (!stopped && Clock::now() - t1 < std::chrono::seconds(20)) {
      if (GenericData* o = Take(5)) o->Release();
      std::uint8_t err = 0;
      if (auto* m = static_cast<DMsg*>(notify.Accept(&err))) {
        stopped = m->m_nId == dm::DMN_STOPPED_COLLECTING;
        m->Release();
      }
    }
    EXPECT_TRUE(stopped);
    Drain();
  }

  GenericData* Take(std::uint32_t ms) {
    DMsg* m = ProcTakeMsg(app, ms);
    if (!m) return nullptr;
    auto* d = dynamic_cast<DataMsg*>(m);
    GenericData* o = d ? d->m_pObject : nullptr;
    if (d) d->m_pObject = nullptr;
    m->Release();
    return o;
  }

  void Drain() {
    ProcDrainMessages(app);
    ProcDrainMessages(notify);
  }

  // A background collect: its first single beam and complete coadd, each
  // of 4096 points on the axis that ends at `last`.
  void CollectBackground(double last) {
    Collect(DmCollect_Background, DATATYPE_SBEAM, &bk, nullptr, 60);
    ASSERT_NE(bk.single, nullptr);
    ASSERT_NE(bk.coadd, nullptr);
    ExpectAxis(bk.single, last, 4096);
    ExpectAxis(bk.coadd, last, 4096);
  }

  // A sample collect against the background: its beams on the axis that
  // ends at `last`, and the polystyrene bands in its single and coadded
  // absorbance spectra.
  void CollectSample(double last) {
    Collect(DmCollect_SampleWithReference, DATATYPE_SPECTRUM, &sample, &sampleBeams, 60);
    ExpectAxis(sampleBeams.single, last, 4096);
    ExpectAxis(sampleBeams.coadd, last, 4096);
    ExpectBands(sample.single, "single scan");
    ExpectBands(sample.coadd, "coadd");
  }

  static void ExpectAxis(GenericData* o, double wantLast, std::uint32_t points) {
    ASSERT_NE(o, nullptr);
    auto* sb = static_cast<SBeam*>(o);
    EXPECT_EQ(sb->GetSize(), points);
    double first = -1.0, last = -1.0;
    sb->GetXRange(&first, &last);
    EXPECT_EQ(first, 0.0);
    EXPECT_DOUBLE_EQ(last, wantLast);
  }

  // Every band has a local maximum of the absorbance within one point
  // spacing of its certified position, and that maximum is the band's: the
  // largest value within four points and clearly above the spectrum's
  // baseline there.
  static void ExpectBands(GenericData* o, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(o->GetType(), DATATYPE_SPECTRUM);
    auto* sp = static_cast<Spectrum*>(o);
    EXPECT_EQ(sp->GetSpectrumKind(), 1);
    const std::vector<double> y = DataObjValues<double>(*sp);
    ASSERT_GT(y.size(), 100u);
    double first = 0.0, last = 0.0;
    sp->GetXRange(&first, &last);
    const double f = (last - first) / static_cast<double>(y.size() - 1);
    for (double band : kBands) {
      SCOPED_TRACE(band);
      const auto c = static_cast<std::int64_t>(std::lround((band - first) / f));
      std::int64_t found = -1;
      for (std::int64_t k = c - 2; k <= c + 2; ++k) {
        if (k < 4 || k + 4 >= static_cast<std::int64_t>(y.size())) continue;
        if (std::fabs(first + k * f - band) > f) continue;
        bool isMax = true;
        for (std::int64_t j = k - 4; j <= k + 4; ++j) isMax = isMax && y[j] <= y[k];
        if (isMax) found = k;
      }
      if (found < 0) {
        std::string around;
        for (std::int64_t k = c - 5; k <= c + 5; ++k) {
          char buf[64];
          std::snprintf(buf, sizeof buf, " %.1f:%.4f", first + k * f, y[k]);
          around += buf;
        }
        ADD_FAILURE() << "no band maximum near " << band << ":" << around;
        continue;
      }
      // The band stands out from the absorbance 15 points (about 28 cm^-1)
      // to either side.
      const double base = std::min(y[found - 15], y[found + 15]);
      EXPECT_GT(y[found] - base, 0.05) << "at " << first + found * f;
    }
  }

  DQueue app, notify;
  DataManager dm;
  Collected bk, sample, sampleBeams;
};

// The emulated instrument: instrument type 1, the laser wavenumber from its
// temperature calibration and spline re-gridding onto the standard axis.
TEST_F(SpectrumChainTest, EmulatorPolystyreneBands) {
  ASSERT_EQ(dm.Connect(CommType_Emulator, nullptr), 0);
  ASSERT_EQ(dm.Open(), 0);
  Register();
  const std::int32_t coadds = 2;
  ASSERT_EQ(dm.SetHwVal(MKEY_GEN_COADD_COUNT, &coadds, sizeof coadds, DC_HWVAL_COMMIT), 0);

  const double standardLast = 7633.587890625 * 4095.0 / 4096.0;
  ASSERT_NO_FATAL_FAILURE(CollectBackground(standardLast));

  auto* emu = dynamic_cast<EmulatedDataCollector*>(dm.GetCollector(0));
  ASSERT_NE(emu, nullptr);
  ASSERT_EQ(emu->SetEmulatedSample(EDC_SAMPLE_POLYSTYRENE), 0);
  ASSERT_NO_FATAL_FAILURE(CollectSample(standardLast));
}

// Writes the model's raw blocks as a numbered series of raw data files.
class RawSeries {
 public:
  RawSeries(const std::string& base, BeamSample what, int count) {
    m_dir =
        std::filesystem::temp_directory_path() / ("nalto-chain-" + std::to_string(::getpid()) + "-" + base);
    std::filesystem::create_directories(m_dir);
    std::memset(&m_info, 0, sizeof m_info);
    std::snprintf(m_info.m_szDirectory, sizeof m_info.m_szDirectory, "%s", m_dir.c_str());
    std::snprintf(m_info.m_szBaseName, sizeof m_info.m_szBaseName, "%s", base.c_str());
    std::snprintf(m_info.m_szSuffix, sizeof m_info.m_szSuffix, "_Raw.bin");
    m_info.m_nFirstIndex = 0;
    m_info.m_nLastIndex = count - 1;
    m_info.m_nDigits = 4;
    m_info.m_nFormat = FCI_FORMAT_BINARY;
    m_info.m_nDelayMs = 20;
    InstrumentModel::Config cfg = InstrumentModel::DefaultConfig(8, 2);
    cfg.sample = what;
    m_bOk = WriteModelSeries(m_info, cfg, count);
  }
  ~RawSeries() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  bool Ok() const { return m_bOk; }
  const FileCollectInfo& Info() const { return m_info; }

 private:
  std::filesystem::path m_dir;
  FileCollectInfo m_info;
  bool m_bOk = false;
};

// Restores the built-in playback configuration.
struct PlaybackConfigGuard {
  ~PlaybackConfigGuard() {
    SetAppFileCollectInfo(nullptr);
    InstallFileCollectInfo();
  }
};

// The file player: instrument type 8 with a thermal detector, the fixed
// laser wavenumber 7650 and no re-gridding, coadds of 8.
TEST_F(SpectrumChainTest, PlaybackPolystyreneBands) {
  const RawSeries background("bk", BeamSample::None, 2);
  const RawSeries film("ps", BeamSample::Polystyrene, 2);
  ASSERT_TRUE(background.Ok() && film.Ok());
  PlaybackConfigGuard restore;

  SetAppFileCollectInfo(&background.Info());
  InstallFileCollectInfo();
  ASSERT_EQ(dm.Connect(CommType_FilePlayback, nullptr), 0);
  ASSERT_EQ(dm.Open(), 0);
  Register();
  const double measuredLast = 7650.0 * 4095.0 / 4096.0;
  ASSERT_NO_FATAL_FAILURE(CollectBackground(measuredLast));

  // The film's series on a new connection; the background stays.
  SetAppFileCollectInfo(&film.Info());
  InstallFileCollectInfo();
  ASSERT_EQ(dm.Connect(CommType_FilePlayback, nullptr), 0);
  ASSERT_EQ(dm.Open(), 0);
  dm.ApplyNotificationChanges();
  ASSERT_NO_FATAL_FAILURE(CollectSample(measuredLast));
}

}  // namespace
