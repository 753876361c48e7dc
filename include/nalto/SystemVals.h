#pragma once
#include <cstdint>

#include <nalto/DataTypes.h>
#include <nalto/ValList.h>

// The system realm value list: the instrument's identity (serial numbers,
// firmware and FPGA versions, display name). Not pooled: its owner creates
// and deletes it.
class NALTO_API SystemVals : public ValList {
 public:
  static constexpr std::int32_t kCapacity = 10000;

  SystemVals();
  ~SystemVals() override;

  std::uint32_t GetType() override { return DATATYPE_SYSTEMVALS; }
  const char* GetName() override { return "SystemVals"; }
  const char* GetShortName() override { return "SysVals"; }
};
