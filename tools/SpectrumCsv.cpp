#include "SpectrumCsv.h"

#include <cstdio>

int SpectrumCsv::WriteFile(const std::string& path, const SpectrumData& s) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return -1;
  const char* y = s.kind == SpectrumData::Kind::Absorbance      ? "absorbance"
                  : s.kind == SpectrumData::Kind::Transmittance ? "transmittance"
                                                                 : "single_beam";
  std::fprintf(f, "wavenumber_cm-1,%s\n", y);
  for (std::size_t i = 0; i < s.y.size(); ++i) std::fprintf(f, "%.4f,%.9g\n", s.XAt(i), s.y[i]);
  bool ok = std::ferror(f) == 0;
  ok = std::fclose(f) == 0 && ok;
  return ok ? 0 : -1;
}
