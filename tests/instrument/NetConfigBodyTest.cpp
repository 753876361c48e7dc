/*
 * Checks that five network records survive a trip through NetConfigBody::Build and Parse, and how
 * Parse treats section lengths that do not match the records. A body is a run of sections in a
 * fixed order, each a length byte followed by that many bytes. The second test feeds Parse bodies
 * made by hand, so a length can disagree with the record or with the bytes that follow.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "NetConfigBody.h"

using namespace nalto;

namespace {

using nalto::NetConfigBody;

// The fill restarts in each section: Body({6, 0}, 0x10) gives 06 10 11 12 13 14 15 00. Lengths
// must stay below 256 to fit their byte.
std::vector<std::uint8_t> Body(std::initializer_list<std::size_t> lengths, std::uint8_t fill) {
  std::vector<std::uint8_t> b;
  for (std::size_t n : lengths) {
    b.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(fill + i));
  }
  return b;
}

TEST(NetConfigBodyTest, RoundTripInWireOrder) {
  NetConfig::NetSettings net{0x01020304, 7};
  NetConfig::NetAddrSettings a0{1, 0xC0A80001, 0xFFFFFF00, 0xC0A800FE, 0x08080808}, a1{0, 2, 3, 4, 5};
  NetConfig::WiFiSecurity wifi{};
  wifi.Mode = 3;
  std::memcpy(wifi.Ssid, "lab-net", 8);
  wifi.Options = 0xAABBCCDD;
  NetConfig::WiFiEnterpriseSecurity ent{};
  ent.InnerMethod = 9;
  std::memcpy(ent.Password, "secret", 7);
  std::uint8_t body[NetConfigBody::kSize];
  NetConfigBody::Build({{&net, &a0, &a1, &wifi, &ent}}, body);
  EXPECT_EQ(body[0], 8);
  EXPECT_EQ(body[1], 0x01) << "numbers big-endian";
  EXPECT_EQ(body[4], 0x04);
  EXPECT_EQ(body[9], 20);
  // The fourth length byte sits at 9 + 21 + 21 = 51, and the name follows it and the four bytes of
  // Mode, at 56.
  EXPECT_EQ(std::memcmp(body + 9 + 21 + 21 + 1 + 4, "lab-net", 7), 0) << "byte fields as they are";
  NetConfig::NetSettings n2{};
  NetConfig::NetAddrSettings b0{}, b1{};
  NetConfig::WiFiSecurity w2{};
  NetConfig::WiFiEnterpriseSecurity e2{};
  ASSERT_EQ(NetConfigBody::Parse(body, sizeof body, {{&n2, &b0, &b1, &w2, &e2}}), 0);
  EXPECT_EQ(std::memcmp(&n2, &net, sizeof net), 0);
  EXPECT_EQ(std::memcmp(&b0, &a0, sizeof a0), 0);
  EXPECT_EQ(std::memcmp(&b1, &a1, sizeof a1), 0);
  EXPECT_EQ(std::memcmp(&w2, &wifi, sizeof wifi), 0);
  EXPECT_EQ(std::memcmp(&e2, &ent, sizeof ent), 0);
  // Absent records go as empty sections.
  NetConfigBody::Build({{nullptr, &a0, nullptr, nullptr, nullptr}}, body);
  // An absent record still costs its length byte, so the first address starts at 1 and the section
  // after it at 1 + 21 = 22.
  EXPECT_EQ(body[0], 0);
  EXPECT_EQ(body[1], 20);
  EXPECT_EQ(body[22], 0);
}

TEST(NetConfigBodyTest, HostileSectionLengths) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> body;
    std::int32_t expect;
  };
  // Four whole sections take 9 + 21 + 21 + 129 = 180 bytes; the fifth then claims 140 bytes with
  // one present.
  std::vector<std::uint8_t> lastPastEnd = Body({8, 20, 20, 128}, 1);
  lastPastEnd.push_back(140);
  lastPastEnd.push_back(0);
  const Case cases[] = {
      {"empty", {}, -1},
      {"ends before the last section", Body({8, 20, 20, 128}, 1), -1},
      {"first runs past the end", {8, 1, 2, 3}, -1},
      {"last runs past the end", lastPastEnd, -1},
      {"all absent", Body({0, 0, 0, 0, 0}, 0), 0},
  };
  for (const Case& c : cases) {
    NetConfig::NetSettings net;
    std::memset(&net, 0xEE, sizeof net);
    EXPECT_EQ(
        NetConfigBody::Parse(c.body.data(), c.body.size(), {{&net, nullptr, nullptr, nullptr, nullptr}}),
        c.expect)
        << c.what;
    // This holds for the "all absent" case too, where Parse succeeds: a section of length 0 leaves
    // its record alone instead of zeroing it.
    EXPECT_EQ(net.Mode, 0xEEEEEEEEu) << c.what << ": nothing touched";
  }
  // A section longer than its record fills it; the next one is found
  // behind the whole section.
  auto longFirst = Body({200, 20, 20, 0, 0}, 1);
  NetConfig::NetSettings net;
  NetConfig::NetAddrSettings a0;
  ASSERT_EQ(
      NetConfigBody::Parse(longFirst.data(), longFirst.size(), {{&net, &a0, nullptr, nullptr, nullptr}}), 0);
  EXPECT_EQ(net.Mode, 0x01020304u);
  EXPECT_EQ(net.Flags, 0x05060708u);
  // Skipping only the 8 bytes of the record would take the 9 at offset 9 as the next length and
  // read 0x0A0B0C0D here.
  EXPECT_EQ(a0.Dhcp, 0x01020304u);
  // A short section fills the fields wholly present and zeroes the rest.
  auto shortBody = Body({6, 0, 0, 0, 0}, 0x10);
  std::memset(&net, 0xEE, sizeof net);
  ASSERT_EQ(
      NetConfigBody::Parse(shortBody.data(), shortBody.size(), {{&net, nullptr, nullptr, nullptr, nullptr}}),
      0);
  EXPECT_EQ(net.Mode, 0x10111213u);
  // Two of the four Flags bytes, 0x14 and 0x15, did arrive, but a partly present field counts as
  // missing.
  EXPECT_EQ(net.Flags, 0u);
}

}  // namespace
