#pragma once
#include <cstdint>

#include <nalto/DataTypes.h>
#include <nalto/ValList.h>

// The meta realm value list: collection settings and per-scan status
// values. One travels with every scan. Pooled by MetaValsAllocator.
//
// Besides the plain accessors of ValList it offers restricted ones that
// check the key's class (status bit 11): the Setting accessors refuse
// status keys and the Status accessors refuse setting keys, with -4 and
// without reading or storing anything.
class NALTO_API MetaVals : public ValList {
 public:
  // Image capacity used for a request of -1.
  static constexpr std::int32_t kDefaultCapacity = 10000;

  // An empty list with an image of `capacity` bytes (-1: kDefaultCapacity).
  explicit MetaVals(std::int32_t capacity = -1);
  ~MetaVals() override;

  std::uint32_t GetType() override { return DATATYPE_METAVALS; }
  const char* GetName() override { return "MetaVals"; }
  const char* GetShortName() override { return "Meta"; }

  // MKEY_GEN_REVCOUNT read as a setting; 0 when absent or negative.
  virtual std::int32_t GetRevCount();
  // Under the data lock: the revision count plus 1, stored and returned.
  virtual std::int32_t IncRevCount();
  virtual std::int32_t GetSettingInt(std::uint32_t key, std::int32_t* out);
  virtual std::int32_t GetSettingFloat(std::uint32_t key, float* out);
  virtual std::int32_t GetSettingDouble(std::uint32_t key, double* out);
  virtual std::int32_t GetStatusInt(std::uint32_t key, std::int32_t* out);
  virtual std::int32_t GetStatusFloat(std::uint32_t key, float* out);
  virtual std::int32_t GetStatusDouble(std::uint32_t key, double* out);

  // Texts and setting doubles have no restricted setter: they are stored
  // with the plain ones.
  std::int32_t SetSettingInt(std::uint32_t key, std::int32_t value);
  std::int32_t SetSettingFloat(std::uint32_t key, float value);
  std::int32_t SetStatusInt(std::uint32_t key, std::int32_t value);
  std::int32_t SetStatusFloat(std::uint32_t key, float value);
  std::int32_t SetStatusDouble(std::uint32_t key, double value);
};
