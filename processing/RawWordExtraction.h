#pragma once
#include <cstdint>

// Unpacking of raw hardware words. Each 32-bit word holds
//   bits 31-8  a signed 24-bit sample (arithmetic shift right by 8),
//   bits 7-4   a side-channel nibble,
//   bit 3      the side-channel valid bit (set on a value's marker word),
//   bits 2-0   nothing.
// IR and laser samples alternate word by word. A 16-bit side-channel value is
// the nibbles of a marker word (the first word with bit 3 set) and of the
// three words after it, most significant first.
//
// Every function reads only words[0 .. count-1] (or up to the given last
// index), whatever the words contain.
namespace RawWordExtraction {

// Reads the next side-channel value at or after word pos; last is the index
// of the last word of the block (count - 1). Words at indices >= last are
// never read. On success pos is left on the word after the value and true is
// returned. Fails when no marker is found before last or when fewer than five
// words lie from the marker's successor through last; pos then stays where
// the marker search ended. A null words pointer or a negative pos fails
// without reading.
bool ExtractWord(const std::int32_t* words, std::int32_t& pos, std::int32_t last, std::uint32_t& value);

// The same, and the three data words must carry the valid bit as well. When
// one does not, the value is still stored and advanced over, the call fails,
// and "Error: Found Laser Timestamp data without Valid bit set\n" is traced
// unless it was already traced for this scan (lastReportedScan holds the
// scan counter last reported and is updated).
bool ExtractWordValid(const std::int32_t* words, std::int32_t& pos, std::int32_t last, std::uint32_t& value,
                      std::int32_t scanCounter, std::int32_t& lastReportedScan);

// Decodes the encoder stream of count words from word 0 into cumulative
// positions: at most min(capacity, count/4) points. The first two values give
// the first point (their difference, in half counts); every further value g
// adds g/2 whole counts, two odd half counts making one more count. Traces
// "ExtractEncoder(): Pts = %d, Carry Bits = %d, Carries = %d\n". Returns the
// number of points, and firstValue gets the stream's first value (0 when the
// stream holds fewer than two values). Returns -1, reading nothing, when
// words is null with count > 0 or points is null with capacity > 0.
std::int32_t ExtractEncoder(const std::int32_t* words, std::int32_t count, std::int32_t* points,
                            std::int32_t capacity, std::uint32_t& firstValue);

// Samples of the channel whose first word is channelPos: sample i is
// words[channelPos + 2i] >> 8, for i below count/2, below capacity and while
// the word lies inside the block. Writes them to samples and, when asDouble
// is not null, to asDouble as well; zeroCount (optional) gets the number of
// samples that are 0. Returns the number of samples written, or -1 (writing
// nothing) for a negative channel position or a null pointer where samples
// are due.
std::int32_t ExtractChannel(const std::int32_t* words, std::int32_t count, std::int32_t channelPos,
                            std::int32_t* samples, double* asDouble, std::int32_t capacity,
                            std::int32_t* zeroCount = nullptr);

}  // namespace RawWordExtraction
