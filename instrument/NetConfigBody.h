#pragma once
#include <cstddef>
#include <cstdint>

#include <nalto/SettingsRecords.h>

namespace nalto {

// The body of the instrument's network configuration messages: five
// sections in the order network settings, first and second address
// settings, Wi-Fi security, Wi-Fi enterprise security; each a length byte
// followed by that many bytes (0 for a section that is absent). 32-bit
// numbers are big-endian on the wire; text and byte fields are copied as
// they are.
class NetConfigBody {
 public:
  static constexpr std::size_t kSections = 5;
  // Bytes of a whole body as the write message carries it.
  static constexpr std::size_t kSize = 512;

  // The sections' records; a null pointer skips (parse) or sends an empty
  // section (build).
  struct Records {
    void* section[kSections];
  };
  struct ConstRecords {
    const void* section[kSections];
  };

  // Reads a body the instrument sent. The whole body is checked first: a
  // section that runs past the end gives -1 and no record is touched. A
  // section longer than its record fills the record and its rest is
  // skipped; a shorter one fills the fields wholly present and zeroes the
  // others. 0 on success.
  static std::int32_t Parse(const std::uint8_t* body, std::size_t length, const Records& records);
  // Writes a whole body (kSize bytes, zero-filled behind the sections).
  static void Build(const ConstRecords& records, std::uint8_t (&body)[kSize]);
  // Bytes of a section's record.
  static std::size_t SectionSize(std::size_t section);
};

}  // namespace nalto
