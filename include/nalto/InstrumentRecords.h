#pragma once
#include <cstdint>

#include <nalto/CommType.h>
#include <nalto/NotificationWindow.h>

// Plain records exchanged with applications through the instrument object.

// Data callback: (notification generation, data object pointer). The
// object carries one reference that the application releases.
typedef void (*DataNotifyCallback)(std::uint32_t generation, std::intptr_t object);
// Status callback: (notification code, 0).
typedef void (*StatusNotifyCallback)(std::uint32_t code, std::intptr_t value);

// What the emulated instrument has in its beam (mKeplo::SetEmulatedSample).
// The default is the empty beam; the polystyrene reference film shows a real
// absorbance spectrum against a background taken without it.
constexpr std::int32_t EDC_SAMPLE_NONE = 0;
constexpr std::int32_t EDC_SAMPLE_POLYSTYRENE = 1;

// Collect modes (also each scan's MKEY_GEN_COLLECT_MODE).
enum DmCollectMode : std::int32_t {
  // Continuous data with spectra against the stored background; the
  // instrument object starts this mode when it connects.
  DmCollect_Default = 1,
  // A sample collect: its complete results become the sample references.
  DmCollect_Sample = 10,
  // A background collect: its complete SBeam and MiniSBeam become the
  // background references.
  DmCollect_Background = 20,
  // Collects whose spectra use the stored background, like mode 1; mode
  // 100 is also a sample collect.
  DmCollect_Reference = 50,
  DmCollect_SampleWithReference = 100,
};

// Status notification codes (window message numbers or the first argument
// of the status callback).
constexpr std::uint32_t DMN_STOPPED_COLLECTING = 0x8010;
constexpr std::uint32_t DMN_SHUTDOWN_REQUEST = 0x8020;
constexpr std::uint32_t DMN_SHUTDOWN_BAT_CRITICAL = 0x8021;
constexpr std::uint32_t DMN_CONNECTION_LOST = 0x8030;
constexpr std::uint32_t DMN_CONNECTION_REGAINED = 0x8038;
constexpr std::uint32_t DMN_SPLTECH_CHANGED = 0x8040;

// A data-notification request: a window and message number, or a
// callback, and the subtype flags wanted.
struct MsgNotifyNode {
  HWND hWnd;
  std::uint32_t nMsg;
  DataNotifyCallback pfnCallback;
  std::uint32_t dwSubTypes;
};

struct IgramSettings {
  std::int32_t Res;
  std::int32_t PhasePts;
  std::int32_t LPad;
  std::int32_t RPad;
};

struct SBeamSettings {
  std::int32_t Apod;
  std::int32_t ZeroFill;
  std::int32_t OffsetCorr;
  std::int32_t PhaseType;
  std::int32_t PhaseApod;
};

struct RidgelServoSettings {
  std::int32_t Values[6];
};

struct CommStats {
  std::int32_t LossCount;
  std::int32_t Reserved[3];
};

// Collection-method description; accepted and ignored by SetMethod.
struct MethodDefs {
  std::int32_t Reserved[16];
};

#pragma pack(push, 1)
struct ConnectedDeviceRec {
  std::int32_t Type;
  char Path[261];
  char DisplayName[261];
};
#pragma pack(pop)
static_assert(sizeof(ConnectedDeviceRec) == 526, "device record size is fixed");
