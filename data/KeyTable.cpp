/*
 * Holds the fixed table of known keys, giving for each its ID, name, value type, realm and class,
 * and answers lookups in both directions between ID and name. The table is a compile-time
 * constant; two arrays of pointers into it, one sorted by ID and one by name, are built on the
 * first lookup and binary-searched from then on. NameOf and IdOf are thin layers over Find and
 * FindByName. Nothing changes once the index is built, so lookups from several threads need no
 * lock, and the returned pointers stay valid for the whole run.
 */
#include <nalto/KeyTable.h>

#include <algorithm>
#include <array>

#include <nalto/KeyIds.h>

namespace {

// One identifier fills two fields: as a value it gives the ID, and #name turns the same token into
// text, so the two cannot drift apart when a key is renamed. NALTO_KEY(MKEY_GEN_RES, ...) yields
// the name "MKEY_GEN_RES". The # operator takes its argument unexpanded, so this holds even for an
// identifier that is itself a macro. The braces initialise by position, so this order must follow
// the fields of KeyInfo.
#define NALTO_KEY(name, type, realm, cls) \
  KeyInfo { name, #name, type, realm, cls }

// The element count is deduced from the initialiser, and both index arrays take their size from
// it, so a new key needs only a new line here. Position matters only to callers of All, who see
// this order; the lookups sort for themselves. Each ID must be unique and fit in 16 bits: Find
// masks its argument with 0xFFFF, so an entry with higher bits set would be listed by All but
// never matched, and of two entries sharing an ID Find would return just one, unspecified which
// because std::sort is not stable.
constexpr std::array kKeys = {
    NALTO_KEY(MKEY_GEN_REVCOUNT, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_HW_CHANGE_SETTINGS, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_GEN_COLLECT_ID, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_GEN_COLLECT_MODE, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_GEN_COLLECT_STATE, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_GEN_SCAN_NUM, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_GEN_COADD_NUM, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_GEN_SCAN_END_TYPE, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_GEN_DATASTATE, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_GEN_DATASTATE_DETAILS, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_GEN_SCANS_IN_COADD, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_GEN_REJECTS_IN_COADD, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_GEN_RES, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_GEN_PHASE_PTS, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_GEN_PAD_LEFT, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_GEN_PAD_RIGHT, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_GEN_COADD_COUNT, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_GEN_MINI_RES, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_GEN_MINI_PHASE_PTS, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_GEN_NEW_DATA_TIMEOUT, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_GEN_SCAN_UPDATE_MODE, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_GEN_REJECT_MODE, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_GEN_REJECT_MODE_ARG1, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_GEN_REJECT_MODE_ARG2, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_GEN_KLUDGE_BITS, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_GEN_APP_LED, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_GEN_APP_ACTIVE_COLLECT, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_HW_SERVO_RAMP, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_HW_SERVO_UPPER, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_HW_SERVO_LOWER, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_HW_SERVO_MODE, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_HW_SERVO_PID, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_HW_SERVO_CB_VOLTS, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_MODULATOR_TYPE, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_HW_SPL_TECH, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_HW_ATR_TYPE, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_HW_PATH_LEN, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_HW_PATH_LEN_ADJUST, KVT_FLOAT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_HW_INSTR_TYPE, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_HW_IRGAIN, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_HW_LASGAIN, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_HW_TEC_TGT_TEMP, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_HW_IRSRC_TGT_VOLTS, KVT_FLOAT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_HW_UNSTABLE_NEW, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_UNSTABLE_STILL, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_RESERVED0, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_SYSTEM_STATUS_0, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_TEMP_CPU_BRD, KVT_FLOAT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_TEMP_PWR_BRD, KVT_FLOAT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_TEMP_IR_BRD, KVT_FLOAT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_TEMP_TEC_DEVICE, KVT_FLOAT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_TEMP_EXT0, KVT_FLOAT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_TEMP_EXT1, KVT_FLOAT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_TEMP_EXT2, KVT_FLOAT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_TEMP_EXT3, KVT_FLOAT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_TEC_CURRENT, KVT_FLOAT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_TEC_RESERVED0, KVT_FLOAT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_IRSRC_VOLTAGE, KVT_FLOAT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_IRSRC_CURRENT, KVT_FLOAT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_BAT_CHARGE_PCT, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_BAT_MINS_REMAIN, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_BAT_MILLIVOLTS, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_BAT_MILLIAMPS, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_BAT_TEMP, KVT_FLOAT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_BAT_SERNUM, KVT_FLOAT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_BAT_MINS_TO_FULL, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_BAT_STATUS, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_BAT_RES0, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_BAT_RES1, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_BTN_1_DOWN_COUNT, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_BTN_1_UP_COUNT, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_BTN_2_DOWN_COUNT, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HW_BTN_2_UP_COUNT, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IR_PEAK_VAL, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IR_PEAK_INDEX, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IR_MAX_VAL, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IR_MAX_INDEX, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IR_MIN_VAL, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IR_MIN_INDEX, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IR_PEAK_INDEX_XS, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IR_SHIFT_RATIO, KVT_DOUBLE, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IR_RES0, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IR_RES1, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_LAS_MAX_VAL, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_LAS_MAX_INDEX, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_LAS_MIN_VAL, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_LAS_MIN_INDEX, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_LAS_MAX_PEAKTOPEAK, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_LAS_MAX_PEAKTOPEAK_INDEX, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_LAS_MIN_PEAKTOPEAK, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_LAS_MIN_PEAKTOPEAK_INDEX, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_LAS_LASER_CROSSINGS, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_LAS_RES0, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_LAS_RES1, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IGRAM_PEAK_VAL, KVT_DOUBLE, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IGRAM_PEAK_INDEX, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IGRAM_POS_PEAK_VAL, KVT_DOUBLE, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IGRAM_POS_PEAK_INDEX, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IGRAM_NEG_PEAK_VAL, KVT_DOUBLE, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IGRAM_NEG_PEAK_INDEX, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IGRAM_DC_OFFSET, KVT_DOUBLE, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IGRAM_PTS_TO_RIGHT, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IGRAM_RES2, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IGRAM_RES3, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_IGRAM_CONTACT_QUALITY, KVT_FLOAT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_SBEAM_APODIZATION, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_SBEAM_ZERO_FILL, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_SBEAM_OFFSET_CORRECTION, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_SBEAM_PHASE_TYPE, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_SBEAM_PHASE_APODIZATION, KVT_INT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_SBEAM_LASWAVENUM, KVT_FLOAT, KeyRealm::Meta, KeyClass::Setting),
    NALTO_KEY(MKEY_SBEAM_LASWAVENUM_MIN, KVT_FLOAT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_SBEAM_LASWAVENUM_MAX, KVT_FLOAT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_EMB_CPU_UTILIZATION, KVT_FLOAT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HOST_MEM_LOAD, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HOST_MEM_PHYS_TOTAL, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HOST_MEM_PHYS_AVAIL, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HOST_MEM_PAGE_TOTAL, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HOST_MEM_PAGE_AVAIL, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HOST_MEM_VIRTUAL_TOTAL, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HOST_MEM_VIRTUAL_AVAIL, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HOST_MEM_RES0, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(MKEY_HOST_MEM_RES1, KVT_INT, KeyRealm::Meta, KeyClass::Status),
    NALTO_KEY(SYSKEY_HW_SERNUM, KVT_STRING, KeyRealm::System, KeyClass::Setting),
    NALTO_KEY(SYSKEY_HW_BRD_REVS, KVT_INT, KeyRealm::System, KeyClass::Setting),
    NALTO_KEY(SYSKEY_HW_INSTR_TYPE, KVT_INT, KeyRealm::System, KeyClass::Setting),
    NALTO_KEY(SYSKEY_HW_BAT_ATTACHED, KVT_INT, KeyRealm::System, KeyClass::Status),
    NALTO_KEY(SYSKEY_HW_BAT_MFR, KVT_STRING, KeyRealm::System, KeyClass::Status),
    NALTO_KEY(SYSKEY_HW_BAT_DEVICE, KVT_STRING, KeyRealm::System, KeyClass::Status),
    NALTO_KEY(SYSKEY_HW_BAT_SERNUM, KVT_INT, KeyRealm::System, KeyClass::Status),
    NALTO_KEY(SYSKEY_SERNUM_CPU_BRD, KVT_STRING, KeyRealm::System, KeyClass::Setting),
    NALTO_KEY(SYSKEY_SERNUM_PWR_BRD, KVT_STRING, KeyRealm::System, KeyClass::Setting),
    NALTO_KEY(SYSKEY_SERNUM_IR_BRD, KVT_STRING, KeyRealm::System, KeyClass::Setting),
    NALTO_KEY(SYSKEY_SERNUM_LAS_BRD, KVT_STRING, KeyRealm::System, KeyClass::Setting),
    NALTO_KEY(SYSKEY_SERNUM_MODULATOR, KVT_STRING, KeyRealm::System, KeyClass::Setting),
    NALTO_KEY(SYSKEY_SERNUM_DETECTOR, KVT_STRING, KeyRealm::System, KeyClass::Setting),
    NALTO_KEY(SYSKEY_DISPLAY_NAME, KVT_STRING, KeyRealm::System, KeyClass::Setting),
    NALTO_KEY(SYSKEY_FW_VER, KVT_INT, KeyRealm::System, KeyClass::Setting),
    NALTO_KEY(SYSKEY_FW_MINPCVER, KVT_INT, KeyRealm::System, KeyClass::Setting),
    NALTO_KEY(SYSKEY_FW_BOOTVER, KVT_INT, KeyRealm::System, KeyClass::Setting),
    NALTO_KEY(SYSKEY_FW_UPDVER, KVT_INT, KeyRealm::System, KeyClass::Setting),
    NALTO_KEY(SYSKEY_FPGA_VER, KVT_INT, KeyRealm::System, KeyClass::Setting),
    NALTO_KEY(SYSKEY_HOST_FRAMEWORK_VER, KVT_INT, KeyRealm::System, KeyClass::Setting),
};

#undef NALTO_KEY

// Indexes of kKeys sorted by ID and by name, built once.
struct Index {
  // Pointers rather than copies: both orders share the one table, and a hit can be handed straight
  // to the caller.
  std::array<const KeyInfo*, kKeys.size()> byId;
  std::array<const KeyInfo*, kKeys.size()> byName;

  Index() {
    // Both arrays start in table order with every slot filled, since the sorts below dereference
    // each pointer.
    for (std::size_t i = 0; i < kKeys.size(); ++i) byId[i] = byName[i] = &kKeys[i];
    // Find searches with this same comparison; changing one without the other breaks the binary
    // search.
    std::sort(byId.begin(), byId.end(), [](const KeyInfo* a, const KeyInfo* b) { return a->id < b->id; });
    // Wrapping the names in string_view compares their characters; comparing the bare pointers
    // would order them by address. The order is by byte value and a prefix comes first, so
    // MKEY_GEN_REJECT_MODE precedes MKEY_GEN_REJECT_MODE_ARG1.
    std::sort(byName.begin(), byName.end(), [](const KeyInfo* a, const KeyInfo* b) {
      return std::string_view(a->name) < std::string_view(b->name);
    });
  }
};

// The function-local static is built by the first caller, and the language makes other threads
// wait until it is complete. Building on demand also lets static initialisers in other source
// files look up keys, as kKeys is a constant and needs no run-time set-up.
const Index& TheIndex() {
  static const Index index;
  return index;
}

}  // namespace

// A view of the table itself in declaration order, not a copy; it does not cause the index to be
// built.
std::span<const KeyInfo> KeyTable::All() { return {kKeys.data(), kKeys.size()}; }

// Only the low 16 bits of the ID take part, so 0x00031005 is looked up as 0x1005. An unknown ID
// gives null.
const KeyInfo* KeyTable::Find(std::uint32_t id) {
  id &= 0xFFFFu;
  const auto& v = TheIndex().byId;
  // Yields the first entry whose ID is not below the wanted one, which may be a larger ID or the
  // end of the array.
  auto it =
      std::lower_bound(v.begin(), v.end(), id, [](const KeyInfo* k, std::uint32_t x) { return k->id < x; });
  // The end test must come first, because the end iterator cannot be dereferenced. With only IDs
  // 0x10 and 0x12 present, asking for 0x11 lands on 0x12 and fails the equality test, while asking
  // for 0x13 lands on the end; both give null.
  return (it != v.end() && (*it)->id == id) ? *it : nullptr;
}

// Matches the whole name exactly, including case. The view need not be NUL-terminated, so a slice
// of a longer text works as it is. An empty name lands on the first entry, differs from it and
// gives null.
const KeyInfo* KeyTable::FindByName(std::string_view name) {
  const auto& v = TheIndex().byName;
  auto it = std::lower_bound(v.begin(), v.end(), name, [](const KeyInfo* k, std::string_view x) {
    return std::string_view(k->name) < x;
  });
  // Same two-step test as in Find: a partial name such as "MKEY_GEN_RE" stops at the next longer
  // name and is turned down here.
  return (it != v.end() && std::string_view((*it)->name) == name) ? *it : nullptr;
}

// The returned text is a string literal, so it must not be freed and never expires. Callers must
// handle null for an unknown ID before printing it. As in Find, the upper 16 bits are ignored.
const char* KeyTable::NameOf(std::uint32_t id) {
  const KeyInfo* k = Find(id);
  return k ? k->name : nullptr;
}

// Reports success through the return value and leaves *id untouched on failure, so a caller may
// preset a fallback there.
bool KeyTable::IdOf(std::string_view name, std::uint32_t* id) {
  // A missing output pointer counts as failure, before any search is made.
  if (!id) return false;
  const KeyInfo* k = FindByName(name);
  if (!k) return false;
  *id = k->id;
  return true;
}
