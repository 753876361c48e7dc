/*
 * Checks how data objects are written to and read from three file forms: binary with a 64-byte
 * header, plain text and Grams text. Most tests fill an object, take the file as a string through
 * Save and compare it exactly, or load a string into an object and compare result code, size,
 * state and values. kIgram3File is both the expected output of one test and the source of damaged
 * files for others. The number formatting and clamping functions are tested first on their own,
 * and files opened by name near the end.
 */
#include <cmath>
#include <cstring>
#include <functional>
#include <locale>
#include <memory>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DataFiles.h"
#include "DataObjTestSupport.h"
#include <nalto/DataTypes.h>
#include <nalto/Igram.h>
#include <nalto/MetaVals.h>
#include <nalto/MiniSBeam.h>
#include <nalto/RawEncoder.h>
#include <nalto/RawHwData.h>
#include <nalto/RawIgram.h>
#include <nalto/RawLaser.h>
#include <nalto/SBeam.h>
#include <nalto/Spectrum.h>
#include <nalto/VelCurve.h>

using namespace nalto;

namespace {

// Copies the elements out under a read lock. E has to be the object's element type, since the
// pointer is untyped, and a refused lock gives an empty vector, which looks the same as an empty
// object. The raw pointer mode stays set on the object afterwards.
template <class E>
std::vector<E> Values(GenericData& obj) {
  void* p = nullptr;
  obj.SetDataPtrMode(DATAPTR_RAW);
  if (obj.LockForRead(&p) != 0) return {};
  const auto* d = static_cast<const E*>(p);
  std::vector<E> out(d, d + obj.GetSize());
  obj.UnlockAfterRead(DATASTATE_UNCHANGED);
  return out;
}

// Takes ints so that bytes above 127 can be written as 0xEE without a narrowing error. Zero bytes
// become part of the string instead of ending it.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string Save(GenericData& obj, std::int32_t format, std::int32_t expect = 0) {
  std::ostringstream out;
  EXPECT_EQ(obj.Save(out, format), expect);
  return out.str();
}

// Reads four bytes, lowest first: 01 11 11 11 gives 0x11111101. The cast to unsigned char stops a
// byte above 127 from spreading its sign into the upper bits. The file must have at least offset +
// 4 bytes, so callers check its size first.
std::uint32_t WordAt(const std::string& file, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(file[offset + i]);
  return v;
}

// The 88-byte file of a 3-value Igram {1.5, -2, 4}, scan number 7.
const std::string kIgram3File =
    Bytes({0xEE, 0xB4, 0x81, 0x18, 1, 0, 0, 0, 64, 0, 0, 0, 0x10, 0, 0, 0, 1, 0, 8, 0, 3, 0,
           0,    0,    7,    0,    0, 0, 0, 0, 0,  0, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0,
           0,    0,    0,    0,    0, 0, 0, 0, 0,  0, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0}) +
    Bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x10, 0x40});

}  // namespace

// ---- number formats ---------------------------------------------------------------

TEST(DataFileNumbers, FixedAndScientificTexts) {
  // Both forms carry seven decimals, the exponent has a sign and at least three digits, and a tiny
  // negative value keeps its minus sign even when all its fixed digits are 0. A null in the fixed
  // column skips that check, as for 1e100.
  struct Row {
    double v;
    const char* fixed;
    const char* sci;
  };
  const Row rows[] = {
      {0.0, "0.0000000", "0.0000000e+000"},
      {1234.567, "1234.5670000", "1.2345670e+003"},
      {1023.0, "1023.0000000", "1.0230000e+003"},
      {-0.5, "-0.5000000", "-5.0000000e-001"},
      {-5e-10, "-0.0000000", "-5.0000000e-010"},
      {1e100, nullptr, "1.0000000e+100"},
      {1e-300, "0.0000000", "1.0000000e-300"},
      {12345678.9, "12345678.9000000", "1.2345679e+007"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sci);
    char text[kDataFileNumberSize];
    if (r.fixed != nullptr) {
      EXPECT_EQ(FormatFixed7(r.v, text, sizeof text), std::strlen(r.fixed));
      EXPECT_STREQ(text, r.fixed);
    }
    EXPECT_EQ(FormatScientific7(r.v, text, sizeof text), std::strlen(r.sci));
    EXPECT_STREQ(text, r.sci);
  }
  // The largest double fits the number buffer in fixed notation.
  char text[kDataFileNumberSize];
  std::size_t n = FormatFixed7(-std::numeric_limits<double>::max(), text, sizeof text);
  // One sign, 309 digits before the point, then the point and seven decimals: 318 characters, so
  // the buffer constant must be at least 319 with the terminator.
  EXPECT_EQ(n, 1 + 309 + 8u);
  // A short buffer is cut, never overrun.
  char small[6];
  // The result is the length actually stored, 5 characters and a terminator in 6 bytes, and not
  // the length of the full text, which snprintf would return.
  EXPECT_EQ(FormatScientific7(1234.567, small, sizeof small), 5u);
  EXPECT_STREQ(small, "1.234");
}

