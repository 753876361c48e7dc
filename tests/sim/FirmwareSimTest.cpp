// The firmware simulator driven with command bytes built by hand from the
// message layouts, its replies checked byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nalto/DataTypes.h>
#include "EmulatorBlocks.h"
#include "FirmwareSim.h"
#include "InstrumentModel.h"
#include <nalto/KeyIds.h>
#include <nalto/SystemVals.h>

namespace nalto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Reads four big-endian bytes, so 00 00 01 2A gives 0x012A. Nothing checks the bounds: b must hold
// at least at + 4 bytes, or the read is undefined.
std::uint32_t Be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}
// The shift works in int and the cast brings the result back to 16 bits, so 80 01 gives 0x8001.
std::uint16_t Be16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
// Overwrites four bytes in place, most significant first: i = 0 shifts by 24, i = 3 by 0. The
// vector is not grown, so it must already reach at + 4.
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// Takes a 32-bit value so that callers can pass lengths directly. The low 16 bits are stored and
// the rest is dropped.
void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// A command block: code, value byte, and parameter bytes from offset 4.
Bytes Cmd(std::uint8_t code, std::uint8_t value = 0, std::initializer_list<std::uint8_t> params = {},
          std::size_t size = 16) {
  // The block starts out as zeros, so parameters a caller leaves out go over the wire as 0.
  Bytes b(size, 0);
  b[0] = code;
  b[1] = value;
  std::size_t i = 4;
  // Parameters must fit behind the four head bytes: at most 12 for the default 16-byte block,
  // since the index is not checked.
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
  // 16 head bytes, the payload and the 16 trailing bytes make 32 + payload, so the default message
  // is 36 bytes long. The payload itself stays zero.
  Bytes b(32 + payload, 0);
  b[0] = 0x15;
  b[3] = 8;
  b[4] = id;
  b[5] = 1;
  Put16(b, 8, static_cast<std::uint32_t>(payload));
  Put16(b, 10, static_cast<std::uint32_t>(payload));
  return b;
}

// Sends one message and takes one reply, waiting up to two seconds. Replies are matched by order
// alone, so a test that writes directly must also read its late reply, or the next Exchange would
// receive it. A timeout is recorded with EXPECT because an ASSERT cannot be used in a function
// that returns a value.
Bytes Exchange(FirmwareSim& sim, const Bytes& msg) {
  sim.HostWrite(msg.data(), msg.size());
  Bytes reply;
  EXPECT_TRUE(sim.DeviceRead(reply, 2000ms)) << "no reply to 0x" << std::hex << int(msg[0]);
  return reply;
}

// The 24-bit payload length at bytes 5 to 7 of a chunk or value list reply. The payload itself
// starts at byte 8, so an intact reply is 8 bytes longer than this.
std::uint32_t ChunkPayload(const Bytes& r) {
  return (std::uint32_t{r[5]} << 16) | (std::uint32_t{r[6]} << 8) | r[7];
}

// The host value of a raw hardware word: the first wire byte stays least
// significant, the other three are big-endian.
std::int32_t RawWord(const std::uint8_t* b) {
  // Wire bytes 01 02 03 04 give 0x02030401. The word is put together unsigned and cast at the end,
  // so four FF bytes become -1.
  return static_cast<std::int32_t>(std::uint32_t{b[0]} | (std::uint32_t{b[3]} << 8) |
                                   (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[1]} << 24));
}

// Opens a session in the required order: 0x19 is refused until 0x01 has succeeded. An ASSERT here
// leaves this helper but not the calling test, which goes on with the failure recorded.
void Connect(FirmwareSim& sim) {
  ASSERT_EQ(Exchange(sim, Cmd(0x01, 0, {0x01, 0x2A}))[2], 0x40);
  ASSERT_EQ(Exchange(sim, Cmd(0x19))[2], 0x40);
}

