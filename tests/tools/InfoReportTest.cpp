/*
 * Plants values in a simulated firmware and checks the identity and status texts that InfoReport
 * prints for them. The transport maker and timings go into ColdChannelFactory before the mKeplo
 * connects, so the connection reaches the simulator. Between the two reports the test runs
 * continuous collection until one scan info arrives. The factory settings outlive the test's
 * objects, so they are reset last, after the inner block has destroyed the mKeplo.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ColdChannelFactory.h"
#include "CollectorTimings.h"
#include <nalto/DataTypes.h>
#include "FirmwareSim.h"
#include <nalto/GenericData.h>
#include "InfoReport.h"
#include <nalto/KeyIds.h>
#include "SimTransport.h"
#include "TestWait.h"
#include <nalto/mKeplo.h>

// The report `nalto info` prints, for an instrument object connected to the
// simulated firmware over the firmware collector (the emulator's report is
// checked through the tool itself).
namespace {

// The buffer and size of open_memstream are only settled by a flush or close, so the stream is
// closed before the string is built. The buffer then belongs to the caller and is freed here.
std::string Capture(void (*print)(mKeplo&, std::FILE*), mKeplo& k) {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&buf, &size);
  print(k, f);
  std::fclose(f);
  std::string text(buf, size);
  std::free(buf);
  return text;
}

// Atomic, so the notification handler may raise it on a different thread from the one that polls
// it.
std::atomic<int> g_scans{0};

TEST(InfoReportTest, SimulatedFirmwareInWordsAndUnits) {
  auto sim = std::make_shared<nalto::FirmwareSim>();
  nalto::ColdChannelFactory::SetTransportMaker([sim](std::int32_t comm, const void*) -> nalto::FtirDeviceIf* {
    return new nalto::SimTransport(sim, comm, std::chrono::milliseconds(300));
  });
  nalto::ColdChannelFactory::SetTimings(nalto::CollectorTimings::Scaled(50));
  // The literal is split because a hex escape swallows all hex digits after it, so the 7 would
  // join \xE9. The report is expected to show that byte as a question mark: SIM?7.
  sim->SetTextValue(SYSKEY_HW_SERNUM,
                    "SIM\xE9"
                    "7");
  // Expected in the report as 2.03: high byte 2 before the point, low byte 3 as two digits after
  // it.
  sim->SetIntValue(SYSKEY_FW_VER, 0x0203);
  sim->SetIntValue(SYSKEY_HW_BAT_ATTACHED, 1);
  sim->SetTextValue(SYSKEY_HW_BAT_MFR, "Acme");
  sim->SetTextValue(SYSKEY_HW_BAT_DEVICE, "Cell");
  sim->SetIntValue(SYSKEY_HW_BAT_SERNUM, 77);
  sim->SetFloatValue(MKEY_HW_TEMP_CPU_BRD, 33.5f);
  // This reading is expected to print as "no sensor" and not as a temperature.
  sim->SetFloatValue(MKEY_HW_TEMP_EXT3, 999.0f);
  sim->SetIntValue(MKEY_HW_BAT_CHARGE_PCT, 64);
  {
    mKeplo k;
    ASSERT_EQ(k.Connect(CommType_USB), 0);
    const std::string identity = Capture(&InfoReport::PrintIdentity, k);
    for (const char* line : {"Serial number              SIM?7", "Firmware version           2.03",
                             "Laser wavenumber           7630.000 cm-1",
                             "First battery              Acme Cell, serial number 77",
                             "Second battery             none attached",
                             "Host compatibility         this host and the firmware work together"})
      EXPECT_NE(identity.find(line), std::string::npos) << line << "\n" << identity;
    EXPECT_EQ(identity.find("SYSKEY_"), std::string::npos) << identity;

    g_scans = 0;
    k.RegisterDataNotifications(DATATYPE_SCANINFO, SUBTYPE_SINGLET, [](std::uint32_t, std::intptr_t obj) {
      ++g_scans;
      reinterpret_cast<GenericData*>(obj)->Release();
    });
    k.ApplyNotificationChanges();
    ASSERT_EQ(k.StartContinuousData(), 0);
    ASSERT_TRUE(nalto::WaitUntil([] { return g_scans.load() >= 1; }, 30000));
    k.StopContinuousData();
    const std::string status = Capture(&InfoReport::PrintStatus, k);
    for (const char* line : {"CPU board                  33.5 degC", "External sensor 3          no sensor",
                             "Battery charge             64 %"})
      EXPECT_NE(status.find(line), std::string::npos) << line << "\n" << status;
  }
  nalto::ColdChannelFactory::Reset();
}

}  // namespace
