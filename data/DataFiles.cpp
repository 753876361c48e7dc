/*
 * Moves data objects between memory and files. SaveDataToName and LoadDataFromName check their
 * arguments, open the file and leave the content to the object's own Save or Load. The binary
 * helpers and number conversions below are pieces for such stream operations. A binary read fills
 * the object under its write lock, and each path after a successful lock ends in UnlockWithSize,
 * which sets state and size together.
 */
#include "DataFiles.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "TraceOut.h"

namespace nalto {

// ---- number formats ---------------------------------------------------------

namespace {

// Locale-independent: the files always carry '.' as the decimal point.
std::size_t Format(double value, std::chars_format style, char* text, std::size_t size) {
  // With size 0 there is no room even for the NUL, and size - 1 below would wrap to a huge value.
  if (size == 0) return 0;
  char raw[kDataFileNumberSize];
  auto result = std::to_chars(raw, raw + sizeof raw, value, style, 7);
  std::size_t n = result.ec == std::errc() ? static_cast<std::size_t>(result.ptr - raw) : 0;
  // Text that does not fit is cut, not refused: "1023.0000000" with size 5 becomes "1023".
  n = std::min(n, size - 1);
  std::memcpy(text, raw, n);
  text[n] = '\0';
  return n;
}

}  // namespace

std::size_t FormatFixed7(double value, char* text, std::size_t size) {
  return Format(value, std::chars_format::fixed, text, size);
}

std::size_t FormatScientific7(double value, char* text, std::size_t size) {
  // The exponent carries at least three digits: e+03 becomes e+003.
  char raw[64];
  // Formats into a local buffer first, because the exponent can only be padded once its length is
  // known. 1234.567 gives "1.2345670e+03": 13 characters with 'e' at index 9, so two exponent
  // digits and a pad of 1. "inf" and "nan" contain no 'e' and pass through unpadded.
  std::size_t n = Format(value, std::chars_format::scientific, raw, sizeof raw);
  const char* e = static_cast<const char*>(std::memchr(raw, 'e', n));
  std::size_t pad = 0;
  if (e != nullptr) {
    const std::size_t digits = n - static_cast<std::size_t>(e + 2 - raw);
    if (digits < 3) pad = 3 - digits;
  }
  if (size == 0) return 0;
  std::size_t out = 0;
  auto put = [&](const char* p, std::size_t len) {
    // Keeps one byte free for the NUL across all pieces; once the buffer is full, later pieces
    // copy nothing.
    len = std::min(len, size - 1 - out);
    std::memcpy(text + out, p, len);
    out += len;
  };
  if (pad == 0) {
    put(raw, n);
  } else {
    const std::size_t head = static_cast<std::size_t>(e + 2 - raw);  // through the sign
    put(raw, head);
    put("000", pad);
    put(raw + head, n - head);
  }
  text[out] = '\0';
  return out;
}

std::int32_t TruncateToInt32(double value) {
  if (std::isnan(value)) return 0;
  // The limits are handled before the cast because converting an out-of-range double to an integer
  // is undefined behaviour in C++.
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

std::int32_t TruncateToNonNegInt32(double value) {
  if (!(value > 0.0)) return 0;  // also NaN
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

std::uint32_t TruncateToLow32(double value) {
  if (std::isnan(value)) return 0;
  std::int64_t whole;
  if (value <= -9223372036854775808.0) {
    whole = std::numeric_limits<std::int64_t>::min();
  } else if (value >= 9223372036854775808.0) {
    whole = std::numeric_limits<std::int64_t>::max();
  } else {
    // Going through 64 bits makes larger values wrap instead of clamping at 32 bits: 4294967301.0
    // gives 5 and -1.0 gives 4294967295. Beyond the 64-bit range the clamped value supplies the
    // low bits, so a huge positive value gives 4294967295 and a huge negative one 0.
    whole = static_cast<std::int64_t>(value);
  }
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole));
}

// ---- binary files ---------------------------------------------------------

namespace {

// Only one of the two byte orders calls it.
[[maybe_unused]] void SwapBytes(unsigned char* p, std::size_t count, std::size_t elementSize) {
  for (std::size_t i = 0; i < count; ++i, p += elementSize) std::reverse(p, p + elementSize);
}

}  // namespace

std::int32_t WriteBinaryFile(GenericData& object, std::ostream& stream, const void* data, std::uint32_t count,
                             std::size_t elementSize) {
  if (object.WriteHeader(stream, 0) != 0) return -1;
  // Widened before multiplying, so the product is not confined to 32 bits where size_t is larger.
  const std::size_t bytes = static_cast<std::size_t>(count) * elementSize;
  if (bytes == 0) return stream.fail() ? -1 : 0;
  if constexpr (std::endian::native == std::endian::little) {
    stream.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
  } else {
    // Swaps in a copy so that the caller's elements keep their native order. A chunk holds 512
    // elements of 8 bytes or 1024 of 4.
    unsigned char chunk[4096];
    const auto* src = static_cast<const unsigned char*>(data);
    const std::size_t perChunk = sizeof chunk / elementSize;
    for (std::size_t done = 0; done < count && !stream.fail();) {
      const std::size_t n = std::min<std::size_t>(perChunk, count - done);
      std::memcpy(chunk, src + done * elementSize, n * elementSize);
      SwapBytes(chunk, n, elementSize);
      stream.write(reinterpret_cast<const char*>(chunk), static_cast<std::streamsize>(n * elementSize));
      done += n;
    }
  }
  return stream.fail() ? -1 : 0;
}

std::int32_t ReadBinaryFile(GenericData& object, std::istream& stream) {
  DataFileHeader header;
  if (object.CheckHeader(stream, &header) != 0) return -1;
  if (header.formatVersion != object.GetFormatVersion()) return -1;
  void* data = nullptr;
  if (object.LockForWrite(&data) != 0) return -1;
  // The count comes from the file, and the read below writes directly into the object's memory, so
  // it must be checked against the capacity first.
  if (header.count > object.GetCapacity()) {
    object.UnlockWithSize(DATASTATE_INVALID, 0);
    return -1;
  }
  // The element size is the object's own; the header's is not consulted.
  const auto elementSize = static_cast<std::size_t>(object.GetElementSize());
  const std::size_t bytes = static_cast<std::size_t>(header.count) * elementSize;
  if (bytes != 0) stream.read(static_cast<char*>(data), static_cast<std::streamsize>(bytes));
  // A short read sets the fail bit too, so a file that ends early lands here. Some elements may
  // already be overwritten; size 0 keeps them from counting as data.
  if (stream.fail()) {
    object.UnlockWithSize(DATASTATE_INVALID, 0);
    return -1;
  }
  if constexpr (std::endian::native != std::endian::little) {
    SwapBytes(static_cast<unsigned char*>(data), header.count, elementSize);
  }
  object.UnlockWithSize(DATASTATE_VALID, header.count);
  return 0;
}

// ---- whole files ----------------------------------------------------------

namespace {

bool KnownFormat(std::int32_t format) {
  return format == DATAFILE_BINARY || format == DATAFILE_TEXT || format == DATAFILE_GRAMS;
}

std::ios::openmode ModeFor(std::int32_t format) {
  return format == DATAFILE_BINARY ? std::ios::binary : std::ios::openmode{};
}

}  // namespace

std::int32_t SaveDataToName(GenericData* object, const char* name, std::int32_t format) {
  if (object == nullptr || name == nullptr) return -1;
  // Must come before the open, since trunc would already have emptied an existing file.
  if (!KnownFormat(format)) {
    TraceOut("Error: SaveDataToName(): Unknown file format %d for '%s'\n", format, name);
    return -1;
  }
  std::ofstream file(name, std::ios::out | std::ios::trunc | ModeFor(format));
  if (!file.good()) {
    TraceOut("Error: SaveDataToName(): Unable to create file '%s'\n", name);
    return -1;
  }
  std::int32_t result = object->Save(file, format);
  file.close();
  // Closing writes out what the file buffer still holds, so an error such as a full disk may show
  // only now. A failure already reported by Save keeps its own code.
  if (result == 0 && file.fail()) result = -1;
  if (result != 0) TraceOut("Error: SaveDataToName(): Failed to write file '%s'\n", name);
  return result;
}

std::int32_t LoadDataFromName(GenericData* object, const char* name, std::int32_t format) {
  if (object == nullptr || name == nullptr) return -1;
  if (!KnownFormat(format)) {
    TraceOut("Error: LoadDataFromName(): Unknown file format %d for '%s'\n", format, name);
    return -1;
  }
  std::ifstream file(name, std::ios::in | ModeFor(format));
  if (!file.good()) {
    TraceOut("Error: LoadDataFromName(): Unable to open file '%s'\n", name);
    return -1;
  }
  std::int32_t result = object->Load(file, format);
  if (result != 0) TraceOut("Error: LoadDataFromName(): Failed to read file '%s'\n", name);
  return result;
}

}  // namespace nalto
