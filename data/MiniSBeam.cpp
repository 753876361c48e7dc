#include <nalto/MiniSBeam.h>

MiniSBeam::MiniSBeam(std::int32_t capacity) : SBeam(capacity) {}
MiniSBeam::~MiniSBeam() = default;

std::uint32_t MiniSBeam::GetType() { return DATATYPE_MINISBEAM; }
const char* MiniSBeam::GetName() { return "MiniSBeam"; }
const char* MiniSBeam::GetShortName() { return "MiniSbm"; }
bool MiniSBeam::CheckTestPattern() { return true; }
