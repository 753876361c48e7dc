#include "IgramCoadder.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>

#include <nalto/DataTypes.h>
#include <nalto/Igram.h>
#include "DataAllocators.h"
#include "ExtremeSearch.h"
#include "IgramScan.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "LockValList.h"
#include "ResolutionPoints.h"
#include "TraceOut.h"

namespace nalto {

namespace {

using IgramScan::kDetectorDtgs;
using IgramScan::ReadInt;

// Acceptable magnitude of a scan's peak: [kMinPeak, kMaxPeak).
constexpr std::int32_t kMinPeak = IgramScan::kMinPeak;
constexpr std::int32_t kMaxPeak = IgramScan::kFullScale;
// Allowed deviation of the peak from the reference height (reject mode 1),
// in percent.
constexpr std::int64_t kPeakTolerancePercent = 20;
// Largest scan number step that continues a coadd.
constexpr std::uint32_t kMaxScanNumStep = 10;
// Largest distance of an early scan's peak from the coadd's.
constexpr std::int64_t kMaxEarlyShift = 16;
// Peak search half-width, and the one for instrument type 7.
constexpr std::int32_t kWindowType7 = 200;
constexpr std::int32_t kInstrumentType7 = 7;
// Scans rejected after a peak height failure.
constexpr std::int32_t kRecoveryScans = 5;
constexpr std::int32_t kRecoveryScansType7 = 2;
// Spare points of a new coadd beyond its length.
constexpr std::int32_t kCoaddSpare = 200;

constexpr std::int32_t kDefaultTarget = 8;
constexpr std::int32_t kDefaultRes = 4;
constexpr std::int32_t kDefaultPhasePts = 512;
constexpr std::int32_t kDefaultPadLeft = 128;
constexpr std::int32_t kDefaultPadRight = 200;
constexpr std::int32_t kDefaultPadRightDtgs = 250;
// MKEY_HW_UNSTABLE_STILL: bit 0 restarts a coadd that holds scans; any bit
// but kUnstableIgnored rejects the scan.
constexpr std::int32_t kUnstableRestart = 0x1;
constexpr std::int32_t kUnstableIgnored = 0x8;
// MKEY_GEN_DATASTATE_DETAILS value meaning "not set".
constexpr std::int32_t kDetailsNotSet = -2;

// Scan end types.
constexpr std::int32_t kEndSingle = 1;
constexpr std::int32_t kEndPartial = 0x10;
constexpr std::int32_t kEndComplete = 0x20;

void IncSat(std::int32_t& v) {
  if (v < std::numeric_limits<std::int32_t>::max()) ++v;
}

int ClampInt(std::int64_t v) {
  return static_cast<int>(
      std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The key's value; `fallback` when absent or negative.
std::int32_t ReadNonNegative(MetaVals* meta, std::uint32_t key, std::int32_t fallback) {
  const std::int32_t v = ReadInt(meta, key, -1);
  return v < 0 ? fallback : v;
}

}  // namespace

IgramCoadder::IgramCoadder() : Filter("IgramCoadder") { StartFilter(); }

IgramCoadder::~IgramCoadder() {
  StopFilter();
  DropCoadd();
}

void IgramCoadder::Reset() {
  Filter::Reset();
  m_bRestart.store(true);
}

std::int32_t IgramCoadder::GetFilterKind() { return FILTER_KIND_COADDER; }

std::int32_t IgramCoadder::NewConversion(DFilterMsg* msg) {
  if (!msg) {
    TraceOut("IgramCoadder: Bad pointer\n");
    return -1;
  }
  m_pReplyQueue = msg->m_pReplyQueue;
  m_pLastBlock = msg->GetBlock();
  GenericData* source = msg->GetSource();
  std::int32_t status = FILTER_STATUS_FAILED;
  Igram* coadd = nullptr;
  if (!source) {
    TraceOut("IgramCoadder: Bad pointer\n");
  } else if (source->GetType() != DATATYPE_IGRAM) {
    TraceOut("IgramCoadder: Bad data type (source)\n");
    status = FILTER_STATUS_BAD_SOURCE;
  } else {
    status = Coadd(static_cast<Igram*>(source), msg->m_pMetaVals, &coadd);
    if (!coadd) TraceOut("IgramCoadder: Error in conversion\n");
  }
  return Reply(msg, FILTER_MSG_DONE, status, coadd);
}

void IgramCoadder::ReadSettings(MetaVals* meta, ScanSettings& s) {
  std::int32_t res = kDefaultRes;
  std::int32_t padLeft = kDefaultPadLeft;
  std::int32_t padRight = -1;
  if (meta) {
    auto lock = LockValList(meta);
    s.detector = ReadInt(meta, MKEY_HW_ENGINE_INFO0, 0) & 0xFF;
    s.instrumentType = ReadInt(meta, MKEY_HW_INSTR_TYPE, 0);
    s.target = ReadNonNegative(meta, MKEY_GEN_COADD_COUNT, kDefaultTarget);
    res = ReadNonNegative(meta, MKEY_GEN_RES, kDefaultRes);
    s.phasePts = ReadNonNegative(meta, MKEY_GEN_PHASE_PTS, kDefaultPhasePts);
    padLeft = ReadNonNegative(meta, MKEY_GEN_PAD_LEFT, kDefaultPadLeft);
    padRight = ReadInt(meta, MKEY_GEN_PAD_RIGHT, -1);
    m_nRejectMode = ReadInt(meta, MKEY_GEN_REJECT_MODE, 0);
    m_nRejectArg1 = ReadInt(meta, MKEY_GEN_REJECT_MODE_ARG1, 0);
    m_nRejectArg2 = ReadInt(meta, MKEY_GEN_REJECT_MODE_ARG2, 0);
    s.revision = meta->GetRevCount();
    s.collectId = ReadInt(meta, MKEY_GEN_COLLECT_ID, -1);
    s.unstable = ReadInt(meta, MKEY_HW_UNSTABLE_STILL, 0);
  } else {
    m_nRejectMode = 0;
    m_nRejectArg1 = 0;
    m_nRejectArg2 = 0;
  }
  if (padRight < 0) padRight = s.detector == kDetectorDtgs ? kDefaultPadRightDtgs : kDefaultPadRight;
  s.resPts = CalcResPts(res);
  s.length = static_cast<std::int64_t>(padLeft) + s.phasePts + padRight + s.resPts;
  m_nCoaddTarget = s.target;
}

void IgramCoadder::WriteOutcome(MetaVals* meta, std::int32_t endType, std::int32_t reason,
                                const std::int32_t* coaddNum) {
  if (!meta) return;
  auto lock = LockValList(meta);
  if (coaddNum) meta->SetInt(MKEY_GEN_COADD_NUM, *coaddNum);
  meta->SetInt(MKEY_GEN_SCANS_IN_COADD, m_nScansInCoadd);
  meta->SetInt(MKEY_GEN_REJECTS_IN_COADD, m_nRejects);
  meta->SetInt(MKEY_GEN_SCAN_END_TYPE, endType);
  std::int32_t details = 0;
  if (meta->GetInt(MKEY_GEN_DATASTATE_DETAILS, &details) != 0 || details == 0 || details == kDetailsNotSet)
    meta->SetInt(MKEY_GEN_DATASTATE_DETAILS, reason);
}

void IgramCoadder::DropCoadd() { m_pCoadd.reset(); }

void IgramCoadder::TruncateCoadd() {
  Igram* coadd = m_pCoadd.release();
  if (!coadd) return;
  TraceOut("IgramCoadder: Coadd Truncated (forced reset) [0x%08X]\n",
           static_cast<unsigned>(coadd->GetSerialNum()));
  auto* notice =
      new (std::nothrow) DFilterMsg(m_pReplyQueue, nullptr, nullptr, m_pLastBlock, nullptr, nullptr);
  if (!notice) {
    coadd->Release();
    return;
  }
  // Without a reply queue Reply releases the notice and the coadd with it.
  Reply(notice, FILTER_MSG_DONE, FILTER_STATUS_COADD_TRUNCATED, coadd);
}

std::int32_t IgramCoadder::Coadd(Igram* source, MetaVals* meta, Igram** result) {
  if (result) *result = nullptr;
  if (!source) return FILTER_STATUS_FAILED;

  // 2. Settings, read before any data is locked.
  ScanSettings s;
  ReadSettings(meta, s);

  // 1. The source's data. It is copied so that the coadder never holds the
  // locks of two interferograms at once: pooled objects change roles (a
  // coadd today may be another scan's single interferogram tomorrow), so no
  // lock order between source and coadd could be kept.
  void* sourceData = nullptr;
  if (source->LockForRead(&sourceData) != 0) {
    DropCoadd();
    return FILTER_STATUS_FAILED;
  }
  const std::int64_t n = source->GetSize();
  const bool copied = CopyScan(static_cast<const double*>(sourceData), n);
  source->UnlockAfterRead(DATASTATE_UNCHANGED);
  if (!copied) {
    TraceOut("Error: IgramCoadder: No memory for a scan of %lld points\n", static_cast<long long>(n));
    return FILTER_STATUS_FAILED;
  }
  const double* src = m_scan.data();

  if (s.length > kMaxCoaddPoints) {
    TraceOut("Error: IgramCoadder: Coadd length %lld out of range\n", static_cast<long long>(s.length));
    return FILTER_STATUS_FAILED;
  }
  const std::int32_t scanNum = source->GetScanNum();

  // 3, 4. Restart. The restart request is taken and cleared in one step, so
  // a Reset arriving meanwhile is seen at the next scan.
  const bool requested = m_bRestart.exchange(false);
  const bool restart =
      requested || s.revision != m_nLastId.load() || s.collectId != m_nCollectId ||
      (m_pCoadd && m_pCoadd->GetCapacity() < static_cast<std::uint64_t>(s.length)) ||
      static_cast<std::uint32_t>(scanNum) - static_cast<std::uint32_t>(m_nLastScanNum) > kMaxScanNumStep ||
      ((s.unstable & kUnstableRestart) && m_pCoadd && m_nScansInCoadd > 0);
  if (restart) {
    TruncateCoadd();
    m_tracker.Clear();
    m_nLastId.store(s.revision);
    m_nCollectId = s.collectId;
  }

  // 5. A new coadd.
  if (!m_pCoadd) {
    m_pCoadd.reset(IgramAllocator::Instance().Alloc(static_cast<std::int32_t>(s.length) + kCoaddSpare));
    if (!m_pCoadd) {
      TraceOut("Error: Could not allocate coadded Igram\n");
      return FILTER_STATUS_FAILED;
    }
    m_nScansInCoadd = 0;
    m_nRejects = 0;
  }

  // The running coadd may still be held by what it was handed on with.
  if (!OwnCoadd()) {
    TraceOut("Error: Could not allocate coadded Igram\n");
    DropCoadd();
    return FILTER_STATUS_FAILED;
  }

  std::int32_t status = FILTER_STATUS_REJECTED;
  std::int32_t reason = 0;
  std::int32_t endType = kEndSingle;
  std::int32_t coaddNum = 0;
  bool writeCoaddNum = false;

  if (s.unstable & ~kUnstableIgnored) {
    // 6. Instrument unstable.
    m_pCoadd->SetSubType(SUBTYPE_PARTIAL_COADD);
    IncSat(m_nRejects);
    reason = COADD_REASON_UNSTABLE;
  } else {
    // 7. The coadd's data; a new coadd starts from zero.
    void* coaddData = nullptr;
    if (m_pCoadd->LockForWrite(&coaddData) != 0) {
      TraceOut("Error: Could not get coadded Igram pointer\n");
      DropCoadd();
      return FILTER_STATUS_FAILED;
    }
    auto* co = static_cast<double*>(coaddData);
    if (m_nScansInCoadd == 0) {
      const std::int64_t capacity = m_pCoadd->GetCapacity();
      if (capacity < s.length) TraceOut("*** Error: Get ready to crash...\n");
      m_nCoaddLength = static_cast<std::int32_t>(std::min(s.length, capacity));
      std::fill(co, co + m_nCoaddLength, 0.0);
    }

    // 8. Check and add.
    status = AddScan(src, n, co, s, &reason);
    m_pCoadd->SetCoadded(true);

    // 9. Hand the coadd on.
    coaddNum = m_nCoaddNum;
    writeCoaddNum = true;
    if (status == FILTER_STATUS_COADD_COMPLETE) {
      m_pCoadd->SetSubType(SUBTYPE_COMPLETE_COADD);
      m_pCoadd->UnlockWithSize(DATASTATE_VALID, static_cast<std::uint32_t>(m_nCoaddLength));
      IncSat(m_nCoaddNum);
      endType = kEndComplete;
    } else {
      m_pCoadd->SetSubType(SUBTYPE_PARTIAL_COADD);
      m_pCoadd->UnlockWithSize(DATASTATE_VALID, static_cast<std::uint32_t>(m_nCoaddLength));
      endType = kEndPartial;
      if (m_nScansInCoadd == 1 && status >= 0) reason = COADD_REASON_ACCEPTED;
    }
  }

  if (status == FILTER_STATUS_REJECTED) MarkRejected(source);

  // 10. The outcome.
  WriteOutcome(meta, endType, reason, writeCoaddNum ? &coaddNum : nullptr);
  m_nLastScanNum = scanNum;

  Igram* coadd = m_pCoadd.get();
  if (status == FILTER_STATUS_COADD_COMPLETE) {
    coadd = m_pCoadd.release();  // the coadder's reference passes to the result
  } else {
    coadd->AddRef();
  }
  if (result) {
    *result = coadd;
  } else {
    coadd->Release();
  }
  return status;
}

// A partial coadd handed on with a scan travels the rest of the chain beside
// the next scans (scans are processed side by side), and the data manager
// counts a scan into its coadd only when the scan's reply comes back. Adding
// the next scan into that same object would let a reader of the earlier
// scan see the later scan's data, its complete subtype, or a sum divided by
// a count that misses a scan. So while anyone else holds the coadd, the
// next scan goes into a copy: the copy carries the sum, the flags and the
// kept sources and rejects, and counts the scans and rejects this coadder
// has taken into the coadd so far (the data manager adds the new scan's).
bool IgramCoadder::OwnCoadd() {
  if (!m_pCoadd || m_pCoadd->GetRefCount() <= 1) return true;
  Igram* shared = m_pCoadd.get();
  DataRef<Igram> copy(IgramAllocator::Instance().Alloc(static_cast<std::int32_t>(shared->GetCapacity())));
  if (!copy) return false;
  // One interferogram's lock at a time (pooled objects change roles, so no
  // lock order between two of them could be kept): the sum passes through
  // the coadder's own buffer.
  void* data = nullptr;
  if (shared->LockForWrite(&data) != 0) return false;
  const std::uint32_t size = shared->GetSize();
  const std::int32_t state = shared->GetDataState();
  const std::int64_t points =
      std::min<std::int64_t>(std::max<std::int64_t>(m_nCoaddLength, size), shared->GetCapacity());
  bool held = true;
  try {
    m_held.assign(static_cast<const double*>(data), static_cast<const double*>(data) + points);
  } catch (const std::exception&) {
    held = false;
  }
  shared->UnlockAfterWrite(DATASTATE_UNCHANGED);
  if (!held || copy->LockForWrite(&data) != 0) return false;
  std::copy(m_held.begin(), m_held.end(), static_cast<double*>(data));
  copy->UnlockWithSize(state, size);
  copy->SetSubType(shared->GetSubType());
  copy->SetCoadded(shared->IsCoadded());
  copy->SetScanNum(shared->GetScanNum());
  copy->SetResolution(shared->GetResolution());
  copy->SetDataPtrMode(shared->GetDataPtrMode());
  for (std::int32_t i = 0; i < m_nScansInCoadd; ++i) {
    GenericData* kept = shared->GetSource(i);
    if (!kept || copy->AddSource(kept) != 0) copy->CountSource();
  }
  for (std::int32_t i = 0; i < m_nRejects; ++i) {
    GenericData* kept = shared->GetReject(i);
    if (!kept || copy->AddReject(kept) != 0) copy->CountReject();
  }
  m_pCoadd = std::move(copy);
  return true;
}

bool IgramCoadder::CopyScan(const double* data, std::int64_t n) {
  if (n <= 0) return true;
  if (static_cast<std::uint64_t>(n) > m_scan.size()) {
    try {
      m_scan.resize(static_cast<std::size_t>(n));
    } catch (const std::exception&) {
      return false;
    }
  }
  std::copy(data, data + n, m_scan.begin());
  return true;
}

void IgramCoadder::MarkRejected(Igram* source) {
  void* data = nullptr;
  if (source->LockForRead(&data) == 0) source->UnlockAfterRead(DATASTATE_REJECTED);
}

std::int32_t IgramCoadder::RejectCounted(std::int32_t mode) {
  IncSat(m_nRejects);
  if (mode == 2) Reset();
  if (m_nRecoveryCount > 0) --m_nRecoveryCount;
  return FILTER_STATUS_REJECTED;
}

std::int32_t IgramCoadder::RejectScan() {
  IncSat(m_nRejects);
  return FILTER_STATUS_REJECTED;
}

std::int32_t IgramCoadder::AddScan(const double* source, std::int64_t n, double* coadd, const ScanSettings& s,
                                   std::int32_t* reason) {
  // 1, 2.
  const std::int32_t extra = s.detector == kDetectorDtgs ? 50 : 0;
  if (s.instrumentType == kInstrumentType7) m_nWindow = kWindowType7;
  const std::int64_t window = m_nWindow;
  const std::int32_t mode = m_nScansInCoadd == 0 ? 1 : (m_nScansInCoadd <= 2 ? 2 : 3);

  // 3.
  // The peak as the interferogram's own statistics find it.
  IgramStats peaks{};
  Igram::FindExtremes(source, static_cast<std::uint32_t>(n), peaks);
  const std::int64_t p = peaks.peakIndex;
  const std::int64_t right = n - p;

  // 4, 5. Room on both sides of the peak.
  if (p < 2 * window || p < s.phasePts) {
    *reason = COADD_REASON_FEW_LEFT;
    return RejectCounted(mode);
  }
  if (right < 2 * window || right + extra < s.resPts) {
    TraceOut(">>> TooFewPts: nPtsToRight = %d, nResPts = %d, nCorrectionWidth*2 = %d\n", ClampInt(right),
             static_cast<int>(s.resPts), static_cast<int>(2 * window));
    *reason = COADD_REASON_FEW_RIGHT;
    return RejectCounted(mode);
  }

  // 6. Peak height. A value that is not a number would poison the coadd.
  const double magnitude = std::fabs(std::trunc(peaks.peakValue));
  bool badHeight = true;
  if (ExtremeSearch::HasNaN(source, n)) {
    TraceOut("+++ Found scan with non-finite values\n");
  } else if (magnitude < kMinPeak) {
    TraceOut("+++ Found scan with peak too small (%d << %d)\n",
             ClampInt(static_cast<std::int64_t>(magnitude)), static_cast<int>(kMinPeak));
  } else if (magnitude >= kMaxPeak) {
    const int shown = magnitude >= static_cast<double>(std::numeric_limits<int>::max())
                          ? std::numeric_limits<int>::max()
                          : static_cast<int>(magnitude);
    TraceOut("+++ Found scan with peak too high (%d > %d)\n", shown, static_cast<int>(kMaxPeak));
  } else {
    badHeight = false;
  }
  if (badHeight) {
    *reason = COADD_REASON_PEAK_HEIGHT;
    RejectCounted(mode);
    // The recovery starts afresh, whatever was left of one before.
    m_nRecoveryCount = s.instrumentType == kInstrumentType7 ? kRecoveryScansType7 : kRecoveryScans;
    return FILTER_STATUS_REJECTED;
  }
  const auto pk = static_cast<std::int64_t>(magnitude);

  // 7. Peak height recovery.
  if (m_nRecoveryCount > 0) {
    TraceOut("+++ Rejecting scan during Peak Height Recovery\n");
    *reason = COADD_REASON_RECOVERY;
    return RejectCounted(mode);
  }

  // 8. Against the reference height: more than 20 % off, in exact integer
  // arithmetic (exactly 20 % passes).
  if (m_nRejectMode == 1 && m_nRejectArg1 > kMinPeak) {
    const std::int64_t ref = m_nRejectArg1;
    const std::int64_t off = pk > ref ? pk - ref : ref - pk;
    if (off * 100 > kPeakTolerancePercent * ref) {
      TraceOut("+++ Found scan with peak off by greater than 20%% (%d vs %d)\n", static_cast<int>(pk),
               static_cast<int>(ref));
      *reason = COADD_REASON_PEAK_OFF_REF;
      return RejectCounted(mode);
    }
  }

  // 9. Alignment. Past step 6 every value is finite and n > 0, so the
  // positive peak exists unless every value is -DBL_MAX.
  const std::int64_t a = peaks.maxIndex;
  std::int32_t shift = 0;
  if (mode == 1) {
    if (a < s.phasePts) {
      TraceOut("*** Rejecting first scan due to shift (%d < %d)\n", ClampInt(a),
               static_cast<int>(s.phasePts));
      *reason = COADD_REASON_PEAK_POSITION;
      return RejectScan();
    }
    TrackPeak(static_cast<std::int32_t>(a));  // the first scan sets the reference
  } else {
    double coaddMax = 0.0;
    std::int64_t b = -1;
    ExtremeSearch::Max(coadd, m_nCoaddLength, coaddMax, b);
    if (mode == 2) {
      if (std::llabs(a - b) > kMaxEarlyShift) {
        TraceOut("IgramCoadder: Rejecting early scan (too shifty) [%d - %d]\n", ClampInt(a), ClampInt(b));
        *reason = COADD_REASON_TOO_SHIFTY;
        Reset();
        return RejectScan();
      }
    }
    if (!CorrelationAlign(coadd, static_cast<std::int32_t>(b), source, n, static_cast<std::int32_t>(a),
                          &shift)) {
      *reason = COADD_REASON_PEAK_POSITION;
      return RejectScan();
    }
    if (mode == 2) *reason = COADD_REASON_ACCEPTED;
  }

  // 10, 11.
  AddShifted(source, n, coadd, shift);
  ++m_nScansInCoadd;
  if (n < m_nCoaddLength) m_nCoaddLength = static_cast<std::int32_t>(n);
  return m_nScansInCoadd < m_nCoaddTarget ? FILTER_STATUS_COADD_PARTIAL : FILTER_STATUS_COADD_COMPLETE;
}

bool IgramCoadder::FindAlignShift(const double* coadd, std::int32_t coaddPts, std::int32_t b, std::int32_t m,
                                  const double* source, std::int32_t n, std::int32_t a, std::int32_t window,
                                  std::int32_t* shift) {
  constexpr std::int64_t H = kAlignHalfWidth;
  if (shift) *shift = 0;
  if (!coadd || !source || !shift || m < 1 || window < 0) return false;
  // Every index read below lies inside both arrays.
  const std::int64_t bb = b, aa = a, w = window;
  if (bb - H < 0 || bb + H >= coaddPts || aa - w - H < 0 || aa + w + H >= n) return false;

  double average[2 * H + 1];
  const auto scans = static_cast<double>(m);
  for (std::int64_t j = -H; j <= H; ++j) average[j + H] = coadd[bb + j] / scans;

  std::int64_t bestK = -w;
  double bestScore = std::numeric_limits<double>::infinity();
  for (std::int64_t k = -w; k <= w; ++k) {
    const double* s = source + (aa - k);
    double score = 0.0;
    for (std::int64_t j = -H; j <= H; ++j) score += std::fabs(average[j + H] - s[j]);
    if (score < bestScore || k == -w) {
      bestScore = score;
      bestK = k;
    }
  }
  *shift = static_cast<std::int32_t>(bb - aa + bestK);
  return true;
}

bool IgramCoadder::CorrelationAlign(const double* coadd, std::int32_t b, const double* source, std::int64_t n,
                                    std::int32_t a, std::int32_t* shift) {
  const auto nPts =
      static_cast<std::int32_t>(std::min<std::int64_t>(n, std::numeric_limits<std::int32_t>::max()));
  if (!FindAlignShift(coadd, m_nCoaddLength, b, m_nScansInCoadd, source, nPts, a, m_nWindow, shift)) {
    TraceOut("Warning: IgramCoadder skipping scan with unrecognized peaks\n");
    *shift = 0;
    return false;
  }
  return TrackPeak(a);
}

bool IgramCoadder::TrackPeak(std::int32_t a) {
  if (!m_tracker.Empty()) {
    const std::int64_t distance = m_tracker.Distance(a);
    if (distance > m_nWindow) {
      TraceOut("Scan Rejected: Peak off from previous peaks by %d\n", ClampInt(distance));
      return false;
    }
  }
  m_tracker.Add(a);
  return true;
}

void IgramCoadder::AddShifted(const double* source, std::int64_t n, double* coadd, std::int32_t shift) {
  // Coadd point i takes source point i - shift.
  const std::int64_t len = m_nCoaddLength;
  if (len <= 0 || n <= 0) return;
  const std::int64_t s = shift;
  const std::int64_t first = std::max<std::int64_t>(s, 0);
  const std::int64_t end = std::min({len, len + s, n, n + s});
  const std::int64_t headEnd = std::min(first, len);
  for (std::int64_t i = 0; i < headEnd; ++i) coadd[i] += source[0];
  for (std::int64_t i = first; i < end; ++i) coadd[i] += source[i - s];
  // The points after the last one taken hold the last source value used.
  const double last = source[std::clamp<std::int64_t>(end - 1 - s, 0, n - 1)];
  for (std::int64_t i = std::max(end, first); i < len; ++i) coadd[i] += last;
}

}  // namespace nalto
