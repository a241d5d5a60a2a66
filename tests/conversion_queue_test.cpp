// The queue of a run's conversions, in process, with file calls that watch
// its reads and hold one until another file has been read: no file is
// started once a file has failed, the failures come out in the order of
// the files whichever fails first, and a queue that cannot make all its
// threads goes on with those it made.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/path_rules.h"
#include "convert/convert.h"
#include "convert/work_buffer.h"
#include "driver/conversion_queue.h"
#include "platform/platform.h"
#include "support/expect_error.h"
#include "support/failing_allocations.h"
#include "support/fixtures.h"
#include "support/forwarding_file_system.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace talvor {
namespace {

using test::Bytes;
using test::TempDir;

// The files of the tests, told apart by their width.
constexpr std::uint16_t kDamagedWidth = 8;      // its block does not inflate
constexpr std::uint16_t kGoodWidth = 9;         // it converts
constexpr std::uint16_t kUnreadableWidth = 10;  // every read of it fails
constexpr std::uint16_t kWidths = 16;

// The system's calls, watched: a read at a file's start tells which file it
// is by the width in its header. A read of the file `held` waits until the
// file `awaited` has been read; the reads of `failing` fail.
class WatchedFileCalls final : public test::ForwardingFileSystem {
 public:
  std::uint16_t held = 0;
  std::uint16_t awaited = 0;
  std::uint16_t failing = 0;
  // While it holds, the file named short.img cannot be opened for want of
  // the machine's resources (a shortage).
  std::function<bool()> shortWhile;

  Status openForReading(const std::string& path, NativeFile& file,
                        platform::Entry& entry) noexcept override {
    if (path.ends_with("short.img") && shortWhile && shortWhile()) {
      return {platform::Failure::kNoResources, kErrorTooManyOpenFiles};
    }
    return ForwardingFileSystem::openForReading(path, file, entry);
  }

  IoResult readAt(NativeFile file, void* buffer, std::size_t count,
                  std::uint64_t offset) noexcept override {
    IoResult result = ForwardingFileSystem::readAt(file, buffer, count, offset);
    if (offset != 0 || result.count < 26) {
      return result;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const auto width = static_cast<std::uint16_t>(bytes[24] | bytes[25] << 8);
    if (width >= kWidths) {
      return result;
    }
    std::unique_lock<std::mutex> hold(lock_);
    ++reads_[width];
    if (width == failing) {
      result = {0, {platform::Failure::kRefused, kErrorAccessDenied}};
    }

    read_.notify_all();
    read_.wait(hold, [&] { return width != held || reads_[awaited] > 0; });
    return result;
  }

  // Forgets the reads so far.
  void reset() {
    const std::lock_guard<std::mutex> hold(lock_);
    reads_ = {};
  }
  // How many times the file of this width has been read from its start.
  int readsOf(std::uint16_t width) {
    const std::lock_guard<std::mutex> hold(lock_);
    return reads_[width];
  }

 private:
  std::mutex lock_;
  std::condition_variable read_;
  std::array<int, kWidths> reads_{};
};

// What a run's conversions share, around the watched calls, and its folders:
// the inputs in `in`, the outputs in `out`.
class QueueTest : public ::testing::Test {
 protected:
  QueueTest() {
    std::filesystem::create_directory(dir_ / "in");
    std::filesystem::create_directory(dir_ / "out");
    test::writeFile(dir_ / "in/good.img", test::packImage(kGoodWidth, 4, pixels(kGoodWidth)));
    Bytes block = test::zlibCompress(pixels(kDamagedWidth));
    block.back() ^= 0x01;
    test::writeFile(dir_ / "in/damaged.img",
                    test::packImage(kDamagedWidth, 4, pixels(kDamagedWidth),
                                    test::PackOptions().withBlock(block)));
    test::writeFile(dir_ / "in/unreadable.img",
                    test::packImage(kUnreadableWidth, 4, pixels(kUnreadableWidth)));
  }

