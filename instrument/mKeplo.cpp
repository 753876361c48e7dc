/*
 * Forwards the public calls to one FtirImpl that each object creates and owns: connection,
 * notification, collection and spectrum calls go to it directly, while instrument settings and
 * hardware information go through its Settings() object. A few calls need no instrument state and
 * go elsewhere, to the device lister, the data object factory, the file functions or a static
 * function. Little is checked or changed on the way, so argument rules and results are mostly
 * those of the callee. The exceptions are some helpers for data objects, which test for null or
 * the type tag themselves.
 */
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
#include "UsbDeviceLister.h"
#include <nalto/VelCurve.h>

using namespace nalto;

#ifndef NALTO_VERSION_MAJOR
// Used only when the build defines no major number; GetVersion then returns 0. The test looks at
// the major number alone, so a build that sets it must set the minor and patch numbers too, or
// GetVersion does not compile.
#define NALTO_VERSION_MAJOR 0
#define NALTO_VERSION_MINOR 0
#define NALTO_VERSION_PATCH 0
#endif

// The implementation lives as long as this object; the methods below use m_pImpl without a null
// test because it is set here and deleted only in the destructor.
mKeplo::mKeplo() : m_pImpl(new FtirImpl()) {}

// Needs the full definition from FtirImpl.h: deleting through a pointer to an incomplete type is
// not guaranteed to run the destructor.
mKeplo::~mKeplo() { delete m_pImpl; }

// The unnamed last argument is accepted and dropped, so its value has no effect on the connection.
std::int32_t mKeplo::Connect(CommType type, const void* target, std::int32_t) {
  return m_pImpl->Connect(type, target);
}
std::int32_t mKeplo::Reconnect() { return m_pImpl->Reconnect(); }
std::int32_t mKeplo::Disconnect() { return m_pImpl->Disconnect(); }
std::int32_t mKeplo::ForceDisconnect(bool force) { return m_pImpl->ForceDisconnect(force); }
CommType mKeplo::GetCommType() { return m_pImpl->GetCommType(); }
void mKeplo::GetCommStats(CommStats* stats) { m_pImpl->GetCommStats(stats); }
std::int32_t mKeplo::RefreshDevices() { return m_pImpl->RefreshDevices(); }
std::int32_t mKeplo::GetNumConnectedDevices() { return m_pImpl->GetNumConnectedDevices(); }

// Independent of this object's connection: the lister reports the links this process has open and
// probes the rest, which takes an open and a message exchange for each candidate that can be
// opened. The block left in *devices goes back through FreeDeviceList. With no device found the
// result is false and *devices, if given, is null.
bool mKeplo::GetConnectedDevices(int* count, void** devices) {
  return nalto::UsbDeviceLister::List(count, devices);
}

// The block comes from calloc in UsbDeviceLister::List, so it must go to free() and not to delete.
// Null is allowed, which means the result of an empty list can be passed as it is.
void mKeplo::FreeDeviceList(void* devices) { std::free(devices); }

