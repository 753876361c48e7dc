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

void PutBe64(std::vector<std::uint8_t>& b, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The object's elements in wire form: doubles (8 bytes) or 32-bit integers.
bool Encode(GenericData* object, bool coadd, SimProducts::Product* p) {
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
      std::memcpy(&bits, &d[i], sizeof bits);
      PutBe64(p->wire, bits);
    }
  } else {
    const auto* w = static_cast<const std::uint32_t*>(data);
    for (std::uint32_t i = 0; i < n; ++i) {
      for (int k = 3; k >= 0; --k) p->wire.push_back(static_cast<std::uint8_t>(w[i] >> (8 * k)));
    }
    p->elemSize = 4;
  }
  object->UnlockAfterRead(DATASTATE_UNCHANGED);
  return true;
}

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
  bool ok = n > 0 && copy->LockForWrite(&dst) == 0;
  if (ok) {
    std::memcpy(dst, src, std::size_t{n} * sizeof(double));
    copy->UnlockWithSize(DATASTATE_VALID, n);
  }
  beam->UnlockAfterRead(DATASTATE_UNCHANGED);
  if (!ok) return nullptr;
  double first = 0, last = 0;
  beam->GetXRange(&first, &last);
  copy->SetXRange(first, last);
  copy->SetSubType(beam->GetSubType());
  copy->SetResolution(beam->GetResolution());
  return copy;
}

}  // namespace

struct SimProducts::Filters {
  IgramCreator igram;
  IgramCoadder coadder;
  SBeamCreator sbeam;
  MiniSBeamCreator mini;
  SpectrumCreator spectrum;
};

SimProducts::SimProducts() : m_pFilters(std::make_unique<Filters>()) {}

SimProducts::~SimProducts() = default;

void SimProducts::Restart() { m_pFilters->coadder.Reset(); }

void SimProducts::Make(std::span<const std::int32_t> words, MetaVals& meta, std::uint32_t singles,
                       std::uint32_t coadds, std::uint32_t coaddScans, bool background,
                       std::vector<Product>* out) {
  out->clear();
  Filters& f = *m_pFilters;
  RawHwData raw(static_cast<std::int32_t>(words.size()));
  raw.SetFromWords(words.data(), static_cast<std::uint32_t>(words.size()));
  raw.SetChannelPositions(1, 0);
  meta.SetSettingInt(MKEY_GEN_COADD_COUNT, static_cast<std::int32_t>(coaddScans));

  std::int32_t status = 0;
  Ref<Igram> ig{f.igram.CreateIgram(&raw, &meta, &status)};
  Product p;
  if (singles & DATATYPE_VELCURVE) {
    Ref<VelCurve> curve{f.igram.MakeVelCurve(f.igram.GetDirection() ? 1 : 2)};
    if (Encode(curve.p, false, &p)) out->push_back(std::move(p));
  }
  if (!ig.p) return;
  ig.p->SetSubType(SUBTYPE_SINGLET);
  if ((singles & DATATYPE_IGRAM) && Encode(ig.p, false, &p)) out->push_back(std::move(p));

  const bool spectra = !background && m_pBackground;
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
  // stays whole whatever is wanted.
  Ref<Igram> co;
  const std::int32_t st = f.coadder.Coadd(ig.p, &meta, &co.p);
  if (!co.p) return;
  if (st == FILTER_STATUS_REJECTED) {
    co.p->CountReject();
    return;
  }
  if (st != FILTER_STATUS_COADD_PARTIAL && st != FILTER_STATUS_COADD_COMPLETE) return;
  co.p->CountSource();
  const bool complete = st == FILTER_STATUS_COADD_COMPLETE;
  co.p->SetSubType(complete ? SUBTYPE_COMPLETE_COADD : SUBTYPE_PARTIAL_COADD);
  co.p->SetDataPtrMode(DATAPTR_NORMALIZED);
  if ((coadds & DATATYPE_IGRAM) && Encode(co.p, true, &p)) out->push_back(std::move(p));
  const std::uint32_t desc = complete ? SUBTYPE_COMPLETE_DESC_COADD : SUBTYPE_PARTIAL_DESC_COADD;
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
