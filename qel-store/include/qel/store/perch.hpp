#pragma once

// Where a node keeps its state: the home folder and the identity folder below it. Nothing is
// cached; every call reads the environment again.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qel::perch {

// The fatal stop when no home folder can be found. It is never caught inside the system.
class HomeDirError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// QEL_HOME when set and not empty (used unchanged, a relative value too: the user's own choice,
// as a path on a command line would be), else default_home_dir().
std::filesystem::path home_dir();
// LOCALAPPDATA/qel-core when set and not empty, else USERPROFILE/AppData/Local/qel-core.
// Throws HomeDirError "LOCALAPPDATA or USERPROFILE must be set on Windows: {reason}" when neither
// is, and "{variable} must be an absolute path; the home folder would be the relative "{path}""
// when the folder would not be absolute (USERPROFILE empty, say).
std::filesystem::path default_home_dir();

std::filesystem::path identity_dir();  // HOME/identity
std::filesystem::path subnet_path();   // HOME/identity/subnet.json
std::filesystem::path roster_path();   // HOME/identity/roster.json
std::filesystem::path epoch_path();    // HOME/identity/epoch

}  // namespace qel::perch
