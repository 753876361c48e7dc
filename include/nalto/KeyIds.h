/*
 * Gives the numbers under which values are stored, sent and reported, and the number itself tells
 * how the value is read. KeyTable.h splits an ID into type, realm, class, index and group, and
 * MetaVals tests bit 11 in its restricted accessors, so the choice of a number also settles which
 * accessor fits. For example, 0x2815 has type code 5 (double), realm bit 0 (meta), index 1, bit 11
 * set (status) and group 2. Changing a digit can therefore move a key to another type, class or
 * realm, besides breaking the match with what the instrument exchanges. KeyValList sorts by the
 * number, so keys of one group lie together.
 */
#pragma once
#include <cstdint>

// Key IDs of the values exchanged with the instrument, attached to scans and
// handed to applications. The low three bits give the value type, bit 3 the
// realm (MKEY_ meta keys, SYSKEY_ system keys), bit 11 marks status values
// and bits 12-15 the naming group (see KeyTable.h for the helpers).

// ---- Named keys (the 143 keys of the key table) ----
constexpr std::uint32_t MKEY_GEN_REVCOUNT = 0x0011;
constexpr std::uint32_t MKEY_HW_CHANGE_SETTINGS = 0x0021;
constexpr std::uint32_t MKEY_GEN_COLLECT_ID = 0x0031;
// Takes the DmCollectMode values, for example 20 for a background collect, stored as an int
// because the low digit is 1.
constexpr std::uint32_t MKEY_GEN_COLLECT_MODE = 0x0041;
constexpr std::uint32_t MKEY_GEN_COLLECT_STATE = 0x0051;
constexpr std::uint32_t MKEY_GEN_SCAN_NUM = 0x0811;
constexpr std::uint32_t MKEY_GEN_COADD_NUM = 0x0821;
constexpr std::uint32_t MKEY_GEN_SCAN_END_TYPE = 0x0831;
constexpr std::uint32_t MKEY_GEN_DATASTATE = 0x08A1;
constexpr std::uint32_t MKEY_GEN_DATASTATE_DETAILS = 0x08B1;
// Differs from MKEY_GEN_RES (0x0101) only in bit 11: both have index 0x10 in group 0. Code that
// masks the status bit away would confuse the two.
constexpr std::uint32_t MKEY_GEN_SCANS_IN_COADD = 0x0901;
constexpr std::uint32_t MKEY_GEN_REJECTS_IN_COADD = 0x0911;
constexpr std::uint32_t MKEY_GEN_RES = 0x0101;
constexpr std::uint32_t MKEY_GEN_PHASE_PTS = 0x0111;
constexpr std::uint32_t MKEY_GEN_PAD_LEFT = 0x0121;
constexpr std::uint32_t MKEY_GEN_PAD_RIGHT = 0x0131;
constexpr std::uint32_t MKEY_GEN_COADD_COUNT = 0x0141;
constexpr std::uint32_t MKEY_GEN_MINI_RES = 0x0181;
constexpr std::uint32_t MKEY_GEN_MINI_PHASE_PTS = 0x0191;
constexpr std::uint32_t MKEY_GEN_NEW_DATA_TIMEOUT = 0x0201;
constexpr std::uint32_t MKEY_GEN_SCAN_UPDATE_MODE = 0x0211;
constexpr std::uint32_t MKEY_GEN_REJECT_MODE = 0x0221;
constexpr std::uint32_t MKEY_GEN_REJECT_MODE_ARG1 = 0x0231;
constexpr std::uint32_t MKEY_GEN_REJECT_MODE_ARG2 = 0x0241;
constexpr std::uint32_t MKEY_GEN_KLUDGE_BITS = 0x0301;
constexpr std::uint32_t MKEY_GEN_APP_LED = 0x0701;
// The index has seven bits, so the int settings of group 0 end at 0x07F1. Counting on to 0x0801
// would set bit 11 and give a status key with index 0.
constexpr std::uint32_t MKEY_GEN_APP_ACTIVE_COLLECT = 0x0741;
constexpr std::uint32_t MKEY_HW_SERVO_RAMP = 0x1011;
constexpr std::uint32_t MKEY_HW_SERVO_UPPER = 0x1021;
constexpr std::uint32_t MKEY_HW_SERVO_LOWER = 0x1031;
constexpr std::uint32_t MKEY_HW_SERVO_MODE = 0x1041;
constexpr std::uint32_t MKEY_HW_SERVO_PID = 0x1051;
// A status key (0x1861 has bit 11 set) listed among servo settings, so SetSettingInt refuses it
// with -4 and SetStatusInt is the one that fits.
constexpr std::uint32_t MKEY_HW_SERVO_CB_VOLTS = 0x1861;
constexpr std::uint32_t MKEY_HW_MODULATOR_TYPE = 0x1101;
// The setting 0x1111 and the status MKEY_HW_SPL_TECHNOLOGY (0x1911) share group 1, index 0x11 and
// the int type; bit 11 alone keeps them apart.
constexpr std::uint32_t MKEY_HW_SPL_TECH = 0x1111;
constexpr std::uint32_t MKEY_HW_ATR_TYPE = 0x1121;
constexpr std::uint32_t MKEY_HW_PATH_LEN = 0x1131;
// Low digit 4 makes this a float while MKEY_HW_PATH_LEN is an int. The getters do not convert, so
// reading a stored float with GetInt gives -3.
constexpr std::uint32_t MKEY_HW_PATH_LEN_ADJUST = 0x1144;
constexpr std::uint32_t MKEY_HW_INSTR_TYPE = 0x1151;
constexpr std::uint32_t MKEY_HW_IRGAIN = 0x1201;
constexpr std::uint32_t MKEY_HW_LASGAIN = 0x1211;
constexpr std::uint32_t MKEY_HW_TEC_TGT_TEMP = 0x1221;
constexpr std::uint32_t MKEY_HW_IRSRC_TGT_VOLTS = 0x1234;
constexpr std::uint32_t MKEY_HW_UNSTABLE_NEW = 0x1811;
constexpr std::uint32_t MKEY_HW_UNSTABLE_STILL = 0x1821;
constexpr std::uint32_t MKEY_HW_RESERVED0 = 0x18F1;
constexpr std::uint32_t MKEY_HW_SYSTEM_STATUS_0 = 0x1901;
constexpr std::uint32_t MKEY_HW_TEMP_CPU_BRD = 0x1944;
constexpr std::uint32_t MKEY_HW_TEMP_PWR_BRD = 0x1954;
constexpr std::uint32_t MKEY_HW_TEMP_IR_BRD = 0x1964;
constexpr std::uint32_t MKEY_HW_TEMP_TEC_DEVICE = 0x1974;
constexpr std::uint32_t MKEY_HW_TEMP_EXT0 = 0x1984;
constexpr std::uint32_t MKEY_HW_TEMP_EXT1 = 0x1994;
constexpr std::uint32_t MKEY_HW_TEMP_EXT2 = 0x19A4;
constexpr std::uint32_t MKEY_HW_TEMP_EXT3 = 0x19B4;
constexpr std::uint32_t MKEY_HW_TEC_CURRENT = 0x19C4;
constexpr std::uint32_t MKEY_HW_TEC_RESERVED0 = 0x19D4;
constexpr std::uint32_t MKEY_HW_IRSRC_VOLTAGE = 0x19E4;
constexpr std::uint32_t MKEY_HW_IRSRC_CURRENT = 0x19F4;
// The index reaches into the third hex digit: (0x1B01 >> 4) & 0x7F is 0x30, while the 8 of that
// digit's B is the status bit.
constexpr std::uint32_t MKEY_HW_BAT_CHARGE_PCT = 0x1B01;
constexpr std::uint32_t MKEY_HW_BAT_MINS_REMAIN = 0x1B11;
constexpr std::uint32_t MKEY_HW_BAT_MILLIVOLTS = 0x1B21;
constexpr std::uint32_t MKEY_HW_BAT_MILLIAMPS = 0x1B31;
constexpr std::uint32_t MKEY_HW_BAT_TEMP = 0x1B44;
constexpr std::uint32_t MKEY_HW_BAT_SERNUM = 0x1B54;
constexpr std::uint32_t MKEY_HW_BAT_MINS_TO_FULL = 0x1B61;
constexpr std::uint32_t MKEY_HW_BAT_STATUS = 0x1B71;
constexpr std::uint32_t MKEY_HW_BAT_RES0 = 0x1B81;
constexpr std::uint32_t MKEY_HW_BAT_RES1 = 0x1B91;
constexpr std::uint32_t MKEY_HW_BTN_1_DOWN_COUNT = 0x1C01;
constexpr std::uint32_t MKEY_HW_BTN_1_UP_COUNT = 0x1C11;
constexpr std::uint32_t MKEY_HW_BTN_2_DOWN_COUNT = 0x1C21;
constexpr std::uint32_t MKEY_HW_BTN_2_UP_COUNT = 0x1C31;
constexpr std::uint32_t MKEY_IR_PEAK_VAL = 0x5811;
constexpr std::uint32_t MKEY_IR_PEAK_INDEX = 0x5821;
constexpr std::uint32_t MKEY_IR_MAX_VAL = 0x5831;
constexpr std::uint32_t MKEY_IR_MAX_INDEX = 0x5841;
constexpr std::uint32_t MKEY_IR_MIN_VAL = 0x5851;
constexpr std::uint32_t MKEY_IR_MIN_INDEX = 0x5861;
constexpr std::uint32_t MKEY_IR_PEAK_INDEX_XS = 0x5871;
// Low digit 5 makes this a double; the other MKEY_IR_ keys are ints, so a loop over the group
// cannot use one getter for them.
constexpr std::uint32_t MKEY_IR_SHIFT_RATIO = 0x5885;
constexpr std::uint32_t MKEY_IR_RES0 = 0x5891;
constexpr std::uint32_t MKEY_IR_RES1 = 0x58A1;
constexpr std::uint32_t MKEY_LAS_MAX_VAL = 0x6811;
constexpr std::uint32_t MKEY_LAS_MAX_INDEX = 0x6821;
constexpr std::uint32_t MKEY_LAS_MIN_VAL = 0x6831;
constexpr std::uint32_t MKEY_LAS_MIN_INDEX = 0x6841;
constexpr std::uint32_t MKEY_LAS_MAX_PEAKTOPEAK = 0x6851;
constexpr std::uint32_t MKEY_LAS_MAX_PEAKTOPEAK_INDEX = 0x6861;
constexpr std::uint32_t MKEY_LAS_MIN_PEAKTOPEAK = 0x6871;
constexpr std::uint32_t MKEY_LAS_MIN_PEAKTOPEAK_INDEX = 0x6881;
constexpr std::uint32_t MKEY_LAS_LASER_CROSSINGS = 0x6891;
constexpr std::uint32_t MKEY_LAS_RES0 = 0x68A1;
constexpr std::uint32_t MKEY_LAS_RES1 = 0x68B1;
// The peak values and the DC offset end in 5 and the indexes in 1, which fits the double and int32
// fields of IgramStats without conversion.
constexpr std::uint32_t MKEY_IGRAM_PEAK_VAL = 0x2815;
constexpr std::uint32_t MKEY_IGRAM_PEAK_INDEX = 0x2821;
constexpr std::uint32_t MKEY_IGRAM_POS_PEAK_VAL = 0x2835;
constexpr std::uint32_t MKEY_IGRAM_POS_PEAK_INDEX = 0x2841;
constexpr std::uint32_t MKEY_IGRAM_NEG_PEAK_VAL = 0x2855;
constexpr std::uint32_t MKEY_IGRAM_NEG_PEAK_INDEX = 0x2861;
constexpr std::uint32_t MKEY_IGRAM_DC_OFFSET = 0x2875;
constexpr std::uint32_t MKEY_IGRAM_PTS_TO_RIGHT = 0x2881;
constexpr std::uint32_t MKEY_IGRAM_RES2 = 0x2891;
constexpr std::uint32_t MKEY_IGRAM_RES3 = 0x28A1;
// A float (low digit 4), unlike the double peak values above it.
constexpr std::uint32_t MKEY_IGRAM_CONTACT_QUALITY = 0x2904;
constexpr std::uint32_t MKEY_SBEAM_APODIZATION = 0x3101;
constexpr std::uint32_t MKEY_SBEAM_ZERO_FILL = 0x3111;
constexpr std::uint32_t MKEY_SBEAM_OFFSET_CORRECTION = 0x3121;
constexpr std::uint32_t MKEY_SBEAM_PHASE_TYPE = 0x3131;
constexpr std::uint32_t MKEY_SBEAM_PHASE_APODIZATION = 0x3141;
// A setting, whereas the minimum and maximum that follow are status keys: 0x3154 has bit 11 clear,
// 0x3904 and 0x3914 have it set.
constexpr std::uint32_t MKEY_SBEAM_LASWAVENUM = 0x3154;
constexpr std::uint32_t MKEY_SBEAM_LASWAVENUM_MIN = 0x3904;
constexpr std::uint32_t MKEY_SBEAM_LASWAVENUM_MAX = 0x3914;
// Shares group 13 with the MKEY_HOST_ keys; the index separates them, 1 here against 65 for
// MKEY_HOST_MEM_LOAD (0xDC11).
constexpr std::uint32_t MKEY_EMB_CPU_UTILIZATION = 0xD814;
constexpr std::uint32_t MKEY_HOST_MEM_LOAD = 0xDC11;
constexpr std::uint32_t MKEY_HOST_MEM_PHYS_TOTAL = 0xDC21;
constexpr std::uint32_t MKEY_HOST_MEM_PHYS_AVAIL = 0xDC31;
constexpr std::uint32_t MKEY_HOST_MEM_PAGE_TOTAL = 0xDC41;
constexpr std::uint32_t MKEY_HOST_MEM_PAGE_AVAIL = 0xDC51;
constexpr std::uint32_t MKEY_HOST_MEM_VIRTUAL_TOTAL = 0xDC61;
constexpr std::uint32_t MKEY_HOST_MEM_VIRTUAL_AVAIL = 0xDC71;
constexpr std::uint32_t MKEY_HOST_MEM_RES0 = 0xDC81;
constexpr std::uint32_t MKEY_HOST_MEM_RES1 = 0xDC91;
// Low digit E is binary 1110: the realm bit plus type code 6, a system text. A system int ends in
// 9 (1001), as the next key does. Stored texts are cut to KEY_MAX_TEXT_CHARS characters.
constexpr std::uint32_t SYSKEY_HW_SERNUM = 0x102E;
constexpr std::uint32_t SYSKEY_HW_BRD_REVS = 0x1039;
// Only the realm bit tells 0x1109 from MKEY_HW_MODULATOR_TYPE (0x1101), so the low digit must be
// kept when keys are compared.
constexpr std::uint32_t SYSKEY_HW_INSTR_TYPE = 0x1109;
constexpr std::uint32_t SYSKEY_HW_BAT_ATTACHED = 0x1809;
constexpr std::uint32_t SYSKEY_HW_BAT_MFR = 0x181E;
constexpr std::uint32_t SYSKEY_HW_BAT_DEVICE = 0x182E;
constexpr std::uint32_t SYSKEY_HW_BAT_SERNUM = 0x1839;
constexpr std::uint32_t SYSKEY_SERNUM_CPU_BRD = 0x130E;
constexpr std::uint32_t SYSKEY_SERNUM_PWR_BRD = 0x131E;
constexpr std::uint32_t SYSKEY_SERNUM_IR_BRD = 0x132E;
constexpr std::uint32_t SYSKEY_SERNUM_LAS_BRD = 0x133E;
constexpr std::uint32_t SYSKEY_SERNUM_MODULATOR = 0x134E;
constexpr std::uint32_t SYSKEY_SERNUM_DETECTOR = 0x135E;
constexpr std::uint32_t SYSKEY_DISPLAY_NAME = 0x13FE;
constexpr std::uint32_t SYSKEY_FW_VER = 0x7019;
constexpr std::uint32_t SYSKEY_FW_MINPCVER = 0x7029;
constexpr std::uint32_t SYSKEY_FW_BOOTVER = 0x7039;
constexpr std::uint32_t SYSKEY_FW_UPDVER = 0x7049;
constexpr std::uint32_t SYSKEY_FPGA_VER = 0x8019;
constexpr std::uint32_t SYSKEY_HOST_FRAMEWORK_VER = 0xD019;