// Connects, selects raw data as the collected type with 0x69, then starts the collection with
// message 0x10. A caller may already be connected, as connecting again is accepted.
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
// Repeats 0x64 until a chunk has status 0x44, appending each payload. An object must have been
// selected with 0x62 first. The counter is sent as the value byte of each request.
ObjectRead ReadObject(FirmwareSim& sim, std::uint8_t counter = 0) {
  ObjectRead o;
  for (;;) {
    Bytes r = Exchange(sim, Cmd(0x64, counter));
    // Without this check a reply cut short or missing would be indexed past its end below.
    if (r.size() < 8) {
      ADD_FAILURE() << "short chunk";
      return o;
    }
    EXPECT_EQ(ChunkPayload(r), r.size() - 8);
    // The payload is added before the status is tested because the closing 0x44 chunk carries data
    // too.
    o.payload.insert(o.payload.end(), r.begin() + 8, r.end());
    ++o.chunks;
    if (r[2] == 0x44) return o;
    EXPECT_EQ(r[2], 0x40);
    // Ends the loop if the simulator keeps answering 0x40, so that a lost end marker fails the
    // test instead of hanging it.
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
    // An unlikely start value: if GetInt fails without storing, the caller's comparison fails as
    // well instead of matching a stray 0.
    std::int32_t v = -12345;
    EXPECT_EQ(list.GetInt(key, &v), 0) << std::hex << key;
    return v;
  }
  std::string Text(std::uint32_t key) {
    // Starts non-null because the return builds a std::string from it, which is undefined for a
    // null pointer.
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
// Runs one whole transfer: 0x60 takes the scan, 0x62 selects an object, 0x64 reads it, 0x63
// releases it, and 0x61 releases the scan after both objects. Without that last step the next 0x60
// would answer with the same scan again.
ScanRead ReadScan(FirmwareSim& sim) {
  ScanRead s;
  s.header = Exchange(sim, Cmd(0x60));
  EXPECT_EQ(s.header.size(), 48u);
  // With no scan to take, just the header is filled in. Callers check its status byte before they
  // rely on the words or the MetaVals.
  if (s.header.size() != 48 || s.header[2] != 0x40) return s;
  Bytes info = Exchange(sim, Cmd32(0x62, DATATYPE_RAWHWDATA));
  EXPECT_EQ(info[2], 0x40);
  EXPECT_EQ(Be32(info, 8), 4u);
  EXPECT_EQ(Be32(info, 12), SUBTYPE_SINGLET);
  ObjectRead raw = ReadObject(sim);
  // The 0x62 reply gives the element count at 4 and the element size at 8, so the bytes read must
  // be count times 4.
  EXPECT_EQ(raw.payload.size(), std::size_t{Be32(info, 4)} * 4);
  // The bound i + 4 leaves out an incomplete last word, so RawWord stays within the payload.
  for (std::size_t i = 0; i + 4 <= raw.payload.size(); i += 4) s.words.push_back(RawWord(&raw.payload[i]));
  EXPECT_EQ(Exchange(sim, Cmd(0x63))[2], 0x40);
  Bytes mi = Exchange(sim, Cmd32(0x62, DATATYPE_METAVALS));
  EXPECT_EQ(mi[2], 0x40);
  // MetaVals have one-byte elements, so the count at 4 is also the length in bytes that is
  // compared below.
  EXPECT_EQ(Be32(mi, 8), 1u);
  s.meta = ReadObject(sim).payload;
  EXPECT_EQ(s.meta.size(), Be32(mi, 4));
  EXPECT_EQ(Exchange(sim, Cmd(0x63))[2], 0x40);
  EXPECT_EQ(Exchange(sim, Cmd(0x61))[2], 0x40);
  return s;
}

// Copies the modelled block into a vector so that it can be compared directly with the words of a
// ScanRead.
std::vector<std::int32_t> Block(std::int32_t i) {
  auto w = EmulatorBlocks::Block(i);
  return {w.begin(), w.end()};
}

TEST(FirmwareSimTest, ConnectAnswersVersionAndFlags) {
  struct Case {
    std::uint16_t version, flags;
  };
  // The host sends 0x012A in both cases. The second case answers 0x0129, which shows that the
  // reply carries the configured version and is not an echo.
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
    // No type was selected with 0x69 here, so this is the default selection: raw data.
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
  // The value byte of a MetaVals request is kept by the simulator as the scan counter byte, which
  // is read back below.
  metaCmd[1] = 0x37;
  Bytes meta = Exchange(sim, metaCmd);
  EXPECT_EQ(sim.LastScanCounterByte(), 0x37);
  Parsed m(Bytes(meta.begin() + 8, meta.end()));
  EXPECT_EQ(m.Int(MKEY_HW_IRGAIN), 222);
  EXPECT_EQ(m.Int(MKEY_GEN_COADD_COUNT), 140);

  // A type with no value list gets a bare 8-byte head with payload length 0 and a status other
  // than 0x40.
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
      // Scans are numbered from 0 within a collection. The header and MKEY_GEN_SCAN_NUM in the
      // MetaVals must agree.
      EXPECT_EQ(Be32(s.header, 4), static_cast<std::uint32_t>(n));
      EXPECT_EQ(Be32(s.header, 8), DATATYPE_RAWHWDATA | DATATYPE_METAVALS);
      EXPECT_EQ(Be32(s.header, 12), 0u);
      // Byte 40 of the header is filled in from command version 0x012A on and stays 0 for 0x0129.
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
    // Still connected but no longer collecting, so the answer is 0x43, as before the start. After
    // a disconnect it would be 0x41.
    EXPECT_EQ(Exchange(sim, Cmd(0x60))[2], 0x43);
  }
}

TEST(FirmwareSimTest, ObjectsAreSplitIntoChunksOfTheSetSize) {
  const std::uint32_t total = EmulatorBlocks::kWordCount * 4;
  struct Case {
    std::uint32_t chunkSize;
    std::uint32_t room;  // payload of a full chunk
  };
  // A chunk holds whole 4-byte elements, so a size of 1002 leaves room for 1000 bytes. The last
  // case is meant to take the whole object in one chunk.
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
    // If the first chunk already ended the object, there is nothing left to read, and the count
    // below is 1 + 0.
    ObjectRead rest = first[2] == 0x44 ? ObjectRead{} : ReadObject(sim);
    // Division rounded up: an object of 2500 bytes with room for 1000 needs (2500 + 999) / 1000 =
    // 3 chunks.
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
  // Must hold before the iterator arithmetic below, which steps back three words from the end.
  ASSERT_EQ(bk.words.size(), EmulatorBlocks::kWordCount + 3);
  EXPECT_EQ(std::vector<std::int32_t>(bk.words.begin(), bk.words.end() - 3), Block(0));
  // The padding follows the block, and each padding word arrives as -1.
  for (std::size_t i = bk.words.size() - 3; i < bk.words.size(); ++i) EXPECT_EQ(bk.words[i], -1);

  // The film goes in for a sample collection (message or collect mode) and
  // out for a background.
  EXPECT_EQ(Exchange(sim, MsgData(0x21, 1))[2], 0x40);
  EXPECT_TRUE(sim.FilmInBeam());
  ScanRead sample = ReadScan(sim);
  // This is the second scan of the collection, so the expected words come from the configuration
  // of recording 1, with the film added to the beam.
  InstrumentModel::Config mc = EmulatorBlocks::BlockConfig(1);
  mc.sample = BeamSample::Polystyrene;
  InstrumentModel film(mc);
  EXPECT_EQ(std::vector<std::int32_t>(sample.words.begin(), sample.words.end() - 3), film.Words());
  EXPECT_EQ(Exchange(sim, MsgData(0x20, 1))[2], 0x40);
  EXPECT_FALSE(sim.FilmInBeam());
  sim.SetIntValue(MKEY_GEN_COLLECT_MODE, 0);
  // Writing the collect mode moves the film too: length 4 at byte 8, value 10 from byte 16. The
  // film was out after message 0x20, so this write alone accounts for its being in the beam at the
  // end.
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
  // A well-formed message with an ID the simulator does not handle gets 0x45, which tells it apart
  // from the malformed ones answered with 0x41.
  EXPECT_EQ(Exchange(sim, MsgData(0x33))[2], 0x45);
  EXPECT_FALSE(sim.Collecting());
  EXPECT_EQ(Exchange(sim, MsgData(0x10))[2], 0x40);
  EXPECT_TRUE(sim.Collecting());
  // A new connect ends the collection of the session before.
  ASSERT_EQ(Exchange(sim, Cmd(0x60))[2], 0x40);
  EXPECT_EQ(Exchange(sim, Cmd(0x01, 0, {0x01, 0x2A}))[2], 0x40);
  EXPECT_FALSE(sim.Collecting());
  EXPECT_EQ(sim.ScansQueued(), 0u);
  EXPECT_EQ(Exchange(sim, Cmd(0x60))[2], 0x43);
  // The connect command alone is enough to start a collection; 0x19 was not sent again in this
  // session.
  EXPECT_EQ(Exchange(sim, MsgData(0x10))[2], 0x40);
  // Disconnecting ends the collection and refuses a new start.
  EXPECT_EQ(Exchange(sim, Cmd(0x02))[2], 0x40);
  EXPECT_FALSE(sim.Collecting());
  EXPECT_EQ(Exchange(sim, MsgData(0x10))[2], 0x41);
  // Without a connection the refusal is 0x41, not the 0x43 that means no scan is ready.
  EXPECT_EQ(Exchange(sim, Cmd(0x60))[2], 0x41);
}

TEST(FirmwareSimTest, ScanTransferOutOfOrderIsRefused) {
  FirmwareSim sim;
  StartCollecting(sim);
  EXPECT_EQ(Exchange(sim, Cmd(0x61))[2], 0x41) << "release without a scan out";
  EXPECT_EQ(Exchange(sim, Cmd32(0x62, DATATYPE_RAWHWDATA))[2], 0x46);
  // With a scan out, the refusals that follow are due to the missing object and no longer to the
  // missing scan.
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
  // Still scan 0, because taking it twice does not advance the queue. Only after the release below
  // does 0x60 answer with scan 1.
  EXPECT_EQ(Be32(again, 4), 0u);
  EXPECT_EQ(Exchange(sim, Cmd(0x61))[2], 0x40);
  EXPECT_EQ(Be32(Exchange(sim, Cmd(0x60)), 4), 1u);
}

TEST(FirmwareSimTest, ReplyFaults) {
  FirmwareSim sim;
  // The fault waits for its command: the 0x10 sent next passes untouched, the first 0x01 fails and
  // uses the fault up.
  sim.FailNextReply(0x41, 0x01);
  EXPECT_EQ(Exchange(sim, Cmd(0x10))[2], 0x40) << "aimed at another command";
  EXPECT_EQ(Exchange(sim, Cmd(0x01, 0, {0x01, 0x2A}))[2], 0x41);
  EXPECT_EQ(Exchange(sim, Cmd(0x01, 0, {0x01, 0x2A}))[2], 0x40) << "once only";
  sim.TruncateNextReply(10);
  EXPECT_EQ(Exchange(sim, Cmd(0x19)).size(), 10u);
  sim.PadNextReply(5);
  EXPECT_EQ(Exchange(sim, Cmd(0x19)).size(), 21u);
  // Changes the length field and not the data, so the reply claims 0xFFFFFF bytes, the largest
  // 24-bit value, while staying small.
  sim.SetNextPayloadLength(0xFFFFFF);
  Bytes vl = Exchange(sim, Cmd32(0x18, DATATYPE_SYSTEMVALS));
  EXPECT_EQ(ChunkPayload(vl), 0xFFFFFFu);
  EXPECT_LT(vl.size(), 10000u);

  // Silence: the command is handled, its reply never comes.
  sim.SilenceReplies(1);
  // Written directly because Exchange would report the missing reply as a failure.
  sim.HostWrite(Cmd(0x10).data(), 16);
  Bytes r;
  EXPECT_FALSE(sim.DeviceRead(r, 20ms));
  EXPECT_EQ(Exchange(sim, Cmd(0x10))[2], 0x40);

  // Delay: the reply is late, then there.
  sim.SetReplyDelay(150ms);
  sim.HostWrite(Cmd(0x10).data(), 16);
  EXPECT_FALSE(sim.DeviceRead(r, 10ms));
  // This read also clears the late reply away; left waiting, it would be taken as the answer to
  // the next exchange.
  EXPECT_TRUE(sim.DeviceRead(r, 2000ms));
  sim.SetReplyDelay(0ms);

  // A dropped link loses what is written and fails reads; the firmware's
  // state survives it.
  sim.DropLink();
  EXPECT_FALSE(sim.LinkUp());
  // 0x02 would disconnect if it arrived. Connected() staying true below shows that the command was
  // lost with the link.
  sim.HostWrite(Cmd(0x02).data(), 16);
  EXPECT_FALSE(sim.DeviceRead(r, 10ms));
  EXPECT_TRUE(sim.Connected());
  sim.RestoreLink();
  EXPECT_EQ(Exchange(sim, Cmd(0x10))[2], 0x40);

  // An interrupt makes a read fail even though a reply is due. The reply is kept, and the read
  // after ClearInterrupt gets it.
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
  // The element size and the data change together: the reply says 2, and the object then has count
  // times 2 bytes instead of count times 4.
  sim.SetNextElementSize(2);
  Bytes info = Exchange(sim, Cmd32(0x62, DATATYPE_RAWHWDATA));
  EXPECT_EQ(Be32(info, 8), 2u);
  EXPECT_EQ(ReadObject(sim).payload.size(), std::size_t{Be32(info, 4)} * 2);
  // The object was not released with 0x63 first; releasing the scan is accepted all the same.
  EXPECT_EQ(Exchange(sim, Cmd(0x61))[2], 0x40);

  // Both values are set before the scan is taken, so they show up in that scan's MetaVals.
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
  // Taken after the collection has started. The 300 ms bound at the end therefore needs a wait
  // that does not count from the start of the collection.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(ReadScan(sim).header[2], 0x40) << "the first scan is ready at once";
  EXPECT_EQ(Exchange(sim, Cmd(0x60))[2], 0x43);
  while (Exchange(sim, Cmd(0x60))[2] == 0x43) {
    std::this_thread::sleep_for(5ms);
    // Ends the polling after ten seconds if the second scan does not come.
    ASSERT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

// A 48-byte value block: key or ID at 4, length at 8, value from 16.
Bytes ValueBlock(std::uint8_t code, std::uint32_t key, const Bytes& value, std::uint32_t len) {
  Bytes b = Cmd32(code, key, 48);
  // The length is passed separately from the value, so a test can claim one that does not match
  // the bytes.
  Put16(b, 8, len);
  // Copies at most 32 bytes, which from offset 16 ends exactly at the 48-byte block's end.
  std::copy(value.begin(),
            value.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(value.size(), 32)),
            b.begin() + 16);
  return b;
}

TEST(FirmwareSimTest, HardwareValuesInWireForm) {
  FirmwareSim sim;
  Bytes name = Exchange(sim, Cmd32(0xB2, SYSKEY_DISPLAY_NAME, 48));
  ASSERT_EQ(name.size(), 48u);
  // The length of a text counts its terminator: ten characters of "Emulator_1" plus one zero byte.
  EXPECT_EQ(Be16(name, 8), 11u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&name[16])), "Emulator_1");
  Bytes gain = Exchange(sim, Cmd32(0xB2, MKEY_HW_IRGAIN, 48));
  EXPECT_EQ(Be16(gain, 8), 4u);
  EXPECT_EQ(Be32(gain, 16), 222u);
  Bytes absent = Exchange(sim, Cmd32(0xB2, 0x0FF1, 48));
  EXPECT_EQ(Be16(absent, 8), 0u);
  EXPECT_NE(absent[2], 0x40);

  // Writes: the value in wire form, its length checked against its type and
  // the 32-byte value area.
  struct Case {
    std::uint32_t key;
    Bytes value;
    std::uint32_t len;
    bool ok;
  };
  // An integer must have length 4, so 3 is refused, and 33 exceeds the value area. The text "Sim"
  // has length 4 with its terminator.
  const Case cases[] = {
      {MKEY_HW_IRGAIN, {0, 0, 0, 100}, 4, true},  {MKEY_HW_LASGAIN, {0, 0, 0, 7}, 3, false},
      {MKEY_HW_LASGAIN, {0, 0, 0, 7}, 33, false}, {SYSKEY_DISPLAY_NAME, {'S', 'i', 'm', 0}, 4, true},
      {0x0FF2, {0, 0, 0, 1}, 4, false},  // type code 2 is no value type
  };
  for (const Case& c : cases) {
    Bytes r = Exchange(sim, ValueBlock(0xB3, c.key, c.value, c.len));
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(r[2] == 0x40, c.ok) << std::hex << c.key << " length " << c.len;
  }
  std::int32_t v = 0;
  EXPECT_TRUE(sim.GetIntValue(MKEY_HW_IRGAIN, &v));
  EXPECT_EQ(v, 100);
  EXPECT_TRUE(sim.GetIntValue(MKEY_HW_LASGAIN, &v));
  EXPECT_EQ(v, 200) << "refused writes store nothing";
  std::string text;
  EXPECT_TRUE(sim.GetTextValue(SYSKEY_DISPLAY_NAME, &text));
  EXPECT_EQ(text, "Sim");

  // A settings list: the packed image behind the block, its length at 4.
  SystemVals list;
  list.SetInt(MKEY_GEN_COLLECT_ID, 7);
  list.SetFloat(MKEY_HW_IRSRC_TGT_VOLTS, 2.5f);
  list.SetString(SYSKEY_SERNUM_CPU_BRD, "CPU-9");
  void* image = nullptr;
  ASSERT_EQ(list.LockForRead(&image), 0);
  const auto* p = static_cast<const std::uint8_t*>(image);
  Bytes multi = Cmd(0xB4);
  // The image is copied while the list is locked, because p points into the list's own data. The
  // unlock has to come after this.
  multi.insert(multi.end(), p, p + list.GetSize());
  list.UnlockAfterRead(DATASTATE_UNCHANGED);
  // The length leaves out the 16-byte block in front of the image. The bad copy below claims 16
  // bytes more than are there.
  Put16(multi, 4, static_cast<std::uint32_t>(multi.size() - 16));
  Put16(multi, 8, 3);
  Bytes bad = multi;
  Put16(bad, 4, static_cast<std::uint32_t>(multi.size()));
  EXPECT_EQ(Exchange(sim, bad)[2], 0x41) << "length beyond the message";
  EXPECT_EQ(Exchange(sim, multi)[2], 0x40);
  EXPECT_TRUE(sim.GetIntValue(MKEY_GEN_COLLECT_ID, &v));
  EXPECT_EQ(v, 7);
  float f = 0;
  EXPECT_TRUE(sim.GetFloatValue(MKEY_HW_IRSRC_TGT_VOLTS, &f));
  EXPECT_EQ(f, 2.5f);
  EXPECT_TRUE(sim.GetTextValue(SYSKEY_SERNUM_CPU_BRD, &text));
  EXPECT_EQ(text, "CPU-9");
}

