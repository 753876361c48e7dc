#pragma once
#include <cstdint>

#include <nalto/NaltoExport.h>

// Playback configuration of the file player (channel 100): which numbered
// series of raw data files it reads, in which format, and how fast.
//
// A file name is the directory, the base name, the index in decimal
// zero-padded to `m_nDigits` places, and the suffix, concatenated (at most
// 511 characters are used). The player appends '/' to a non-empty directory
// that does not end in one; an empty directory is the current directory.
struct FileCollectInfo {
  char m_szDirectory[256];
  char m_szBaseName[64];
  char m_szSuffix[64];
  std::int32_t m_nFirstIndex;   // number of the first file of the series
  std::int32_t m_nLastIndex;    // number of the last file; the series then repeats
  std::int32_t m_nDigits;       // width of the zero-padded number (0 to 64)
  std::int32_t m_nReserved[2];  // not used by playback
  std::int32_t m_nFormat;       // FCI_FORMAT_*
  std::int32_t m_nDelayMs;      // milliseconds slept before each scan
};

// File formats of a playback series.
constexpr std::int32_t FCI_FORMAT_BINARY = 0;              // binary data file
constexpr std::int32_t FCI_FORMAT_TEXT = 1;                // text data file, one word per line
constexpr std::int32_t FCI_FORMAT_GRAMS = 2;               // Grams text (not readable)
constexpr std::int32_t FCI_FORMAT_DETECT = 0x10000000;     // decide per file from its content
constexpr std::int32_t FCI_FORMAT_UNDEFINED = 0x7FFFFFFF;  // what detection reports for neither

// The built-in configuration: directory "/Data/2013/2013-03-01-095454/",
// base name "splint", suffix "_Raw.bin", indices 0 to 0, 4 digits,
// reserved 0 and 1, binary format, 1000 ms delay. It plays the one file
// /Data/2013/2013-03-01-095454/splint0000_Raw.bin over and over.
NALTO_API FileCollectInfo GetDefaultFileCollectInfo();