// ---- Further keys ----
// Keys that the instrument knows only by number. They follow the same
// encoding and are carried like any other key; the names below are ours.

// System realm, settings.
constexpr std::uint32_t SYSKEY_HW_IDENT_EXTRA = 0x1049;  // further identity word
// With 0xA5 on top the stored int32 is negative, so convert it to unsigned before testing:
// 0xA5000001 shifted right by 24 gives 0xA5 as unsigned but 0xFFFFFFA5 as signed.
constexpr std::uint32_t SYSKEY_HW_FEATURES = 0x1119;     // hardware features, top byte 0xA5 when valid
// Index 0x36 continues the run 0x30 to 0x35 of the six named SYSKEY_SERNUM_ keys.
constexpr std::uint32_t SYSKEY_SERNUM_BRD7 = 0x136E;     // seventh board serial number (string)

// Meta realm, engine information (settings).
constexpr std::uint32_t MKEY_HW_ENGINE_INFO0 = 0x1161;  // low byte: detector kind (2 = DTGS)
constexpr std::uint32_t MKEY_HW_ENGINE_INFO1 = 0x1171;
constexpr std::uint32_t MKEY_HW_ENGINE_INFO2 = 0x1181;
constexpr std::uint32_t MKEY_HW_ENGINE_INFO3 = 0x1191;

