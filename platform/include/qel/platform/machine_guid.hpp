#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

// The installation's machine identifier. On Linux the systemd / D-Bus machine id plays the role
// that MachineGuid plays on Windows.
namespace qel::platform {

using MachineGuidSource = std::function<std::optional<std::string>()>;

// The trimmed machine identifier, or none when it cannot be read or is blank. Reads through the
// installed source (see set_machine_guid_source), by default the system's machine-id files.
std::optional<std::string> machine_guid();

// The first of the given files that can be read and is not blank after trimming white space.
std::optional<std::string> machine_guid_from_files(
    std::span<const std::filesystem::path> candidates);

// Replaces where machine_guid() reads from; an empty function restores the system's files.
void set_machine_guid_source(MachineGuidSource source);

}  // namespace qel::platform
