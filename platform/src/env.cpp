/*
 * Reads, sets and removes process environment variables through the C library, checking each read
 * value for well-formed UTF-8; env_var folds both read errors into nullopt, so only read_env_var
 * tells absence from bad encoding.
 */
#include "qel/platform/env.hpp"

#include <cstdlib>
#include <utility>

#include "qel/platform/text.hpp"

namespace qel::platform {

std::string display(EnvVarError error) {
  switch (error) {
    case EnvVarError::NotPresent:
      return "environment variable not found";
    case EnvVarError::NotUnicode:
      return "environment variable was not valid unicode";
  }
  // Reached only for a value outside the two named ones, such as one made by a cast; it gives an
  // empty text.
  return {};
}

std::expected<std::string, EnvVarError> read_env_var(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) {
    return std::unexpected(EnvVarError::NotPresent);
  }
  // Copied at once, since the string getenv points to may be overwritten by a later setenv or
  // unsetenv.
  std::string text(value);
  if (!is_valid_utf8(text)) {
    return std::unexpected(EnvVarError::NotUnicode);
  }
  return text;
}

std::optional<std::string> env_var(std::string_view name) {
  auto value = read_env_var(name);
  if (!value) {
    return std::nullopt;
  }
  return std::move(*value);
}

void set_env_var(std::string_view name, std::string_view value) {
  // setenv's last argument 1 overwrites an existing value; the std::string copies supply the
  // terminating NUL a string_view need not have.
  const std::string key(name);
  const std::string text(value);
  ::setenv(key.c_str(), text.c_str(), 1);
}

void unset_env_var(std::string_view name) {
  const std::string key(name);
  ::unsetenv(key.c_str());
}

}  // namespace qel::platform
