#pragma once
#include <cstdint>

namespace nalto {

// Message codes between a data collector's task and the data manager.

// Requests a collector's task takes on its input queue.
constexpr std::uint32_t DC_GET_SINGLE_SCAN = 0x1010;     // produce one scan
constexpr std::uint32_t DC_START_COLLECTING = 0x1014;    // start continuous collection
constexpr std::uint32_t DC_STOP_COLLECTING = 0x1015;     // stop continuous collection
constexpr std::uint32_t DC_RESTART_COLLECTING = 0x1016;  // restart, statistics kept (firmware)
constexpr std::uint32_t DC_SHUTDOWN_REQUEST = 0x1020;    // the instrument announced a shutdown

// Messages a collector posts, with its own input queue as reply queue.
constexpr std::uint32_t DCN_NEW_DATA = 0x1080;               // a scan (DataMsg), to the data queue
constexpr std::uint32_t DCN_STOPPED_COLLECTING = 0x1090;     // to the requester: 0 stopped, -1 failed
constexpr std::uint32_t DCN_SHUTDOWN_REQUEST = 0x1091;       // instrument shutting down (button)
constexpr std::uint32_t DCN_SHUTDOWN_BAT_CRITICAL = 0x1092;  // instrument shutting down (battery)
constexpr std::uint32_t DCN_SPLTECH_CHANGED = 0x1096;        // sampling technology changed
constexpr std::uint32_t DCN_CONNECTION_LOST = 0x10A0;        // parameter -1
constexpr std::uint32_t DCN_CONNECTION_REGAINED = 0x10A8;    // parameter -1

// Scan argument (m_lValue2) of a DCN_NEW_DATA message: a scan is delivered
// whole, so every sender sets both bits.
constexpr std::int32_t DC_SCAN_FIRST_ITEM = 0x1;
constexpr std::int32_t DC_SCAN_LAST_ITEM = 0x2;
constexpr std::int32_t DC_SCAN_WHOLE = DC_SCAN_FIRST_ITEM | DC_SCAN_LAST_ITEM;
// The scan holds a slot of the data manager's scan flow gate
// (ScanFlowGate.h), which the data manager gives back when it is done with
// the scan.
constexpr std::int32_t DC_SCAN_COUNTED = 0x100;

// Collect state every emulated or played-back scan is stamped with.
constexpr std::int32_t DC_COLLECT_STATE_COLLECTING = 20;

}  // namespace nalto