  static Bytes pixels(std::uint16_t width) { return test::patternPixels(width, 4); }

  std::string input(const std::string& name) const { return dir_ / ("in/" + name); }
  std::string savePath() const {
    return withTrailingSeparator(dir_ / "out", platform::pathStyle());
  }
  RunResources resources() {
    return {platform::pathStyle(), buffers_, memory_, files_, output_, outputs_};
  }
  std::vector<std::string> outputsLeft() const { return test::sortedNamesIn(dir_ / "out"); }

  TempDir dir_;
  WatchedFileCalls files_;
  BufferPool buffers_;
  MemoryBudget memory_{MemoryBudget::kRunLimit};
  files::Folder output_{files_, savePath()};
  files::OutputRecord outputs_{files_};
};

// Once a file has failed, no file after it is started (none is read),
// whether it was queued before the failure came out or after: it comes out
// without an output.
// With one worker, files queued before the failure are started only by the
// thread that takes them; with more, a queue thread may start them before
// the failure, so only files queued after it are sure not to be.
TEST_F(QueueTest, NoFileIsStartedOnceAFileHasFailed) {
  struct Case {
    unsigned workers;
    int queuedBefore;  // good files queued before the failure comes out
    int queuedAfter;
  };
  const Case cases[] = {{1, 2, 1}, {1, 0, 2}, {2, 0, 2}, {3, 0, 3}, {8, 0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.queuedBefore
                                    << " files queued before the failure");
    ConversionQueue queue(c.workers, resources());
    queue.add(input("damaged.img"));
    for (int i = 0; i < c.queuedBefore; ++i) {
      queue.add(input("good.img"));
    }
    test::expectError([&] { queue.takeNext(); }, "EZCompressionError", "data error");
    for (int i = 0; i < c.queuedAfter; ++i) {
      queue.add(input("good.img"));
    }
    for (int i = 0; i < c.queuedBefore + c.queuedAfter; ++i) {
      const Conversion after = queue.takeNext();
      EXPECT_EQ(after.output, nullptr) << i;
    }
    EXPECT_EQ(files_.readsOf(kGoodWidth), 0);
    EXPECT_EQ(outputsLeft(), std::vector<std::string>{});
  }
}

// A file that meets a shortage while the pool keeps buffers for later
// files (a big image's, converted before it) is converted again alone, and
// alone it meets no kept buffer: they are given back first, so that it has
// what one worker's run would have. (Here it cannot be opened while the
// pool keeps anything.)
TEST_F(QueueTest, AFileConvertedAgainAloneMeetsNoKeptBuffer) {
  test::writeFile(dir_ / "in/big.img", test::packImage(2048, 2048, {}));
  test::writeFile(dir_ / "in/short.img", test::packImage(kGoodWidth, 4, pixels(kGoodWidth)));
  files_.shortWhile = [this] { return buffers_.keepsAny(); };
  for (const unsigned workers : {1u, 2u, 4u}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    ConversionQueue queue(workers, resources());
    queue.add(input("big.img"));
    queue.add(input("short.img"));
    EXPECT_NE(queue.takeNext().output, nullptr);
    ASSERT_TRUE(buffers_.keepsAny()) << "the big image's buffers are not kept";
    const Conversion alone = queue.takeNext();
    EXPECT_NE(alone.output, nullptr);
  }
  files_.shortWhile = nullptr;
}

#ifdef __linux__
// The threads of this process now.
int threadsNow() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) {
      return std::stoi(line.substr(8));
    }
  }
  return -1;
}

