#include "ReprocessContext.h"

#include <new>

#include <nalto/DataTypes.h>
#include <nalto/Igram.h>
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include <nalto/RawHwData.h>
#include <nalto/SBeam.h>
#include <nalto/Spectrum.h>

#include "DFilterMsg.h"
#include "IgramCoadder.h"
#include "IgramCreator.h"
#include "LockValList.h"
#include "Regrid.h"
#include "SBeamCreator.h"
#include "SpectrumCreator.h"

namespace nalto {

ReprocessContext::ReprocessContext() {
  m_pIgram.reset(new (std::nothrow) IgramCreator);
  m_pCoadder.reset(new (std::nothrow) IgramCoadder);
  m_pSBeam.reset(new (std::nothrow) SBeamCreator);
  m_pSpectrum.reset(new (std::nothrow) SpectrumCreator);
  m_bOk = m_pIgram && m_pCoadder && m_pSBeam && m_pSpectrum && m_pSBeam->UseOwnEngine() == 0;
}

ReprocessContext::~ReprocessContext() = default;

void ReprocessContext::StartGroup() {
  if (m_pCoadder) m_pCoadder->Reset();
}

ReprocessContext::Outcome ReprocessContext::AddScan(RawHwData* raw, MetaVals* meta, SBeam** sbeam) {
  if (sbeam) *sbeam = nullptr;
  if (!m_bOk || !raw || !meta) return kFailed;
  std::int32_t status = FILTER_STATUS_OK;
  Igram* igram = m_pIgram->CreateIgram(raw, meta, &status);
  if (!igram) return kNoIgram;

  // What the single-beam node leaves in the scan's settings for the nodes
  // after it: the standardization type, which its computation of the laser
  // wavenumber settles and a successful re-gridding keeps (types other than
  // linear and spline leave the measured axis, type none). Its single beam
  // itself is not wanted here.
  {
    double nu = 0.0;
    std::int32_t type = SBEAM_STD_NONE;
    SBeamCreator::ComputeLaserWavenumber(meta, &nu, &type);
    if (type != SBEAM_STD_LINEAR && type != SBEAM_STD_SPLINE && type != SBEAM_STD_NONE) {
      auto guard = LockValList(meta);
      meta->SetInt(MKEY_SBEAM_LASSTD_TYPE, SBEAM_STD_NONE);
    }
  }

  Igram* coadd = nullptr;
  const std::int32_t coaddStatus = m_pCoadder->Coadd(igram, meta, &coadd);
  igram->Release();
  if (coaddStatus == FILTER_STATUS_FAILED || !coadd) {
    if (coadd) coadd->Release();
    return kFailed;
  }
  if (coaddStatus == FILTER_STATUS_REJECTED) {
    // The data manager's reject limit: the reject that reaches it gives the
    // coadd up.
    if (coadd->GetRejectCount() + 1 >= kRejectLimit) {
      m_pCoadder->Reset();
    } else {
      coadd->CountReject();
    }
    coadd->Release();
    return kRejected;
  }
  coadd->CountSource();
  if (coaddStatus != FILTER_STATUS_COADD_COMPLETE) {
    coadd->Release();
    return kPartial;
  }
  SBeam* beam = m_pSBeam->CreateSBeam(coadd, meta);
  coadd->Release();
  if (!beam) return kFailed;
  beam->SetSubType(SUBTYPE_COMPLETE_DESC_COADD);
  if (sbeam) {
    *sbeam = beam;
  } else {
    beam->Release();
  }
  return kComplete;
}

Spectrum* ReprocessContext::MakeSpectrum(SBeam* background, SBeam* sample, std::int32_t type) {
  if (!m_bOk) return nullptr;
  return m_pSpectrum->CreateSpectrum(background, sample, type);
}

}  // namespace nalto
