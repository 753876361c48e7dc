#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include <nalto/KeyTable.h>
#include <nalto/NaltoExport.h>

// A typed value: a value type code (KVT_*) and the value. Text is owned,
// copied on every store and truncated to KEY_MAX_TEXT_CHARS characters; it
// lives in a buffer of its own that does not move when the record moves, so
// a pointer to it stays valid until this record is next changed. The only
// record with a code outside the value types is the empty record
// (KVT_NONE), which SetString with a null text creates for an absent key.
struct NALTO_API KeyValRecord {
  std::int32_t type = KVT_NONE;
  union {
    std::int32_t i;
    float f;
    double d;
  } num{0};

  KeyValRecord() = default;
  KeyValRecord(const KeyValRecord& other);
  KeyValRecord& operator=(const KeyValRecord& other);
  KeyValRecord(KeyValRecord&&) noexcept = default;
  KeyValRecord& operator=(KeyValRecord&&) noexcept = default;
  ~KeyValRecord() = default;

  // The stored text ("" unless type is KVT_STRING) and its length.
  const char* Text() const { return (type == KVT_STRING && m_pText) ? m_pText.get() : ""; }
  std::size_t TextLength() const { return type == KVT_STRING ? m_nTextLen : 0; }

  // Makes this a text record holding the first n characters at text (n is
  // cut to KEY_MAX_TEXT_CHARS; text may point into this record's own text).
  void SetText(const char* text, std::size_t n);
  // Makes this a numeric record (or the empty record), releasing any text.
  void SetNumericType(std::int32_t code);

 private:
  std::unique_ptr<char[]> m_pText;  // KEY_MAX_TEXT_CHARS + 1 bytes once allocated
  std::uint16_t m_nTextLen = 0;
};

// Ordered map from key ID to value record. Keys are ordered as signed 32-bit
// integers, ascending; a key occurs at most once. Entries live in one sorted
// vector: lookups are binary searches, numeric stores to an existing entry
// never allocate, and Clear keeps the storage for the next fill.
//
// None of the operations lock; a list is used by one thread at a time.
class NALTO_API KeyValList {
 public:
  struct Entry {
    std::uint32_t key;
    KeyValRecord val;
  };

  KeyValList() = default;
  KeyValList(const KeyValList&) = default;
  KeyValList& operator=(const KeyValList&) = default;
  virtual ~KeyValList();

  // The stored value type code, or -2 for an absent key.
  std::int32_t GetValType(std::uint32_t key) const;

  // 0 and the value; -2 absent key; -3 stored type differs (no conversion);
  // -1 for a null out pointer. GetString yields a pointer to the stored text,
  // valid until that entry next changes or the list is cleared.
  std::int32_t GetInt(std::uint32_t key, std::int32_t* out) const;
  std::int32_t GetFloat(std::uint32_t key, float* out) const;
  std::int32_t GetDouble(std::uint32_t key, double* out) const;
  std::int32_t GetString(std::uint32_t key, const char** out) const;

  // Replace value and type of an existing entry, or insert one. Return 0.
  // SetString with a null text leaves an existing entry alone and stores the
  // empty record for an absent key.
  std::int32_t SetInt(std::uint32_t key, std::int32_t value);
  std::int32_t SetFloat(std::uint32_t key, float value);
  std::int32_t SetDouble(std::uint32_t key, double value);
  std::int32_t SetString(std::uint32_t key, const char* text);
  // As SetString, with a text of at most `length` bytes that need not be
  // NUL-terminated; the text ends at its first NUL within those bytes.
  std::int32_t SetStringN(std::uint32_t key, const char* text, std::size_t length);

  void Clear();
  // Clears, then copies every entry of other (nothing happens for itself).
  void CopyFrom(const KeyValList& other);
  // Stores every entry of other as the setters do; other keys stay.
  void Merge(const KeyValList& other);
  // One trace line per entry, in key order.
  void Print(const char* prefix) const;

  std::size_t Count() const { return m_vEntries.size(); }
  bool Empty() const { return m_vEntries.empty(); }
  // The entries in key order.
  const std::vector<Entry>& Entries() const { return m_vEntries; }

 private:
  static bool Less(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a) < static_cast<std::int32_t>(b);
  }
  const KeyValRecord* Find(std::uint32_t key) const;
  // The record of key, inserted as an empty record when absent.
  KeyValRecord& Slot(std::uint32_t key);
  std::vector<Entry>::iterator LowerBound(std::uint32_t key);
  void StoreRecord(std::uint32_t key, const KeyValRecord& rec);

  std::vector<Entry> m_vEntries;
};
