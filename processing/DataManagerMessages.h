#pragma once
#include <cstdint>

namespace nalto {

// Messages between the instrument object and the data manager, and the data
// manager's collect states.

// Requests the data manager's task takes (plain DMsg, parameter 0; the
// reply queue becomes the queue its notices go to).
constexpr std::uint32_t DM_GET_SINGLE_SCAN = 0x2010;
constexpr std::uint32_t DM_IGNORED_2011 = 0x2011;  // accepted and ignored
constexpr std::uint32_t DM_START_SCANNING = 0x2014;
constexpr std::uint32_t DM_STOP_SCANNING = 0x2015;
constexpr std::uint32_t DM_RESTART_SCANNING = 0x2016;

// Collect states: the data manager's own and each scan's
// MKEY_GEN_COLLECT_STATE.
constexpr std::int32_t DState_NotSet = -2;  // in a scan: not set
constexpr std::int32_t DState_Idle = 0;
constexpr std::int32_t DState_Waiting = 10;  // a new collect started; older scans may still come
constexpr std::int32_t DState_Collecting = 20;
constexpr std::int32_t DState_Partial = 30;
constexpr std::int32_t DState_Complete = 100;
constexpr std::int32_t DState_Done = 120;

// Servo modes written on a lost / regained centerburst.
constexpr std::int32_t ServoMode_Normal = 4;
constexpr std::int32_t ServoMode_Wide = 5;

// The registration queue value that never receives data.
constexpr std::uintptr_t DM_RESERVED_QUEUE = 0xFFFFFFFEu;

// The data manager's notices. They live in their own namespace because the
// instrument object's public records use the same names for the
// application's status codes. The collect modes (MKEY_GEN_COLLECT_MODE) are
// the public DmCollectMode values of <nalto/InstrumentRecords.h>.
namespace dm {

// Notices the data manager posts. DMN_NEW_DATA is a DataMsg carrying one
// data object (one reference for the receiver) and the registration
// generation; the others are plain DMsgs with parameter 0.
constexpr std::uint32_t DMN_NEW_DATA = 0x2080;
constexpr std::uint32_t DMN_STOPPED_COLLECTING = 0x2090;
constexpr std::uint32_t DMN_SHUTDOWN_REQUEST = 0x2091;
constexpr std::uint32_t DMN_SHUTDOWN_BAT_CRITICAL = 0x2092;
constexpr std::uint32_t DMN_SPLTECH_CHANGED = 0x2096;
constexpr std::uint32_t DMN_CONNECTION_LOST = 0x20A0;
constexpr std::uint32_t DMN_CONNECTION_REGAINED = 0x20A8;

}  // namespace dm

}  // namespace nalto
