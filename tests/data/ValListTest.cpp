/*
 * Checks how the key/value lists MetaVals and SystemVals turn their map into a packed big-endian
 * image and back, using a 30-byte fixture with one int, text, float and double. Setters, Merge,
 * CopyFrom and parsing change the map and mark it dirty; the next read access packs it again, and
 * ending a write access rebuilds the map from the buffer. Helpers fill a list, copy out its image,
 * parse from an exactly sized block and list the stored keys, so a test mostly compares bytes or
 * key sequences. Damaged, truncated, random and oversized data are covered too, along with trace
 * output and concurrent locked access.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include <nalto/SystemVals.h>
#include "RepeatLimiter.h"
#include "TraceCapture.h"

using namespace nalto;

namespace {

using Bytes = std::vector<unsigned char>;

// One entry of each value type, in ascending key order:
//   MKEY_GEN_RES            int32  -2
//   SYSKEY_HW_SERNUM        text   "AB1"
//   MKEY_HW_PATH_LEN_ADJUST float  1.5   (0x3FC00000)
//   MKEY_IR_SHIFT_RATIO     double -0.75 (0xBFE8000000000000)
const Bytes kFixture = {
    0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFE,                          // 0..5
    0x10, 0x2E, 0x00, 0x04, 'A',  'B',  '1',  0x00,              // 6..13
    0x11, 0x44, 0x3F, 0xC0, 0x00, 0x00,                          // 14..19
    0x58, 0x85, 0xBF, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 20..29
};
// Offsets at which each fixture entry ends.
const std::size_t kFixtureEnds[] = {6, 14, 20, 30};
// Runs parallel to kFixtureEnds: entry e has key kFixtureKeys[e] and ends at kFixtureEnds[e]. A
// change to the fixture has to update both arrays and the loop over four entries in the truncation
// test.
const std::uint32_t kFixtureKeys[] = {MKEY_GEN_RES, SYSKEY_HW_SERNUM, MKEY_HW_PATH_LEN_ADJUST,
                                      MKEY_IR_SHIFT_RATIO};

// Gives a list the values whose packed form is kFixture. Both -0.75 and 1.5 are exact in binary,
// so tests can compare bytes and use plain equality without a tolerance.
void FillFixtureValues(ValList& v) {
  // Deliberately not in key order.
  v.SetDouble(MKEY_IR_SHIFT_RATIO, -0.75);
  // Packs with length 4, not 3, because the stored length counts the closing NUL.
  v.SetString(SYSKEY_HW_SERNUM, "AB1");
  v.SetInt(MKEY_GEN_RES, -2);
  v.SetFloat(MKEY_HW_PATH_LEN_ADJUST, 1.5f);
}

// The packed image as a read access yields it.
Bytes ReadImage(ValList& v) {
  // Taking the read access is what packs a dirty list, so calling this helper also clears the
  // dirty flag and updates the recorded size. Several tests call it just for that effect and drop
  // the result.
  void* p = nullptr;
  EXPECT_EQ(v.LockForRead(&p), 0);
  if (p == nullptr) return {};
  const auto* b = static_cast<const unsigned char*>(p);
  // The size is read and the bytes are copied before the unlock, so both belong to the same image
  // even while another thread changes the list.
  Bytes image(b, b + v.GetSize());
  EXPECT_EQ(v.UnlockAfterRead(DATASTATE_UNCHANGED), 0);
  return image;
}

// Parses exactly `n` bytes held in a heap block of exactly that size, so
// that any read past the end is a sanitizer error.
void ParseExact(ValList& v, const unsigned char* data, std::size_t n) {
  // An empty input still allocates one byte but is passed on as a null pointer with length 0. The
  // block is freed on return, so text read from the list afterwards must come from the list's own
  // storage.
  auto block = std::make_unique<unsigned char[]>(n ? n : 1);
  if (n) std::memcpy(block.get(), data, n);
  v.SetFromPacked(n ? block.get() : nullptr, static_cast<std::int32_t>(n));
}

// Reads the map, not the packed image, so it shows the effect of a parse without triggering a
// pack. Callers compare against sequences in ascending key order, the order in which the list
// holds its entries.
std::vector<std::uint32_t> KeysOf(const ValList& v) {
  std::vector<std::uint32_t> keys;
  for (const auto& e : v.GetList().Entries()) keys.push_back(e.key);
  return keys;
}

TEST(ValListTest, PacksOneEntryOfEachTypeBigEndian) {
  MetaVals v;
  FillFixtureValues(v);
  // A list that was never read is dirty and in the NEW state; the first read access moves it to
  // clean and VALID, which is why these checks stand on both sides of ReadImage.
  EXPECT_TRUE(v.IsDirty());
  EXPECT_EQ(v.GetDataState(), DATASTATE_NEW);
  EXPECT_EQ(ReadImage(v), kFixture);
  EXPECT_FALSE(v.IsDirty());
  EXPECT_EQ(v.GetDataState(), DATASTATE_VALID);
  // The sum of the four entries: 6 for the int, 2 + 2 + 4 = 8 for the text, 6 for the float and 10
  // for the double.
  EXPECT_EQ(v.GetSize(), 30u);
  // The map is intact after packing.
  std::int32_t i = 0;
  EXPECT_EQ(v.GetInt(MKEY_GEN_RES, &i), 0);
  EXPECT_EQ(i, -2);
}

TEST(ValListTest, ParsesOneEntryOfEachType) {
  SystemVals v;
  v.SetInt(0x7019, 5);  // replaced, not merged
  // Packs the old entry first, so the parse meets a list that already has both a map entry and an
  // image to replace.
  ASSERT_EQ(v.CreateBinData(), 0);
  ParseExact(v, kFixture.data(), kFixture.size());
  EXPECT_TRUE(v.IsDirty());
  // The low three bits of a key give its value type: 0x0101 ends in 1 (int32), 0x102E in 6 (text),
  // 0x1144 in 4 (float) and 0x5885 in 5 (double). This is how the parser knows the size of a value
  // that carries no type field.
  EXPECT_EQ(KeysOf(v), (std::vector<std::uint32_t>{0x0101, 0x102E, 0x1144, 0x5885}));
  std::int32_t i = 0;
  float f = 0;
  double d = 0;
  const char* s = nullptr;
  EXPECT_EQ(v.GetInt(MKEY_GEN_RES, &i), 0);
  EXPECT_EQ(v.GetString(SYSKEY_HW_SERNUM, &s), 0);
  EXPECT_EQ(v.GetFloat(MKEY_HW_PATH_LEN_ADJUST, &f), 0);
  EXPECT_EQ(v.GetDouble(MKEY_IR_SHIFT_RATIO, &d), 0);
  EXPECT_EQ(i, -2);
  EXPECT_STREQ(s, "AB1");
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(d, -0.75);
}

TEST(ValListTest, LongTextPacksAs255CharsAndNul) {
  MetaVals v;
  // Of the 300 characters, 255 survive; with the NUL that makes a length of 256 (0x0100) and an
  // image of 260 bytes including key and length.
  const std::string text(300, 'z');
  v.SetString(SYSKEY_DISPLAY_NAME, text.c_str());
  const Bytes image = ReadImage(v);
  ASSERT_EQ(image.size(), 4u + 256u);
  EXPECT_EQ(image[0], 0x13);
  EXPECT_EQ(image[1], 0xFE);
  EXPECT_EQ(image[2], 0x01);  // L = 256
  EXPECT_EQ(image[3], 0x00);
  EXPECT_EQ(image[4 + 254], 'z');
  EXPECT_EQ(image[4 + 255], 0x00);
}

TEST(ValListTest, ZeroLengthTextUnpacksAsEmptyWithWarning) {
  // The text has length 0, without even a NUL, so it takes just its four header bytes. The int
  // that follows must still be found at offset 4.
  const Bytes image = {0x10, 0x2E, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x07};
  MetaVals v;
  // Has to exist before the parse, since the warnings it counts are traced during that call.
  TraceCapture cap;
  ParseExact(v, image.data(), image.size());
  const char* s = nullptr;
  ASSERT_EQ(v.GetString(SYSKEY_HW_SERNUM, &s), 0);
  EXPECT_STREQ(s, "");
  std::int32_t i = 0;
  EXPECT_EQ(v.GetInt(MKEY_GEN_RES, &i), 0);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(cap.Count("Warning: ValList found zero-length string\n"), 1);
}

// A hostile image of many bad entries reports a bounded number of lines
// (standard output included) and still parses every entry.
TEST(ValListTest, ManyBadEntriesDoNotFloodTheOutput) {
  Bytes image;
  // Each round adds a zero-length text and a key with unknown type code 2, so 5000 rounds make
  // 10000 bad entries of two kinds. The int appended afterwards proves that the parse reached the
  // end.
  for (int k = 0; k < 5000; ++k) image.insert(image.end(), {0x10, 0x2E, 0x00, 0x00, 0x01, 0x02});
  image.insert(image.end(), {0x01, 0x01, 0x00, 0x00, 0x00, 0x07});
  MetaVals v;
  TraceCapture cap;
  ParseExact(v, image.data(), image.size());
  std::int32_t i = 0;
  EXPECT_EQ(v.GetInt(MKEY_GEN_RES, &i), 0);
  EXPECT_EQ(i, 7);
  EXPECT_GE(cap.Count("Warning: ValList found zero-length string\n"), 1);
  EXPECT_LT(cap.Size(), 100u) << "10000 bad entries";
  // The limiter's state belongs to neither the list nor the capture, so it is cleared here to keep
  // suppressed repeats from affecting tests that count warnings later in the same process.
  nalto::RepeatLimiter::ResetAll();
}

// Every cut of the fixture keeps exactly the entries that end before it.
TEST(ValListTest, TruncatedImageKeepsEveryCompleteEntry) {
  // Runs through 30 inclusive, so the uncut image is covered as well. A cut at 13 drops the text's
  // NUL and leaves just the int; a cut at 14 keeps both.
  for (std::size_t cut = 0; cut <= kFixture.size(); ++cut) {
    SCOPED_TRACE(cut);
    MetaVals v;
    v.SetInt(MKEY_GEN_COADD_COUNT, 3);  // cleared by every SetFromPacked
    ParseExact(v, kFixture.data(), cut);
    std::vector<std::uint32_t> want;
    for (int e = 0; e < 4; ++e)
      if (kFixtureEnds[e] <= cut) want.push_back(kFixtureKeys[e]);
    EXPECT_EQ(KeysOf(v), want);
  }
}

TEST(ValListTest, CorruptedImagesKeepWhatIsWhole) {
  // A value that runs past the end stops the parse, while entries before it stay. An unknown type
  // code has no known size, so just its two key bytes are skipped: 01 02 01 01 00 00 00 07 resumes
  // at 01 01 and yields the int 7. A text consumes its full stated length even when it has an
  // inner NUL or none at all.
  struct Case {
    const char* name;
    Bytes image;
    std::vector<std::uint32_t> keys;  // keys stored, in order
    const char* text;                 // expected text of SYSKEY_HW_SERNUM, if stored
    // Counts unknown keys, not bytes: 00 00 00 03 FF gives two, and the lone FF is too short to be
    // a key and adds no warning.
    int unknownWarnings;
  } cases[] = {
      {"text length past end",
       {0x01, 0x01, 0, 0, 0, 1, 0x10, 0x2E, 0x00, 0xFF, 'A', 'B'},
       {0x0101},
       nullptr,
       0},
      {"text length 0xFFFF", {0x10, 0x2E, 0xFF, 0xFF, 'A'}, {}, nullptr, 0},
      {"text header cut", {0x10, 0x2E, 0x00}, {}, nullptr, 0},
      {"text without NUL",
       {0x10, 0x2E, 0x00, 0x03, 'A', 'B', 'C', 0x01, 0x01, 0, 0, 0, 9},
       {0x0101, 0x102E},
       "ABC",
       0},
      {"text with inner NUL", {0x10, 0x2E, 0x00, 0x04, 'A', 0x00, 'B', 'C'}, {0x102E}, "A", 0},
      {"unknown code skips the key only",
       {0x01, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x07},
       {0x0101},
       nullptr,
       1},
      {"unknown codes to the end", {0x00, 0x00, 0x00, 0x03, 0xFF}, {}, nullptr, 2},
      {"single stray byte", {0x01}, {}, nullptr, 0},
      {"double cut", {0x58, 0x85, 0x3F, 0xF0, 0, 0, 0, 0, 0}, {}, nullptr, 0},
      {"later duplicate wins",
       {0x10, 0x2E, 0x00, 0x02, 'X', 0x00, 0x10, 0x2E, 0x00, 0x02, 'Y', 0x00},
       {0x102E},
       "Y",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetaVals v;
    TraceCapture cap;
    ParseExact(v, c.image.data(), c.image.size());
    EXPECT_EQ(KeysOf(v), c.keys);
    const char* s = nullptr;
    if (c.text) {
      ASSERT_EQ(v.GetString(SYSKEY_HW_SERNUM, &s), 0);
      EXPECT_STREQ(s, c.text);
    }
    int unknown = 0;
    // Matches by prefix because the rest of the line holds the key, which differs between cases.
    // The full text is checked once after the loop.
    for (const auto& line : cap.Lines())
      unknown += line.starts_with("Warning: ValList packed data had element with unknown size (0x");
    EXPECT_EQ(unknown, c.unknownWarnings);
  }
  TraceCapture cap;
  MetaVals v;
  // The two-byte key 0x0102 is reported widened to eight hex digits.
  const Bytes unknown = {0x01, 0x02};
  ParseExact(v, unknown.data(), unknown.size());
  EXPECT_EQ(cap.Lines(),
            std::vector<std::string>{"Warning: ValList packed data had element with unknown size "
                                     "(0x00000102)\n"});
}

TEST(ValListTest, OverlongUnterminatedTextIsCutTo255) {
  Bytes image = {0x10, 0x2E, 0x01, 0x2C};  // L = 300, no NUL anywhere
  image.insert(image.end(), 300, 'k');
  MetaVals v;
  ParseExact(v, image.data(), image.size());
  const char* s = nullptr;
  // Must be an ASSERT: building a std::string from s is undefined if the call failed and left it
  // null.
  ASSERT_EQ(v.GetString(SYSKEY_HW_SERNUM, &s), 0);
  EXPECT_EQ(std::string(s), std::string(255, 'k'));
}

TEST(ValListTest, EmptyOrNullImageClearsTheList) {
  MetaVals v;
  v.SetInt(MKEY_GEN_RES, 1);
  // Null data counts as an empty image even with a positive length, and so does a negative length
  // with valid data. Both calls succeed and still clear the map.
  EXPECT_EQ(v.SetFromPacked(nullptr, 10), 0);
  EXPECT_EQ(v.GetList().Count(), 0u);
  v.SetInt(MKEY_GEN_RES, 1);
  EXPECT_EQ(v.SetFromPackedData(kFixture.data(), -5), 0);
  EXPECT_EQ(v.GetList().Count(), 0u);
  // ParseBinData adds to what is there and ignores empty input.
  v.SetInt(MKEY_GEN_COADD_COUNT, 8);
  v.ParseBinData(kFixture.data(), 0);
  // The first six bytes are the complete int entry, which joins the COADD_COUNT value set before
  // instead of replacing it.
  v.ParseBinData(kFixture.data(), 6);
  EXPECT_EQ(KeysOf(v), (std::vector<std::uint32_t>{MKEY_GEN_RES, MKEY_GEN_COADD_COUNT}));
}

// Random images of random length: nothing is read past the end (the
// sanitizers check), the parse ends, and the map stays bounded by the
// input (every stored entry consumes at least 4 bytes).
TEST(ValListTest, GarbageImagesStayWithinBounds) {
  // The fixed seed makes every run produce the same images, so a failing round can be repeated.
  std::mt19937 rng(12345);
  MetaVals v;
  for (int round = 0; round < 2000; ++round) {
    const std::size_t n = rng() % 600;
    Bytes image(n);
    for (auto& b : image) b = static_cast<unsigned char>(rng());
    // Bias towards plausible type codes and short text lengths.
    for (std::size_t k = 0; k + 4 <= n; k += 1 + rng() % 9) {
      // Forces the low three bits to 6, the text code, and keeps the rest: 0x2B becomes 0x2E.
      if (rng() % 2) image[k + 1] = static_cast<unsigned char>((image[k + 1] & 0xF8) | 6);
      // This byte is the high half of the length when a text starts at k; zeroing it keeps the
      // length at 255 or less, so the text has a fair chance of fitting.
      if (rng() % 2) image[k + 2] = 0;
    }
    ParseExact(v, image.data(), n);
    // The smallest storable entry is a text of length 0, key plus length. As the list is reused,
    // this bound also depends on each parse clearing what the previous round stored.
    ASSERT_LE(v.GetList().Count(), n / 4);
    for (const auto& e : v.GetList().Entries()) {
      ASSERT_LE(e.key, 0xFFFFu);
      ASSERT_LE(e.val.TextLength(), 255u);
      ASSERT_TRUE(IsValueTypeCode(e.val.type));
    }
  }
}

TEST(ValListTest, PackingSkipsWhatDoesNotFitAndKeepsTheRest) {
  // Capacity 18, in key order: int (6) fits, int fits (12), text (4 + 11)
  // would reach 27, double would reach 22, int fits exactly (18).
  MetaVals v(18);
  // The keys are set out of order on purpose: 0x102E goes in before 0x0101 but is packed after it.
  v.SetInt(0x0011, 1);
  v.SetString(0x102E, "ABCDEFGHIJ");
  v.SetInt(0x0101, 2);
  v.SetDouble(0x5885, 3.0);
  v.SetInt(0x6811, 4);
  TraceCapture cap;
  const Bytes image = ReadImage(v);
  const Bytes want = {0x00, 0x11, 0, 0, 0, 1, 0x01, 0x01, 0, 0, 0, 2, 0x68, 0x11, 0, 0, 0, 4};
  EXPECT_EQ(image, want);
  // The 27 is the size the image would have reached: 12 bytes already packed plus 4 + 11 for the
  // text.
  EXPECT_EQ(cap.Count("ValList::CreateBinData(): Too much data (27 B)\n"), 1);
  EXPECT_EQ(cap.Count("Warning: ValList::CreateBinDataFromList skipped some entries due to buffer size\n"),
            1);
  // Two entries are skipped but two lines are traced in all: one for the text that failed first
  // and one summary. The double, which would reach 22, adds no line of its own.
  EXPECT_EQ(cap.Lines().size(), 2u);
  // The map still holds everything; the image parses back into the kept
  // entries only.
  EXPECT_EQ(v.GetList().Count(), 5u);
  MetaVals back;
  back.SetFromPacked(image.data(), static_cast<std::int32_t>(image.size()));
  EXPECT_EQ(KeysOf(back), (std::vector<std::uint32_t>{0x0011, 0x0101, 0x6811}));
}

TEST(ValListTest, EverythingFitsWithoutWarnings) {
  // The capacity equals the fixture's size, so this is the exact-fit boundary: the last entry ends
  // on the final byte.
  MetaVals v(30);
  FillFixtureValues(v);
  TraceCapture cap;
  EXPECT_EQ(ReadImage(v), kFixture);
  EXPECT_TRUE(cap.Lines().empty());
  MetaVals none(0);
  none.SetInt(1, 1);
  EXPECT_TRUE(ReadImage(none).empty());
  // The capture is still the one from above, which was empty until now, so this single line comes
  // from the list with zero capacity.
  EXPECT_EQ(cap.Lines().size(), 1u);
}

TEST(ValListTest, EmptyRecordIsLeftOutOfTheImage) {
  MetaVals v;
  // A null text stores a record without a value type. It stays in the map, but packing traces it
  // and goes on, leaving the int's six bytes.
  v.SetString(SYSKEY_HW_SERNUM, nullptr);
  v.SetInt(MKEY_GEN_RES, -2);
  TraceCapture cap;
  EXPECT_EQ(ReadImage(v), Bytes(kFixture.begin(), kFixture.begin() + 6));
  EXPECT_EQ(cap.Lines(), std::vector<std::string>{"ValList::BinPackList(): Bad entry type\n"});
}

// The value is packed by its stored type: an int32 bit pattern stored under
// a float key arrives as that float.
TEST(ValListTest, StoredTypeDecidesThePacking) {
  MetaVals v;
  // 0x3FC00000 is the bit pattern of 1.5f. Packing goes by the entry's type, int32, while parsing
  // goes by the key's low bits, float; both are four big-endian bytes, so the pattern survives the
  // change of type.
  v.SetInt(MKEY_HW_PATH_LEN_ADJUST, 0x3FC00000);
  const Bytes image = ReadImage(v);
  EXPECT_EQ(image, (Bytes{0x11, 0x44, 0x3F, 0xC0, 0x00, 0x00}));
  MetaVals back;
  back.SetFromPacked(image.data(), static_cast<std::int32_t>(image.size()));
  float f = 0;
  EXPECT_EQ(back.GetFloat(MKEY_HW_PATH_LEN_ADJUST, &f), 0);
  EXPECT_EQ(f, 1.5f);
}

TEST(ValListTest, GetPackedValBufferSizes) {
  MetaVals v;
  FillFixtureValues(v);
  v.SetString(0x0016, nullptr);  // empty record
  // The length argument carries the room in and the bytes written out. Too little room gives -1, a
  // missing key or empty record gives -2, and in both cases the length comes back as 0. Text needs
  // room for its NUL, so "AB1" fails with 3 and fits with 4, and no length prefix is written.
  struct Case {
    std::uint32_t key;
    std::uint32_t room;
    std::int32_t rc;
    Bytes out;
  } cases[] = {
      {MKEY_GEN_RES, 3, -1, {}},
      {MKEY_GEN_RES, 4, 0, {0xFF, 0xFF, 0xFF, 0xFE}},
      {MKEY_GEN_RES, 100, 0, {0xFF, 0xFF, 0xFF, 0xFE}},
      {MKEY_HW_PATH_LEN_ADJUST, 4, 0, {0x3F, 0xC0, 0x00, 0x00}},
      {MKEY_IR_SHIFT_RATIO, 7, -1, {}},
      {MKEY_IR_SHIFT_RATIO, 8, 0, {0xBF, 0xE8, 0, 0, 0, 0, 0, 0}},
      {SYSKEY_HW_SERNUM, 3, -1, {}},
      {SYSKEY_HW_SERNUM, 4, 0, {'A', 'B', '1', 0}},
      {MKEY_GEN_SCAN_NUM, 100, -2, {}},
      {0x0016, 100, -2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.key << " room " << c.room);
    // The 0xAA filling makes stray writes visible: after the call, each byte past the returned
    // length must still hold it, on refused calls too.
    Bytes buf(c.room, 0xAA);
    std::uint32_t len = c.room;
    EXPECT_EQ(v.GetPackedVal(c.key, buf.data(), &len), c.rc);
    EXPECT_EQ(len, c.out.size());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), c.out);
    for (std::size_t k = len; k < buf.size(); ++k) ASSERT_EQ(buf[k], 0xAA) << "written past " << k;
  }
  std::uint32_t len = 4;
  EXPECT_EQ(v.GetPackedVal(MKEY_GEN_RES, nullptr, &len), -1);
  EXPECT_EQ(v.GetPackedVal(MKEY_GEN_RES, &len, nullptr), -1);
}

TEST(ValListTest, SetPackedValAndSetValByKeyType) {
  MetaVals v;
  // SetPackedVal expects big-endian bytes, as in the image, whereas SetVal below reads the same
  // values in the machine's own layout. Both take the type from the key and must end in the same
  // image.
  const unsigned char beInt[] = {0xFF, 0xFF, 0xFF, 0xFE};
  const unsigned char beFloat[] = {0x3F, 0xC0, 0x00, 0x00};
  const unsigned char beDouble[] = {0xBF, 0xE8, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(v.SetPackedVal(MKEY_GEN_RES, beInt), 0);
  EXPECT_EQ(v.SetPackedVal(MKEY_HW_PATH_LEN_ADJUST, beFloat), 0);
  EXPECT_EQ(v.SetPackedVal(MKEY_IR_SHIFT_RATIO, beDouble), 0);
  EXPECT_EQ(v.SetPackedVal(SYSKEY_HW_SERNUM, "AB1"), 0);
  EXPECT_EQ(ReadImage(v), kFixture);

  MetaVals n;
  const std::int32_t i = -2;
  const float f = 1.5f;
  const double d = -0.75;
  EXPECT_EQ(n.SetVal(MKEY_GEN_RES, &i), 0);
  EXPECT_EQ(n.SetVal(MKEY_HW_PATH_LEN_ADJUST, &f), 0);
  EXPECT_EQ(n.SetVal(MKEY_IR_SHIFT_RATIO, &d), 0);
  EXPECT_EQ(n.SetVal(SYSKEY_HW_SERNUM, "AB1"), 0);
  EXPECT_EQ(ReadImage(n), kFixture);

  // The low three bits of these keys are 0, 2, 3 and 7, none of them a value type, so the stores
  // are refused with -2 before any bytes are interpreted.
  for (std::uint32_t bad : {0x0010u, 0x0102u, 0x0113u, 0x0107u}) {
    EXPECT_EQ(n.SetPackedVal(bad, beInt), -2) << bad;
    EXPECT_EQ(n.SetVal(bad, &i), -2) << bad;
  }
  EXPECT_EQ(n.SetVal(MKEY_GEN_RES, nullptr), -1);
  EXPECT_EQ(n.SetPackedVal(MKEY_GEN_RES, nullptr), -1);
  // Holds because the ReadImage call above left the list clean; a refused store that still marked
  // it dirty would show up here.
  EXPECT_FALSE(n.IsDirty()) << "refused stores must not touch the list";
  EXPECT_EQ(n.GetList().Count(), 4u);
}

TEST(ValListTest, WriteAccessRebuildsTheMapAndReadsBackTheSameBytes) {
  MetaVals v;
  v.SetInt(MKEY_GEN_COADD_COUNT, 16);  // replaced by the written image
  void* p = nullptr;
  ASSERT_EQ(v.LockForWrite(&p), 0);
  std::memcpy(p, kFixture.data(), kFixture.size());
  // Ending the write access with an explicit size records how many bytes are valid and rebuilds
  // the map from them, so the earlier COADD_COUNT entry disappears.
  ASSERT_EQ(v.UnlockWithSize(DATASTATE_VALID, static_cast<std::uint32_t>(kFixture.size())), 0);
  EXPECT_EQ(KeysOf(v), (std::vector<std::uint32_t>{0x0101, 0x102E, 0x1144, 0x5885}));
  EXPECT_EQ(ReadImage(v), kFixture);

  // UnlockAfterWrite keeps the recorded size and reparses the bytes.
  ASSERT_EQ(v.LockForWrite(&p), 0);
  // Byte 5 is the lowest byte of the int's big-endian value, so FF FF FF FE turns into FF FF FF
  // 09, which is -247.
  static_cast<unsigned char*>(p)[5] = 0x09;  // MKEY_GEN_RES -> 0xFFFFFF09
  ASSERT_EQ(v.UnlockAfterWrite(DATASTATE_UNCHANGED), 0);
  std::int32_t i = 0;
  EXPECT_EQ(v.GetInt(MKEY_GEN_RES, &i), 0);
  EXPECT_EQ(i, static_cast<std::int32_t>(0xFFFFFF09u));
  EXPECT_EQ(v.GetSize(), 30u);
}

TEST(ValListTest, UnlockWithoutAccessIsRefusedAndOversizeIsClamped) {
  MetaVals v(64);
  FillFixtureValues(v);
  // Neither unlock has a matching LockForWrite, so both must fail without reparsing the buffer,
  // which would otherwise replace the four entries in the map.
  EXPECT_EQ(v.UnlockWithSize(DATASTATE_VALID, 6), -1);
  EXPECT_EQ(v.UnlockAfterWrite(DATASTATE_VALID), -1);
  EXPECT_EQ(v.GetList().Count(), 4u);

  // A size beyond the buffer is cut to the capacity; the map is rebuilt
  // from the buffer alone.
  void* p = nullptr;
  ASSERT_EQ(v.LockForWrite(&p), 0);
  // The oversize unlock parses all 64 bytes, so the rest must be defined. The 58 zero bytes after
  // the int read as keys with type code 0, which are skipped and store nothing.
  std::memset(p, 0, 64);
  std::memcpy(p, kFixture.data(), 6);
  ASSERT_EQ(v.UnlockWithSize(DATASTATE_VALID, 100000), 0);
  EXPECT_EQ(v.GetSize(), 64u);
  EXPECT_EQ(KeysOf(v), std::vector<std::uint32_t>{MKEY_GEN_RES});
}

TEST(ValListTest, NullOutPointerAndLazyRebuild) {
  MetaVals v;
  EXPECT_EQ(v.LockForRead(nullptr), -1);
  EXPECT_TRUE(v.IsDirty()) << "a refused read must not pack";
  v.SetInt(MKEY_GEN_RES, -2);
  EXPECT_EQ(ReadImage(v).size(), 6u);
  EXPECT_FALSE(v.IsDirty());
  // Each kind of change marks the list dirty again.
  v.SetFloat(MKEY_HW_PATH_LEN_ADJUST, 1.5f);
  EXPECT_TRUE(v.IsDirty());
  EXPECT_EQ(ReadImage(v).size(), 12u);
  MetaVals other;
  other.SetDouble(MKEY_IR_SHIFT_RATIO, -0.75);
  v.Merge(other);
  EXPECT_TRUE(v.IsDirty());
  // 12 bytes from before plus 10 for the merged double. The later SetFromPacked replaces the map
  // instead of adding to it, so the size falls back to 6.
  EXPECT_EQ(ReadImage(v).size(), 22u);
  v.SetFromPacked(kFixture.data(), 6);
  EXPECT_TRUE(v.IsDirty());
  EXPECT_EQ(ReadImage(v).size(), 6u);
}

TEST(ValListTest, CopyFromResetsAndCopies) {
  MetaVals src, dst;
  FillFixtureValues(src);
  dst.SetInt(MKEY_GEN_COADD_COUNT, 5);
  dst.SetScanNum(17);
  // Gives the target a packed image and a clean flag first; otherwise the size of 0 and the dirty
  // flag expected after CopyFrom could simply be left over from construction.
  ReadImage(dst);
  ASSERT_EQ(dst.CopyFrom(src), 0);
  EXPECT_EQ(dst.GetScanNum(), -1);
  EXPECT_EQ(dst.GetDataState(), DATASTATE_NEW);
  EXPECT_EQ(dst.GetSize(), 0u);
  EXPECT_TRUE(dst.IsDirty());
  EXPECT_EQ(ReadImage(dst), kFixture);
  // Onto itself: nothing is lost.
  EXPECT_EQ(dst.CopyFrom(dst), 0);
  EXPECT_EQ(dst.GetList().Count(), 4u);
  // Merge keeps the other keys.
  MetaVals extra;
  extra.SetInt(MKEY_GEN_RES, 32);
  extra.SetInt(MKEY_GEN_COADD_COUNT, 2);
  dst.Merge(extra);
  // Five, not six: MKEY_GEN_RES exists on both sides and takes the merged value 32, while
  // COADD_COUNT is new.
  EXPECT_EQ(dst.GetList().Count(), 5u);
  std::int32_t i = 0;
  EXPECT_EQ(dst.GetInt(MKEY_GEN_RES, &i), 0);
  EXPECT_EQ(i, 32);
}

TEST(ValListTest, ResetEmptiesTheList) {
  MetaVals v;
  FillFixtureValues(v);
  // Packs before the reset so that the size, state and dirty flag all differ from their initial
  // values and the checks below can tell that Reset restored them.
  ReadImage(v);
  v.SetScanNum(3);
  v.Reset();
  EXPECT_EQ(v.GetList().Count(), 0u);
  EXPECT_EQ(v.GetSize(), 0u);
  EXPECT_EQ(v.GetDataState(), DATASTATE_NEW);
  EXPECT_EQ(v.GetScanNum(), -1);
  EXPECT_TRUE(v.IsDirty());
  // Reset empties the contents but leaves the capacity, here the default one, as it was.
  EXPECT_EQ(v.GetCapacity(), 10000u);
  EXPECT_TRUE(ReadImage(v).empty());
}

TEST(ValListTest, PrintTracesTheMap) {
  MetaVals v;
  v.SetInt(MKEY_GEN_RES, 4);
  v.SetString(SYSKEY_HW_SERNUM, "X9");
  TraceCapture cap;
  v.Print();
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{"Key=0x00000101  Val=4\n", "Key=0x0000102E  Val=X9\n"}));
}

// A writer that holds the data lock around each group of sets and a reader
// that takes read accesses: every image the reader sees is one whole group.
TEST(ValListTest, ImageIsConsistentUnderConcurrentLockedWriters) {
  MetaVals v;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // All three entries derive from n, for example 42, "42" and -42, so an image mixing two groups
    // is detectable. The lock must span all three sets, or a read could fall between them.
    for (std::int32_t n = 1; n <= 3000; ++n) {
      ASSERT_EQ(v.LockData(), 0);
      v.SetInt(MKEY_GEN_SCAN_NUM, n);
      const std::string text = std::to_string(n);
      v.SetString(SYSKEY_HW_SERNUM, text.c_str());
      v.SetInt(MKEY_GEN_COADD_NUM, -n);
      ASSERT_EQ(v.UnlockData(), 0);
    }
    stop = true;
  });
  int checked = 0;
  // The second condition guarantees at least one checked image even if the writer finishes before
  // the first read. The loop still ends, because the last group stays in the list for the reader
  // to find.
  while (!stop || checked == 0) {
    const Bytes image = ReadImage(v);
    // A private copy is parsed for each image, so the comparisons run without holding the shared
    // list's lock.
    MetaVals copy;
    copy.SetFromPacked(image.data(), static_cast<std::int32_t>(image.size()));
    std::int32_t scan = 0, coadd = 0;
    const char* s = nullptr;
    // An image taken before the writer's first group has no scan number; it is passed over and not
    // counted as checked.
    if (copy.GetInt(MKEY_GEN_SCAN_NUM, &scan) != 0) continue;
    ASSERT_EQ(copy.GetInt(MKEY_GEN_COADD_NUM, &coadd), 0);
    ASSERT_EQ(copy.GetString(SYSKEY_HW_SERNUM, &s), 0);
    ASSERT_EQ(coadd, -scan);
    ASSERT_EQ(std::string(s), std::to_string(scan));
    ++checked;
  }
  writer.join();
}

}  // namespace
