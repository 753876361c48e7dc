/*
 * Answers a conversion message by looking only at the data type of its source: the reply carries a
 * status and a null result, and no point of the spectrum is read.
 */
#include "SpectralRejector.h"

#include <nalto/DataTypes.h>
#include <nalto/GenericData.h>

namespace nalto {

SpectralRejector::SpectralRejector() : Filter("SpectralRejector") { StartFilter(); }

SpectralRejector::~SpectralRejector() { StopFilter(); }

std::int32_t SpectralRejector::GetFilterKind() { return FILTER_KIND_REJECTOR; }

std::uint32_t SpectralRejector::GetProducedType() { return DATATYPE_SPECTRUM; }

std::int32_t SpectralRejector::NewConversion(DFilterMsg* msg) {
  // Without a message there is nothing to reply to.
  if (!msg) return -1;
  GenericData* source = msg->GetSource();
  std::int32_t status =
      (source && source->GetType() == DATATYPE_SPECTRUM) ? FILTER_STATUS_OK : FILTER_STATUS_FAILED;
  return Reply(msg, FILTER_MSG_DONE, status, nullptr);
}

}  // namespace nalto
