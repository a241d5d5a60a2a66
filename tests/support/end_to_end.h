// The fixture of the end-to-end tests: a fresh folder with in/ and out/, and
// the real executable run in it. Header-only, because each test program
// names the executable through its own TALVOR_EXE.
#ifndef TALVOR_TESTS_SUPPORT_END_TO_END_H_
#define TALVOR_TESTS_SUPPORT_END_TO_END_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace talvor::test {

class EndToEndTest : public ::testing::Test {
 protected:
  EndToEndTest() { reset(); }

  // Empty in/ and out/ folders.
  void reset() {
    namespace fs = std::filesystem;
    for (const char* folder : {"in", "out"}) {
      fs::remove_all(dir_ / folder);
      fs::create_directory(dir_ / folder);
    }
  }

  // Runs the executable in the folder; the report's code address is masked
  // in what it printed.
  RunResult run(const std::vector<std::string>& args, RunOptions options = {}) {
    options.workingDirectory = dir_.path();
    RunResult result = runProgram(TALVOR_EXE, args, options);
    result.out = maskAddress(result.out);
    result.err = maskAddress(result.err);
    return result;
  }

  // Writes a valid image of w × h with pattern pixels under `name`, and
  // returns the BMP that a correct conversion gives for it.
  Bytes addImage(const std::string& name, std::uint16_t width, std::uint16_t height,
                 std::uint32_t seed = 1) {
    return writePatternImage(dir_ / name, width, height, seed);
  }

  TempDir dir_;
};

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_END_TO_END_H_
