#include <nalto/mKeplo.h>

#include <cstdlib>
#include <cstring>

#include "DataFiles.h"
#include "DataObjectFactory.h"
#include "FtirImpl.h"
#include <nalto/Igram.h>
#include <nalto/KeyIds.h>
#include "ResolutionPoints.h"
#include <nalto/ScanInfo.h>
#include <nalto/VelCurve.h>

using namespace nalto;

#ifndef NALTO_VERSION_MAJOR
#define NALTO_VERSION_MAJOR 0
#define NALTO_VERSION_MINOR 0
#define NALTO_VERSION_PATCH 0
#endif

mKeplo::mKeplo() : m_pImpl(new FtirImpl()) {}

mKeplo::~mKeplo() { delete m_pImpl; }

std::int32_t mKeplo::Connect(CommType type, const void* target, std::int32_t) {
  return m_pImpl->Connect(type, target);
}
std::int32_t mKeplo::Reconnect() { return m_pImpl->Reconnect(); }
std::int32_t mKeplo::Disconnect() { return m_pImpl->Disconnect(); }
std::int32_t mKeplo::ForceDisconnect(bool force) { return m_pImpl->ForceDisconnect(force); }
CommType mKeplo::GetCommType() { return m_pImpl->GetCommType(); }
void mKeplo::GetCommStats(CommStats* stats) { m_pImpl->GetCommStats(stats); }
std::int32_t mKeplo::RefreshDevices() { return m_pImpl->RefreshDevices(); }
std::int32_t mKeplo::GetNumConnectedDevices() { return 2; }

bool mKeplo::GetConnectedDevices(int* count, void** devices) {
  // No USB instrument layer is part of this build: nothing is attached.
  if (count) *count = 0;
  if (devices) *devices = nullptr;
  return false;
}

void mKeplo::FreeDeviceList(void* devices) { std::free(devices); }

void mKeplo::RegisterDataNotifications(MsgNotifyNode& node, std::uint32_t types) {
  m_pImpl->RegisterDataNotifications(node, types);
}
void mKeplo::RegisterDataNotifications(std::uint32_t types, std::uint32_t subTypes, HWND hWnd,
                                       std::uint32_t msg) {
  MsgNotifyNode node{hWnd, msg, nullptr, subTypes};
  m_pImpl->RegisterDataNotifications(node, types);
}
void mKeplo::RegisterDataNotifications(std::uint32_t types, std::uint32_t subTypes,
                                       DataNotifyCallback callback) {
  MsgNotifyNode node{nullptr, 0, callback, subTypes};
  m_pImpl->RegisterDataNotifications(node, types);
}
void mKeplo::ClearDataNotifications(std::uint32_t types) { m_pImpl->ClearDataNotifications(types); }
std::int32_t mKeplo::ApplyNotificationChanges() { return m_pImpl->ApplyNotificationChanges(); }
std::uint32_t mKeplo::GetAvailTypes() { return m_pImpl->GetAvailTypes(); }
std::uint32_t mKeplo::GetAvailSubTypes(std::uint32_t type) { return FtirImpl::GetAvailSubTypes(type); }
void mKeplo::RegisterStatusNotifications(HWND hWnd) { m_pImpl->RegisterStatusNotifications(hWnd); }
void mKeplo::RegisterStatusNotifications(StatusNotifyCallback callback) {
  m_pImpl->RegisterStatusNotifications(callback);
}

