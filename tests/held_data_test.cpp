// The workers and outputs written in place, in process over the file system
// in memory: such an output holds its data in memory until its turn, and
// opens the output only then, so that the files converted ahead of their
// turn touch no output and no more than one output is ever open to be
// written in place.
#include <gtest/gtest.h>

#include <string>

#include "convert/convert.h"
#include "driver/conversion_queue.h"
#include "platform/files.h"
#include "support/fixtures.h"
#include "support/memory_file_system.h"
#include "support/test_types.h"

namespace talvor {
namespace {

// "<folder>/a<i><extension>".
std::string pathOf(const char* folder, int i, const char* extension) {
  std::string path(folder);
  path += "/a";
  path += std::to_string(i);
  path += extension;
  return path;
}

TEST(HeldData, OutputsWrittenInPlaceAreOpenedOnlyAtTheirTurn) {
  constexpr unsigned kWorkers = 2;
  constexpr int kFiles = 9;
  test::MemoryFileSystem fs;
  fs.makeFolder("in");
  fs.makeFolder("out");
  for (int i = 0; i < kFiles; ++i) {
    fs.writeFile(pathOf("in", i, ".img"),
                 test::packImage(40, 30, test::patternPixels(40, 30, static_cast<unsigned>(i))));
    fs.writeFile(pathOf("out", i, ".bmp"), test::Bytes(10, 1));
  }
  fs.refuseNewFiles("out");  // every output is written in place

  const PathStyle style = test::posixStyle();
  BufferPool buffers;
  MemoryBudget memory(MemoryBudget::kRunLimit);
  platform::Folder output(fs, "out/");
  platform::OutputRecord outputs(fs);
  ConversionQueue queue(kWorkers, RunResources{style, buffers, memory, fs, output, outputs});
  ASSERT_GE(queue.capacity(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    queue.add(pathOf("in", i, ".img"));
  }
  for (int i = 0; i < kFiles; ++i) {
    Conversion conversion = queue.takeNext();
    ASSERT_TRUE(conversion.output);
    EXPECT_GT(conversion.output->heldBytes(), 0u);
    // Converted, and the output not yet opened: not this one's, nor a
    // later one's that the queue's thread converted ahead.
    EXPECT_EQ(fs.mostOpenForWriting(), i == 0 ? 0 : 1);
    EXPECT_EQ(fs.contents(pathOf("out", i, ".bmp")), test::Bytes(10, 1));
    conversion.output->commit();
  }
  EXPECT_EQ(fs.mostOpenForWriting(), 1);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(fs.contents(pathOf("out", i, ".bmp")),
              test::expectedBmp(40, 30, test::patternPixels(40, 30, static_cast<unsigned>(i)),
                                test::testPalette()));
  }
}

}  // namespace
}  // namespace talvor
