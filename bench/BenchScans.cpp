/*
 * Makes scan inputs from the emulated instrument. Settings are captured once from a temporary
 * collector and then copied into a pooled list for each scan; raw words are loaded into pooled
 * blocks separately, so the caller pairs the two. The captured settings are the only state kept
 * here between calls.
 */
#include "BenchScans.h"

#include <memory>
#include <mutex>

#include "CollectorMessages.h"
#include "EmulatedDataCollector.h"
#include "EmulatorBlocks.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "DataAllocators.h"
#include <nalto/RawHwData.h>
#include "ReadAccess.h"

namespace nalto {

namespace BenchScans {

std::int32_t BlockWords() { return static_cast<std::int32_t>(EmulatorBlocks::kWordCount); }

MetaVals& EmulatorSettings() {
  // Initialised once, on the first call, even if threads race for it; never deleted, so the
  // returned reference stays valid.
  static MetaVals* settings = [] {
    auto* list = new MetaVals(-1);
    // An emulated collector of its own, initialised and asked for its
    // settings; its task ends with it.
    EmulatedDataCollector emulator;
    emulator.Init();
    // Copied while the emulator still exists, since it is destroyed when the lambda returns;
    // without current settings the list stays as constructed.
    if (MetaVals* cur = emulator.GetCurrentSettings()) {
      ReadAccess lock(cur);
      list->CopyFrom(*cur);
    }
    return list;
  }();
  return *settings;
}

MetaVals* NewScanMeta(MetaVals& settings, std::int32_t collectId, std::int32_t mode) {
  MetaVals* meta = MetaValsAllocator::Instance().Alloc(-1);
  if (!meta) return nullptr;
  {
    ReadAccess lock(&settings);
    meta->CopyFrom(settings);
  }
  // Stamped after the copy, so these values win over the same keys in the settings.
  meta->SetInt(MKEY_GEN_COLLECT_ID, collectId);
  meta->SetInt(MKEY_GEN_COLLECT_MODE, mode);
  meta->SetInt(MKEY_GEN_COLLECT_STATE, DC_COLLECT_STATE_COLLECTING);
  meta->SetInt(MKEY_HW_UNSTABLE_STILL, 0);
  return meta;
}

RawHwData* NewRawBlock(std::int32_t which, std::int32_t scanNum) {
  return NewRawWords(EmulatorBlocks::Block(which), scanNum);
}

RawHwData* NewRawWords(std::span<const std::int32_t> words, std::int32_t scanNum) {
  // Tested before the pool is asked, so an empty span takes no object.
  if (words.empty()) return nullptr;
  RawHwData* raw = RawHwDataAllocator::Instance().Alloc(static_cast<std::int32_t>(words.size()));
  if (!raw) return nullptr;
  raw->SetChannelPositions(1, 0);
  raw->SetFromWords(words.data(), static_cast<std::uint32_t>(words.size()));
  raw->SetScanNum(scanNum);
  return raw;
}

}  // namespace BenchScans

}  // namespace nalto
