#pragma once
#include <cstddef>
#include <cstdint>
#include <istream>
#include <locale>
#include <ostream>

#include <nalto/DataTypes.h>
#include <nalto/GenericData.h>

namespace nalto {

// Data object files.
//
// Format 1 (binary): the 64-byte header of GenericData::WriteHeader, then
// the elements, little-endian. Format 2 (text): one value per line. Format 3
// (Grams text): six header lines (count, first x, last x, x-unit, y-unit,
// resolution), then one value per line. Text lines always end in CR LF;
// readers accept LF as well.

// Writes the object to the named file (created or truncated) in the given
// format. 0; -1 for a null object or name, an unknown format (the file is
// then left alone), a file that cannot be created, or when writing fails.
std::int32_t SaveDataToName(GenericData* object, const char* name, std::int32_t format);

// Reads the object from the named file in the given format. 0; -1 for a
// null object or name, an unknown format or a file that cannot be opened;
// otherwise the result of the object's Load (negative when the file's
// content could not be read; the object then tells how far it got).
std::int32_t LoadDataFromName(GenericData* object, const char* name, std::int32_t format);

// ---- Building blocks of the per-type stream operations ----------------------

// Number formats of the text files. Each writes a NUL-terminated text of at
// most size - 1 characters and returns its length.
//   fixed:      7 decimals, "0.0000000", "1023.0000000"
//   scientific: 7 decimals and a signed exponent of at least three digits,
//               "1.2345670e+003", "-5.0000000e-010"
// Infinities and NaN are written as "inf", "-inf", "nan" ("-nan").
constexpr std::size_t kDataFileNumberSize = 352;  // enough for any double in either format
std::size_t FormatFixed7(double value, char* text, std::size_t size);
std::size_t FormatScientific7(double value, char* text, std::size_t size);

// Conversions of the integer text files. Out-of-range values are clamped to
// the target range and NaN gives 0.
std::int32_t TruncateToInt32(double value);        // toward zero
std::int32_t TruncateToNonNegInt32(double value);  // toward zero, clamped to 0 .. 2147483647
std::uint32_t TruncateToLow32(double value);       // low 32 bits of the value truncated to 64 bits

// Writes the object's binary file: its header (count = GetSize) and `count`
// elements of `elementSize` bytes (4 or 8) from `data`, little-endian.
// 0, or -1 when the stream failed.
std::int32_t WriteBinaryFile(GenericData& object, std::ostream& stream, const void* data, std::uint32_t count,
                             std::size_t elementSize);

// Reads a binary file into the object:
//  - a header that is not the object's (CheckHeader) or of another format
//    version, or a failed write access: -1, the object unchanged;
//  - more elements than the capacity, or a file that ends early: size 0,
//    DataState invalid, -1;
//  - otherwise size = the header's count, DataState valid, 0.
std::int32_t ReadBinaryFile(GenericData& object, std::istream& stream);

// Runs fn() with the stream reading numbers in the classic locale (the
// files' '.' decimal point whatever the application's locale) and restores
// the stream's own locale afterwards.
template <class Fn>
auto WithClassicNumbers(std::ios_base& stream, Fn fn) {
  const std::locale previous = stream.imbue(std::locale::classic());
  auto result = fn();
  stream.imbue(previous);
  return result;
}

// ReadTextNumbers in the stream's own locale.
template <class Parsed, class Stored>
std::int32_t ReadTextNumbersAsIs(GenericData& object, std::istream& stream) {
  void* data = nullptr;
  if (object.LockForWrite(&data) != 0) return -1;
  Stored* out = static_cast<Stored*>(data);
  const std::uint32_t capacity = object.GetCapacity();
  std::uint32_t count = 0;
  if (stream.good()) {
    for (;;) {
      Parsed value{};
      stream >> value;
      if (stream.eof()) break;
      if (stream.fail()) {
        object.UnlockWithSize(DATASTATE_INVALID, count);
        return -2;
      }
      if (count == capacity) {
        object.UnlockWithSize(DATASTATE_INVALID, capacity);
        return -2;
      }
      out[count++] = static_cast<Stored>(value);
    }
  }
  object.UnlockWithSize(DATASTATE_VALID, count);
  return 0;
}

// Reads whitespace-separated decimal numbers (as Parsed) into the object's
// elements (as Stored). A number is stored only when something follows it
// (a number ended by the end of the stream is dropped). A token that is
// not a number or one number more than the capacity: size = the count read,
// DataState invalid, -2. Otherwise size = the count, DataState valid, 0.
// A failed write access: -1.
template <class Parsed, class Stored>
std::int32_t ReadTextNumbers(GenericData& object, std::istream& stream) {
  return WithClassicNumbers(stream, [&] { return ReadTextNumbersAsIs<Parsed, Stored>(object, stream); });
}

}  // namespace nalto
