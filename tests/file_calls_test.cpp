// The file classes over file calls that come up short or fail: short reads
// and short writes resume where they stopped, a file that ends early and a
// failed close are reported, and the conversion judges a file that holds
// less than its size by its header, as it judges any big file. And the
// record of a run's outputs, which no save replaces.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "platform/platform.h"
#include "support/expect_error.h"
#include "support/fixtures.h"
#include "support/forwarding_file_system.h"
#include "support/random.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace talvor {
namespace {

using files::OutputData;
using test::Bytes;

// Both ways a save's data comes: at hand, looked at on commit, or streamed,
// looked at before writing.
constexpr OutputData kDataKinds[] = {OutputData::kStreamed, OutputData::kAtHand};
const char* dataName(OutputData data) {
  return data == OutputData::kStreamed ? "streamed" : "at hand";
}

// The folder `dir` as a save names it.
std::string folderOf(const test::TempDir& dir) {
  return withTrailingSeparator(dir.path(), platform::pathStyle());
}

// The system's calls, cut short or made to fail as a test asks.
class FaultyFileCalls final : public test::ForwardingFileSystem {
 public:
  std::size_t maxRead = SIZE_MAX;        // bytes a read takes at most
  std::uint64_t endOfData = UINT64_MAX;  // reads find the end of the file here
  std::size_t maxWrite = SIZE_MAX;       // bytes a write takes at most
  bool failClose = false;                // every close reports a failure
  bool failWrites = false;               // every write fails, as on a full disk
  int writeCalls = 0;

  IoResult readAt(NativeFile file, void* buffer, std::size_t count,
                  std::uint64_t offset) noexcept override {
    if (offset >= endOfData) {
      return {};
    }
    count = std::min<std::uint64_t>({count, maxRead, endOfData - offset});
    return ForwardingFileSystem::readAt(file, buffer, count, offset);
  }

  IoResult writeGather(NativeFile file, std::span<const ConstBytes> pieces,
                       std::optional<std::uint64_t> offset) noexcept override {
    if (failWrites) {
      return {0, {platform::Failure::kNoRoom, kFullDisk}};
    }
    ++writeCalls;
    const std::vector<ConstBytes> taken = cut(pieces);
    return ForwardingFileSystem::writeGather(file, taken, offset);
  }

  bool close(NativeFile file) noexcept override {
    const bool closed = ForwardingFileSystem::close(file);
    return closed && !failClose;
  }

 private:
  static constexpr int kFullDisk = 28;

  // The first maxWrite bytes of the pieces.
  std::vector<ConstBytes> cut(std::span<const ConstBytes> pieces) const {
    std::vector<ConstBytes> taken;
    std::size_t room = maxWrite;
    for (const ConstBytes& piece : pieces) {
      if (room == 0) {
        break;
      }
      taken.push_back(piece.first(std::min(piece.size(), room)));
      room -= taken.back().size();
    }
    return taken;
  }
};

TEST(FileCalls, ShortWritesResumeWhereTheyStopped) {
  test::TempDir dir;
  // Pieces of many sizes, big enough on average to go out as they are.
  const Bytes pattern = test::randomBytes(3 << 20, 1);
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
      test::SaveFolder save(calls, folderOf(dir));
      files::OutputFile file = save.file("out.bin");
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
  const Bytes content = test::randomBytes(20000, 2);
  test::writeFile(dir / "in.bin", content);
  for (const std::size_t maxRead : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    FaultyFileCalls calls;
    calls.maxRead = maxRead;
    files::InputFile input(calls, dir / "in.bin");
    ASSERT_EQ(input.size(), content.size());
    Bytes got(content.size() - 10);
    input.read(10, got.data(), got.size());
    EXPECT_EQ(got, Bytes(content.begin() + 10, content.end())) << maxRead;
  }
}

// What a name leads to when it is opened may no longer be a file (a folder
// put in the place of the one that the search found), or nothing at all.
TEST(FileCalls, AnInputThatIsNoFileCannotBeOpened) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "folder.img");
  for (const std::string name : {"folder.img", "missing.img"}) {
    const std::string path = dir / name;
    test::expectError([&] { files::InputFile input(platform::systemFileSystem(), path); },
                      "EFOpenError", "Cannot open file " + path);
  }
}