std::uint32_t mKeplo::StartNewCollect(DmCollectMode mode) { return m_pImpl->StartNewCollect(mode); }
void mKeplo::GetSingleScan() { m_pImpl->GetSingleScan(); }
std::int32_t mKeplo::StartContinuousData(std::int32_t) { return m_pImpl->StartContinuousData(); }
std::int32_t mKeplo::RestartContinuousData(std::int32_t) { return m_pImpl->RestartContinuousData(); }
std::int32_t mKeplo::StopContinuousData() { return m_pImpl->StopContinuousData(); }
std::uint32_t mKeplo::GetScanState(ScanInfo* scan) { return m_pImpl->GetScanState(scan); }
std::int32_t mKeplo::SetNewDataTimeout(std::int32_t ms) { return m_pImpl->SetNewDataTimeout(ms); }
std::int32_t mKeplo::SetRejectMode(std::uint32_t mode, std::int32_t arg1, std::int32_t arg2) {
  return m_pImpl->SetRejectMode(mode, arg1, arg2);
}
std::int32_t mKeplo::SetScanUpdateMode(std::int32_t mode) { return m_pImpl->SetScanUpdateMode(mode); }
std::int32_t mKeplo::SetIgramSettings(const IgramSettings* s) { return m_pImpl->SetIgramSettings(s); }
void mKeplo::GetIgramSettings(IgramSettings* s) { m_pImpl->GetIgramSettings(s); }
void mKeplo::SetIgramCoaddCount(std::int32_t count) { m_pImpl->SetIgramCoaddCount(count); }
std::int32_t mKeplo::GetIgramCoaddCount() { return m_pImpl->GetIgramCoaddCount(); }
void mKeplo::SetSBeamSettings(const SBeamSettings* s) { m_pImpl->SetSBeamSettings(s); }
void mKeplo::GetSBeamSettings(SBeamSettings* s) { m_pImpl->GetSBeamSettings(s); }
std::int32_t mKeplo::SetCollectSettings(const IgramSettings* igram, const SBeamSettings* sbeam,
                                        std::int32_t coaddCount) {
  return m_pImpl->SetCollectSettings(igram, sbeam, coaddCount);
}
void mKeplo::SetSourcesToSave(std::uint32_t singles, std::uint32_t coadds) {
  m_pImpl->SetSourcesToSave(singles, coadds);
}
std::int32_t mKeplo::SetEmulatedSample(std::int32_t sample) { return m_pImpl->SetEmulatedSample(sample); }
std::int32_t mKeplo::GetHwVal(std::uint32_t key, void* value, std::int32_t* length) {
  return m_pImpl->GetHwVal(key, value, length);
}
std::int32_t mKeplo::SetHwVal(std::uint32_t key, const void* value, std::int32_t length,
                              std::uint32_t flags) {
  return m_pImpl->SetHwVal(key, value, length, flags);
}

GenericData* mKeplo::AllocDataObject(std::uint32_t type, std::uint32_t size) {
  return ::AllocDataObject(type, static_cast<std::int32_t>(size));
}
void mKeplo::RemoveDataSources(GenericData* object) {
  if (object) object->RemoveDataSources();
}
double* mKeplo::GetIgramXAxisPtr(void* igram) {
  auto* obj = static_cast<GenericData*>(igram);
  if (!obj || obj->GetType() != DATATYPE_IGRAM) return nullptr;
  double* axis = nullptr;
  return static_cast<Igram*>(obj)->GetXAxis(&axis) == 0 ? axis : nullptr;
}
void mKeplo::GetVelCurveStats(void* velCurve, VelCurveStats* stats) {
  auto* obj = static_cast<GenericData*>(velCurve);
  if (!obj || obj->GetType() != DATATYPE_VELCURVE) return;
  static_cast<VelCurve*>(obj)->GetStats(stats);
}

std::int32_t mKeplo::CalcResPts(std::int32_t res) { return ::CalcResPts(res); }

double mKeplo::GetMaxLaserPercent(ScanInfo* scan) { return scan ? scan->GetMaxLaserPercent() : 0.0; }
double mKeplo::GetMaxIrPercent(ScanInfo* scan) { return scan ? scan->GetMaxIrPercent() : 0.0; }

std::uint32_t mKeplo::GetVersion() {
  const std::uint32_t major = NALTO_VERSION_MAJOR, minor = NALTO_VERSION_MINOR,
                      build = NALTO_VERSION_PATCH, revision = 0;
  return (major & 0xFF) << 24 | (minor & 0xFF) << 16 | (build & 0xFF) << 8 | (revision & 0xFF);
}

std::int32_t mKeplo::SaveDataToName(GenericData* object, const char* fileName, std::int32_t format) {
  return ::SaveDataToName(object, fileName, format);
}
std::int32_t mKeplo::LoadDataFromName(GenericData* object, const char* fileName, std::int32_t format) {
  return ::LoadDataFromName(object, fileName, format);
}

std::int32_t mKeplo::SetBackground(SBeam** out, const double* data, std::int32_t count, double start,
                                   double end, std::int32_t resolution) {
  return m_pImpl->SetBackground(out, data, count, start, end, resolution);
}
std::int32_t mKeplo::CreateSBeamFromSubrange(SBeam** out, SBeam* source, double a, double b) {
  return m_pImpl->CreateSBeamFromSubrange(out, source, a, b);
}
Spectrum* mKeplo::ComputeSpectrum(SBeam* background, SBeam* sample, std::int32_t mode) {
  return m_pImpl->ComputeSpectrum(background, sample, mode);
}
std::int32_t mKeplo::SetMethod(const MethodDefs*) { return 0; }
std::int32_t mKeplo::SetFileCollectInfo(const FileCollectInfo* info) {
  return m_pImpl->SetFileCollectInfo(info);
}
