#pragma once
#include <memory>

#include <nalto/ManagedData.h>

namespace nalto {

// Gives back one reference of a data object.
struct DataRelease {
  void operator()(ManagedData* object) const { object->Release(); }
};

// Owns one reference of a data object (one from a pool, which goes back to
// its pool at the last release, or one made alone, which is deleted then).
// Every path out of the owner's scope gives the reference back; release()
// hands it on instead (to a reply, a queue, the caller).
template <class T>
using DataRef = std::unique_ptr<T, DataRelease>;

}  // namespace nalto
