/*
 * Converts between the five network configuration records in memory and their length-prefixed wire
 * form, driven by one table of field sizes. Parse first finds and bounds every section, then fills
 * the records, so a malformed body changes none of them; Build walks the same table the other way.
 * Both use the same field offsets in record and wire, so the table must match the record structs,
 * which must hold no padding.
 */
#include "NetConfigBody.h"

#include <algorithm>
#include <cstring>

namespace nalto {

namespace {

// The sizes of a section's fields in order: 4 for a 32-bit number,
// anything else a byte field.
struct SectionLayout {
  std::size_t size;
  std::size_t fields[12];
  std::size_t count;
};
constexpr SectionLayout kLayouts[NetConfigBody::kSections] = {
    {8, {4, 4}, 2},
    {20, {4, 4, 4, 4, 4}, 5},
    {20, {4, 4, 4, 4, 4}, 5},
    {128, {4, 36, 4, 4, 4, 4, 4, 64, 4}, 9},
    {140, {4, 4, 4, 64, 64}, 5},
};
static_assert(kLayouts[0].size == sizeof(NetConfig::NetSettings));
static_assert(kLayouts[1].size == sizeof(NetConfig::NetAddrSettings));
static_assert(kLayouts[3].size == sizeof(NetConfig::WiFiSecurity));
static_assert(kLayouts[4].size == sizeof(NetConfig::WiFiEnterpriseSecurity));
// Each section costs one length byte plus its record: 5 + 8 + 20 + 20 + 128 + 140 = 321 of the 512
// bytes, so Build needs no bounds checks.
static_assert(NetConfigBody::kSections + 8 + 20 + 20 + 128 + 140 <= NetConfigBody::kSize);

constexpr std::size_t LayoutBytes(const SectionLayout& l) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < l.count; ++i) n += l.fields[i];
  return n;
}
static_assert(LayoutBytes(kLayouts[0]) == kLayouts[0].size && LayoutBytes(kLayouts[1]) == kLayouts[1].size &&
              LayoutBytes(kLayouts[3]) == kLayouts[3].size && LayoutBytes(kLayouts[4]) == kLayouts[4].size);

void PutBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t GetBe32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::size_t NetConfigBody::SectionSize(std::size_t section) {
  return section < kSections ? kLayouts[section].size : 0;
}

std::int32_t NetConfigBody::Parse(const std::uint8_t* body, std::size_t length, const Records& records) {
  if (!body && length > 0) return -1;
  std::size_t start[kSections], len[kSections];
  std::size_t off = 0;
  for (std::size_t i = 0; i < kSections; ++i) {
    if (off >= length) return -1;
    len[i] = body[off];
    start[i] = off + 1;
    // off was below length, so start[i] is at most length and this unsigned subtraction cannot
    // wrap.
    if (len[i] > length - start[i]) return -1;
    off = start[i] + len[i];
  }
  for (std::size_t i = 0; i < kSections; ++i) {
    auto* r = static_cast<std::uint8_t*>(records.section[i]);
    // An empty section leaves its record as it was; zeroing happens only when at least one byte
    // arrived.
    if (!r || len[i] == 0) continue;
    const SectionLayout& l = kLayouts[i];
    const std::size_t available = std::min(len[i], l.size);
    const std::uint8_t* w = body + start[i];
    std::memset(r, 0, l.size);
    std::size_t f = 0;
    // Stops before the first field that is cut off: 50 bytes of Wi-Fi security give the fields
    // ending at 4, 40, 44 and 48, and the next would end at 52.
    for (std::size_t k = 0; k < l.count && f + l.fields[k] <= available; ++k) {
      if (l.fields[k] == 4) {
        const std::uint32_t v = GetBe32(w + f);
        std::memcpy(r + f, &v, 4);
      } else {
        std::memcpy(r + f, w + f, l.fields[k]);
      }
      f += l.fields[k];
    }
  }
  return 0;
}

void NetConfigBody::Build(const ConstRecords& records, std::uint8_t (&body)[kSize]) {
  std::memset(body, 0, kSize);
  std::size_t off = 0;
  for (std::size_t i = 0; i < kSections; ++i) {
    const auto* r = static_cast<const std::uint8_t*>(records.section[i]);
    if (!r) {
      body[off++] = 0;
      continue;
    }
    const SectionLayout& l = kLayouts[i];
    body[off++] = static_cast<std::uint8_t>(l.size);
    std::size_t f = 0;
    for (std::size_t k = 0; k < l.count; ++k) {
      if (l.fields[k] == 4) {
        // memcpy reads the number in host byte order without assuming that r is aligned.
        std::uint32_t v;
        std::memcpy(&v, r + f, 4);
        PutBe32(body + off + f, v);
      } else {
        std::memcpy(body + off + f, r + f, l.fields[k]);
      }
      f += l.fields[k];
    }
    off += l.size;
  }
}

}  // namespace nalto
