// An application with names of its own that the library also uses inside:
// Event, Filter, SleepMs, TraceOut. It must compile against the installed
// headers, link, and the library must keep calling its own functions.
#include <nalto/mKeplo.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

struct Event {
  int code = 0;
};

class Filter {
 public:
  bool Accepts(std::uint32_t type) const { return type == DATATYPE_SCANINFO; }
};

std::atomic<int> g_ownSleeps{0};
std::atomic<int> g_ownTraces{0};

void SleepMs(std::uint32_t ms) {
  ++g_ownSleeps;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void TraceOut(const char* format, ...) {
  ++g_ownTraces;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
}

std::atomic<int> g_scans{0};

void OnData(std::uint32_t, std::intptr_t object) {
  auto* obj = reinterpret_cast<GenericData*>(object);
  if (Filter().Accepts(obj->GetType())) ++g_scans;
  obj->Release();
}

int main() {
  Event started{1};
  mKeplo instrument;
  if (instrument.Connect(CommType_Emulator) != 0) return 1;
  instrument.RegisterDataNotifications(DATATYPE_SCANINFO, SUBTYPE_SINGLET, OnData);
  instrument.ApplyNotificationChanges();
  instrument.StartContinuousData();
  for (int i = 0; i < 600 && g_scans < 2; ++i) SleepMs(10);
  const int ownSleeps = g_ownSleeps;
  instrument.StopContinuousData();
  instrument.Disconnect();
  if (g_scans < 2) {
    std::fprintf(stderr, "no scans from the emulator\n");
    return 2;
  }
  // Only this program's own calls reached its SleepMs and TraceOut.
  if (g_ownSleeps != ownSleeps || g_ownTraces != 0) {
    std::fprintf(stderr, "the library called the application's SleepMs or TraceOut\n");
    return 3;
  }
  std::printf("clashing client: %d scans, event %d\n", g_scans.load(), started.code);
  return 0;
}
