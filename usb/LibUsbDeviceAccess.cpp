/*
 * Finds USB devices by vendor, product and interface class and moves bulk data to and from them
 * through libusb. Enumerate returns port-based paths; Open scans the bus again for the path it is
 * given, claims the interface and returns a handle. The handle's reads and writes share one
 * transfer routine, which returns a byte count or a negative errno code. The libusb context is
 * created on first use and shared with the handles, so they must be destroyed before the access
 * object, whose destructor ends it.
 */
#include "LibUsbDeviceAccess.h"

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace nalto {

namespace {

// Errors without a case of their own become -EIO.
int ToErrno(int libusbError) {
  switch (libusbError) {
    case LIBUSB_ERROR_TIMEOUT:
      return -ETIMEDOUT;
    case LIBUSB_ERROR_PIPE:
      return -EPIPE;
    case LIBUSB_ERROR_NO_DEVICE:
      return -ENODEV;
    case LIBUSB_ERROR_BUSY:
      return -EBUSY;
    case LIBUSB_ERROR_ACCESS:
      return -EACCES;
    case LIBUSB_ERROR_NOT_FOUND:
      return -ENOENT;
    case LIBUSB_ERROR_OVERFLOW:
      return -EOVERFLOW;
    case LIBUSB_ERROR_INTERRUPTED:
      return -ECANCELED;
    case LIBUSB_ERROR_NO_MEM:
      return -ENOMEM;
    default:
      return -EIO;
  }
}

// Names a device by its place on the bus, not by its address, which can change when it is plugged
// in again. Bus 1 with ports 2 and 4 gives usb:1-2.4; a device without port numbers, such as a
// root hub, gives usb:1-0.
std::string PathOf(libusb_device* dev) {
  std::uint8_t ports[8];
  int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  std::string path = "usb:" + std::to_string(libusb_get_bus_number(dev)) + "-";
  if (n <= 0) return path + "0";
  for (int i = 0; i < n; ++i) {
    if (i) path += '.';
    path += std::to_string(ports[i]);
  }
  return path;
}

struct InterfaceInfo {
  int number = -1;
  std::uint8_t in = 0, out = 0;
  std::uint16_t inPacket = 0, outPacket = 0;
};

// The vendor-specific interface with a bulk IN and OUT endpoint, if any.
InterfaceInfo FindInterface(libusb_device* dev, std::uint8_t interfaceClass) {
  InterfaceInfo info;
  libusb_config_descriptor* cfg = nullptr;
  // An unconfigured device has no active configuration, so its first one is tried instead.
  if (libusb_get_active_config_descriptor(dev, &cfg) != 0 && libusb_get_config_descriptor(dev, 0, &cfg) != 0)
    return info;
  for (int i = 0; i < cfg->bNumInterfaces && info.number < 0; ++i) {
    const libusb_interface& itf = cfg->interface[i];
    for (int a = 0; a < itf.num_altsetting && info.number < 0; ++a) {
      const libusb_interface_descriptor& d = itf.altsetting[a];
      if (d.bInterfaceClass != interfaceClass) continue;
      // A fresh candidate for each alternate setting keeps endpoints of two settings from being
      // paired.
      InterfaceInfo cand;
      for (int e = 0; e < d.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = d.endpoint[e];
        if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
          // The first bulk endpoint in each direction wins.
          if (!cand.in) cand.in = ep.bEndpointAddress, cand.inPacket = ep.wMaxPacketSize;
        } else if (!cand.out) {
          cand.out = ep.bEndpointAddress, cand.outPacket = ep.wMaxPacketSize;
        }
      }
      if (cand.in && cand.out) {
        cand.number = d.bInterfaceNumber;
        info = cand;
      }
    }
  }
  libusb_free_config_descriptor(cfg);
  return info;
}

class LibUsbDeviceHandle : public UsbDeviceHandle {
 public:
  LibUsbDeviceHandle(libusb_context* ctx, libusb_device_handle* h, const InterfaceInfo& info,
                     std::string path, int speed)
      : m_pContext(ctx), m_pHandle(h), m_Info(info), m_szPath(std::move(path)), m_nSpeed(speed) {}
  ~LibUsbDeviceHandle() override {
    libusb_release_interface(m_pHandle, m_Info.number);
    libusb_close(m_pHandle);
  }

  long BulkWrite(const std::uint8_t* data, std::size_t size, std::uint32_t timeoutMs) override {
    // libusb takes a non-const buffer for both directions; an OUT transfer just reads it.
    return Transfer(m_Info.out, const_cast<std::uint8_t*>(data), size, timeoutMs);
  }
  long BulkRead(std::uint8_t* buffer, std::size_t size, std::uint32_t timeoutMs) override {
    return Transfer(m_Info.in, buffer, size, timeoutMs);
  }
  std::uint16_t InPacketSize() override { return m_Info.inPacket; }
  std::uint16_t OutPacketSize() override { return m_Info.outPacket; }
  int Speed() override { return m_nSpeed; }
  int ClearHalt(bool in) override {
    return ToErrno(libusb_clear_halt(m_pHandle, in ? m_Info.in : m_Info.out));
  }
  void Flush() override {
    // Whatever the device still had queued for an earlier host is dropped.
    std::uint8_t scratch[512];
    // Stops at the first result that is not positive: 10 ms without data, an empty packet, an
    // error or a cancelled handle.
    while (Transfer(m_Info.in, scratch, sizeof scratch, 10) > 0) {
    }
  }
  void Cancel() override { m_bCancelled.store(true); }
  std::string Path() override { return m_szPath; }

 private:
  struct Done {
    // Atomic because another thread handling events on the shared context may run the callback.
    std::atomic<int> completed{0};
  };
  static void LIBUSB_CALL OnDone(libusb_transfer* t) { static_cast<Done*>(t->user_data)->completed.store(1); }

  // An asynchronous transfer waited for in short slices, so that Cancel
  // ends it within a fraction of a second however long its time-out is.
  long Transfer(std::uint8_t endpoint, std::uint8_t* data, std::size_t size, std::uint32_t timeoutMs) {
    // Nothing resets the flag, so a cancelled handle refuses each later transfer.
    if (m_bCancelled.load()) return -ECANCELED;
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (!t) return -ENOMEM;
    // The callback writes to this local, so once the transfer is submitted the function must not
    // return before the callback has run.
    Done done;
    libusb_fill_bulk_transfer(t, m_pHandle, endpoint, data, static_cast<int>(size), &OnDone, &done,
                              timeoutMs);
    int r = libusb_submit_transfer(t);
    if (r != 0) {
      // A transfer that was not accepted gets no callback, so it can be freed here.
      libusb_free_transfer(t);
      return ToErrno(r);
    }
    bool cancelSent = false;
    while (!done.completed.load()) {
      if (m_bCancelled.load() && !cancelSent) {
        // Cancelling is a request: the loop goes on until the callback reports the end, since
        // libusb may use the buffer and the transfer until then.
        libusb_cancel_transfer(t);
        cancelSent = true;
      }
      // Each wait is limited to 100 ms, so the loop soon looks at the cancel flag again.
      timeval tv{0, 100000};
      int c = 0;
      libusb_handle_events_timeout_completed(m_pContext, &tv, &c);
    }
    long result;
    switch (t->status) {
      case LIBUSB_TRANSFER_COMPLETED:
        result = t->actual_length;
        break;
      case LIBUSB_TRANSFER_TIMED_OUT:
        result = -ETIMEDOUT;
        break;
      case LIBUSB_TRANSFER_CANCELLED:
        result = -ECANCELED;
        break;
      case LIBUSB_TRANSFER_STALL:
        result = -EPIPE;
        break;
      case LIBUSB_TRANSFER_NO_DEVICE:
        result = -ENODEV;
        break;
      case LIBUSB_TRANSFER_OVERFLOW:
        result = -EOVERFLOW;
        break;
      default:
        result = -EIO;
        break;
    }
    libusb_free_transfer(t);
    return result;
  }

  libusb_context* m_pContext;
  libusb_device_handle* m_pHandle;
  InterfaceInfo m_Info;
  std::string m_szPath;
  int m_nSpeed;
  std::atomic<bool> m_bCancelled{false};
};

// Ranks speeds from 1 (low) to 4 (both SuperSpeed values); 0 stands for a speed not listed here.
int SpeedOf(libusb_device* dev) {
  switch (libusb_get_device_speed(dev)) {
    case LIBUSB_SPEED_LOW:
      return 1;
    case LIBUSB_SPEED_FULL:
      return 2;
    case LIBUSB_SPEED_HIGH:
      return 3;
    case LIBUSB_SPEED_SUPER:
    case LIBUSB_SPEED_SUPER_PLUS:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

LibUsbDeviceAccess::LibUsbDeviceAccess(const UsbSettings& settings) : m_Settings(settings) {}

LibUsbDeviceAccess::~LibUsbDeviceAccess() {
  if (m_pContext) libusb_exit(m_pContext);
}

libusb_context* LibUsbDeviceAccess::Context() {
  std::lock_guard<std::mutex> g(m_Lock);
  if (!m_bInitTried) {
    // Set before the attempt, so a failed libusb_init is not repeated and later calls get null.
    m_bInitTried = true;
    if (libusb_init(&m_pContext) != 0) m_pContext = nullptr;
  }
  return m_pContext;
}

std::vector<std::string> LibUsbDeviceAccess::Enumerate() {
  std::vector<std::string> paths;
  libusb_context* ctx = Context();
  if (!ctx) return paths;
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
    if (d.idVendor != m_Settings.vendorId || d.idProduct != m_Settings.productId) continue;
    InterfaceInfo info = FindInterface(list[i], m_Settings.interfaceClass);
    if (info.number < 0) continue;
    // A device another process has claimed is not offered.
    libusb_device_handle* h = nullptr;
    if (libusb_open(list[i], &h) != 0) continue;
    // The claim is a trial, undone at once. Another process can still take the device before Open
    // makes its own claim.
    bool free = libusb_claim_interface(h, info.number) == 0;
    if (free) libusb_release_interface(h, info.number);
    libusb_close(h);
    if (free) paths.push_back(PathOf(list[i]));
  }
  if (list) libusb_free_device_list(list, 1);
  return paths;
}

std::unique_ptr<UsbDeviceHandle> LibUsbDeviceAccess::Open(const std::string& path, int* error) {
  int err = -ENOENT;
  std::unique_ptr<UsbDeviceHandle> result;
  libusb_context* ctx = Context();
  libusb_device** list = nullptr;
  // Without a context the loop is skipped and the error is -ENOENT, as for a path that is not
  // found.
  ssize_t n = ctx ? libusb_get_device_list(ctx, &list) : 0;
  for (ssize_t i = 0; i < n && !result; ++i) {
    if (PathOf(list[i]) != path) continue;
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != m_Settings.vendorId ||
        d.idProduct != m_Settings.productId)
      continue;
    InterfaceInfo info = FindInterface(list[i], m_Settings.interfaceClass);
    if (info.number < 0) continue;
    libusb_device_handle* h = nullptr;
    int r = libusb_open(list[i], &h);
    if (r != 0) {
      err = ToErrno(r);
      break;
    }
    // Must come before the claim, which then detaches a kernel driver bound to the interface;
    // releasing attaches it again. The result is ignored, as some platforms lack this.
    libusb_set_auto_detach_kernel_driver(h, 1);
    r = libusb_claim_interface(h, info.number);
    if (r != 0) {
      err = ToErrno(r);
      libusb_close(h);
      break;
    }
    result = std::make_unique<LibUsbDeviceHandle>(ctx, h, info, path, SpeedOf(list[i]));
  }
  // Drops the list's device references; an open handle keeps its own.
  if (list) libusb_free_device_list(list, 1);
  if (!result && error) *error = err;
  return result;
}

}  // namespace nalto
