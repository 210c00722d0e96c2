/*
 * Reports the host name from an installed test source when one is set, otherwise from uname's node
 * name, and treats an empty name or "(none)" from either as none.
 */
#include "qel/platform/host_name.hpp"

#include <sys/utsname.h>

#include <utility>

#include "installed_source.hpp"

namespace qel::platform {
namespace {

detail::InstalledSource<HostNameSource>& installed_source() {
  static detail::InstalledSource<HostNameSource> source;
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
  installed_source().install(std::move(source));
}

std::optional<std::string> host_name() {
  const HostNameSource source = installed_source().get();
  auto name = source ? source() : node_name();
  // Installed sources pass through this filter too, so a test source returning "" gets none.
  if (!name || name->empty() || *name == "(none)") {
    return std::nullopt;
  }
  return name;
}

}  // namespace qel::platform