TEST(FileCalls, AFileThatEndsBeforeItsSizeIsAReadError) {
  test::TempDir dir;
  test::writeFile(dir / "in.bin", test::randomBytes(1000, 3));
  FaultyFileCalls calls;
  calls.endOfData = 600;
  files::InputFile input(calls, dir / "in.bin");
  Bytes got(1000);
  test::expectError([&] { input.read(0, got.data(), got.size()); }, "EReadError",
                    "Stream read error");
}

// A file that the system fails to close is not put in place: the earlier
// output stays as it was, and where there was none, there is none.
TEST(FileCalls, AFailedCloseIsAWriteErrorAndLeavesTheOldFile) {
  const std::string earlier = "the earlier output";
  for (const bool hadOne : {true, false}) {
    for (const OutputData data : kDataKinds) {
      SCOPED_TRACE(hadOne ? "an earlier output" : "no earlier output");
      SCOPED_TRACE(dataName(data));
      test::TempDir dir;
      if (hadOne) {
        test::writeFile(dir / "out.bin", earlier);
      }
      FaultyFileCalls calls;
      calls.failClose = true;
      test::expectError(
          [&] {
            test::SaveFolder save(calls, folderOf(dir));
            files::OutputFile file = save.file("out.bin", data);
            if (data == OutputData::kStreamed) {
              file.resize(3);
              const ConstBytes piece(reinterpret_cast<const std::uint8_t*>("new"), 3);
              file.writePiecesAt(0, {&piece, 1});
            } else {
              file.write("new", 3);
            }
            file.commit();
          },
          "EWriteError", "Stream write error");
      EXPECT_EQ(test::sortedNamesIn(dir.path()),
                hadOne ? std::vector<std::string>{"out.bin"} : std::vector<std::string>{});
      if (hadOne) {
        EXPECT_EQ(test::readFile(dir / "out.bin"), Bytes(earlier.begin(), earlier.end()));
      }
    }
  }
}

