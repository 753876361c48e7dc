#include "DataObjectFactory.h"

#include <nalto/DataTypes.h>
#include "IgramAllocator.h"
#include "MetaValsAllocator.h"
#include "MiniSBeamAllocator.h"
#include "RawHwDataAllocator.h"
#include "RawIgramAllocator.h"
#include "RawLaserAllocator.h"
#include "SBeamAllocator.h"
#include "ScanInfoAllocator.h"
#include "SpectrumAllocator.h"
#include "TraceOut.h"
#include "VelCurveAllocator.h"

namespace nalto {

GenericData* AllocDataObject(std::uint32_t typeId, std::int32_t capacity) {
  switch (typeId) {
    case DATATYPE_RAWHWDATA:
      return RawHwDataAllocator::Instance().Alloc(capacity);
    case DATATYPE_RAWIGRAM:
      return RawIgramAllocator::Instance().Alloc(capacity);
    case DATATYPE_RAWLASER:
      return RawLaserAllocator::Instance().Alloc(capacity);
    case DATATYPE_IGRAM:
      return IgramAllocator::Instance().Alloc(capacity);
    case DATATYPE_VELCURVE:
      return VelCurveAllocator::Instance().Alloc(capacity);
    case DATATYPE_SBEAM:
      return SBeamAllocator::Instance().Alloc(capacity);
    case DATATYPE_MINISBEAM:
      return MiniSBeamAllocator::Instance().Alloc(capacity);
    case DATATYPE_SPECTRUM:
      return SpectrumAllocator::Instance().Alloc(capacity);
    case DATATYPE_METAVALS:
      return MetaValsAllocator::Instance().Alloc(capacity);
    case DATATYPE_SCANINFO:
      return ScanInfoAllocator::Instance().Alloc();
    default:
      PrintOut("Error: AllocateDataObject(): Type 0x%08X is not supported\n",
               static_cast<unsigned>(typeId));
      return nullptr;
  }
}

}  // namespace nalto