// All three cut the fraction toward zero and give 0 for NaN. The first two then clamp, to the
// int32 range or to 0 .. 2^31-1. The last keeps the low 32 bits: -2.9 becomes -2 and then 2^32 - 2
// = 4294967294, and 4294967297.5 becomes 2^32 + 1 and then 1. For 1e30 and -inf its results match
// a clamp to the int64 range, whose ends have the low words 0xFFFFFFFF and 0.
TEST(DataFileNumbers, IntegerConversionsClampInsteadOfOverflowing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double v;
    std::int32_t toInt;
    std::int32_t toNonNeg;
    std::uint32_t low32;
  };
  const Row rows[] = {
      {2.9, 2, 2, 2},
      {-2.9, -2, 0, 4294967294u},
      {3e9, 2147483647, 2147483647, 3000000000u},
      {-3e9, -2147483647 - 1, 0, 1294967296u},
      {4294967297.5, 2147483647, 2147483647, 1u},
      {1e30, 2147483647, 2147483647, 0xFFFFFFFFu},
      {-inf, -2147483647 - 1, 0, 0u},
      {nan, 0, 0, 0u},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.v);
    EXPECT_EQ(TruncateToInt32(r.v), r.toInt);
    EXPECT_EQ(TruncateToNonNegInt32(r.v), r.toNonNeg);
    EXPECT_EQ(TruncateToLow32(r.v), r.low32);
  }
}

// ---- binary files ---------------------------------------------------------------

TEST(BinaryDataFile, IgramFileLayoutAndCapacityCheck) {
  DataRef<Igram> igm(new Igram(3));
  DataObjFill<double>(*igm, {1.5, -2, 4});
  igm->SetScanNum(7);
  igm->SetSubType(SUBTYPE_COMPLETE_COADD);  // not stored
  const std::string file = Save(*igm, DATAFILE_BINARY);
  EXPECT_EQ(file.size(), 88u);
  EXPECT_EQ(file, kIgram3File);

  // One element short: the header is accepted but its count of 3 exceeds the capacity of 2, so the
  // old values are dropped and the object ends empty and invalid.
  DataRef<Igram> small(new Igram(2));
  DataObjFill<double>(*small, {9, 9});
  std::istringstream in1(file);
  EXPECT_EQ(small->Load(in1, DATAFILE_BINARY), -1);
  EXPECT_EQ(small->GetSize(), 0u);
  EXPECT_EQ(small->GetDataState(), DATASTATE_INVALID);

  DataRef<Igram> fits(new Igram(3));
  std::istringstream in2(file);
  EXPECT_EQ(fits->Load(in2, DATAFILE_BINARY), 0);
  EXPECT_EQ(fits->GetDataState(), DATASTATE_VALID);
  EXPECT_EQ(Values<double>(*fits), (std::vector<double>{1.5, -2, 4}));
}

