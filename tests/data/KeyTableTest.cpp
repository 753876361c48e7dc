/*
 * Checks the fixed key table against itself and against the bits of its 16-bit IDs. A row's type,
 * realm and class are stated in the table and also encoded in the ID, so the tests compare the
 * two, then check totals and lookups by ID and by name. The encoding helpers work on the bits
 * alone and so also answer for IDs that have no row, which the last two tests use.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nalto/KeyIds.h>
#include <nalto/KeyTable.h>

namespace {

TEST(KeyTableTest, HoldsExactly143UniqueNamedKeys) {
  auto all = KeyTable::All();
  ASSERT_EQ(all.size(), 143u);
  std::set<std::uint32_t> ids;
  std::set<std::string> names;
  for (const KeyInfo& k : all) {
    // insert reports false in second when the value was already there, so the message names the
    // repeated row.
    EXPECT_TRUE(ids.insert(k.id).second) << "duplicate id " << std::hex << k.id;
    EXPECT_TRUE(names.insert(k.name).second) << "duplicate name " << k.name;
    EXPECT_EQ(k.id & ~0xFFFFu, 0u) << k.name;
  }
}

// The declared type, realm and class of every name must be what the ID's
// bits say, and the name's prefix must match the realm.
TEST(KeyTableTest, DeclaredColumnsMatchIdBits) {
  for (const KeyInfo& k : KeyTable::All()) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(KeyValType(k.id), k.type);
    EXPECT_TRUE(IsValueTypeCode(k.type));
    // Comparing two booleans tests both directions: a System row must have the bit and a row of
    // another realm must lack it. The status check works the same way.
    EXPECT_EQ(KeyIsSystem(k.id), k.realm == KeyRealm::System);
    EXPECT_EQ(KeyIsStatus(k.id), k.keyClass == KeyClass::Status);
    const std::string_view name(k.name);
    if (k.realm == KeyRealm::System)
      EXPECT_TRUE(name.starts_with("SYSKEY_"));
    else
      EXPECT_TRUE(name.starts_with("MKEY_"));
  }
}

// Totals per column, counted by hand from the key table.
TEST(KeyTableTest, ColumnTotals) {
  std::map<std::int32_t, int> types;
  int system = 0, status = 0;
  for (const KeyInfo& k : KeyTable::All()) {
    // A missing map entry starts at zero, so no setup is needed.
    ++types[k.type];
    system += k.realm == KeyRealm::System;
    status += k.keyClass == KeyClass::Status;
  }
  // The four type totals add up to 107 + 21 + 5 + 10 = 143, the size of the table, so no row can
  // have a type besides these.
  EXPECT_EQ(types[KVT_INT], 107);
  EXPECT_EQ(types[KVT_FLOAT], 21);
  EXPECT_EQ(types[KVT_DOUBLE], 5);
  EXPECT_EQ(types[KVT_STRING], 10);
  EXPECT_EQ(system, 20);
  EXPECT_EQ(status, 86);
}

TEST(KeyTableTest, LookupBothWays) {
  for (const KeyInfo& k : KeyTable::All()) {
    // Compares addresses, not contents: both lookups must return the very row that All lists, not
    // a copy of it.
    EXPECT_EQ(KeyTable::Find(k.id), &k);
    EXPECT_EQ(KeyTable::FindByName(k.name), &k);
    std::uint32_t id = 0;
    ASSERT_TRUE(KeyTable::IdOf(k.name, &id));
    EXPECT_EQ(id, k.id);
  }
  // The loop above only shows that the table agrees with itself. These pairs are written out here,
  // so an ID or name changed in the table by mistake is noticed.
  struct Case {
    std::uint32_t id;
    const char* name;
  } cases[] = {
      {0x0101, "MKEY_GEN_RES"},
      {0x0011, "MKEY_GEN_REVCOUNT"},
      {0x5885, "MKEY_IR_SHIFT_RATIO"},
      {0xDC91, "MKEY_HOST_MEM_RES1"},
      {0x13FE, "SYSKEY_DISPLAY_NAME"},
      {0x7019, "SYSKEY_FW_VER"},
      {0xD019, "SYSKEY_HOST_FRAMEWORK_VER"},
      {0x2904, "MKEY_IGRAM_CONTACT_QUALITY"},
  };
  for (const Case& c : cases) {
    ASSERT_NE(KeyTable::NameOf(c.id), nullptr) << std::hex << c.id;
    EXPECT_STREQ(KeyTable::NameOf(c.id), c.name);
  }
  // Only the low 16 bits name the key.
  EXPECT_STREQ(KeyTable::NameOf(0x00010101u), "MKEY_GEN_RES");
}

TEST(KeyTableTest, UnknownKeysAndNames) {
  for (std::uint32_t id : {0x0000u, 0x3924u, 0x1119u, 0xFFFFu})
    EXPECT_EQ(KeyTable::NameOf(id), nullptr) << std::hex << id;
  // A value no lookup would leave by accident; it must survive the failed calls, which differ from
  // a real name in case, by a missing last letter, or by being empty.
  std::uint32_t id = 77;
  EXPECT_FALSE(KeyTable::IdOf("mkey_gen_res", &id));
  EXPECT_FALSE(KeyTable::IdOf("MKEY_GEN_RE", &id));
  EXPECT_FALSE(KeyTable::IdOf("", &id));
  EXPECT_EQ(id, 77u);
  // The name is known, so it is the null output pointer alone that makes this call fail.
  EXPECT_FALSE(KeyTable::IdOf("MKEY_GEN_RES", nullptr));
}

TEST(KeyTableTest, EncodingHelpers) {
  struct Case {
    std::uint32_t key;
    std::int32_t type;
    bool system, status;
    // wire is the fixed size in bytes: 4 for the int and float rows, 8 for double, and 0 for
    // strings and for the unassigned type codes 2 and 7.
    std::uint32_t group, wire;
  } cases[] = {
      {MKEY_GEN_RES, KVT_INT, false, false, 0x0, 4},
      {MKEY_GEN_SCAN_NUM, KVT_INT, false, true, 0x0, 4},
      {MKEY_HW_PATH_LEN_ADJUST, KVT_FLOAT, false, false, 0x1, 4},
      {MKEY_IGRAM_PEAK_VAL, KVT_DOUBLE, false, true, 0x2, 8},
      {SYSKEY_HW_SERNUM, KVT_STRING, true, false, 0x1, 0},
      {SYSKEY_HW_BAT_MFR, KVT_STRING, true, true, 0x1, 0},
      {MKEY_HOST_MEM_LOAD, KVT_INT, false, true, 0xD, 4},
      {0x0002, 2, false, false, 0x0, 0},
      {0xFFFF, 7, true, true, 0xF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(KeyValType(c.key), c.type);
    EXPECT_EQ(KeyIsSystem(c.key), c.system);
    EXPECT_EQ(KeyIsStatus(c.key), c.status);
    EXPECT_EQ(KeyGroup(c.key), c.group);
    EXPECT_EQ(FixedWireSize(KeyValType(c.key)), c.wire);
  }
  // KeyValType can return these codes, as the last two rows above show for 2 and 7, so a caller
  // has to test the code before relying on it.
  for (std::int32_t code : {0, 2, 3, 7}) EXPECT_FALSE(IsValueTypeCode(code));
}

// The keys known only by number carry the type, realm and class their users
// rely on.
TEST(KeyTableTest, FurtherKeysEncodeTheirUse) {
  struct Case {
    std::uint32_t key;
    std::int32_t type;
    bool system, status;
  } cases[] = {
      {SYSKEY_HW_IDENT_EXTRA, KVT_INT, true, false},
      {SYSKEY_HW_FEATURES, KVT_INT, true, false},
      {SYSKEY_SERNUM_BRD7, KVT_STRING, true, false},
      {MKEY_HW_ENGINE_INFO0, KVT_INT, false, false},
      {MKEY_HW_SPLTECH_TYPE, KVT_INT, false, false},
      {MKEY_HW_SPLTECH_SERNUM, KVT_INT, false, false},
      {MKEY_HW_SPLTECH_PATH_LEN0, KVT_FLOAT, false, false},
      {MKEY_HW_SPL_TECHNOLOGY, KVT_INT, false, true},
      {MKEY_SBEAM_LASTEMP_INTERCEPT, KVT_FLOAT, false, false},
      {MKEY_SBEAM_LASTEMP_SLOPE, KVT_FLOAT, false, false},
      {MKEY_SBEAM_LASTEMP_CORR_OFF, KVT_INT, false, false},
      {MKEY_SBEAM_LASSTD_TYPE, KVT_INT, false, false},
      {MKEY_SBEAM_LASWAVENUM_USED, KVT_FLOAT, false, true},
      {MKEY_SBEAM_MINI_WAVENUM_MIN, KVT_FLOAT, false, true},
      {MKEY_SBEAM_MINI_WAVENUM_MAX, KVT_FLOAT, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(KeyValType(c.key), c.type);
    EXPECT_EQ(KeyIsSystem(c.key), c.system);
    EXPECT_EQ(KeyIsStatus(c.key), c.status);
    // The bits decode properly although the table has no row for these keys, so a failed Find does
    // not mean that a key is unusable, and the totals above leave them out.
    EXPECT_EQ(KeyTable::Find(c.key), nullptr);
  }
}

}  // namespace
