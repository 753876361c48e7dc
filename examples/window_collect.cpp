// Collects a background and a polystyrene sample spectrum from the emulated
// instrument, receiving results as messages posted to a notification window
// that this program pumps on its own thread.
#include <nalto/mKeplo.h>

#include <chrono>
#include <cstdio>

namespace {

// Pumps the window until an object of `type` arrives or the time is up;
// every other object is released at once.
GenericData* WaitForType(NotificationWindow& wnd, std::uint32_t dataMsg, std::uint32_t type, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  NotificationWindow::Message m{};
  while (std::chrono::steady_clock::now() < end) {
    if (!wnd.GetMessage(&m, 200)) continue;
    if (m.msg == DMN_STOPPED_COLLECTING) return nullptr;
    if (m.msg != dataMsg) continue;
    auto* obj = reinterpret_cast<GenericData*>(m.lParam);
    if (obj->GetType() == type) return obj;
    obj->Release();
  }
  return nullptr;
}

}  // namespace

int main() {
  NotificationWindow window;
  const std::uint32_t dataMsg = RegisterWindowMessageA("WM_NALTO_EXAMPLE_DATA");
  mKeplo instrument;
  if (instrument.Connect(CommType_Emulator) != 0) {
    std::fprintf(stderr, "cannot connect to the emulator\n");
    return 1;
  }
  instrument.SetIgramCoaddCount(4);
  instrument.RegisterStatusNotifications(&window);
  instrument.RegisterDataNotifications(DATATYPE_SBEAM | DATATYPE_SPECTRUM, SUBTYPE_COMPLETE_DESC_COADD,
                                       &window, dataMsg);
  instrument.ApplyNotificationChanges();

  instrument.StartNewCollect(DmCollect_Background);
  instrument.StartContinuousData();
  auto* background = static_cast<SBeam*>(WaitForType(window, dataMsg, DATATYPE_SBEAM, 60));
  if (!background) return 2;
  std::printf("background: %u points\n", background->GetSize());

  instrument.SetEmulatedSample(EDC_SAMPLE_POLYSTYRENE);
  instrument.StartNewCollect(DmCollect_SampleWithReference);
  auto* spectrum = static_cast<Spectrum*>(WaitForType(window, dataMsg, DATATYPE_SPECTRUM, 60));
  instrument.StopContinuousData();
  if (!spectrum) return 3;
  std::printf("absorbance at 1601.2 cm-1: %.4f\n", spectrum->GetValueAt(1601.2));
  background->Release();
  spectrum->Release();
  // Give back whatever is still queued before the instrument goes away.
  NotificationWindow::Message m{};
  while (window.GetMessage(&m, 0))
    if (m.msg == dataMsg) reinterpret_cast<GenericData*>(m.lParam)->Release();
  return 0;
}
