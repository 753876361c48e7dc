#pragma once
#include <fstream>
#include <vector>

#include <nalto/FileCollectInfo.h>
#include "FileDataCollector.h"
#include "InstrumentModel.h"
#include <nalto/RawHwData.h>

namespace nalto {

// Writes `count` of the instrument model's scans (the set-up `cfg`, scan i
// with index i and so with its own noise) as the numbered raw data files
// 0 .. count-1 of the series `info` names. False when a scan cannot be made
// or written.
inline bool WriteModelSeries(const FileCollectInfo& info, InstrumentModel::Config cfg, int count) {
  for (int i = 0; i < count; ++i) {
    cfg.scanIndex = i;
    const InstrumentModel model(cfg);
    if (model.Status() != 0) return false;
    const std::vector<std::int32_t>& w = model.Words();
    RawHwData raw(static_cast<std::int32_t>(w.size()));
    raw.SetFromWords(w.data(), static_cast<std::uint32_t>(w.size()));
    raw.SetChannelPositions(1, 0);
    char name[700];
    FileDataCollector::BuildFileName(info, i, name, sizeof name);
    std::ofstream file(name, std::ios::binary | std::ios::trunc);
    if (raw.Save(file, DATAFILE_BINARY) != 0 || !file) return false;
  }
  return true;
}

}  // namespace nalto
