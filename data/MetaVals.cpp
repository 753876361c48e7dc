/*
 * Splits the value list's accessors into settings and status values: each call first asks
 * KeyIsStatus and returns kRefused, without touching the list, when the key is of the other kind.
 * The revision count is itself read and written through the setting accessors.
 */
#include <nalto/MetaVals.h>

#include <nalto/KeyIds.h>
#include <nalto/KeyTable.h>

namespace {

// Differs from the list's own -1, -2 and -3, so callers can tell a wrong kind of key from a
// missing one.
constexpr std::int32_t kRefused = -4;

}  // namespace

MetaVals::MetaVals(std::int32_t capacity) : ValList(capacity == -1 ? kDefaultCapacity : capacity) {}

MetaVals::~MetaVals() = default;

std::int32_t MetaVals::GetRevCount() {
  std::int32_t count = 0;
  // An absent, mistyped or negative count reads as 0.
  if (GetSettingInt(MKEY_GEN_REVCOUNT, &count) != 0 || count < 0) return 0;
  return count;
}

std::int32_t MetaVals::IncRevCount() {
  // The lock spans the read and the write, so that two threads do not store the same count. If it
  // cannot be taken, the count still advances, and the unlock is skipped.
  const bool locked = LockData() == 0;
  std::int32_t count = 0;
  if (GetSettingInt(MKEY_GEN_REVCOUNT, &count) != 0 || count < 0) count = 0;
  // Past the largest count the next one wraps to a negative value, which
  // reads as 0 again.
  count = static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u);
  // After 2147483647 this stores -2147483648; GetRevCount then gives 0 and the next increment
  // stores 1.
  SetSettingInt(MKEY_GEN_REVCOUNT, count);
  if (locked) UnlockData();
  return count;
}

std::int32_t MetaVals::GetSettingInt(std::uint32_t key, std::int32_t* out) {
  return KeyIsStatus(key) ? kRefused : GetInt(key, out);
}

std::int32_t MetaVals::GetSettingFloat(std::uint32_t key, float* out) {
  return KeyIsStatus(key) ? kRefused : GetFloat(key, out);
}

std::int32_t MetaVals::GetSettingDouble(std::uint32_t key, double* out) {
  return KeyIsStatus(key) ? kRefused : GetDouble(key, out);
}

std::int32_t MetaVals::GetStatusInt(std::uint32_t key, std::int32_t* out) {
  return KeyIsStatus(key) ? GetInt(key, out) : kRefused;
}

std::int32_t MetaVals::GetStatusFloat(std::uint32_t key, float* out) {
  return KeyIsStatus(key) ? GetFloat(key, out) : kRefused;
}

std::int32_t MetaVals::GetStatusDouble(std::uint32_t key, double* out) {
  return KeyIsStatus(key) ? GetDouble(key, out) : kRefused;
}

std::int32_t MetaVals::SetSettingInt(std::uint32_t key, std::int32_t value) {
  return KeyIsStatus(key) ? kRefused : SetInt(key, value);
}

std::int32_t MetaVals::SetSettingFloat(std::uint32_t key, float value) {
  return KeyIsStatus(key) ? kRefused : SetFloat(key, value);
}

std::int32_t MetaVals::SetStatusInt(std::uint32_t key, std::int32_t value) {
  return KeyIsStatus(key) ? SetInt(key, value) : kRefused;
}

std::int32_t MetaVals::SetStatusFloat(std::uint32_t key, float value) {
  return KeyIsStatus(key) ? SetFloat(key, value) : kRefused;
}

std::int32_t MetaVals::SetStatusDouble(std::uint32_t key, double value) {
  return KeyIsStatus(key) ? SetDouble(key, value) : kRefused;
}
