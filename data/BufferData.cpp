/*
 * Drives the buffer types from one table: a type id selects a BufferFormat row, which settles the
 * names, the guard slots, the self-test ramp and the form of text and Grams files. The constructor
 * lays out the storage by that row and the destructor checks the guards by it, so both must see
 * the same row for an id. Text and Grams output both pass through PutValues, which turns the row's
 * ValueOut into calls on a line writer.
 */
#include <nalto/BufferData.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <type_traits>

#include "DataFileLineWriter.h"
#include "DataFiles.h"
#include "TestPatterns.h"
#include "TraceOut.h"

namespace nalto {
namespace {

// How a type reads a text file.
enum class TextIn { kIgnored, kSigned, kUnsigned };

// How a text or Grams file writes an element.
enum class ValueOut {
  kNone,         // nothing
  kInt,          // integer element, signed decimal
  kUInt,         // integer element, unsigned decimal
  kHexComma,     // integer element, lower-case hexadecimal and ","
  kTruncated,    // double, TruncateToInt32, signed decimal
  kNonNegative,  // double, TruncateToNonNegInt32, signed decimal
  kLow32,        // double, TruncateToLow32, unsigned decimal
  kScientific,   // double, FormatScientific7
};

constexpr std::int32_t kObjectResolution = -1;

// One buffer data type.
struct BufferFormat {
  std::uint32_t type;
  const char* name;
  const char* shortName;
  const char* guardOwner;  // the class named in the guard traces; null: no guards
  std::int32_t testStep;   // element i of the self-test data is step * i; 0: no check
  TextIn textIn;
  ValueOut textOut;
  ValueOut gramsOut;
  std::int32_t gramsXUnit;
  std::int32_t gramsYUnit;
  std::int32_t gramsResolution;  // kObjectResolution: the object's
};

using enum TextIn;
using enum ValueOut;

// The output ways in a row must suit the element type its class uses: kInt on a double buffer
// compiles but writes no values. Setting or clearing guardOwner changes the memory layout as well
// as the traces.
constexpr BufferFormat kFormats[] = {
    {DATATYPE_RAWHWDATA, "RawHwData", "Raw", nullptr, 0, kUnsigned, kHexComma, kUInt, 1, 1, 4},
    {DATATYPE_RAWIGRAM, "RawIgram", "RawIgm", nullptr, 3, kSigned, kInt, kInt, 0, 4, kObjectResolution},
    {DATATYPE_RAWLASER, "Laser", "Las", "RawLaser", 6, kIgnored, kInt, kInt, 0, 4, kObjectResolution},
    {DATATYPE_RAWENCODER, "Encoder", "Enc", "RawEncoder", 0, kIgnored, kInt, kUInt, 0, 4, kObjectResolution},
    {DATATYPE_VELCURVE, "VelCurve", "Vel", "VelCurve", 0, kSigned, kInt, kInt, 0, 0, kObjectResolution},
    {DATATYPE_IGRAM, "Igram", "Igm", "Igram", 6, kIgnored, kTruncated, kScientific, 22, 1, kObjectResolution},
    {DATATYPE_SBEAM, "SBeam", "Sbm", nullptr, 3, kIgnored, kNonNegative, kScientific, 1, 130,
     kObjectResolution},
    {DATATYPE_MINISBEAM, "MiniSBeam", "MiniSbm", nullptr, 0, kIgnored, kNonNegative, kScientific, 1, 130,
     kObjectResolution},
    // Grams y-unit 2 for absorbance; Spectrum::WriteGrams picks it by the
    // spectrum kind.
    {DATATYPE_SPECTRUM, "Spectrum", "Spec", nullptr, 0, kUnsigned, kLow32, kScientific, 1, 2,
     kObjectResolution},
    {DATATYPE_SCANINFO, "ScanInfo", "SInf", "ScanInfo", 0, kIgnored, kNone, kNone, 1, 1, 4},
};

// For a type the table lacks: plain elements, no files beyond binary.
constexpr BufferFormat kUnknownFormat = {0, "BufferData",     "Buf", nullptr, 0, kIgnored, kNone, kNone, 0,
                                         0, kObjectResolution};

// The reference is to static constant data, so it stays valid and the same id gives the same row
// at each call.
const BufferFormat& FormatOf(std::uint32_t type) {
  for (const BufferFormat& f : kFormats) {
    if (f.type == type) return f;
  }
  return kUnknownFormat;
}

// Counts slots, not usable elements: a guarded buffer of capacity 100 has 102, with guards in
// slots 0 and 101 and data in 1 to 100.
std::size_t SlotCount(std::uint32_t capacity, const BufferFormat& f) {
  return static_cast<std::size_t>(capacity) + (f.guardOwner != nullptr ? 2 : 0);
}

// Copied out because the slot may be a double, which must not be read through an integer pointer.
// Of an 8-byte slot only the first four bytes are compared.
bool GuardIntact(const void* slot) {
  std::uint32_t word;
  std::memcpy(&word, slot, sizeof word);
  return word == DATA_GUARD_WORD;
}

template <class E, class Put>
void PutEach(const E* d, std::uint32_t n, Put put) {
  for (std::uint32_t i = 0; i < n; ++i) put(d[i]);
}

// Writes the n elements one a line as `how` says (a way that does not suit
// the element type writes nothing).
template <class E>
void PutValues(DataFileLineWriter& lines, ValueOut how, const E* d, std::uint32_t n) {
  // Decided at compile time, so the truncating calls are not built for integer elements, nor the
  // integer ones for doubles.
  if constexpr (std::is_integral_v<E>) {
    switch (how) {
      case kInt:
        // The cast reinterprets unsigned elements: 0xFFFFFFFF is written as -1 here, but as
        // 4294967295 under kUInt.
        PutEach(d, n, [&](E v) { lines.Int(static_cast<std::int32_t>(v)); });
        return;
      case kUInt:
        PutEach(d, n, [&](E v) { lines.UInt(static_cast<std::uint32_t>(v)); });
        return;
      case kHexComma:
        PutEach(d, n, [&](E v) { lines.HexComma(static_cast<std::uint32_t>(v)); });
        return;
      default:
        return;
    }
  } else {
    switch (how) {
      case kTruncated:
        PutEach(d, n, [&](E v) { lines.Int(TruncateToInt32(v)); });
        return;
      case kNonNegative:
        PutEach(d, n, [&](E v) { lines.Int(TruncateToNonNegInt32(v)); });
        return;
      case kLow32:
        PutEach(d, n, [&](E v) { lines.UInt(TruncateToLow32(v)); });
        return;
      case kScientific:
        PutEach(d, n, [&](E v) { lines.Scientific7(v); });
        return;
      default:
        return;
    }
  }
}

}  // namespace
}  // namespace nalto