// A file that meets a shortage at its turn with nothing after it under way
// and no buffer kept, while the queue has threads, may have met it for want
// of what the threads take (their stacks, their inflaters): it is converted
// again alone, the threads ended, as one worker converts it. (Here it
// cannot be opened while the queue has threads.)
TEST_F(QueueTest, AShortageWhileTheQueueHasThreadsIsMetAgainWithoutThem) {
  test::writeFile(dir_ / "in/short.img", test::packImage(kGoodWidth, 4, pixels(kGoodWidth)));
  // A thread made and ended first, so that a thread that a sanitizer's
  // runtime starts with the process's first one is counted alone too.
  std::thread([] {}).join();
  const int alone = threadsNow();
  files_.shortWhile = [alone] { return threadsNow() != alone; };
  for (const unsigned workers : {2u, 4u}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    ConversionQueue queue(workers, resources());
    ASSERT_GT(threadsNow(), alone) << "the queue made no threads";
    queue.add(input("short.img"));
    Conversion conversion;
    EXPECT_NO_THROW(conversion = queue.takeNext());
    EXPECT_NE(conversion.output, nullptr);
  }
  files_.shortWhile = nullptr;
}
#endif

// Two files fail, the later one first (the earlier one's read waits for
// it): each failure comes out with its own file, in the order of the files,
// and no file after them is started.
TEST_F(QueueTest, FailuresComeOutInTheOrderOfTheFiles) {
  files_.held = kDamagedWidth;
  files_.awaited = kUnreadableWidth;
  files_.failing = kUnreadableWidth;
  for (const unsigned workers : {2u, 3u, 8u}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    files_.reset();
    ConversionQueue queue(workers, resources());
    ASSERT_GT(queue.capacity(), 1u) << "a queue that makes no threads would wait for ever";
    queue.add(input("damaged.img"));
    queue.add(input("unreadable.img"));
    test::expectError([&] { queue.takeNext(); }, "EZCompressionError", "data error");
    test::expectError([&] { queue.takeNext(); }, "EReadError", "Stream read error");
    queue.add(input("good.img"));
    EXPECT_EQ(queue.takeNext().output, nullptr);
    EXPECT_EQ(files_.readsOf(kGoodWidth), 0);
    EXPECT_EQ(outputsLeft(), std::vector<std::string>{});
  }
}

// The allocations of the queue's construction fail from each one on in
// turn: the construction either raises the failure before it makes a
// thread, or makes what threads it can and the queue converts with them.
TEST_F(QueueTest, AQueueThatRunsOutOfMemoryForItsThreadsGoesOnWithThoseItMade) {
  if (!test::kAllocationsCanFail) {
    GTEST_SKIP() << "allocations cannot be made to fail in this build";
  }
  constexpr unsigned kWorkers = 4;
  long allocations = 0;  // those of a construction that fails none
  {
    constexpr long kMany = 1'000'000;
    const test::FailingAllocations armed(kMany);
    const ConversionQueue queue(kWorkers, resources());
    allocations = armed.madeSince(kMany);
  }
  ASSERT_GT(allocations, 0);
  int built = 0;
  for (long count = 0; count <= allocations; ++count) {
    SCOPED_TRACE(testing::Message() << "allocations after " << count << " fail");
    std::optional<ConversionQueue> queue;
    try {
      const test::FailingAllocations armed(count);
      queue.emplace(kWorkers, resources());
    } catch (const std::bad_alloc&) {
      continue;  // before any thread was made
    } catch (const Exception& e) {
      EXPECT_STREQ(e.kindName(), "EOutOfMemory");
      continue;
    }
    ++built;
    for (int i = 0; i < 3; ++i) {
      queue->add(input("good.img"));
    }
    for (int i = 0; i < 3; ++i) {
      const Conversion conversion = queue->takeNext();
      EXPECT_EQ(conversion.result, ConversionResult::kConverted) << i;
      EXPECT_NE(conversion.output, nullptr) << i;
    }
  }
  // At least the construction that fails nothing, and those whose failure
  // comes while the threads are made.
  EXPECT_GE(built, static_cast<int>(kWorkers));
}

}  // namespace
}  // namespace talvor