// Sizes from 1 to 4 in objects of capacity 4 show that the number of values, and not the capacity,
// sets the file's length: RawLaser with two 4-byte values gives 64 + 8 = 72 bytes. The ends of the
// int32 range and doubles such as -1e300 must come back bit for bit.
TEST(BinaryDataFile, ElementsOfEveryTypeRoundTrip) {
  DataRef<RawIgram> rig(new RawIgram(4));
  DataObjFill<std::int32_t>(*rig, {-1, 2, 0x7FFFFFFF, -2147483647 - 1});
  DataRef<RawLaser> las(new RawLaser(4));
  DataObjFill<std::int32_t>(*las, {5, -6});
  DataRef<RawEncoder> enc(new RawEncoder(4));
  DataObjFill<std::int32_t>(*enc, {0});
  DataRef<VelCurve> vel(new VelCurve(4));
  DataObjFill<std::int32_t>(*vel, {100, 200, 300});
  DataRef<SBeam> sbm(new SBeam(4));
  DataObjFill<double>(*sbm, {0.125, -1e300});
  DataRef<MiniSBeam> mini(new MiniSBeam(4));
  DataObjFill<double>(*mini, {3.0});
  DataRef<Spectrum> spc(new Spectrum(4));
  DataObjFill<double>(*spc, {1e-300, 2.5, 0});
  struct Row {
    GenericData* src;
    std::function<GenericData*()> make;
  };
  const Row rows[] = {
      {rig.get(), [] { return new RawIgram(4); }},   {las.get(), [] { return new RawLaser(4); }},
      {enc.get(), [] { return new RawEncoder(4); }}, {vel.get(), [] { return new VelCurve(4); }},
      {sbm.get(), [] { return new SBeam(4); }},      {mini.get(), [] { return new MiniSBeam(4); }},
      {spc.get(), [] { return new Spectrum(4); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.src->GetName());
    const std::string file = Save(*r.src, DATAFILE_BINARY);
    EXPECT_EQ(file.size(), 64u + r.src->GetSize() * r.src->GetElementSize());
    DataRef<GenericData> back(r.make());
    std::istringstream in(file);
    ASSERT_EQ(back->Load(in, DATAFILE_BINARY), 0);
    ASSERT_EQ(back->GetSize(), r.src->GetSize());
    void* a = nullptr;
    void* b = nullptr;
    r.src->LockForRead(&a);
    back->LockForRead(&b);
    EXPECT_EQ(std::memcmp(a, b, r.src->GetSize() * r.src->GetElementSize()), 0);
    back->UnlockAfterRead(DATASTATE_UNCHANGED);
    r.src->UnlockAfterRead(DATASTATE_UNCHANGED);
  }
}

// SBeam and Igram both hold doubles and the three values would fit, so it is the type in the
// header that gets the file refused. That happens before the object is touched, hence the kept
// state and values.
TEST(BinaryDataFile, AnotherTypesFileLeavesTheObjectUnchanged) {
  DataRef<SBeam> sbm(new SBeam(3));
  DataObjFill<double>(*sbm, {1, 2, 3});
  const std::string file = Save(*sbm, DATAFILE_BINARY);
  DataRef<Igram> igm(new Igram(8));
  DataObjFill<double>(*igm, {7, 8}, DATASTATE_REJECTED);
  std::istringstream in(file);
  EXPECT_EQ(igm->Load(in, DATAFILE_BINARY), -1);
  EXPECT_EQ(igm->GetDataState(), DATASTATE_REJECTED);
  EXPECT_EQ(Values<double>(*igm), (std::vector<double>{7, 8}));
}

TEST(BinaryDataFile, RawHwDataWritesAnEvenCountWithTheLaserWordFirst) {
  DataRef<RawHwData> raw(new RawHwData(8));
  const std::vector<std::int32_t> words = {0x11111101, 0x22222200, 0x33333302, 0x44444403, 0x55};
  raw->SetFromWords(words.data(), 5);

  // Saving changes the object here: five words become four in it as well as in the file, because
  // the words go in pairs.
  std::string file = Save(*raw, DATAFILE_BINARY);
  ASSERT_EQ(file.size(), 64u + 16u);
  EXPECT_EQ(WordAt(file, 20), 4u) << "header count";
  EXPECT_EQ(raw->GetSize(), 4u) << "the odd word is dropped in the object too";
  EXPECT_EQ(WordAt(file, 64), 0x11111101u);
  EXPECT_EQ(WordAt(file, 68), 0x22222200u);

  // Laser word second in each pair: upper 24 bits exchanged, low bytes stay.
  raw->SetChannelPositions(1, 0);
  file = Save(*raw, DATAFILE_BINARY);
  ASSERT_EQ(file.size(), 64u + 16u);
  EXPECT_EQ(WordAt(file, 64), 0x22222201u);
  EXPECT_EQ(WordAt(file, 68), 0x11111100u);
  EXPECT_EQ(WordAt(file, 72), 0x44444402u);
  EXPECT_EQ(WordAt(file, 76), 0x33333303u);
  EXPECT_EQ(Values<std::int32_t>(*raw), (std::vector<std::int32_t>(words.begin(), words.begin() + 4)))
      << "the object's own words are not changed";

  // Reading does not touch the channel positions.
  DataRef<RawHwData> back(new RawHwData(8));
  std::istringstream in(file);
  ASSERT_EQ(back->Load(in, DATAFILE_BINARY), 0);
  EXPECT_EQ(back->GetFirstChannelPos(), 0);
  // The file already holds the exchanged order, so a new object with its position at 0 finds
  // 0x222222 in the first pair, the upper 24 bits of 0x22222201.
  EXPECT_EQ(back->GetFirstChannel(0), 0x222222);
}

// Where the damage lies decides what is left of the object. A header refused for its magic,
// version, size or type leaves values and state alone; a count too large or data that ends early
// empties the object and marks it invalid. The row's unchanged flag is looked at only when loading
// fails.
TEST(BinaryDataFile, DamagedFilesNeverReadPastTheBuffer) {
  struct Row {
    const char* what;
    std::string file;
    std::int32_t result;
    bool unchanged;  // else: size 0, DataState invalid
  };
  // Overwrites bytes in a copy of the good file. The offsets used below are 0 magic, 4 header
  // version, 8 header size, 12 type, 16 format version, 18 element size and 20 count.
  auto patched = [](std::size_t offset, std::initializer_list<int> bytes) {
    std::string f = kIgram3File;
    std::size_t i = offset;
    for (int b : bytes) f[i++] = static_cast<char>(b);
    return f;
  };
  std::vector<Row> rows = {
      {"bad magic", patched(0, {0xEF}), -1, true},
      {"header version 2", patched(4, {2}), -1, true},
      {"header size 65", patched(8, {65}), -1, true},
      {"another type", patched(12, {0x40}), -1, true},
      {"format version 2", patched(16, {2}), -1, true},
      {"count 0xFFFFFFFF", patched(20, {0xFF, 0xFF, 0xFF, 0xFF}), -1, false},
      {"count 4 beyond capacity", patched(20, {4}), -1, false},
      {"element size 4 (not consulted)", patched(18, {4}), 0, false},
      {"trailing bytes", kIgram3File + std::string(100, '\x7F'), 0, false},
      {"garbage", std::string(200, '\xAB'), -1, true},
      {"empty", std::string(), -1, true},
  };
  // Every truncation: inside the header the object stays, inside the data
  // it is emptied and marked invalid.
  for (std::size_t len = 0; len < kIgram3File.size(); ++len) {
    // This adds 88 rows: lengths 0 to 63 cut the header, 64 to 87 cut the 24 data bytes. Length 64
    // has a whole header but no values and already counts as damaged data.
    rows.push_back({"truncated", kIgram3File.substr(0, len), -1, len < 64});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.what) + " (" + std::to_string(r.file.size()) + " bytes)");
    DataRef<Igram> igm(new Igram(3));
    // These values and REJECTED differ from what a load of the rows' files sets, so an untouched
    // object can be told from a loaded or an emptied one.
    DataObjFill<double>(*igm, {7, 8}, DATASTATE_REJECTED);
    std::istringstream in(r.file);
    EXPECT_EQ(igm->Load(in, DATAFILE_BINARY), r.result);
    if (r.result == 0) {
      EXPECT_EQ(igm->GetDataState(), DATASTATE_VALID);
      EXPECT_EQ(Values<double>(*igm), (std::vector<double>{1.5, -2, 4}));
    } else if (r.unchanged) {
      EXPECT_EQ(igm->GetDataState(), DATASTATE_REJECTED);
      EXPECT_EQ(Values<double>(*igm), (std::vector<double>{7, 8}));
    } else {
      EXPECT_EQ(igm->GetDataState(), DATASTATE_INVALID);
      EXPECT_EQ(igm->GetSize(), 0u);
    }
  }
}

