#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <nalto/DataTypes.h>

class MetaVals;
class SBeam;

namespace nalto {

// The finished objects an instrument that processes its own scans sends
// (over the network and serial links): made from each raw block by the
// host's own filters, run on the caller's thread. Keeps the running coadd
// and the background single beam of the last complete background coadd,
// against which sample scans become spectra (absorbance).
//
// Not thread-safe: one caller at a time (the simulator's lock).
class SimProducts {
 public:
  static constexpr std::uint32_t kSingles =
      DATATYPE_IGRAM | DATATYPE_VELCURVE | DATATYPE_SBEAM | DATATYPE_MINISBEAM | DATATYPE_SPECTRUM;
  static constexpr std::uint32_t kCoadds =
      DATATYPE_IGRAM | DATATYPE_SBEAM | DATATYPE_MINISBEAM | DATATYPE_SPECTRUM;

  // One object in wire form: elements big-endian (doubles as 8 bytes, the
  // velocity curve as 32-bit integers).
  struct Product {
    std::uint32_t type = 0;
    bool coadd = false;
    std::uint32_t elemSize = 8;
    std::uint32_t count = 0;
    std::uint32_t subtype = SUBTYPE_SINGLET;
    std::vector<std::uint8_t> wire;
  };

  SimProducts();
  ~SimProducts();
  SimProducts(const SimProducts&) = delete;
  SimProducts& operator=(const SimProducts&) = delete;

  // A new collection: the running coadd is dropped.
  void Restart();
  // The products of one scan of `words` (first channel 1, second 0) whose
  // settings are in `meta`, which also receives the scan's figures (peaks,
  // axis limits, coadd outcome). `singles` / `coadds` choose the objects
  // wanted; `coaddScans` is the coadd length; a complete coadd of a
  // background scan becomes the background. The objects go to *out.
  void Make(std::span<const std::int32_t> words, MetaVals& meta, std::uint32_t singles, std::uint32_t coadds,
            std::uint32_t coaddScans, bool background, std::vector<Product>* out);
  bool HasBackground() const { return m_pBackground != nullptr; }

  struct Filters;

 private:
  std::unique_ptr<Filters> m_pFilters;
  std::unique_ptr<SBeam> m_pBackground;
};

}  // namespace nalto
