// Collects a background and a polystyrene sample spectrum from the emulated
// instrument, receiving results by callback on the instrument's data thread.
#include <nalto/mKeplo.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

std::mutex g_lock;
std::condition_variable g_cond;
SBeam* g_beam = nullptr;
Spectrum* g_spectrum = nullptr;

// Called for every data object registered for; the object carries one
// reference that this program gives back with Release.
void OnData(std::uint32_t, std::intptr_t object) {
  auto* obj = reinterpret_cast<GenericData*>(object);
  std::lock_guard<std::mutex> g(g_lock);
  if (obj->GetType() == DATATYPE_SBEAM && !g_beam) {
    g_beam = static_cast<SBeam*>(obj);
  } else if (obj->GetType() == DATATYPE_SPECTRUM && !g_spectrum) {
    g_spectrum = static_cast<Spectrum*>(obj);
  } else {
    obj->Release();
    return;
  }
  g_cond.notify_all();
}

template <class T>
T* WaitFor(T** slot, int seconds) {
  std::unique_lock<std::mutex> g(g_lock);
  g_cond.wait_for(g, std::chrono::seconds(seconds), [slot] { return *slot != nullptr; });
  T* got = *slot;
  *slot = nullptr;
  return got;
}

}  // namespace

int main() {
  mKeplo instrument;
  if (instrument.Connect(CommType_Emulator) != 0) {
    std::fprintf(stderr, "cannot connect to the emulator\n");
    return 1;
  }
  instrument.SetIgramCoaddCount(4);
  // Complete coadds only: one single beam and one spectrum per collect.
  instrument.RegisterDataNotifications(DATATYPE_SBEAM | DATATYPE_SPECTRUM, SUBTYPE_COMPLETE_DESC_COADD,
                                       OnData);
  instrument.ApplyNotificationChanges();

  instrument.StartNewCollect(DmCollect_Background);
  instrument.StartContinuousData();
  SBeam* background = WaitFor(&g_beam, 60);
  if (!background) return 2;
  std::printf("background: %u points, %.1f to %.1f cm-1\n", background->GetSize(), background->GetXAt(0),
              background->GetXAt(static_cast<std::int32_t>(background->GetSize()) - 1));

  instrument.SetEmulatedSample(EDC_SAMPLE_POLYSTYRENE);
  instrument.StartNewCollect(DmCollect_SampleWithReference);
  Spectrum* spectrum = WaitFor(&g_spectrum, 60);
  instrument.StopContinuousData();
  if (!spectrum) return 3;
  std::printf("absorbance at 1601.2 cm-1: %.4f, at 2000 cm-1: %.4f\n", spectrum->GetValueAt(1601.2),
              spectrum->GetValueAt(2000.0));
  background->Release();
  spectrum->Release();
  std::lock_guard<std::mutex> g(g_lock);
  if (g_beam) g_beam->Release();
  g_beam = nullptr;
  return 0;
}
