#pragma once

// Process environment, read as Unicode text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qel::platform {

enum class EnvVarError { NotPresent, NotUnicode };

// "environment variable not found" / "environment variable was not valid unicode"
std::string display(EnvVarError error);

// The variable's value; a value that is not valid UTF-8 is reported, not returned.
std::expected<std::string, EnvVarError> read_env_var(std::string_view name);

// The variable's value; absent, or not valid UTF-8, gives nullopt.
std::optional<std::string> env_var(std::string_view name);

void set_env_var(std::string_view name, std::string_view value);
void unset_env_var(std::string_view name);

}  // namespace qel::platform
