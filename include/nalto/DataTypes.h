#pragma once
#include <cstdint>

// Identifiers and state codes shared by every data object.

// Type IDs: one bit per data object type, so that sets of types travel as
// masks.
constexpr std::uint32_t DATATYPE_RAWHWDATA = 0x0001;
constexpr std::uint32_t DATATYPE_RAWIGRAM = 0x0002;
constexpr std::uint32_t DATATYPE_RAWLASER = 0x0004;
constexpr std::uint32_t DATATYPE_RAWENCODER = 0x0008;
constexpr std::uint32_t DATATYPE_IGRAM = 0x0010;
constexpr std::uint32_t DATATYPE_VELCURVE = 0x0040;
constexpr std::uint32_t DATATYPE_SBEAM = 0x0100;
constexpr std::uint32_t DATATYPE_MINISBEAM = 0x0200;
constexpr std::uint32_t DATATYPE_SPECTRUM = 0x0400;
constexpr std::uint32_t DATATYPE_SYSTEMVALS = 0x2000;
constexpr std::uint32_t DATATYPE_METAVALS = 0x4000;
constexpr std::uint32_t DATATYPE_SCANINFO = 0x8000;

// Subtype mask: how an object was made.
constexpr std::uint32_t SUBTYPE_SINGLET = 0x001;              // from one scan
constexpr std::uint32_t SUBTYPE_PARTIAL_COADD = 0x010;        // running coadd
constexpr std::uint32_t SUBTYPE_COMPLETE_COADD = 0x020;       // coadd that reached its count
constexpr std::uint32_t SUBTYPE_PARTIAL_DESC_COADD = 0x100;   // made from a partial coadd
constexpr std::uint32_t SUBTYPE_COMPLETE_DESC_COADD = 0x200;  // made from a complete coadd
constexpr std::uint32_t SUBTYPE_ANY_COADD = SUBTYPE_PARTIAL_COADD | SUBTYPE_COMPLETE_COADD |
                                            SUBTYPE_PARTIAL_DESC_COADD |
                                            SUBTYPE_COMPLETE_DESC_COADD;  // 0x330

// DataState of an object.
constexpr std::int32_t DATASTATE_NEW = 1;  // new or emptied
constexpr std::int32_t DATASTATE_VALID = 2;
constexpr std::int32_t DATASTATE_REJECTED = 0x10000000;
constexpr std::int32_t DATASTATE_INVALID = 0x20000000;
// Passed as the state of an unlock operation: leave the DataState alone.
constexpr std::int32_t DATASTATE_UNCHANGED = -1;

// Access state of an object's data.
constexpr std::int32_t ACCESS_IDLE = 1;
constexpr std::int32_t ACCESS_WRITE = static_cast<std::int32_t>(0xF0000001u);
constexpr std::int32_t ACCESS_READ = static_cast<std::int32_t>(0xF0000002u);

// DataPtrMode: which data a read access yields.
constexpr std::int32_t DATAPTR_RAW = 1;         // the data as stored
constexpr std::int32_t DATAPTR_NORMALIZED = 2;  // divided by the source count (summing types)

// Guard word stored immediately before the first and after the last element
// of the buffers that carry guards.
constexpr std::uint32_t DATA_GUARD_WORD = 0xABCD1234u;

// Data file formats of Save / Load.
constexpr std::int32_t DATAFILE_BINARY = 1;
constexpr std::int32_t DATAFILE_TEXT = 2;
constexpr std::int32_t DATAFILE_GRAMS = 3;

// Binary data file header.
constexpr std::uint32_t DATAFILE_MAGIC = 0x1881B4EEu;
constexpr std::uint32_t DATAFILE_HEADER_VERSION = 1;
constexpr std::uint32_t DATAFILE_HEADER_SIZE = 64;
