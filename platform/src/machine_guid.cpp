/*
 * Finds the machine identifier: an installed source wins when set; otherwise the two system
 * machine-id files are tried in order, and the first that can be read and holds something besides
 * blanks gives its trimmed text. machine_guid_from_files is public so tests can point it at their
 * own files. Reads go through raw open and read, with interrupted reads retried.
 */
#include "qel/platform/machine_guid.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "installed_source.hpp"

namespace qel::platform {
namespace {

detail::InstalledSource<MachineGuidSource>& installed_source() {
  static detail::InstalledSource<MachineGuidSource> source;
  return source;
}

// The whole file, or none when it cannot be opened or read (a folder, for instance).
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried; any other read error closes the descriptor and gives none.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Only these six ASCII blank bytes; any other byte, non-ASCII ones included, counts as content.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::optional<std::string> system_machine_guid() {
  static const std::array<std::filesystem::path, 2> candidates = {
      std::filesystem::path("/etc/machine-id"),
      std::filesystem::path("/var/lib/dbus/machine-id"),
  };
  return machine_guid_from_files(candidates);
}

}  // namespace

std::optional<std::string> machine_guid_from_files(
    std::span<const std::filesystem::path> candidates) {
  for (const auto& path : candidates) {
    const auto content = read_small_file(path);
    if (!content) {
      continue;
    }
    const std::string& text = *content;
    std::size_t begin = 0;
    std::size_t end = text.size();
    // Trims both ends, e.g. "  ab\n" gives begin 2, end 4 and "ab"; a file of only blanks leaves
    // begin == end and falls through to the next candidate.
    while (begin < end && is_blank(text[begin])) {
      ++begin;
    }
    while (end > begin && is_blank(text[end - 1])) {
      --end;
    }
    if (begin < end) {
      return text.substr(begin, end - begin);
    }
  }
  return std::nullopt;
}

void set_machine_guid_source(MachineGuidSource source) {
  installed_source().install(std::move(source));
}

std::optional<std::string> machine_guid() {
  const MachineGuidSource source = installed_source().get();
  return source ? source() : system_machine_guid();
}

}  // namespace qel::platform