// An output written in place waits for its turn with an exclusive lock: while
// one save holds it, no other open of the file takes a lock of either kind,
// so that two runs never write the same file in place at once.
TEST(FileCalls, AWriteInPlaceHoldsTheFileAlone) {
  test::TempDir dir;
  test::writeFile(dir / "out.bin", "old");
  platform::FileSystem& files = platform::systemFileSystem();
  platform::NativeFolder folder = platform::kNoHandle;
  ASSERT_TRUE(files.openFolder(folderOf(dir), folder).ok());
  platform::NativeFile file = platform::kNoHandle;
  platform::Entry entry;
  ASSERT_TRUE(files.openForWriting(folder, "out.bin", file, entry).ok());
  ASSERT_TRUE(files.waitForTurn(file).ok());
  // Another open of the file, as another run's, tries a lock without waiting.
  const auto otherMayLock = [&](bool exclusive) {
#ifdef _WIN32
    const HANDLE other =
        CreateFileA((dir / "out.bin").c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    OVERLAPPED at{};
    const bool locked =
        LockFileEx(other, (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY, 0,
                   MAXDWORD, MAXDWORD, &at) != FALSE;
    CloseHandle(other);
#else
    const int other = ::open((dir / "out.bin").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(other, 0);
    const bool locked = ::flock(other, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
    ::close(other);
#endif
    return locked;
  };
  EXPECT_FALSE(otherMayLock(false));
  EXPECT_FALSE(otherMayLock(true));
  EXPECT_TRUE(files.close(file));
  EXPECT_TRUE(otherMayLock(true));
  files.closeFolder(folder);
}

// convertFile over the faulty calls, into the folder `dir`.
struct FaultyConversion {
  FaultyFileCalls calls;
  Inflater inflater;
  BufferPool buffers;
  MemoryBudget memory{MemoryBudget::kRunLimit};
  files::OutputRecord outputs{calls};

  ConversionResult convert(const test::TempDir& dir, const std::string& name,
                           const std::string& outputFolder = {}) {
    const std::string folder = outputFolder.empty() ? dir.path() : dir / outputFolder;
    files::Folder output(calls, withTrailingSeparator(folder, platform::pathStyle()));
    ConversionContext context{
        RunResources{platform::pathStyle(), buffers, memory, calls, output, outputs}, inflater};
    Conversion conversion = convertFile(dir / name, context.run.outputFolder, context);
    if (conversion.output) {
      conversion.output->commit();
    }
    return conversion.result;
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
  test::expectError([&] { accepted.convert(dir, "accepted.img"); }, "EReadError",
                    "Stream read error");
  EXPECT_FALSE(test::fileExists(dir / "accepted.bmp"));
  // Short reads that get everything in the end change nothing.
  FaultyConversion shortReads;
  shortReads.calls.maxRead = 13;
  shortReads.calls.maxWrite = 1001;
  EXPECT_EQ(shortReads.convert(dir, "accepted.img"), ConversionResult::kConverted);
  EXPECT_EQ(test::readFile(dir / "accepted.bmp"),
            test::expectedBmp(40, 30, pixels, test::testPalette()));
}

// Images of more than 64 MiB of pixels are streamed: rows written in bands at
// their place in the file. The BMP is the same as from memory, to the byte.
TEST(ConvertFile, StreamedImagesAreExact) {
  struct Case {
    const char* what;
    std::uint16_t width;
    std::uint16_t height;
    std::size_t content;  // inflated bytes in the block
  };
  const Case cases[] = {
      {"rows of a multiple of 4", 65532, 1030, std::size_t{65532} * 1030},
      {"padded rows, data that ends mid-row", 65533, 1030, std::size_t{65533} * 1000 + 100},
      {"more data than the image holds", 65535, 1025, std::size_t{65535} * 1100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    Bytes content(c.content);
    for (std::size_t i = 0; i < content.size(); ++i) {
      content[i] = static_cast<std::uint8_t>(i * 7 + i / 65521);
    }
    test::writeFile(dir / "big.img",
                    test::packImage(c.width, c.height, content,
                                    test::PackOptions().withBlock(test::zlibCompress(content, 1))));
    FaultyConversion conversion;
    conversion.calls.maxWrite = 3 << 20;  // bands written in more than one call
    ASSERT_EQ(conversion.convert(dir, "big.img"), ConversionResult::kConverted);
    EXPECT_TRUE(test::readFile(dir / "big.bmp") ==
                test::expectedBmp(c.width, c.height, content, test::testPalette()));
  }
}

// A streamed image's output is made before its block has inflated; still,
// the block's damage is what a run reports, as from memory, and a failed
// save leaves nothing behind.
TEST(ConvertFile, StreamedImagesFailAsFromMemory) {
  const Bytes content(std::size_t{65535} * 1100, 9);
  const Bytes good = test::zlibCompress(content, 1);
  Bytes damaged = good;
  damaged.back() ^= 0x01;  // found only at the end of the stream
  struct Case {
    const char* what;
    const Bytes& block;
    const char* outputFolder;  // "" for the input's own folder
    bool failWrites;
    const char* kind;
    std::string message;
  };
  const Case cases[] = {
      {"damaged block", damaged, "", false, "EZCompressionError", "data error"},
      {"no output folder", good, "missing", false, "EFCreateError", ""},
      {"no output folder, damaged block", damaged, "missing", false, "EZCompressionError",
       "data error"},
      {"failing writes", good, "", true, "EWriteError", "Stream write error"},
      {"failing writes, damaged block", damaged, "", true, "EZCompressionError", "data error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::writeFile(dir / "big.img",
                    test::packImage(65535, 1100, content, test::PackOptions().withBlock(c.block)));
    FaultyConversion conversion;
    conversion.calls.failWrites = c.failWrites;
    const std::string message =
        c.message.empty()
            ? "Cannot create file " +
                  withTrailingSeparator(dir / c.outputFolder, platform::pathStyle()) + "big.bmp"
            : c.message;
    test::expectError([&] { conversion.convert(dir, "big.img", c.outputFolder); }, c.kind, message);
    EXPECT_EQ(test::sortedNamesIn(dir.path()), std::vector<std::string>{"big.img"});
  }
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
    bool folderClosed = false;  // the outputs' folder was closed since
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
      // Its folder is closed: the name cannot be looked at.
      {"an output in a folder closed since", {{"out/b.bmp", b}}, a, true, true},
  };
  for (const Case& c : cases) {
    // A file system whose names lead where the case says.
    struct Names final : test::ForwardingFileSystem {
      explicit Names(const std::map<std::string, platform::FileIdentity>& leads) : now(leads) {}
      Entry lookAt(NativeFolder, const std::string& name) noexcept override {
        Entry entry;
        entry.kind = Entry::Kind::kNothing;
        if (const auto found = now.find(name); found != now.end()) {
          entry.kind = Entry::Kind::kFile;
          entry.identity = found->second;
        }
        return entry;
      }
      void closeFolder(NativeFolder) noexcept override {}
      const std::map<std::string, platform::FileIdentity>& now;
    } names(c.now);
    files::OutputRecord outputs(names);
    files::OutputRecord::Lock record(outputs);
    auto folder = std::make_shared<const files::OpenFolder>(names, 7);
    record.add(a, folder, "out/a.bmp");
    record.add(b, folder, "out/b.bmp");
    if (c.folderClosed) {
      folder.reset();
    }
    EXPECT_EQ(record.holds(c.file), c.held) << c.what;
  }
}

// A tree's folders are listed one after the other: each listing adds its
// inputs to the record, and none takes the place of an earlier one's.
TEST(OutputRecord, EachListingOfATreeKeepsTheInputsOfTheEarlierOnes) {
  const std::vector<std::vector<platform::FileIdentity>> listings = {
      {{1, 10}, {1, 11}}, {{1, 20}}, {{2, 30}, {2, 31}}};
  test::ForwardingFileSystem files;
  files::OutputRecord outputs(files);
  outputs.takeInputs([](const std::string&) { return true; }, true);
  for (const std::vector<platform::FileIdentity>& listing : listings) {
    outputs.addInputs(listing);
  }
  const files::OutputRecord::Lock record(outputs);
  for (const std::vector<platform::FileIdentity>& listing : listings) {
    for (const platform::FileIdentity& input : listing) {
      EXPECT_FALSE(record.mayOverwrite(input, {}, "out/a.bmp"))
          << "input " << input.volume << ":" << input.index;
    }
  }
  EXPECT_TRUE(record.mayOverwrite({1, 12}, {}, "out/a.bmp"));
}

#ifndef _WIN32
// What the final name leads to is looked at again when the save commits: an
// output of the run that appeared there in the meantime is kept, anything
// else is replaced.
TEST(OutputFile, LooksAtItsTargetAgainWhenItCommits) {
  for (const OutputData data : kDataKinds) {
    SCOPED_TRACE(dataName(data));
    test::TempDir dir;
    const std::string path = dir / "out.bmp";
    {
      SCOPED_TRACE("another save of the run committed first");
      test::SaveFolder save(platform::systemFileSystem(), folderOf(dir));
      files::OutputFile first = save.file("out.bmp", data);
      files::OutputFile second = save.file("out.bmp", data);
      first.write("first", 5);
      second.write("second", 6);
      first.commit();
      test::expectError([&] { second.commit(); }, "EFCreateError", "Cannot create file " + path);
      EXPECT_EQ(test::readFile(path), Bytes({'f', 'i', 'r', 's', 't'}));
      EXPECT_EQ(test::sortedNamesIn(dir.path()), std::vector<std::string>{"out.bmp"});
    }
    {
      SCOPED_TRACE("another program made the file in the meantime");
      std::filesystem::remove(path);
      test::SaveFolder folder(platform::systemFileSystem(), folderOf(dir));
      files::OutputFile save = folder.file("out.bmp", data);
      save.write("new", 3);
      test::writeFile(path, std::string("made meanwhile"));
      save.commit();
      EXPECT_EQ(test::readFile(path), Bytes({'n', 'e', 'w'}));
      EXPECT_EQ(test::sortedNamesIn(dir.path()), std::vector<std::string>{"out.bmp"});
    }
  }
}
#endif

}  // namespace
}  // namespace talvor
