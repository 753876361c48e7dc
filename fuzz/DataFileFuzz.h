#pragma once
// One data object file of a given format through the public load path: the
// first input byte picks the object type, the next two its capacity, the
// rest is the file.
#include <cstdint>
#include <sstream>
#include <vector>

#include "DataFiles.h"
#include "FuzzSupport.h"
#include <nalto/GenericData.h>
#include "DataAllocators.h"

namespace nalto::fuzz {

inline GenericData* AllocDataObject(std::uint8_t kind, std::int32_t capacity) {
  switch (kind % 9) {
    case 0:
      return RawHwDataAllocator::Instance().Alloc(capacity);
    case 1:
      return RawIgramAllocator::Instance().Alloc(capacity);
    case 2:
      return RawLaserAllocator::Instance().Alloc(capacity);
    case 3:
      return RawEncoderAllocator::Instance().Alloc(capacity);
    case 4:
      return IgramAllocator::Instance().Alloc(capacity);
    case 5:
      return VelCurveAllocator::Instance().Alloc(capacity);
    case 6:
      return SBeamAllocator::Instance().Alloc(capacity);
    case 7:
      return MiniSBeamAllocator::Instance().Alloc(capacity);
    default:
      return SpectrumAllocator::Instance().Alloc(capacity);
  }
}

// Reads the file, then checks what a load promises: never more elements than
// the capacity, and (binary files) what a load made valid saves and loads
// back to the same bytes. The text forms are not compared: some types write
// another text form than they read (raw words in hex, read as decimals).
inline int RunDataFileFuzz(std::int32_t format, const std::uint8_t* data, std::size_t size) {
  static MemFile file;
  FuzzInput in(data, size);
  const std::uint8_t kind = in.Byte();
  const std::int32_t capacity = in.U16() % 20000;
  GenericData* object = AllocDataObject(kind, capacity);
  if (object == nullptr) return 0;
  file.Fill(in.Rest(), in.RestSize());
  const std::int32_t result = LoadDataFromName(object, file.Path(), format);
  NALTO_FUZZ_CHECK(object->GetSize() <= object->GetCapacity());
  if (format == 1 && result == 0 && object->GetDataState() == DATASTATE_VALID) {
    std::stringstream saved;
    NALTO_FUZZ_CHECK(object->Save(saved, format) == 0);
    GenericData* again = AllocDataObject(kind, static_cast<std::int32_t>(object->GetCapacity()));
    if (again != nullptr) {
      saved.seekg(0);
      NALTO_FUZZ_CHECK(again->Load(saved, format) == 0);
      NALTO_FUZZ_CHECK(again->GetDataState() == DATASTATE_VALID);
      NALTO_FUZZ_CHECK(again->GetSize() == object->GetSize());
      {
        void* a = nullptr;
        void* b = nullptr;
        if (object->LockForRead(&a) == 0) {
          if (again->LockForRead(&b) == 0) {
            const std::size_t bytes = static_cast<std::size_t>(object->GetSize()) *
                                      static_cast<std::size_t>(object->GetElementSize());
            NALTO_FUZZ_CHECK(bytes == 0 || std::memcmp(a, b, bytes) == 0);
            again->UnlockAfterRead(again->GetDataState());
          }
          object->UnlockAfterRead(object->GetDataState());
        }
      }
      again->Release();
    }
  }
  object->Release();
  return 0;
}

}  // namespace nalto::fuzz