// Meta realm, sampling technique information (settings).
constexpr std::uint32_t MKEY_HW_SPLTECH_TYPE = 0x1301;
constexpr std::uint32_t MKEY_HW_SPLTECH_SUBFIELDS = 0x1311;
constexpr std::uint32_t MKEY_HW_SPLTECH_INFO2 = 0x1321;
constexpr std::uint32_t MKEY_HW_SPLTECH_INFO3 = 0x1331;
constexpr std::uint32_t MKEY_HW_SPLTECH_INFO4 = 0x1341;
constexpr std::uint32_t MKEY_HW_SPLTECH_INFO5 = 0x1351;
// An int, unlike the board serial numbers of the system realm, which are texts; GetString on a
// stored int gives -3.
constexpr std::uint32_t MKEY_HW_SPLTECH_SERNUM = 0x1361;
constexpr std::uint32_t MKEY_HW_SPLTECH_PATH_LEN0 = 0x1424;  // float
constexpr std::uint32_t MKEY_HW_SPLTECH_PATH_LEN1 = 0x1434;  // float
constexpr std::uint32_t MKEY_HW_SPLTECH_PATH_LEN2 = 0x1444;  // float
constexpr std::uint32_t MKEY_HW_SPLTECH_FLOAT0 = 0x1464;     // float
constexpr std::uint32_t MKEY_HW_SPLTECH_FLOAT1 = 0x1474;     // float
constexpr std::uint32_t MKEY_HW_SPLTECH_FLOAT2 = 0x1484;     // float

