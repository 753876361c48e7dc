/*
 * Maps a type ID to the pool that makes its objects: AllocDataObject walks a constant table and
 * calls the matching row's function, which forwards to that pool's single instance.
 */
#include "DataObjectFactory.h"

#include <nalto/DataTypes.h>

#include "DataAllocators.h"
#include "TraceOut.h"

namespace nalto {

namespace {

// Gives every pool that takes a capacity the same plain function signature, so that a pointer to
// it fits in a table row.
template <class Pool>
GenericData* AllocFrom(std::int32_t capacity) {
  return Pool::Instance().Alloc(capacity);
}

// ScanInfo has no elements: the capacity is not its pool's business.
GenericData* AllocScanInfo(std::int32_t) { return ScanInfoAllocator::Instance().Alloc(); }

struct FactoryRow {
  std::uint32_t type;
  GenericData* (*alloc)(std::int32_t capacity);
};

// Searched in order, first match wins; a type can be allocated here only if it has a row.
constexpr FactoryRow kRows[] = {
    {DATATYPE_RAWHWDATA, &AllocFrom<RawHwDataAllocator>}, {DATATYPE_RAWIGRAM, &AllocFrom<RawIgramAllocator>},
    {DATATYPE_RAWLASER, &AllocFrom<RawLaserAllocator>},   {DATATYPE_IGRAM, &AllocFrom<IgramAllocator>},
    {DATATYPE_VELCURVE, &AllocFrom<VelCurveAllocator>},   {DATATYPE_SBEAM, &AllocFrom<SBeamAllocator>},
    {DATATYPE_MINISBEAM, &AllocFrom<MiniSBeamAllocator>}, {DATATYPE_SPECTRUM, &AllocFrom<SpectrumAllocator>},
    {DATATYPE_METAVALS, &AllocFrom<MetaValsAllocator>},   {DATATYPE_SCANINFO, &AllocScanInfo},
};

}  // namespace

GenericData* AllocDataObject(std::uint32_t typeId, std::int32_t capacity) {
  for (const FactoryRow& row : kRows) {
    if (row.type == typeId) return row.alloc(capacity);
  }
  PrintOut("Error: AllocateDataObject(): Type 0x%08X is not supported\n", static_cast<unsigned>(typeId));
  return nullptr;
}

}  // namespace nalto
