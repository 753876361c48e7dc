#pragma once
#include <cstdint>

// Codes of the instrument firmware's message protocol. Every multi-byte
// number on the wire is big-endian.
namespace nalto {

// Command codes (byte 0 of a command block).
constexpr std::uint8_t mmCONNECT = 0x01;
constexpr std::uint8_t mmDISCONNECT = 0x02;
constexpr std::uint8_t mmHEARTBEAT = 0x10;
constexpr std::uint8_t mmSETMSGDATA = 0x15;
constexpr std::uint8_t mmGETVALLIST = 0x18;
constexpr std::uint8_t mmPOSTCONNECT = 0x19;
constexpr std::uint8_t mmBTSETTINGS = 0x48;
constexpr std::uint8_t mmGETNETCONFIG = 0x50;
constexpr std::uint8_t mmSETNETCONFIG = 0x51;
constexpr std::uint8_t mmGETNEXTSCAN = 0x60;
constexpr std::uint8_t mmRELEASESCAN = 0x61;
constexpr std::uint8_t mmGETDATAOBJINFO = 0x62;
constexpr std::uint8_t mmRELEASEDATAOBJ = 0x63;
constexpr std::uint8_t mmGETDATAOBJ = 0x64;
constexpr std::uint8_t mmGETDATATYPES = 0x68;
constexpr std::uint8_t mmSETDATATYPES = 0x69;
constexpr std::uint8_t mmGETBATSTATUS = 0xA4;
constexpr std::uint8_t mmGETNVMEMVAL = 0xB0;
constexpr std::uint8_t mmSETNVMEMVAL = 0xB1;
constexpr std::uint8_t mmGETHWVAL = 0xB2;
constexpr std::uint8_t mmSETHWVAL = 0xB3;
constexpr std::uint8_t mmSETMULTIPLEVALS = 0xB4;
constexpr std::uint8_t mmGETASYNCCMDSTATUS = 0xB5;
constexpr std::uint8_t mmFORCEINSTINFOUPDATE = 0xB6;
constexpr std::uint8_t mmSETHWVALASYNC = 0xB7;
constexpr std::uint8_t mmSENDASYNCREQUEST = 0xB8;
constexpr std::uint8_t mmGETASYNCRESPONSE = 0xB9;
constexpr std::uint8_t mmGETOEMNVMEM0 = 0xBC;
constexpr std::uint8_t mmSETOEMNVMEM0 = 0xBD;
constexpr std::uint8_t mmGETOEMNVMEM1 = 0xBE;
constexpr std::uint8_t mmSETOEMNVMEM1 = 0xBF;

// Reply status codes (byte 2 of a reply block or chunk header).
constexpr std::uint8_t mfSUCCESS = 0x40;
constexpr std::uint8_t mfFAILED = 0x41;
constexpr std::uint8_t mfUNIMPL = 0x42;
constexpr std::uint8_t mfBUSY = 0x43;
constexpr std::uint8_t mfEOF = 0x44;
constexpr std::uint8_t mfNOID = 0x45;
constexpr std::uint8_t mfNODATAREAD = 0x46;
constexpr std::uint8_t mfRANOUTOFBUFS = 0x47;
constexpr std::uint8_t mfPENDING = 0x60;

// Firmware message IDs carried by mmSETMSGDATA.
constexpr std::uint8_t MSGID_COLLECT_START = 0x10;
constexpr std::uint8_t MSGID_COLLECT_STOP = 0x11;
constexpr std::uint8_t MSGID_START_COLLECT_BKGND = 0x20;
constexpr std::uint8_t MSGID_START_COLLECT_SAMPLE = 0x21;

// The host's command version (1.42) and connect flags.
constexpr std::uint16_t FW_HOST_CMD_VERSION = 0x012A;
constexpr std::uint16_t FW_HOST_CONNECT_FLAGS = 0x0000;

// Asynchronous request states.
constexpr std::uint32_t FW_ASYNC_PENDING = 10;
constexpr std::uint32_t FW_ASYNC_FINISHED = 13;

// Sizes.
constexpr std::uint32_t FW_BLOCK_SIZE = 16;      // command and reply blocks
constexpr std::uint32_t FW_EXT_BLOCK_SIZE = 48;  // block + 32-byte value area
constexpr std::uint32_t FW_VALUE_AREA_SIZE = 32;
constexpr std::uint32_t FW_INLINE_PARAMS = 12;  // most the block builder copies
constexpr std::uint32_t FW_CHUNK_HEADER_SIZE = 8;
constexpr std::uint32_t FW_MSGDATA_OVERHEAD = 32;  // mmSETMSGDATA block + trailer
constexpr std::uint32_t FW_MAX_MESSAGE = 1024;     // mmSETMULTIPLEVALS and generic messages
constexpr std::uint32_t FW_MAX_VALLIST_IMAGE = FW_MAX_MESSAGE - FW_BLOCK_SIZE;
constexpr std::uint32_t FW_GENERIC_REPLY_SIZE = FW_MAX_MESSAGE + FW_BLOCK_SIZE;  // 1040
constexpr std::uint32_t FW_CHUNK_BUFFER_SIZE = 1000000;
constexpr std::uint32_t FW_ASYNC_BUFFER_SIZE = 65552;
// mmGETNEXTSCAN: reply size, and the scan header bytes every firmware sends
// (0..39) and the one more byte of command version 0x012A and later.
constexpr std::uint32_t FW_NEXTSCAN_REPLY_SIZE = 48;
constexpr std::uint32_t FW_NEXTSCAN_HEADER_OLD = 40;
constexpr std::uint32_t FW_NEXTSCAN_HEADER_NEW = 41;

// Data types whose wire elements are IEEE singles; the raw hardware type,
// whose words keep their first byte least significant.
constexpr bool FwTypeIsFloat(std::uint32_t type) {
  return type == 0x100 || type == 0x200 || type == 0x400 || type == 0x800 || type == 0x40;
}
constexpr bool FwTypeIsRawHw(std::uint32_t type) { return type == 0x1; }

// Results beyond 0 / -1.
constexpr std::int32_t FW_NO_SCAN_READY = -98;

}  // namespace nalto
