#pragma once
#include <cstdint>
#include <iosfwd>
#include <memory>

#include <nalto/GenericData.h>
#include <nalto/NaltoExport.h>

// Base of the data objects that hold one buffer of elements of type E
// (std::int32_t, std::uint32_t or double): RawHwData, RawIgram, RawLaser,
// RawEncoder, VelCurve, Igram, ScanInfo, and through EvenXAxisData SBeam,
// MiniSBeam and Spectrum.
//
// The buffer holds the capacity's elements, zeroed. Everything a type's
// data object does alike with it follows from its type ID: the names, the
// element size, the self-test check and the data files.
//
// - Names: GetName / GetShortName, e.g. "RawIgram" / "RawIgm".
// - Format version 1; element size sizeof(E).
// - CheckTestPattern: for RawIgram and SBeam true when element i equals
//   3 * i for every element, for RawLaser and Igram 6 * i (under the data
//   lock); always true for the other types.
// - Binary files (format 1): the 64-byte header and the elements (see
//   DataFileHeader); every type reads back what it writes.
// - Text files (format 2), one value per line: RawIgram, RawLaser,
//   RawEncoder and VelCurve their elements as signed decimals, RawHwData as
//   lower-case hexadecimal words each followed by "," (not readable back),
//   Igram its values truncated toward zero, SBeam and MiniSBeam theirs
//   clamped to 0 .. 2147483647, Spectrum the low 32 bits of each value
//   truncated to 64 bits (unsigned); ScanInfo writes nothing. RawIgram and
//   VelCurve read signed decimals, RawHwData and Spectrum unsigned ones (a
//   number ended by the end of the stream is dropped; a token that is not a
//   number, or one number more than the capacity: size = the count read,
//   DataState invalid, -2); the other types ignore a text file (0, nothing
//   read).
// - Grams files (format 3): six header lines (count, first x, last x,
//   x-unit, y-unit, resolution), then one value per line: the integer
//   types' elements in decimal (RawEncoder's and RawHwData's unsigned),
//   the doubles in scientific notation (seven decimals, three exponent
//   digits); ScanInfo the header alone. The x axis is 0 .. count - 1
//   except for SBeam and Spectrum (their x range); the resolution is the
//   object's except for RawHwData and ScanInfo (4). Only SBeam reads a
//   Grams file; the others give -1.
// - RawLaser, RawEncoder, VelCurve, Igram and ScanInfo frame the buffer
//   with guard words and trace a damaged one at destruction
//   ("<class>: Data buffer corrupted at start" / "... at end").
template <class E>
class NALTO_API BufferData : public GenericData {
 public:
  std::uint32_t GetType() override;
  const char* GetName() override;
  const char* GetShortName() override;
  std::int32_t GetFormatVersion() override;
  bool CheckTestPattern() override;
  std::int32_t GetElementSize() override;
  std::uint32_t GetCapacity() override;
  std::int32_t ReadText(std::istream& stream) override;
  std::int32_t WriteText(std::ostream& stream) override;
  std::int32_t ReadBinary(std::istream& stream) override;
  std::int32_t WriteBinary(std::ostream& stream) override;
  std::int32_t ReadGrams(std::istream& stream) override;
  std::int32_t WriteGrams(std::ostream& stream) override;

 protected:
  // typeId: one of the DATATYPE_* of the types above; a negative capacity
  // counts as 0.
  BufferData(std::uint32_t typeId, std::int32_t capacity);
  ~BufferData() override;

  E* Elements() const { return static_cast<E*>(GetDataPtr()); }
  // A Grams file of `count` elements on the x range firstX .. lastX with
  // the given y-unit code, kTypeYUnit for the type's own (the other header
  // lines from the type).
  static constexpr std::int32_t kTypeYUnit = -1;
  std::int32_t WriteGramsFile(std::ostream& stream, std::uint32_t count, double firstX, double lastX,
                              std::int32_t yUnit);

 private:
  const std::uint32_t m_nCapacity;
  const std::uint32_t m_nType;
  // The elements, with one guard slot before and after them for the
  // guarded types.
  const std::unique_ptr<E[]> m_pSlots;
};

extern template class BufferData<std::int32_t>;
extern template class BufferData<std::uint32_t>;
extern template class BufferData<double>;