// ---- text files -------------------------------------------------------------------

TEST(TextDataFile, ValuesOfEveryTypeOneLineEach) {
  // Each value goes on a line ended by CR LF, converted by the rule of its type, so negative
  // numbers come out differently: -3 is 0 for SBeam, while -1 is 4294967295 for Spectrum.
  struct Row {
    const char* what;
    std::function<GenericData*()> make;
    std::function<void(GenericData&)> fill;
    std::string text;
  };
  const Row rows[] = {
      {"Igram truncates toward zero", [] { return new Igram(4); },
       [](GenericData& d) {
         DataObjFill<double>(d, {1.9, -1.9, 3e9, -0.2});
       },
       "1\r\n-1\r\n2147483647\r\n0\r\n"},
      {"SBeam clamps to 0 .. 2^31-1", [] { return new SBeam(3); },
       [](GenericData& d) {
         DataObjFill<double>(d, {-3, 5.5, 1e12});
       },
       "0\r\n5\r\n2147483647\r\n"},
      {"MiniSBeam as SBeam", [] { return new MiniSBeam(1); },
       [](GenericData& d) { DataObjFill<double>(d, {-3}); }, "0\r\n"},
      {"Spectrum low 32 bits", [] { return new Spectrum(3); },
       [](GenericData& d) {
         DataObjFill<double>(d, {-1, 4294967296.0 + 5, 0.99});
       },
       "4294967295\r\n5\r\n0\r\n"},
      {"RawIgram signed", [] { return new RawIgram(2); },
       [](GenericData& d) {
         DataObjFill<std::int32_t>(d, {-7, 2147483647});
       },
       "-7\r\n2147483647\r\n"},
      {"RawLaser signed", [] { return new RawLaser(1); },
       [](GenericData& d) { DataObjFill<std::int32_t>(d, {-8}); }, "-8\r\n"},
      {"RawEncoder signed", [] { return new RawEncoder(1); },
       [](GenericData& d) { DataObjFill<std::int32_t>(d, {-9}); }, "-9\r\n"},
      {"VelCurve signed", [] { return new VelCurve(1); },
       [](GenericData& d) { DataObjFill<std::int32_t>(d, {-10}); }, "-10\r\n"},
      {"RawHwData hexadecimal", [] { return new RawHwData(3); },
       [](GenericData& d) {
         // Written as the unsigned 32-bit pattern in lower case without leading zeros, with a
         // comma before the line end.
         DataObjFill<std::int32_t>(d, {0x1A2B, -1, 0});
       },
       "1a2b,\r\nffffffff,\r\n0,\r\n"},
      {"empty", [] { return new Igram(3); }, [](GenericData&) {}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    DataRef<GenericData> obj(r.make());
    r.fill(*obj);
    EXPECT_EQ(Save(*obj, DATAFILE_TEXT), r.text);
  }
}

// A number counts only when something follows it, so an unfinished last number is dropped without
// an error. Garbage, a value beyond int32 or a number beyond the capacity gives -2 and marks the
// object invalid, yet the values read before it stay: the fifth number leaves 1 to 4 in place. The
// binary reader empties the object instead.
TEST(TextDataFile, ReadingStopsAtTheEndGarbageOrCapacity) {
  struct Row {
    const char* text;
    std::int32_t result;
    std::vector<std::int32_t> values;
    std::int32_t state;
  };
  const Row rows[] = {
      {"1\n2\n3", 0, {1, 2}, DATASTATE_VALID},  // the last number has no line end
      {"1\n2\n3\n", 0, {1, 2, 3}, DATASTATE_VALID},
      {"1\r\n-2\r\n3\r\n", 0, {1, -2, 3}, DATASTATE_VALID},
      {"  7   8\t9 \n", 0, {7, 8, 9}, DATASTATE_VALID},
      {"", 0, {}, DATASTATE_VALID},
      {"\r\n\r\n", 0, {}, DATASTATE_VALID},
      {"1\n2\nabc\n4\n", -2, {1, 2}, DATASTATE_INVALID},
      {"1\nx", -2, {1}, DATASTATE_INVALID},
      {"5\n2147483648\n", -2, {5}, DATASTATE_INVALID},           // beyond int32
      {"1\n2\n3\n4\n5\n", -2, {1, 2, 3, 4}, DATASTATE_INVALID},  // capacity 4
      {"\x01\x02\xFF\xFE", -2, {}, DATASTATE_INVALID},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(std::string(r.text)));
    DataRef<RawIgram> rig(new RawIgram(4));
    std::istringstream in(r.text);
    EXPECT_EQ(rig->Load(in, DATAFILE_TEXT), r.result);
    EXPECT_EQ(Values<std::int32_t>(*rig), r.values);
    EXPECT_EQ(rig->GetDataState(), r.state);
  }
}

