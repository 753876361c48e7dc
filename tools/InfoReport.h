#pragma once
#include <cstdio>

class mKeplo;

// The instrument's identity, settings and status in words and units, as
// `nalto info` prints them: what the instrument is (identity, versions,
// optical engine, sampling technique, batteries), how it is set (gains,
// laser, servo, collection settings) and, when the instrument object has
// received a scan, how it is doing (source, detector, temperatures,
// battery, buttons).
class InfoReport {
 public:
  // Identity and settings (read from the instrument).
  static void PrintIdentity(mKeplo& k, std::FILE* out);
  // Status values taken from the scans received so far.
  static void PrintStatus(mKeplo& k, std::FILE* out);
};
