#pragma once
#include <cstdint>

// Records of the instrument's identity, hardware, battery, network and
// status values, as the instrument object hands them to applications. All
// are plain structures of 32-bit fields (texts are NUL-terminated char
// arrays); their sizes are fixed and part of the interface.
//
// Texts that come from the instrument are copied with every byte of value
// 0x80 or above replaced by '?', at most 31 characters, NUL-terminated.

// Identity of the optical engine, the plain form.
struct InstrumentInfo {
  std::int32_t InstrumentType;
  std::int32_t ModulatorType;
  std::int32_t SplTech;
  std::int32_t AtrType;
  std::int32_t PathLen;
  float PathLenAdjust;
  float LaserWaveNumber;     // cm-1
  float LaserTempSlope;      // cm-1 per degree C
  float LaserTempIntercept;  // cm-1 at 0 degrees C
};
static_assert(sizeof(InstrumentInfo) == 36, "record size is fixed");

// The optical engine. Values outside their ranges read as 0.
struct EngineInfo {
  std::int32_t Version;         // always 1
  std::int32_t InstrumentType;  // 0..8 (8: the Ridgel instrument)
  std::uint32_t HwFeatures;     // valid only with top byte 0xA5, else 0
  std::int32_t ModulatorType;   // 0..3
  std::int32_t Detector;        // 0..7
  std::int32_t DetectorOption;  // 0..2
  std::int32_t Source;          // 0..2
  std::int32_t Electronics;     // 0..5
  std::int32_t Enclosure;       // 0..2
  float LaserWaveNumber;
  float LaserTempSlope;
  float LaserTempIntercept;
};
static_assert(sizeof(EngineInfo) == 48, "record size is fixed");

// The sampling technique (accessory) in place. Negative lengths read as 0.
struct SplTechInfo {
  std::int32_t Version;  // always 1
  std::int32_t SerialNumber;
  std::int32_t Type;       // 0..8
  std::int32_t SubField1;  // by type, see GetSplTechInfo
  std::int32_t SubField2;
  std::int32_t SubField3;
  std::int32_t Option;  // 0..5
  float PathLen[3];
  float Extra[3];
};
static_assert(sizeof(SplTechInfo) == 52, "record size is fixed");

// EngineInfo and SplTechInfo without their versions, under one version.
struct InstrumentInfoEx {
  std::int32_t Version;  // always 2
  std::int32_t InstrumentType;
  std::uint32_t HwFeatures;
  std::int32_t ModulatorType;
  std::int32_t Detector;
  std::int32_t DetectorOption;
  std::int32_t Source;
  std::int32_t Electronics;
  std::int32_t Enclosure;
  float LaserWaveNumber;
  float LaserTempSlope;
  float LaserTempIntercept;
  std::int32_t SplTechSerialNumber;
  std::int32_t SplTechType;
  std::int32_t SplTechSubField1;
  std::int32_t SplTechSubField2;
  std::int32_t SplTechSubField3;
  std::int32_t SplTechOption;
  float SplTechPathLen[3];
  float SplTechExtra[3];
};
static_assert(sizeof(InstrumentInfoEx) == 96, "record size is fixed");

// A version as major, minor, build, revision.
struct HwVersion {
  std::uint8_t Major;
  std::uint8_t Minor;
  std::uint8_t Build;
  std::uint8_t Revision;
};
static_assert(sizeof(HwVersion) == 4, "record size is fixed");

struct HwInfo {
  HwVersion FirmwareVersion;
  HwVersion BootVersion;
  HwVersion UpdateVersion;
  HwVersion FpgaVersion;
  char SerialNumber[32];
  std::int32_t Reserved;  // always 0
  std::int32_t BoardRevisions;
  std::int32_t IdentExtra;
  char CpuBoardSerial[32];
  char PowerBoardSerial[32];
  char IrBoardSerial[32];
  char LaserBoardSerial[32];
  char ModulatorSerial[32];
  char DetectorSerial[32];
  char Board7Serial[32];
};
static_assert(sizeof(HwInfo) == 284, "record size is fixed");

// HwInfo and four further serial numbers of the Ridgel instrument.
struct RidgelHwInfo {
  HwInfo Base;
  char Board8Serial[32];
  char Serial705[32];
  char Serial706[32];
  char Serial707[32];
};
static_assert(sizeof(RidgelHwInfo) == 412, "record size is fixed");

// One battery; "NA", "NA" and 0 when none is attached.
struct BatInfo {
  std::int32_t Attached;
  char Manufacturer[32];
  char DeviceName[32];
  std::int32_t SerialNumber;
};
static_assert(sizeof(BatInfo) == 72, "record size is fixed");