void mKeplo::RegisterDataNotifications(MsgNotifyNode& node, std::uint32_t types) {
  m_pImpl->RegisterDataNotifications(node, types);
}
// Packs the window form into a node with a null callback. The initialisers run window, message,
// callback, subtypes, and must follow the order of the node's members. The node is a local and is
// gone when this call returns.
void mKeplo::RegisterDataNotifications(std::uint32_t types, std::uint32_t subTypes, HWND hWnd,
                                       std::uint32_t msg) {
  MsgNotifyNode node{hWnd, msg, nullptr, subTypes};
  m_pImpl->RegisterDataNotifications(node, types);
}
// The callback form fills the same kind of node with a null window and message 0, so these two
// overloads set at most one of the two targets; a caller who needs another mix fills a node and
// uses the first overload.
void mKeplo::RegisterDataNotifications(std::uint32_t types, std::uint32_t subTypes,
                                       DataNotifyCallback callback) {
  MsgNotifyNode node{nullptr, 0, callback, subTypes};
  m_pImpl->RegisterDataNotifications(node, types);
}
void mKeplo::ClearDataNotifications(std::uint32_t types) { m_pImpl->ClearDataNotifications(types); }
std::int32_t mKeplo::ApplyNotificationChanges() { return m_pImpl->ApplyNotificationChanges(); }
std::uint32_t mKeplo::GetAvailTypes() { return m_pImpl->GetAvailTypes(); }
// Static in FtirImpl, so the call passes only the type and nothing of this object or its
// connection, unlike GetAvailTypes above.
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
std::int32_t mKeplo::SetEmulatedNoise(double level) { return m_pImpl->SetEmulatedNoise(level); }
// The value is untyped, so the caller must match the buffer to the key. The length goes by
// pointer, which lets the callee change it; SetHwVal takes it by value.
std::int32_t mKeplo::GetHwVal(std::uint32_t key, void* value, std::int32_t* length) {
  return m_pImpl->GetHwVal(key, value, length);
}
std::int32_t mKeplo::SetHwVal(std::uint32_t key, const void* value, std::int32_t length,
                              std::uint32_t flags) {
  return m_pImpl->SetHwVal(key, value, length, flags);
}

// The leading :: picks the factory's free function. Without it the name would resolve to this
// member, and the call would recurse. The same holds for CalcResPts, SaveDataToName and
// LoadDataFromName below.
GenericData* mKeplo::AllocDataObject(std::uint32_t type, std::uint32_t size) {
  return ::AllocDataObject(type, static_cast<std::int32_t>(size));
}
void mKeplo::RemoveDataSources(GenericData* object) {
  if (object) object->RemoveDataSources();
}
// Accepts an untyped pointer, but it must point to a GenericData, because the type tag is read
// through it. The tag test has to come before the downcast to Igram, since static_cast does no
// check of its own.
double* mKeplo::GetIgramXAxisPtr(void* igram) {
  auto* obj = static_cast<GenericData*>(igram);
  if (!obj || obj->GetType() != DATATYPE_IGRAM) return nullptr;
  double* axis = nullptr;
  // Null is returned for no object, for an object of another type, and when GetXAxis gives
  // anything but 0; the caller cannot tell these apart.
  return static_cast<Igram*>(obj)->GetXAxis(&axis) == 0 ? axis : nullptr;
}
// Returns nothing, and on a null or differently typed object leaves *stats untouched, so a caller
// that may pass one should initialise the record first.
void mKeplo::GetVelCurveStats(void* velCurve, VelCurveStats* stats) {
  auto* obj = static_cast<GenericData*>(velCurve);
  if (!obj || obj->GetType() != DATATYPE_VELCURVE) return;
  static_cast<VelCurve*>(obj)->GetStats(stats);
}

std::int32_t mKeplo::CalcResPts(std::int32_t res) { return ::CalcResPts(res); }

// A null scan gives 0.0, which a caller cannot tell from a scan that reports 0.0.
double mKeplo::GetMaxLaserPercent(ScanInfo* scan) { return scan ? scan->GetMaxLaserPercent() : 0.0; }
double mKeplo::GetMaxIrPercent(ScanInfo* scan) { return scan ? scan->GetMaxIrPercent() : 0.0; }

