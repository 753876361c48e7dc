#pragma once
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TraceOut.h"

// Collects the trace (printed texts reach it too) while it lives.
class DataObjTraceCapture {
 public:
  DataObjTraceCapture() { m_prev = SetTraceSink(&DataObjTraceCapture::Sink, this); }
  ~DataObjTraceCapture() { SetTraceSink(m_prev, nullptr); }
  DataObjTraceCapture(const DataObjTraceCapture&) = delete;
  DataObjTraceCapture& operator=(const DataObjTraceCapture&) = delete;

  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (const auto& l : m_lines) n += (l == text);
    return n;
  }
  std::size_t Size() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines.size();
  }

 private:
  static void Sink(void* ctx, const char* text) {
    auto* self = static_cast<DataObjTraceCapture*>(ctx);
    std::lock_guard<std::mutex> g(self->m_lock);
    self->m_lines.emplace_back(text);
  }
  mutable std::mutex m_lock;
  std::vector<std::string> m_lines;
  TraceSinkFn m_prev = nullptr;
};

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
