/*
 * Checks an output destination early and writes to it later, with an OutputFile carrying the
 * decision between the two. The write picks its route from that record, the standard output flag
 * before the path kind, and does not look the kind up again here. Both steps word their failures
 * through one message builder and leave `error` untouched on success.
 */
#include "driver/report_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/options.h"

namespace tarvelo {
namespace {

std::string cannot_write(const char* what, const OutputFile& file, const std::string& reason) {
  std::string line = "tarvelo: cannot write the ";
  line += what;
  if (file.standard_output) {
    line += " to standard output";
  } else {
    line += " to '";
    line += printable(file.path);
    line += "'";
  }
  line += ": ";
  line += printable(reason);
  return line;
}

// Standard output, checked at the flush: a full disk or a closed pipe shows
// there, and a report that reached nobody is a failure.
bool write_standard_output(const std::string& contents, std::string& reason) {
  // Cleared because a failing stdio call need not set errno: an older value would pass for the
  // reason, while 0 becomes EIO below.
  errno = 0;
  bool written = std::fwrite(contents.data(), 1, contents.size(), stdout) == contents.size();
  // Skipped after a short write, so that a flush cannot replace the errno of the first failure.
  if (written) written = std::fflush(stdout) == 0;
  if (!written) reason = std::strerror(errno != 0 ? errno : EIO);
  return written;
}

}  // namespace

bool check_output_file(const std::string& path, const char* what, OutputFile& file, std::string& error) {
  if (path == "-") {
    file = OutputFile{};
    file.standard_output = true;
    return true;
  }
  return check_output_path(path, what, file, error);
}

bool check_output_path(const std::string& path, const char* what, OutputFile& file, std::string& error) {
  file = OutputFile{};
  // Set before the kind is known, since the message for an unusable path names it from `file`.
  file.path = path;
  std::string reason;
  file.kind = output_path_kind(path, &reason);
  if (file.kind != OutputPathKind::unusable) return true;
  error = cannot_write(what, file, reason);
  return false;
}

bool write_output_file(const OutputFile& file, const char* what, const std::string& contents, std::string& error) {
  std::string reason;
  bool written;
  if (file.standard_output) {
    written = write_standard_output(contents, reason);
  } else if (file.kind == OutputPathKind::special_file) {
    written = write_file_directly(file.path, contents, &reason);
  } else {
    written = replace_file_atomically(file.path, contents, &reason);
  }
  if (!written) error = cannot_write(what, file, reason);
  return written;
}

}  // namespace tarvelo
