#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <type_traits>

#include <nalto/GenericData.h>
#include <nalto/Igram.h>
#include <nalto/MetaVals.h>
#include <nalto/MiniSBeam.h>
#include <nalto/RawEncoder.h>
#include <nalto/RawHwData.h>
#include <nalto/RawIgram.h>
#include <nalto/RawLaser.h>
#include <nalto/SBeam.h>
#include <nalto/ScanInfo.h>
#include <nalto/Spectrum.h>
#include <nalto/VelCurve.h>

#include "Allocator.h"
#include "DataBlock.h"

namespace nalto {

// The pools of the data layer: the per-type pools of data objects and the
// pool of data blocks. Each process-wide pool is made at its first use and
// never destroyed: the chain's threads may still return objects to it while
// the process exits.

// The pool of one data object type T (derived from GenericData and
// constructible from its capacity in elements). The process-wide pools are
// the DataPool instances below; tests make pools of their own. Pools that
// must not grow past the maximum object count pass limitObjectCount = true.
template <class T>
class DataObjectAllocator : public Allocator {
  static_assert(std::is_base_of_v<GenericData, T>, "pooled data objects derive from GenericData");

 public:
  // An object of at least `capacity` elements with one reference and a new
  // serial number: the oldest free object if it is large enough; otherwise
  // (a too-small free object is deleted) a new object of exactly `capacity`
  // elements. Null for a negative capacity, when the object count limit is
  // reached, or when the object cannot be constructed.
  T* Alloc(std::int32_t capacity) {
    if (capacity < 0) return nullptr;
    if (LockPool() != 0) return nullptr;
    T* object = static_cast<T*>(GetFree());
    if (object != nullptr) {
      if (object->GetCapacity() >= static_cast<std::uint32_t>(capacity)) {
        UnlockPool();
        object->AssignSerialNum();
        return object;
      }
      if (object->GetRefCount() > 1) {
        // Found on the free list although referenced elsewhere (GetFree has
        // reported it): not ours to delete. Its holder's release returns it.
        object->Release();
      } else {
        Forget(object);
        delete object;
      }
      object = nullptr;
    }
    if (!m_bLimitObjectCount || GetObjectCount() < GetMaxObjectCount()) {
      object = Construct(capacity);
      if (object != nullptr && Register(object) != 0) {
        delete object;
        object = nullptr;
      }
    }
    UnlockPool();
    if (object != nullptr) object->AssignSerialNum();
    return object;
  }

 protected:
  explicit DataObjectAllocator(const char* name, bool limitObjectCount = false,
                               std::int32_t maxObjectCount = kMaxObjectCount)
      : Allocator(name, maxObjectCount), m_bLimitObjectCount(limitObjectCount) {}

  // A new object of `capacity` elements, or null when it cannot be made.
  // Runs under the pool lock: a constructor takes nothing from any pool.
  virtual T* Construct(std::int32_t capacity) {
    try {
      return new T(capacity);
    } catch (const std::exception&) {
      return nullptr;
    }
  }

 private:
  const bool m_bLimitObjectCount;
};

// The process-wide pool of data object type T, named `Name`; a Limited pool
// constructs a new object only while it holds fewer objects than its
// maximum object count.
template <class T, const char* Name, bool Limited = false>
class DataPool : public DataObjectAllocator<T> {
 public:
  static DataPool& Instance() {
    // Never destroyed (see above).
    static DataPool* pool = new DataPool;
    return *pool;
  }

  // As DataObjectAllocator::Alloc; for a type with a default capacity
  // (MetaVals: bytes) a request for -1 gets that.
  T* Alloc(std::int32_t capacity) {
    if constexpr (requires { T::kDefaultCapacity; }) {
      if (capacity == -1) capacity = T::kDefaultCapacity;
    }
    return DataObjectAllocator<T>::Alloc(capacity);
  }
  // A ScanInfo has no elements: its pool is always asked for capacity 0.
  T* Alloc() requires std::same_as<T, ScanInfo> { return Alloc(0); }

 protected:
  explicit DataPool(std::int32_t maxObjectCount = Allocator::kMaxObjectCount)
      : DataObjectAllocator<T>(Name, Limited, maxObjectCount) {}
};

// The pools' names.
inline constexpr char kRawHwDataPool[] = "RawHwDataAllocator";
inline constexpr char kRawIgramPool[] = "RawIgramAllocator";
inline constexpr char kRawLaserPool[] = "RawLaserAllocator";
inline constexpr char kRawEncoderPool[] = "RawEncoderAllocator";
inline constexpr char kIgramPool[] = "IgramAllocator";
inline constexpr char kVelCurvePool[] = "VelCurveAllocator";
inline constexpr char kSBeamPool[] = "SBeamAllocator";
inline constexpr char kMiniSBeamPool[] = "MiniSBeamAllocator";
inline constexpr char kSpectrumPool[] = "SpectrumAllocator";
inline constexpr char kScanInfoPool[] = "ScanInfoAllocator";
inline constexpr char kMetaValsPool[] = "MetaValsAllocator";

using RawHwDataAllocator = DataPool<RawHwData, kRawHwDataPool, true>;
using RawIgramAllocator = DataPool<RawIgram, kRawIgramPool>;
using RawLaserAllocator = DataPool<RawLaser, kRawLaserPool>;
using RawEncoderAllocator = DataPool<RawEncoder, kRawEncoderPool>;
using IgramAllocator = DataPool<Igram, kIgramPool>;
using VelCurveAllocator = DataPool<VelCurve, kVelCurvePool>;
using SBeamAllocator = DataPool<SBeam, kSBeamPool>;
using MiniSBeamAllocator = DataPool<MiniSBeam, kMiniSBeamPool>;
using SpectrumAllocator = DataPool<Spectrum, kSpectrumPool>;
using ScanInfoAllocator = DataPool<ScanInfo, kScanInfoPool>;
// A request for capacity -1 gets MetaVals::kDefaultCapacity bytes; a
// request no free object can serve when the pool is full gives null.
using MetaValsAllocator = DataPool<MetaVals, kMetaValsPool, true>;

// The pool of DataBlocks, "DataBlockAllocator". Each allocation numbers the
// block from the pool's block counter (starting at 0).
class DataBlockAllocator : public Allocator {
 public:
  // The process-wide pool.
  static DataBlockAllocator& Instance();

  // A free block or else a new one, with the next block number; null when
  // no block could be made.
  DataBlock* Alloc();

 protected:
  DataBlockAllocator();

 private:
  std::uint32_t m_nBlockCounter;  // wraps like the block numbers it gives
};

}  // namespace nalto
