/*
 * Writes a header row and one wavenumber and value pair per point to a temporary file, then
 * commits it. Failures are handed to the AtomicFile, and the result of Commit sets the return
 * value.
 */
#include "SpectrumCsv.h"

#include <cerrno>
#include <cstdio>

#include "AtomicFile.h"

const char* SpectrumCsv::ValueColumn(SpectrumData::Kind kind) {
  switch (kind) {
    case SpectrumData::Kind::Absorbance:
      return "absorbance";
    case SpectrumData::Kind::Transmittance:
      return "transmittance_fraction";
    default:
      return "single_beam_counts";
  }
}

int SpectrumCsv::WriteFile(const std::string& path, const SpectrumData& s, std::string* error) {
  AtomicFile file(path);
  if (file.Ok()) {
    std::FILE* f = std::fopen(file.TempPath().c_str(), "w");
    if (!f) {
      file.Fail(errno);
    } else {
      std::fprintf(f, "wavenumber_cm-1,%s\n", ValueColumn(s.kind));
      for (std::size_t i = 0; i < s.y.size(); ++i) std::fprintf(f, "%.4f,%.9g\n", s.XAt(i), s.y[i]);
      if (std::ferror(f)) file.Fail(errno);
      // Closing flushes the last buffered rows, so a full disk may show up only here.
      if (std::fclose(f) != 0) file.Fail(errno);
    }
  }
  if (file.Commit() != 0) {
    if (error) *error = file.Error();
    return -1;
  }
  return 0;
}
