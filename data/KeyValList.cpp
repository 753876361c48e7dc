/*
 * Keeps a list of typed values under numeric keys in one vector sorted by Less, so that reads and
 * writes find their place by binary search. Setters replace a key's record whatever type it had,
 * while getters demand the exact stored type. Getters return 0 on success, -1 for a null output,
 * -2 for an absent key and -3 for another type, and write the output only on success. Nothing here
 * takes a lock.
 */
#include <nalto/KeyValList.h>

#include <algorithm>
#include <cstring>

#include "TraceOut.h"

using namespace nalto;

namespace {

// Length of a stored text: up to the first NUL within `limit` bytes, and
// never more than the longest stored text.
std::size_t StoredLength(const char* text, std::size_t limit) {
  // The bounded scan lets callers pass text that has no NUL within the limit.
  return strnlen(text, std::min(limit, KEY_MAX_TEXT_CHARS));
}

}  // namespace

// The type starts as KVT_NONE with no text, so SetText allocates a buffer of this record's own
// instead of sharing the other's.
KeyValRecord::KeyValRecord(const KeyValRecord& other) : type(KVT_NONE), num(other.num) {
  if (other.type == KVT_STRING)
    SetText(other.Text(), other.m_nTextLen);
  else
    type = other.type;
}

KeyValRecord& KeyValRecord::operator=(const KeyValRecord& other) {
  if (this == &other) return *this;
  if (other.type == KVT_STRING) {
    SetText(other.Text(), other.m_nTextLen);
  } else {
    SetNumericType(other.type);
    num = other.num;
  }
  return *this;
}

// Longer text is cut to KEY_MAX_TEXT_CHARS; the buffer has one byte more for the NUL. The length
// is kept in 16 bits, so that limit must fit there.
void KeyValRecord::SetText(const char* text, std::size_t n) {
  n = std::min(n, KEY_MAX_TEXT_CHARS);
  // The buffer is reused for every later text of this record; memmove
  // because the text may be part of the current one.
  if (!m_pText) m_pText = std::make_unique<char[]>(KEY_MAX_TEXT_CHARS + 1);
  std::memmove(m_pText.get(), text, n);
  m_pText[n] = '\0';
  m_nTextLen = static_cast<std::uint16_t>(n);
  type = KVT_STRING;
  num.i = 0;
}

// Frees the text, so a pointer from GetString dies here. The number is left as it was; callers
// store it next.
void KeyValRecord::SetNumericType(std::int32_t code) {
  type = code;
  m_pText.reset();
  m_nTextLen = 0;
}

KeyValList::~KeyValList() = default;

std::vector<KeyValList::Entry>::iterator KeyValList::LowerBound(std::uint32_t key) {
  return std::lower_bound(m_vEntries.begin(), m_vEntries.end(), key,
                          [](const Entry& e, std::uint32_t k) { return Less(e.key, k); });
}

const KeyValRecord* KeyValList::Find(std::uint32_t key) const {
  auto it = std::lower_bound(m_vEntries.begin(), m_vEntries.end(), key,
                             [](const Entry& e, std::uint32_t k) { return Less(e.key, k); });
  return (it != m_vEntries.end() && it->key == key) ? &it->val : nullptr;
}

// Finds or inserts the record for a key. The reference holds only until the next insertion, which
// may move the entries.
KeyValRecord& KeyValList::Slot(std::uint32_t key) {
  auto it = LowerBound(key);
  if (it == m_vEntries.end() || it->key != key) it = m_vEntries.insert(it, Entry{key, {}});
  return it->val;
}

std::int32_t KeyValList::GetValType(std::uint32_t key) const {
  const KeyValRecord* r = Find(key);
  return r ? r->type : -2;
}

// No conversion is made: a key set by SetFloat gives -3 here.
std::int32_t KeyValList::GetInt(std::uint32_t key, std::int32_t* out) const {
  if (!out) return -1;
  const KeyValRecord* r = Find(key);
  if (!r) return -2;
  if (r->type != KVT_INT) return -3;
  *out = r->num.i;
  return 0;
}

std::int32_t KeyValList::GetFloat(std::uint32_t key, float* out) const {
  if (!out) return -1;
  const KeyValRecord* r = Find(key);
  if (!r) return -2;
  if (r->type != KVT_FLOAT) return -3;
  *out = r->num.f;
  return 0;
}

