// The workers and outputs written in place, in process over the file system
// in memory: such an output holds its data in memory until its turn, so
// once one does, the run starts no further file, and no more outputs than
// there are workers ever hold data at once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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

TEST(HeldData, NoMoreOutputsHoldDataThanThereAreWorkers) {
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
  // The queue's thread converts ahead of the driver while it may; under
  // the rule it stops after the first output that holds data. A second
  // is enough to tell: after it there is no waiting for a third.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (fs.mostOpenForWriting() <= 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(fs.mostOpenForWriting(), 1);
  for (int i = 0; i < kFiles; ++i) {
    Conversion conversion = queue.takeNext();
    ASSERT_TRUE(conversion.output);
    EXPECT_GT(conversion.output->heldBytes(), 0u);
    conversion.output->commit();
  }
  EXPECT_LE(fs.mostOpenForWriting(), static_cast<int>(kWorkers));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(fs.contents(pathOf("out", i, ".bmp")),
              test::expectedBmp(40, 30, test::patternPixels(40, 30, static_cast<unsigned>(i)),
                                test::testPalette()));
  }
}

}  // namespace
}  // namespace talvor
