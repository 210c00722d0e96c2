/*
 * Turns task, deadline and runtime-build errors into text. display gives a sentence for people;
 * debug gives a variant-style form that quotes any stored message.
 */
#include "qel/runtime/task_error.hpp"

namespace qel::runtime {

std::string TaskError::display() const {
  switch (kind) {
    case Kind::Cancelled:
      return "task was cancelled";
    case Kind::Panicked:
      return "task panicked: " + text;
  }
  // Reached only if kind holds a value other than the two listed, since both cases return.
  return "task failed";
}

std::string TaskError::debug() const {
  switch (kind) {
    case Kind::Cancelled:
      return "Cancelled";
    case Kind::Panicked:
      return "Panicked(\"" + text + "\")";
  }
  return "Unknown";
}

std::string Elapsed::display() const {
  return "deadline has elapsed";
}
std::string Elapsed::debug() const {
  return "Elapsed";
}

std::string RuntimeError::display() const {
  return "failed to build the asynchronous runtime: " + text;
}
std::string RuntimeError::debug() const {
  return "Build(\"" + text + "\")";
}

}  // namespace qel::runtime
