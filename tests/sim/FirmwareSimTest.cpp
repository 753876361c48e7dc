// The firmware simulator driven with command bytes built by hand from the
// message layouts, its replies checked byte by byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "DataTypes.h"
#include "EmulatorBlocks.h"
#include "FirmwareSim.h"
#include "InstrumentModel.h"
#include "KeyIds.h"
#include "SystemVals.h"

namespace nalto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

std::uint32_t Be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint16_t Be16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// A command block: code, value byte, and parameter bytes from offset 4.
Bytes Cmd(std::uint8_t code, std::uint8_t value = 0, std::initializer_list<std::uint8_t> params = {},
          std::size_t size = 16) {
  Bytes b(size, 0);
  b[0] = code;
  b[1] = value;
  std::size_t i = 4;
  for (std::uint8_t p : params) b[i++] = p;
  return b;
}

// A block whose parameter bytes 0..3 hold a 32-bit value.
Bytes Cmd32(std::uint8_t code, std::uint32_t param0, std::size_t size = 16) {
  Bytes b = Cmd(code, 0, {}, size);
  Put32(b, 4, param0);
  return b;
}

// Message data: id at 4, 1 at 5, the payload length twice, payload, 16
// zero bytes.
Bytes MsgData(std::uint8_t id, std::size_t payload = 4) {
  Bytes b(32 + payload, 0);
  b[0] = 0x15;
  b[3] = 8;
  b[4] = id;
  b[5] = 1;
  Put16(b, 8, static_cast<std::uint32_t>(payload));
  Put16(b, 10, static_cast<std::uint32_t>(payload));
  return b;
}

Bytes Exchange(FirmwareSim& sim, const Bytes& msg) {
  sim.HostWrite(msg.data(), msg.size());
  Bytes reply;
  EXPECT_TRUE(sim.DeviceRead(reply, 2000ms)) << "no reply to 0x" << std::hex << int(msg[0]);
  return reply;
}

std::uint32_t ChunkPayload(const Bytes& r) {
  return (std::uint32_t{r[5]} << 16) | (std::uint32_t{r[6]} << 8) | r[7];
}

// The host value of a raw hardware word: the first wire byte stays least
// significant, the other three are big-endian.
std::int32_t RawWord(const std::uint8_t* b) {
  return static_cast<std::int32_t>(std::uint32_t{b[0]} | (std::uint32_t{b[3]} << 8) |
                                   (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[1]} << 24));
}

void Connect(FirmwareSim& sim) {
  ASSERT_EQ(Exchange(sim, Cmd(0x01, 0, {0x01, 0x2A}))[2], 0x40);
  ASSERT_EQ(Exchange(sim, Cmd(0x19))[2], 0x40);
}

void StartCollecting(FirmwareSim& sim) {
  Connect(sim);
  Bytes types = Cmd(0x69);
  Put32(types, 4, DATATYPE_RAWHWDATA);
  Exchange(sim, types);
  ASSERT_EQ(Exchange(sim, MsgData(0x10))[2], 0x40);
}

// Reads the selected object chunk by chunk: its payload bytes, the number
// of chunks, and checks that only the last carries EOF.
struct ObjectRead {
  Bytes payload;
  int chunks = 0;
};
ObjectRead ReadObject(FirmwareSim& sim, std::uint8_t counter = 0) {
  ObjectRead o;
  for (;;) {
    Bytes r = Exchange(sim, Cmd(0x64, counter));
    if (r.size() < 8) {
      ADD_FAILURE() << "short chunk";
      return o;
    }
    EXPECT_EQ(ChunkPayload(r), r.size() - 8);
    o.payload.insert(o.payload.end(), r.begin() + 8, r.end());
    ++o.chunks;
    if (r[2] == 0x44) return o;
    EXPECT_EQ(r[2], 0x40);
    if (o.chunks > 100000) {
      ADD_FAILURE() << "no end of object";
      return o;
    }
  }
}

// The value list in a packed image.
struct Parsed {
  SystemVals list;
  explicit Parsed(const Bytes& image) {
    list.SetFromPacked(image.data(), static_cast<std::int32_t>(image.size()));
  }
  std::int32_t Int(std::uint32_t key) {
    std::int32_t v = -12345;
    EXPECT_EQ(list.GetInt(key, &v), 0) << std::hex << key;
    return v;
  }
  std::string Text(std::uint32_t key) {
    const char* s = "";
    EXPECT_EQ(list.GetString(key, &s), 0) << std::hex << key;
    return s;
  }
};

