#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "CoaddPeakTracker.h"
#include "DataRef.h"
#include "Filter.h"

class DQueue;
class Igram;
class MetaVals;

namespace nalto {

class DataBlock;

// Reason codes the coadder writes into a scan's MKEY_GEN_DATASTATE_DETAILS.
constexpr std::int32_t COADD_REASON_ACCEPTED = 0x10;          // first scan, or early-scan alignment
constexpr std::int32_t COADD_REASON_PEAK_POSITION = 0x10001;  // peak too early, unusable or off
constexpr std::int32_t COADD_REASON_FEW_RIGHT = 0x10002;      // too few points right of the peak
constexpr std::int32_t COADD_REASON_FEW_LEFT = 0x10003;       // too few points left of the peak
constexpr std::int32_t COADD_REASON_PEAK_OFF_REF = 0x10004;   // peak height off the reference
constexpr std::int32_t COADD_REASON_PEAK_HEIGHT = 0x10005;    // peak too small or too high
constexpr std::int32_t COADD_REASON_RECOVERY = 0x10006;       // during peak height recovery
constexpr std::int32_t COADD_REASON_TOO_SHIFTY = 0x10007;     // early scan shifted too far
constexpr std::int32_t COADD_REASON_UNSTABLE = 0x10010;       // instrument unstable

// Adds successive single-scan interferograms into one coadd (node 9 of the
// chain). Before a scan is added it is checked: enough points on both sides
// of its peak, a sane peak height (optionally against a reference height),
// and a peak that lines up with the coadd; the alignment shift is found by
// comparing the scan with the running average around the peaks.
//
// Replies: FILTER_STATUS_COADD_PARTIAL / _COMPLETE with the coadd (subtype
// Partial / Complete Coadd), FILTER_STATUS_REJECTED with the running coadd
// for a rejected scan (the reason in the scan's MetaVals), and a truncation
// notice (FILTER_STATUS_COADD_TRUNCATED, the dropped coadd, no source) when
// a running coadd is given up. The coadd is a plain sum of its scans; its
// reader divides by the source count (DataPtrMode).
//
// The coadder counts the scans of the running coadd itself: the source count
// the data manager keeps in the coadd is updated on the data manager's
// thread after a reply and may lag behind the next scan.
class IgramCoadder : public Filter {
 public:
  // Largest coadd (points) the settings may ask for; larger requests fail.
  static constexpr std::int64_t kMaxCoaddPoints = 1 << 20;
  // Points on each side of the peaks that the alignment compares.
  static constexpr std::int32_t kAlignHalfWidth = 16;

  IgramCoadder();
  ~IgramCoadder() override;

  // Forgets the running coadd's settings revision and forces a fresh coadd
  // at the next scan. Called from the data manager's thread (reject limit)
  // while the task may be working: both are single words, and the task
  // takes the restart request in one atomic step.
  void Reset() override;
  std::int32_t GetFilterKind() override;
  // Needs an Igram source: no source FILTER_STATUS_FAILED ("Bad pointer"),
  // another type FILTER_STATUS_BAD_SOURCE. Replies with Coadd's status and
  // result; truncation notices go to the same reply queue before.
  std::int32_t NewConversion(DFilterMsg* msg) override;

  // Adds `source` to the running coadd (settings from `meta`, which may be
  // null: defaults) and writes the outcome into `meta`. Returns the status;
  // *result is the coadd with one reference for the caller, or null on
  // FILTER_STATUS_FAILED. Runs on the filter's task (or on a caller's
  // thread while the task is idle).
  std::int32_t Coadd(Igram* source, MetaVals* meta, Igram** result);

  // The search of the alignment: for the coadd's positive peak b (coadd
  // of coaddPts points, holding m >= 1 scans) and the source's positive
  // peak a (source of n points), the shift s = b - a + k of the k in
  // [-window, window] whose 33-point sum of |coadd[b+j]/m - source[a-k+j]|
  // (j = -16 .. 16) is smallest, the earliest k on equal sums. False (shift
  // 0) when either peak lacks the points the comparison reads.
  static bool FindAlignShift(const double* coadd, std::int32_t coaddPts, std::int32_t b, std::int32_t m,
                             const double* source, std::int32_t n, std::int32_t a, std::int32_t window,
                             std::int32_t* shift);

  bool GetRestartFlag() const { return m_bRestart.load(std::memory_order_relaxed); }

 private:
  // Settings of one scan.
  struct ScanSettings {
    std::int32_t detector = 0;
    std::int32_t instrumentType = 0;
    std::int32_t target = 8;
    std::int32_t resPts = 0;
    std::int32_t phasePts = 512;
    std::int64_t length = 0;  // padLeft + phasePts + padRight + resPts
    std::int32_t revision = 0;
    std::int32_t collectId = -1;
    std::int32_t unstable = 0;
  };

  void ReadSettings(MetaVals* meta, ScanSettings& s);
  // Writes the coadd figures, the end type and (when the scan has no
  // details yet) the reason; the coadd number too when given.
  void WriteOutcome(MetaVals* meta, std::int32_t endType, std::int32_t reason, const std::int32_t* coaddNum);
  // Hands the running coadd back as a truncation notice and forgets it.
  void TruncateCoadd();
  // Releases the coadder's hold on the running coadd.
  void DropCoadd();
  // Makes the running coadd the coadder's alone (a copy when it is still
  // held elsewhere). False when no copy could be made.
  bool OwnCoadd();

  // Copies a scan's points into the scan buffer (grown as needed, never
  // shrunk). False when the buffer cannot grow.
  bool CopyScan(const double* data, std::int64_t n);
  // Ends a brief read access on the source with DataState rejected.
  static void MarkRejected(Igram* source);
  std::int32_t AddScan(const double* source, std::int64_t n, double* coadd, const ScanSettings& s,
                       std::int32_t* reason);
  // Rejection of steps that count against the peak height recovery.
  std::int32_t RejectCounted(std::int32_t mode);
  std::int32_t RejectScan();
  // Aligns the scan (positive peak a) with the coadd (positive peak b).
  bool CorrelationAlign(const double* coadd, std::int32_t b, const double* source, std::int64_t n,
                        std::int32_t a, std::int32_t* shift);
  bool TrackPeak(std::int32_t a);
  void AddShifted(const double* source, std::int64_t n, double* coadd, std::int32_t shift);

  // State of the task.
  DataRef<Igram> m_pCoadd;
  std::vector<double> m_held;  // a shared coadd's sum on its way into a copy
  std::int32_t m_nCoaddNum = 0;
  std::int32_t m_nScansInCoadd = 0;
  std::int32_t m_nRejects = 0;
  std::int32_t m_nCoaddLength = 0;
  std::int32_t m_nCoaddTarget = 8;
  std::int32_t m_nWindow = 16;
  DQueue* m_pReplyQueue = nullptr;
  DataBlock* m_pLastBlock = nullptr;
  std::int32_t m_nLastScanNum = 0;
  std::int32_t m_nRejectMode = 0;
  std::int32_t m_nRejectArg1 = 0;
  std::int32_t m_nRejectArg2 = 0;
  std::int32_t m_nRecoveryCount = 0;
  CoaddPeakTracker m_tracker;
  std::int32_t m_nCollectId = -1;
  std::vector<double> m_scan;  // the scan being added

  std::atomic<bool> m_bRestart{true};  // start a fresh coadd at the next scan
};

}  // namespace nalto