// Packs the version as one byte for each part, major highest, so that two versions compare in
// order as plain integers while each part stays within 0 to 255. For 2.5.17: 0x02000000 |
// 0x00050000 | 0x1100 = 0x02051100. The lowest byte is the revision, fixed at 0.
std::uint32_t mKeplo::GetVersion() {
  const std::uint32_t major = NALTO_VERSION_MAJOR, minor = NALTO_VERSION_MINOR, build = NALTO_VERSION_PATCH,
                      revision = 0;
  // Each mask keeps a part from spilling into its neighbour; a part above 255 loses its high bits,
  // so 256 counts as 0.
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

// ---- settings and hardware information

std::int32_t mKeplo::GetIrGainVal() { return m_pImpl->Settings().GetIrGainVal(); }
// Settings() is asked again on every call, here and below, so no reference to the settings object
// is kept that could outlive the implementation.
std::int32_t mKeplo::GetIrGainValEx(std::int32_t& gain) { return m_pImpl->Settings().GetIrGainValEx(gain); }
std::int32_t mKeplo::SetIrGainVal(std::int32_t gain) { return m_pImpl->Settings().SetIrGainVal(gain); }
// The persist flag is passed only in this overload; the one-argument form above leaves the choice
// to the settings object. The laser gain pair below works the same way.
std::int32_t mKeplo::SetIrGainVal(std::int32_t gain, bool persist) {
  return m_pImpl->Settings().SetIrGainVal(gain, persist);
}
std::int32_t mKeplo::GetLasGainVal() { return m_pImpl->Settings().GetLasGainVal(); }
std::int32_t mKeplo::SetLasGainVal(std::int32_t gain) { return m_pImpl->Settings().SetLasGainVal(gain); }
std::int32_t mKeplo::SetLasGainVal(std::int32_t gain, bool persist) {
  return m_pImpl->Settings().SetLasGainVal(gain, persist);
}
std::int32_t mKeplo::GetRidgelMCTResistance() { return m_pImpl->Settings().GetRidgelMCTResistance(); }
std::int32_t mKeplo::SetRidgelMCTResistance(std::int32_t value) {
  return m_pImpl->Settings().SetRidgelMCTResistance(value);
}
std::int32_t mKeplo::GetRidgelPreampGain() { return m_pImpl->Settings().GetRidgelPreampGain(); }
std::int32_t mKeplo::SetRidgelPreampGain(std::int32_t value) {
  return m_pImpl->Settings().SetRidgelPreampGain(value);
}
std::int32_t mKeplo::GetRidgelFanControl() { return m_pImpl->Settings().GetRidgelFanControl(); }
std::int32_t mKeplo::SetRidgelFanControl(std::int32_t value) {
  return m_pImpl->Settings().SetRidgelFanControl(value);
}
std::int32_t mKeplo::GetRidgelFanSpeed() { return m_pImpl->Settings().GetRidgelFanSpeed(); }
// Takes the buffer's length, unlike GetDisplayName below, which passes only the pointer: there the
// caller has to know how much room the name needs, because the callee cannot see it.
std::int32_t mKeplo::GetMacAddress(char* text, int length) {
  return m_pImpl->Settings().GetMacAddress(text, length);
}
std::int32_t mKeplo::SetMacAddress(const char* text) { return m_pImpl->Settings().SetMacAddress(text); }
std::int32_t mKeplo::GetDisplayName(char* text) { return m_pImpl->Settings().GetDisplayName(text); }
std::int32_t mKeplo::SetDisplayName(const char* text) { return m_pImpl->Settings().SetDisplayName(text); }
std::int32_t mKeplo::GetServoMode() { return m_pImpl->Settings().GetServoMode(); }
std::int32_t mKeplo::SetServoMode(std::int32_t mode) { return m_pImpl->Settings().SetServoMode(mode); }
std::int32_t mKeplo::GetTecTargetTemp(float* temp) { return m_pImpl->Settings().GetTecTargetTemp(temp); }
std::int32_t mKeplo::SetTecTargetTemp(float temp) { return m_pImpl->Settings().SetTecTargetTemp(temp); }
std::int32_t mKeplo::GetIrSrcTargetVolts(float* volts) {
  return m_pImpl->Settings().GetIrSrcTargetVolts(volts);
}
std::int32_t mKeplo::SetIrSrcTargetVolts(float volts) {
  return m_pImpl->Settings().SetIrSrcTargetVolts(volts);
}
std::int32_t mKeplo::GetLaserWaveNumber(float* wavenumber) {
  return m_pImpl->Settings().GetLaserWaveNumber(wavenumber);
}
std::int32_t mKeplo::SetLaserWaveNumber(float wavenumber) {
  return m_pImpl->Settings().SetLaserWaveNumber(wavenumber);
}
std::int32_t mKeplo::GetPathLenAdjust(float* adjust) { return m_pImpl->Settings().GetPathLenAdjust(adjust); }
std::int32_t mKeplo::SetPathLenAdjust(float adjust) { return m_pImpl->Settings().SetPathLenAdjust(adjust); }
std::int32_t mKeplo::GetLaserAdjustCoeffs(float* slope, float* intercept) {
  return m_pImpl->Settings().GetLaserAdjustCoeffs(slope, intercept);
}
std::int32_t mKeplo::SetLaserAdjustCoeffs(const float* slope, const float* intercept) {
  return m_pImpl->Settings().SetLaserAdjustCoeffs(slope, intercept);
}
std::int32_t mKeplo::ClearLaserAdjustCoeffs() { return m_pImpl->Settings().ClearLaserAdjustCoeffs(); }
std::int32_t mKeplo::EnableLaserTempAdjust(bool enable) {
  return m_pImpl->Settings().EnableLaserTempAdjust(enable);
}
bool mKeplo::IsLaserTempAdjustEnabled() { return m_pImpl->Settings().IsLaserTempAdjustEnabled(); }
std::int32_t mKeplo::GetLaserStandardizationType(std::int32_t* type) {
  return m_pImpl->Settings().GetLaserStandardizationType(type);
}
std::int32_t mKeplo::SetLaserStandardizationType(std::int32_t type) {
  return m_pImpl->Settings().SetLaserStandardizationType(type);
}
std::int32_t mKeplo::GetResetParams(std::int32_t* ramp, std::int32_t* upper, std::int32_t* lower) {
  return m_pImpl->Settings().GetResetParams(ramp, upper, lower);
}
std::int32_t mKeplo::SetResetParams(std::int32_t ramp, std::int32_t upper, std::int32_t lower) {
  return m_pImpl->Settings().SetResetParams(ramp, upper, lower);
}
// Reads two levels, high and low, while SetCbVolts takes a single value, so what is read here
// cannot be written back in one matching call.
std::int32_t mKeplo::GetCbVolts(bool& enabled, std::uint32_t& high, std::uint32_t& low) {
  return m_pImpl->Settings().GetCbVolts(enabled, high, low);
}
std::int32_t mKeplo::SetCbVolts(bool enabled, std::uint32_t value) {
  return m_pImpl->Settings().SetCbVolts(enabled, value);
}
std::int32_t mKeplo::GetPidSettings(std::int32_t* w, std::int32_t* x, std::int32_t* y, std::int32_t* z) {
  return m_pImpl->Settings().GetPidSettings(w, x, y, z);
}
std::int32_t mKeplo::SetPidSettings(std::int32_t w, std::int32_t x, std::int32_t y, std::int32_t z) {
  return m_pImpl->Settings().SetPidSettings(w, x, y, z);
}
std::int32_t mKeplo::SetAppLedState(AppLedState state) { return m_pImpl->Settings().SetAppLedState(state); }
std::int32_t mKeplo::SetActiveCollectState(bool active) {
  return m_pImpl->Settings().SetActiveCollectState(active);
}
std::int32_t mKeplo::I2cIo_SetPinDirs(std::int32_t dirs) {
  return m_pImpl->Settings().I2cIo_SetPinDirs(dirs);
}
std::int32_t mKeplo::I2cIo_SetPinVals(std::int32_t vals) {
  return m_pImpl->Settings().I2cIo_SetPinVals(vals);
}
// The servo settings pair returns nothing, so a caller gets no sign of failure from either call.
void mKeplo::SetServoSettings(const RidgelServoSettings* settings) {
  m_pImpl->Settings().SetServoSettings(settings);
}
void mKeplo::GetServoSettings(RidgelServoSettings* settings) {
  m_pImpl->Settings().GetServoSettings(settings);
}
std::int32_t mKeplo::GetHwStatus(HwStatus* status) { return m_pImpl->Settings().GetHwStatus(status); }
std::int32_t mKeplo::GetHwTemps(HwTemps* temps) { return m_pImpl->Settings().GetHwTemps(temps); }
std::int32_t mKeplo::GetRidgelHwTemps(RidgelHwTemps* temps) {
  return m_pImpl->Settings().GetRidgelHwTemps(temps);
}
std::int32_t mKeplo::GetBatStatus(BatStatus* status) { return m_pImpl->Settings().GetBatStatus(status); }
std::int32_t mKeplo::GetBatStatusEx(BatStatusEx* status) {
  return m_pImpl->Settings().GetBatStatusEx(status);
}
std::int32_t mKeplo::GetNetStatus(NetStatus* status) { return m_pImpl->Settings().GetNetStatus(status); }
std::int32_t mKeplo::GetGpsData(GpsData* gps) { return m_pImpl->Settings().GetGpsData(gps); }
std::int32_t mKeplo::I2cAdc_GetReadings(std::int32_t* readings) {
  return m_pImpl->Settings().I2cAdc_GetReadings(readings);
}
std::int32_t mKeplo::I2cIo_GetPinVals(std::int32_t* vals) {
  return m_pImpl->Settings().I2cIo_GetPinVals(vals);
}
std::int32_t mKeplo::GetExtTemps(float* t0, float* t1, float* t2, float* t3) {
  return m_pImpl->Settings().GetExtTemps(t0, t1, t2, t3);
}
std::int32_t mKeplo::GetExtTemp(float* temp) { return m_pImpl->Settings().GetExtTemp(temp); }
std::uint32_t mKeplo::GetButtonStatus() { return m_pImpl->Settings().GetButtonStatus(); }
void mKeplo::ClearButtonStatus() { m_pImpl->Settings().ClearButtonStatus(); }
bool mKeplo::IsRidgel() { return m_pImpl->Settings().IsRidgel(); }
std::int32_t mKeplo::GetInstrumentInfo(InstrumentInfo* info) {
  return m_pImpl->Settings().GetInstrumentInfo(info);
}
std::int32_t mKeplo::GetEngineInfo(EngineInfo* info, bool refresh) {
  return m_pImpl->Settings().GetEngineInfo(info, refresh);
}
std::int32_t mKeplo::GetSplTechInfo(SplTechInfo* info, bool refresh) {
  return m_pImpl->Settings().GetSplTechInfo(info, refresh);
}
std::int32_t mKeplo::GetInstrumentInfoEx(InstrumentInfoEx* info, bool refresh, bool& fresh) {
  return m_pImpl->Settings().GetInstrumentInfoEx(info, refresh, fresh);
}
std::int32_t mKeplo::GetHwFeatures(std::uint32_t* features) {
  return m_pImpl->Settings().GetHwFeatures(features);
}
std::int32_t mKeplo::GetHwInfo(HwInfo* info) { return m_pImpl->Settings().GetHwInfo(info); }
std::int32_t mKeplo::GetRidgelHwInfo(RidgelHwInfo* info) { return m_pImpl->Settings().GetRidgelHwInfo(info); }
std::int32_t mKeplo::GetBatInfo(BatInfo* info) { return m_pImpl->Settings().GetBatInfo(info); }
std::int32_t mKeplo::GetBatInfoEx(BatInfoEx* info) { return m_pImpl->Settings().GetBatInfoEx(info); }
std::int32_t mKeplo::SetEngineInfo(const EngineInfo* info) { return m_pImpl->Settings().SetEngineInfo(info); }
std::int32_t mKeplo::SetSplTechInfo(const SplTechInfo* info) {
  return m_pImpl->Settings().SetSplTechInfo(info);
}
std::int32_t mKeplo::SetInstrumentInfoEx(const InstrumentInfoEx* info, bool engine, bool splTech) {
  return m_pImpl->Settings().SetInstrumentInfoEx(info, engine, splTech);
}
std::int32_t mKeplo::SetPathLen(std::int32_t index, float length) {
  return m_pImpl->Settings().SetPathLen(index, length);
}
// length is a pointer here, so the callee can change it; GetOemNvmem below takes it by value and
// has no such way to report a count.
std::int32_t mKeplo::GetNvMemVal(std::uint32_t key, unsigned char* buffer, std::int32_t* length) {
  return m_pImpl->Settings().GetNvMemVal(key, buffer, length);
}
std::int32_t mKeplo::SetNvMemVal(std::uint32_t key, const unsigned char* buffer, std::int32_t length) {
  return m_pImpl->Settings().SetNvMemVal(key, buffer, length);
}
std::int32_t mKeplo::GetOemNvmem(std::int32_t bank, unsigned char* buffer, std::int32_t length) {
  return m_pImpl->Settings().GetOemNvmem(bank, buffer, length);
}
std::int32_t mKeplo::SetOemNvmem(std::int32_t bank, const unsigned char* buffer, std::int32_t length) {
  return m_pImpl->Settings().SetOemNvmem(bank, buffer, length);
}
std::int32_t mKeplo::GetBtMode(std::uint32_t* mode) { return m_pImpl->Settings().GetBtMode(mode); }
std::int32_t mKeplo::SetBtMode(std::uint32_t mode) { return m_pImpl->Settings().SetBtMode(mode); }
std::int32_t mKeplo::GetBtDevInfo(BtDevInfo* info) { return m_pImpl->Settings().GetBtDevInfo(info); }
std::int32_t mKeplo::BtFactoryInit() { return m_pImpl->Settings().BtFactoryInit(); }
// The pointers keep the order of the NetConfigBody sections: network, first address, second
// address, Wi-Fi, enterprise. addr0 and addr1 have the same type, so swapping them would compile
// without complaint, here and in SetNetConfig.
std::int32_t mKeplo::GetNetConfig(NetConfig::NetSettings* net, NetConfig::NetAddrSettings* addr0,
                                  NetConfig::NetAddrSettings* addr1, NetConfig::WiFiSecurity* wifi,
                                  NetConfig::WiFiEnterpriseSecurity* enterprise) {
  return m_pImpl->Settings().GetNetConfig(net, addr0, addr1, wifi, enterprise);
}
std::int32_t mKeplo::SetNetConfig(const NetConfig::NetSettings* net, const NetConfig::NetAddrSettings* addr0,
                                  const NetConfig::NetAddrSettings* addr1,
                                  const NetConfig::WiFiSecurity* wifi,
                                  const NetConfig::WiFiEnterpriseSecurity* enterprise) {
  return m_pImpl->Settings().SetNetConfig(net, addr0, addr1, wifi, enterprise);
}
// Only one count is passed for both arrays, so the callee cannot tell if values is shorter; size
// it for count entries. received comes by reference, apart from the return value, and count stays
// as the caller passed it.
std::int32_t mKeplo::GetFpgaRegs(const std::uint32_t* addresses, std::int32_t count, std::uint32_t* values,
                                 std::int32_t& received) {
  return m_pImpl->Settings().GetFpgaRegs(addresses, count, values, received);
}
std::int32_t mKeplo::SetFpgaRegs(const std::uint32_t* addresses, std::int32_t count,
                                 const std::uint32_t* values) {
  return m_pImpl->Settings().SetFpgaRegs(addresses, count, values);
}
std::int32_t mKeplo::CheckVersions(unsigned char* major, unsigned char* minor) {
  return m_pImpl->Settings().CheckVersions(major, minor);
}

// Static in InstrumentSettings and called without m_pImpl, so it uses neither this object nor its
// connection, unlike CheckVersions above.
std::int32_t mKeplo::GetLatestKnownFwVersion(unsigned char* major, unsigned char* minor) {
  return nalto::InstrumentSettings::GetLatestKnownFwVersion(major, minor);
}
std::int32_t mKeplo::RunFilterTest(std::int32_t test, std::int32_t count) {
  return m_pImpl->RunFilterTest(test, count);
}