// Takes the next scan: its header reply, its raw words and its MetaVals.
struct ScanRead {
  Bytes header;
  std::vector<std::int32_t> words;
  Bytes meta;
};
ScanRead ReadScan(FirmwareSim& sim) {
  ScanRead s;
  s.header = Exchange(sim, Cmd(0x60));
  EXPECT_EQ(s.header.size(), 48u);
  if (s.header.size() != 48 || s.header[2] != 0x40) return s;
  Bytes info = Exchange(sim, Cmd32(0x62, DATATYPE_RAWHWDATA));
  EXPECT_EQ(info[2], 0x40);
  EXPECT_EQ(Be32(info, 8), 4u);
  EXPECT_EQ(Be32(info, 12), SUBTYPE_SINGLET);
  ObjectRead raw = ReadObject(sim);
  EXPECT_EQ(raw.payload.size(), std::size_t{Be32(info, 4)} * 4);
  for (std::size_t i = 0; i + 4 <= raw.payload.size(); i += 4) s.words.push_back(RawWord(&raw.payload[i]));
  EXPECT_EQ(Exchange(sim, Cmd(0x63))[2], 0x40);
  Bytes mi = Exchange(sim, Cmd32(0x62, DATATYPE_METAVALS));
  EXPECT_EQ(mi[2], 0x40);
  EXPECT_EQ(Be32(mi, 8), 1u);
  s.meta = ReadObject(sim).payload;
  EXPECT_EQ(s.meta.size(), Be32(mi, 4));
  EXPECT_EQ(Exchange(sim, Cmd(0x63))[2], 0x40);
  EXPECT_EQ(Exchange(sim, Cmd(0x61))[2], 0x40);
  return s;
}

std::vector<std::int32_t> Block(std::int32_t i) {
  auto w = EmulatorBlocks::Block(i);
  return {w.begin(), w.end()};
}

TEST(FirmwareSimTest, ConnectAnswersVersionAndFlags) {
  struct Case {
    std::uint16_t version, flags;
  };
  for (Case c : {Case{0x012A, 0}, Case{0x0129, 0x8001}}) {
    FirmwareSimConfig cfg;
    cfg.commandVersion = c.version;
    cfg.connectFlags = c.flags;
    FirmwareSim sim(cfg);
    EXPECT_EQ(Exchange(sim, Cmd(0x19))[2], 0x41) << "post-connect before connect";
    Bytes r = Exchange(sim, Cmd(0x01, 0, {0x01, 0x2A}));
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(r[0], 0x01);
    EXPECT_EQ(r[2], 0x40);
    EXPECT_EQ(Be16(r, 4), c.version);
    EXPECT_EQ(Be16(r, 6), c.flags);
    EXPECT_TRUE(sim.Connected());
    EXPECT_EQ(Exchange(sim, Cmd(0x19))[2], 0x40);
    Bytes t = Exchange(sim, Cmd(0x68));
    EXPECT_EQ(Be32(t, 4), DATATYPE_RAWHWDATA);
    EXPECT_EQ(Be32(t, 8), 0u);
    EXPECT_EQ(Exchange(sim, Cmd(0x10))[2], 0x40);
    EXPECT_EQ(Exchange(sim, Cmd(0x02))[2], 0x40);
    EXPECT_FALSE(sim.Connected());
  }
}

TEST(FirmwareSimTest, ValueListsCarryTheEmulatedIdentityAndSettings) {
  FirmwareSim sim;
  Connect(sim);
  Bytes sys = Exchange(sim, Cmd32(0x18, DATATYPE_SYSTEMVALS));
  ASSERT_GE(sys.size(), 8u);
  EXPECT_EQ(sys[2], 0x40);
  EXPECT_EQ(ChunkPayload(sys), sys.size() - 8);
  Parsed s(Bytes(sys.begin() + 8, sys.end()));
  EXPECT_EQ(s.Text(SYSKEY_DISPLAY_NAME), "Emulator_1");
  EXPECT_EQ(s.Int(SYSKEY_FW_VER), 0x201);
  EXPECT_EQ(s.Int(SYSKEY_HW_INSTR_TYPE), 1);

  Bytes metaCmd = Cmd32(0x18, DATATYPE_METAVALS);
  metaCmd[1] = 0x37;
  Bytes meta = Exchange(sim, metaCmd);
  EXPECT_EQ(sim.LastScanCounterByte(), 0x37);
  Parsed m(Bytes(meta.begin() + 8, meta.end()));
  EXPECT_EQ(m.Int(MKEY_HW_IRGAIN), 222);
  EXPECT_EQ(m.Int(MKEY_GEN_COADD_COUNT), 140);

  Bytes other = Exchange(sim, Cmd32(0x18, 0x400));
  EXPECT_NE(other[2], 0x40);
  EXPECT_EQ(ChunkPayload(other), 0u);
  EXPECT_EQ(other.size(), 8u);
}