std::int32_t KeyValList::GetDouble(std::uint32_t key, double* out) const {
  if (!out) return -1;
  const KeyValRecord* r = Find(key);
  if (!r) return -2;
  if (r->type != KVT_DOUBLE) return -3;
  *out = r->num.d;
  return 0;
}

// The pointer leads into the record's own buffer, and a later SetString on the key overwrites that
// text in place.
std::int32_t KeyValList::GetString(std::uint32_t key, const char** out) const {
  if (!out) return -1;
  const KeyValRecord* r = Find(key);
  if (!r) return -2;
  if (r->type != KVT_STRING) return -3;
  *out = r->Text();
  return 0;
}

std::int32_t KeyValList::SetInt(std::uint32_t key, std::int32_t value) {
  KeyValRecord& r = Slot(key);
  r.SetNumericType(KVT_INT);
  r.num.i = value;
  return 0;
}

std::int32_t KeyValList::SetFloat(std::uint32_t key, float value) {
  KeyValRecord& r = Slot(key);
  r.SetNumericType(KVT_FLOAT);
  r.num.f = value;
  return 0;
}

std::int32_t KeyValList::SetDouble(std::uint32_t key, double value) {
  KeyValRecord& r = Slot(key);
  r.SetNumericType(KVT_DOUBLE);
  r.num.d = value;
  return 0;
}

std::int32_t KeyValList::SetString(std::uint32_t key, const char* text) {
  return SetStringN(key, text, KEY_MAX_TEXT_CHARS);
}

std::int32_t KeyValList::SetStringN(std::uint32_t key, const char* text, std::size_t length) {
  // The text may live in this list; its buffer does not move when the
  // entries do, and it is copied before this entry's text is overwritten.
  auto it = LowerBound(key);
  const bool present = it != m_vEntries.end() && it->key == key;
  // Null text adds an empty record for an absent key but leaves an existing value alone.
  if (!text) {
    if (!present) m_vEntries.insert(it, Entry{key, {}});
    return 0;
  }
  const std::size_t n = StoredLength(text, length);
  if (present) {
    it->val.SetText(text, n);
  } else {
    // The text is copied before the insertion, so the entry goes in complete.
    Entry e{key, {}};
    e.val.SetText(text, n);
    m_vEntries.insert(it, std::move(e));
  }
  return 0;
}

void KeyValList::Clear() { m_vEntries.clear(); }

void KeyValList::StoreRecord(std::uint32_t key, const KeyValRecord& rec) {
  switch (rec.type) {
    case KVT_INT:
      SetInt(key, rec.num.i);
      break;
    case KVT_FLOAT:
      SetFloat(key, rec.num.f);
      break;
    case KVT_DOUBLE:
      SetDouble(key, rec.num.d);
      break;
    case KVT_STRING:
      // The limit includes the NUL: "abc" gives 4, and the scan stops at 3.
      SetStringN(key, rec.Text(), rec.TextLength() + 1);
      break;
    default: {
      // The empty record replaces whatever the key held.
      KeyValRecord& r = Slot(key);
      r.SetNumericType(rec.type);
      r.num.i = 0;
      break;
    }
  }
}

void KeyValList::CopyFrom(const KeyValList& other) {
  if (&other == this) return;
  // Element-wise assignment reuses the storage this list already holds.
  m_vEntries = other.m_vEntries;
}

// On shared keys the other list's value wins; keys found only here stay.
void KeyValList::Merge(const KeyValList& other) {
  if (&other == this) return;
  for (const Entry& e : other.m_vEntries) StoreRecord(e.key, e.val);
}

void KeyValList::Print(const char* prefix) const {
  if (!prefix) prefix = "";
  for (const Entry& e : m_vEntries) {
    switch (e.val.type) {
      case KVT_INT:
        TraceOut("%sKey=0x%08X  Val=%d\n", prefix, e.key, e.val.num.i);
        break;
      case KVT_FLOAT:
        TraceOut("%sKey=0x%08X  Val=%f\n", prefix, e.key, static_cast<double>(e.val.num.f));
        break;
      case KVT_DOUBLE:
        TraceOut("%sKey=0x%08X  Val=%f\n", prefix, e.key, e.val.num.d);
        break;
      case KVT_STRING:
        TraceOut("%sKey=0x%08X  Val=%s\n", prefix, e.key, e.val.Text());
        break;
      default:
        TraceOut("%sKey=0x%08X  Val=\n", prefix, e.key);
        break;
    }
  }
}
