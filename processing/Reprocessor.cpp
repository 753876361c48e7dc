/*
 * Forwards a small public interface to a ReprocessEngine held behind one pointer. Settings are
 * translated to the engine's own type on the way in, while results are read back by series and by
 * a group's position within that series. When the engine could not be allocated, the calls that
 * need it return a fallback: kFailed, 0, -1 or null.
 */
#include <nalto/Reprocessor.h>

#include <new>
#include <vector>

#include "DataFiles.h"
#include "ReprocessEngine.h"

// The nothrow form leaves a null pointer when memory runs out instead of throwing, which is why
// the methods test m_pEngine before using it.
Reprocessor::Reprocessor() : m_pEngine(new (std::nothrow) nalto::ReprocessEngine) {}

Reprocessor::~Reprocessor() { delete m_pEngine; }

namespace {

// Copies field by field between differently named members; a setting added to the public struct
// reaches the engine only once it is copied here too.
nalto::ReprocessEngine::Settings Convert(const Reprocessor::Settings& s) {
  nalto::ReprocessEngine::Settings e;
  e.resolution = s.Res;
  e.apodization = s.Apod;
  e.phaseApodization = s.PhaseApod;
  e.phaseCorrection = s.PhaseType;
  e.zeroFill = s.ZeroFill;
  e.offsetCorrection = s.OffsetCorr;
  e.coadds = s.Coadds;
  return e;
}

}  // namespace

std::int32_t Reprocessor::AddSeries(const FileCollectInfo& info) {
  return m_pEngine ? m_pEngine->AddSeries(info) : kFailed;
}

std::int32_t Reprocessor::GetFileCount(std::int32_t series) {
  return m_pEngine ? m_pEngine->FileCount(series) : 0;
}

// Works without an engine, since the engine's check is static; whatever it writes to the string is
// dropped and only the code is returned.
std::int32_t Reprocessor::CheckSettings(const Settings& settings) {
  std::string ignored;
  return nalto::ReprocessEngine::CheckSettings(Convert(settings), &ignored);
}

std::int32_t Reprocessor::Run(const Settings& settings, std::int32_t workers) {
  return m_pEngine ? m_pEngine->Run(Convert(settings), workers) : kFailed;
}

std::int32_t Reprocessor::RunGroups(const Settings& settings, std::int32_t workers, std::int32_t first,
                                    std::int32_t count) {
  return m_pEngine ? m_pEngine->Run(Convert(settings), workers, first, count) : kFailed;
}

std::int32_t Reprocessor::GetGroupTotal(std::int32_t series, std::int32_t coadds) {
  return m_pEngine ? m_pEngine->GroupTotal(series, coadds) : 0;
}

std::int64_t Reprocessor::GetScansProcessed() { return m_pEngine ? m_pEngine->ScansProcessed() : 0; }

// The exclusive upper bound for the group argument that FindGroup accepts for this series.
std::int32_t Reprocessor::GetGroupCount(std::int32_t series) {
  return m_pEngine ? static_cast<std::int32_t>(m_pEngine->GroupsOf(series).size()) : 0;
}

namespace {

// Turns a position within a series into an entry of the engine's overall group list. If GroupsOf
// gives {2, 5}, group 1 yields Groups()[5] and group 2 yields null.
const nalto::ReprocessEngine::Group* FindGroup(nalto::ReprocessEngine* e, std::int32_t series,
                                               std::int32_t group) {
  if (!e || group < 0) return nullptr;
  const std::vector<std::int32_t> groups = e->GroupsOf(series);
  if (static_cast<std::size_t>(group) >= groups.size()) return nullptr;
  return &e->Groups()[static_cast<std::size_t>(groups[static_cast<std::size_t>(group)])];
}

}  // namespace

SBeam* Reprocessor::GetSingleBeam(std::int32_t series, std::int32_t group) {
  const auto* g = FindGroup(m_pEngine, series, group);
  // Null means either that the group does not exist or that its sbeam is itself null.
  return g ? g->sbeam : nullptr;
}

std::int32_t Reprocessor::GetGroupFirstFile(std::int32_t series, std::int32_t group) {
  const auto* g = FindGroup(m_pEngine, series, group);
  // -1 keeps a missing group distinct from a first file of 0.
  return g ? g->firstFile : -1;
}

std::int32_t Reprocessor::GetGroupScansRead(std::int32_t series, std::int32_t group) {
  const auto* g = FindGroup(m_pEngine, series, group);
  return g ? g->scansRead : -1;
}

std::int32_t Reprocessor::GetGroupRejects(std::int32_t series, std::int32_t group) {
  const auto* g = FindGroup(m_pEngine, series, group);
  return g ? g->rejected : -1;
}

Spectrum* Reprocessor::ComputeSpectrum(SBeam* background, SBeam* sample, std::int32_t type) {
  return m_pEngine ? m_pEngine->MakeSpectrum(background, sample, type) : nullptr;
}

std::int32_t Reprocessor::SaveDataToName(GenericData* object, const char* fileName, std::int32_t format) {
  return nalto::SaveDataToName(object, fileName, format);
}

const char* Reprocessor::GetLastError() { return m_pEngine ? m_pEngine->Error().c_str() : "out of memory"; }
