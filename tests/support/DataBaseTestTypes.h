#pragma once
#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "DataAllocators.h"
#include <nalto/GenericData.h>

namespace nalto {

// A minimal concrete data object for the data object base tests: an int32
// buffer of the constructed capacity, a type ID of its own, and stream
// operations that only record that they ran.
namespace database_test {

inline std::atomic<int> g_destroyed{0};

// Constructing with this capacity fails as an out-of-memory would.
constexpr std::int32_t kFailingCapacity = 0x0BADBAD;

template <std::uint32_t TypeId>
class TestObj : public GenericData {
 public:
  explicit TestObj(std::int32_t capacity) {
    if (capacity == kFailingCapacity) throw std::bad_alloc();
    m_buf.assign(static_cast<std::size_t>(capacity), 0);
    SetDataPtr(m_buf.data());
  }
  ~TestObj() override { g_destroyed.fetch_add(1); }

  std::uint32_t GetType() override { return TypeId; }
  const char* GetName() override { return "TestObj"; }
  const char* GetShortName() override { return "Tst"; }
  std::int32_t GetFormatVersion() override { return 1; }
  bool CheckTestPattern() override { return true; }
  std::int32_t GetElementSize() override { return 4; }
  std::uint32_t GetCapacity() override { return static_cast<std::uint32_t>(m_buf.size()); }
  std::int32_t ReadText(std::istream&) override { return Ran("ReadText"); }
  std::int32_t WriteText(std::ostream&) override { return Ran("WriteText"); }
  std::int32_t ReadBinary(std::istream&) override { return Ran("ReadBinary"); }
  std::int32_t WriteBinary(std::ostream&) override { return Ran("WriteBinary"); }
  std::int32_t ReadGrams(std::istream&) override { return Ran("ReadGrams"); }
  std::int32_t WriteGrams(std::ostream&) override { return Ran("WriteGrams"); }

  std::int32_t AccessState() const { return GetAccessState(); }
  std::int32_t* Buffer() { return m_buf.data(); }
  // The stream operation that ran last.
  std::string lastStreamOp;
  // Each stream operation returns this.
  std::int32_t streamResult = 0;

 private:
  std::int32_t Ran(const char* op) {
    lastStreamOp = op;
    return streamResult;
  }
  std::vector<std::int32_t> m_buf;
};

using ObjA = TestObj<0x0080>;
using ObjB = TestObj<0x1000>;

template <class T>
class TestPool : public DataObjectAllocator<T> {
 public:
  explicit TestPool(const char* name = "TestAllocator", bool limit = false,
                    std::int32_t maxObjects = Allocator::kMaxObjectCount)
      : DataObjectAllocator<T>(name, limit, maxObjects) {}
};

}  // namespace database_test

}  // namespace nalto