TEST(FirmwareSimTest, SequencedCommandsRunForTheSetPolls) {
  FirmwareSimConfig cfg;
  // The first two status polls after a sequenced command answer 0x60, and the third gives its
  // result.
  cfg.asyncCommandPolls = 2;
  FirmwareSim sim(cfg);
  auto status = [&](std::uint32_t seq) {
    Bytes b = Cmd(0xB5);
    Put16(b, 8, seq);
    return Exchange(sim, b)[2];
  };
  Bytes async = ValueBlock(0xB7, MKEY_HW_IRGAIN, {0, 0, 0, 50}, 4);
  // In a 0xB7 block the sequence number sits at 10, because 8 holds the value length. The 0xB5 and
  // 0xB6 blocks carry it at 8.
  Put16(async, 10, 5);
  EXPECT_EQ(Exchange(sim, async).size(), 16u);
  EXPECT_EQ(status(5), 0x60);
  EXPECT_EQ(status(5), 0x60);
  EXPECT_EQ(status(5), 0x40);
  EXPECT_NE(status(5), 0x40) << "a finished command is forgotten";
  EXPECT_NE(status(5), 0x41);
  std::int32_t v = 0;
  EXPECT_TRUE(sim.GetIntValue(MKEY_HW_IRGAIN, &v));
  EXPECT_EQ(v, 50);

  // A refused write finishes with failure.
  Bytes refused = ValueBlock(0xB7, MKEY_HW_IRGAIN, {0, 0, 0, 50}, 3);
  Put16(refused, 10, 8);
  Exchange(sim, refused);
  // These two calls use up the pending polls, so that the check below sees the final result.
  status(8);
  status(8);
  EXPECT_EQ(status(8), 0x41);

  sim.FailSequencedCommands(true);
  Bytes update = Cmd(0xB6);
  Put16(update, 8, 6);
  EXPECT_EQ(Exchange(sim, update).size(), 16u);
  status(6);
  status(6);
  EXPECT_EQ(status(6), 0x41);
}

