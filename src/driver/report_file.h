// Files the tool writes for other programs to read (the JSON report; the
// metrics text reuses the same path): checked before any test, then written
// so that a reader never sees a stale, empty or half-written file.
#pragma once

#include <string>

#include "platform/platform.h"

namespace tarvelo {

// Where an output file goes, as found before any test.
struct OutputFile {
  std::string path;  // as given; empty: no file
  // absent or regular_file: replaced atomically, so an in-progress version
  // can stand in it while the run lasts; special_file (a FIFO, a character
  // device): written once, directly, at the end.
  OutputPathKind kind = OutputPathKind::absent;
  bool standard_output = false;  // "-": the JSON goes to standard output

  bool given() const { return standard_output || !path.empty(); }
  // Whether the file can hold an in-progress version until the final one.
  bool replaceable() const { return !standard_output && kind != OutputPathKind::special_file; }
};

// Checks `path` for the `what` file ("report") before any test. False with
// one line in `error` that names the path (control characters escaped) and
// the system's reason.
bool check_output_file(const std::string& path, const char* what, OutputFile& file, std::string& error);
// The same for a file that is always a path ("-" names a file there too).
bool check_output_path(const std::string& path, const char* what, OutputFile& file, std::string& error);

// Writes `contents` to the file: a regular file (or none yet) is replaced
// atomically, a FIFO or device written once, "-" to standard output. False
// with one line in `error` as above.
bool write_output_file(const OutputFile& file, const char* what, const std::string& contents, std::string& error);

}  // namespace tarvelo