using namespace nalto;

// A negative capacity counts as 0. The slot array is sized from m_nCapacity, and members are
// initialized in declaration order, so the class must declare m_nCapacity before m_pSlots. The
// trailing () zeroes the slots.
template <class E>
BufferData<E>::BufferData(std::uint32_t typeId, std::int32_t capacity)
    : m_nCapacity(static_cast<std::uint32_t>(std::max(capacity, 0))),
      m_nType(typeId),
      m_pSlots(new E[SlotCount(m_nCapacity, FormatOf(typeId))]()) {
  static_assert(sizeof(E) >= sizeof DATA_GUARD_WORD, "a guard slot holds a 32-bit guard word");
  if (FormatOf(typeId).guardOwner != nullptr) {
    std::memcpy(&m_pSlots[0], &DATA_GUARD_WORD, sizeof DATA_GUARD_WORD);
    std::memcpy(&m_pSlots[static_cast<std::size_t>(m_nCapacity) + 1], &DATA_GUARD_WORD,
                sizeof DATA_GUARD_WORD);
    // Element 0 of the data is slot 1, which puts a guard directly before the first element and
    // directly after the last.
    SetDataPtr(m_pSlots.get() + 1);
  } else {
    SetDataPtr(m_pSlots.get());
  }
}

// A write that ran over an end is reported only now, possibly long after it happened, and only if
// it changed a guard word; one that jumped past the guard goes unnoticed.
template <class E>
BufferData<E>::~BufferData() {
  const char* owner = FormatOf(m_nType).guardOwner;
  if (owner == nullptr) return;
  if (!GuardIntact(&m_pSlots[0])) TraceOut("%s: Data buffer corrupted at start\n", owner);
  if (!GuardIntact(&m_pSlots[static_cast<std::size_t>(m_nCapacity) + 1])) {
    TraceOut("%s: Data buffer corrupted at end\n", owner);
  }
}

