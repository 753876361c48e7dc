// The flat interface against the firmware simulator served on a loopback
// TCP port by the nalto-sim program: a whole session, link loss and its
// recovery, and the instrument shutting down.
#include <gtest/gtest.h>

#include <keplo/Keplo.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "KeploTesting.h"

namespace nalto {
namespace {

// nalto-sim in a child process; its first line is the address it serves.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      std::string path = NALTO_SIM_PATH;
      argv.push_back(path.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[256] = {};
    if (out && std::fgets(line, sizeof line, out)) {
      m_address = line;
      while (!m_address.empty() && (m_address.back() == '\n' || m_address.back() == '\r'))
        m_address.pop_back();
    }
    m_out = out;
  }
  ~SimProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int status = 0;
      waitpid(m_pid, &status, 0);
    }
    if (m_out) std::fclose(m_out);
  }
  const std::string& Address() const { return m_address; }

 private:
  pid_t m_pid = -1;
  FILE* m_out = nullptr;
  std::string m_address;
};

std::vector<std::uint16_t> Utf16(const std::string& s) {
  std::vector<std::uint16_t> out(s.begin(), s.end());
  out.push_back(0);
  return out;
}

int WaitDone() {
  KeploProgressRec p{};
  for (int i = 0; i < 1200; ++i) {
    Keplo_CheckProgressStruct(&p);
    if (p.State != 1) return p.State;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return p.State;
}

// Polls the instrument's status (without the acknowledgement that reading
// it through Keplo_GetStatusEx makes) until it equals `want`, at most 60 s.
bool WaitStatus(int want, int* detail = nullptr) {
  for (int i = 0; i < 600; ++i) {
    if (KeploInstrument* ft = KeploCurrentForTesting()) {
      if (ft->Status() == want) {
        if (detail) *detail = ft->StatusDetail();
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class KeploNetworkTest : public ::testing::Test {
 protected:
  // The flat interface's own waits at 1/20 scale; the link's are its own.
  void SetUp() override {
    KeploTimings t;
    t.stopAckMs = 500;
    t.wakeHoldMs = 5;
    t.regainSettleMs = 100;
    t.resyncRetryMs = 100;
    t.resyncAttempts = 200;  // the same 20 s of retries as the defaults
    KeploSetTimingsForTesting(t);
  }
  void TearDown() override {
    Keplo_Deinit();
    KeploSetTimingsForTesting({});
  }
  bool Connect(const SimProcess& sim) {
    if (sim.Address().empty()) return false;
    std::vector<std::uint16_t> target = Utf16(sim.Address());
    Keplo_SetTargetDeviceNetwork(target.data());
    return Keplo_Init() == 0;
  }
};

TEST_F(KeploNetworkTest, BackgroundThenSpectrumAndLiveSingleBeams) {
  SimProcess sim({"tcp", "--port", "0"});
  ASSERT_TRUE(Connect(sim)) << sim.Address();
  int v = 0;
  EXPECT_EQ(Keplo_GetVersion(&v, nullptr, nullptr), 1);
  double start = 400.0, end = 4000.0;
  ASSERT_GT(Keplo_dptrStartSingleBeam(4, &start, &end, 4, 1, 0), 0);
  ASSERT_EQ(WaitDone(), 2);
  double s = 0, e = 0;
  int res = 0;
  const int n = Keplo_dptrGetBackground(nullptr, 0, &s, &e, &res);
  ASSERT_GT(n, 1000);
  ASSERT_GT(Keplo_dptrStartSpectrum(4, &start, &end, 4, 0, 2, 0), 0);
  ASSERT_EQ(WaitDone(), 2);
  std::vector<double> sp(static_cast<std::size_t>(Keplo_dptrGetSpectrum(nullptr, 0, &s, &e, &res)));
  ASSERT_GT(sp.size(), 1u);
  ASSERT_EQ(Keplo_dptrGetSpectrum(sp.data(), static_cast<int>(sp.size()), &s, &e, &res),
            static_cast<int>(sp.size()));
  // The instrument's beam is empty for both: absorbance about 0 where the
  // background carries energy.
  const double step = (e - s) / static_cast<double>(sp.size() - 1);
  for (double x = 1000.0; x <= 3000.0; x += 50.0) {
    EXPECT_LT(std::abs(sp[static_cast<std::size_t>((x - s) / step + 0.5)]), 0.05) << x;
  }
  std::vector<double> live(static_cast<std::size_t>(n) + 64);
  double ls = 400.0, le = 4000.0;
  EXPECT_GT(Keplo_dptrGetLiveSingleBeam(4, live.data(), static_cast<int>(live.size()), &ls, &le, &res), 0);
}

TEST_F(KeploNetworkTest, LostLinkComesBackAndResyncs) {
  SimProcess sim({"--drop-after", "2", "--down", "2", "tcp", "--port", "0"});
  ASSERT_TRUE(Connect(sim)) << sim.Address();
  double start = 400.0, end = 4000.0;
  ASSERT_GT(Keplo_dptrStartSingleBeam(4, &start, &end, 16, 1, 0), 0);
  ASSERT_TRUE(WaitStatus(KEPLO_STATUS_CONNECTION_LOST));
  ASSERT_TRUE(WaitStatus(KEPLO_STATUS_READY));
  // The instrument works again after the resync.
  Keplo_KillCollection();
  ASSERT_GT(Keplo_dptrStartSingleBeam(4, &start, &end, 16, 1, 0), 0);
  EXPECT_EQ(WaitDone(), 2);
}

TEST_F(KeploNetworkTest, ShutdownForTheButtonAndForTheBattery) {
  for (const auto& [reason, detail] :
       {std::pair{"button", KEPLO_DETAIL_USER_BUTTON}, std::pair{"battery", KEPLO_DETAIL_BATTERY_CRITICAL}}) {
    SimProcess sim({"--shutdown-after", "2", "--shutdown-reason", reason, "tcp", "--port", "0"});
    ASSERT_TRUE(Connect(sim)) << sim.Address();
    KeploEvent* status = Keplo_EventCreate();
    ASSERT_EQ(Keplo_RegisterStatusEvents(status), 0);
    int got = 0;
    ASSERT_TRUE(WaitStatus(KEPLO_STATUS_SHUTTING_DOWN, &got)) << reason;
    EXPECT_EQ(got, detail) << reason;
    EXPECT_EQ(Keplo_EventWait(status, 5000), 1);
    // Reading the status acknowledges the shutdown: it reads as lost then.
    KeploStatusRec st{};
    st.Version = 102;
    EXPECT_EQ(Keplo_GetStatusEx(&st), 1);
    EXPECT_EQ(st.Status, KEPLO_STATUS_SHUTTING_DOWN);
    EXPECT_EQ(st.StatusDetail, detail);
    EXPECT_EQ(Keplo_GetStatusEx(&st), 1);
    EXPECT_EQ(st.Status, KEPLO_STATUS_CONNECTION_LOST);
    Keplo_Deinit();
    Keplo_EventDestroy(status);
  }
}

}  // namespace
}  // namespace nalto
