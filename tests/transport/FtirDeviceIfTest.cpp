/*
 * Tests what the transport base class supplies by itself: the initial connection state, the
 * reconnect switch, the statistics and the exchange lock. A stub fills in the pure methods with
 * fixed answers, so no link is involved. The lock test runs two threads against one stub and
 * counts how often both were inside at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "FtirDeviceIf.h"

namespace {

// The smallest transport: only what the base leaves pure.
class NullDevice : public nalto::FtirDeviceIf {
 public:
  void SetDeviceParam(const void*) override {}
  std::int32_t Open() override { return -1; }
  std::int32_t Close() override { return 0; }
  bool IsOpen() override { return false; }
  // Passes on the base's own field, so the test sees the value the base starts with.
  std::int32_t GetConnState() override { return m_nConnState; }
  std::int32_t Read(std::uint8_t*, std::uint32_t, std::uint32_t*) override { return -1; }
  std::int32_t ReadAll(std::uint8_t*, std::uint32_t, std::uint32_t*) override { return -1; }
  std::int32_t Write(const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t) override {
    return -1;
  }
  std::int32_t Write(const std::uint8_t*, std::uint32_t, std::uint32_t*) override { return -1; }
  std::uint32_t GetMaxMessageSize() override { return 0; }
  std::int32_t GetCommType() override { return 2; }
};

TEST(FtirDeviceIfTest, BaseDefaults) {
  NullDevice dev;
  EXPECT_EQ(dev.GetConnState(), nalto::CONN_NONE);
  EXPECT_TRUE(dev.GetAutoReconnect());
  dev.DisableAutoReconnect();
  EXPECT_FALSE(dev.GetAutoReconnect());
  dev.EnableAutoReconnect();
  EXPECT_TRUE(dev.GetAutoReconnect());
  // Non-zero start values, so the zero sum below shows that all three were written.
  std::uint32_t a = 7, b = 7, c = 7;
  dev.GetCommStats(&a, &b, &c);
  EXPECT_EQ(a + b + c, 0u);
  dev.GetCommStats(nullptr, nullptr, nullptr);  // null outs are tolerated
}

// The exchange lock keeps whole exchanges of two threads apart and may be
// taken again by its owner.
TEST(FtirDeviceIfTest, ExchangeLockSerialisesThreads) {
  NullDevice dev;
  std::atomic<int> inside{0}, overlaps{0};
  auto worker = [&] {
    for (int i = 0; i < 2000; ++i) {
      std::lock_guard<nalto::FtirDeviceIf> lock(dev);
      std::lock_guard<nalto::FtirDeviceIf> again(dev);
      // fetch_add returns the value before the addition: 0 when this thread is alone, 1 when the
      // other one is inside too, which counts as an overlap.
      if (inside.fetch_add(1) != 0) ++overlaps;
      inside.fetch_sub(1);
    }
  };
  std::thread t1(worker), t2(worker);
  t1.join();
  t2.join();
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
