// The file classes over file calls that come up short or fail: short reads
// and short writes resume where they stopped, a file that ends early and a
// failed close are reported, and the conversion judges a file that holds
// less than its size by its header, as it judges any big file. And the
// record of a run's outputs, which no save replaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "convert/convert.h"
#include "platform/platform.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace talvor {
namespace {

using test::Bytes;

// The system's calls, cut short or made to fail as a test asks.
class FaultyFileCalls final : public platform::FileCalls {
 public:
  std::size_t maxRead = SIZE_MAX;        // bytes a read takes at most
  std::uint64_t endOfData = UINT64_MAX;  // reads find the end of the file here
  std::size_t maxWrite = SIZE_MAX;       // bytes a write takes at most
  bool failClose = false;                // every close reports a failure
  int writeCalls = 0;

  platform::IoResult readAt(platform::NativeFile file, void* buffer, std::size_t count,
                            std::uint64_t offset) noexcept override {
    if (offset >= endOfData) {
      return {0, 0};
    }
    count = std::min<std::uint64_t>({count, maxRead, endOfData - offset});
    return FileCalls::readAt(file, buffer, count, offset);
  }

  platform::IoResult writeGather(platform::NativeFile file,
                                 std::span<const ConstBytes> pieces) noexcept override {
    ++writeCalls;
    std::vector<ConstBytes> taken;
    std::size_t room = maxWrite;
    for (const ConstBytes& piece : pieces) {
      if (room == 0) {
        break;
      }
      taken.push_back(piece.first(std::min(piece.size(), room)));
      room -= taken.back().size();
    }
    return FileCalls::writeGather(file, taken);
  }

  bool close(platform::NativeFile file) noexcept override {
    const bool closed = FileCalls::close(file);
    return closed && !failClose;
  }
};

Bytes patternOf(std::size_t size, std::uint32_t seed) {
  Bytes p(size);
  for (std::size_t i = 0; i < size; ++i) {
    p[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 9));
  }
  return p;
}

template <typename Action>
void expectError(Action action, const char* kind, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no error, expected " << kind;
  } catch (const Exception& e) {
    EXPECT_STREQ(e.kindName(), kind);
    EXPECT_EQ(e.message(), message);
  }
}