TEST(FirmwareSimTest, ScansCarryTheModelledRawBlocksAndTheirMetadata) {
  for (std::uint16_t version : {0x012A, 0x0129}) {
    FirmwareSimConfig cfg;
    cfg.commandVersion = version;
    FirmwareSim sim(cfg);
    Connect(sim);
    EXPECT_EQ(Exchange(sim, Cmd(0x60))[2], 0x43) << "no scan before a collection";
    StartCollecting(sim);
    EXPECT_TRUE(sim.Collecting());
    for (std::int32_t n = 0; n < 3; ++n) {
      ScanRead s = ReadScan(sim);
      ASSERT_EQ(s.header[2], 0x40);
      EXPECT_EQ(Be32(s.header, 4), static_cast<std::uint32_t>(n));
      EXPECT_EQ(Be32(s.header, 8), DATATYPE_RAWHWDATA | DATATYPE_METAVALS);
      EXPECT_EQ(Be32(s.header, 12), 0u);
      EXPECT_EQ(s.header[40] != 0, version >= 0x012A);
      // The two recordings in turn, as the emulated instrument replays them.
      EXPECT_EQ(s.words, Block(n % 2)) << "scan " << n;
      Parsed meta(s.meta);
      EXPECT_EQ(meta.Int(MKEY_HW_IRGAIN), 222);
      EXPECT_EQ(meta.Int(MKEY_GEN_SCAN_NUM), n);
      EXPECT_EQ(meta.Int(MKEY_HW_SYSTEM_STATUS_0), 0);
    }
    EXPECT_EQ(sim.ScansReleased(), 3u);
    EXPECT_EQ(Exchange(sim, MsgData(0x11))[2], 0x40);
    EXPECT_FALSE(sim.Collecting());
    EXPECT_EQ(Exchange(sim, Cmd(0x60))[2], 0x43);
  }
}

TEST(FirmwareSimTest, ObjectsAreSplitIntoChunksOfTheSetSize) {
  const std::uint32_t total = EmulatorBlocks::kWordCount * 4;
  struct Case {
    std::uint32_t chunkSize;
    std::uint32_t room;  // payload of a full chunk
  };
  for (Case c : {Case{4, 4}, Case{1002, 1000}, Case{1u << 20, total}}) {
    FirmwareSimConfig cfg;
    cfg.chunkSize = c.chunkSize;
    FirmwareSim sim(cfg);
    StartCollecting(sim);
    ASSERT_EQ(Exchange(sim, Cmd(0x60))[2], 0x40);
    Bytes info = Exchange(sim, Cmd32(0x62, DATATYPE_RAWHWDATA));
    ASSERT_EQ(Be32(info, 4) * 4, total);
    Bytes first = Exchange(sim, Cmd(0x64));
    EXPECT_EQ(ChunkPayload(first), std::min(c.room, total));
    EXPECT_EQ(first[2] == 0x44, c.room >= total) << "EOF on the first chunk only for one chunk";
    ObjectRead rest = first[2] == 0x44 ? ObjectRead{} : ReadObject(sim);
    EXPECT_EQ(1 + rest.chunks, static_cast<int>((total + c.room - 1) / c.room));
    EXPECT_EQ(ChunkPayload(first) + rest.payload.size(), total);
  }
}

