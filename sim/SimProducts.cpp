/*
 * Turns one raw scan into the objects a self-processing instrument sends, in wire form. Make
 * builds the interferogram first; the single beam comes from it, and the spectrum from that beam
 * and the stored background. The same chain then runs on the coadd. Two things last between calls:
 * the scans of the running coadd and the background beam. Both are private copies, while filter
 * results are released when the step that made them ends.
 */
#include "SimProducts.h"

#include <cstring>

#include <nalto/GenericData.h>
#include <nalto/Igram.h>
#include "IgramCoadder.h"
#include "IgramCreator.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "MiniSBeamCreator.h"
#include <nalto/RawHwData.h>
#include <nalto/SBeam.h>
#include "SBeamCreator.h"
#include <nalto/Spectrum.h>
#include "SpectrumCreator.h"
#include <nalto/VelCurve.h>

namespace nalto {

namespace {

constexpr std::int32_t kAbsorbance = 1;

// Most significant byte first: 0x0102 is written as six zero bytes, then 01 and 02.
void PutBe64(std::vector<std::uint8_t>& b, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The object's elements in wire form: doubles (8 bytes) or 32-bit integers.
bool Encode(GenericData* object, bool coadd, SimProducts::Product* p) {
  // Callers pass a filter's result unchecked; a null one ends here and no product is queued.
  if (!object) return false;
  void* data = nullptr;
  if (object->LockForRead(&data) != 0) return false;
  const std::uint32_t n = data ? object->GetSize() : 0;
  p->type = object->GetType();
  p->coadd = coadd;
  p->count = n;
  p->elemSize = static_cast<std::uint32_t>(object->GetElementSize());
  p->subtype = object->GetSubType();
  p->wire.clear();
  p->wire.reserve(std::size_t{n} * p->elemSize);
  if (p->elemSize == 8) {
    const auto* d = static_cast<const double*>(data);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint64_t bits = 0;
      // Copies the bit pattern, since reading a double through an integer pointer would break the
      // aliasing rules.
      std::memcpy(&bits, &d[i], sizeof bits);
      PutBe64(p->wire, bits);
    }
  } else {
    const auto* w = static_cast<const std::uint32_t*>(data);
    for (std::uint32_t i = 0; i < n; ++i) {
      for (int k = 3; k >= 0; --k) p->wire.push_back(static_cast<std::uint8_t>(w[i] >> (8 * k)));
    }
    // Four bytes were written per element whatever size the object reported, so the announced size
    // has to agree.
    p->elemSize = 4;
  }
  object->UnlockAfterRead(DATASTATE_UNCHANGED);
  return true;
}

// Takes over the reference a filter returns, without adding one, and releases it at scope end,
// which covers the early returns in Make.
template <typename T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
};

// A copy of a single beam that stays outside every pool.
std::unique_ptr<SBeam> CopyBeam(SBeam* beam) {
  void* src = nullptr;
  if (!beam || beam->LockForRead(&src) != 0) return nullptr;
  const std::uint32_t n = src ? beam->GetSize() : 0;
  auto copy = std::make_unique<SBeam>(static_cast<std::int32_t>(n));
  void* dst = nullptr;
  // An empty source counts as failure: the caller gets null, not an empty beam.
  bool ok = n > 0 && copy->LockForWrite(&dst) == 0;
  if (ok) {
    std::memcpy(dst, src, std::size_t{n} * sizeof(double));
    copy->UnlockWithSize(DATASTATE_VALID, n);
  }
  // Unlocked before the failure return, so the source does not stay locked on either path.
  beam->UnlockAfterRead(DATASTATE_UNCHANGED);
  if (!ok) return nullptr;
  double first = 0, last = 0;
  beam->GetXRange(&first, &last);
  copy->SetXRange(first, last);
  copy->SetSubType(beam->GetSubType());
  copy->SetResolution(beam->GetResolution());
  return copy;
}

// A copy of an interferogram (values and x axis) that stays outside every
// pool.
std::unique_ptr<Igram> CopyIgram(Igram* igram) {
  void* src = nullptr;
  if (!igram || igram->LockForRead(&src) != 0) return nullptr;
  const std::uint32_t n = src ? igram->GetSize() : 0;
  auto copy = std::make_unique<Igram>(static_cast<std::int32_t>(n));
  void* dst = nullptr;
  double* xs = nullptr;
  double* xd = nullptr;
  const bool ok = n > 0 && copy->LockForWrite(&dst) == 0;
  if (ok) {
    std::memcpy(dst, src, std::size_t{n} * sizeof(double));
    // The x axis is optional here: without one on either side the copy still succeeds with its
    // values.
    if (igram->GetXAxis(&xs) == 0 && copy->GetXAxis(&xd) == 0 && xs && xd)
      std::memcpy(xd, xs, std::size_t{n} * sizeof(double));
    copy->UnlockWithSize(DATASTATE_VALID, n);
  }
  igram->UnlockAfterRead(DATASTATE_UNCHANGED);
  if (!ok) return nullptr;
  copy->SetSubType(igram->GetSubType());
  return copy;
}

}  // namespace