TEST(FileCalls, ShortWritesResumeWhereTheyStopped) {
  test::TempDir dir;
  // Pieces of many sizes, big enough on average to go out as they are.
  const Bytes pattern = patternOf(3 << 20, 1);
  std::vector<ConstBytes> pieces;
  Bytes expected = {'h', 'e', 'a', 'd'};
  std::size_t at = 0;
  for (const std::size_t size : {5000u, 0u, 1u, 70000u, 4096u, 4097u, 1000000u, 3u, 65536u}) {
    pieces.emplace_back(pattern.data() + at, size);
    expected.insert(expected.end(), pattern.begin() + static_cast<std::ptrdiff_t>(at),
                    pattern.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
  for (const std::size_t maxWrite :
       {std::size_t{1000}, std::size_t{4095}, std::size_t{65537}, std::size_t{700001}, SIZE_MAX}) {
    SCOPED_TRACE(maxWrite);
    FaultyFileCalls calls;
    calls.maxWrite = maxWrite;
    {
      platform::OutputRecord outputs;
      platform::OutputFile file(dir / "out.bin", calls, outputs, {});
      file.write("head", 4);
      file.writePieces(pieces);
      file.write("tail", 4);
      file.commit();
    }
    EXPECT_EQ(test::readFile(dir / "out.bin"), expected);
    if (maxWrite < expected.size()) {
      EXPECT_GT(calls.writeCalls, static_cast<int>(expected.size() / maxWrite) - 1);
    }
  }
}

TEST(FileCalls, ShortReadsResumeWhereTheyStopped) {
  test::TempDir dir;
  const Bytes content = patternOf(20000, 2);
  test::writeFile(dir / "in.bin", content);
  for (const std::size_t maxRead : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    FaultyFileCalls calls;
    calls.maxRead = maxRead;
    platform::InputFile input(dir / "in.bin", calls);
    ASSERT_EQ(input.size(), content.size());
    Bytes got(content.size() - 10);
    input.read(10, got.data(), got.size());
    EXPECT_EQ(got, Bytes(content.begin() + 10, content.end())) << maxRead;
  }
}

TEST(FileCalls, AFileThatEndsBeforeItsSizeIsAReadError) {
  test::TempDir dir;
  test::writeFile(dir / "in.bin", patternOf(1000, 3));
  FaultyFileCalls calls;
  calls.endOfData = 600;
  platform::InputFile input(dir / "in.bin", calls);
  Bytes got(1000);
  expectError([&] { input.read(0, got.data(), got.size()); }, "EReadError", "Stream read error");
}

TEST(FileCalls, AFailedCloseIsAWriteErrorAndLeavesTheOldFile) {
  test::TempDir dir;
  test::writeFile(dir / "out.bin", std::string("the earlier output"));
  FaultyFileCalls calls;
  calls.failClose = true;
  expectError(
      [&] {
        platform::OutputRecord outputs;
        platform::OutputFile file(dir / "out.bin", calls, outputs, {});
        file.write("new", 3);
        file.commit();
      },
      "EWriteError", "Stream write error");
  EXPECT_EQ(test::sortedNamesIn(dir.path()), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(test::readFile(dir / "out.bin"), Bytes(std::string_view("the earlier output").begin(),
                                                   std::string_view("the earlier output").end()));
}

// convertFile over the faulty calls, into the folder `dir`.
struct FaultyConversion {
  FaultyFileCalls calls;
  Inflater inflater;
  BufferPool buffers;
  platform::OutputRecord outputs;
  ConversionContext context{platform::pathStyle(), inflater, buffers, calls, outputs};

  ConversionResult convert(const test::TempDir& dir, const std::string& name) {
    return convertFile(dir / name, withTrailingSeparator(dir.path(), platform::pathStyle()),
                       context);
  }
};

TEST(ConvertFile, AFileThatHoldsLessThanItsSizeIsJudgedByItsHeader) {
  test::TempDir dir;
  const Bytes pixels = test::patternPixels(40, 30);
  test::writeFile(dir / "rejected.img",
                  test::packImage(40, 30, pixels, test::PackOptions().withMark(0)));
  test::writeFile(dir / "accepted.img", test::packImage(40, 30, pixels));

  // The whole-file read comes up short, so the header decides: a rejected
  // file is "Wrong format", as it would be with all its bytes...
  FaultyConversion rejected;
  rejected.calls.endOfData = 100;
  EXPECT_EQ(rejected.convert(dir, "rejected.img"), ConversionResult::kWrongFormat);
  // ...and an accepted one cannot be read.
  FaultyConversion accepted;
  accepted.calls.endOfData = 100;
  expectError([&] { accepted.convert(dir, "accepted.img"); }, "EReadError", "Stream read error");
  EXPECT_FALSE(test::fileExists(dir / "accepted.bmp"));
  // Short reads that get everything in the end change nothing.
  FaultyConversion shortReads;
  shortReads.calls.maxRead = 13;
  shortReads.calls.maxWrite = 1001;
  EXPECT_EQ(shortReads.convert(dir, "accepted.img"), ConversionResult::kConverted);
  EXPECT_EQ(test::readFile(dir / "accepted.bmp"),
            test::expectedBmp(40, 30, pixels, test::testPalette()));
}

// ---- the record of a run's outputs ----

TEST(OutputRecord, HoldsTheOutputsThatTheirPathsStillLeadTo) {
  const platform::FileIdentity a{1, 10};
  const platform::FileIdentity b{1, 11};
  const platform::FileIdentity elsewhere{2, 10};
  struct Case {
    const char* what;
    std::map<std::string, platform::FileIdentity> now;  // what each path leads to now
    platform::FileIdentity file;
    bool held;
  };
  const Case cases[] = {
      {"an output, under its path", {{"out/a.bmp", a}, {"out/b.bmp", b}}, a, true},
      {"another output", {{"out/a.bmp", a}, {"out/b.bmp", b}}, b, true},
      {"the same number on another volume", {{"out/a.bmp", a}, {"out/b.bmp", b}}, elsewhere, false},
      // Another program replaced out/a.bmp, and the system gave the number
      // of the output it freed to a later file.
      {"the number of an output that is gone",
       {{"out/a.bmp", elsewhere}, {"out/b.bmp", b}},
       a,
       false},
      {"the number of an output whose path leads nowhere", {{"out/b.bmp", b}}, a, false},
      {"a file never saved", {{"out/a.bmp", a}, {"out/b.bmp", b}}, {3, 3}, false},
  };
  for (const Case& c : cases) {
    platform::OutputRecord outputs;
    platform::OutputRecord::Lock record(outputs);
    record.add(a, "out/a.bmp");
    record.add(b, "out/b.bmp");
    const auto identityAt = [&](const std::string& path) -> std::optional<platform::FileIdentity> {
      const auto found = c.now.find(path);
      return found == c.now.end() ? std::nullopt : std::optional(found->second);
    };
    EXPECT_EQ(record.holds(c.file, identityAt), c.held) << c.what;
  }
}

#ifndef _WIN32
// What the final name leads to is looked at again when the save commits: an
// output of the run that appeared there in the meantime is kept, anything
// else is replaced.
TEST(OutputFile, LooksAtItsTargetAgainWhenItCommits) {
  test::TempDir dir;
  const std::string path = dir / "out.bmp";
  {
    SCOPED_TRACE("another save of the run committed first");
    platform::FileCalls calls;
    platform::OutputRecord outputs;
    platform::OutputFile first(path, calls, outputs, {});
    platform::OutputFile second(path, calls, outputs, {});
    first.write("first", 5);
    second.write("second", 6);
    first.commit();
    expectError([&] { second.commit(); }, "EFCreateError", "Cannot create file " + path);
    EXPECT_EQ(test::readFile(path), Bytes({'f', 'i', 'r', 's', 't'}));
    EXPECT_EQ(test::sortedNamesIn(dir.path()), std::vector<std::string>{"out.bmp"});
  }
  {
    SCOPED_TRACE("another program made the file in the meantime");
    std::filesystem::remove(path);
    platform::FileCalls calls;
    platform::OutputRecord outputs;
    platform::OutputFile save(path, calls, outputs, {});
    save.write("new", 3);
    test::writeFile(path, std::string("made meanwhile"));
    save.commit();
    EXPECT_EQ(test::readFile(path), Bytes({'n', 'e', 'w'}));
    EXPECT_EQ(test::sortedNamesIn(dir.path()), std::vector<std::string>{"out.bmp"});
  }
}
#endif

}  // namespace
}  // namespace talvor
