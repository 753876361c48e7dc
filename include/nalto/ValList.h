#pragma once
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>

#include <nalto/GenericData.h>
#include <nalto/KeyValList.h>
#include <nalto/NaltoExport.h>

// A data object that carries a value list (KeyValList) and its packed wire
// image. The data of the object is the image: a byte buffer of fixed
// capacity allocated at construction; the size is the current image's
// length; elements are bytes.
//
// Packed wire form: a plain concatenation of entries, no header, count or
// padding (the total length travels outside). Each entry starts with the
// low 16 bits of its key, big-endian, followed by
//   type 1 (int32), 4 (float): 4 bytes, big-endian            -> 6 bytes
//   type 5 (double):           8 bytes, big-endian            -> 10 bytes
//   type 6 (text):             length L (2 bytes, big-endian,
//                              counting the NUL), then L bytes -> 4 + L bytes
// Entries are written in ascending key order; a reader takes any order, a
// later entry replacing an earlier one of the same key.
//
// The map and the image are kept in step lazily: every change of the map
// sets the dirty flag and the next read access (LockForRead) rebuilds the
// image; ending a write access with a new size (UnlockWithSize) rebuilds
// the map from the image.
//
// Locking: the data lock guards Reset, CopyFrom, Merge, SetFromPacked,
// image building and image access. The individual getters and setters do
// not lock: code sharing one list between threads holds the data lock (a
// read or write access) around each sequence of gets and sets.
class NALTO_API ValList : public GenericData {
 public:
  ~ValList() override;

  // --- GenericData ---------------------------------------------------------
  // Under the data lock: empties the map, marks it dirty, then the base
  // reset.
  void Reset() override;
  std::int32_t GetFormatVersion() override { return 1; }
  bool CheckTestPattern() override { return true; }
  std::int32_t GetElementSize() override { return 1; }
  // Capacity of the image in bytes.
  std::uint32_t GetCapacity() override { return m_nCapacity; }
  // Rebuilds the image first when the map changed since it was built.
  std::int32_t LockForRead(void** ppData) override;
  // Records state and size, then (normally) rebuilds the map from the new
  // image. -1, with nothing changed, when the caller holds no access.
  std::int32_t UnlockWithSize(std::int32_t state, std::uint32_t size) override;
  // Records the state, then rebuilds the map from the image of the recorded
  // size.
  std::int32_t UnlockAfterWrite(std::int32_t state) override;
  // A value list never goes to or comes from a data file: these do nothing.
  std::int32_t ReadText(std::istream& stream) override;
  std::int32_t WriteText(std::ostream& stream) override;
  std::int32_t ReadBinary(std::istream& stream) override;
  std::int32_t WriteBinary(std::ostream& stream) override;
  std::int32_t ReadGrams(std::istream& stream) override;
  std::int32_t WriteGrams(std::ostream& stream) override;

  // --- value list operations ----------------------------------------------
  // Replaces the map by the entries of an external packed image of `length`
  // bytes and marks it dirty. Malformed images are parsed as far as they
  // are whole (see ParseBinData). 0, or -1 when the data lock fails.
  virtual std::int32_t SetFromPacked(const void* bytes, std::int32_t length);
  // The same as SetFromPacked.
  virtual std::int32_t SetFromPackedData(const void* bytes, std::int32_t length);
  // Writes the value of key in wire form (no key, no length prefix): int32
  // and float 4 bytes, double 8 bytes (big-endian), text its bytes and NUL.
  // *length gives the room and receives the bytes written. 0; -1 (and
  // *length 0) when the room is too small; -2 (and *length 0) for an absent
  // key or an empty record; -1 for a null pointer.
  virtual std::int32_t GetPackedVal(std::uint32_t key, void* buffer, std::uint32_t* length);
  // Stores the value at `packed`, read in wire form by the key's value type
  // (4 or 8 big-endian bytes, or a NUL-terminated text). 0; -2 for a key
  // whose type code is not a value type; -1 for a null pointer.
  virtual std::int32_t SetPackedVal(std::uint32_t key, const void* packed);
  // As SetPackedVal with a native value (int32, float, double or
  // NUL-terminated text, by the key's value type).
  virtual std::int32_t SetVal(std::uint32_t key, const void* value);
  // The map's Print with an empty prefix.
  virtual void Print();
  virtual std::int32_t GetValType(std::uint32_t key);
  virtual std::int32_t GetInt(std::uint32_t key, std::int32_t* out);
  virtual std::int32_t GetFloat(std::uint32_t key, float* out);
  virtual std::int32_t GetDouble(std::uint32_t key, double* out);
  virtual std::int32_t GetString(std::uint32_t key, const char** out);

  // Mark the map dirty, then store as the map's setters do. 0.
  std::int32_t SetInt(std::uint32_t key, std::int32_t value);
  std::int32_t SetFloat(std::uint32_t key, float value);
  std::int32_t SetDouble(std::uint32_t key, double value);
  std::int32_t SetString(std::uint32_t key, const char* text);

  // Under the data lock: Reset, then a copy of every entry of other.
  // Copying a list onto itself changes nothing. 0, or -1 when the data lock
  // fails.
  std::int32_t CopyFrom(ValList& other);
  // Under the data lock: stores every entry of other, marking the map dirty.
  std::int32_t Merge(ValList& other);

  // Rebuilds the image from the map (DataState 2, size the image length).
  // Entries that do not fit the capacity are skipped with a warning; later
  // smaller ones may still fit. 0, or -1 when the data lock fails.
  std::int32_t CreateBinData();
  // Adds the entries of a packed image of N bytes to the map (the caller
  // clears it first for a full replacement). Never reads past N bytes: an
  // entry that would run past the end stops the parse and is not stored.
  // Entries of unknown size are skipped key by key. Does not mark dirty.
  void ParseBinData(const void* bytes, std::int32_t N);

  // The data lock, for code that shares a list between threads and holds it
  // around a sequence of gets and sets (recursive; every LockData needs its
  // UnlockData). LockData: 0 or -1; UnlockData: 0, or -1 when the calling
  // thread does not hold the lock.
  using GenericData::LockData;
  using GenericData::UnlockData;
  // The data lock as a standard lockable, so std::unique_lock holds it for
  // a scope. lock throws std::system_error when it cannot be taken.
  void lock();
  void unlock();

  // The map. Read it only under the data lock when the list is shared.
  const KeyValList& GetList() const { return m_list; }
  bool IsDirty() const { return m_bDirty.load(std::memory_order_relaxed); }

 protected:
  // An empty list with an image buffer of `capacity` bytes (0 for a
  // negative capacity). Throws std::bad_alloc when the buffer cannot be
  // allocated.
  explicit ValList(std::int32_t capacity);

 private:
  void MarkDirty() { m_bDirty.store(true, std::memory_order_relaxed); }
  // Clears the map and parses the image of the current size; the caller
  // holds the data lock.
  void ReparseImage();
  std::int32_t StoreWire(std::uint32_t key, const unsigned char* p);

  KeyValList m_list;
  std::unique_ptr<unsigned char[]> m_pImage;
  std::uint32_t m_nCapacity;
  std::atomic<bool> m_bDirty;
  std::atomic<bool> m_bUnpackOnWrite;
};