// Meta realm, status: sampling technology reported with each scan.
constexpr std::uint32_t MKEY_HW_SPL_TECHNOLOGY = 0x1911;

// Meta realm, laser wavenumber handling of the single beam.
constexpr std::uint32_t MKEY_SBEAM_LASTEMP_INTERCEPT = 0x3184;  // float setting: wavenumber at 0 degrees
// Intercept and slope describe a straight line: with an intercept of 1000 and a slope of -0.5, 20
// degrees corresponds to 990. One is of little use without the other, so change them as a pair.
constexpr std::uint32_t MKEY_SBEAM_LASTEMP_SLOPE = 0x3194;      // float setting: change per degree
// The sense is inverted: 1 means no correction, so a caller that wants the correction must not
// store 1 here.
constexpr std::uint32_t MKEY_SBEAM_LASTEMP_CORR_OFF = 0x31A1;   // int setting: 1 switches the correction off
constexpr std::uint32_t MKEY_SBEAM_LASSTD_TYPE = 0x31C1;        // int setting: standardization type in use
// Reports an outcome, while MKEY_SBEAM_LASWAVENUM is a setting. Bit 11 is set, so GetSettingFloat
// refuses it with -4 and GetStatusFloat reads it.
constexpr std::uint32_t MKEY_SBEAM_LASWAVENUM_USED = 0x3924;  // float status: wavenumber the single beam used
// The mini axis limits have indexes of their own (0x13 and 0x14), so one list can hold them beside
// MKEY_SBEAM_LASWAVENUM_MIN and MKEY_SBEAM_LASWAVENUM_MAX (0x10 and 0x11) without overwriting.
constexpr std::uint32_t MKEY_SBEAM_MINI_WAVENUM_MIN = 0x3934;  // float status: mini single beam axis minimum
constexpr std::uint32_t MKEY_SBEAM_MINI_WAVENUM_MAX = 0x3944;  // float status: mini single beam axis maximum
