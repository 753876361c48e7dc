/*
 * Carries out the instrument's command protocol over one device. Each request starts with a
 * 16-byte block, followed where needed by a 32-byte value area or a payload, and the reply is
 * decoded from big-endian fields into host values. All exchanges pass through Transfer with the
 * device locked, so that a reply belongs to the command just written; the chunk and response
 * buffers are shared and rely on the same lock. SendMicroMsg wraps this for plain blocks and
 * ExtendedExchange for 48-byte ones. Work that the device finishes later is followed by a sequence
 * number or a request ID, which the two status methods poll.
 */
#include "FirmwareProtocol.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "FtirDeviceIf.h"
#include <nalto/KeyTable.h>
#include "TraceOut.h"

namespace nalto {

namespace {

// Bytes are combined by shifts, so host byte order and alignment do not matter: 01 2A gives
// 0x012A, which is 298.
std::uint32_t Get16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t Get24(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
std::uint32_t Get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t Get64(const std::uint8_t* p) { return (std::uint64_t{Get32(p)} << 32) | Get32(p + 4); }
// Only the low 16 bits go out and higher ones are dropped silently, so a caller has to bound its
// lengths first: 0x1012A would be sent as 01 2A.
void Put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
void Put64(std::uint8_t* p, std::uint64_t v) {
  Put32(p, static_cast<std::uint32_t>(v >> 32));
  Put32(p + 4, static_cast<std::uint32_t>(v));
}

// A block with just a command and a value byte.
void Block(std::uint8_t* b, std::uint8_t command, std::uint8_t value = 0) {
  // With no parameters and a real block BuildBlock cannot fail, so its result is not looked at.
  FirmwareProtocol::BuildBlock(b, command, value, nullptr, 0);
}

// Host form -> wire form of a keyed value, by the key's value type: 4 bytes
// (int32, float) or 8 (double) big-endian, text copied. `n` bytes are taken.
void ValueToWire(std::uint32_t key, const void* host, std::uint32_t n, std::uint8_t* wire) {
  const std::int32_t type = KeyValType(key);
  if ((type == KVT_INT || type == KVT_FLOAT) && n >= 4) {
    // The value travels as a bit pattern, so one path serves both integers and floats: the integer
    // 1 becomes 00 00 00 01 and the float 1.0 becomes 3F 80 00 00.
    std::uint32_t v;
    std::memcpy(&v, host, 4);
    Put32(wire, v);
  } else if (type == KVT_DOUBLE && n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, host, 8);
    Put64(wire, v);
  } else {
    // A number too short for its type would also land here and go out in host order; SendHwVal
    // rules that out by taking the length from NumericSize.
    std::memcpy(wire, host, n);
  }
}

// Wire form -> host form; the inverse of ValueToWire.
void WireToValue(std::uint32_t key, const std::uint8_t* wire, std::uint32_t n, void* host) {
  const std::int32_t type = KeyValType(key);
  if ((type == KVT_INT || type == KVT_FLOAT) && n >= 4) {
    const std::uint32_t v = Get32(wire);
    std::memcpy(host, &v, 4);
  } else if (type == KVT_DOUBLE && n >= 8) {
    const std::uint64_t v = Get64(wire);
    std::memcpy(host, &v, 8);
  } else {
    std::memcpy(host, wire, n);
  }
}

// Bytes a numeric value of the key's type takes in host form (0: text or a
// code that is no value type, taken as given).
std::uint32_t NumericSize(std::uint32_t key) {
  const std::int32_t type = KeyValType(key);
  if (type == KVT_INT || type == KVT_FLOAT) return 4;
  if (type == KVT_DOUBLE) return 8;
  return 0;
}

}  // namespace

// Both buffers get their full size once, so the transfers that use them need no allocation. A null
// device is accepted; the methods test for it before they send.
FirmwareProtocol::FirmwareProtocol(FtirDeviceIf* device)
    : m_pDevice(device), m_ChunkBuffer(FW_CHUNK_BUFFER_SIZE), m_AsyncBuffer(FW_ASYNC_BUFFER_SIZE) {}

// Layout: command, value, a zero where replies carry their status, the parameter count, then 12
// parameter bytes padded with zeros. Three parameters fill bytes 4 to 6 and leave 7 to 15 zero.
// Methods that write fields into the block afterwards leave the count byte at 0. Only 16 bytes are
// touched, so a 48-byte buffer needs its value area cleared by its owner.
std::int32_t FirmwareProtocol::BuildBlock(std::uint8_t* block, std::uint8_t command, std::uint8_t value,
                                          const std::uint8_t* params, std::uint32_t count) {
  if (!block || count > FW_INLINE_PARAMS || (count > 0 && !params)) return -1;
  block[0] = command;
  block[1] = value;
  block[2] = 0;
  block[3] = static_cast<std::uint8_t>(count);
  if (count > 0) std::memcpy(block + 4, params, count);
  std::memset(block + 4 + count, 0, FW_INLINE_PARAMS - count);
  return 0;
}

// One write followed by one read. The caller must hold the device lock across the call, or another
// thread could read this reply. Returns -2 when the write failed and -3 when the read failed,
// which callers use to choose their message; *received stays 0 in both cases.
std::int32_t FirmwareProtocol::Transfer(const std::uint8_t* head, std::uint32_t headLength,
                                        const std::uint8_t* data, std::uint32_t dataLength,
                                        std::uint8_t* reply, std::uint32_t replySize, bool readAll,
                                        std::uint32_t* received) {
  *received = 0;
  if (data && dataLength > 0) {
    if (m_pDevice->Write(head, headLength, data, dataLength) != 0) return -2;
  } else {
    std::uint32_t written = 0;
    // Without a payload a short write counts as a failure too, since the device would be left with
    // part of a command.
    if (m_pDevice->Write(head, headLength, &written) != 0 || written != headLength) return -2;
  }
  // The count handed back is capped at replySize, so callers can use it as a bound on their
  // buffer.
  std::uint32_t got = 0;
  const std::int32_t r =
      readAll ? m_pDevice->ReadAll(reply, replySize, &got) : m_pDevice->Read(reply, replySize, &got);
  if (r != 0) return -3;
  *received = std::min(got, replySize);
  return 0;
}

// Exchange for requests that are answered by one short reply. A result of 0 means that at least a
// whole block came back; the status in byte 2 is left to the caller. reply must have room for at
// least 16 bytes.
std::int32_t FirmwareProtocol::SendMicroMsg(const std::uint8_t* command, std::uint32_t commandLength,
                                            std::uint8_t* reply, std::uint32_t replySize,
                                            std::uint32_t* received) {
  if (received) *received = 0;
  if (!m_pDevice || !m_pDevice->IsOpen()) {
    TraceOut("SendMicroMsg(): CDC Device is not connected\n");
    return -1;
  }
  std::lock_guard<FtirDeviceIf> lock(*m_pDevice);
  std::uint32_t got = 0;
  const std::int32_t r = Transfer(command, commandLength, nullptr, 0, reply, replySize, false, &got);
  if (r == -3) TraceOut("Error: Read of header failed\n");
  if (r != 0) return r;
  // The part that did not arrive is zeroed, so fields decoded from it read as 0 instead of
  // leftover stack bytes.
  if (got < replySize) std::memset(reply + got, 0, replySize - got);
  if (received) *received = got;
  if (got < FW_BLOCK_SIZE) {
    TraceOut("Error: SendMicroMsg(): Read returned %d of %d bytes\n", static_cast<int>(got),
             static_cast<int>(FW_BLOCK_SIZE));
    return -4;
  }
  return 0;
}

std::int32_t FirmwareProtocol::SendMsgData(std::uint8_t msgId, const std::uint8_t* payload,
                                           std::uint16_t length) {
  if (!m_pDevice || (length > 0 && !payload)) return -1;
  // The overhead is the 16-byte block in front and 16 zero bytes behind. A payload of 10 bytes
  // makes a message of 42: payload at 16 to 25, zeros at 26 to 41.
  std::vector<std::uint8_t> msg(FW_MSGDATA_OVERHEAD + length, 0);
  msg[0] = mmSETMSGDATA;
  msg[3] = 8;
  msg[4] = msgId;
  msg[5] = 1;
  Put16(&msg[8], length);
  Put16(&msg[10], length);
  if (length > 0) std::memcpy(&msg[16], payload, length);
  std::uint8_t reply[FW_BLOCK_SIZE] = {};
  std::uint32_t got = 0;
  std::int32_t r;
  {
    std::lock_guard<FtirDeviceIf> lock(*m_pDevice);
    r = Transfer(msg.data(), static_cast<std::uint32_t>(msg.size()), nullptr, 0, reply, sizeof reply, false,
                 &got);
  }
  if (r == -2) {
    TraceOut("Error: Write() failed\n");
    return -2;
  }
  if (r == -3) {
    TraceOut("Error: Read() of header failed\n");
    return -3;
  }
  if (got < FW_BLOCK_SIZE) {
    TraceOut("Error: Read() returned only %d bytes (expected %d bytes) [SendMsgData()]\n",
             static_cast<int>(got), static_cast<int>(FW_BLOCK_SIZE));
    return -4;
  }
  if (reply[2] == mfSUCCESS) return 0;
  if (reply[2] == mfNOID)
    TraceOut("Error: mmSETMSGDATA ID was not recognized by device\n");
  else
    TraceOut("Error: mmSETMSGDATA caused device to return code 0x%02X\n", reply[2]);
  // A refusal by the device is -1, apart from the transport errors -2 to -4. The same -1 is
  // returned for bad arguments.
  return -1;
}

std::int32_t FirmwareProtocol::SendConnectCmd(std::uint16_t* fwVersion, std::uint16_t* fwFlags) {
  std::uint8_t b[FW_BLOCK_SIZE];
  Block(b, mmCONNECT);
  // The version 0x012A goes out as 01 2A, and the device's own is read back from the same offsets
  // as 1 * 256 + 42 = 298.
  b[4] = static_cast<std::uint8_t>(FW_HOST_CMD_VERSION >> 8);
  b[5] = static_cast<std::uint8_t>(FW_HOST_CMD_VERSION);
  Put16(b + 6, FW_HOST_CONNECT_FLAGS);
  std::uint8_t reply[FW_BLOCK_SIZE];
  if (SendMicroMsg(b, sizeof b, reply, sizeof reply) != 0) return -1;
  // -2 tells a refused connection from a failed exchange. The outputs are written only after this
  // test, so they stay untouched on failure.
  if (reply[2] != mfSUCCESS) return -2;
  const std::uint16_t version = static_cast<std::uint16_t>(reply[4] * 256 + reply[5]);
  const std::uint16_t flags = static_cast<std::uint16_t>(Get16(reply + 6));
  if (flags != 0) TraceOut("  CDC: Firmware connect flags = 0x%04X\n", flags);
  if (fwVersion) *fwVersion = version;
  if (fwFlags) *fwFlags = flags;
  return 0;
}

std::int32_t FirmwareProtocol::SimpleCommand(std::uint8_t command) {
  std::uint8_t b[FW_BLOCK_SIZE];
  Block(b, command);
  std::uint8_t reply[FW_BLOCK_SIZE];
  if (SendMicroMsg(b, sizeof b, reply, sizeof reply) != 0) return -1;
  // Any status but success counts as failure here, busy and pending included, so this suits
  // commands that are answered at once.
  return reply[2] == mfSUCCESS ? 0 : -1;
}

std::int32_t FirmwareProtocol::SendPostConnectCmd() { return SimpleCommand(mmPOSTCONNECT); }
std::int32_t FirmwareProtocol::SendDisconnectCmd() { return SimpleCommand(mmDISCONNECT); }
std::int32_t FirmwareProtocol::ReleaseDataObj() { return SimpleCommand(mmRELEASEDATAOBJ); }
std::int32_t FirmwareProtocol::ReleaseScan() { return SimpleCommand(mmRELEASESCAN); }

std::int32_t FirmwareProtocol::GetDataTypes(std::uint32_t* singles, std::uint32_t* coadds) {
  std::uint8_t b[FW_BLOCK_SIZE];
  Block(b, mmGETDATATYPES);
  std::uint8_t reply[FW_BLOCK_SIZE];
  if (SendMicroMsg(b, sizeof b, reply, sizeof reply) != 0) return -1;
  // SetDataTypes writes its two words at these same offsets, 4 and 8, so a pair read here can be
  // sent back unchanged. Either pointer may be null.
  if (singles) *singles = Get32(reply + 4);
  if (coadds) *coadds = Get32(reply + 8);
  return 0;
}

std::int32_t FirmwareProtocol::SetDataTypes(std::uint32_t singles, std::uint32_t coadds) {
  std::uint8_t b[FW_BLOCK_SIZE];
  Block(b, mmSETDATATYPES);
  Put32(b + 4, singles);
  Put32(b + 8, coadds);
  std::uint8_t reply[FW_BLOCK_SIZE];
  return SendMicroMsg(b, sizeof b, reply, sizeof reply) == 0 ? 0 : -1;
}

// Asks for the header of the next scan. Busy is the normal answer while none is ready and has its
// own result, so a polling caller can tell waiting from an error.
std::int32_t FirmwareProtocol::GetNextScan(std::uint16_t fwCmdVersion, FwScanHeader* header) {
  std::uint8_t b[FW_BLOCK_SIZE];
  Block(b, mmGETNEXTSCAN);
  std::uint8_t reply[FW_NEXTSCAN_REPLY_SIZE];
  std::uint32_t got = 0;
  if (SendMicroMsg(b, sizeof b, reply, sizeof reply, &got) != 0) return -1;
  if (reply[2] == mfBUSY) return FW_NO_SCAN_READY;
  if (reply[2] != mfSUCCESS) {
    TraceOut("Error: mmGETNEXTSCAN returned unexpected retCode (0x%02X)\n", reply[2]);
    return -1;
  }
  // The header length depends on the firmware's command version: 0x0129 must deliver 40 bytes,
  // 0x012A and later 41.
  const bool newHeader = fwCmdVersion >= FW_HOST_CMD_VERSION;
  const std::uint32_t need = newHeader ? FW_NEXTSCAN_HEADER_NEW : FW_NEXTSCAN_HEADER_OLD;
  // SendMicroMsg accepts any reply of 16 bytes or more and zeroes the rest, so without this test a
  // cut header would pass as one full of zeros.
  if (got < need) {
    TraceOut("Error: mmGETNEXTSCAN reply too short (%d of %d B)\n", static_cast<int>(got),
             static_cast<int>(need));
    return -1;
  }
  if (header) {
    FwScanHeader h;
    h.scanNumber = Get32(reply + 4);
    h.singles = Get32(reply + 8);
    h.coadds = Get32(reply + 12);
    h.collectId = Get32(reply + 16);
    h.coaddIndex = static_cast<std::uint16_t>(Get16(reply + 20));
    h.coaddCount = static_cast<std::uint16_t>(Get16(reply + 24));
    // The word at 22 sits between the coadd index at 20 and the coadd count at 24, so it is picked
    // out singly; the loop takes the seven words at 26 to 38.
    h.extra[0] = static_cast<std::uint16_t>(Get16(reply + 22));
    for (int i = 0; i < 7; ++i) h.extra[1 + i] = static_cast<std::uint16_t>(Get16(reply + 26 + 2 * i));
    // Byte 40 exists only in the longer header; for older firmware the field is 0.
    h.lastByte = newHeader ? reply[40] : 0;
    *header = h;
  }
  return 0;
}

std::int32_t FirmwareProtocol::GetDataObjInfo(std::uint32_t type, bool coadd, FwObjectInfo* info) {
  std::uint8_t b[FW_BLOCK_SIZE];
  Block(b, mmGETDATAOBJINFO);
  Put32(b + 4, type);
  // Byte 11 is the low byte of the big-endian word at 8, which thus reads as 1 or 0.
  b[11] = coadd ? 1 : 0;
  std::uint8_t reply[FW_BLOCK_SIZE];
  if (SendMicroMsg(b, sizeof b, reply, sizeof reply) != 0 || reply[2] != mfSUCCESS) {
    TraceOut("  Failure\n");
    return -1;
  }
  if (info) {
    info->count = Get32(reply + 4);
    info->elementSize = Get32(reply + 8);
    info->subType = Get32(reply + 12);
  }
  return 0;
}

// Fetches one data object chunk by chunk and converts its elements into dest. count and capacity
// are in elements, the two sizes in bytes. Returns the number of elements stored, which can be
// below count, or -1. After a failed transfer it returns what was stored so far, so the caller has
// to compare the result with count and not just test its sign.
std::int32_t FirmwareProtocol::FillObject(void* dest, std::uint32_t capacity, std::uint32_t count,
                                          std::uint32_t wireSize, std::uint32_t destSize, bool isFloat,
                                          bool isRawHw, std::uint8_t scanCounter) {
  if (!m_pDevice || !dest) return -1;
  // A destination size of 0 asks for elements as wide as on the wire.
  if (destSize == 0) destSize = wireSize;
  // Only these conversions exist; anything else would store nothing or
  // misplace the elements, so the object is refused before it is read.
  const bool supported = (wireSize == 1 && destSize == 1) || (wireSize == 8 && destSize == 8) ||
                         (wireSize == 4 && (destSize == 4 || destSize == 8));
  if (!supported) {
    TraceOut("Error: Unsupported element size (%d B)\n", static_cast<int>(wireSize));
    return -1;
  }
  if (count > capacity) {
    TraceOut("Error: mmGETDATAOBJ object of %u elements exceeds its room (%u)\n", count, capacity);
    return -1;
  }
  // Never more than the chunk buffer holds.
  const std::uint64_t expected64 = std::uint64_t{count} * wireSize + FW_CHUNK_HEADER_SIZE;
  // The size is worked out in 64 bits because count * wireSize can pass 32. An object of 200000
  // words of 4 bytes asks for 800008 bytes; one of 300000 would need 1200008, so each read is
  // limited to 1000000 and the rest comes in later chunks.
  const std::uint32_t expected =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(expected64, m_ChunkBuffer.size()));
  auto* out = static_cast<std::uint8_t*>(dest);
  std::uint32_t total = 0;
  std::uint8_t status = mfSUCCESS;
  std::uint8_t block[FW_BLOCK_SIZE];
  Block(block, mmGETDATAOBJ, scanCounter);
  // Each round sends the same request again and gets the next chunk, until one is marked as the
  // end. The lock is taken anew for every chunk, so other commands can run in between, but it is
  // held through the conversion because the chunk buffer is shared.
  while (status != mfEOF) {
    std::lock_guard<FtirDeviceIf> lock(*m_pDevice);
    std::uint8_t* chunk = m_ChunkBuffer.data();
    std::uint32_t got = 0;
    const std::int32_t r = Transfer(block, sizeof block, nullptr, 0, chunk, expected, false, &got);
    if (r != 0) {
      if (r == -2)
        TraceOut("Error: Write(mmGETDATAOBJ) failed (%d)\n", r);
      else
        TraceOut("Error: Read(mmGETDATAOBJ) failed (%d) (ToRead=%d, Recd=%d)\n", r,
                 static_cast<int>(expected), static_cast<int>(got));
      TraceOut("Error: mmGETDATAOBJ failed\n");
      return static_cast<std::int32_t>(total);
    }
    if (got < FW_CHUNK_HEADER_SIZE) {
      TraceOut("Error: mmGETDATAOBJ chunk of %d B has no header\n", static_cast<int>(got));
      return -1;
    }
    status = chunk[2];
    // The payload length is the 24-bit number in bytes 5 to 7 of the chunk header.
    const std::uint32_t n = Get24(chunk + 5);
    if (n >= expected64) {
      TraceOut("Error: mmGETDATAOBJ failed with bad nPayloadBytes\n");
      return 0;
    }
    // Bytes past got are left from an earlier transfer and would be taken for data. The
    // subtraction cannot wrap, since a chunk below 8 bytes was refused above.
    if (n > got - FW_CHUNK_HEADER_SIZE) {
      TraceOut("Error: mmGETDATAOBJ chunk holds %d of %d payload bytes\n",
               static_cast<int>(got - FW_CHUNK_HEADER_SIZE), static_cast<int>(n));
      return -1;
    }
    if (n % wireSize != 0)
      TraceOut("Warning: nPayloadBytes was not a multiple of 4 (is %d)\n", static_cast<int>(n));
    // Whole elements only: a ragged tail is dropped, so later chunks stay
    // aligned (and the object falls short of its count).
    const std::uint32_t elements = n / wireSize;
    // An empty chunk without the end mark would make no progress and could keep the loop going
    // forever. An empty last chunk is accepted.
    if (elements == 0 && status != mfEOF) {
      TraceOut("Error: mmGETDATAOBJ chunk carried no element\n");
      return -1;
    }
    // Written as a subtraction because total never exceeds capacity, whereas total + elements
    // might wrap.
    if (elements > capacity - total) {
      TraceOut("Error: mmGETDATAOBJ chunks exceed the object's room (%u elements)\n", capacity);
      return -1;
    }
    const std::uint8_t* p = chunk + FW_CHUNK_HEADER_SIZE;
    // The offset counts destination elements, so each chunk continues where the last one stopped
    // even when the elements are widened.
    std::uint8_t* d = out + std::size_t{total} * destSize;
    for (std::uint32_t i = 0; i < elements; ++i, p += wireSize, d += destSize) {
      if (wireSize == 1) {
        *d = *p;
      } else if (wireSize == 8) {
        // The 64 bits are copied as they are, whatever they stand for.
        const std::uint64_t v = Get64(p);
        std::memcpy(d, &v, 8);
      } else if (destSize == 4) {
        // Raw words keep their first byte lowest and hold the other three in big-endian order
        // above it: 11 22 33 44 becomes 0x22334411, where the plain reading gives 0x11223344.
        const std::uint32_t v = isRawHw ? (std::uint32_t{p[0]} | (std::uint32_t{p[3]} << 8) |
                                           (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 24))
                                        : Get32(p);
        std::memcpy(d, &v, 4);
      } else {
        // Widening to double needs to know what the bits mean: 3F 80 00 00 is 1.0 as a float, and
        // FF FF FF FE is -2.0 as a signed integer. isRawHw has no effect on this path.
        const std::uint32_t bits = Get32(p);
        double v;
        if (isFloat) {
          float f;
          std::memcpy(&f, &bits, 4);
          v = f;
        } else {
          v = static_cast<std::int32_t>(bits);
        }
        std::memcpy(d, &v, 8);
      }
    }
    total += elements;
  }
  return static_cast<std::int32_t>(total);
}

