#pragma once
#include <atomic>
#include <cstdint>

#include <nalto/BufferData.h>
#include <nalto/NaltoExport.h>

class MetaVals;
namespace nalto {
class ScanFlowGate;
}

// The container of one scan: the scan's data objects (kept as its sources,
// each with one reference; objects added with AddReject in the reject
// queue) and the scan's MetaVals (one reference held, or none). Its own
// element buffer is not used: the pool constructs it with capacity 0
// (names and files: BufferData.h).
//
// The operations that read the MetaVals treat a missing MetaVals as an
// absent key. The container's data lock guards the MetaVals pointer; the
// MetaVals' own data lock is held around each access to its values.
class NALTO_API ScanInfo : public BufferData<std::uint32_t> {
 public:
  explicit ScanInfo(std::int32_t capacity = 0);
  // Like every data object it does not release what it holds (Reset does).
  ~ScanInfo() override;

  // The base reset (which releases every contained object), then the
  // MetaVals is released and forgotten.
  void Reset() override;
  // MKEY_GEN_DATASTATE of the MetaVals; when absent, a printed warning and
  // DATASTATE_INVALID.
  std::int32_t GetDataState() override;
  // The numbers of contained objects in the source / reject queue.
  std::int32_t GetSourceCount() override;
  std::int32_t GetRejectCount() override;
  // Keep the object (one reference added); the counts are the queue
  // lengths. 0; -1 for null or the container itself.
  std::int32_t AddSource(GenericData* object) override;
  std::int32_t AddReject(GenericData* object) override;

  // MKEY_GEN_COLLECT_ID, _MODE, _STATE read as settings. Absent: collect id
  // 0, mode -1 (not set; negative modes stand for the default) and state -2
  // (not set).
  virtual std::int32_t GetCollectId();
  virtual std::int32_t GetCollectMode();
  virtual std::int32_t GetCollectState();
  // For each non-null pointer: scans and rejects in the coadd (status
  // values) and the coadd count (setting); 0 for an absent value. 0, or -1
  // (all outputs 0) without MetaVals.
  virtual std::int32_t GetCoaddInfo(std::int32_t* scansInCoadd, std::int32_t* rejectsInCoadd,
                                    std::int32_t* coaddCount);
  // MKEY_IGRAM_PEAK_VAL and MKEY_IGRAM_PEAK_INDEX. Both present: the
  // peak's magnitude and index, 0. Otherwise what was read (0.0 and 0 for
  // an absent value, the peak with its sign), -1.
  virtual std::int32_t GetIgramPeak(double* peak, std::int32_t* index);
  // True when MKEY_IR_PEAK_VAL is present.
  virtual bool HasIrPeak();
  // MKEY_HW_TEMP_EXT0: 0; -1 (and 0.0) when absent.
  virtual std::int32_t GetExtTemp(float* temperature);
  // The laser wavenumber the single beam used (MKEY_SBEAM_LASWAVENUM_USED),
  // else the configured one (MKEY_SBEAM_LASWAVENUM): 0; -1 (and 0.0) when
  // both are absent. tempCorrection: true unless
  // MKEY_SBEAM_LASTEMP_CORR_OFF is present and not 0.
  virtual std::int32_t GetLaserWavenumber(float* wavenumber, bool* tempCorrection);
  // MKEY_SBEAM_LASSTD_TYPE: 0; when absent 2 and -1.
  virtual std::int32_t GetLaserStdType(std::int32_t* type);
  // max(|MKEY_LAS_MAX_VAL|, |MKEY_LAS_MIN_VAL|) as a percentage of full
  // scale (8388607); absent values count 0; 0 without MetaVals.
  virtual double GetMaxLaserPercent();
  // |MKEY_IR_PEAK_VAL| as a percentage of full scale; likewise.
  virtual double GetMaxIrPercent();
  // The attached MetaVals (no reference added) or null.
  virtual MetaVals* GetMetaVals();
  // The first contained object (source queue, then reject queue) whose type
  // bit is in singleTypes when its subtype has SUBTYPE_SINGLET, else in
  // coaddTypes; one reference is added for the caller. Null when none.
  virtual GenericData* FindObject(std::uint32_t singleTypes, std::uint32_t coaddTypes);
  // MKEY_GEN_SCAN_END_TYPE; when absent, a traced warning and 1.
  virtual std::int32_t GetEndType();
  // Stores MKEY_GEN_DATASTATE and sets the base DataState. 0; -1 when there
  // is no MetaVals to store into (the base DataState is set all the same).
  virtual std::int32_t SetDataState(std::int32_t state);
  // MKEY_GEN_DATASTATE_DETAILS; when absent, a printed warning and 0.
  virtual std::int32_t GetDataStateDetails();
  // Stores MKEY_GEN_DATASTATE_DETAILS and sets the base DataStateDetails;
  // 0 or -1 as SetDataState.
  virtual std::int32_t SetDataStateDetails(std::int32_t details);
  // MKEY_GEN_SCANS_IN_COADD / MKEY_GEN_COADD_NUM; 0 when absent.
  virtual std::int32_t GetScansInCoadd();
  virtual std::int32_t GetCoaddNum();

  // Takes over the caller's reference. An attached MetaVals is reported
  // and released. A null argument is reported and leaves the container
  // without MetaVals. Otherwise each of scans in coadd (0), rejects in
  // coadd (0), DataState (2), DataState details (0) and scan end type (1)
  // is stored with its default when absent.
  void SetMetaVals(MetaVals* metaVals);
  // ORs the type bit of each source into singles (subtype Singlet), else
  // into complete coadds (Complete Coadd or Complete Desc Coadd), else into
  // partial coadds (Partial Coadd or Partial Desc Coadd). Null outputs are
  // skipped.
  void GetTypeMasks(std::uint32_t* singles, std::uint32_t* completeCoadds, std::uint32_t* partialCoadds);

  // The scan holds a slot of the gate that bounds the scans in flight
  // (ScanFlowGate.h); it is given back when the container goes back to its
  // pool (Reset) or is deleted. The gate outlives the container.
  void HoldFlowSlot(nalto::ScanFlowGate* gate);

 private:
  // Read a value of the attached MetaVals: 0, -2 when absent (or without
  // MetaVals), -3 / -4 as the MetaVals accessors.
  std::int32_t ReadSettingInt(std::uint32_t key, std::int32_t* out);
  std::int32_t ReadStatusInt(std::uint32_t key, std::int32_t* out);
  std::int32_t ReadSettingFloat(std::uint32_t key, float* out);
  std::int32_t ReadStatusFloat(std::uint32_t key, float* out);
  std::int32_t ReadStatusDouble(std::uint32_t key, double* out);
  // 0, or -1 without MetaVals.
  std::int32_t StoreStatusInt(std::uint32_t key, std::int32_t value);
  // Calls fn(MetaVals&) under both data locks; `absent` without MetaVals.
  template <class Fn>
  std::int32_t WithMeta(std::int32_t absent, Fn fn);

  MetaVals* m_pMetaVals = nullptr;  // under the data lock
  std::atomic<nalto::ScanFlowGate*> m_pFlowSlot{nullptr};
};
