// The flat functions as a C caller meets them: results without an
// instrument, and a whole session against the built-in emulated instrument
// chosen by the settings file.
#include <gtest/gtest.h>

#include <keplo/Keplo.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "KeploTesting.h"

namespace nalto {
namespace {

TEST(KeploNoInstrumentTest, EveryFunctionGivesItsNoInstrumentResult) {
  Keplo_Deinit();
  double d = 0, s = 400, e = 4000, arr[4] = {};
  float f = 0;
  int i = 0, j = 0, k = 0;
  unsigned int msg = 0;
  unsigned char bytes[128] = {};
  KeploVersionRec ver{};
  ver.Version = 103;
  KeploStatusRec st{};
  st.Version = 102;
  KeploSyncdValsRec sy{};
  sy.Version = 102;
  KeploInstrumentInfoRec ii{};
  ii.Version = 100;
  KeploSplTechRec tech{};
  tech.Version = 100;
  KeploGpsRec gps{};
  KeploProgressRec prog{};
  struct Row {
    const char* name;
    std::function<int()> call;
    int expected;
  } rows[] = {
      {"GetVersion", [&] { return Keplo_GetVersion(&i, &j, &k); }, 0},
      {"GetVersionEx", [&] { return Keplo_GetVersionEx(&ver); }, -1},
      {"RegisterStatus", [&] { return Keplo_RegisterStatus(nullptr, &msg); }, -1},
      {"RegisterStatusEvents", [&] { return Keplo_RegisterStatusEvents(nullptr); }, -1},
      {"RegisterButton1", [&] { return Keplo_RegisterButton1(nullptr, &msg); }, -1},
      {"RegisterButton2", [&] { return Keplo_RegisterButton2(nullptr, &msg); }, -1},
      {"StartSingleBeam", [&] { return Keplo_dptrStartSingleBeam(4, &s, &e, 4, 1, 0); }, -1},
      {"StartSpectrum", [&] { return Keplo_dptrStartSpectrum(4, &s, &e, 4, 0, 2, 0); }, -1},
      {"StartCoaddedIgram", [&] { return Keplo_StartCoaddedIgram(4, 4, 512); }, -1},
      {"StartCoaddedIgramNotify", [&] { return Keplo_StartCoaddedIgramNotify(4, 4, 512, nullptr); }, -1},
      {"KillCollection", [&] { return Keplo_KillCollection(); }, -1},
      {"GetSingleBeam", [&] { return Keplo_dptrGetSingleBeam(arr, 4, &s, &e, &i); }, 0},
      {"GetBackground", [&] { return Keplo_dptrGetBackground(arr, 4, &s, &e, &i); }, 0},
      {"GetClean", [&] { return Keplo_dptrGetClean(arr, 4, &s, &e, &i); }, 0},
      {"GetSpectrum", [&] { return Keplo_dptrGetSpectrum(arr, 4, &s, &e, &i); }, 0},
      {"SetBackground", [&] { return Keplo_dptrSetBackground(arr, 4, &s, &e, 4); }, -1},
      {"GetCoaddedIgram", [&] { return Keplo_dptrGetCoaddedIgram(arr, 4); }, -1},
      {"GetRatioSpectrum", [&] { return Keplo_dptrGetRatioSpectrum(arr, arr, arr, 4, 2); }, 0},
      {"GetLiveSingleBeam", [&] { return Keplo_dptrGetLiveSingleBeam(4, arr, 4, &s, &e, &i); }, -1},
      {"GetLiveSpectrum", [&] { return Keplo_dptrGetLiveSpectrum(&s, &e, 4, 0, 2, arr, 4, &s, &e, &i); }, -1},
      {"GetLiveIGram", [&] { return Keplo_dptrGetLiveIGram(4, arr, 4, &i, &j, &k); }, -1},
      {"GetLiveRawData", [&] { return Keplo_GetLiveRawData(4, &i, &j, &k, &i); }, -1},
      {"GetDbgData2", [&] { return Keplo_GetDbgData2(4, &i, &j, &k, &i, &j, &k, &i); }, -1},
      {"CheckProgress", [&] { return Keplo_CheckProgress(&i, &j); }, 4},
      {"CheckProgressEx", [&] { return Keplo_CheckProgressEx(&i, &j, &k); }, 4},
      {"CheckProgressStruct", [&] { return Keplo_CheckProgressStruct(&prog); }, -1},
      {"GetStatus", [&] { return Keplo_GetStatus(&i, &f, &f, &f, &j, &f); }, -1},
      {"GetStatusEx", [&] { return Keplo_GetStatusEx(&st); }, -1},
      {"GetSyncdVals", [&] { return Keplo_GetSyncdVals(&sy); }, -1},
      {"SetComputeParams", [&] { return Keplo_SetComputeParams(512, 1, 1, 1, 0, 0); }, 0},
      {"SetBandwidthMode", [&] { return Keplo_SetBandwidthMode(1); }, -1},
      {"GetInstrumentInfo", [&] { return Keplo_GetInstrumentInfo(&ii); }, -1},
      {"SetSplTechInfo", [&] { return Keplo_SetSplTechInfo(&tech, 1); }, -1},
      {"GetLaserWaveNumber", [&] { return Keplo_GetLaserWaveNumber(&f); }, -1},
      {"SetLaserWaveNumber", [&] { return Keplo_SetLaserWaveNumber(&f); }, -1},
      {"GetLaserTempCompVals", [&] { return Keplo_GetLaserTempCompVals(&f, &f); }, -1},
      {"SetLaserTempCompVals", [&] { return Keplo_SetLaserTempCompVals(&f, &f); }, -1},
      {"EnableLaserTempCompensation", [&] { return Keplo_EnableLaserTempCompensation(1); }, -1},
      {"SetLaserStandardizationType", [&] { return Keplo_SetLaserStandardizationType(2); }, -1},
      {"SetPathlen", [&] { return Keplo_SetPathlen(&f); }, -1},
      {"SetPathlenByIndex", [&] { return Keplo_SetPathlenByIndex(1, &f); }, -1},
      {"GetPathlenEx", [&] { return Keplo_GetPathlenEx(&i, &d); }, -1},
      {"GetIrGain", [&] { return Keplo_GetIrGain(&i); }, -1},
      {"SetIrGain", [&] { return Keplo_SetIrGain(3, 0); }, -1},
      {"SetAppLedState", [&] { return Keplo_SetAppLedState(1); }, -1},
      {"GetNetConfig", [&] { return Keplo_GetNetConfig(nullptr, nullptr, nullptr, nullptr, nullptr); }, -1},
      {"SetNetConfig", [&] { return Keplo_SetNetConfig(nullptr, nullptr, nullptr, nullptr, nullptr); }, -1},
      {"GetOemNvmemData", [&] { return Keplo_GetOemNvmemData(bytes, 128); }, -1},
      {"SetOemNvmemData", [&] { return Keplo_SetOemNvmemData(bytes, 128); }, -1},
      {"I2cAdc_GetReadings", [&] { return Keplo_I2cAdc_GetReadings(&i); }, -1},
      {"I2cIo_SetPinDirs", [&] { return Keplo_I2cIo_SetPinDirs(1); }, -1},
      {"I2cIo_SetPinVals", [&] { return Keplo_I2cIo_SetPinVals(1); }, -1},
      {"I2cIo_GetPinVals", [&] { return Keplo_I2cIo_GetPinVals(&i); }, -1},
      {"GetExtTemps", [&] { return Keplo_GetExtTemps(&f, &f, &f, &f); }, -1},
      {"GetExtTemp", [&] { return Keplo_GetExtTemp(&f); }, -1},
      {"GetGpsData", [&] { return Keplo_GetGpsData(&gps); }, -1},
      {"Deinit", [&] { return Keplo_Deinit(); }, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(r.call(), r.expected) << r.name;
  // Keplo_GetVersion before Init: version 0 and the two constants.
  EXPECT_EQ(i, 0);
  EXPECT_EQ(Keplo_GetVersion(&i, &j, &k), 0);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(j, 1522);
  EXPECT_EQ(k, 12345);
}

TEST(KeploHandleTest, EventsAndWindowsForForeignCallers) {
  KeploEvent* ev = Keplo_EventCreate();
  ASSERT_NE(ev, nullptr);
  EXPECT_GE(Keplo_EventFd(ev), 0);
  EXPECT_EQ(Keplo_EventWait(ev, 0), 0);
  Keplo_EventSet(ev);
  Keplo_EventSet(ev);  // auto-reset: two sets still hand over one wake-up
  EXPECT_EQ(Keplo_EventWait(ev, 1000), 1);
  EXPECT_EQ(Keplo_EventWait(ev, 0), 0);
  std::thread setter([ev] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Keplo_EventSet(ev);
  });
  EXPECT_EQ(Keplo_EventWait(ev, -1), 1);
  setter.join();
  Keplo_EventDestroy(ev);
  EXPECT_EQ(Keplo_EventWait(nullptr, 0), -1);

  KeploWindow* w = Keplo_WindowCreate();
  ASSERT_NE(w, nullptr);
  unsigned int m = 0;
  uintptr_t wp = 0;
  intptr_t lp = 0;
  EXPECT_EQ(Keplo_WindowGetMessage(w, 0, &m, &wp, &lp), 0);
  const unsigned status = Keplo_RegisterWindowMessage("WM_FTIR_STATUS");
  EXPECT_GE(status, 0xC000u);
  EXPECT_EQ(Keplo_RegisterWindowMessage("WM_FTIR_STATUS"), status);
  EXPECT_NE(Keplo_RegisterWindowMessage("WM_Q8VOR_BUTTON1"), status);
  Keplo_WindowDestroy(w);
}

// A session against the emulated instrument, chosen by "if = emulator" in
// a settings file of the test's own.
class KeploEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("keplo-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "nalto.txt") << "# test instrument\nif = emulator\n";
    std::filesystem::create_directories(dir / "reg");
    std::ofstream(dir / "reg" / "Settings") << "DbgRecordStats = dword:1\n";
    KeploPaths paths;
    paths.settingsFile = dir / "nalto.txt";
    paths.registryFile = dir / "reg" / "Settings";
    paths.statsFile = dir / "q8dbg.txt";
    KeploSetPathsForTesting(paths);
    // No target chosen: Keplo_Init reads the settings file.
    KeploClearTargetForTesting();
  }
  void TearDown() override {
    Keplo_Deinit();
    KeploSetPathsForTesting({});
    std::filesystem::remove_all(dir);
  }
  // Polls the progress until the state leaves "collecting" (at most 120 s).
  static int WaitDone() {
    KeploProgressRec p{};
    for (int i = 0; i < 1200; ++i) {
      Keplo_CheckProgressStruct(&p);
      if (p.State != 1) return p.State;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return p.State;
  }
  // A joined thread can stay listed for a moment while the kernel reaps it:
  // the count is waited for, at most 10 s.
  static bool ThreadsSettleAt(int want) {
    for (int i = 0; i < 1000; ++i) {
      if (Threads() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Live threads of the process: a thread that has ended but is not yet
  // reaped stays listed with state Z or X and is not counted.
  static int Threads() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream stat(e.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size()) continue;  // gone meanwhile
      const char state = line[close + 2];
      if (state != 'Z' && state != 'X') ++n;
    }
    return n;
  }
  // A baseline count: the same figure over 100 ms, so that a thread still
  // ending from before is not counted in it.
  static int SettledThreads() {
    int last = Threads(), same = 0;
    for (int i = 0; i < 500 && same < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const int now = Threads();
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return last;
  }
  std::filesystem::path dir;
};

TEST_F(KeploEmulatorTest, BackgroundSpectrumLiveDataAndStatistics) {
  // A thread started and ended first: a sanitizer's own helper thread,
  // started with the first thread, is then counted on both sides.
  std::thread([] {}).join();
  const int threadsBefore = SettledThreads();
  ASSERT_EQ(Keplo_Init(), 0);
  int version = 0, a = 0, b = 0;
  EXPECT_EQ(Keplo_GetVersion(&version, &a, &b), 1);
  EXPECT_NE(version, 0);
  KeploEvent* statusEvent = Keplo_EventCreate();
  ASSERT_EQ(Keplo_RegisterStatusEvents(statusEvent), 0);

  double start = 400.0, end = 4000.0;
  ASSERT_EQ(Keplo_SetEmulatedSample(0), 0);
  ASSERT_EQ(Keplo_dptrStartSingleBeam(4, &start, &end, 4, 1, 0), 1801);
  EXPECT_EQ(Keplo_dptrStartSingleBeam(4, &start, &end, 4, 1, 0), -3);  // busy
  EXPECT_EQ(Keplo_StartCoaddedIgram(4, 4, 512), 0);                    // busy as well
  ASSERT_EQ(WaitDone(), 2);
  EXPECT_EQ(Keplo_EventWait(statusEvent, 0), 1);  // a status post per scan
  // The start's count is the estimate at half the resolution; the
  // instrument's grid is finer, and a null array asks for the exact count.
  double s = 0, e = 0;
  int res = 0;
  const int n = Keplo_dptrGetBackground(nullptr, 0, &s, &e, &res);
  ASSERT_GE(n, 1801);
  std::vector<double> bg(static_cast<std::size_t>(n) + 1, -1.0);
  ASSERT_EQ(Keplo_dptrGetBackground(bg.data(), n, &s, &e, &res), n);
  EXPECT_EQ(bg[static_cast<std::size_t>(n)], -1.0);
  EXPECT_EQ(res, 4);
  EXPECT_NEAR(s, 400.0, 4.0);
  EXPECT_NEAR(e, 4000.0, 4.0);
  EXPECT_EQ(Keplo_dptrGetBackground(bg.data(), n - 1, &s, &e, &res), -9);

  // A spectrum of another resolution than the background's is refused.
  EXPECT_EQ(Keplo_dptrStartSpectrum(4, &start, &end, 8, 0, 2, 0), -4);
  ASSERT_EQ(Keplo_SetEmulatedSample(1), 0);
  ASSERT_EQ(Keplo_dptrStartSpectrum(4, &start, &end, 4, 0, 2, 0), 1801);
  ASSERT_EQ(WaitDone(), 2);
  const int m = Keplo_dptrGetSpectrum(nullptr, 0, &s, &e, &res);
  ASSERT_GT(m, 1);
  std::vector<double> sp(static_cast<std::size_t>(m));
  ASSERT_EQ(Keplo_dptrGetSpectrum(sp.data(), m, &s, &e, &res), m);
  // Polystyrene's 1601 cm-1 band stands out of the baseline near 2000 cm-1.
  const double step = (e - s) / (m - 1);
  const auto at = [&](double x) { return sp[static_cast<std::size_t>(std::lround((x - s) / step))]; };
  EXPECT_GT(at(1601.2) - at(2000.0), 0.1);

  // Live single beams: each call waits for the next scan's.
  std::vector<double> live(static_cast<std::size_t>(n));
  double ls = 400.0, le = 4000.0;
  int lres = 0;
  EXPECT_EQ(Keplo_dptrGetLiveSingleBeam(4, live.data(), n, &ls, &le, &lres), n);
  EXPECT_EQ(lres, 4);
  EXPECT_EQ(Keplo_dptrGetLiveSingleBeam(3, live.data(), n, &ls, &le, &lres), -1);

  KeploProgressRec p{};
  EXPECT_EQ(Keplo_CheckProgressStruct(nullptr), 28);
  EXPECT_EQ(Keplo_CheckProgressStruct(&p), 28);
  EXPECT_EQ(p.Size, 28);

  EXPECT_EQ(Keplo_Deinit(), 0);
  Keplo_EventDestroy(statusEvent);  // still the caller's to destroy
  // Statistics: one CR LF line per scan while collecting.
  std::ifstream stats(dir / "q8dbg.txt", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(stats)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" / 004: Good Scan  (Collecting)\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    ASSERT_GT(at, 0u);
    EXPECT_EQ(text[at - 1], '\r');
  }
  // No thread of the session is left behind.
  EXPECT_TRUE(ThreadsSettleAt(threadsBefore)) << Threads() << " threads, " << threadsBefore << " before";
}

TEST_F(KeploEmulatorTest, DeinitWakesALiveCallAndWaitsForIt) {
  ASSERT_EQ(Keplo_Init(), 0);
  std::atomic<int> result{1000};
  std::thread caller([&] {
    std::vector<double> raw(8);
    int n = 0, m = 0;
    // Raw data of every scan, again and again, until the instrument goes.
    for (int i = 0; i < 1000; ++i) {
      n = 8;
      m = 8;
      std::vector<int> ir(8), laser(8);
      const int rc = Keplo_GetLiveRawData(4, ir.data(), &n, laser.data(), &m);
      if (rc != 0) {
        result = rc;
        return;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(Keplo_Deinit(), 0);
  caller.join();
  // Woken (-4) or refused as "no instrument" (-1), never left waiting.
  EXPECT_TRUE(result == -4 || result == -1) << result;
}

TEST_F(KeploEmulatorTest, SecondInitEndsTheFirstInstrument) {
  ASSERT_EQ(Keplo_Init(), 0);
  const int threadsWithOne = SettledThreads();
  ASSERT_EQ(Keplo_Init(), 0);
  EXPECT_NE(KeploCurrentForTesting(), nullptr);
  // The first instrument's threads are gone: still one instrument's worth.
  EXPECT_TRUE(ThreadsSettleAt(threadsWithOne)) << Threads() << " threads, " << threadsWithOne << " with one";
  int v = 0;
  EXPECT_EQ(Keplo_GetVersion(&v, nullptr, nullptr), 1);
}

}  // namespace
}  // namespace nalto