TEST(TextDataFile, ReadersOfEachType) {
  // VelCurve signed, RawHwData unsigned, Spectrum unsigned into doubles.
  DataRef<VelCurve> vel(new VelCurve(4));
  std::istringstream v("-5\n6\n");
  EXPECT_EQ(vel->ReadText(v), 0);
  EXPECT_EQ(Values<std::int32_t>(*vel), (std::vector<std::int32_t>{-5, 6}));

  DataRef<RawHwData> raw(new RawHwData(4));
  // Values are read as unsigned decimals, so 2^32 - 1 is accepted and stored as the bit pattern of
  // -1.
  std::istringstream w("4294967295\n16\n");
  EXPECT_EQ(raw->ReadText(w), 0);
  EXPECT_EQ(Values<std::int32_t>(*raw), (std::vector<std::int32_t>{-1, 16}));
  std::istringstream hex("1a2b,\n");  // its own text output is not readable
  EXPECT_EQ(raw->ReadText(hex), -2);

  DataRef<Spectrum> spc(new Spectrum(4));
  std::istringstream s("4294967295\n3\n");
  EXPECT_EQ(spc->ReadText(s), 0);
  EXPECT_EQ(Values<double>(*spc), (std::vector<double>{4294967295.0, 3.0}));

  // Types without a text reader report success and change nothing.
  DataRef<Igram> igm(new Igram(4));
  DataObjFill<double>(*igm, {1});
  std::istringstream any("1\n2\n");
  EXPECT_EQ(igm->ReadText(any), 0);
  EXPECT_EQ(Values<double>(*igm), (std::vector<double>{1}));
}

// ---- Grams files ---------------------------------------------------------------------

