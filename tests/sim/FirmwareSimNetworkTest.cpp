// The network profile: the firmware sends finished objects made by the
// host's own filters from the modelled scans.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <map>
#include <vector>

#include <nalto/DataTypes.h>
#include "EmulatorBlocks.h"
#include "FirmwareSim.h"
#include <nalto/Igram.h>
#include "IgramCreator.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include <nalto/RawHwData.h>
#include "SimProducts.h"

namespace nalto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Reads four bytes, most significant first: 01 2A 00 00 gives 0x012A0000. The buffer must hold at
// least at + 4 bytes. The top bytes are widened before the shift because a promoted int could
// overflow into its sign bit.
std::uint32_t Be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

// Builds a 16-byte command with the code in byte 0, p0 in bytes 4 to 7 and p4 in bytes 8 to 11,
// both most significant byte first.
Bytes Cmd(std::uint8_t code, std::uint32_t p0 = 0, std::uint32_t p4 = 0) {
  Bytes b(16, 0);
  b[0] = code;
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<std::uint8_t>(p0 >> (24 - 8 * i));
    b[8 + i] = static_cast<std::uint8_t>(p4 >> (24 - 8 * i));
  }
  return b;
}

// Only byte 4 differs between these messages. The test sends 0x20 or 0x21 to move the film, 0x10
// before it reads scans and 0x11 after the background scans.
Bytes MsgData(std::uint8_t id) {
  Bytes b(36, 0);
  b[0] = 0x15;
  b[3] = 8;
  b[4] = id;
  b[5] = 1;
  b[9] = b[11] = 4;
  return b;
}

// Pairs each write with one reply, waiting up to five seconds, so replies cannot get out of step
// with commands. EXPECT is used because gtest's ASSERT needs a function that returns void.
Bytes Exchange(FirmwareSim& sim, const Bytes& msg) {
  sim.HostWrite(msg.data(), msg.size());
  Bytes reply;
  EXPECT_TRUE(sim.DeviceRead(reply, 5000ms));
  return reply;
}