TEST(FirmwareSimTest, PaddedRawBlocksAndSampleShuttle) {
  FirmwareSimConfig cfg;
  cfg.rawPadWords = 3;
  cfg.sample = SimSample::Polystyrene;
  FirmwareSim sim(cfg);
  StartCollecting(sim);
  EXPECT_FALSE(sim.FilmInBeam());
  ScanRead bk = ReadScan(sim);
  ASSERT_EQ(bk.words.size(), EmulatorBlocks::kWordCount + 3);
  EXPECT_EQ(std::vector<std::int32_t>(bk.words.begin(), bk.words.end() - 3), Block(0));
  for (std::size_t i = bk.words.size() - 3; i < bk.words.size(); ++i) EXPECT_EQ(bk.words[i], -1);

  // The film goes in for a sample collection (message or collect mode) and
  // out for a background.
  EXPECT_EQ(Exchange(sim, MsgData(0x21, 1))[2], 0x40);
  EXPECT_TRUE(sim.FilmInBeam());
  ScanRead sample = ReadScan(sim);
  InstrumentModel::Config mc = EmulatorBlocks::BlockConfig(1);
  mc.sample = BeamSample::Polystyrene;
  InstrumentModel film(mc);
  EXPECT_EQ(std::vector<std::int32_t>(sample.words.begin(), sample.words.end() - 3), film.Words());
  EXPECT_EQ(Exchange(sim, MsgData(0x20, 1))[2], 0x40);
  EXPECT_FALSE(sim.FilmInBeam());
  sim.SetIntValue(MKEY_GEN_COLLECT_MODE, 0);
  Bytes mode = Cmd32(0xB3, MKEY_GEN_COLLECT_MODE, 48);
  Put16(mode, 8, 4);
  Put32(mode, 16, 10);
  EXPECT_EQ(Exchange(sim, mode)[2], 0x40);
  EXPECT_TRUE(sim.FilmInBeam());
}

TEST(FirmwareSimTest, MessageDataIsChecked) {
  FirmwareSim sim;
  Connect(sim);
  Bytes ragged = MsgData(0x10);
  Put16(ragged, 10, 5);  // the two lengths differ
  EXPECT_EQ(Exchange(sim, ragged)[2], 0x41);
  Bytes longer = MsgData(0x10);
  longer.push_back(0);  // not 32 + length bytes
  EXPECT_EQ(Exchange(sim, longer)[2], 0x41);
  EXPECT_EQ(Exchange(sim, MsgData(0x33))[2], 0x45);
  EXPECT_FALSE(sim.Collecting());
  EXPECT_EQ(Exchange(sim, MsgData(0x10))[2], 0x40);
  EXPECT_TRUE(sim.Collecting());
  // Disconnecting ends the collection and refuses a new start.
  EXPECT_EQ(Exchange(sim, Cmd(0x02))[2], 0x40);
  EXPECT_FALSE(sim.Collecting());
  EXPECT_EQ(Exchange(sim, MsgData(0x10))[2], 0x41);
  EXPECT_EQ(Exchange(sim, Cmd(0x60))[2], 0x41);
}

TEST(FirmwareSimTest, ScanTransferOutOfOrderIsRefused) {
  FirmwareSim sim;
  StartCollecting(sim);
  EXPECT_EQ(Exchange(sim, Cmd(0x61))[2], 0x41) << "release without a scan out";
  EXPECT_EQ(Exchange(sim, Cmd32(0x62, DATATYPE_RAWHWDATA))[2], 0x46);
  ASSERT_EQ(Exchange(sim, Cmd(0x60))[2], 0x40);
  EXPECT_EQ(Exchange(sim, Cmd(0x63))[2], 0x41) << "release without an object";
  Bytes none = Exchange(sim, Cmd(0x64));
  EXPECT_EQ(none[2], 0x46);
  EXPECT_EQ(ChunkPayload(none), 0u);
  Bytes coadd = Cmd32(0x62, DATATYPE_RAWHWDATA);
  coadd[11] = 1;
  EXPECT_NE(Exchange(sim, coadd)[2], 0x40) << "no coadd of raw data";
  EXPECT_NE(Exchange(sim, Cmd32(0x62, DATATYPE_SBEAM))[2], 0x40);
  // The scan out is answered again until released.
  Bytes again = Exchange(sim, Cmd(0x60));
  EXPECT_EQ(Be32(again, 4), 0u);
  EXPECT_EQ(Exchange(sim, Cmd(0x61))[2], 0x40);
  EXPECT_EQ(Be32(Exchange(sim, Cmd(0x60)), 4), 1u);
}

