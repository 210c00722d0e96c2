#include "qel/platform/host_name.hpp"

#include <sys/utsname.h>

#include <mutex>
#include <utility>

namespace qel::platform {
namespace {

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}

HostNameSource& installed_source() {
  static HostNameSource source;
  return source;
}

std::optional<std::string> node_name() {
  utsname names{};
  if (::uname(&names) != 0) {
    return std::nullopt;
  }
  return std::string(names.nodename);
}

}  // namespace

void set_host_name_source(HostNameSource source) {
  const std::lock_guard lock(source_mutex());
  installed_source() = std::move(source);
}

std::optional<std::string> host_name() {
  HostNameSource source;
  {
    const std::lock_guard lock(source_mutex());
    source = installed_source();
  }
  auto name = source ? source() : node_name();
  if (!name || name->empty() || *name == "(none)") {
    return std::nullopt;
  }
  return name;
}

}  // namespace qel::platform
