/*
 * Checks the table in shared memory by which processes keep each other off a device: its byte
 * layout, its lock, its limit of slots and the clearing of entries whose process has died. Forked
 * children act as the other processes; they take a device or the lock, report through a pipe and
 * are then killed, so no clean-up of theirs runs.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "DeviceTable.h"
#include "NaltoWire64.h"
#include "SimFirmwareRig.h"

using namespace nalto;

namespace {

bool Offered(UsbTestRig& rig, const std::string& path) {
  auto& b = rig.Backends();
  auto list =
      NaltoWire64::Enumerate(b.settings.bulkPipeRoot, b.settings.deviceTableName, b.timings.tableLockWait);
  return std::find(list.begin(), list.end(), path) != list.end();
}

// Runs `child` in a forked process that then waits for the parent's word
// (a byte on a pipe) or its end; returns the child's ID once it reported
// back through `ready`.
template <class Fn>
pid_t Fork(Fn child, int* release) {
  int ready[2], hold[2];
  if (pipe(ready) != 0 || pipe(hold) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // The child must drop its own copy of the write end, or its read would never see the end of
    // the pipe when the parent closes it.
    close(hold[1]);
    char ok = child() ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1) _exit(3);
    char c;
    if (read(hold[0], &c, 1) < 0) _exit(4);
    _exit(0);
  }
  // With this end closed, a child that dies before reporting makes the read below return 0 instead
  // of blocking.
  close(ready[1]);
  close(hold[0]);
  char ok = 0;
  if (read(ready[0], &ok, 1) != 1 || !ok) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  close(ready[0]);
  *release = hold[1];
  // The caller now owns the write end and the child: it has to close the one and reap the other.
  return pid;
}

}  // namespace

TEST(DeviceTable, LayoutIsTheSharedBlocksFixedOne) {
  UsbTestRig rig;
  DeviceTable table(rig.Backends().settings.deviceTableName);
  ASSERT_TRUE(table.Open());
  // Ten paths of 261 bytes from offset 4 end at 2614. The process IDs start at the next multiple
  // of four, 2616, and ten of them end at 2656.
  EXPECT_EQ(table.Segment().Size(), 2656u);
  ASSERT_TRUE(table.Enter("/dev/naltobulk/A", 4242));
  ASSERT_TRUE(table.Enter("/dev/naltobulk/B", 4343));
  const std::uint8_t* raw = table.Segment().Data();
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 4), "/dev/naltobulk/A");
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 4 + 261), "/dev/naltobulk/B");
  std::uint32_t pid;
  std::memcpy(&pid, raw + 2616 + 4, 4);
  EXPECT_EQ(pid, 4343u);
  bool error = false;
  EXPECT_TRUE(table.Contains("/DEV/NALTOBULK/a", &error));  // without regard to case
  table.Remove("/dev/naltobulk/A");
  EXPECT_FALSE(table.Contains("/dev/naltobulk/A", &error));
  EXPECT_FALSE(error);
}

TEST(DeviceTable, DeviceHeldByALiveProcessIsNotOfferedOneOfADeadProcessIs) {
  UsbTestRig rig;
  auto dev = AttachBulk(rig, "bulk0");
  const std::string path = rig.BulkPath("bulk0");
  ASSERT_TRUE(Offered(rig, path));
  int release = -1;
  const UsbBackends& b = rig.Backends();
  pid_t child = Fork(
      [&] {
        // The child connects the device and keeps it.
        static NaltoWire64* wire =
            new NaltoWire64(b.settings.bulkPipeRoot, b.settings.deviceTableName, b.timings);
        // The wire object is never deleted, so the device stays held after this function returns.
        return wire->connect(path) == 0;
      },
      &release);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(Offered(rig, path));
  // This process cannot take it either.
  NaltoWire64 mine(b.settings.bulkPipeRoot, b.settings.deviceTableName, b.timings);
  EXPECT_EQ(mine.connect(path), -11);

  // The holder dies without disconnecting: its entry is cleared and the
  // device is offered again.
  kill(child, SIGKILL);
  // A killed child keeps its process ID until it is reaped, so a check by ID could still find the
  // holder alive without this.
  waitpid(child, nullptr, 0);
  close(release);
  EXPECT_TRUE(Offered(rig, path));
  EXPECT_EQ(mine.connect(path), 0);
}

TEST(DeviceTable, AHolderDyingWithTheLockHeldBlocksNobody) {
  UsbTestRig rig;
  const std::string name = rig.Backends().settings.deviceTableName;
  int release = -1;
  pid_t child = Fork(
      [&] {
        static DeviceTable* t = new DeviceTable(name);
        return t->Open() && t->Segment().Lock(1000);
      },
      &release);
  ASSERT_GT(child, 0);
  // The short wait of 100 ms makes the refused Enter below return quickly.
  DeviceTable table(name, 100);
  // While the holder lives the lock cannot be had: the operation refuses.
  EXPECT_FALSE(table.Enter("/dev/x", 1));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(release);
  EXPECT_TRUE(table.Enter("/dev/x", 1));
}

TEST(DeviceTable, FullTableRefusesInsteadOfSharingADevice) {
  UsbTestRig rig;
  auto dev = AttachBulk(rig, "bulk0");
  const UsbBackends& b = rig.Backends();
  DeviceTable table(b.settings.deviceTableName);
  // The entries carry this process's own ID, so they count as held by a live process and are not
  // cleared to make room.
  for (int i = 0; i < DeviceTable::kSlots; ++i)
    ASSERT_TRUE(table.Enter("/elsewhere/dev" + std::to_string(i), getpid()));
  EXPECT_FALSE(table.Enter("/elsewhere/dev10", getpid()));
  NaltoWire64 wire(b.settings.bulkPipeRoot, b.settings.deviceTableName, b.timings);
  // The empty path takes any device, and bulk0 is free; what is missing is a slot to record it in.
  // Once one entry is removed, the same call succeeds.
  EXPECT_EQ(wire.connect(""), -11);
  table.Remove("/elsewhere/dev3");
  EXPECT_EQ(wire.connect(""), 0);
}
