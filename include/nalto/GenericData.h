#pragma once
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <thread>
#include <vector>

#include <nalto/DMutex.h>
#include <nalto/DataTypes.h>
#include <nalto/ManagedData.h>
#include <nalto/NaltoExport.h>

// The 64-byte header of a binary data file, field by field. In the file
// every field is little-endian; WriteHeader and CheckHeader convert, so the
// struct holds host values (and on a little-endian host its bytes are the
// file's bytes).
struct DataFileHeader {
  std::uint32_t magic;          // 0: DATAFILE_MAGIC
  std::uint32_t headerVersion;  // 4: 1
  std::uint32_t headerSize;     // 8: 64
  std::uint32_t typeId;         // 12: type ID of the object
  std::uint16_t formatVersion;  // 16: GetFormatVersion
  std::uint16_t elementSize;    // 18: GetElementSize
  std::uint32_t count;          // 20: element count
  std::int32_t scanNum;         // 24: scan number
  std::uint32_t reserved28;     // 28: 0
  std::int32_t writerValue;     // 32: the writer's value (0)
  std::uint8_t reserved36[28];  // 36: 0
};
static_assert(sizeof(DataFileHeader) == 64, "the binary data file header is 64 bytes");

// Base of every data object: a typed element buffer with its size and
// state, the scan number, a process-wide unique serial number, a recursive
// data lock for the access protocol, and the objects it was made from
// (sources) or that were rejected on the way (rejects), each holding one
// reference.
//
// Access protocol: a writer calls LockForWrite, fills at most GetCapacity
// elements and ends with UnlockWithSize(state, count); a reader calls
// LockForRead, reads GetSize elements and ends with UnlockAfterRead. The
// data lock is held in between; the same thread may take it again.
//
// A destructor frees the object's own storage only; it never releases the
// objects it holds (those belong to their own pools, and a pool being
// emptied deletes its objects regardless of references). Reset gives them
// back; an object that belongs to no pool is deleted at its last release
// without a Reset, so its holder calls RemoveDataSources before that.
//
// The virtual operations are declared in their interface order; subclasses
// add theirs after WriteGrams.
class NALTO_API GenericData : public ManagedData {
 public:
  GenericData();
  ~GenericData() override;

  // Under the data lock: scan number -1, resolution -1, DataState 1, size
  // 0, not coadded, subtype Singlet, access state idle, and every source and
  // reject released. Data pointer, capacity, DataPtrMode, DataStateDetails
  // and serial number stay.
  void Reset() override;

  virtual std::uint32_t GetType() = 0;
  virtual const char* GetName() = 0;
  virtual const char* GetShortName() = 0;
  virtual std::int32_t GetFormatVersion() = 0;
  virtual bool CheckTestPattern() = 0;
  virtual std::int32_t GetElementSize() = 0;
  virtual std::uint32_t GetSize();
  virtual std::uint32_t GetCapacity() = 0;
  // format DATAFILE_BINARY / _TEXT / _GRAMS; any other gives -1.
  virtual std::int32_t Save(std::ostream& stream, std::int32_t format);
  virtual std::int32_t Load(std::istream& stream, std::int32_t format);
  // Null out pointer or failed lock: -1 (the out pointer, if any, is set to
  // null). Else holds the data lock, yields the element buffer, 0.
  virtual std::int32_t LockForWrite(void** ppData);
  virtual std::int32_t LockForRead(void** ppData);
  virtual std::int32_t GetDataPtrMode();
  virtual void SetDataPtrMode(std::int32_t mode);
  // End an access: access state idle, DataState := state unless state is
  // DATASTATE_UNCHANGED, and for UnlockWithSize the size (at most the
  // capacity); releases the data lock. 0, or -1 when the calling thread
  // does not hold the data lock (nothing changes then).
  virtual std::int32_t UnlockWithSize(std::int32_t state, std::uint32_t size);
  virtual std::int32_t UnlockAfterWrite(std::int32_t state);
  virtual std::int32_t UnlockAfterRead(std::int32_t state);
  virtual std::uint32_t GetSubType();
  virtual std::int32_t GetDataState();
  virtual std::int32_t GetScanNum();
  virtual bool IsCoadded();
  virtual std::int32_t GetSourceCount();
  virtual std::int32_t GetRejectCount();
  // The index-th kept source / reject, or null; no reference is added.
  virtual GenericData* GetSource(std::int32_t index);
  virtual GenericData* GetReject(std::int32_t index);
  // Keeps the object with one reference added and counts it. 0; -1 for a
  // null object or the object itself.
  virtual std::int32_t AddSource(GenericData* object);
  // Counts one more source without keeping any. 0.
  virtual std::int32_t CountSource();
  virtual std::int32_t AddReject(GenericData* object);
  virtual std::int32_t CountReject();
  // Scan number of the first / last kept source; -1 when none is kept.
  virtual std::int32_t GetFirstSourceScanNum();
  virtual std::int32_t GetLastSourceScanNum();
  virtual std::int32_t GetResolution();
  virtual void SetResolution(std::int32_t resolution);
  virtual std::int32_t ReadText(std::istream& stream) = 0;
  virtual std::int32_t WriteText(std::ostream& stream) = 0;
  virtual std::int32_t ReadBinary(std::istream& stream) = 0;
  virtual std::int32_t WriteBinary(std::ostream& stream) = 0;
  virtual std::int32_t ReadGrams(std::istream& stream) = 0;
  virtual std::int32_t WriteGrams(std::ostream& stream) = 0;

