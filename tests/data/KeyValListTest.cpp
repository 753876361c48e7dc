/*
 * Pins down the contract of a keyed list whose entries each hold an int, a float, a double, a text
 * or nothing. Each test fills its own list through the typed setters and judges reads by return
 * code: 0 for success, -1 for a null output pointer, -2 for an absent key and -3 for an entry of
 * another type. A text read hands out a pointer to the list's own copy, so several tests check
 * what happens to that pointer and its bytes while the list changes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nalto/KeyIds.h>
#include <nalto/KeyValList.h>
#include "TraceCapture.h"

using namespace nalto;

namespace {

std::vector<std::uint32_t> KeysOf(const KeyValList& l) {
  std::vector<std::uint32_t> keys;
  for (const auto& e : l.Entries()) keys.push_back(e.key);
  return keys;
}

// Every getter against every stored type: only the matching one reads.
TEST(KeyValListTest, GettersNeverConvert) {
  KeyValList l;
  l.SetInt(1, -7);
  l.SetFloat(2, 1.5f);
  l.SetDouble(3, -2.25);
  l.SetString(4, "abc");
  const std::uint32_t keys[] = {1, 2, 3, 4};
  const std::int32_t types[] = {KVT_INT, KVT_FLOAT, KVT_DOUBLE, KVT_STRING};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    // No entry holds 99, so an output still at 99 after a -3 shows that a refused getter leaves it
    // untouched.
    std::int32_t i = 99;
    float f = 99;
    double d = 99;
    const char* s = nullptr;
    EXPECT_EQ(l.GetValType(keys[k]), types[k]);
    EXPECT_EQ(l.GetInt(keys[k], &i), k == 0 ? 0 : -3);
    EXPECT_EQ(l.GetFloat(keys[k], &f), k == 1 ? 0 : -3);
    EXPECT_EQ(l.GetDouble(keys[k], &d), k == 2 ? 0 : -3);
    EXPECT_EQ(l.GetString(keys[k], &s), k == 3 ? 0 : -3);
    EXPECT_EQ(i, k == 0 ? -7 : 99);
    EXPECT_EQ(f, k == 1 ? 1.5f : 99.0f);
    EXPECT_EQ(d, k == 2 ? -2.25 : 99.0);
    if (k == 3)
      EXPECT_STREQ(s, "abc");
    else
      EXPECT_EQ(s, nullptr);
  }
  std::int32_t i = 5;
  // Key 5 was never stored, which must be told apart from a type mismatch: -2, not -3.
  EXPECT_EQ(l.GetValType(5), -2);
  EXPECT_EQ(l.GetInt(5, &i), -2);
  EXPECT_EQ(i, 5);
  EXPECT_EQ(l.GetInt(1, nullptr), -1);
  EXPECT_EQ(l.GetString(4, nullptr), -1);
}

TEST(KeyValListTest, SetterReplacesTypeOfExistingEntry) {
  KeyValList l;
  EXPECT_EQ(l.SetInt(MKEY_GEN_RES, 4), 0);
  EXPECT_EQ(l.SetString(MKEY_GEN_RES, "eight"), 0);
  const char* s = nullptr;
  std::int32_t i = 0;
  ASSERT_EQ(l.GetString(MKEY_GEN_RES, &s), 0);
  EXPECT_STREQ(s, "eight");
  EXPECT_EQ(l.GetInt(MKEY_GEN_RES, &i), -3);
  EXPECT_EQ(l.SetDouble(MKEY_GEN_RES, 0.5), 0);
  EXPECT_EQ(l.GetString(MKEY_GEN_RES, &s), -3);
  EXPECT_EQ(l.Count(), 1u);
}

TEST(KeyValListTest, TextIsCopiedAndTruncatedTo255) {
  KeyValList l;
  std::string text(300, 'x');
  // The cycling letters reveal a shifted copy as well as a wrong length: the last kept index, 254,
  // must hold 'u' because 254 % 26 is 20.
  for (int i = 0; i < 300; ++i) text[i] = static_cast<char>('a' + i % 26);
  l.SetString(SYSKEY_DISPLAY_NAME, text.c_str());
  text.assign(300, '#');  // the list owns its copy
  const char* s = nullptr;
  ASSERT_EQ(l.GetString(SYSKEY_DISPLAY_NAME, &s), 0);
  ASSERT_EQ(std::string(s).size(), 255u);
  for (int i = 0; i < 255; ++i) ASSERT_EQ(s[i], static_cast<char>('a' + i % 26)) << i;
}

TEST(KeyValListTest, NullTextMakesEmptyRecordOnlyForAbsentKey) {
  KeyValList l;
  l.SetString(10, nullptr);
  // The entry exists although it has no value, so the typed read below gives -3 and not the -2 of
  // an absent key.
  EXPECT_EQ(l.GetValType(10), KVT_NONE);
  const char* s = nullptr;
  EXPECT_EQ(l.GetString(10, &s), -3);
  l.SetInt(11, 3);
  l.SetString(11, nullptr);
  std::int32_t i = 0;
  EXPECT_EQ(l.GetInt(11, &i), 0);
  EXPECT_EQ(i, 3);
  l.SetString(12, "keep");
  l.SetString(12, nullptr);
  ASSERT_EQ(l.GetString(12, &s), 0);
  EXPECT_STREQ(s, "keep");
  // An empty record is replaced like any value.
  l.SetFloat(10, 2.0f);
  EXPECT_EQ(l.GetValType(10), KVT_FLOAT);
}

TEST(KeyValListTest, KeysOrderedAsSignedIntegers) {
  KeyValList l;
  for (std::uint32_t k : {0x0101u, 0x0011u, 0x80000001u, 0xFFFFFFFFu, 0xDC91u, 0x0011u, 0x7FFFFFFFu})
    l.SetInt(k, 1);
  // Read as signed 32-bit numbers, 0x80000001 is -2147483647 and 0xFFFFFFFF is -1, so both sort
  // before 0x0011. The second store of 0x0011 adds no entry.
  const std::vector<std::uint32_t> want = {0x80000001u, 0xFFFFFFFFu, 0x0011u, 0x0101u, 0xDC91u, 0x7FFFFFFFu};
  EXPECT_EQ(KeysOf(l), want);
}

// Storing a text taken from the same list must copy it before the entries
// move (a new key may grow the storage).
TEST(KeyValListTest, SetStringFromOwnEntrySurvivesGrowth) {
  KeyValList l;
  const std::string longText(200, 'q');
  l.SetString(0x7FFF0006u, longText.c_str());
  for (std::uint32_t k = 0; k < 64; ++k) {
    const char* src = nullptr;
    ASSERT_EQ(l.GetString(0x7FFF0006u, &src), 0);
    // The new keys run from 6 to 63 * 16 + 6 = 1014, all below 0x7FFF0006, so each one is inserted
    // in front of the entry that src points into.
    l.SetString(k * 16 + 6, src);
  }
  const char* s = nullptr;
  ASSERT_EQ(l.GetString(63 * 16 + 6, &s), 0);
  EXPECT_EQ(std::string(s), longText);
  ASSERT_EQ(l.GetString(0x7FFF0006u, &s), 0);
  l.SetString(0x7FFF0006u, s + 100);  // overlapping store into the same entry
  ASSERT_EQ(l.GetString(0x7FFF0006u, &s), 0);
  EXPECT_EQ(std::string(s), std::string(100, 'q'));
}

// A text pointer stays valid while other entries come and go around it.
TEST(KeyValListTest, TextPointerSurvivesChangesToOtherEntries) {
  KeyValList l;
  l.SetString(0x7006, "short");
  const char* p = nullptr;
  ASSERT_EQ(l.GetString(0x7006, &p), 0);
  // These keys run from 0x11 to 0xC81, all below 0x7006, so 200 entries are inserted ahead of the
  // text.
  for (std::uint32_t k = 1; k <= 200; ++k) l.SetInt(k << 4 | 1, static_cast<std::int32_t>(k));
  l.SetString(0x0016, "another text");
  l.SetDouble(0x7FF5, 1.0);
  EXPECT_STREQ(p, "short");
  const char* again = nullptr;
  ASSERT_EQ(l.GetString(0x7006, &again), 0);
  EXPECT_EQ(again, p);
}

TEST(KeyValListTest, CopyFromAndMerge) {
  KeyValList a, b;
  a.SetInt(1, 1);
  a.SetString(2, "a2");
  a.SetFloat(3, 3.0f);
  b.SetDouble(2, 22.0);
  b.SetString(4, "b4");
  b.SetString(5, nullptr);

  KeyValList merged;
  merged.CopyFrom(a);
  // Key 2 is in both lists with different types; the merged-in double replaces the text.
  merged.Merge(b);
  EXPECT_EQ(KeysOf(merged), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  double d = 0;
  EXPECT_EQ(merged.GetDouble(2, &d), 0);
  EXPECT_EQ(d, 22.0);
  EXPECT_EQ(merged.GetValType(5), KVT_NONE);
  const char* s = nullptr;
  ASSERT_EQ(merged.GetString(4, &s), 0);
  EXPECT_STREQ(s, "b4");

  KeyValList copy;
  copy.SetInt(99, 9);
  // CopyFrom replaces the whole content, so key 99 has to disappear, whereas Merge keeps keys that
  // the source lacks.
  copy.CopyFrom(b);
  EXPECT_EQ(KeysOf(copy), (std::vector<std::uint32_t>{2, 4, 5}));
  b.SetString(4, "changed");  // a copy owns its texts
  ASSERT_EQ(copy.GetString(4, &s), 0);
  EXPECT_STREQ(s, "b4");

  // With itself as the source, clearing the target before reading would lose every entry.
  copy.CopyFrom(copy);
  copy.Merge(copy);
  EXPECT_EQ(KeysOf(copy), (std::vector<std::uint32_t>{2, 4, 5}));
  copy.Clear();
  EXPECT_TRUE(copy.Empty());
}

TEST(KeyValListTest, PrintWritesOneLinePerEntryInKeyOrder) {
  // The entries are stored out of key order, so the expected lines also prove the sorting.
  KeyValList l;
  l.SetString(0x13FE, "Unit 7");
  l.SetDouble(0x5885, 0.25);
  l.SetFloat(0x1144, -1.5f);
  l.SetInt(0x0101, -4);
  TraceCapture cap;
  l.Print("> ");
  const std::vector<std::string> want = {
      "> Key=0x00000101  Val=-4\n",
      "> Key=0x00001144  Val=-1.500000\n",
      "> Key=0x000013FE  Val=Unit 7\n",
      "> Key=0x00005885  Val=0.250000\n",
  };
  EXPECT_EQ(cap.Lines(), want);
}

}  // namespace
