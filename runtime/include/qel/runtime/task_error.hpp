#pragma once

#include <string>

namespace qel::runtime {

// Why a spawned task gave no value.
struct TaskError {
  enum class Kind { Cancelled, Panicked };
  Kind kind;
  std::string text;  // Panicked: what the task threw; empty for Cancelled

  static TaskError cancelled() { return {Kind::Cancelled, {}}; }
  static TaskError panicked(std::string what) { return {Kind::Panicked, std::move(what)}; }

  bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
  std::string display() const;  // "task was cancelled", "task panicked: <text>"
  std::string debug() const;    // Cancelled, Panicked("<text>")
  bool operator==(const TaskError&) const = default;
};

// A time limit ran out before the limited operation finished.
struct Elapsed {
  std::string display() const;  // "deadline has elapsed"
  std::string debug() const;    // Elapsed
  bool operator==(const Elapsed&) const = default;
};

// The runtime could not be built (its worker threads could not start).
struct RuntimeError {
  std::string text;
  std::string display() const;  // "failed to build the asynchronous runtime: <text>"
  std::string debug() const;    // Build("<text>")
  bool operator==(const RuntimeError&) const = default;
};

}  // namespace qel::runtime