  // ACCESS_IDLE, or ACCESS_READ / ACCESS_WRITE while a thread holds the
  // object between LockFor* and Unlock* (a snapshot: it may change at once).
  std::int32_t GetAccessState() const { return m_nAccessState.load(std::memory_order_relaxed); }

  void SetSubType(std::uint32_t mask) { m_nSubType.store(mask, std::memory_order_relaxed); }
  void SetScanNum(std::int32_t scanNum) { m_nScanNum.store(scanNum, std::memory_order_relaxed); }
  void SetCoadded(bool coadded) { m_bCoadded.store(coadded, std::memory_order_relaxed); }
  std::int32_t GetSerialNum() const { return m_nSerialNum.load(std::memory_order_relaxed); }
  // Gives the object the next number of the process-wide serial counter
  // (pools do this at every allocation) and returns it.
  std::int32_t AssignSerialNum();
  // Under the data lock: forgets all source and reject IDs, counts them 0
  // and releases every kept source and reject. 0.
  std::int32_t RemoveDataSources();

  // Writes the 64-byte binary header of the object (its type, format
  // version, element size, size and scan number) with `value` at offset 32.
  // 0, or -1 when the stream fails.
  std::int32_t WriteHeader(std::ostream& stream, std::int32_t value);
  // Reads a header: the first 12 bytes must hold the magic, header version 1
  // and header size 64, the rest the object's own type ID. 0 and the header
  // (when asked for), or -1.
  std::int32_t CheckHeader(std::istream& stream, DataFileHeader* header);

  // The process-wide serial counter's last number.
  static std::int32_t GetLastSerialNum();

 protected:
  // For the concrete types.
  void SetDataPtr(void* data) { m_pData = data; }
  void* GetDataPtr() const { return m_pData; }
  void SetSize(std::uint32_t size) { m_nSize.store(size, std::memory_order_relaxed); }
  void SetDataStateValue(std::int32_t state) { m_nDataState.store(state, std::memory_order_relaxed); }
  std::int32_t GetDataStateValue() const { return m_nDataState.load(std::memory_order_relaxed); }
  void SetDataStateDetailsValue(std::int32_t details) {
    m_nDataStateDetails.store(details, std::memory_order_relaxed);
  }
  std::int32_t GetDataStateDetailsValue() const {
    return m_nDataStateDetails.load(std::memory_order_relaxed);
  }
  // Number of sources / rejects actually kept (their queues' lengths).
  std::int32_t GetKeptSourceCount();
  std::int32_t GetKeptRejectCount();
  // Keep an object in the source / reject queue (reference and ID) without
  // counting it. 0; -1 for null or the object itself.
  std::int32_t KeepSource(GenericData* object);
  std::int32_t KeepReject(GenericData* object);

  // The data lock, counted so that an unlock by a thread that does not hold
  // it is refused instead of corrupting the lock. LockData: 0 or -1.
  std::int32_t LockData();
  // 0, or -1 when the calling thread does not hold the data lock.
  std::int32_t UnlockData();
  bool HoldsDataLock() const;

 private:
  std::int32_t EndAccess(std::int32_t state, bool setSize, std::uint32_t size);
  std::int32_t Keep(std::vector<std::int32_t>& ids, std::vector<GenericData*>& objects, GenericData* object);

  void* m_pData;
  std::atomic<std::uint32_t> m_nSize;
  std::atomic<std::int32_t> m_nDataState;
  std::atomic<std::int32_t> m_nDataStateDetails;
  std::atomic<std::uint32_t> m_nSubType;
  std::atomic<std::int32_t> m_nAccessState;
  std::atomic<std::int32_t> m_nScanNum;
  std::atomic<std::int32_t> m_nSerialNum;
  DMutex m_dataLock;
  std::atomic<std::thread::id> m_lockOwner;
  std::int32_t m_nLockDepth;  // touched only by the lock's owner
  std::atomic<bool> m_bCoadded;
  std::atomic<std::int32_t> m_nDataPtrMode;
  std::atomic<std::int32_t> m_nResolution;
  // Guarded by the data lock. Appended to and emptied only, so vectors
  // serve as the queues; emptying keeps their storage.
  std::vector<std::int32_t> m_sourceIds;
  std::vector<std::int32_t> m_rejectIds;
  std::vector<GenericData*> m_sources;
  std::vector<GenericData*> m_rejects;
  std::atomic<std::int32_t> m_nSourceCount;
  std::atomic<std::int32_t> m_nRejectCount;
};