TEST(GramsDataFile, HeaderLinesOfEachType) {
  // Six header lines come before the values; the first three are the count and the first and last
  // X. For an Igram, X runs from 0 to count - 1, hence 1023. The sixth is the resolution set here.
  DataRef<Igram> igm(new Igram(1024));
  std::vector<double> d(1024, 0.0);
  d[0] = 1234.567;
  d[1] = -0.001;
  DataObjFill(*igm, d);
  igm->SetResolution(4);
  std::string text = Save(*igm, DATAFILE_GRAMS);
  const std::string start =
      "1024\r\n0.0000000\r\n1023.0000000\r\n22\r\n1\r\n4\r\n"
      "1.2345670e+003\r\n-1.0000000e-003\r\n0.0000000e+000\r\n";
  EXPECT_EQ(text.substr(0, start.size()), start);
  // 41 header bytes, a line of 16 and, because of the minus sign, one of 17, then 1022 zeros of 16
  // bytes each: 16426 in all.
  EXPECT_EQ(text.size(), 41u + 16 + 17 + 1022 * 16u);

  struct Row {
    const char* what;
    std::function<GenericData*()> make;
    std::string text;
  };
  // SBeam, MiniSBeam and Spectrum write the range given to SetXRange, the raw types 0 to count -
  // 1. Apart from RawHwData, a resolution that was not set appears as -1.
  const Row rows[] = {
      {"SBeam",
       [] {
         auto* s = new SBeam(2);
         DataObjFill<double>(*s, {0.5, 2});
         s->SetXRange(4000, 400.25);
         s->SetResolution(16);
         return s;
       },
       "2\r\n4000.0000000\r\n400.2500000\r\n1\r\n130\r\n16\r\n5.0000000e-001\r\n2.0000000e+000\r\n"},
      {"MiniSBeam",
       [] {
         auto* s = new MiniSBeam(1);
         DataObjFill<double>(*s, {1});
         s->SetXRange(10, 10);
         return s;
       },
       "1\r\n10.0000000\r\n10.0000000\r\n1\r\n130\r\n-1\r\n1.0000000e+000\r\n"},
      {"Spectrum absorbance",
       [] {
         auto* s = new Spectrum(1);
         DataObjFill<double>(*s, {0.25});
         s->SetXRange(3000, 600);
         return s;
       },
       "1\r\n3000.0000000\r\n600.0000000\r\n1\r\n2\r\n-1\r\n2.5000000e-001\r\n"},
      {"Spectrum transmittance",
       [] {
         auto* s = new Spectrum(1);
         DataObjFill<double>(*s, {0.25});
         // Kind 0 changes the fifth line from 2 to 128; the value itself is not converted.
         s->SetSpectrumKind(0);
         return s;
       },
       "1\r\n0.0000000\r\n0.0000000\r\n1\r\n128\r\n-1\r\n2.5000000e-001\r\n"},
      {"RawIgram",
       [] {
         auto* s = new RawIgram(2);
         DataObjFill<std::int32_t>(*s, {-1, 3});
         s->SetResolution(2);
         return s;
       },
       "2\r\n0.0000000\r\n1.0000000\r\n0\r\n4\r\n2\r\n-1\r\n3\r\n"},
      {"RawLaser",
       [] {
         auto* s = new RawLaser(1);
         DataObjFill<std::int32_t>(*s, {-1});
         return s;
       },
       "1\r\n0.0000000\r\n0.0000000\r\n0\r\n4\r\n-1\r\n-1\r\n"},
      {"RawEncoder unsigned",
       [] {
         auto* s = new RawEncoder(1);
         DataObjFill<std::int32_t>(*s, {-1});
         return s;
       },
       "1\r\n0.0000000\r\n0.0000000\r\n0\r\n4\r\n-1\r\n4294967295\r\n"},
      {"VelCurve",
       [] {
         auto* s = new VelCurve(1);
         DataObjFill<std::int32_t>(*s, {-1});
         return s;
       },
       "1\r\n0.0000000\r\n0.0000000\r\n0\r\n0\r\n-1\r\n-1\r\n"},
      {"RawHwData",
       [] {
         auto* s = new RawHwData(2);
         DataObjFill<std::int32_t>(*s, {-1, 7});
         s->SetResolution(8);  // not written: its sixth line is 4
         return s;
       },
       "2\r\n0.0000000\r\n1.0000000\r\n1\r\n1\r\n4\r\n4294967295\r\n7\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    DataRef<GenericData> obj(r.make());
    EXPECT_EQ(Save(*obj, DATAFILE_GRAMS), r.text);
  }
}

// The form keeps eight significant digits, so 1234.567 survives while -0.000123456789 comes back
// as -1.2345679e-4. The range ends 3999.5 and 650.125 fit into seven decimals and have exact
// binary values, so plain equality works for them.
TEST(GramsDataFile, SingleBeamsReadTheirOwnFiles) {
  for (bool mini : {false, true}) {
    SCOPED_TRACE(mini ? "MiniSBeam" : "SBeam");
    DataRef<SBeam> src(mini ? new MiniSBeam(3) : new SBeam(3));
    DataObjFill<double>(*src, {1234.567, -0.000123456789, 42});
    src->SetXRange(3999.5, 650.125);
    src->SetResolution(4);
    std::string text = Save(*src, DATAFILE_GRAMS);

    DataRef<SBeam> back(mini ? new MiniSBeam(3) : new SBeam(3));
    std::istringstream in(text);
    ASSERT_EQ(back->Load(in, DATAFILE_GRAMS), 0);
    EXPECT_EQ(back->GetDataState(), DATASTATE_VALID);
    double first = 0, last = 0;
    back->GetXRange(&first, &last);
    EXPECT_EQ(first, 3999.5);
    EXPECT_EQ(last, 650.125);
    EXPECT_EQ(back->GetResolution(), 4);
    std::vector<double> v = Values<double>(*back);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_DOUBLE_EQ(v[0], 1234.567);
    EXPECT_DOUBLE_EQ(v[1], -1.2345679e-4);  // 7 decimals kept
    EXPECT_DOUBLE_EQ(v[2], 42);

    // LF line ends and no line end after the last value read as well.
    std::istringstream lf("2\n1.0\n2.0\n1\n130\n8\n5.0000000e+000\n-6");
    // The object still holds three values from the first load, which the two new ones replace.
    // Unlike the text reader, this one keeps a last value without a line end.
    ASSERT_EQ(back->Load(lf, DATAFILE_GRAMS), 0);
    EXPECT_EQ(Values<double>(*back), (std::vector<double>{5, -6}));
  }
  // The other types have no Grams reader.
  DataRef<Igram> igm(new Igram(3));
  // These lines are well formed, so the -1 comes from the type and not from the content; damaged
  // content gives -2 where a reader exists.
  std::istringstream in("1\n0.0\n0.0\n22\n1\n4\n1.0\n");
  EXPECT_EQ(igm->Load(in, DATAFILE_GRAMS), -1);
}

// Each row gives -2 and an invalid object. The size column tells how far reading got: 0 when the
// count or the header is bad, otherwise the number of values stored before the failure, 2 when the
// third is absent and 1 when the second is garbage.
TEST(GramsDataFile, DamagedFilesEndInvalidWithoutOverrun) {
  struct Row {
    const char* what;
    std::string text;
    std::uint32_t size;
  };
  const std::string header = "3\r\n4000.0\r\n400.0\r\n1\r\n130\r\n4\r\n";
  const Row rows[] = {
      {"count above capacity", "4\r\n4000.0\r\n400.0\r\n1\r\n130\r\n4\r\n1\r\n2\r\n3\r\n4\r\n", 0},
      {"huge count", "99999999999\r\n4000.0\r\n400.0\r\n1\r\n130\r\n4\r\n", 0},
      {"negative count", "-1\r\n4000.0\r\n400.0\r\n1\r\n130\r\n4\r\n1\r\n", 0},
      {"header cut short", "3\r\n4000.0\r\n", 0},
      {"garbage header", "abc\r\n", 0},
      {"empty", "", 0},
      {"binary garbage", std::string(64, '\xC3'), 0},
      {"fewer values than counted", header + "1.0\r\n2.0\r\n", 2},
      {"garbage value", header + "1.0\r\nxyz\r\n3.0\r\n", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    DataRef<SBeam> sbm(new SBeam(3));
    DataObjFill<double>(*sbm, {9, 9, 9});
    std::istringstream in(r.text);
    EXPECT_EQ(sbm->Load(in, DATAFILE_GRAMS), -2);
    EXPECT_EQ(sbm->GetSize(), r.size);
    EXPECT_EQ(sbm->GetDataState(), DATASTATE_INVALID);
  }
}

// ---- named files ---------------------------------------------------------------------

TEST(NamedDataFile, SaveAndLoadEachFormat) {
  DataObjTempDir dir;
  DataRef<RawIgram> rig(new RawIgram(4));
  DataObjFill<std::int32_t>(*rig, {1, -2, 3});
  for (std::int32_t format : {DATAFILE_BINARY, DATAFILE_TEXT}) {
    SCOPED_TRACE(format);
    // The format's number becomes part of the name, and the checks after the loop rely on it: rig1
    // is the binary file and rig2 the text file.
    const std::string name = dir.File("rig" + std::to_string(format));
    ASSERT_EQ(SaveDataToName(rig.get(), name.c_str(), format), 0);
    DataRef<RawIgram> back(new RawIgram(4));
    ASSERT_EQ(LoadDataFromName(back.get(), name.c_str(), format), 0);
    EXPECT_EQ(Values<std::int32_t>(*back), (std::vector<std::int32_t>{1, -2, 3}));
  }
  EXPECT_EQ(DataObjTempDir::ReadAll(dir.File("rig2")), "1\r\n-2\r\n3\r\n");
  EXPECT_EQ(DataObjTempDir::ReadAll(dir.File("rig1")).size(), 64u + 12u);

  const std::string grams = dir.File("rig.grams");
  ASSERT_EQ(SaveDataToName(rig.get(), grams.c_str(), DATAFILE_GRAMS), 0);
  EXPECT_EQ(DataObjTempDir::ReadAll(grams),
            "3\r\n0.0000000\r\n2.0000000\r\n0\r\n4\r\n-1\r\n1\r\n-2\r\n3\r\n");

  // Value lists are never written: an empty file.
  MetaVals meta(100);
  // A value is set first, so the empty file cannot come from an empty list.
  meta.SetInt(0x0011, 5);
  const std::string metaName = dir.File("meta");
  ASSERT_EQ(SaveDataToName(&meta, metaName.c_str(), DATAFILE_TEXT), 0);
  EXPECT_EQ(DataObjTempDir::ReadAll(metaName), "");
}

TEST(NamedDataFile, FailuresAreReported) {
  DataObjTempDir dir;
  DataRef<Igram> igm(new Igram(2));
  DataObjFill<double>(*igm, {1, 2});
  const std::string name = dir.File("keep");
  // This file must survive a refused save. At 8 bytes it is also too short for the 64-byte header
  // when it is loaded further down.
  DataObjTempDir::WriteAll(name, "precious");

  EXPECT_EQ(SaveDataToName(igm.get(), nullptr, DATAFILE_BINARY), -1);
  EXPECT_EQ(SaveDataToName(nullptr, name.c_str(), DATAFILE_BINARY), -1);
  EXPECT_EQ(SaveDataToName(igm.get(), dir.File("no/such/dir").c_str(), DATAFILE_BINARY), -1);
  // An unknown format leaves an existing file alone.
  EXPECT_EQ(SaveDataToName(igm.get(), name.c_str(), 7), -1);
  // This holds only if the format is checked before the file is opened for writing, as opening it
  // would already empty it.
  EXPECT_EQ(DataObjTempDir::ReadAll(name), "precious");

  EXPECT_EQ(LoadDataFromName(igm.get(), nullptr, DATAFILE_BINARY), -1);
  EXPECT_EQ(LoadDataFromName(nullptr, name.c_str(), DATAFILE_BINARY), -1);
  EXPECT_EQ(LoadDataFromName(igm.get(), dir.File("missing").c_str(), DATAFILE_BINARY), -1);
  EXPECT_EQ(LoadDataFromName(igm.get(), name.c_str(), 9), -1);
  // A file whose content cannot be read: the failure comes back.
  EXPECT_EQ(LoadDataFromName(igm.get(), name.c_str(), DATAFILE_BINARY), -1);
  EXPECT_EQ(Values<double>(*igm), (std::vector<double>{1, 2})) << "header refused: unchanged";
  // 70 bytes are a full header and 6 bytes of data, and the count of 3 also exceeds this object's
  // capacity of 2. With the header accepted, the failure marks the object invalid, unlike the load
  // before.
  DataObjTempDir::WriteAll(name, kIgram3File.substr(0, 70));
  EXPECT_EQ(LoadDataFromName(igm.get(), name.c_str(), DATAFILE_BINARY), -1);
  EXPECT_EQ(igm->GetDataState(), DATASTATE_INVALID);
}

// Under the comma locale a stream would stop reading 4000.5 at the point, so the loader must not
// read by the locale it finds, and that locale must be in place again afterwards.
TEST(GramsDataFile, NumbersAreReadWithAPointWhateverTheStreamsLocale) {
  struct CommaPoint : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  // The locale owns the facet and deletes it with its last copy, so the bare new needs no delete.
  const std::locale comma(std::locale::classic(), new CommaPoint);
  std::istringstream in("2\n4000.5\n400.0\n1\n130\n8\n1.2500000e+000\n-2.5\n");
  in.imbue(comma);
  DataRef<SBeam> sbm(new SBeam(2));
  ASSERT_EQ(sbm->Load(in, DATAFILE_GRAMS), 0);
  EXPECT_EQ(Values<double>(*sbm), (std::vector<double>{1.25, -2.5}));
  EXPECT_EQ(std::use_facet<std::numpunct<char>>(in.getloc()).decimal_point(), ',')
      << "the stream's locale is restored";
}
