#pragma once
#include <string>

// A result file written under a temporary name in its own directory and
// renamed into place once complete, so that the final name never shows a
// half-written file (an interrupted run, a full disk, a failed writer).
// The temporary file is created by the constructor, which is where a
// missing directory or a refused permission shows; it is removed again
// unless Commit succeeded.
class AtomicFile {
 public:
  explicit AtomicFile(std::string path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // False when the temporary file could not be created; Error() says why.
  bool Ok() const { return m_error.empty(); }
  const std::string& Error() const { return m_error; }
  const std::string& Path() const { return m_path; }
  // Where the writer writes.
  const std::string& TempPath() const { return m_temp; }

  // Records a writer's failure (the system's reason from errnum, or a
  // text), so that Commit refuses and Error() tells it.
  void Fail(int errnum);
  void Fail(const std::string& reason);

  // Renames the temporary file into place: 0, or -1 with Error() set.
  int Commit();

  // "cannot write PATH: REASON".
  static std::string Message(const std::string& path, const std::string& reason);

 private:
  std::string m_path;
  std::string m_temp;
  std::string m_error;
  bool m_committed = false;
};
