// Every seed and reproducer of the fuzz corpora, run through its target's checks in the normal
// build: a broken property aborts the test, an escaping exception fails it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "targets.hpp"

namespace {

using Target = void (*)(std::span<const std::uint8_t>);

void run_corpus(const char* name, Target target) {
  const std::filesystem::path dir = std::filesystem::path(QEL_FUZZ_CORPUS_DIR) / name;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<char> chars{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    const std::vector<std::uint8_t> bytes(chars.begin(), chars.end());
    SCOPED_TRACE(entry.path().filename().string());
    target(bytes);
    ++inputs;
  }
  EXPECT_GT(inputs, 0u) << "empty corpus " << dir;
}

#define QEL_FUZZ_CORPUS_TEST(name)       \
  TEST(FuzzCorpus, name) {               \
    run_corpus(#name, &qel_fuzz_##name); \
  }
QEL_FUZZ_TARGET_LIST(QEL_FUZZ_CORPUS_TEST)
#undef QEL_FUZZ_CORPUS_TEST

}  // namespace