TEST(FirmwareSimTest, PathRequestsReachTheFpgaRegisters) {
  // With 0 polls a request is finished in its first reply; with 2 it stays pending for up to two
  // response polls. Both must give the same data.
  for (std::uint32_t polls : {0u, 2u}) {
    FirmwareSimConfig cfg;
    cfg.asyncRequestPolls = polls;
    FirmwareSim sim(cfg);
    // Builds a path request: the name length with its terminator at 4, the data length at 8, then
    // from byte 16 the name, a zero byte and the data.
    auto request = [&](const std::string& name, const Bytes& data) {
      Bytes b = Cmd(0xB8);
      Put32(b, 4, static_cast<std::uint32_t>(name.size() + 1));
      Put32(b, 8, static_cast<std::uint32_t>(data.size()));
      b.insert(b.end(), name.begin(), name.end());
      b.push_back(0);
      b.insert(b.end(), data.begin(), data.end());
      return Exchange(sim, b);
    };
    // The ID comes at bytes 8..11 when finished at once, 4..7 when pending.
    auto idOf = [&](const Bytes& r) { return Be32(r, r[2] == 0x40 ? 8 : 4); };
    auto response = [&](std::uint32_t id) {
      for (std::uint32_t i = 0;; ++i) {
        Bytes r = Exchange(sim, Cmd32(0xB9, id));
        if (r[2] != 0x60) return r;
        EXPECT_EQ(Be32(r, 4), 10u);
        EXPECT_LT(i, polls);
        // Leaves the loop when a request stays pending for too long. With polls = 2, i = 0 and 1
        // may be pending, and a third pending reply is a failure.
        if (i >= polls) return r;
      }
    };
    // The data is a pair of 32-bit words: register address 0x10, then its new value 0xABCD0001.
    Bytes set = request("/fpga/regs/setb", {0, 0, 0, 0x10, 0xAB, 0xCD, 0, 1});
    EXPECT_EQ(set[2], polls ? 0x60 : 0x40);
    Bytes done = response(idOf(set));
    EXPECT_EQ(done[2], 0x40);
    EXPECT_EQ(Be32(done, 4), 13u);
    EXPECT_EQ(Be32(done, 12), 4u);
    EXPECT_EQ(done.size(), 20u);
    EXPECT_EQ(sim.FpgaRegister(0x10), 0xABCD0001u);
    Bytes get = request("/fpga/regs/getb", {0, 0, 0, 0x10, 0, 0, 0, 0x14});
    Bytes regs = response(idOf(get));
    // A 16-byte head plus one 32-bit value for each of the two addresses. Register 0x14 was not
    // written and reads as 0.
    ASSERT_EQ(regs.size(), 24u);
    EXPECT_EQ(Be32(regs, 16), 0xABCD0001u);
    EXPECT_EQ(Be32(regs, 20), 0u);
    EXPECT_EQ(Exchange(sim, Cmd32(0xB9, idOf(get)))[2], 0x41) << "taken once";
    // A response that claims more data than it carries.
    Bytes again = request("/fpga/regs/getb", {0, 0, 0, 0x10});
    // Set after the request has been answered, so it falls on the response. With pending polls it
    // must last until the reply that carries data.
    sim.SetNextPayloadLength(4000);
    Bytes lying = response(idOf(again));
    EXPECT_EQ(Be32(lying, 12), 4000u);
    EXPECT_EQ(lying.size(), 20u);
    EXPECT_EQ(request("/fpga/regs/other", {})[2], 0x41);
    EXPECT_EQ(request("/fpga/regs/getb", {0, 1})[2], 0x41) << "ragged addresses";
    Bytes unterminated = Cmd(0xB8);
    // The four name bytes are all letters, so the name has no terminator within its stated length
    // and is refused.
    Put32(unterminated, 4, 4);
    unterminated.insert(unterminated.end(), {'a', 'b', 'c', 'd'});
    EXPECT_EQ(Exchange(sim, unterminated)[2], 0x41);
  }
}