TEST(FirmwareSimTest, ReplyFaults) {
  FirmwareSim sim;
  sim.FailNextReply(0x41, 0x01);
  EXPECT_EQ(Exchange(sim, Cmd(0x10))[2], 0x40) << "aimed at another command";
  EXPECT_EQ(Exchange(sim, Cmd(0x01, 0, {0x01, 0x2A}))[2], 0x41);
  EXPECT_EQ(Exchange(sim, Cmd(0x01, 0, {0x01, 0x2A}))[2], 0x40) << "once only";
  sim.TruncateNextReply(10);
  EXPECT_EQ(Exchange(sim, Cmd(0x19)).size(), 10u);
  sim.PadNextReply(5);
  EXPECT_EQ(Exchange(sim, Cmd(0x19)).size(), 21u);
  sim.SetNextPayloadLength(0xFFFFFF);
  Bytes vl = Exchange(sim, Cmd32(0x18, DATATYPE_SYSTEMVALS));
  EXPECT_EQ(ChunkPayload(vl), 0xFFFFFFu);
  EXPECT_LT(vl.size(), 10000u);

  // Silence: the command is handled, its reply never comes.
  sim.SilenceReplies(1);
  sim.HostWrite(Cmd(0x10).data(), 16);
  Bytes r;
  EXPECT_FALSE(sim.DeviceRead(r, 20ms));
  EXPECT_EQ(Exchange(sim, Cmd(0x10))[2], 0x40);

  // Delay: the reply is late, then there.
  sim.SetReplyDelay(150ms);
  sim.HostWrite(Cmd(0x10).data(), 16);
  EXPECT_FALSE(sim.DeviceRead(r, 10ms));
  EXPECT_TRUE(sim.DeviceRead(r, 2000ms));
  sim.SetReplyDelay(0ms);

  // A dropped link loses what is written and fails reads; the firmware's
  // state survives it.
  sim.DropLink();
  EXPECT_FALSE(sim.LinkUp());
  sim.HostWrite(Cmd(0x02).data(), 16);
  EXPECT_FALSE(sim.DeviceRead(r, 10ms));
  EXPECT_TRUE(sim.Connected());
  sim.RestoreLink();
  EXPECT_EQ(Exchange(sim, Cmd(0x10))[2], 0x40);

  sim.Interrupt();
  sim.HostWrite(Cmd(0x10).data(), 16);
  EXPECT_FALSE(sim.DeviceRead(r, 1000ms));
  sim.ClearInterrupt();
  EXPECT_TRUE(sim.DeviceRead(r, 1000ms));
}

TEST(FirmwareSimTest, ScanFaults) {
  FirmwareSim sim;
  StartCollecting(sim);
  sim.BusyPolls(2);
  EXPECT_EQ(Exchange(sim, Cmd(0x60))[2], 0x43);
  EXPECT_EQ(Exchange(sim, Cmd(0x60))[2], 0x43);
  ASSERT_EQ(Exchange(sim, Cmd(0x60))[2], 0x40);
  sim.SetNextElementSize(2);
  Bytes info = Exchange(sim, Cmd32(0x62, DATATYPE_RAWHWDATA));
  EXPECT_EQ(Be32(info, 8), 2u);
  EXPECT_EQ(ReadObject(sim).payload.size(), std::size_t{Be32(info, 4)} * 2);
  EXPECT_EQ(Exchange(sim, Cmd(0x61))[2], 0x40);

  sim.SetSystemStatus(0x10);
  sim.SetSamplingTechnology(7);
  ScanRead s = ReadScan(sim);
  Parsed meta(s.meta);
  EXPECT_EQ(meta.Int(MKEY_HW_SYSTEM_STATUS_0), 0x10);
  EXPECT_EQ(meta.Int(MKEY_HW_SPL_TECHNOLOGY), 7);

  sim.HoldScans(true);
  EXPECT_EQ(Exchange(sim, Cmd(0x60))[2], 0x43);
  sim.HoldScans(false);
  EXPECT_EQ(Exchange(sim, Cmd(0x60))[2], 0x40);
}

TEST(FirmwareSimTest, ScanIntervalPacesTheScans) {
  FirmwareSimConfig cfg;
  cfg.scanIntervalMs = 300;
  FirmwareSim sim(cfg);
  StartCollecting(sim);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(ReadScan(sim).header[2], 0x40) << "the first scan is ready at once";
  EXPECT_EQ(Exchange(sim, Cmd(0x60))[2], 0x43);
  while (Exchange(sim, Cmd(0x60))[2] == 0x43) {
    std::this_thread::sleep_for(5ms);
    ASSERT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

}  // namespace
}  // namespace nalto
