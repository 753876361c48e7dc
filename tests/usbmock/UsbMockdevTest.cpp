// The real libusb path of the USB library against an emulated device: the
// kernel's USB file system is played by umockdev (this program runs under
// umockdev-wrapper), and its ioctls reach a simulated instrument.
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "SimFirmwareRig.h"
#include "LibUsbDeviceAccess.h"
#include "UsbPlatform.h"
#include "naltousb/NaltoUsb.h"

using namespace nalto;

namespace {

// Answers the usbfs ioctls of one device from a simulated instrument.
class UsbfsDevice {
 public:
  explicit UsbfsDevice(std::shared_ptr<SimUsbInstrument> instrument) : m_pInstrument(std::move(instrument)) {}

  // GLib hands back the pointer given to g_signal_connect as self. That object must live until the
  // handler is detached from the testbed.
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<UsbfsDevice*>(self)->Handle(client);
  }

 private:
  // A transfer between its submit and its reap. The submit takes a reference on urb alone, and the
  // reap drops it.
  struct Urb {
    UMockdevIoctlData* urb;
    UMockdevIoctlData* buffer;
  };

  // One lock covers the whole call, so the two queues and the instrument are used by one ioctl at
  // a time. Every branch completes the client and returns TRUE, which tells umockdev that the
  // request was handled.
  gboolean Handle(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> g(m_Lock);
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        // With these capabilities libusb submits a bulk transfer as one URB. Without them it would
        // cut it into 16 KB pieces, and a 32,767-byte chunk would no longer appear as a single
        // write.
        guint32 caps = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        UMockdevIoctlData* c = umockdev_ioctl_data_resolve(arg, 0, sizeof caps, nullptr);
        std::memcpy(c->data, &caps, sizeof caps);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_GETDRIVER:
      case USBDEVFS_IOCTL:
        // No kernel driver is bound to the interface.
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return TRUE;
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_SETINTERFACE:
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESET:
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_SUBMITURB: {
        UMockdevIoctlData* u = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(u->data);
        // The URB holds a pointer into the client's memory. Resolving it with the URB's own length
        // brings in exactly the buffer that belongs to this transfer.
        UMockdevIoctlData* b = umockdev_ioctl_data_resolve(u, offsetof(usbdevfs_urb, buffer),
                                                           static_cast<gsize>(urb->buffer_length), nullptr);
        // Keeps the URB's data alive after this ioctl completes, since it is needed until the
        // reap.
        umockdev_ioctl_data_ref(u);
        // Bit 0x80 of the endpoint address marks the direction to the host. Such a transfer waits
        // in m_In for the instrument to have data, while a write is carried out at once and only
        // its result waits.
        if (urb->endpoint & 0x80) {
          m_In.push_back({u, b});
        } else {
          long n = m_pInstrument->HostWriteTo(3, b->data, static_cast<std::size_t>(urb->buffer_length));
          urb->actual_length = n < 0 ? 0 : static_cast<int>(n);
          // A failed write is reported in the URB's status when it is reaped; the submit itself
          // still succeeds.
          urb->status = n < 0 ? static_cast<int>(n) : 0;
          m_Done.push_back({u, b});
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_DISCARDURB: {
        gulong addr = 0;
        // The argument holds the client's address of the URB to cancel, which is compared with the
        // client address of each waiting one.
        std::memcpy(&addr, arg->data,
                    std::min<std::size_t>(sizeof addr, static_cast<std::size_t>(arg->data_len)));
        for (auto it = m_In.begin(); it != m_In.end(); ++it) {
          if (it->urb->client_addr != addr) continue;
          auto* urb = reinterpret_cast<usbdevfs_urb*>(it->urb->data);
          // A cancelled URB is not dropped but moved to the finished ones: libusb counts a
          // transfer as over only when its URB has been reaped, here with -ENOENT.
          urb->status = -ENOENT;
          urb->actual_length = 0;
          m_Done.push_back(*it);
          m_In.erase(it);
          umockdev_ioctl_client_complete(client, 0, 0);
          return TRUE;
        }
        // Only reads can still be waiting. A write was finished at its submit, so an attempt to
        // cancel it ends here.
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
      }
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        // Finished transfers are handed out first. Only when there are none is the oldest read
        // tried, with a short time-out because the lock is held; on -ETIMEDOUT it keeps its place
        // at the front of the queue.
        if (m_Done.empty() && !m_In.empty()) {
          // An IN transfer completes once the device has sent something.
          Urb& in = m_In.front();
          auto* urb = reinterpret_cast<usbdevfs_urb*>(in.urb->data);
          long n = m_pInstrument->HostReadFrom(2, in.buffer->data,
                                               static_cast<std::size_t>(urb->buffer_length), 1, nullptr);
          if (n != -ETIMEDOUT) {
            urb->actual_length = n < 0 ? 0 : static_cast<int>(n);
            urb->status = n < 0 ? static_cast<int>(n) : 0;
            m_Done.push_back(in);
            m_In.pop_front();
          }
        }
        if (m_Done.empty()) {
          // EAGAIN tells libusb that nothing is finished yet, so it asks again later.
          umockdev_ioctl_client_complete(client, -1, EAGAIN);
          return TRUE;
        }
        Urb done = m_Done.front();
        m_Done.pop_front();
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        // Writes the client's own URB address into its pointer, which is how libusb recognises the
        // transfer. This uses done.urb, so the reference may be dropped only afterwards.
        umockdev_ioctl_data_set_ptr(slot, 0, done.urb);
        umockdev_ioctl_data_unref(done.urb);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
  }

  std::shared_ptr<SimUsbInstrument> m_pInstrument;
  std::mutex m_Lock;
  std::deque<Urb> m_In, m_Done;
};

// The instrument as the kernel shows it: vendor 1a2b, product 0201, one
// configuration with a vendor-specific interface and bulk endpoints 0x81
// and 0x01 of 512 bytes, on bus 1, port 1.
const char* kDevice =
    "P: /devices/pci0000:00/usb1/1-1\n"
    "N: bus/usb/001/002\n"
    "E: SUBSYSTEM=usb\n"
    "E: DEVNAME=/dev/bus/usb/001/002\n"
    "E: DEVTYPE=usb_device\n"
    "E: BUSNUM=001\n"
    "E: DEVNUM=002\n"
    "A: busnum=1\\n\n"
    "A: devnum=2\\n\n"
    "A: speed=480\\n\n"
    "A: idVendor=1a2b\\n\n"
    "A: idProduct=0201\\n\n"
    "A: bConfigurationValue=1\\n\n"
    "A: bNumConfigurations=1\\n\n"
    "H: "
    "descriptors="
    "12010002000000402B1A01020001000000010902200001010080320904000002FF0000000705810200020007050102000200\n";

class UsbMockdev : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pTestbed = umockdev_testbed_new();
    if (!umockdev_in_mock_environment()) GTEST_SKIP() << "needs umockdev-wrapper";
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(m_pTestbed, kDevice, &error));
    firmware = std::make_shared<FirmwareSim>();
    SimUsbConfig cfg;
    instrument =
        std::make_shared<SimUsbInstrument>(cfg, std::make_shared<UsbMessagePeerOf<FirmwareSim>>(firmware));
    m_pDevice = std::make_unique<UsbfsDevice>(instrument);
    m_pHandler = umockdev_ioctl_base_new();
    // The handler gets a bare pointer. TearDown detaches it, and m_pDevice is destroyed after that
    // with the fixture.
    g_signal_connect(m_pHandler, "handle-ioctl", G_CALLBACK(&UsbfsDevice::OnIoctl), m_pDevice.get());
    ASSERT_TRUE(umockdev_testbed_attach_ioctl(m_pTestbed, "/dev/bus/usb/001/002", m_pHandler, &error));
    // The real backends (libusb), made after the testbed exists.
    auto b = std::make_shared<UsbBackends>(*UsbPlatform::Defaults());
    b->generic = std::make_shared<LibUsbDeviceAccess>(b->settings);
    // Without a control driver and with a bulk folder that does not exist, libusb is the only way
    // to a device, so the test can expect exactly one.
    b->control.reset();
    b->settings.bulkPipeRoot = "/nonexistent";
    b->timings = UsbTimings{}.Scaled(50);
    b->timings.connectPipeTimeout = 1000;
    b->timings.heartbeatIdle = 1000000;  // no heartbeat between the exchanges looked at
    m_pUse = std::make_unique<ScopedUsbBackends>(b);
  }
  void TearDown() override {
    // The library's backends are taken out of use before the emulated device under them is
    // detached.
    m_pUse.reset();
    if (m_pTestbed) {
      umockdev_testbed_detach_ioctl(m_pTestbed, "/dev/bus/usb/001/002", nullptr);
      g_object_unref(m_pHandler);
      g_object_unref(m_pTestbed);
    }
  }

  std::shared_ptr<FirmwareSim> firmware;
  std::shared_ptr<SimUsbInstrument> instrument;

 private:
  UMockdevTestbed* m_pTestbed = nullptr;
  UMockdevIoctlBase* m_pHandler = nullptr;
  std::unique_ptr<UsbfsDevice> m_pDevice;
  std::unique_ptr<ScopedUsbBackends> m_pUse;
};

}  // namespace

