#pragma once
#include <cstdint>

#include <nalto/GenericData.h>

namespace nalto {

// A data object of the given type from that type's pool, with one reference
// owned by the caller, or null. The capacity is in elements of the type
// (bytes for MetaVals, where -1 gives the default 10000 bytes; ignored for
// ScanInfo, which has none). Types without a factory pool (RawEncoder,
// SystemVals and any other ID) print an error and give null.
GenericData* AllocDataObject(std::uint32_t typeId, std::int32_t capacity);

}  // namespace nalto
