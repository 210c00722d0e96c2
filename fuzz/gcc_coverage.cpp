// Coverage for a g++ fuzz build. g++ instruments every basic block with a call to
// __sanitizer_cov_trace_pc, which current libFuzzer refuses; this file turns those calls into
// edge counters (the previous and the current block, hashed as AFL does) that libFuzzer reads as
// one module of inline 8-bit counters. The archive's own definition is weakened by run.sh.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 18;
std::uint8_t g_counters[kCounters];
thread_local std::uintptr_t g_previous = 0;

__attribute__((constructor, no_sanitize_coverage)) void register_counters() {
  __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kCounters);
}

}  // namespace

extern "C" {
__attribute__((no_sanitize_coverage, no_sanitize_address)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block = (pc ^ (pc >> 18)) & (kCounters - 1);
  ++g_counters[block ^ g_previous];
  g_previous = block >> 1;
}

// g++ also reports floating-point comparisons; libFuzzer has no use for them.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
}