TEST_F(UsbMockdev, RealLibusbPathFindsOpensAndTalksToTheInstrument) {
  int count = 0;
  void* list = nullptr;
  ASSERT_TRUE(NaltoUsb::GetConnectedDevices(&count, &list));
  ASSERT_EQ(count, 1);
  // The path is built from bus 1 and port 1 of the emulated device.
  EXPECT_STREQ(static_cast<NaltoUsbDeviceRec*>(list)[0].path, "usb:1-1");
  NaltoUsbFreeDevices(list);

  NaltoUsb usb(201);
  ASSERT_EQ(usb.connect(), 0);
  EXPECT_EQ(usb.GetCommType(), 201);
  auto block = Command(0x10);
  std::uint8_t reply[16];
  EXPECT_EQ(usb.exchangeMessage(block.data(), 16, reply, 16), 16);
  EXPECT_GE(firmware->CommandCount(0x10), 1u);

  // A long message out, in 32,767-byte chunks with an acknowledgement.
  instrument->ClearTranscript();
  auto big = Pattern(40000);
  ASSERT_EQ(usb.sendMessage(big.data(), 40000), 0);
  // The firmware answers it (as a connect command): read and drop the reply.
  EXPECT_GT(usb.receiveMessage(nullptr, 0), 0);
  EXPECT_EQ(usb.discardMessage(), 0);
  auto writes = TransfersOf(instrument->Transcript(), true, 3);
  auto at = std::find_if(writes.begin(), writes.end(),
                         [](const SimUsbTransfer& t) { return t.bytes.size() == 64 && t.bytes[0] == 10; });
  ASSERT_LE(std::distance(at, writes.end()), 3 + std::distance(writes.begin(), writes.end()));
  // Makes sure that the announcement was found and that two more writes follow it, since at[1] and
  // at[2] are read next.
  ASSERT_GE(std::distance(at, writes.end()), 3);
  EXPECT_EQ(at[1].bytes.size(), 32767u);
  EXPECT_EQ(at[2].bytes.size(), 7233u);
  auto messages = instrument->HostMessages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), big), messages.end());

  // A reply of whole packets: the host asks for one byte more and the
  // zero-length packet ends the transfer.
  instrument->ClearTranscript();
  // The plain reply is 16 bytes, so 1008 bytes of padding make it 1024, two full 512-byte packets.
  firmware->PadNextReply(1024 - 16);
  std::vector<std::uint8_t> whole(1024);
  ASSERT_EQ(usb.sendMessage(block.data(), 16), 0);
  ASSERT_EQ(usb.receiveMessage(whole.data(), 1024), 1024);
  auto reads = TransfersOf(instrument->Transcript(), false, 2);
  EXPECT_NE(
      std::find_if(reads.begin(), reads.end(),
                   [](const SimUsbTransfer& t) { return t.requested == 1025 && t.bytes.size() == 1024; }),
      reads.end());
  // An ordinary exchange afterwards shows that no zero-length packet stayed behind and that the
  // padding applied to one reply only.
  EXPECT_EQ(usb.exchangeMessage(block.data(), 16, reply, 16), 16);
  usb.disconnect();
}