// One object of the scan out: its information and its elements.
struct Obj {
  std::uint32_t count = 0, size = 0, subtype = 0;
  Bytes wire;
  // Assembles the big-endian bytes into an integer and copies its bits into a double. It is valid
  // only for objects with 8-byte elements, not for the velocity curve with its size of 4.
  double Double(std::size_t i) const {
    std::uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits = (bits << 8) | wire[i * 8 + static_cast<std::size_t>(k)];
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
};
// Fetches one object in a fixed order: 0x62 selects it and returns count, element size and
// subtype, 0x64 is repeated for the data, and 0x63 closes. A refused selection returns an empty
// Obj without sending the rest.
Obj Load(FirmwareSim& sim, std::uint32_t type, bool coadd) {
  Obj o;
  Bytes info = Cmd(0x62, type);
  // Byte 11 is the lowest byte of p4 in the layout Cmd writes.
  info[11] = coadd ? 1 : 0;
  Bytes r = Exchange(sim, info);
  EXPECT_EQ(r[2], 0x40) << std::hex << type << " coadd " << coadd;
  if (r[2] != 0x40) return o;
  o.count = Be32(r, 4);
  o.size = Be32(r, 8);
  o.subtype = Be32(r, 12);
  for (;;) {
    Bytes c = Exchange(sim, Cmd(0x64));
    // The data follows an 8-byte header. It is appended before the status is tested because the
    // last piece, whose status is no longer 0x40, carries data too.
    o.wire.insert(o.wire.end(), c.begin() + 8, c.end());
    if (c[2] != 0x40) break;
  }
  EXPECT_EQ(o.wire.size(), std::size_t{o.count} * o.size);
  Exchange(sim, Cmd(0x63));
  return o;
}

struct Scan {
  std::uint32_t singles = 0, coadds = 0;
  std::map<std::uint32_t, Obj> single, coadd;
  MetaVals meta;
};
// Opens a scan with 0x60, loads each object named in the two type masks, and ends it with 0x61 so
// that the next call can go on to the following scan.
void Next(FirmwareSim& sim, Scan* s) {
  Bytes h = Exchange(sim, Cmd(0x60));
  ASSERT_EQ(h[2], 0x40);
  s->singles = Be32(h, 8);
  s->coadds = Be32(h, 12);
  // The loop ends when the bit is shifted out of the 32-bit value and becomes zero. Meta values
  // are left out here and loaded once below, where they are unpacked.
  for (std::uint32_t bit = 1; bit; bit <<= 1) {
    if ((s->singles & bit) && bit != DATATYPE_METAVALS) s->single[bit] = Load(sim, bit, false);
    if (s->coadds & bit) s->coadd[bit] = Load(sim, bit, true);
  }
  Obj m = Load(sim, DATATYPE_METAVALS, false);
  s->meta.SetFromPacked(m.wire.data(), static_cast<std::int32_t>(m.wire.size()));
  ASSERT_EQ(Exchange(sim, Cmd(0x61))[2], 0x40);
}

float Float(MetaVals& m, std::uint32_t key) {
  float v = 0;
  EXPECT_EQ(m.GetFloat(key, &v), 0) << std::hex << key;
  return v;
}

TEST(FirmwareSimNetworkTest, ScansCarryFinishedObjectsCoaddsAndSpectra) {
  FirmwareSimConfig cfg;
  cfg.profile = FirmwareSimConfig::Profile::Network;
  cfg.sample = SimSample::Polystyrene;
  cfg.coaddScans = 2;
  FirmwareSim sim(cfg);
  ASSERT_EQ(Exchange(sim, Cmd(0x01, 0x012A0000))[2], 0x40);
  Bytes types = Exchange(sim, Cmd(0x68));
  EXPECT_EQ(Be32(types, 4), SimProducts::kSingles);
  EXPECT_EQ(Be32(types, 8), SimProducts::kCoadds);
  // Asks for all type bits; the simulator must cut both masks down to what it supplies.
  Exchange(sim, Cmd(0x69, 0xFFFFFFFF, 0xFFFFFFFF));
  std::uint32_t s = 0, c = 0;
  sim.WantedTypes(&s, &c);
  EXPECT_EQ(s, SimProducts::kSingles) << "only what it can supply";
  EXPECT_EQ(c, SimProducts::kCoadds);

  // Background: film out. No spectrum yet (no background).
  Exchange(sim, MsgData(0x20));
  ASSERT_EQ(Exchange(sim, MsgData(0x10))[2], 0x40);
  // With coaddScans at 2, the first scan carries partial coadds and the second the complete ones.
  Scan b0, b1;
  Next(sim, &b0);
  Next(sim, &b1);
  const std::uint32_t beams = DATATYPE_IGRAM | DATATYPE_VELCURVE | DATATYPE_SBEAM | DATATYPE_MINISBEAM;
  EXPECT_EQ(b0.singles, beams | DATATYPE_METAVALS);
  // The velocity curve comes only as a single, so it is absent from the coadds.
  EXPECT_EQ(b0.coadds, DATATYPE_IGRAM | DATATYPE_SBEAM | DATATYPE_MINISBEAM);
  EXPECT_EQ(b0.coadd[DATATYPE_IGRAM].subtype, SUBTYPE_PARTIAL_COADD);
  EXPECT_EQ(b0.coadd[DATATYPE_SBEAM].subtype, SUBTYPE_PARTIAL_DESC_COADD);
  EXPECT_EQ(b1.coadd[DATATYPE_IGRAM].subtype, SUBTYPE_COMPLETE_COADD);
  EXPECT_EQ(b1.coadd[DATATYPE_MINISBEAM].subtype, SUBTYPE_COMPLETE_DESC_COADD);
  EXPECT_EQ(b0.single[DATATYPE_VELCURVE].size, 4u);
  for (std::uint32_t t : {DATATYPE_IGRAM, DATATYPE_SBEAM, DATATYPE_MINISBEAM}) {
    EXPECT_EQ(b0.single[t].size, 8u);
    EXPECT_EQ(b0.single[t].subtype, SUBTYPE_SINGLET);
  }
  EXPECT_EQ(b0.single[DATATYPE_SBEAM].count, 4096u);
  EXPECT_GT(b0.single[DATATYPE_SBEAM].count, b0.single[DATATYPE_MINISBEAM].count);

  // The single interferogram is the host's own conversion of the block.
  {
    // The conversion uses the simulator's own settings, sent packed after an 8-byte header, and
    // block 0, which belongs to the first scan.
    Bytes vl = Exchange(sim, Cmd(0x18, DATATYPE_METAVALS));
    MetaVals settings;
    settings.SetFromPacked(vl.data() + 8, static_cast<std::int32_t>(vl.size() - 8));
    auto words = EmulatorBlocks::Block(0);
    RawHwData raw(static_cast<std::int32_t>(words.size()));
    raw.SetFromWords(words.data(), static_cast<std::uint32_t>(words.size()));
    raw.SetChannelPositions(1, 0);
    IgramCreator ic;
    std::int32_t st = 0;
    Igram* ig = ic.CreateIgram(&raw, &settings, &st);
    ASSERT_NE(ig, nullptr);
    void* data = nullptr;
    ASSERT_EQ(ig->LockForRead(&data), 0);
    const auto* d = static_cast<const double*>(data);
    const Obj& got = b0.single[DATATYPE_IGRAM];
    ASSERT_EQ(got.count, ig->GetSize());
    // Equality is exact because the same filter runs on the same words and settings; a tolerance
    // would hide a difference in either.
    for (std::uint32_t i = 0; i < got.count; ++i) ASSERT_EQ(got.Double(i), d[i]) << i;
    ig->UnlockAfterRead(DATASTATE_UNCHANGED);
    ig->Release();
  }
  EXPECT_GT(Float(b0.meta, MKEY_SBEAM_LASWAVENUM_MAX), 7000.0f);
  ASSERT_EQ(Exchange(sim, MsgData(0x11))[2], 0x40);

  // Sample: film in; spectra against the background coadd, with the
  // film's bands.
  Exchange(sim, MsgData(0x21));
  ASSERT_EQ(Exchange(sim, MsgData(0x10))[2], 0x40);
  EXPECT_TRUE(sim.FilmInBeam());
  Scan s0, s1;
  Next(sim, &s0);
  Next(sim, &s1);
  // Spectra appear now because the two background scans completed a coadd to divide by.
  EXPECT_EQ(s0.singles, beams | DATATYPE_SPECTRUM | DATATYPE_METAVALS);
  EXPECT_TRUE(s1.coadds & DATATYPE_SPECTRUM);
  EXPECT_EQ(s1.coadd[DATATYPE_SPECTRUM].subtype, SUBTYPE_COMPLETE_DESC_COADD);
  const Obj& sp = s1.coadd[DATATYPE_SPECTRUM];
  ASSERT_EQ(sp.count, 4096u);
  const double lo = Float(s1.meta, MKEY_SBEAM_LASWAVENUM_MIN);
  const double hi = Float(s1.meta, MKEY_SBEAM_LASWAVENUM_MAX);
  // Picks the point nearest to a wavenumber on the evenly spaced axis: lo maps to index 0 and hi
  // to 4095. The wavenumber must lie between them.
  auto at = [&](double nu) {
    return sp.Double(static_cast<std::size_t>(std::lround((nu - lo) / (hi - lo) * (sp.count - 1))));
  };
  EXPECT_GT(at(1601.2), 0.2) << "polystyrene band";
  EXPECT_LT(std::fabs(at(2000.0)), 0.1) << "baseline";
}

}  // namespace
}  // namespace nalto
