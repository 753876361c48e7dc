#pragma once
#include <string>

namespace nalto {

// The attached USB instruments, each with the display name it reports
// ("Unknown" when it reports none): every candidate of the USB library is
// opened and asked for its name; one that does not answer is left out. An
// instrument this process already has open is listed with the name it gave
// last (it is not opened a second time).
class UsbDeviceLister {
 public:
  // *count, and *devices = null or a zero-filled block of ConnectedDeviceRec
  // records that the caller frees with free(); true when one was kept.
  static bool List(int* count, void** devices);
  // Number of attached instruments, without probing them.
  static int Count();
  // The display name in a mmGETHWVAL reply, or empty (bounded by the reply
  // and by the record's 260 characters).
  static std::string NameFromReply(const unsigned char* reply, std::size_t size);
};

}  // namespace nalto
