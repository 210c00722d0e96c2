#pragma once

#include <functional>
#include <optional>
#include <string>

// This machine's host name. Where COMPUTERNAME (the Windows computer name) is not set, as on
// Linux it normally is not, the host name is the machine's label.
namespace qel::platform {

using HostNameSource = std::function<std::optional<std::string>()>;

// The host name as the installed source gives it (see set_host_name_source), by default the
// kernel's node name (uname); none when it cannot be read, is empty, or is "(none)", the kernel's
// name for a machine that was never given one.
std::optional<std::string> host_name();

// Replaces where host_name() reads from; an empty function restores the kernel's node name.
void set_host_name_source(HostNameSource source);

}  // namespace qel::platform