template <class E>
std::uint32_t BufferData<E>::GetType() {
  return m_nType;
}

template <class E>
const char* BufferData<E>::GetName() {
  return FormatOf(m_nType).name;
}

template <class E>
const char* BufferData<E>::GetShortName() {
  return FormatOf(m_nType).shortName;
}

template <class E>
std::int32_t BufferData<E>::GetFormatVersion() {
  return 1;
}

template <class E>
std::int32_t BufferData<E>::GetElementSize() {
  return sizeof(E);
}

// In elements and without the guard slots, so it can be used as a limit for writing.
template <class E>
std::uint32_t BufferData<E>::GetCapacity() {
  return m_nCapacity;
}

// With step 3 the expected data is 0, 3, 6, 9 and so on. Types with step 0 pass without a look at
// their data, and false can also mean that the data lock was not obtained.
template <class E>
bool BufferData<E>::CheckTestPattern() {
  const std::int32_t step = FormatOf(m_nType).testStep;
  if (step == 0) return true;
  if (LockData() != 0) return false;
  const bool ok = FollowsTestRamp(Elements(), GetSize(), step);
  UnlockData();
  return ok;
}

// Whether numbers are read as signed or unsigned comes from the table, not from E. Types that
// ignore text return 0 with the stream unread, so 0 does not prove that data arrived.
template <class E>
std::int32_t BufferData<E>::ReadText(std::istream& stream) {
  switch (FormatOf(m_nType).textIn) {
    case kSigned:
      return ReadTextNumbers<std::int32_t, E>(*this, stream);
    case kUnsigned:
      return ReadTextNumbers<std::uint32_t, E>(*this, stream);
    default:
      return 0;
  }
}

template <class E>
std::int32_t BufferData<E>::WriteText(std::ostream& stream) {
  DataFileLineWriter lines(stream);
  PutValues(lines, FormatOf(m_nType).textOut, Elements(), GetSize());
  return lines.Finish();
}

template <class E>
std::int32_t BufferData<E>::ReadBinary(std::istream& stream) {
  return ReadBinaryFile(*this, stream);
}

template <class E>
std::int32_t BufferData<E>::WriteBinary(std::ostream& stream) {
  return WriteBinaryFile(*this, stream, Elements(), GetSize(), sizeof(E));
}

// Grams files are only written: this fails without touching the stream.
template <class E>
std::int32_t BufferData<E>::ReadGrams(std::istream&) {
  return -1;
}

template <class E>
std::int32_t BufferData<E>::WriteGrams(std::ostream& stream) {
  const std::uint32_t n = GetSize();
  // The x axis is the element index, so 100 elements run from 0 to 99. The subtraction is done in
  // double: an empty buffer gives -1, where unsigned arithmetic would wrap to 4294967295.
  return WriteGramsFile(stream, n, 0.0, static_cast<double>(n) - 1.0, kTypeYUnit);
}

// The caller chooses count and the x range; count must not exceed the elements present, because
// PutValues reads that many unchecked. Passing kTypeYUnit takes the unit from the table, 130 for
// an SBeam, and another value replaces it.
template <class E>
std::int32_t BufferData<E>::WriteGramsFile(std::ostream& stream, std::uint32_t count, double firstX,
                                           double lastX, std::int32_t yUnit) {
  const BufferFormat& f = FormatOf(m_nType);
  const std::int32_t resolution =
      f.gramsResolution == kObjectResolution ? GetResolution() : f.gramsResolution;
  DataFileLineWriter lines(stream);
  lines.GramsHeader(count, firstX, lastX, f.gramsXUnit, yUnit == kTypeYUnit ? f.gramsYUnit : yUnit,
                    resolution);
  PutValues(lines, f.gramsOut, Elements(), count);
  return lines.Finish();
}

// The member bodies are visible only in this source file, so a further element type needs its own
// line here or its users will not link.
template class BufferData<std::int32_t>;
template class BufferData<std::uint32_t>;
template class BufferData<double>;
