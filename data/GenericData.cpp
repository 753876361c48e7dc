/*
 * Base behaviour of the data objects: a data lock that knows its owner, a read/write access
 * protocol on top of it, the lists and counts of source and rejected objects, serial numbers, and
 * the common file header. An access begins with LockForWrite or LockForRead, which leave the data
 * lock held, and ends with one of the unlock calls on the same thread, all of which pass through
 * EndAccess. Kept sources hold a reference each until RemoveDataSources, which Reset also calls,
 * gives them back.
 */
#include <nalto/GenericData.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <new>
#include <ostream>

namespace {

// Process-wide serial counter; every allocation from any pool takes the next
// number (the first is 1).
std::atomic<std::uint32_t> g_serialCounter{0};

// Writes the low byte first whatever the byte order of the host, so 0x12345678 is stored as 78 56
// 34 12.
void PutLE32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

void PutLE16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

std::uint32_t GetLE32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The bytes are promoted to int before the shift, so the high byte is not lost; the cast then
// narrows the result back to 16 bits.
std::uint16_t GetLE16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

GenericData::GenericData()
    : m_pData(nullptr),
      m_nSize(0),
      m_nDataState(DATASTATE_NEW),
      m_nDataStateDetails(0),
      m_nSubType(SUBTYPE_SINGLET),
      m_nAccessState(ACCESS_IDLE),
      m_nScanNum(-1),
      m_nSerialNum(0),
      m_lockOwner(std::thread::id()),
      m_nLockDepth(0),
      m_bCoadded(false),
      m_nDataPtrMode(DATAPTR_NORMALIZED),
      m_nResolution(-1),
      m_nSourceCount(0),
      m_nRejectCount(0) {}

GenericData::~GenericData() = default;

// --- data lock -------------------------------------------------------------

std::int32_t GenericData::LockData() {
  if (m_dataLock.Lock() != 0) return -1;
  // Stored only after the lock is won, so the owner and the depth are changed by the holding
  // thread alone.
  m_lockOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ++m_nLockDepth;
  return 0;
}

std::int32_t GenericData::UnlockData() {
  // A thread that does not hold the lock gets -1 and changes nothing, so an unmatched unlock
  // cannot release another thread's lock.
  if (!HoldsDataLock()) return -1;
  // The owner is cleared only by the outermost unlock, and before the lock itself is given up.
  // Cleared afterwards, it could wipe out the ID that the next holder has just stored.
  if (--m_nLockDepth == 0) m_lockOwner.store(std::thread::id(), std::memory_order_relaxed);
  m_dataLock.Unlock();
  return 0;
}

bool GenericData::HoldsDataLock() const {
  // Only the owner ever stores its own id, so a match cannot be stale.
  return m_lockOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// --- reset and sources -----------------------------------------------------

void GenericData::Reset() {
  // The fields are reset even when the lock cannot be taken; the result only decides whether there
  // is something to unlock. The serial number, the data pointer mode and the buffer contents stay
  // as they are.
  bool locked = LockData() == 0;
  m_nScanNum = -1;
  m_nResolution = -1;
  m_nDataState = DATASTATE_NEW;
  m_nSize = 0;
  m_bCoadded = false;
  m_nSubType = SUBTYPE_SINGLET;
  m_nAccessState = ACCESS_IDLE;
  if (locked) UnlockData();
  // Called after this method's own unlock, so that the releases inside it do not run under the
  // lock taken here.
  RemoveDataSources();
}

std::int32_t GenericData::RemoveDataSources() {
  // The kept objects are released after the data lock is given up (unless
  // the caller holds it), so that no object's data lock is held while
  // another object returns to its pool. The queues' storage is lent to
  // locals for that and taken back afterwards.
  std::vector<GenericData*> sources;
  std::vector<GenericData*> rejects;
  bool locked = LockData() == 0;
  m_sourceIds.clear();
  m_rejectIds.clear();
  // Swapping with empty locals empties the member lists without allocating or releasing anything
  // while the lock is held.
  sources.swap(m_sources);
  rejects.swap(m_rejects);
  m_nSourceCount = 0;
  m_nRejectCount = 0;
  if (locked) UnlockData();

  for (GenericData* object : sources) object->Release();
  for (GenericData* object : rejects) object->Release();
  sources.clear();
  rejects.clear();

  // Another thread may have added objects since the unlock, so the old storage comes back only if
  // the list is still empty and has less room. This lets a reused object fill its lists again
  // without new allocations.
  if (LockData() == 0) {
    if (m_sources.empty() && m_sources.capacity() < sources.capacity()) m_sources.swap(sources);
    if (m_rejects.empty() && m_rejects.capacity() < rejects.capacity()) m_rejects.swap(rejects);
    UnlockData();
  }
  return 0;
}

// Adds the object's serial number and pointer to a pair of lists that must stay equally long, and
// takes one reference, which RemoveDataSources gives back. Null is refused, and so is the object
// itself, since a reference to itself would keep its own count from reaching zero.
std::int32_t GenericData::Keep(std::vector<std::int32_t>& ids, std::vector<GenericData*>& objects,
                               GenericData* object) {
  if (object == nullptr || object == this) return -1;
  if (LockData() != 0) return -1;
  std::int32_t result = 0;
  try {
    ids.push_back(object->GetSerialNum());
    try {
      objects.push_back(object);
    } catch (const std::bad_alloc&) {
      // Takes the serial number out again, because its pointer could not be stored and the two
      // lists would no longer match.
      ids.pop_back();
      throw;
    }
    // Comes after both insertions, so a failed one leaves no reference to undo.
    object->AddRef();
  } catch (const std::bad_alloc&) {
    result = -1;
  }
  UnlockData();
  return result;
}

std::int32_t GenericData::KeepSource(GenericData* object) { return Keep(m_sourceIds, m_sources, object); }

std::int32_t GenericData::KeepReject(GenericData* object) { return Keep(m_rejectIds, m_rejects, object); }

// Counts the source only once it is kept. KeepSource alone keeps without counting and CountSource
// counts without keeping, so the count and the length of the list may differ.
std::int32_t GenericData::AddSource(GenericData* object) {
  if (KeepSource(object) != 0) return -1;
  m_nSourceCount.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

std::int32_t GenericData::AddReject(GenericData* object) {
  if (KeepReject(object) != 0) return -1;
  m_nRejectCount.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

std::int32_t GenericData::CountSource() {
  m_nSourceCount.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

std::int32_t GenericData::CountReject() {
  m_nRejectCount.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// The number of counted sources, not of kept ones; Igram divides by it when it normalizes.
std::int32_t GenericData::GetSourceCount() { return m_nSourceCount; }
std::int32_t GenericData::GetRejectCount() { return m_nRejectCount; }

std::int32_t GenericData::GetKeptSourceCount() {
  if (LockData() != 0) return 0;
  auto n = static_cast<std::int32_t>(m_sources.size());
  UnlockData();
  return n;
}

std::int32_t GenericData::GetKeptRejectCount() {
  if (LockData() != 0) return 0;
  auto n = static_cast<std::int32_t>(m_rejects.size());
  UnlockData();
  return n;
}

// The pointer comes without a reference of its own: a caller that needs it beyond the time this
// object keeps the source must take one. An index out of range gives null.
GenericData* GenericData::GetSource(std::int32_t index) {
  if (index < 0 || LockData() != 0) return nullptr;
  GenericData* object = static_cast<std::size_t>(index) < m_sources.size() ? m_sources[index] : nullptr;
  UnlockData();
  return object;
}

GenericData* GenericData::GetReject(std::int32_t index) {
  if (index < 0 || LockData() != 0) return nullptr;
  GenericData* object = static_cast<std::size_t>(index) < m_rejects.size() ? m_rejects[index] : nullptr;
  UnlockData();
  return object;
}

// Asks the kept object for its present scan number, not one noted when it was added; -1 when no
// source is kept.
std::int32_t GenericData::GetFirstSourceScanNum() {
  if (LockData() != 0) return -1;
  std::int32_t scanNum = m_sources.empty() ? -1 : m_sources.front()->GetScanNum();
  UnlockData();
  return scanNum;
}

std::int32_t GenericData::GetLastSourceScanNum() {
  if (LockData() != 0) return -1;
  std::int32_t scanNum = m_sources.empty() ? -1 : m_sources.back()->GetScanNum();
  UnlockData();
  return scanNum;
}

// --- access protocol -------------------------------------------------------

std::int32_t GenericData::LockForWrite(void** ppData) {
  // On success the data lock stays held after the return, and the pointer is meant for use only
  // until the matching unlock call. On failure nothing is held and no unlock may follow.
  if (ppData == nullptr) return -1;
  if (LockData() != 0) {
    *ppData = nullptr;
    return -1;
  }
  m_nAccessState = ACCESS_WRITE;
  *ppData = m_pData;
  return 0;
}

std::int32_t GenericData::LockForRead(void** ppData) {
  if (ppData == nullptr) return -1;
  if (LockData() != 0) {
    *ppData = nullptr;
    return -1;
  }
  m_nAccessState = ACCESS_READ;
  *ppData = m_pData;
  return 0;
}

// Common end of every access. It requires the calling thread to hold the data lock, and sets state
// and size before giving it up, so the next holder sees both together.
std::int32_t GenericData::EndAccess(std::int32_t state, bool setSize, std::uint32_t size) {
  if (!HoldsDataLock()) return -1;
  m_nAccessState = ACCESS_IDLE;
  // DATASTATE_UNCHANGED is a request to leave the state alone and is itself not stored.
  if (state != DATASTATE_UNCHANGED) m_nDataState = state;
  // A size beyond the buffer would send every reader past its end.
  if (setSize) m_nSize = std::min(size, GetCapacity());
  UnlockData();
  return 0;
}

std::int32_t GenericData::UnlockWithSize(std::int32_t state, std::uint32_t size) {
  return EndAccess(state, true, size);
}

// Leaves the size as it was; a writer that changes the number of valid elements ends with
// UnlockWithSize instead.
std::int32_t GenericData::UnlockAfterWrite(std::int32_t state) { return EndAccess(state, false, 0); }

std::int32_t GenericData::UnlockAfterRead(std::int32_t state) { return EndAccess(state, false, 0); }

// --- plain getters and setters ---------------------------------------------

std::uint32_t GenericData::GetSize() { return m_nSize; }
std::int32_t GenericData::GetDataPtrMode() { return m_nDataPtrMode; }
void GenericData::SetDataPtrMode(std::int32_t mode) { m_nDataPtrMode = mode; }
std::uint32_t GenericData::GetSubType() { return m_nSubType; }
std::int32_t GenericData::GetDataState() { return m_nDataState; }
std::int32_t GenericData::GetScanNum() { return m_nScanNum; }
bool GenericData::IsCoadded() { return m_bCoadded; }
std::int32_t GenericData::GetResolution() { return m_nResolution; }
void GenericData::SetResolution(std::int32_t resolution) { m_nResolution = resolution; }

std::int32_t GenericData::AssignSerialNum() {
  // fetch_add returns the value before the addition, hence the + 1: the first call turns 0 into
  // serial 1. The atomic step keeps two threads from drawing the same number.
  auto serial = static_cast<std::int32_t>(g_serialCounter.fetch_add(1, std::memory_order_relaxed) + 1);
  m_nSerialNum.store(serial, std::memory_order_relaxed);
  return serial;
}

std::int32_t GenericData::GetLastSerialNum() {
  return static_cast<std::int32_t>(g_serialCounter.load(std::memory_order_relaxed));
}

// --- files -----------------------------------------------------------------

namespace {

// The stream operations of each file format.
struct FileFormatOps {
  std::int32_t format;
  std::int32_t (GenericData::*read)(std::istream&);
  std::int32_t (GenericData::*write)(std::ostream&);
};

// Save and Load both look up their operation here, so a new format needs just one row with its
// reader and writer.
constexpr FileFormatOps kFileFormats[] = {
    {DATAFILE_BINARY, &GenericData::ReadBinary, &GenericData::WriteBinary},
    {DATAFILE_TEXT, &GenericData::ReadText, &GenericData::WriteText},
    {DATAFILE_GRAMS, &GenericData::ReadGrams, &GenericData::WriteGrams},
};

// Null for an unknown format, which Save and Load turn into -1 without touching the stream.
const FileFormatOps* OpsOf(std::int32_t format) {
  for (const FileFormatOps& ops : kFileFormats) {
    if (ops.format == format) return &ops;
  }
  return nullptr;
}

}  // namespace

std::int32_t GenericData::Save(std::ostream& stream, std::int32_t format) {
  const FileFormatOps* ops = OpsOf(format);
  return ops != nullptr ? (this->*ops->write)(stream) : -1;
}

std::int32_t GenericData::Load(std::istream& stream, std::int32_t format) {
  const FileFormatOps* ops = OpsOf(format);
  return ops != nullptr ? (this->*ops->read)(stream) : -1;
}

std::int32_t GenericData::WriteHeader(std::ostream& stream, std::int32_t value) {
  // Zeroed first, so that the bytes no field is written to, 28 to 31 and those from 36 on, go out
  // as zeros.
  unsigned char bytes[DATAFILE_HEADER_SIZE] = {};
  PutLE32(bytes + 0, DATAFILE_MAGIC);
  PutLE32(bytes + 4, DATAFILE_HEADER_VERSION);
  PutLE32(bytes + 8, DATAFILE_HEADER_SIZE);
  PutLE32(bytes + 12, GetType());
  PutLE16(bytes + 16, static_cast<std::uint16_t>(GetFormatVersion()));
  PutLE16(bytes + 18, static_cast<std::uint16_t>(GetElementSize()));
  PutLE32(bytes + 20, GetSize());
  // A scan number of -1 is stored as 0xFFFFFFFF and becomes -1 again through the cast in
  // CheckHeader.
  PutLE32(bytes + 24, static_cast<std::uint32_t>(GetScanNum()));
  PutLE32(bytes + 32, static_cast<std::uint32_t>(value));
  stream.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  return stream.fail() ? -1 : 0;
}

std::int32_t GenericData::CheckHeader(std::istream& stream, DataFileHeader* header) {
  unsigned char bytes[DATAFILE_HEADER_SIZE];
  // The first 12 bytes are read and checked on their own, so a stream that is too short or in
  // another format is refused before the rest is read.
  stream.read(reinterpret_cast<char*>(bytes), 12);
  if (stream.gcount() != 12) return -1;
  if (GetLE32(bytes + 0) != DATAFILE_MAGIC || GetLE32(bytes + 4) != DATAFILE_HEADER_VERSION ||
      GetLE32(bytes + 8) != DATAFILE_HEADER_SIZE) {
    return -1;
  }
  stream.read(reinterpret_cast<char*>(bytes + 12), DATAFILE_HEADER_SIZE - 12);
  if (stream.gcount() != static_cast<std::streamsize>(DATAFILE_HEADER_SIZE - 12)) return -1;
  // A file can only be loaded into an object of the type that wrote it.
  if (GetLE32(bytes + 12) != GetType()) return -1;
  // Filled only after all checks have passed; null is allowed when the caller just wants the
  // check. Count, element size and format version are handed over as read. The stream then stands
  // right behind the header.
  if (header != nullptr) {
    header->magic = GetLE32(bytes + 0);
    header->headerVersion = GetLE32(bytes + 4);
    header->headerSize = GetLE32(bytes + 8);
    header->typeId = GetLE32(bytes + 12);
    header->formatVersion = GetLE16(bytes + 16);
    header->elementSize = GetLE16(bytes + 18);
    header->count = GetLE32(bytes + 20);
    header->scanNum = static_cast<std::int32_t>(GetLE32(bytes + 24));
    header->reserved28 = GetLE32(bytes + 28);
    header->writerValue = static_cast<std::int32_t>(GetLE32(bytes + 32));
    std::memcpy(header->reserved36, bytes + 36, sizeof header->reserved36);
  }
  return 0;
}
