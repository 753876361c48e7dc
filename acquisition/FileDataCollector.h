#pragma once
#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include <vector>

#include <nalto/FileCollectInfo.h>
#include "RecordedSettings.h"
#include "HostScanCollector.h"

class MetaVals;
class RawHwData;

namespace nalto {

// The collector of channel 100: plays back raw hardware data stored in a
// numbered series of files as if an instrument delivered them. Each scan
// holds one RawHwData read from one file and a MetaVals with fixed
// collection settings. There is no instrument behind it: identity queries
// get fixed answers and most commands are refused.
//
// The series is the process-wide playback configuration (FileCollectInfo.h)
// installed when the collector is created; Init takes it again. Starting a
// collection or asking for a single scan restarts the series at its first
// index; the series repeats from the first index after the last.
//
// A file that cannot be opened fails a start request (DCN_STOPPED_COLLECTING
// with -1) and only delays a running collection. A file that cannot be read
// still yields a scan: its raw block holds what was read and is marked
// invalid, and so is the scan (MKEY_GEN_DATASTATE).
class FileDataCollector : public HostScanCollector {
 public:
  static constexpr std::int32_t kCommType = 100;
  // Capacity (words) of the raw blocks the player reads into.
  static constexpr std::int32_t kBlockCapacity = 200000;
  // A file of the series that cannot be opened.
  static constexpr std::int32_t kCollectNoFile = -98;

  FileDataCollector();
  ~FileDataCollector() override;

  std::int32_t Init() override;
  // Fixed 32-bit answers for the identity and collect keys (see the .cpp);
  // *length must give room for 4 bytes. Any other key: -1.
  std::int32_t GetHwVal(std::uint32_t key, void* value, std::int32_t* length, std::uint32_t flags) override;
  // MKEY_GEN_COLLECT_ID / _MODE also become the collect ID / mode; the value
  // is stored in the current settings whatever its realm or the flags.
  std::int32_t SetHwVal(std::uint32_t key, const void* value, std::int32_t length,
                        std::uint32_t flags) override;
  // Refused (-1): a new collect does not change what the scans carry.
  std::int32_t SetMultipleVals(MetaVals* list, std::int32_t kind, std::uint32_t* sequence) override;
  std::int32_t RefreshSystemVals() override;  // stores nothing
  std::int32_t GetCommType() override { return kCommType; }

  // The name of the file of `index` in the series of `info`: directory
  // (with '/' added when missing), base name, zero-padded index, suffix;
  // at most size - 1 characters. Returns the text's length.
  static std::size_t BuildFileName(const FileCollectInfo& info, std::int32_t index, char* name,
                                   std::size_t size);
  // The format of an open file: FCI_FORMAT_BINARY for a raw data file
  // header, FCI_FORMAT_TEXT when the file starts with a printable character
  // or white space, else FCI_FORMAT_UNDEFINED. The file is rewound.
  static std::int32_t DetectFormat(std::istream& file);
  // Reads the file `name` into `block` in `format` (FCI_FORMAT_DETECT: by
  // its first bytes). 0 when the block holds the file's data;
  // kCollectNoFile when it cannot be opened; -1 when it cannot be
  // read in that format.
  static std::int32_t LoadRawFile(RawHwData* block, const char* name, std::int32_t format);
  // Completes a scan's settings as the player does: what `meta` holds (the
  // application's settings) stays, the recording's settings fill what it
  // lacks, the player's built-in defaults what both lack.
  static void FillPlaybackSettings(MetaVals& meta, const std::vector<RecordedSettings::Entry>& recorded);

 protected:
  // Produces one scan from the next file: 0, -98 when the file could not be
  // opened (the index stays), -99 when no raw block could be allocated.
  std::int32_t ProduceScan() override;
  // Back to the first file of the series.
  void RewindSource() override;
  // A start fails when its first file cannot be opened.
  bool StartFailed(std::int32_t result) override;

 private:
  FileCollectInfo GetInfo();
  std::int32_t ScanSettingValue(std::uint32_t key, void* value, std::int32_t* length);
  std::int32_t FixedHwVal(std::uint32_t key, void* value, std::int32_t* length, std::uint32_t flags);
  std::int32_t LoadBlock(RawHwData* block, const char* name);

  FileCollectInfo m_Info;                                   // task data lock
  std::vector<nalto::RecordedSettings::Entry> m_vRecorded;  // task data lock
  std::int32_t m_nFileIndex = 0;                            // task thread only
  std::int32_t m_nBlockCapacity = kBlockCapacity;
};

}  // namespace nalto
