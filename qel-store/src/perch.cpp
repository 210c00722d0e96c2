#include "qel/store/perch.hpp"

#include <string>

#include "qel/platform/env.hpp"

namespace qel::perch {

std::filesystem::path home_dir() {
  if (auto home = platform::env_var("QEL_HOME"); home && !home->empty()) {
    return std::filesystem::path(*home);
  }
  return default_home_dir();
}

namespace {

// A home folder found from `variable` must not move with the current folder: state saved from
// one folder would be missing, or a different node's, when the daemon starts from another.
std::filesystem::path absolute_home(std::filesystem::path home, const char* variable) {
  if (!home.is_absolute()) {
    throw HomeDirError(std::string(variable) +
                       " must be an absolute path; the home folder would be the relative \"" +
                       home.string() + "\"");
  }
  return home;
}

}  // namespace

std::filesystem::path default_home_dir() {
  if (auto local = platform::env_var("LOCALAPPDATA"); local && !local->empty()) {
    return absolute_home(std::filesystem::path(*local) / "qel-core", "LOCALAPPDATA");
  }
  auto profile = platform::read_env_var("USERPROFILE");
  if (!profile) {
    throw HomeDirError("LOCALAPPDATA or USERPROFILE must be set on Windows: " +
                       platform::display(profile.error()));
  }
  return absolute_home(std::filesystem::path(*profile) / "AppData" / "Local" / "qel-core",
                       "USERPROFILE");
}

std::filesystem::path identity_dir() {
  return home_dir() / "identity";
}
std::filesystem::path subnet_path() {
  return identity_dir() / "subnet.json";
}
std::filesystem::path roster_path() {
  return identity_dir() / "roster.json";
}
std::filesystem::path epoch_path() {
  return identity_dir() / "epoch";
}

}  // namespace qel::perch
