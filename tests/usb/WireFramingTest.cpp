/*
 * Checks how each kind of wire cuts messages into packets and puts replies back together, byte by
 * byte against a simulated instrument. MakeWire attaches an instrument and builds the matching
 * wire; a test connects it, sends or injects data, then reads the instrument's transcript and the
 * messages it assembled. The EveryWire tests run once for each kind, while the others pin down the
 * generic and control-code wires. A test usually clears the transcript after connecting, because
 * connect itself puts packets on the pipes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "ControlPacket.h"
#include "NaltoWinUsb.h"
#include "NaltoWire32.h"
#include "NaltoWire64.h"
#include "TestWait.h"
#include "UsbTestRig.h"

using namespace nalto;

namespace {

struct WireUnderTest {
  std::shared_ptr<SimUsbInstrument> instrument;
  std::unique_ptr<PacketWire> wire;
};

// Returns the wire unconnected. Timings are handed over here, so a test that needs other values
// sets them in the rig before this call.
WireUnderTest MakeWire(UsbTestRig& rig, SimUsbKind kind, SimUsbConfig cfg = {}) {
  WireUnderTest w;
  const UsbBackends& b = rig.Backends();
  switch (kind) {
    case SimUsbKind::Generic:
      w.instrument = rig.AddGeneric("usb:1-1", cfg);
      w.wire = std::make_unique<NaltoWinUsb>(b.generic, b.timings);
      break;
    case SimUsbKind::ControlCode:
      w.instrument = rig.AddControl(0, cfg);
      w.wire = std::make_unique<NaltoWire32>(b.control, b.settings.controlDevicePrefix, b.timings);
      break;
    case SimUsbKind::BulkPipe:
      w.instrument = rig.AddBulk("dev0", cfg);
      w.wire = std::make_unique<NaltoWire64>(b.settings.bulkPipeRoot, b.settings.deviceTableName, b.timings);
      break;
  }
  return w;
}

const char* KindName(SimUsbKind k) {
  return k == SimUsbKind::Generic ? "generic" : k == SimUsbKind::ControlCode ? "control-code" : "bulk-pipe";
}

// Host writes that carried long-message data (after the announcement).
std::vector<std::size_t> DataChunks(SimUsbInstrument& inst, SimUsbKind kind) {
  std::vector<std::size_t> sizes;
  auto t = inst.Transcript();
  // The generic wire sends its data on pipe 3, the pipe that also carries control packets, so the
  // announcement has to be told apart from the data. The other kinds have pipe 5 for data, and
  // every host write there counts.
  int pipe = kind == SimUsbKind::Generic ? 3 : 5;
  bool afterAnnounce = false;
  for (auto& x : t) {
    if (!x.toDevice || x.pipe != pipe) continue;
    // A data chunk of exactly 64 bytes starting with 10 would be taken for an announcement, so
    // message sizes must not leave such a chunk. The sizes used here end in chunks of 7233 and
    // 5000 bytes.
    if (kind == SimUsbKind::Generic && x.bytes.size() == 64 && x.bytes[0] == 10) {
      afterAnnounce = true;
      continue;
    }
    if (kind != SimUsbKind::Generic || afterAnnounce) sizes.push_back(x.bytes.size());
  }
  return sizes;
}

class EveryWire : public ::testing::TestWithParam<SimUsbKind> {};

}  // namespace

TEST_P(EveryWire, SixteenByteCommandIsOneShortPacket) {
  UsbTestRig rig;
  auto w = MakeWire(rig, GetParam());
  ASSERT_EQ(w.wire->connect(""), 0);
  w.instrument->ClearTranscript();
  auto command = Pattern(16);
  ASSERT_EQ(w.wire->send(command.data(), 16), 0);
  // The wait allows for an instrument that takes the message in after send has returned.
  ASSERT_TRUE(WaitUntil([&] { return w.instrument->HostMessages().size() == 1; }));
  auto writes = TransfersOf(w.instrument->Transcript(), true, 3);
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].bytes.size(), 64u);
  // Byte 0 is the packet type, bytes 2 and 3 the length with the high byte first, and the payload
  // starts at byte 4. Sixteen command bytes therefore end at byte 20, and the rest of the 64 is
  // zero padding.
  EXPECT_EQ(writes[0].bytes[0], 8);
  EXPECT_EQ(writes[0].bytes[2], 0);
  EXPECT_EQ(writes[0].bytes[3], 16);
  EXPECT_TRUE(std::equal(command.begin(), command.end(), writes[0].bytes.begin() + 4));
  EXPECT_TRUE(
      std::all_of(writes[0].bytes.begin() + 20, writes[0].bytes.end(), [](auto b) { return b == 0; }));
  EXPECT_EQ(w.instrument->HostMessages()[0], command);
  w.wire->discardPending();
}

TEST_P(EveryWire, LongMessagesArriveWholeInTheWiresChunks) {
  UsbTestRig rig;
  auto w = MakeWire(rig, GetParam());
  ASSERT_EQ(w.wire->connect(""), 0);
  struct Case {
    std::size_t size;
    std::vector<std::size_t> generic, control, bulk;
  };
  // The chunks add up to the message: 32767 + 7233 = 40000, 9 * 4096 + 3136 = 40000, 4096 + 904 =
  // 5000 and 9 * 512 + 392 = 5000. An empty list means that the chunk sizes are not checked for
  // that wire.
  const Case cases[] = {
      {40000, {32767, 7233}, {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 3136}, {}},
      {5000, {5000}, {4096, 904}, {512, 512, 512, 512, 512, 512, 512, 512, 512, 392}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    w.instrument->ClearTranscript();
    // The seed is the size modulo 256, 64 for the first case and 136 for the second, so bytes left
    // over from the first message could not pass for the second.
    auto message = Pattern(c.size, static_cast<std::uint8_t>(c.size));
    ASSERT_EQ(w.wire->send(message.data(), static_cast<std::uint32_t>(message.size())), 0);
    auto expected = GetParam() == SimUsbKind::Generic       ? c.generic
                    : GetParam() == SimUsbKind::ControlCode ? c.control
                                                            : c.bulk;
    ASSERT_TRUE(WaitUntil([&] { return w.instrument->HostMessages().size() == 1; }));
    if (!expected.empty()) {
      EXPECT_EQ(DataChunks(*w.instrument, GetParam()), expected);
    }
    // All kinds announce a long message on pipe 3, even those that send the data on pipe 5. The
    // announcement's payload is 4 bytes long and holds the total size.
    auto announce = TransfersOf(w.instrument->Transcript(), true, 3);
    ASSERT_FALSE(announce.empty());
    ControlPacket a = ControlPacket::Decode(announce[0].bytes.data());
    EXPECT_EQ(a.type, 10);
    EXPECT_EQ(a.length, 4);
    EXPECT_EQ(a.LongTotal(), c.size);
    EXPECT_EQ(w.instrument->HostMessages()[0], message);
    // No reply is read in this test, so the exchange is closed here before the next case sends.
    w.wire->discardPending();
  }
}

TEST_P(EveryWire, CancelEndsATransferWaitingOutItsLongTimeOut) {
  UsbTestRig rig;
  // Far longer than the one second allowed below, so a receive that waited out its time-out would
  // fail the test. It is set before MakeWire because the wire gets its timings there.
  rig.Backends().timings.pipeTimeout = 250000;
  auto w = MakeWire(rig, GetParam());
  ASSERT_EQ(w.wire->connect(""), 0);
  std::uint8_t buffer[16];
  auto start = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    w.wire->cancel();
  });
  // Nothing was injected, so this blocks until the other thread calls cancel after about 100 ms.
  EXPECT_LT(w.wire->receive(buffer, 16), 0);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(Wires, EveryWire,
                         ::testing::Values(SimUsbKind::Generic, SimUsbKind::ControlCode,
                                           SimUsbKind::BulkPipe),
                         [](const auto& info) {
                           std::string n = KindName(info.param);
                           // GoogleTest does not accept a hyphen in a parameter name, so
                           // "control-code" becomes "controlcode".
                           n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                           return n;
                         });

TEST(GenericWire, FortyThousandBytesGoAsAnnouncementChunkAckChunk) {
  UsbTestRig rig;
  auto w = MakeWire(rig, SimUsbKind::Generic);
  ASSERT_EQ(w.wire->connect(""), 0);
  w.instrument->ClearTranscript();
  auto message = Pattern(40000);
  ASSERT_EQ(w.wire->send(message.data(), 40000), 0);
  auto t = w.instrument->Transcript();
  // out 64 (announce), in 64 (echo), out 32767, in 1 (ack), out 7233.
  ASSERT_EQ(t.size(), 5u);
  EXPECT_TRUE(t[0].toDevice);
  EXPECT_EQ(t[0].bytes.size(), 64u);
  EXPECT_FALSE(t[1].toDevice);
  EXPECT_EQ(t[1].bytes[0], 10);
  // Byte 1 is the sequence number, and the echo has to repeat the one from the announcement.
  EXPECT_EQ(t[1].bytes[1], t[0].bytes[1]);
  EXPECT_EQ(t[2].bytes.size(), 32767u);
  EXPECT_FALSE(t[3].toDevice);
  EXPECT_EQ(t[3].bytes.size(), 1u);
  // The acknowledgement comes between chunks only: with five transfers in all, nothing is read
  // after the last chunk.
  EXPECT_EQ(t[4].bytes.size(), 7233u);
  w.wire->discardPending();
}

TEST(GenericWire, WholePacketsReplyIsReadAskingOneByteMore) {
  UsbTestRig rig;
  auto w = MakeWire(rig, SimUsbKind::Generic);
  ASSERT_EQ(w.wire->connect(""), 0);
  w.instrument->ClearTranscript();
  // 1024 bytes are two full 512-byte packets, so the data holds no short packet that would end the
  // transfer.
  auto reply = Pattern(1024);
  w.instrument->InjectReply(reply);
  w.instrument->InjectReply(Pattern(16, 9));
  std::vector<std::uint8_t> got(1024);
  ASSERT_EQ(w.wire->receive(got.data(), 1024), 1024);
  EXPECT_EQ(got, reply);
  auto reads = TransfersOf(w.instrument->Transcript(), false, 2);
  // The first read fetches the announcement packet, the second the data.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].requested, 1025u);
  EXPECT_EQ(reads[1].bytes.size(), 1024u);
  // The zero-length packet that ended the transfer is not left in the pipe
  // for the next reply.
  std::uint8_t next[16];
  ASSERT_EQ(w.wire->receive(next, 16), 16);
  EXPECT_EQ(std::vector<std::uint8_t>(next, next + 16), Pattern(16, 9));
}

TEST(GenericWire, SizeQueryKeepsThePacketForTheReceive) {
  UsbTestRig rig;
  auto w = MakeWire(rig, SimUsbKind::Generic);
  ASSERT_EQ(w.wire->connect(""), 0);
  // 40 bytes fit in the 60-byte payload of one packet, while 3000 need an announcement and a
  // separate data transfer. The size query has to work for both forms.
  for (std::size_t size : {std::size_t{40}, std::size_t{3000}}) {
    w.instrument->ClearTranscript();
    auto reply = Pattern(size);
    w.instrument->InjectReply(reply);
    ASSERT_EQ(w.wire->receive(nullptr, 0), static_cast<std::int32_t>(size));
    std::vector<std::uint8_t> got(size);
    ASSERT_EQ(w.wire->receive(got.data(), static_cast<std::uint32_t>(size)), static_cast<std::int32_t>(size));
    EXPECT_EQ(got, reply);
    auto controlReads = TransfersOf(w.instrument->Transcript(), false, 2);
    // Reads that ask for 64 bytes are the control packet reads. Exactly one means that the second
    // receive used the packet kept by the size query instead of reading another, which would have
    // been taken from the next reply.
    std::size_t packets = std::count_if(controlReads.begin(), controlReads.end(),
                                        [](const auto& x) { return x.requested == 64; });
    EXPECT_EQ(packets, 1u);
  }
}

TEST(GenericWire, ReplyTooBigForTheBufferIsDrainedNotLeftBehind) {
  UsbTestRig rig;
  auto w = MakeWire(rig, SimUsbKind::Generic);
  ASSERT_EQ(w.wire->connect(""), 0);
  w.instrument->InjectReply(Pattern(2000));
  w.instrument->InjectReply(Pattern(16, 5));
  std::vector<std::uint8_t> small(1999);
  // One byte short is enough for -14. The 2000 data bytes still have to be read off the pipe, or
  // the next receive would take them for a packet header.
  EXPECT_EQ(w.wire->receive(small.data(), 1999), -14);
  std::uint8_t next[16];
  ASSERT_EQ(w.wire->receive(next, 16), 16);
  EXPECT_EQ(std::vector<std::uint8_t>(next, next + 16), Pattern(16, 5));
}

TEST(GenericWire, AbandonedSizeQueryIsDiscardedAndFreesTheWire) {
  UsbTestRig rig;
  auto w = MakeWire(rig, SimUsbKind::Generic);
  ASSERT_EQ(w.wire->connect(""), 0);
  w.instrument->InjectReply(Pattern(5000));
  // The size query leaves 5000 bytes waiting and the wire reserved for this thread; discardPending
  // ends both.
  ASSERT_EQ(w.wire->receive(nullptr, 0), 5000);
  ASSERT_EQ(w.wire->discardPending(), 0);
  // Another thread can use the wire now, and gets its own reply.
  std::int32_t r = 0;
  std::vector<std::uint8_t> got(16);
  // The result is checked after the join, on the main thread. If the send fails, r stays 0 and the
  // check reports it.
  std::thread other([&] {
    auto command = Pattern(16);
    if (w.wire->send(command.data(), 16) == 0) {
      w.instrument->InjectReply(Pattern(16, 3));
      r = w.wire->receive(got.data(), 16);
    }
  });
  other.join();
  EXPECT_EQ(r, 16);
  EXPECT_EQ(got, Pattern(16, 3));
}

TEST(GenericWire, BadPacketsAndRefusalsGiveTheirCodes) {
  UsbTestRig rig;
  SimUsbConfig refuse;
  refuse.refuseLong = true;
  auto w = MakeWire(rig, SimUsbKind::Generic, refuse);
  ASSERT_EQ(w.wire->connect(""), 0);
  auto big = Pattern(100);
  // 100 bytes do not fit in one packet, so the message is announced first and the instrument turns
  // the announcement down.
  EXPECT_EQ(w.wire->send(big.data(), 100), -16);
  // An announcement has 60 payload bytes, of which 4 hold the data size, leaving 56 for the head.
  // A head of 57 is one too many, and it gives its own code even though this instrument would
  // refuse the announcement.
  std::uint8_t head[57] = {};
  EXPECT_EQ(w.wire->send(head, 57, big.data(), 100), -15);
  // A short message one byte off the size asked for.
  w.instrument->InjectReply(Pattern(20));
  std::uint8_t buf[64];
  EXPECT_EQ(w.wire->receive(buf, 21), -14);
}

TEST(GenericWire, DeviceLengthsAreBounded) {
  UsbTestRig rig;
  auto w = MakeWire(rig, SimUsbKind::Generic);
  ASSERT_EQ(w.wire->connect(""), 0);
  // A long announcement with a 56-byte head piece and 2 data bytes: the head
  // copy stops at the caller's capacity.
  std::vector<std::uint8_t> announce(64, 0xEE);
  // Type 11, sequence 1, length 60: 4 bytes of data size plus 56 bytes of head. The size in bytes
  // 4 to 7 has its high byte first and is 2 here.
  announce[0] = 11, announce[1] = 1, announce[2] = 0, announce[3] = 60;
  announce[4] = 0, announce[5] = 0, announce[6] = 0, announce[7] = 2;
  w.instrument->InjectRaw(2, announce);
  w.instrument->InjectRaw(2, {0x51, 0x52});
  std::uint8_t head[8];
  std::memset(head, 0xAB, sizeof head);
  std::uint8_t data[2];
  // Only 3 of the 56 head bytes are copied, so head[3] keeps its 0xAB fill. The result counts the
  // data bytes and leaves out the head.
  ASSERT_EQ(w.wire->receive(head, 3, data, 2), 2);
  EXPECT_EQ(head[2], 0xEE);
  EXPECT_EQ(head[3], 0xAB);
  EXPECT_EQ(data[1], 0x52);
  // A short message claiming more than a packet holds is refused.
  std::vector<std::uint8_t> bad(64, 0);
  // A packet has 64 - 4 = 60 payload bytes, so 61 cannot be true. The caller asks for 61 with room
  // for 64, which shows that the packet's limit decides and not the caller's buffer.
  bad[0] = 9, bad[3] = 61;
  w.instrument->InjectRaw(2, bad);
  std::uint8_t buf[64];
  EXPECT_EQ(w.wire->receive(buf, 61), -10);
  // So is a packet of a type no reply has.
  std::vector<std::uint8_t> odd(64, 0);
  // 13 is the type the host itself sends first when it connects.
  odd[0] = 13, odd[3] = 4;
  w.instrument->InjectRaw(2, odd);
  EXPECT_EQ(w.wire->receive(buf, 16), -10);
}

TEST(GenericWire, VersionAndTestMode) {
  UsbTestRig rig;
  SimUsbConfig cfg;
  cfg.version = {0x01, 0x2A, 0x00, 0x07};
  auto w = MakeWire(rig, SimUsbKind::Generic, cfg);
  ASSERT_EQ(w.wire->connect(""), 0);
  deviceID2 v{};
  ASSERT_EQ(w.wire->getVersion(&v), 0);
  EXPECT_EQ(v.bytes[1], 0x2A);
  EXPECT_EQ(v.bytes[3], 0x07);
  EXPECT_TRUE(w.wire->setTestMode(true));
  EXPECT_TRUE(w.instrument->TestMode());
  ASSERT_EQ(w.wire->getVersion(&v), 0);
  // Test mode is reported as a bit in byte 0 of the version, so the version has to be asked for
  // again after the switch.
  EXPECT_EQ(v.bytes[0] & PacketWire::kTestModeBit, PacketWire::kTestModeBit);
  EXPECT_TRUE(w.wire->setTestMode(false));
  EXPECT_FALSE(w.instrument->TestMode());
}

TEST(GenericWire, ConnectSendsVersionThenConfiguration) {
  UsbTestRig rig;
  auto w = MakeWire(rig, SimUsbKind::Generic);
  ASSERT_EQ(w.wire->connect("usb:9-9"), 0);  // not attached: the first device instead
  EXPECT_EQ(w.wire->devicePath(), "usb:1-1");
  auto writes = TransfersOf(w.instrument->Transcript(), true, 3);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].bytes[0], 13);
  ControlPacket c = ControlPacket::Decode(writes[1].bytes.data());
  EXPECT_EQ(c.type, 16);
  EXPECT_EQ(c.length, 6);
  EXPECT_EQ(c.payload[0], 0x00);  // 512, little-endian
  EXPECT_EQ(c.payload[1], 0x02);
  // 0x7FFF is 32767, the size of a full data chunk on this wire. These payload values have their
  // low byte first, unlike the length in the packet header.
  EXPECT_EQ(c.payload[2], 0xFF);
  EXPECT_EQ(c.payload[3], 0x7F);
  EXPECT_EQ(c.payload[4], 0);
  EXPECT_EQ(c.payload[5], 0);
  // The cast makes the expected number wrap from 255 to 0, as the one-byte field does.
  EXPECT_EQ(c.seq, static_cast<std::uint8_t>(writes[0].bytes[1] + 1));
}

TEST(GenericWire, ConnectFailures) {
  UsbTestRig rig;
  NaltoWinUsb none(rig.Backends().generic, rig.Backends().timings);
  // Nothing is attached yet, so no device is found and the code is -12; a device that is found but
  // fails its version query gives -10 below.
  EXPECT_EQ(none.connect(""), -12);
  SimUsbConfig silent;
  silent.failVersion = true;
  auto w = MakeWire(rig, SimUsbKind::Generic, silent);
  EXPECT_EQ(w.wire->connect(""), -10);
  // The failed connect released the device.
  EXPECT_EQ(rig.Bus().Enumerate().size(), 1u);
}

TEST(ControlCodeWire, ConnectSkipsBusyNamesAndStopsOnAFailedConfiguration) {
  UsbTestRig rig;
  const UsbBackends& b = rig.Backends();
  auto first = rig.AddControl(0);
  auto second = rig.AddControl(1);
  rig.Control().SetHeldElsewhere(rig.ControlName(0), true);
  NaltoWire32 wire(b.control, b.settings.controlDevicePrefix, b.timings);
  ASSERT_EQ(wire.connect(""), 0);
  EXPECT_EQ(wire.devicePath(), rig.ControlName(1));
  // This gives name 1 back, so a usable device exists during the next connect. The -12 there shows
  // that a failed configuration ends the search instead of moving on to it.
  wire.disconnect();

  SimUsbConfig bad;
  bad.failConfiguration = true;
  auto broken = rig.AddControl(2, bad);
  NaltoWire32 other(b.control, b.settings.controlDevicePrefix, b.timings);
  EXPECT_EQ(other.connect(rig.ControlName(2)), -12);
  // No version query went to a device whose configuration failed.
  EXPECT_TRUE(broken->Transcript().empty());
}
