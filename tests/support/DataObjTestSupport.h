#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nalto/DataTypes.h>
#include <nalto/GenericData.h>
#include "DataRef.h"

namespace nalto {

// Writes `values` into the object under a write access and ends it with
// `state` and the values' count.
template <class E>
void DataObjFill(GenericData& obj, const std::vector<E>& values, std::int32_t state = DATASTATE_VALID) {
  void* p = nullptr;
  ASSERT_EQ(obj.LockForWrite(&p), 0);
  ASSERT_LE(values.size(), obj.GetCapacity());
  if (!values.empty()) std::memcpy(p, values.data(), values.size() * sizeof(E));
  ASSERT_EQ(obj.UnlockWithSize(state, static_cast<std::uint32_t>(values.size())), 0);
}

// The object's values as elements of type E, read under a read access; an
// object that cannot be read is a failure and gives no values.
template <class E>
std::vector<E> DataObjValues(GenericData& obj) {
  void* p = nullptr;
  if (obj.LockForRead(&p) != 0) {
    ADD_FAILURE() << "the object cannot be read";
    return {};
  }
  const auto* d = static_cast<const E*>(p);
  std::vector<E> values(d, d + obj.GetSize());
  obj.UnlockAfterRead(DATASTATE_UNCHANGED);
  return values;
}

// A directory of its own for each test, removed with everything in it.
class DataObjTempDir {
 public:
  DataObjTempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "nalto-dataobj-" + std::to_string(::getpid()) + "-" +
                       (info ? std::string(info->test_suite_name()) + "." + info->name() : "x");
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    m_path = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
  }
  ~DataObjTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  DataObjTempDir(const DataObjTempDir&) = delete;
  DataObjTempDir& operator=(const DataObjTempDir&) = delete;

  std::string File(const std::string& name) const { return (m_path / name).string(); }

  static std::string ReadAll(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void WriteAll(const std::string& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::filesystem::path m_path;
};

}  // namespace nalto