// Reads a value list in one exchange and copies it to dest without converting it. capacity and the
// result are in bytes; -1 means that nothing was copied.
std::int32_t FirmwareProtocol::FillValList(std::uint32_t listType, std::uint8_t scanCounter,
                                           std::uint8_t* dest, std::uint32_t capacity) {
  if (!m_pDevice || !dest) return -1;
  std::uint8_t b[FW_BLOCK_SIZE];
  Block(b, mmGETVALLIST, scanCounter);
  Put32(b + 4, listType);
  std::vector<std::uint8_t> reply;
  try {
    // The buffer grows with the caller's capacity, plus 8 bytes for the header, so running out of
    // memory is turned into -1 here.
    reply.resize(std::size_t{capacity} + FW_CHUNK_HEADER_SIZE);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::uint32_t got = 0;
  std::int32_t r;
  {
    std::lock_guard<FtirDeviceIf> lock(*m_pDevice);
    r = Transfer(b, sizeof b, nullptr, 0, reply.data(), static_cast<std::uint32_t>(reply.size()), true, &got);
  }
  if (r != 0 || got < FW_CHUNK_HEADER_SIZE) {
    if (r == -2)
      TraceOut("Error: Write(mmGETVALLIST) failed (%d)\n", r);
    else if (r == -3)
      TraceOut("Error: Read(mmGETVALLIST) failed (%d)\n", r);
    else
      TraceOut("Error: mmGETVALLIST reply of %d B has no header\n", static_cast<int>(got));
    TraceOut("Error: mmGETVALLIST failed\n");
    return -1;
  }
  std::uint32_t n = Get24(&reply[5]);
  // A mismatch is only a warning, but never more is copied than arrived: a claim of 100 bytes in a
  // reply of 58 is cut to 50.
  if (got != n + FW_CHUNK_HEADER_SIZE) {
    TraceOut("Warning: CDC::FillValList(): nBytesReceived != nPayloadBytes\n");
    n = std::min(n, got - FW_CHUNK_HEADER_SIZE);
  }
  n = std::min(n, capacity);
  if (n > 0) std::memcpy(dest, &reply[FW_CHUNK_HEADER_SIZE], n);
  return static_cast<std::int32_t>(n);
}

// Both directions carry exactly 48 bytes, and a reply of any other length fails. Only the
// transport is judged; the fields of the reply are left to the caller.
std::int32_t FirmwareProtocol::ExtendedExchange(const std::uint8_t* block, std::uint8_t* reply) {
  if (!m_pDevice || !m_pDevice->IsOpen()) return -1;
  std::lock_guard<FtirDeviceIf> lock(*m_pDevice);
  std::uint32_t got = 0;
  const std::int32_t r =
      Transfer(block, FW_EXT_BLOCK_SIZE, nullptr, 0, reply, FW_EXT_BLOCK_SIZE, false, &got);
  if (r != 0 || got != FW_EXT_BLOCK_SIZE) return -1;
  return 0;
}

// On entry *length is the room at value, on success the bytes stored, on failure 0. Text is copied
// as it came, with no terminator added.
std::int32_t FirmwareProtocol::GetHwVal(std::uint32_t key, void* value, std::int32_t* length) {
  if (!value || !length || *length <= 0) {
    if (length) *length = 0;
    return -1;
  }
  // Cleared as a whole, since Block sets just the first 16 bytes and all 48 are sent.
  std::uint8_t b[FW_EXT_BLOCK_SIZE] = {};
  Block(b, mmGETHWVAL);
  Put32(b + 4, key);
  std::uint8_t reply[FW_EXT_BLOCK_SIZE];
  const std::int32_t room = *length;
  std::uint32_t n = 0;
  bool ok = ExtendedExchange(b, reply) == 0;
  if (ok) {
    // The reply has its length at 8 and its value from 16 on, the same places SendHwVal uses for a
    // request.
    n = Get16(reply + 8);
    const std::uint32_t numeric = NumericSize(key);
    // A value that does not fit the value area or the caller's buffer, or
    // a number of the wrong width, is refused.
    ok = n > 0 && n <= FW_VALUE_AREA_SIZE && n <= static_cast<std::uint32_t>(room) &&
         (numeric == 0 || n == numeric);
  }
  if (!ok) {
    TraceOut("Error: GetHwVal() could not read data for ID %d\n", static_cast<int>(key));
    *length = 0;
    return -1;
  }
  WireToValue(key, reply + 16, n, value);
  *length = static_cast<std::int32_t>(n);
  return 0;
}

// Common part of the plain and the asynchronous set. The block has the key at 4, the length at 8,
// the sequence number at 10, the flags at 12 and the value from 16 on; the plain form leaves the
// sequence number 0.
std::int32_t FirmwareProtocol::SendHwVal(std::uint8_t command, std::uint32_t key, const void* value,
                                         std::int32_t length, std::uint32_t flags, std::uint32_t* sequence) {
  const std::uint32_t numeric = NumericSize(key);
  // The value must fill its wire form and fit the value area.
  if (!value || length <= 0 || static_cast<std::uint32_t>(length) > FW_VALUE_AREA_SIZE ||
      (numeric != 0 && static_cast<std::uint32_t>(length) < numeric))
    return -1;
  // A number is sent in its own width even if the caller gives more: an int32 passed with length 8
  // goes out as 4 bytes. Text goes out in the length given.
  const std::uint32_t n = numeric != 0 ? numeric : static_cast<std::uint32_t>(length);
  std::uint8_t b[FW_EXT_BLOCK_SIZE] = {};
  Block(b, command);
  Put32(b + 4, key);
  Put16(b + 8, n);
  Put32(b + 12, flags);
  ValueToWire(key, value, n, b + 16);
  // The two commands differ in their answer: the plain one is answered with 48 bytes, the
  // asynchronous one with 16.
  if (command == mmSETHWVAL) {
    std::uint8_t reply[FW_EXT_BLOCK_SIZE];
    return ExtendedExchange(b, reply);
  }
  const std::uint32_t seq = NextSequence();
  Put16(b + 10, seq);
  // Handed out before the send, so the caller's variable changes even when the call then fails.
  if (sequence) *sequence = seq;
  if (!m_pDevice || !m_pDevice->IsOpen()) return -1;
  std::lock_guard<FtirDeviceIf> lock(*m_pDevice);
  std::uint8_t reply[FW_BLOCK_SIZE];
  std::uint32_t got = 0;
  if (Transfer(b, sizeof b, nullptr, 0, reply, sizeof reply, false, &got) != 0 || got != FW_BLOCK_SIZE)
    return -1;
  return 0;
}

std::int32_t FirmwareProtocol::SetHwVal(std::uint32_t key, const void* value, std::int32_t length,
                                        std::uint32_t flags) {
  const std::int32_t r = SendHwVal(mmSETHWVAL, key, value, length, flags, nullptr);
  if (r != 0) TraceOut("Error: SetHwVal() could not write data for ID 0x%08X\n", key);
  return r;
}

// A result of 0 says only that the device answered the request. The outcome is asked for later, by
// passing the sequence number to GetAsyncCmdStatus.
std::int32_t FirmwareProtocol::SetHwValAsync(std::uint32_t key, const void* value, std::int32_t length,
                                             std::uint32_t flags, std::uint32_t* sequence) {
  const std::int32_t r = SendHwVal(mmSETHWVALASYNC, key, value, length, flags, sequence);
  if (r != 0) TraceOut("Error: SetHwVal() could not write data for ID 0x%08X\n", key);
  return r;
}

std::int32_t FirmwareProtocol::SetMultipleVals(const std::uint8_t* image, std::uint32_t length,
                                               std::uint8_t option, std::uint32_t* sequence) {
  // The limit of 1008 bytes keeps the block and the image together within one message of 1024.
  if (!m_pDevice || (length > 0 && !image) || length > FW_MAX_VALLIST_IMAGE) {
    TraceOut("Error: SetMultipleVals() failed\n");
    return -1;
  }
  std::uint8_t b[FW_BLOCK_SIZE];
  Block(b, mmSETMULTIPLEVALS);
  Put16(b + 4, length);
  b[6] = option;
  const std::uint32_t seq = NextSequence();
  // The sequence number is at 8 here, not at 10 as in SendHwVal, because this block has its length
  // at 4.
  Put16(b + 8, seq);
  if (sequence) *sequence = seq;
  std::uint8_t reply[FW_BLOCK_SIZE];
  std::uint32_t got = 0;
  std::int32_t r;
  {
    std::lock_guard<FtirDeviceIf> lock(*m_pDevice);
    r = Transfer(b, sizeof b, image, length, reply, sizeof reply, false, &got);
  }
  if (r != 0 || got != FW_BLOCK_SIZE) {
    TraceOut("Error: SetMultipleVals() failed\n");
    return -1;
  }
  return 0;
}

// Starts an update that the device finishes on its own time; as with the other asynchronous
// commands, the sequence number is what GetAsyncCmdStatus needs to follow it.
std::int32_t FirmwareProtocol::ForceInstInfoUpdate(std::uint32_t* sequence) {
  std::uint8_t b[FW_BLOCK_SIZE];
  Block(b, mmFORCEINSTINFOUPDATE);
  const std::uint32_t seq = NextSequence();
  Put16(b + 8, seq);
  if (sequence) *sequence = seq;
  std::uint8_t reply[FW_BLOCK_SIZE];
  if (SendMicroMsg(b, sizeof b, reply, sizeof reply) != 0) {
    TraceOut("Error: ForceInstInfoUpdate() failed\n");
    return -1;
  }
  return 0;
}

// True once the command has ended, with *status 0 for success, -1 for failure and -2 for any other
// code. False means still pending or that the question itself failed. The two look alike to the
// caller and leave *status alone, so a polling loop needs a time limit of its own.
bool FirmwareProtocol::GetAsyncCmdStatus(std::uint32_t sequence, std::int32_t* status) {
  std::uint8_t b[FW_BLOCK_SIZE];
  Block(b, mmGETASYNCCMDSTATUS);
  Put16(b + 8, sequence);
  std::uint8_t reply[FW_BLOCK_SIZE];
  if (SendMicroMsg(b, sizeof b, reply, sizeof reply) != 0) {
    TraceOut("Error: GetAsyncCmdStatus() failed\n");
    return false;
  }
  std::int32_t s;
  switch (reply[2]) {
    case mfSUCCESS:
      s = 0;
      break;
    case mfFAILED:
      s = -1;
      break;
    case mfPENDING:
      return false;
    // An unexpected code such as mfNOID ends the wait, since polling on would not change it into a
    // known one.
    default:
      s = -2;
      break;
  }
  if (status) *status = s;
  return true;
}

// Reads up to 32 bytes as they are stored, with no change of byte order, since an ID carries no
// value type. Unlike GetHwVal it accepts an empty value.
std::int32_t FirmwareProtocol::GetNvMemVal(std::uint32_t id, void* dest, std::int32_t* length) {
  if (!dest || !length || *length < 0) {
    if (length) *length = 0;
    return -1;
  }
  std::uint8_t b[FW_EXT_BLOCK_SIZE] = {};
  Block(b, mmGETNVMEMVAL);
  Put32(b + 4, id);
  std::uint8_t reply[FW_EXT_BLOCK_SIZE];
  // The room is saved first because *length is zeroed at once, which lets every later failure
  // return with 0 in it.
  const std::int32_t room = *length;
  *length = 0;
  if (ExtendedExchange(b, reply) != 0) return -1;
  const std::uint32_t n = Get16(reply + 8);
  if (n > FW_VALUE_AREA_SIZE || n > static_cast<std::uint32_t>(room)) {
    TraceOut("Error: GetNvMemVal() reply length %d does not fit (%d B)\n", static_cast<int>(n), room);
    return -1;
  }
  std::memcpy(dest, reply + 16, n);
  *length = static_cast<std::int32_t>(n);
  return 0;
}

std::int32_t FirmwareProtocol::SetNvMemVal(std::uint32_t id, const void* src, std::int32_t length) {
  // Starts as a failure, so refused arguments and a failed exchange share the one trace below.
  // Length 0 is allowed, even with a null src, and sends a cleared value area.
  std::int32_t r = -1;
  if ((src || length == 0) && length >= 0 && static_cast<std::uint32_t>(length) <= FW_VALUE_AREA_SIZE) {
    std::uint8_t b[FW_EXT_BLOCK_SIZE] = {};
    Block(b, mmSETNVMEMVAL);
    Put32(b + 4, id);
    Put16(b + 8, static_cast<std::uint32_t>(length));
    if (length > 0) std::memcpy(b + 16, src, static_cast<std::size_t>(length));
    std::uint8_t reply[FW_EXT_BLOCK_SIZE];
    r = ExtendedExchange(b, reply);
  }
  if (r != 0) TraceOut("Error: SetNvMemVal() could not write data for ID %d\n", static_cast<int>(id));
  return r;
}

// Sends a named request with optional data. The name travels with its terminator and is counted
// that way: "abc" with 5 data bytes makes 16 + 4 + 5 = 25 bytes, with the data starting at 20.
std::int32_t FirmwareProtocol::SendAsyncRequest(const char* name, const void* data, std::int32_t length,
                                                std::uint32_t* requestId) {
  if (!m_pDevice || !name || length < 0 || (length > 0 && !data)) return -1;
  const std::size_t nameLength = std::strlen(name) + 1;
  // The whole request travels as one message.
  const std::size_t total = FW_BLOCK_SIZE + nameLength + static_cast<std::size_t>(length);
  if (total > FW_ASYNC_BUFFER_SIZE) return -1;
  std::vector<std::uint8_t> msg(total, 0);
  Block(msg.data(), mmSENDASYNCREQUEST);
  Put32(&msg[4], static_cast<std::uint32_t>(nameLength));
  Put32(&msg[8], static_cast<std::uint32_t>(length));
  std::memcpy(&msg[FW_BLOCK_SIZE], name, nameLength);
  if (length > 0) std::memcpy(&msg[FW_BLOCK_SIZE + nameLength], data, static_cast<std::size_t>(length));
  std::uint8_t reply[FW_BLOCK_SIZE];
  std::uint32_t got = 0;
  std::int32_t r;
  {
    std::lock_guard<FtirDeviceIf> lock(*m_pDevice);
    r = Transfer(msg.data(), static_cast<std::uint32_t>(msg.size()), nullptr, 0, reply, sizeof reply, false,
                 &got);
  }
  if (r != 0 || got < FW_BLOCK_SIZE) return -1;
  std::uint32_t id;
  // The place of the ID depends on the status: at 4 while the request is pending, at 8 when it has
  // already succeeded.
  if (reply[2] == mfPENDING) {
    id = Get32(reply + 4);
  } else if (reply[2] == mfSUCCESS) {
    id = Get32(reply + 8);
  } else {
    TraceOut("CDC::SendAsyncRequest(): Got retCode = 0x%02X\n", reply[2]);
    return -1;
  }
  if (requestId) *requestId = id;
  return 0;
}

// Polls one request. A result of 0 covers two cases, so the caller must look at *state: while it
// is FW_ASYNC_PENDING nothing else is filled in, and at FW_ASYNC_FINISHED the result, data and
// length are valid. On errors *state stays 0.
std::int32_t FirmwareProtocol::GetAsyncResponse(std::uint32_t requestId, std::uint32_t* state,
                                                std::int32_t* result, void* dest, std::int32_t* length) {
  if (state) *state = 0;
  if (!m_pDevice) return -1;
  std::uint8_t b[FW_BLOCK_SIZE];
  Block(b, mmGETASYNCRESPONSE);
  Put32(b + 4, requestId);
  std::lock_guard<FtirDeviceIf> lock(*m_pDevice);  // also guards the response buffer
  std::uint8_t* reply = m_AsyncBuffer.data();
  std::uint32_t got = 0;
  if (Transfer(b, sizeof b, nullptr, 0, reply, static_cast<std::uint32_t>(m_AsyncBuffer.size()), true,
               &got) != 0) {
    TraceOut("Error: ReadAll() failed (%d)\n", -1);
    TraceOut("Error: GetAsyncResponse() failed\n");
    return -1;
  }
  if (got < FW_BLOCK_SIZE) {
    TraceOut("Error: GetAsyncResponse() failed\n");
    return -1;
  }
  // The reply holds the state at 4, the result at 8, the data length at 12 and the data from 16
  // on.
  const std::uint32_t replyState = Get32(reply + 4);
  const std::int32_t value = static_cast<std::int32_t>(Get32(reply + 8));
  const std::uint32_t dataLength = Get32(reply + 12);
  if (reply[2] == mfPENDING && replyState == FW_ASYNC_PENDING) {
    if (state) *state = FW_ASYNC_PENDING;
    return 0;
  }
  if (reply[2] != mfSUCCESS || replyState != FW_ASYNC_FINISHED) return -1;
  // Added in 64 bits because a huge claimed length would wrap: 0xFFFFFFF8 + 16 is 8 in 32 bits.
  // Surplus bytes are only reported.
  if (got != FW_BLOCK_SIZE + std::uint64_t{dataLength}) {
    TraceOut("Error: GetAsyncResponse(): nBytesReceived does not match numDataBytes [%d != (16 + %d)]\n",
             static_cast<int>(got), static_cast<int>(dataLength));
    // Data that did not arrive is never handed out.
    if (dataLength > got - FW_BLOCK_SIZE) return -1;
  }
  // length is required even when the response carries no data. The separate code -2 marks a buffer
  // that is too small, and *length is left as it was.
  if (!length || *length < 0 || dataLength > static_cast<std::uint32_t>(*length) ||
      (dataLength > 0 && !dest)) {
    TraceOut("Error: CDC::GetAsyncResponse(): In buffer is too small\n");
    return -2;
  }
  if (dataLength > 0) std::memcpy(dest, reply + FW_BLOCK_SIZE, dataLength);
  *length = static_cast<std::int32_t>(dataLength);
  if (state) *state = FW_ASYNC_FINISHED;
  if (result) *result = value;
  return 0;
}

// Returns SendMicroMsg's own error code. The words are unsigned 16-bit numbers, so the fields
// range from 0 to 65535 and are never negative.
std::int32_t FirmwareProtocol::GetBatStatus(FwBatteryWords* words) {
  std::uint8_t b[FW_BLOCK_SIZE];
  Block(b, mmGETBATSTATUS);
  std::uint8_t reply[FW_BLOCK_SIZE];
  const std::int32_t r = SendMicroMsg(b, sizeof b, reply, sizeof reply);
  if (r != 0) {
    TraceOut("mmGETBATSTATUS Command Failed\n");
    return r;
  }
  if (words) {
    words->chargePercent = static_cast<std::int32_t>(Get16(reply + 4));
    words->minutesRemaining = static_cast<std::int32_t>(Get16(reply + 6));
    words->minutesToFull = static_cast<std::int32_t>(Get16(reply + 8));
    words->status = static_cast<std::int32_t>(Get16(reply + 10));
  }
  return 0;
}

// Sends any command with a payload of up to 1024 bytes and returns what follows the reply's block.
// data must not be null, even for length 0. *replyLength gives the room on entry and changes only
// on success.
std::int32_t FirmwareProtocol::SendMsg(std::uint32_t command, const void* data, std::int32_t length,
                                       void* reply, std::int32_t* replyLength) {
  if (!m_pDevice || !data || length < 0) return -1;
  if (static_cast<std::uint32_t>(length) > FW_MAX_MESSAGE) {
    TraceOut("Error: CDC::SendMsg(): Outbuf message too large\n");
    return -1;
  }
  std::uint8_t b[FW_BLOCK_SIZE];
  // Only the low byte of the command is sent: 0x1B4 goes out as B4.
  Block(b, static_cast<std::uint8_t>(command));
  Put32(b + 8, static_cast<std::uint32_t>(length));
  std::uint8_t in[FW_GENERIC_REPLY_SIZE];
  std::uint32_t got = 0;
  std::int32_t r;
  {
    std::lock_guard<FtirDeviceIf> lock(*m_pDevice);
    r = Transfer(b, sizeof b, static_cast<const std::uint8_t*>(data), static_cast<std::uint32_t>(length), in,
                 sizeof in, true, &got);
  }
  if (r == -3) TraceOut("Error: ReadAll() failed (%d)\n", r);
  if (r != 0) return -1;
  if (got < FW_BLOCK_SIZE || in[2] != mfSUCCESS) {
    TraceOut("Error: SendMsg() could not write data for ID %d\n", static_cast<int>(command));
    return -1;
  }
  // The reply has no length field that is used here; its data is whatever came after the block, so
  // 40 received bytes carry 24. The test above keeps this from wrapping.
  const std::uint32_t n = got - FW_BLOCK_SIZE;
  if (!replyLength || *replyLength < 0 || n > static_cast<std::uint32_t>(*replyLength) || (n > 0 && !reply)) {
    TraceOut("Error: CDC::SendMsg(): In buffer is too small\n");
    return -1;
  }
  if (n > 0) std::memcpy(reply, in + FW_BLOCK_SIZE, n);
  *replyLength = static_cast<std::int32_t>(n);
  return 0;
}

}  // namespace nalto
