// The corpus of the end-to-end tests of two runs at once over one output
// folder: images named t1000, t1001, ... in in/ and, under the same names,
// other images in in2/, made through the test's own image maker.
#ifndef TALVOR_TESTS_SUPPORT_TWO_RUNS_H_
#define TALVOR_TESTS_SUPPORT_TWO_RUNS_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace talvor::test {

struct TwoRunCorpus {
  std::vector<std::string> names;  // without their extension, in order
  std::vector<Bytes> first;        // the conversions of in/<name>.img
  std::vector<Bytes> second;       // of in2/<name>.img
};

// `addImage(path, width, height, seed)` writes a packed image at the path
// (relative to the test's folder, with "/") and returns its conversion.
template <typename AddImage>
TwoRunCorpus makeTwoRunCorpus(AddImage&& addImage, int files = 300) {
  TwoRunCorpus corpus;
  for (int i = 0; i < files; ++i) {
    char numbered[16];
    std::snprintf(numbered, sizeof numbered, "t%d", 1000 + i);
    const std::string name = numbered;
    const auto size = static_cast<std::uint16_t>(8 + i % 5);
    corpus.names.push_back(name);
    corpus.first.push_back(addImage("in/" + name + ".img", size, 6, static_cast<std::uint32_t>(i)));
    corpus.second.push_back(
        addImage("in2/" + name + ".img", 6, size, static_cast<std::uint32_t>(i + 7)));
  }
  return corpus;
}

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_TWO_RUNS_H_
