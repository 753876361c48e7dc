#pragma once
#include <cstddef>
#include <cstdint>
#include <ostream>

namespace nalto {

// Buffered writer of the CR LF terminated lines of the text data files
// (number formats as in DataFiles.h). Lines collect in a fixed buffer that
// is pushed to the stream when full, by Finish and by the destructor.
class DataFileLineWriter {
 public:
  explicit DataFileLineWriter(std::ostream& stream) : m_stream(stream) {}
  ~DataFileLineWriter() { Flush(); }
  DataFileLineWriter(const DataFileLineWriter&) = delete;
  DataFileLineWriter& operator=(const DataFileLineWriter&) = delete;

  void Int(std::int32_t value);        // signed decimal
  void UInt(std::uint32_t value);      // unsigned decimal
  void HexComma(std::uint32_t value);  // lower-case hexadecimal, no prefix, then ","
  void Fixed7(double value);
  void Scientific7(double value);

  // The six header lines of a Grams file: count, first x and last x (fixed),
  // x-unit code, y-unit code, resolution.
  void GramsHeader(std::uint32_t count, double firstX, double lastX, std::int32_t xUnit, std::int32_t yUnit,
                   std::int32_t resolution);

  // Pushes the buffered lines; 0, or -1 when the stream has failed.
  std::int32_t Finish();

 private:
  static constexpr std::size_t kBufferSize = 8192;

  // Start of free room for one line (at least the longest line plus CR LF).
  char* Room();
  // Appends CR LF to the `length` characters written at Room().
  void Commit(std::size_t length);
  void Flush();

  std::ostream& m_stream;
  std::size_t m_nUsed = 0;
  char m_buffer[kBufferSize];
};

}  // namespace nalto
