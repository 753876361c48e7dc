/*
 * Builds the whole status line on each update and compares it with the last one shown, which
 * Finish also uses to tell whether anything was drawn.
 */
#include "ProgressBar.h"

#include <unistd.h>

#include <algorithm>

ProgressBar::ProgressBar(std::string label) : m_label(std::move(label)), m_tty(isatty(2) != 0) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Update(int done, int total, int scans, int rejects, const std::string& reason,
                         const std::string& link) {
  constexpr int kWidth = 30;
  const int d = std::clamp(done, 0, std::max(total, 0));
  // With 7 of 20 done, 7 * 30 / 20 gives 10 filled cells. A total of zero leaves the bar empty and
  // avoids the division.
  const int filled = total > 0 ? d * kWidth / total : 0;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.resize(kWidth, '.');
  char buf[200];
  std::snprintf(buf, sizeof buf, "%-11s [%s] coadd %d/%d  scans %d  rejects %d", m_label.c_str(), bar.c_str(),
                d, total, scans, rejects);
  std::string line = buf;
  if (rejects > 0 && !reason.empty()) line += " (last: " + reason + ")";
  if (link == "lost")
    line += "  link lost, waiting for the instrument";
  else if (!link.empty())
    line += "  link " + link;
  if (line == m_last) return;
  m_last = line;
  // The escape sequence erases what a longer earlier line left behind.
  if (m_tty)
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
  else
    std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void ProgressBar::Finish() {
  // The destructor calls this too, so an explicit call must not lead to a second newline.
  if (m_finished) return;
  m_finished = true;
  if (m_tty && !m_last.empty()) std::fprintf(stderr, "\n");
}
