// The instrument-identity and hardware steps of the flat interface's
// instrument: the version record, the servo and laser settings made at
// connection, the active-collect flag and the button word.
#include <cstdlib>
#include <cstring>

#include "KeploInstrument.h"
#include "KeploTrace.h"

namespace nalto {

namespace {

// Codes 4 to 6 move down by one and 3 becomes -1; a code outside 3 to 6 passes through unchanged,
// so an unknown value still reaches the record.
std::int32_t MapSplTech(std::int32_t code) {
  switch (code) {
    case 3:
      return -1;
    case 4:
      return 3;
    case 5:
      return 4;
    case 6:
      return 5;
    default:
      return code;
  }
}

// Unlike MapSplTech, a code not listed here is lost: it reads as 0.
std::int32_t MapAtr(std::int32_t code) {
  switch (code) {
    case 1:
      return 1;
    case 2:
      return 3;
    case 3:
      return 9;
    case 4:
      return 5;
    default:
      return 0;
  }
}

// An unlisted code gives 0.0, which none of the listed codes produce.
double PathLength(std::int32_t code) {
  switch (code) {
    case 1:
      return 100.0;
    case 2:
      return 150.0;
    case 3:
      return 200.0;
    case 4:
      return 0.1;
    case 5:
      return 0.54;
    case 6:
      return 400.0;
    default:
      return 0.0;
  }
}

// Major 2, minor 7 gives 207. A minor of 100 or more would run into the major's digits.
std::int32_t Hundreds(const HwVersion& v) { return v.Major * 100 + v.Minor; }

}  // namespace

// Builds the whole record locally, stores it in m_version, then copies out as much as the caller's
// version covers. Without an instrument it returns -1 and leaves both records untouched; a null
// out still refreshes m_version.
std::int32_t KeploInstrument::FillVersionRecord(KeploVersionRec* out) {
  if (!m_pFt) return -1;
  HwInfo hw{};
  InstrumentInfo info{};
  m_pFt->GetHwInfo(&hw);
  m_pFt->GetInstrumentInfo(&info);
  KeploVersionRec rec{};
  rec.Version = 103;
  rec.FirmwareVersion = (static_cast<std::uint32_t>(hw.FirmwareVersion.Major) << 24) |
                        (static_cast<std::uint32_t>(hw.FirmwareVersion.Minor) << 16) |
                        (static_cast<std::uint32_t>(hw.FirmwareVersion.Build) << 8) |
                        hw.FirmwareVersion.Revision;
  rec.NaltoVersion = m_pFt->GetVersion();
  char serial[33];
  // The copy adds a terminator because strtol below needs one and the 32-byte field may be full.
  std::memcpy(serial, hw.SerialNumber, 32);
  serial[32] = '\0';
  // Parsing stops at the first non-digit: "12A" gives 12, and text that does not begin with a
  // number gives 0.
  rec.SerialNumber = static_cast<std::int32_t>(std::strtol(serial, nullptr, 10));
  rec.InstrumentType = info.InstrumentType;
  rec.SplTechCode = MapSplTech(info.SplTech);
  rec.AtrCode = MapAtr(info.AtrType);
  rec.Reserved = 0;
  rec.LaserWavenumber = info.LaserWaveNumber;
  rec.PathLength = PathLength(info.PathLen);
  rec.PathLengthAdjust = info.PathLenAdjust;
  for (int i = 0; i < 17; ++i) {
    // At most 16 characters are taken, so the last slot is always zero. The first zero ends the
    // text and everything after it is cleared.
    rec.SerialText[i] = static_cast<unsigned char>(i < 16 ? serial[i] : 0);
    if (rec.SerialText[i] == 0) {
      for (int k = i; k < 17; ++k) rec.SerialText[k] = 0;
      break;
    }
  }
  const auto revs = static_cast<std::uint32_t>(hw.BoardRevisions);
  // Highest byte first: 0x01020304 fills the array with 1, 2, 3, 4.
  for (int i = 0; i < 4; ++i) rec.BoardRevs[i] = static_cast<std::int32_t>((revs >> (24 - 8 * i)) & 0xFF);
  rec.UpdateVersion = Hundreds(hw.UpdateVersion);
  rec.BootVersion = Hundreds(hw.BootVersion);
  rec.FpgaVersion = Hundreds(hw.FpgaVersion);
  {
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    m_version = rec;
  }
  if (out) {
    // Only the fields the caller's version knows are written.
    std::int32_t version = out->Version;
    // Version is an input here. A value outside 100 to 103 is treated as 103, so that caller must
    // also provide a full-size record.
    if (version < 100 || version > 103) version = 103;
    // Each later version extends the copy to the start of the next group of fields; 101, for
    // example, includes SerialText but stops before BoardRevs.
    std::size_t size = offsetof(KeploVersionRec, SerialText);
    if (version >= 101) size = offsetof(KeploVersionRec, BoardRevs);
    if (version >= 102) size = offsetof(KeploVersionRec, UpdateVersion);
    if (version >= 103) size = sizeof(KeploVersionRec);
    // The copy starts after the leading Version field, so the caller's own number is kept. This
    // relies on Version being the first member and 32 bits wide.
    std::memcpy(reinterpret_cast<char*>(out) + sizeof(std::int32_t),
                reinterpret_cast<const char*>(&rec) + sizeof(std::int32_t), size - sizeof(std::int32_t));
  }
  return 0;
}

void KeploInstrument::SetServoForCollections() {
  if (m_pFt) m_pFt->SetServoMode(4);
}

void KeploInstrument::ApplyConnectDefaults() {
  if (!m_pFt) return;
  m_pFt->EnableLaserTempAdjust(true);
  m_pFt->SetLaserStandardizationType(2);
}

void KeploInstrument::SetActiveCollect(bool on) {
  // The instrument object reports -1 whatever the instrument did with it.
  if (m_pFt) m_pFt->SetActiveCollectState(on);
}

// The word is read before it is cleared, so the caller gets the state that the clear discards.
// Without an instrument it reads as 0.
std::uint32_t KeploInstrument::ReadAndClearButtons() {
  if (!m_pFt) return 0;
  const std::uint32_t status = m_pFt->GetButtonStatus();
  m_pFt->ClearButtonStatus();
  return status;
}

}  // namespace nalto
