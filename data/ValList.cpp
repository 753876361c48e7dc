/*
 * Keeps typed values by key in a map and mirrors them in a packed big-endian byte image, which is
 * the buffer that readers and writers of the data object see. Setters change the map and mark the
 * image dirty; the next `LockForRead` packs it again. In the other direction, ending a write
 * access parses the new image back into the map. The data lock is taken again by nested calls on
 * the same thread, and it keeps both forms in step while one is rebuilt from the other.
 */
#include <nalto/ValList.h>

#include <cstring>
#include <system_error>

#include "RepeatLimiter.h"
#include "TraceOut.h"

using namespace nalto;

namespace {

// Bytes are combined by shifts, so neither the host's byte order nor the alignment of `p` matters:
// 0x12, 0x34 gives 0x1234.
std::uint32_t GetBE16(const unsigned char* p) { return (static_cast<std::uint32_t>(p[0]) << 8) | p[1]; }

std::uint32_t GetBE32(const unsigned char* p) {
  // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a
  // signed int.
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

std::uint64_t GetBE64(const unsigned char* p) {
  return (static_cast<std::uint64_t>(GetBE32(p)) << 32) | GetBE32(p + 4);
}

void PutBE16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

void PutBE32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

void PutBE64(unsigned char* p, std::uint64_t v) {
  PutBE32(p, static_cast<std::uint32_t>(v >> 32));
  PutBE32(p + 4, static_cast<std::uint32_t>(v));
}

std::uint32_t FloatBits(float f) {
  std::uint32_t u;
  // Copying the bytes keeps the exact bit pattern and avoids reading a float through an integer
  // pointer, which the language does not allow.
  std::memcpy(&u, &f, sizeof u);
  return u;
}

std::uint64_t DoubleBits(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

float BitsFloat(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

double BitsDouble(std::uint64_t u) {
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

}  // namespace

// A capacity of zero or less gives an empty image. The list starts dirty, so the first read packs
// it even when nothing was set.
ValList::ValList(std::int32_t capacity)
    : m_nCapacity(capacity > 0 ? static_cast<std::uint32_t>(capacity) : 0u),
      m_bDirty(true),
      m_bUnpackOnWrite(true) {
  m_pImage = std::make_unique<unsigned char[]>(m_nCapacity);
  SetDataPtr(m_pImage.get());
}

ValList::~ValList() = default;

// --- GenericData -------------------------------------------------------------

void ValList::Reset() {
  // The base reset runs after the lock is given up: it may release kept
  // sources into their pools, which must not happen under this data lock.
  const bool locked = LockData() == 0;
  m_list.Clear();
  MarkDirty();
  if (locked) UnlockData();
  GenericData::Reset();
}

std::int32_t ValList::LockForRead(void** ppData) {
  // Packing is put off until here: ten sets followed by one read pack the list once.
  if (ppData == nullptr) return -1;
  if (LockData() != 0) {
    *ppData = nullptr;
    return -1;
  }
  // Rebuilding and taking the access under one hold of the lock: no other
  // thread can change the map in between.
  if (m_bDirty.load(std::memory_order_relaxed)) CreateBinData();
  const std::int32_t result = GenericData::LockForRead(ppData);
  UnlockData();
  return result;
}

void ValList::ReparseImage() {
  // The map is replaced, not merged, and only the first `GetSize()` bytes count, so the base
  // unlock has to store the new size before this runs.
  m_list.Clear();
  ParseBinData(m_pImage.get(), static_cast<std::int32_t>(GetSize()));
}

std::int32_t ValList::UnlockWithSize(std::int32_t state, std::uint32_t size) {
  // Without this test a thread that has no write access could take a free lock below and end an
  // access it never had.
  if (!HoldsDataLock()) return -1;
  // One extra level keeps the lock across the base unlock, so that the map
  // is rebuilt from exactly the image just written.
  if (LockData() != 0) return -1;
  const std::int32_t result = GenericData::UnlockWithSize(state, size);
  // `CreateBinData` clears the flag, because there the map is the source and the image the copy.
  if (result == 0 && m_bUnpackOnWrite.load(std::memory_order_relaxed)) ReparseImage();
  UnlockData();
  return result;
}

std::int32_t ValList::UnlockAfterWrite(std::int32_t state) {
  if (!HoldsDataLock()) return -1;
  if (LockData() != 0) return -1;
  // Here the image is parsed back whatever the unpack flag says, using the size the base reports
  // after its unlock.
  const std::int32_t result = GenericData::UnlockAfterWrite(state);
  if (result == 0) ReparseImage();
  UnlockData();
  return result;
}

void ValList::lock() {
  // Together with `unlock` this lets standard guards such as `std::lock_guard` hold the list.
  // `lock` has no result, so a refusal has to become an exception.
  if (LockData() != 0)
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

void ValList::unlock() { UnlockData(); }

// The stream forms do nothing for a value list: they report success and leave the stream and the
// map as they are.
std::int32_t ValList::ReadText(std::istream&) { return 0; }
std::int32_t ValList::WriteText(std::ostream&) { return 0; }
std::int32_t ValList::ReadBinary(std::istream&) { return 0; }
std::int32_t ValList::WriteBinary(std::ostream&) { return 0; }
std::int32_t ValList::ReadGrams(std::istream&) { return 0; }
std::int32_t ValList::WriteGrams(std::ostream&) { return 0; }

// --- packing -------------------------------------------------------------------

std::int32_t ValList::CreateBinData() {
  // The whole rebuild holds the lock, so the unpack-on-write flag is
  // cleared and set again with no other access in between.
  if (LockData() != 0) return -1;
  void* data = nullptr;
  if (LockForWrite(&data) != 0) {
    UnlockData();
    return -1;
  }
  auto* out = static_cast<unsigned char*>(data);
  const std::uint32_t cap = m_nCapacity;
  std::uint32_t n = 0;
  bool skipped = false;
  for (const KeyValList::Entry& e : m_list.Entries()) {
    const KeyValRecord& r = e.val;
    switch (r.type) {
      case KVT_INT:
      case KVT_FLOAT:
        // An int or float takes 2 bytes of key and 4 of value. The `break` leaves the switch, not
        // the loop, so a later, smaller entry may still fit: with a capacity of 20 and 12 bytes
        // used, a double (10) is skipped but an int (6) goes in.
        if (n + 6 > cap) {
          skipped = true;
          break;
        }
        PutBE16(out + n, e.key);
        PutBE32(out + n + 2, r.type == KVT_INT ? static_cast<std::uint32_t>(r.num.i) : FloatBits(r.num.f));
        n += 6;
        break;
      case KVT_DOUBLE:
        if (n + 10 > cap) {
          skipped = true;
          break;
        }
        PutBE16(out + n, e.key);
        PutBE64(out + n + 2, DoubleBits(r.num.d));
        n += 10;
        break;
      case KVT_STRING: {
        // The stored length includes the terminator: "abc" has length 4 and takes 8 bytes with key
        // and length field.
        const auto len = static_cast<std::uint32_t>(r.TextLength() + 1);
        if (n + 4 + len > cap) {
          skipped = true;
          static nalto::RepeatLimiter s_tooMuch;
          nalto::LimitedPrintOut(s_tooMuch, "ValList::CreateBinData(): Too much data (%d B)\n",
                                 static_cast<int>(n + 4 + len));
          break;
        }
        PutBE16(out + n, e.key);
        PutBE16(out + n + 2, len);
        std::memcpy(out + n + 4, r.Text(), len);
        n += 4 + len;
        break;
      }
      default:
        TraceOut("ValList::BinPackList(): Bad entry type\n");
        break;
    }
  }
  if (skipped) {
    static nalto::RepeatLimiter s_skipped;
    nalto::LimitedTraceOut(
        s_skipped, "Warning: ValList::CreateBinDataFromList skipped some entries due to buffer size\n");
  }
  // `UnlockWithSize` would otherwise clear the map and parse it back from the image, and entries
  // skipped for lack of room would be lost from the map as well.
  m_bUnpackOnWrite.store(false, std::memory_order_relaxed);
  UnlockWithSize(DATASTATE_VALID, n);
  m_bUnpackOnWrite.store(true, std::memory_order_relaxed);
  m_bDirty.store(false, std::memory_order_relaxed);
  UnlockData();
  return 0;
}

void ValList::ParseBinData(const void* bytes, std::int32_t N) {
  // Adds to the map without clearing it; callers that want a replacement clear first. Null or
  // empty input changes nothing.
  if (bytes == nullptr || N <= 0) return;
  const bool locked = LockData() == 0;
  const auto* p = static_cast<const unsigned char*>(bytes);
  const auto end = static_cast<std::size_t>(N);
  std::size_t pos = 0;
  while (pos < end) {
    // A cut-off last entry ends the parse, and the entries before it are kept. Each pass either
    // stops or moves on by at least 2 bytes, so the loop ends on any input.
    const std::size_t left = end - pos;
    if (left < 2) break;
    const std::uint32_t key = GetBE16(p + pos);
    // The type is derived from the key itself, so the packed form carries no separate type field.
    const std::int32_t code = KeyValType(key);
    if (code == KVT_INT || code == KVT_FLOAT) {
      if (left < 6) break;
      const std::uint32_t v = GetBE32(p + pos + 2);
      // Values go straight into the map, not through the list's own setters, so parsing does not
      // mark the image dirty. `SetFromPacked` has to do that itself.
      if (code == KVT_INT)
        m_list.SetInt(key, static_cast<std::int32_t>(v));
      else
        m_list.SetFloat(key, BitsFloat(v));
      pos += 6;
    } else if (code == KVT_DOUBLE) {
      if (left < 10) break;
      m_list.SetDouble(key, BitsDouble(GetBE64(p + pos + 2)));
      pos += 10;
    } else if (code == KVT_STRING) {
      if (left < 4) break;
      const std::size_t len = GetBE16(p + pos + 2);
      // `left` is at least 4 here, so the subtraction cannot wrap. A length that reaches past the
      // end stops the parse before any byte of the text is read.
      if (left - 4 < len) break;
      if (len > 0) {
        // The length is passed along, so the text need not end in a terminator.
        m_list.SetStringN(key, reinterpret_cast<const char*>(p + pos + 4), len);
      } else {
        m_list.SetString(key, "");
        // Packed lists come from the instrument: a bad one must not flood
        // the application's standard output.
        static nalto::RepeatLimiter s_zeroLength;
        nalto::LimitedPrintOut(s_zeroLength, "Warning: ValList found zero-length string\n");
      }
      pos += 4 + len;
    } else {
      static nalto::RepeatLimiter s_unknownSize;
      nalto::LimitedTraceOut(s_unknownSize,
                             "Warning: ValList packed data had element with unknown size (0x%08X)\n", key);
      // The size of an unknown entry cannot be told, so only its key is skipped and the next two
      // bytes are tried as a key.
      pos += 2;
    }
  }
  if (locked) UnlockData();
}

std::int32_t ValList::SetFromPacked(const void* bytes, std::int32_t length) {
  if (LockData() != 0) return -1;
  m_list.Clear();
  ParseBinData(bytes, length);
  // These bytes came from the caller, so the list's own image no longer matches the map.
  MarkDirty();
  UnlockData();
  return 0;
}

std::int32_t ValList::SetFromPackedData(const void* bytes, std::int32_t length) {
  return SetFromPacked(bytes, length);
}

// --- single values -------------------------------------------------------------

std::int32_t ValList::GetPackedVal(std::uint32_t key, void* buffer, std::uint32_t* length) {
  // On entry `length` is the room in `buffer`, on return the bytes written, or 0 on failure. The
  // result is -2 when the key has no value of a known type and -1 for a null pointer or too little
  // room. The value comes from the map, so sets not yet packed are seen.
  if (length == nullptr) return -1;
  if (buffer == nullptr) {
    *length = 0;
    return -1;
  }
  const std::int32_t type = m_list.GetValType(key);
  std::uint32_t need = 0;
  std::int32_t i = 0;
  float f = 0;
  double d = 0;
  const char* s = nullptr;
  switch (type) {
    case KVT_INT:
      m_list.GetInt(key, &i);
      need = 4;
      break;
    case KVT_FLOAT:
      m_list.GetFloat(key, &f);
      need = 4;
      break;
    case KVT_DOUBLE:
      m_list.GetDouble(key, &d);
      need = 8;
      break;
    case KVT_STRING:
      m_list.GetString(key, &s);
      // Text is handed out with its terminator: "ab" needs 3 bytes.
      need = static_cast<std::uint32_t>(std::strlen(s) + 1);
      break;
    default:
      *length = 0;
      return -2;
  }
  // The value was fetched first so that its size is known here; a buffer that is too small is left
  // untouched.
  if (*length < need) {
    *length = 0;
    return -1;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  switch (type) {
    case KVT_INT:
      PutBE32(out, static_cast<std::uint32_t>(i));
      break;
    case KVT_FLOAT:
      PutBE32(out, FloatBits(f));
      break;
    case KVT_DOUBLE:
      PutBE64(out, DoubleBits(d));
      break;
    default:
      std::memcpy(out, s, need);
      break;
  }
  *length = need;
  return 0;
}

// Reads as many big-endian bytes as the key's type calls for, with no length to check against: the
// caller must supply 4 or 8 bytes, or terminated text.
std::int32_t ValList::StoreWire(std::uint32_t key, const unsigned char* p) {
  switch (KeyValType(key)) {
    case KVT_INT:
      return SetInt(key, static_cast<std::int32_t>(GetBE32(p)));
    case KVT_FLOAT:
      return SetFloat(key, BitsFloat(GetBE32(p)));
    case KVT_DOUBLE:
      return SetDouble(key, BitsDouble(GetBE64(p)));
    case KVT_STRING:
      return SetString(key, reinterpret_cast<const char*>(p));
    default:
      return -2;
  }
}

std::int32_t ValList::SetPackedVal(std::uint32_t key, const void* packed) {
  // The key is checked before the pointer, so an unusable key gives -2 even with null.
  if (!IsValueTypeCode(KeyValType(key))) return -2;
  if (packed == nullptr) return -1;
  return StoreWire(key, static_cast<const unsigned char*>(packed));
}

std::int32_t ValList::SetVal(std::uint32_t key, const void* value) {
  // Same results as `SetPackedVal`, but numbers are taken in the host's own byte order.
  if (!IsValueTypeCode(KeyValType(key))) return -2;
  if (value == nullptr) return -1;
  switch (KeyValType(key)) {
    case KVT_INT: {
      std::int32_t v;
      // Copied byte by byte, so `value` need not be aligned for its type.
      std::memcpy(&v, value, sizeof v);
      return SetInt(key, v);
    }
    case KVT_FLOAT: {
      float v;
      std::memcpy(&v, value, sizeof v);
      return SetFloat(key, v);
    }
    case KVT_DOUBLE: {
      double v;
      std::memcpy(&v, value, sizeof v);
      return SetDouble(key, v);
    }
    default:
      return SetString(key, static_cast<const char*>(value));
  }
}

void ValList::Print() { m_list.Print(""); }

// The getters ask the map and not the image, so a value just set is seen without packing.
std::int32_t ValList::GetValType(std::uint32_t key) { return m_list.GetValType(key); }
std::int32_t ValList::GetInt(std::uint32_t key, std::int32_t* out) { return m_list.GetInt(key, out); }
std::int32_t ValList::GetFloat(std::uint32_t key, float* out) { return m_list.GetFloat(key, out); }
std::int32_t ValList::GetDouble(std::uint32_t key, double* out) { return m_list.GetDouble(key, out); }
std::int32_t ValList::GetString(std::uint32_t key, const char** out) { return m_list.GetString(key, out); }

std::int32_t ValList::SetInt(std::uint32_t key, std::int32_t value) {
  // Setters only mark the image; the cost of packing falls on the next read access.
  MarkDirty();
  return m_list.SetInt(key, value);
}

std::int32_t ValList::SetFloat(std::uint32_t key, float value) {
  MarkDirty();
  return m_list.SetFloat(key, value);
}

std::int32_t ValList::SetDouble(std::uint32_t key, double value) {
  MarkDirty();
  return m_list.SetDouble(key, value);
}

std::int32_t ValList::SetString(std::uint32_t key, const char* text) {
  MarkDirty();
  return m_list.SetString(key, text);
}

// --- whole lists ---------------------------------------------------------------

std::int32_t ValList::CopyFrom(ValList& other) {
  // Copying a list onto itself must stop here, since the reset below would empty the source.
  if (&other == this) return 0;
  if (LockData() != 0) return -1;
  // The reset also marks the image dirty, so the copied entries are packed at the next read.
  Reset();
  m_list.CopyFrom(other.m_list);
  UnlockData();
  return 0;
}

std::int32_t ValList::Merge(ValList& other) {
  if (LockData() != 0) return -1;
  // There is no reset here: the other list is merged into the present entries. The image must
  // therefore be marked dirty explicitly.
  m_list.Merge(other.m_list);
  MarkDirty();
  UnlockData();
  return 0;
}