TEST(FirmwareSimTest, NvMemBatteryAndGenericMessages) {
  // There is no Connect here: these commands are answered without a session, and the last check of
  // the test relies on none having been opened.
  FirmwareSim sim;
  Bytes none = Exchange(sim, Cmd32(0xB0, 0x1201, 48));
  EXPECT_EQ(Be16(none, 8), 0u);
  EXPECT_EQ(Exchange(sim, ValueBlock(0xB1, 0x1201, {0xDE}, 1))[2], 0x40);
  EXPECT_EQ(Exchange(sim, ValueBlock(0xB1, 0x1202, Bytes(32, 1), 33))[2], 0x41);
  Bytes nv = Exchange(sim, Cmd32(0xB0, 0x1201, 48));
  ASSERT_EQ(nv.size(), 48u);
  EXPECT_EQ(Be16(nv, 8), 1u);
  EXPECT_EQ(nv[16], 0xDE);
  EXPECT_FALSE(sim.GetNvMem(0x1202, &nv));

  sim.SetBattery({0x0005, 64, 120, 30});
  // The reply is not in the order of the values set above: 64, 120 and 30 come at 4, 6 and 8, and
  // the first value, 5, comes last at 10.
  Bytes bat = Exchange(sim, Cmd(0xA4));
  EXPECT_EQ(Be16(bat, 4), 64u);
  EXPECT_EQ(Be16(bat, 6), 120u);
  EXPECT_EQ(Be16(bat, 8), 30u);
  EXPECT_EQ(Be16(bat, 10), 5u);

  // Sends a 16-byte block with the payload length at 8 and the payload right behind it.
  auto generic = [&](std::uint8_t code, const Bytes& payload) {
    Bytes b = Cmd(code);
    Put32(b, 8, static_cast<std::uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return Exchange(sim, b);
  };
  Bytes bank(128);
  // i * 3 modulo 256 is different for each of the 128 bytes, so a shifted or swapped byte would
  // show.
  for (std::size_t i = 0; i < bank.size(); ++i) bank[i] = static_cast<std::uint8_t>(i * 3);
  EXPECT_EQ(generic(0xBF, bank).size(), 16u);
  EXPECT_EQ(sim.OemNvmem(1), bank);
  const Bytes read1 = generic(0xBE, {});
  EXPECT_EQ(Bytes(read1.begin() + 16, read1.end()), bank);
  EXPECT_EQ(generic(0xBC, {}).size(), 16u + 128u);
  EXPECT_EQ(generic(0xBD, Bytes(100))[2], 0x41) << "a bank is 128 bytes";

  // The payload is read as big-endian 32-bit words, so bytes 3 and 7 are the low bytes of the
  // first two. This writes the value 3, which is read back below.
  Bytes setMode(16);
  setMode[3] = 2;
  setMode[7] = 3;
  EXPECT_EQ(generic(0x48, setMode)[2], 0x40);
  Bytes readMode(16);
  readMode[3] = 1;
  Bytes mode = generic(0x48, readMode);
  ASSERT_EQ(mode.size(), 20u);
  EXPECT_EQ(Be32(mode, 16), 3u);
  sim.SetBtItem(5, "Radio-5");
  Bytes item(16);
  // Byte 2 makes the first word 0x200, and byte 7 selects the item. Item 5 was set above; 99 was
  // not and is refused.
  item[2] = 2;
  item[7] = 5;
  Bytes text = generic(0x48, item);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&text[16])), "Radio-5");
  item[7] = 99;
  EXPECT_EQ(generic(0x48, item)[2], 0x41);

  const Bytes net = generic(0x50, {});
  const Bytes body(net.begin() + 16, net.end());
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body[0], 8) << "the first section holds two 32-bit fields";
  Bytes newBody(512, 0x5A);
  EXPECT_EQ(generic(0x51, newBody)[2], 0x40);
  EXPECT_EQ(sim.NetConfig(), newBody);
  // The 512-byte body above was stored as it came; 1025 bytes are too many.
  EXPECT_EQ(generic(0x51, Bytes(1025))[2], 0x41);
  Bytes lying = Cmd(0x50);
  Put32(lying, 8, 4);  // claims a payload that is not there
  EXPECT_EQ(Exchange(sim, lying)[2], 0x41);
  EXPECT_EQ(Exchange(sim, Cmd(0x7E))[2], 0x42) << "unknown command";
  Bytes tiny = {0x01, 0, 0};
  EXPECT_EQ(Exchange(sim, tiny)[2], 0x41) << "shorter than a block";
  EXPECT_FALSE(sim.Connected());
}

