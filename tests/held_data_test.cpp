// The workers and outputs written in place, in process over the file system
// in memory: such an output holds its data in memory until its turn, and
// opens the output only then, so that the files converted ahead of their
// turn touch no output and no more than one output is ever open to be
// written in place.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "driver/conversion_queue.h"
#include "files/files.h"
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
  files::Folder output(fs, "out/");
  files::OutputRecord outputs(fs);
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

// Where there are no unnamed files, an image too big to convert in memory
// is streamed into a named file in its folder, which only its turn may
// make: converted ahead of its turn (the first file's conversion is held
// until it has been), it waits, and is converted again at its turn.
TEST(HeldData, AStreamedSaveAheadOfItsTurnIsMadeAtItsTurn) {
  constexpr std::uint16_t kSide = 8200;  // 67 million pixels: streamed
  test::MemoryFileSystem fs;
  fs.makeFolder("in");
  fs.makeFolder("out");
  fs.unnamedFiles = false;
  fs.writeFile("in/a.img", test::packImage(4, 4, test::patternPixels(4, 4)));
  fs.writeFile("in/b.img", test::packImage(kSide, kSide, test::Bytes(std::size_t{kSide} * kSide)));
  std::mutex lock;
  std::condition_variable changed;
  int opened = 0;
  bool streamedAhead = false;
  fs.before = [&](const std::string& call) {
    std::unique_lock<std::mutex> hold(lock);
    if (call == "openForReading" && ++opened == 1) {
      // The first file's conversion waits for the second's try ahead.
      changed.wait_for(hold, std::chrono::seconds(20), [&] { return streamedAhead; });
    } else if (call == "createUnnamed") {
      streamedAhead = true;
      changed.notify_all();
    }
  };
  const PathStyle style = test::posixStyle();
  BufferPool buffers;
  MemoryBudget memory(MemoryBudget::kRunLimit);
  files::Folder output(fs, "out/");
  files::OutputRecord outputs(fs);
  ConversionQueue queue(2, RunResources{style, buffers, memory, fs, output, outputs});
  ASSERT_GT(queue.capacity(), 1u);
  queue.add("in/a.img");
  queue.add("in/b.img");
  for (int i = 0; i < 2; ++i) {
    Conversion conversion = queue.takeNext();
    ASSERT_TRUE(conversion.output);
    conversion.output->commit();
  }
  fs.before = nullptr;
  EXPECT_TRUE(streamedAhead);
  EXPECT_EQ(fs.contents("out/a.bmp"),
            test::expectedBmp(4, 4, test::patternPixels(4, 4), test::testPalette()));
  EXPECT_EQ(fs.contents("out/b.bmp").size(), std::size_t{1078} + std::size_t{8200} * kSide);
  EXPECT_EQ(fs.names("out"), (std::vector<std::string>{"a.bmp", "b.bmp"}));
}

}  // namespace
}  // namespace talvor