struct SimProducts::Filters {
  IgramCreator igram;
  SBeamCreator sbeam;
  MiniSBeamCreator mini;
  SpectrumCreator spectrum;
  // The scans of the running coadd (interferogram and settings), outside
  // every pool. A coadder lives only for one scan: it is given the running
  // coadd's scans again and then the new one, so that nothing of a pool is
  // held between scans (an instrument object in the same process empties
  // the pools when it goes).
  struct Kept {
    std::unique_ptr<Igram> igram;
    std::unique_ptr<MetaVals> meta;
  };
  std::vector<Kept> running;
};

SimProducts::SimProducts() : m_pFilters(std::make_unique<Filters>()) {}

// Defined here and not in the header because unique_ptr needs the complete Filters and SBeam types
// to delete them.
SimProducts::~SimProducts() = default;

// The background is left alone, so samples of a new collection can still become spectra against
// it.
void SimProducts::Restart() { m_pFilters->running.clear(); }

void SimProducts::Make(std::span<const std::int32_t> words, MetaVals& meta, std::uint32_t singles,
                       std::uint32_t coadds, std::uint32_t coaddScans, bool background,
                       std::vector<Product>* out) {
  out->clear();
  Filters& f = *m_pFilters;
  RawHwData raw(static_cast<std::int32_t>(words.size()));
  raw.SetFromWords(words.data(), static_cast<std::uint32_t>(words.size()));
  raw.SetChannelPositions(1, 0);
  // The coadder gets no length argument; the coadd length travels in the settings, and so also in
  // the copies kept for later scans.
  meta.SetSettingInt(MKEY_GEN_COADD_COUNT, static_cast<std::int32_t>(coaddScans));

  std::int32_t status = 0;
  Ref<Igram> ig{f.igram.CreateIgram(&raw, &meta, &status)};
  // Reused for every object: Encode sets each field and clears wire, so being moved from does no
  // harm.
  Product p;
  if (singles & DATATYPE_VELCURVE) {
    // Needs the CreateIgram call above to have run on this scan, and is sent even when that call
    // gave no interferogram.
    Ref<VelCurve> curve{f.igram.MakeVelCurve(f.igram.GetDirection() ? 1 : 2)};
    if (Encode(curve.p, false, &p)) out->push_back(std::move(p));
  }
  // A scan without an interferogram does not enter the running coadd, which stays as it was.
  if (!ig.p) return;
  ig.p->SetSubType(SUBTYPE_SINGLET);
  if ((singles & DATATYPE_IGRAM) && Encode(ig.p, false, &p)) out->push_back(std::move(p));

  // A spectrum needs a stored background, so samples measured before the first complete background
  // coadd yield none.
  const bool spectra = !background && m_pBackground;
  // A spectrum is computed from the single beam, so the beam is made even when only the spectrum
  // is wanted.
  if (singles & (DATATYPE_SBEAM | DATATYPE_SPECTRUM | DATATYPE_MINISBEAM)) {
    Ref<SBeam> sb{f.sbeam.CreateSBeam(ig.p, &meta)};
    if (sb.p) {
      sb.p->SetSubType(SUBTYPE_SINGLET);
      if ((singles & DATATYPE_SBEAM) && Encode(sb.p, false, &p)) out->push_back(std::move(p));
      if ((singles & DATATYPE_SPECTRUM) && spectra) {
        Ref<Spectrum> sp{f.spectrum.CreateSpectrum(m_pBackground.get(), sb.p, kAbsorbance)};
        if (sp.p) sp.p->SetSubType(SUBTYPE_SINGLET);
        if (Encode(sp.p, false, &p)) out->push_back(std::move(p));
      }
    }
    if (singles & DATATYPE_MINISBEAM) {
      Ref<SBeam> mini{f.mini.CreateSBeam(ig.p, &meta)};
      if (mini.p) mini.p->SetSubType(SUBTYPE_SINGLET);
      if (Encode(mini.p, false, &p)) out->push_back(std::move(p));
    }
  }

  // The running coadd: every scan is offered to it, so that the coadd
  // stays whole whatever is wanted. Each result is counted as the data
  // manager counts it.
  Filters::Kept kept;
  kept.igram = CopyIgram(ig.p);
  kept.meta = std::make_unique<MetaVals>();
  // Copied before the scan is offered, so the kept settings do not include what the coadder writes
  // into meta.
  kept.meta->CopyFrom(meta);
  Ref<Igram> co;
  std::int32_t st = FILTER_STATUS_FAILED;
  {
    IgramCoadder coadder;
    auto offer = [&](Igram* source, MetaVals* m) {
      Igram* result = nullptr;
      st = coadder.Coadd(source, m, &result);
      if (!result) return;
      if (st == FILTER_STATUS_REJECTED) {
        result->CountReject();
      } else if (st == FILTER_STATUS_COADD_PARTIAL || st == FILTER_STATUS_COADD_COMPLETE) {
        result->CountSource();
      }
      // Each new result replaces the previous one, whose reference is given back; a null result
      // leaves the earlier one in place.
      if (co.p) co.p->Release();
      co.p = result;
    };
    // The new coadder starts empty, so earlier scans go in first, in order. With two scans kept,
    // the third makes three offers, and st ends as the status of the last, the new scan's.
    for (const Filters::Kept& k : f.running) offer(k.igram.get(), k.meta.get());
    offer(ig.p, &meta);
  }
  if (st == FILTER_STATUS_COADD_COMPLETE) {
    f.running.clear();
  } else if (kept.igram) {
    // Any status but complete keeps the scan, a rejected one too, so it is offered again next time
    // and its reject counted anew.
    f.running.push_back(std::move(kept));
  }
  if (!co.p) return;
  // When the new scan was rejected, co may hold the result of earlier scans; it is not sent again.
  if (st != FILTER_STATUS_COADD_PARTIAL && st != FILTER_STATUS_COADD_COMPLETE) return;
  const bool complete = st == FILTER_STATUS_COADD_COMPLETE;
  co.p->SetSubType(complete ? SUBTYPE_COMPLETE_COADD : SUBTYPE_PARTIAL_COADD);
  co.p->SetDataPtrMode(DATAPTR_NORMALIZED);
  if ((coadds & DATATYPE_IGRAM) && Encode(co.p, true, &p)) out->push_back(std::move(p));
  const std::uint32_t desc = complete ? SUBTYPE_COMPLETE_DESC_COADD : SUBTYPE_PARTIAL_DESC_COADD;
  // A completed background coadd needs its single beam even if the host wants no coadd objects, or
  // later samples would have no reference.
  const bool keepBackground = background && complete;
  if ((coadds & (DATATYPE_SBEAM | DATATYPE_SPECTRUM)) || keepBackground) {
    Ref<SBeam> sb{f.sbeam.CreateSBeam(co.p, &meta)};
    if (sb.p) {
      sb.p->SetSubType(desc);
      if ((coadds & DATATYPE_SBEAM) && Encode(sb.p, true, &p)) out->push_back(std::move(p));
      if ((coadds & DATATYPE_SPECTRUM) && spectra) {
        Ref<Spectrum> sp{f.spectrum.CreateSpectrum(m_pBackground.get(), sb.p, kAbsorbance)};
        if (sp.p) sp.p->SetSubType(desc);
        if (Encode(sp.p, true, &p)) out->push_back(std::move(p));
      }
      // Copied because sb gives its reference back at the end of this block, while the background
      // must outlast the call.
      if (keepBackground) m_pBackground = CopyBeam(sb.p);
    }
  }
  if (coadds & DATATYPE_MINISBEAM) {
    Ref<SBeam> mini{f.mini.CreateSBeam(co.p, &meta)};
    if (mini.p) mini.p->SetSubType(desc);
    if (Encode(mini.p, true, &p)) out->push_back(std::move(p));
  }
}

}  // namespace nalto