// Host exchanges on one thread, faults and read-outs on another.
TEST(FirmwareSimTest, ThreadsShareTheSimulator) {
  FirmwareSim sim;
  StartCollecting(sim);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop.load()) {
      // Armed again about every millisecond, so the host loop may see many 0x43 replies. That is
      // why it gets 200 tries for three scans.
      sim.BusyPolls(1);
      sim.SetSamplingTechnology(4);
      (void)sim.ScansQueued();
      (void)sim.Commands();
      std::this_thread::sleep_for(1ms);
    }
  });
  std::uint32_t scans = 0;
  for (int i = 0; i < 200 && scans < 3; ++i) {
    if (Exchange(sim, Cmd(0x60))[2] != 0x40) continue;
    // Without the release the next 0x60 would return the same scan, and ScansReleased() would not
    // reach 3.
    Exchange(sim, Cmd(0x61));
    ++scans;
  }
  // The flag has to be set before the join, or the thread would run on and the join would not
  // return. Nothing above returns early, as destroying a thread that is still joinable ends the
  // program.
  stop = true;
  other.join();
  EXPECT_EQ(scans, 3u);
  EXPECT_EQ(sim.ScansReleased(), 3u);

  // Writes on one thread, reads on another (a wire server's two sides),
  // with a delay changing underneath: every reply arrives once, in order.
  constexpr int kMessages = 300;
  // Filled by the reader thread alone and examined here after its join, so it needs no lock. The
  // reader stops at 300 values or when a reply takes longer than five seconds.
  std::vector<std::uint8_t> values;
  std::thread reader([&] {
    Bytes r;
    while (values.size() < kMessages && sim.DeviceRead(r, 5000ms)) values.push_back(r[1]);
  });
  std::thread delays([&] {
    for (int i = 0; i < 50; ++i) {
      // The delay runs through 0, 1 and 2 ms. When it falls back to 0, a later reply must not
      // overtake an earlier one that is still waiting.
      sim.SetReplyDelay(std::chrono::milliseconds(i % 3));
      std::this_thread::sleep_for(1ms);
    }
    sim.SetReplyDelay(0ms);
  });
  for (int i = 0; i < kMessages; ++i) {
    Bytes hb = Cmd(0x10);
    // The value byte comes back in the reply and identifies the message. It wraps after 255, so
    // message 256 carries 0, and the check below compares with i & 0xFF.
    hb[1] = static_cast<std::uint8_t>(i);
    sim.HostWrite(hb.data(), hb.size());
  }
  delays.join();
  reader.join();
  ASSERT_EQ(values.size(), std::size_t{kMessages});
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(values[static_cast<std::size_t>(i)], i & 0xFF) << i;
}

}  // namespace
}  // namespace nalto
