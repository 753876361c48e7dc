/*
 * Checks the 64-byte control packet: the byte layout of a long announcement, read back through
 * Decode, and the limit on its length byte.
 */
#include <gtest/gtest.h>

#include "ControlPacket.h"

using nalto::ControlPacket;

TEST(ControlPacket, LongAnnouncementCarriesBigEndianTotalAndHead) {
  const std::uint8_t head[3] = {0xA1, 0xA2, 0xA3};
  // The total 40000 is 0x9C40, sent as 00 00 9C 40; with the 3 head bytes the length byte is 7.
  ControlPacket p = ControlPacket::Long(10, 7, 40000, head, 3);
  std::uint8_t raw[64];
  p.Encode(raw);
  EXPECT_EQ(raw[0], 10);
  EXPECT_EQ(raw[1], 7);
  EXPECT_EQ(raw[2], 0);
  EXPECT_EQ(raw[3], 7);  // 4 + head
  EXPECT_EQ(raw[4], 0x00);
  EXPECT_EQ(raw[5], 0x00);
  EXPECT_EQ(raw[6], 0x9C);
  EXPECT_EQ(raw[7], 0x40);
  EXPECT_EQ(raw[8], 0xA1);
  EXPECT_EQ(raw[10], 0xA3);
  EXPECT_EQ(raw[11], 0);
  ControlPacket back = ControlPacket::Decode(raw);
  EXPECT_EQ(back.LongTotal(), 40000u);
  EXPECT_EQ(back.HeadLength(), 3u);
}

TEST(ControlPacket, LengthBeyondPayloadIsInvalid) {
  // 64 bytes less the 4-byte header leave 60.
  std::uint8_t raw[64] = {9, 1, 0, 61};
  EXPECT_FALSE(ControlPacket::Decode(raw).Valid());
  EXPECT_EQ(ControlPacket::Decode(raw).HeadLength(), 0u);
  raw[3] = 60;
  EXPECT_TRUE(ControlPacket::Decode(raw).Valid());
}
