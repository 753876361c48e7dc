/*
 * Formats numbers straight into a fixed buffer and hands it to the stream in large pieces. Each
 * line method gets a pointer from Room, writes there and passes the length to Commit, so nothing
 * may flush between the two.
 */
#include "DataFileLineWriter.h"

#include <charconv>

#include "DataFiles.h"

namespace nalto {

char* DataFileLineWriter::Room() {
  // Reserves 354 bytes, a 352-character number plus CR LF, so Commit needs no bounds check. With
  // 8192 bytes the flush comes once more than 7838 are used.
  if (kBufferSize - m_nUsed < kDataFileNumberSize + 2) Flush();
  return m_buffer + m_nUsed;
}

void DataFileLineWriter::Commit(std::size_t length) {
  m_nUsed += length;
  m_buffer[m_nUsed++] = '\r';
  m_buffer[m_nUsed++] = '\n';
}

void DataFileLineWriter::Flush() {
  if (m_nUsed != 0) m_stream.write(m_buffer, static_cast<std::streamsize>(m_nUsed));
  m_nUsed = 0;
}

void DataFileLineWriter::Int(std::int32_t value) {
  char* p = Room();
  Commit(static_cast<std::size_t>(std::to_chars(p, p + kDataFileNumberSize, value).ptr - p));
}

void DataFileLineWriter::UInt(std::uint32_t value) {
  char* p = Room();
  Commit(static_cast<std::size_t>(std::to_chars(p, p + kDataFileNumberSize, value).ptr - p));
}

void DataFileLineWriter::HexComma(std::uint32_t value) {
  char* p = Room();
  char* end = std::to_chars(p, p + kDataFileNumberSize, value, 16).ptr;  // lower case
  *end++ = ',';
  Commit(static_cast<std::size_t>(end - p));
}

void DataFileLineWriter::Fixed7(double value) {
  char* p = Room();
  Commit(FormatFixed7(value, p, kDataFileNumberSize));
}

void DataFileLineWriter::Scientific7(double value) {
  char* p = Room();
  Commit(FormatScientific7(value, p, kDataFileNumberSize));
}

void DataFileLineWriter::GramsHeader(std::uint32_t count, double firstX, double lastX, std::int32_t xUnit,
                                     std::int32_t yUnit, std::int32_t resolution) {
  UInt(count);
  Fixed7(firstX);
  Fixed7(lastX);
  Int(xUnit);
  Int(yUnit);
  Int(resolution);
}

std::int32_t DataFileLineWriter::Finish() {
  Flush();
  // A stream's fail state sticks, so this also reports a write that failed in an earlier flush.
  return m_stream.fail() ? -1 : 0;
}

}  // namespace nalto