struct BatInfoEx {
  BatInfo First;
  BatInfo Second;
};
static_assert(sizeof(BatInfoEx) == 144, "record size is fixed");

// Values the instrument sends with every scan.
struct HwStatus {
  std::int32_t IrPeak;    // converter counts
  std::int32_t LaserMax;  // converter counts
  float IrSourceVolts;
  float IrSourceAmps;
  float Reserved1A04;
  float TecAmps;
};
static_assert(sizeof(HwStatus) == 24, "record size is fixed");

// Degrees C; 999 marks a sensor that is absent.
struct HwTemps {
  float CpuBoard;
  float PowerBoard;
  float IrBoard;
  float TecDevice;
  float External[4];
  float Extra;  // not on the Ridgel instrument
};
static_assert(sizeof(HwTemps) == 36, "record size is fixed");

struct RidgelHwTemps {
  float CpuBoard;
  float PowerBoard;
  float IrBoard;
  float TecDevice;
  float External[4];
};
static_assert(sizeof(RidgelHwTemps) == 32, "record size is fixed");

struct BatStatus {
  std::int32_t Status;
  std::int32_t ChargePercent;
  std::int32_t MinutesRemaining;
  std::int32_t MinutesToFull;  // not on the Ridgel instrument
  float Temperature;           // Ridgel only
  std::int32_t MilliVolts;     // Ridgel only
  std::int32_t MilliAmps;      // Ridgel only
};
static_assert(sizeof(BatStatus) == 28, "record size is fixed");

struct BatStatusEx {
  BatStatus First;
  BatStatus Second;  // Ridgel only; MinutesToFull always 0
};
static_assert(sizeof(BatStatusEx) == 56, "record size is fixed");

struct NetStatus {
  std::int32_t Present;  // 1 once a scan carried the value
  std::int32_t Value;
};
static_assert(sizeof(NetStatus) == 8, "record size is fixed");

// Position fix of the Ridgel instrument; all zeros on other instruments.
struct GpsData {
  std::uint32_t StatusLow;   // low 16 bits of the status word
  std::uint32_t StatusHigh;  // high 16 bits
  std::uint64_t Time;
  double Latitude;
  double Longitude;
  float Altitude;
  float Speed;
  std::uint32_t Satellites;  // bits 0-3 of the quality word
  std::uint32_t FixType;     // bits 4-7
  std::uint32_t Hdop;        // bits 8-13
  std::uint32_t Vdop;        // bits 14-19
  float Heading;
  std::uint32_t Reserved;  // always 0
};
static_assert(sizeof(GpsData) == 64, "record size is fixed");

// Texts of the Bluetooth module: items 5, 0, 3 and 4; "BufErr" for an item
// longer than its slot.
struct BtDevInfo {
  char Name[32];
  char Address[32];
  char Firmware[32];
  char Hardware[32];
};
static_assert(sizeof(BtDevInfo) == 128, "record size is fixed");

// The instrument's network configuration, five sections. Numbers are host
// order here (big-endian on the wire); the byte fields are opaque and
// copied as they are.
namespace NetConfig {
struct NetSettings {
  std::uint32_t Mode;
  std::uint32_t Flags;
};
static_assert(sizeof(NetSettings) == 8, "record size is fixed");

struct NetAddrSettings {
  std::uint32_t Dhcp;
  std::uint32_t Address;
  std::uint32_t Netmask;
  std::uint32_t Gateway;
  std::uint32_t Dns;
};
static_assert(sizeof(NetAddrSettings) == 20, "record size is fixed");

struct WiFiSecurity {
  std::uint32_t Mode;
  std::uint8_t Ssid[36];
  std::uint32_t Auth;
  std::uint32_t Cipher;
  std::uint32_t KeyIndex;
  std::uint32_t KeyLength;
  std::uint32_t Channel;
  std::uint8_t Key[64];
  std::uint32_t Options;
};
static_assert(sizeof(WiFiSecurity) == 128, "record size is fixed");

struct WiFiEnterpriseSecurity {
  std::uint32_t Method;
  std::uint32_t InnerMethod;
  std::uint32_t Options;
  std::uint8_t Identity[64];
  std::uint8_t Password[64];
};
static_assert(sizeof(WiFiEnterpriseSecurity) == 140, "record size is fixed");
}  // namespace NetConfig

// State of the application LED; the value passes to the instrument as it is.
enum AppLedState : std::int32_t {
  AppLed_Off = 0,
  AppLed_On = 1,
  AppLed_Blink = 2,
};
