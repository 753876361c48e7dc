#pragma once
#include <cstdio>
#include <string>

// A one-line progress display on standard error: redrawn in place on a
// terminal, printed as plain lines (only when it changes) otherwise.
class ProgressBar {
 public:
  explicit ProgressBar(std::string label);
  ~ProgressBar();
  // `reason`: why the last rejected scan was rejected (empty: none).
  // `link`: the state of the link to a real instrument when it matters
  // ("lost", "regained"); empty otherwise.
  void Update(int done, int total, int scans, int rejects, const std::string& reason = "",
              const std::string& link = "");
  void Finish();

 private:
  std::string m_label;
  bool m_tty;
  std::string m_last;
  bool m_finished = false;
};
