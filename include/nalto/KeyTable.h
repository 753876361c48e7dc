#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <nalto/NaltoExport.h>

// Key ID encoding. Key IDs travel as 32-bit unsigned integers; only the low
// 16 bits are meaningful and only they go on the wire.
//   bits 0-2   value type code (KVT_*)
//   bit  3     realm: 0 meta (MetaVals), 1 system (SystemVals)
//   bits 4-10  index within the group
//   bit  11    1 status value, 0 setting
//   bits 12-15 naming group

// Value type codes. Codes 0, 2, 3 and 7 are not value types; 0 is also the
// code of the empty record.
constexpr std::int32_t KVT_NONE = 0;
constexpr std::int32_t KVT_INT = 1;
constexpr std::int32_t KVT_FLOAT = 4;
constexpr std::int32_t KVT_DOUBLE = 5;
constexpr std::int32_t KVT_STRING = 6;

// Longest stored text in characters; a stored text takes at most this plus
// its terminating NUL (256 bytes).
constexpr std::size_t KEY_MAX_TEXT_CHARS = 255;

constexpr std::uint32_t KEY_REALM_BIT = 0x0008;
constexpr std::uint32_t KEY_STATUS_BIT = 0x0800;

constexpr std::int32_t KeyValType(std::uint32_t key) { return static_cast<std::int32_t>(key & 0x7u); }
constexpr bool IsValueTypeCode(std::int32_t code) {
  return code == KVT_INT || code == KVT_FLOAT || code == KVT_DOUBLE || code == KVT_STRING;
}
constexpr bool KeyIsSystem(std::uint32_t key) { return (key & KEY_REALM_BIT) != 0; }
constexpr bool KeyIsStatus(std::uint32_t key) { return (key & KEY_STATUS_BIT) != 0; }
constexpr std::uint32_t KeyIndex(std::uint32_t key) { return (key >> 4) & 0x7Fu; }
constexpr std::uint32_t KeyGroup(std::uint32_t key) { return (key >> 12) & 0xFu; }

// Bytes of a value of the given type code in the wire form, not counting the
// key: 4 for int32 and float, 8 for double, 0 for text (length-prefixed, see
// the packed form in ValList.h) and for every code that is not a value type.
constexpr std::uint32_t FixedWireSize(std::int32_t code) {
  return (code == KVT_INT || code == KVT_FLOAT) ? 4u : (code == KVT_DOUBLE ? 8u : 0u);
}

enum class KeyRealm : std::int32_t { Meta = 0, System = 1 };
enum class KeyClass : std::int32_t { Setting = 0, Status = 1 };

// One named key. The value type, realm and class repeat what the ID's bits
// say, so that the table can be checked against the encoding.
struct KeyInfo {
  std::uint32_t id;
  const char* name;
  std::int32_t type;
  KeyRealm realm;
  KeyClass keyClass;
};

// The table of named keys, for diagnostics and for translating between key
// IDs and their names.
class NALTO_API KeyTable {
 public:
  // Every named key, in table order.
  static std::span<const KeyInfo> All();
  // The entry of a key ID (only the low 16 bits count), or null.
  static const KeyInfo* Find(std::uint32_t id);
  // The entry of a name (exact, case-sensitive), or null.
  static const KeyInfo* FindByName(std::string_view name);
  // The name of a key ID, or null when the key has no name.
  static const char* NameOf(std::uint32_t id);
  // Writes the ID of a name to *id and returns true; false (and *id left
  // alone) for an unknown name or a null pointer.
  static bool IdOf(std::string_view name, std::uint32_t* id);
};
