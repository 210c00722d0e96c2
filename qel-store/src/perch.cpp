#include "qel/store/perch.hpp"

#include "qel/platform/env.hpp"

namespace qel::perch {

std::filesystem::path home_dir() {
  if (auto home = platform::env_var("QEL_HOME"); home && !home->empty()) {
    return std::filesystem::path(*home);
  }
  return default_home_dir();
}

std::filesystem::path default_home_dir() {
  if (auto local = platform::env_var("LOCALAPPDATA"); local && !local->empty()) {
    return std::filesystem::path(*local) / "qel-core";
  }
  auto profile = platform::read_env_var("USERPROFILE");
  if (!profile) {
    throw HomeDirError("LOCALAPPDATA or USERPROFILE must be set on Windows: " +
                       platform::display(profile.error()));
  }
  return std::filesystem::path(*profile) / "AppData" / "Local" / "qel-core";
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
