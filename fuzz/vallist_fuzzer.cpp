// The packed value-list form: any bytes into a list, and the list back into
// an image of the capacity the first two input bytes choose. The image keeps
// what fits: it never exceeds the capacity, every entry in it is an entry of
// the list with the same value, and an entry of the list left out of it is
// larger than the room left at the end.
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "FuzzSupport.h"
#include <nalto/KeyValList.h>
#include <nalto/MetaVals.h>

using namespace nalto;

namespace {

std::size_t PackedSize(const KeyValRecord& r) {
  switch (r.type) {
    case KVT_INT:
    case KVT_FLOAT:
      return 6;
    case KVT_DOUBLE:
      return 10;
    case KVT_STRING:
      return 4 + r.TextLength() + 1;
    default:
      return 0;
  }
}

bool SameValue(const KeyValRecord& a, const KeyValRecord& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case KVT_INT:
      return a.num.i == b.num.i;
    case KVT_FLOAT:
      return std::memcmp(&a.num.f, &b.num.f, sizeof a.num.f) == 0;
    case KVT_DOUBLE:
      return std::memcmp(&a.num.d, &b.num.d, sizeof a.num.d) == 0;
    case KVT_STRING:
      return a.TextLength() == b.TextLength() && std::memcmp(a.Text(), b.Text(), a.TextLength()) == 0;
    default:
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nalto::fuzz::FuzzInput in(data, size);
  const std::int32_t capacity = in.U16() % 12000;
  MetaVals* list = new MetaVals(capacity);
  list->SetFromPacked(in.Rest(), static_cast<std::int32_t>(in.RestSize()));

  void* image = nullptr;
  NALTO_FUZZ_CHECK(list->LockForRead(&image) == 0);
  const std::uint32_t used = list->GetSize();
  NALTO_FUZZ_CHECK(used <= list->GetCapacity());
  MetaVals* back = new MetaVals(capacity);
  back->SetFromPacked(image, static_cast<std::int32_t>(used));
  list->UnlockAfterRead(list->GetDataState());

  std::unordered_map<std::uint32_t, const KeyValRecord*> all;
  for (const auto& e : list->GetList().Entries()) all[e.key] = &e.val;
  std::unordered_map<std::uint32_t, const KeyValRecord*> kept;
  for (const auto& e : back->GetList().Entries()) {
    kept[e.key] = &e.val;
    const auto original = all.find(e.key);
    NALTO_FUZZ_CHECK(original != all.end());
    NALTO_FUZZ_CHECK(SameValue(*original->second, e.val));
  }
  const std::size_t room = list->GetCapacity() - used;
  for (const auto& [key, value] : all) {
    if (kept.count(key) == 0) NALTO_FUZZ_CHECK(PackedSize(*value) > room);
  }
  back->Release();
  list->Release();
  return 0;
}
