// End-to-end tests of what only the Windows executable does: the raw command
// line, the search's attribute filter, drive and backslash patterns, the
// console handle, names that only the wide functions reach, long paths, and
// how names show in the ANSI code page (1252 and the double-byte 932: the
// tests run once in each) and on a console.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "platform/platform.h"
#include "platform/win32_common.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/transcript.h"
#include "support/two_runs.h"
#include "support/windows_support.h"
#include "support/zlib_streams.h"

namespace talvor::test {
namespace {

namespace fs = std::filesystem;

const std::string kBanner = bannerText() + "\r\n";
const std::string kUsage = "usage filename save_path\r\n";

class WindowsCliTest : public ::testing::Test {
 protected:
  WindowsCliTest() {
    fs::create_directory(root() / "in");
    fs::create_directory(root() / "out");
  }

  ~WindowsCliTest() override { removeTree(root()); }

  fs::path root() const { return fs::path(dir_.path()); }

  // Runs the program in the test's folder, or in `options.workingDirectory`
  // when that is set.
  RunResult run(const std::vector<std::string>& args, RunOptions options = {}) {
    if (options.workingDirectory.empty()) {
      options.workingDirectory = dir_.path();
    }
    RunResult result = runProgram(TALVOR_EXE, args, options);
    result.out = maskAddress(result.out);
    result.err = maskAddress(result.err);
    return result;
  }

  // Runs the program with `tail` as the command line after its own name.
  RunResult runRaw(const std::string& line) {
    RunOptions options;
    options.rawCommandLine = line;
    return run({}, options);
  }

  Bytes addImage(const fs::path& name, std::uint16_t width, std::uint16_t height,
                 std::uint32_t seed = 1) {
    const Bytes pixels = patternPixels(width, height, seed);
    writeWide(root() / name, packImage(width, height, pixels));
    return expectedBmp(width, height, pixels, testPalette());
  }

  TempDir dir_;
};

// ---- the raw command line ----

TEST_F(WindowsCliTest, RawCommandLinesAreSplitByTheProgramItself) {
  const Bytes image = addImage("in/a b.img", 5, 3);
  fs::create_directory(root() / "o u t");
  const std::string converted = kBanner + "a b.img  - Ok\r\n";
  struct Case {
    std::string line;
    std::string out;
    std::string bmp;  // the output expected, relative to the folder; none when empty
  };
  const std::vector<Case> cases = {
      // Quoted runs keep their spaces; the quotes themselves are dropped.
      {"talvor2bmp \"in\\a b.img\" \"o u t\"", converted, "o u t/a b.bmp"},
      {"talvor2bmp in\\\"a b\".img o\" u \"t", converted, "o u t/a b.bmp"},
      {"talvor2bmp in\\a\" \"b.img out", converted, "out/a b.bmp"},
      // A quoted run that is never closed lasts to the end of the line.
      {"talvor2bmp in\\*.img \"o u t", converted, "o u t/a b.bmp"},
      // Two double quotes at the start of an argument are skipped: an empty
      // quoted argument is no argument at all.
      {"talvor2bmp in\\*.img \"\"", kBanner + kUsage, ""},
      {"talvor2bmp \"\" in\\*.img \"\" out", converted, "out/a b.bmp"},
      {"talvor2bmp \"\"in\\*.img out", converted, "out/a b.bmp"},
      // Every byte up to 0x20 separates arguments.
      {"talvor2bmp\tin\\*.img\x01\x1Fout\r\n", converted, "out/a b.bmp"},
      {"talvor2bmp\x02in\\*.img", kBanner + kUsage, ""},
      // The program's own name follows the same rules and is never an argument.
      {"\"C:\\no such folder\\talvor2bmp.exe\" in\\*.img out", converted, "out/a b.bmp"},
      {"C:\\\"x y\"\\t.exe in\\*.img out", converted, "out/a b.bmp"},
      {"\"in\\*.img out", kBanner + kUsage, ""},
      // Arguments after the second are ignored, an open quote included.
      {"talvor2bmp in\\*.img out extra \"more", converted, "out/a b.bmp"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root() / "out");
    fs::remove_all(root() / "o u t");
    fs::create_directory(root() / "out");
    fs::create_directory(root() / "o u t");
    const RunResult r = runRaw(c.line);
    EXPECT_EQ(r.exitStatus, 0) << c.line;
    EXPECT_EQ(r.out, c.out) << c.line;
    if (c.bmp.empty()) {
      EXPECT_TRUE(namesIn(root() / "out").empty()) << c.line;
    } else {
      EXPECT_EQ(readWide(root() / c.bmp), image) << c.line;
    }
  }
}

// ---- the directory search ----

TEST_F(WindowsCliTest, HiddenAndSystemFilesAndFoldersAreSkipped) {
  const Bytes plain = addImage("in/plain.img", 3, 2);
  const Bytes readOnly = addImage("in/readonly.img", 2, 2, 4);
  addImage("in/hidden.img", 2, 2);
  addImage("in/system.img", 2, 2);
  addImage("in/both.img", 2, 2);
  fs::create_directory(root() / "in/folder.img");
  const struct {
    const char* name;
    DWORD attributes;
  } marks[] = {{"in/readonly.img", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE},
               {"in/hidden.img", FILE_ATTRIBUTE_HIDDEN},
               {"in/system.img", FILE_ATTRIBUTE_SYSTEM},
               {"in/both.img", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}};
  for (const auto& mark : marks) {
    const std::string path = dir_ / mark.name;
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), mark.attributes)) << path;
    if ((GetFileAttributesA(path.c_str()) & mark.attributes) != mark.attributes) {
      GTEST_SKIP() << "the file system does not keep file attributes";
    }
  }
  const RunResult r = run({"in\\*.img", "out"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, kBanner + "plain.img  - Ok\r\nreadonly.img  - Ok\r\n");
  EXPECT_EQ(namesIn(root() / "out"), (std::vector<std::wstring>{L"plain.bmp", L"readonly.bmp"}));
  EXPECT_EQ(readWide(root() / "out/plain.bmp"), plain);
  EXPECT_EQ(readWide(root() / "out/readonly.bmp"), readOnly);
  // The output is an ordinary file, not hidden like the temporary one was.
  EXPECT_EQ(GetFileAttributesA((dir_ / "out/plain.bmp").c_str()) &
                (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY),
            0u);
  SetFileAttributesA((dir_ / "in/readonly.img").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The system's search decides what matches: without regard to case, as on
// the Windows file systems.
TEST_F(WindowsCliTest, MatchingIgnoresCase) {
  const Bytes upper = addImage("in/UPPER.IMG", 2, 2);
  const RunResult r = run({"in\\*.img", "out"});
  EXPECT_EQ(r.out, kBanner + "UPPER.IMG  - Ok\r\n");
  EXPECT_EQ(namesIn(root() / "out"), (std::vector<std::wstring>{L"UPPER.bmp"}));
  EXPECT_EQ(readWide(root() / "out/UPPER.bmp"), upper);
}

// The input path is the pattern's directory or drive part followed by the
// found name; a file that is locked shows that path in the report.
TEST_F(WindowsCliTest, DriveAndFolderPatternsBuildTheInputPath) {
  const std::string drive = dir_.path().substr(0, 2);  // "C:" under Wine
  ASSERT_EQ(drive[1], ':');
  fs::create_directory(root() / "data");
  struct Case {
    std::string file;
    std::string pattern;
    std::string inputPath;
  };
  const std::vector<Case> cases = {
      {"here.img", drive + "*.img", drive + "here.img"},
      {"data/x.img", "data\\*.img", "data\\x.img"},
      {"data/y.img", "data/y.*", "data/y.img"},
      {"data/z.img", ".\\data\\z.img", ".\\data\\z.img"},
      {"data/w.img", dir_.path() + "\\data\\w?img", dir_.path() + "\\data\\w.img"},
  };
  for (const Case& c : cases) {
    const std::string name = fs::path(c.file).filename().string();
    const Bytes image = addImage(c.file, 4, 3);
    const RunResult ok = run({c.pattern, "out"});
    EXPECT_EQ(ok.out, kBanner + name + "  - Ok\r\n") << c.pattern;
    EXPECT_EQ(readWide(root() / "out" / fs::path(name).replace_extension(".bmp")), image)
        << c.pattern;

    {
      const ExclusiveLock lock(dir_ / c.file);
      ASSERT_TRUE(lock.held());
      const RunResult locked = run({c.pattern, "out"});
      EXPECT_EQ(locked.exitStatus, 1) << c.pattern;
      EXPECT_EQ(locked.out,
                kBanner + name + report("EFOpenError", "Cannot open file " + c.inputPath + "."))
          << c.pattern;
    }
    fs::remove(root() / c.file);
  }
}

// Only a final backslash counts as one: "out/" becomes "out/\", which the
// system reads as "out\", and a drive "Q:" becomes its root "Q:\".
TEST_F(WindowsCliTest, OutputFolderGetsABackslashUnlessItEndsInOne) {
  const Bytes image = addImage("in/a.img", 3, 3);
  const RunResult slash = run({"in\\a.img", "out/"});
  EXPECT_EQ(slash.out, kBanner + "a.img  - Ok\r\n");
  EXPECT_EQ(readWide(root() / "out/a.bmp"), image);

  const RunResult missing = run({"in\\a.img", "missing/"});
  EXPECT_EQ(missing.out,
            kBanner + "a.img" + report("EFCreateError", "Cannot create file missing/\\a.bmp."));
  const RunResult backslash = run({"in\\a.img", "missing\\"});
  EXPECT_EQ(backslash.out,
            kBanner + "a.img" + report("EFCreateError", "Cannot create file missing\\a.bmp."));

  const DWORD drives = GetLogicalDrives();
  char letter = 'Q';
  while (letter <= 'Z' && (drives & (1u << (letter - 'A'))) != 0) {
    ++letter;
  }
  ASSERT_LE(letter, 'Z') << "no free drive letter";
  const std::string drive = std::string(1, letter) + ":";
  const RunResult noDrive = run({"in\\a.img", drive});
  EXPECT_EQ(noDrive.out, kBanner + "a.img" +
                             report("EFCreateError", "Cannot create file " + drive + "\\a.bmp."));
}

// ---- the console ----

TEST_F(WindowsCliTest, StandardOutputThatCannotBeWrittenEndsTheRun) {
  addImage("in/a.img", 2, 2);
  RunOptions readOnly;
  readOnly.stdoutPath = dir_ / "stdout.txt";
  readOnly.stdoutReadOnly = true;
  const RunResult denied = run({"in\\*.img", "out"}, readOnly);
  EXPECT_EQ(denied.exitStatus, 1);
  EXPECT_EQ(denied.err, report("EInOutError", "File access denied."));
  EXPECT_EQ(readWide(root() / "stdout.txt"), Bytes{});

  RunOptions closed;
  closed.closeStdout = true;
  const RunResult none = run({"in\\*.img", "out"}, closed);
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_EQ(none.err, report("EInOutError", "I/O error 105."));
}

// The address in the report is an offset within the executable's image: the
// same on every run, whatever address the system loads the image at.
TEST_F(WindowsCliTest, ReportedAddressIsAnOffsetWithinTheImage) {
  writeWide(root() / "in/bad.img",
            packImage(4, 4, patternPixels(4, 4), PackOptions().withBlock(Bytes(10, 0xEE))));
  RunOptions options;
  options.workingDirectory = dir_.path();
  const RunResult first = runProgram(TALVOR_EXE, {"in\\*.img", "out"}, options);
  const RunResult second = runProgram(TALVOR_EXE, {"in\\*.img", "out"}, options);
  static const std::regex form(
      "Exception EZCompressionError in module talvor2bmp\\.exe at "
      "([0-9A-F]{8})\\.\n[a-z ]+\\.\r\n$");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(first.out, match, form)) << first.out;
  EXPECT_EQ(second.out, first.out);
  const unsigned long offset = std::stoul(match[1].str(), nullptr, 16);

  // SizeOfImage from the executable's PE optional header.
  const Bytes exe = readFile(TALVOR_EXE);
  ASSERT_GT(exe.size(), 0x40u);
  auto le32 = [&exe](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      value |= static_cast<std::uint32_t>(exe.at(at + i)) << (8 * i);
    }
    return value;
  };
  const std::uint32_t sizeOfImage = le32(le32(0x3C) + 24 + 56);
  EXPECT_GT(offset, 0x1000u);  // past the headers, in the code
  EXPECT_LT(offset, sizeOfImage);
}

// ---- file safety ----

// Outputs are told apart as the file system tells files apart: an output
// that this run has written, under that name or in another case, is never
// replaced in the same run, nor is the input by its own output. The file
// that would replace it ends the run, and every file stays as it was.
TEST_F(WindowsCliTest, AnOutputIsWrittenOncePerRunAndNeverOverItsInput) {
  struct Case {
    std::string what;
    std::vector<std::string> inputs;  // in the folder in
    std::string pattern;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"two names, one output", {"photo.img", "photo.pak"}, "in\\photo*", "out"},
      {"outputs that differ in case", {"a.img", "A.pak"}, "in\\*", "out"},
      {"an input that is its own output", {"tex.bmp"}, "in\\tex.bmp", "in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeTree(root() / "in");
    removeTree(root() / "out");
    makeFolders(root() / "in");
    makeFolders(root() / "out");
    std::map<std::wstring, Bytes> inputs;
    std::uint32_t seed = 1;
    for (const std::string& name : c.inputs) {
      addImage("in/" + name, 3, 2, seed++);
      inputs[fromUtf8(name)] = *readWide(root() / "in" / name);
    }
    const std::vector<std::wstring> order = listedNames(root() / "in");
    ASSERT_EQ(order.size(), c.inputs.size());
    const std::string first = utf8(order.front());
    const std::string last = utf8(order.back());
    const std::string lastOutput = last.substr(0, last.find('.')) + ".bmp";
    const RunResult r = run({c.pattern, c.folder});
    EXPECT_EQ(r.exitStatus, 1);
    const std::string converted = order.size() > 1 ? first + "  - Ok\r\n" : "";
    EXPECT_EQ(r.out, kBanner + converted + last +
                         report("EFCreateError",
                                "Cannot create file " + c.folder + "\\" + lastOutput + "."));
    for (const auto& [name, bytes] : inputs) {
      EXPECT_EQ(readWide(root() / "in" / name), bytes) << utf8(name);
    }
    if (order.size() > 1) {
      const std::wstring firstOutput = order.front().substr(0, order.front().find(L'.')) + L".bmp";
      EXPECT_EQ(namesIn(root() / "out"), std::vector<std::wstring>{firstOutput});
      const Bytes pixels = patternPixels(3, 2, first == c.inputs[0] ? 1 : 2);
      EXPECT_EQ(readWide(root() / "out" / firstOutput), expectedBmp(3, 2, pixels, testPalette()));
    } else {
      EXPECT_EQ(namesIn(root() / "in").size(), 1u);
    }
  }
}

// An existing output is replaced as an overwrite could: not when it is
// read-only; a replaced one keeps its attributes.
TEST_F(WindowsCliTest, AnExistingOutputIsReplacedAsAnOverwriteWould) {
  const Bytes old(100, 'o');
  const struct {
    const char* what;
    DWORD attributes;
    bool converts;
  } cases[] = {
      {"read-only", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, false},
      {"hidden: kept hidden", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, true},
      {"system: kept", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE, true},
      {"ordinary", FILE_ATTRIBUTE_ARCHIVE, true},
  };
  constexpr DWORD kShown = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring output = exact(root() / "out/a.bmp");
    SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_NORMAL);
    const Bytes expected = addImage("in/a.img", 5, 4);
    writeWide(root() / "out/a.bmp", old);
    ASSERT_TRUE(SetFileAttributesW(output.c_str(), c.attributes));
    if ((GetFileAttributesW(output.c_str()) & kShown) != (c.attributes & kShown)) {
      GTEST_SKIP() << "the file system does not keep file attributes";
    }
    const RunResult r = run({"in\\a.img", "out"});
    if (c.converts) {
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(r.out, kBanner + "a.img  - Ok\r\n");
      EXPECT_EQ(readWide(root() / "out/a.bmp"), expected);
    } else {
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(r.out,
                kBanner + "a.img" + report("EFCreateError", "Cannot create file out\\a.bmp."));
      EXPECT_EQ(readWide(root() / "out/a.bmp"), old);
    }
    EXPECT_EQ(GetFileAttributesW(output.c_str()) & kShown, c.attributes & kShown);
    EXPECT_EQ(namesIn(root() / "out"), std::vector<std::wstring>{L"a.bmp"});
  }
  SetFileAttributesW(exact(root() / "out/a.bmp").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Two runs at once over the same folders (shards of one job on two consoles)
// never damage an output: every output is complete and is the conversion of
// one of its inputs, and neither run fails.
TEST_F(WindowsCliTest, TwoRunsAtOnceNeverDamageAnOutput) {
  makeFolders(root() / "in2");
  const TwoRunCorpus corpus =
      makeTwoRunCorpus([this](const std::string& path, std::uint16_t width, std::uint16_t height,
                              std::uint32_t seed) { return addImage(path, width, height, seed); });
  const std::vector<Bytes>& first = corpus.first;
  const std::vector<Bytes>& second = corpus.second;
  std::string out = kBanner;
  std::vector<std::wstring> outputs;
  for (const std::string& name : corpus.names) {
    outputs.push_back(fromUtf8(name + ".bmp"));
  }
  for (const std::wstring& name : listedNames(root() / "in")) {
    out += utf8(name) + "  - Ok\r\n";
  }
  for (const std::string secondFolder : {"in", "in2"}) {
    SCOPED_TRACE(secondFolder);
    removeTree(root() / "out");
    makeFolders(root() / "out");
    RunResult results[2];
    std::thread other([&] { results[1] = run({secondFolder + "\\*.img", "out"}); });
    results[0] = run({"in\\*.img", "out"});
    other.join();
    EXPECT_EQ(results[0].exitStatus, 0);
    EXPECT_EQ(results[0].out, out);
    EXPECT_EQ(results[1].exitStatus, 0);
    EXPECT_EQ(results[1].out.size(), out.size());
    EXPECT_EQ(namesIn(root() / "out"), outputs);
    const std::vector<Bytes>& secondOutputs = secondFolder == "in" ? first : second;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const std::optional<Bytes> got = readWide(root() / "out" / outputs[i]);
      EXPECT_TRUE(got == first[i] || got == secondOutputs[i]) << utf8(outputs[i]);
    }
  }
}

// A folder that takes no new file, with an output in it that may be
// written: the output is written in place and cut to its new length, and
// only once the block has inflated. The folder is made on the Linux side
// (the test windows_in_place), which hands its path over in
// TALVOR_FOLDER_WITHOUT_NEW_FILES.
TEST_F(WindowsCliTest, AFolderThatTakesNoNewFileGetsItsOutputWrittenInPlace) {
  const char* given = std::getenv("TALVOR_FOLDER_WITHOUT_NEW_FILES");
  if (given == nullptr || *given == '\0') {
    GTEST_SKIP() << "needs TALVOR_FOLDER_WITHOUT_NEW_FILES (the test windows_in_place)";
  }
  const fs::path folder = fromUtf8(given);
  {
    Handle probe(CreateFileW(exact(folder / L"probe").c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (probe.valid()) {
      probe.reset();
      DeleteFileW(exact(folder / L"probe").c_str());
      GTEST_SKIP() << "the folder takes new files: the file system has no immutable folders";
    }
  }
  const Bytes expected = addImage("in/a.img", 9, 7);
  const RunResult r = run({"in\\a.img", given});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, kBanner + "a.img  - Ok\r\n");
  EXPECT_EQ(readWide(folder / L"a.bmp"), expected);
  EXPECT_EQ(namesIn(folder), std::vector<std::wstring>{L"a.bmp"});

  makeFolders(root() / "damaged");
  writeWide(root() / "damaged/a.img",
            packImage(9, 7, {}, PackOptions().withBlock(Bytes(10, 0xEE))));
  const RunResult failed = run({"damaged\\a.img", given});
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_EQ(failed.out, kBanner + "a.img" + report("EZCompressionError", "data error."));
  EXPECT_EQ(readWide(folder / L"a.bmp"), expected);
}

// in\a.img (4096 x 4096) and in\b.img (64 x 64) into a folder with room
// for a.bmp alone (16785408 bytes: a tmpfs that the test windows_full_disk
// mounts on the Linux side and hands over in TALVOR_FULL_DISK_FOLDER): one
// worker puts a.bmp in place and fails b.img for want of room, and so do all
// workers, although the small later file may take its room first.
// The folders of a tree are opened by their names in the folder above,
// exactly as the listing gives them: one whose name ends in a dot is itself,
// not the folder without the dot, and its outputs go into a folder of the
// same name.
TEST_F(WindowsCliTest, TreeFoldersWhoseNamesEndInADotAreThemselves) {
  for (const char* folder : {"in/foo.", "in/foo", "in/bar.", "out"}) {
    makeFolders(root() / folder);
  }
  const Bytes dotted = patternPixels(4, 4, 3);
  const Bytes plain = patternPixels(8, 8, 5);
  writeWide(root() / "in/foo./a.img", packImage(4, 4, dotted));
  writeWide(root() / "in/foo/a.img", packImage(8, 8, plain));
  writeWide(root() / "in/bar./b.img", packImage(4, 4, dotted));
  const RunResult r = run({"in\\**\\*.img", "out"});
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  for (const char* line :
       {"bar.\\b.img  - Ok\r\n", "foo\\a.img  - Ok\r\n", "foo.\\a.img  - Ok\r\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
  EXPECT_EQ(readWide(root() / "out/foo./a.bmp"), expectedBmp(4, 4, dotted, testPalette()));
  EXPECT_EQ(readWide(root() / "out/foo/a.bmp"), expectedBmp(8, 8, plain, testPalette()));
  EXPECT_EQ(readWide(root() / "out/bar./b.bmp"), expectedBmp(4, 4, dotted, testPalette()));
}

TEST_F(WindowsCliTest, AFullDiskFailsTheFileThatOneWorkerWouldFail) {
  const char* given = std::getenv("TALVOR_FULL_DISK_FOLDER");
  if (given == nullptr || *given == '\0') {
    GTEST_SKIP() << "needs TALVOR_FULL_DISK_FOLDER (the test windows_full_disk)";
  }
  const fs::path folder = fromUtf8(given);
  ULARGE_INTEGER total{};
  if (!GetDiskFreeSpaceExW(exact(folder).c_str(), nullptr, &total, nullptr) ||
      total.QuadPart != 16785408) {
    GTEST_SKIP() << "the folder is not a file system of 16785408 bytes (no tmpfs mounted)";
  }
  for (const bool oneProcessor : {true, false}) {
    SCOPED_TRACE(oneProcessor ? "one worker" : "all workers");
    for (const std::wstring& name : namesIn(folder)) {
      DeleteFileW(exact(folder / name).c_str());
    }
    const Bytes a = addImage("in/a.img", 4096, 4096, 1);
    addImage("in/b.img", 64, 64, 2);
    RunOptions options;
    options.oneProcessor = oneProcessor;
    const RunResult r = run({"in\\*.img", given}, options);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out,
              kBanner + "a.img  - Ok\r\nb.img" + report("EWriteError", "Stream write error."));
    EXPECT_EQ(namesIn(folder), std::vector<std::wstring>{L"a.bmp"});
    EXPECT_TRUE(readWide(folder / L"a.bmp") == a);
  }
}

// The output folder renamed away (or removed) and made again while a run
// saves into it: a save goes to the folder that the output's path leads to
// then, so the later outputs are in the new folder, each output complete in
// one of the two; and one worker and two print the same, end the same and
// leave the same files, with no temporary file in either folder. The run is
// held at the same file's turn in both: redirected, its lines reach the
// pipe in pages (and the first name at once), each written after a file's
// name and before that file is put in place, and the pipe holds a page, so
// the run waits in the write that passes it until the test reads. The
// folders are changed while it waits (a rename and a new folder leave a
// moment without one, in which no save is under way then).
TEST_F(WindowsCliTest, AnOutputFolderMadeAgainDuringARunGetsTheSameFilesFromOneWorkerAndTwo) {
  constexpr DWORD kPipeBytes = 4096;
  const fs::path in = root() / "in";
  const fs::path out = root() / "out";
  const fs::path old = root() / "out.old";
  // A folder's files (in folders below it too) by their paths in it, with
  // their bytes.
  const auto filesIn = [](const fs::path& folder) {
    std::map<std::wstring, Bytes> files;
    if (!fs::exists(folder)) {
      return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), folder).wstring()] =
            readWide(entry.path()).value_or(Bytes{});
      }
    }
    return files;
  };
  const auto namesOf = [](const std::map<std::wstring, Bytes>& files) {
    std::vector<std::wstring> names;
    for (const auto& entry : files) {
      names.push_back(entry.first);
    }
    return names;
  };
  // The outputs of the files whose lines are complete in `text`.
  const auto outputsOfLines = [](const std::string& text) {
    std::vector<std::wstring> outputs;
    static const std::regex line("\n([^\r\n]+)\\.img  - Ok\r(?=\n)");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      outputs.push_back(fromUtf8((*it)[1].str() + ".bmp"));
    }
    std::sort(outputs.begin(), outputs.end());
    return outputs;
  };
  static const std::wregex temporary(L"(.*\\\\)?\\.[0-9a-fA-F]{16}\\.tmp");
  // The flat form: long names, so that the lines of a few dozen files fill
  // a page. The tree: each output folder is made again below the new one,
  // at the turn of its first file after the change.
  struct Layout {
    const char* what;
    int folders;  // 0: the files are in `in` itself
    int files;    // in each folder
    const char* pattern;
  };
  for (const Layout layout : {Layout{"one folder", 0, 120, "in\\*.img"},
                              Layout{"a tree of 60 folders", 60, 10, "in\\**\\*.img"}}) {
    SCOPED_TRACE(layout.what);
    removeTree(in);
    makeFolders(in);
    std::map<std::wstring, Bytes> expected;  // by output path in out
    for (int f = 0; f < std::max(layout.folders, 1); ++f) {
      for (int i = 0; i < layout.files; ++i) {
        char name[160];
        if (layout.folders == 0) {
          std::snprintf(name, sizeof name, "f%03d%s", i, std::string(100, 'x').c_str());
        } else {
          std::snprintf(name, sizeof name, "f%02d\\i%d", f, i);
        }
        if (layout.folders != 0 && i == 0) {
          makeFolders(in / fs::path(name).parent_path());
        }
        expected[fromUtf8(std::string(name) + ".bmp")] =
            addImage(fs::path("in") / (std::string(name) + ".img"), 8, 6,
                     static_cast<std::uint32_t>(f * layout.files + i + 1));
      }
    }
    // Every file's line, in the order of the walk (the folders' order).
    std::string lines = kBanner;
    const std::vector<std::wstring> folders =
        layout.folders == 0 ? std::vector<std::wstring>{L""} : listedNames(in);
    for (const std::wstring& folder : folders) {
      for (const std::wstring& name : listedNames(folder.empty() ? in : in / folder)) {
        lines += utf8(folder.empty() ? name : folder + L"\\" + name) + "  - Ok\r\n";
      }
    }
    struct Change {
      const char* what;
      bool rename;  // renamed to out.old, or removed with all in it
    };
    for (const Change change :
         {Change{"renamed and made again", true}, Change{"removed and made again", false}}) {
      SCOPED_TRACE(change.what);
      struct Outcome {
        int exitStatus = -1;
        std::string console;
        std::map<std::wstring, Bytes> later;    // in the new out
        std::map<std::wstring, Bytes> earlier;  // in out.old
      } outcomes[2];
      for (const int jobs : {1, 2}) {
        SCOPED_TRACE(jobs == 1 ? "-j 1" : "-j 2");
        removeTree(out);
        removeTree(old);
        makeFolders(out);
        std::string heldText;
        std::vector<std::wstring> heldOutputs;  // in out while the run was held
        RunOptions options;
        options.stdoutPipeBytes = kPipeBytes;
        options.whileRunningOnWindows = [&](void* process, void* pipe) {
          ASSERT_TRUE(waitUntilPipeHoldsMore(pipe, kPipeBytes, process))
              << "the run was never held on its standard output";
          heldText = unreadInPipe(pipe);
          heldOutputs = namesOf(filesIn(out));
          if (change.rename) {
            ASSERT_TRUE(MoveFileExW(exact(out).c_str(), exact(old).c_str(), 0)) << GetLastError();
          } else {
            removeTree(out);
          }
          ASSERT_TRUE(CreateDirectoryW(exact(out).c_str(), nullptr)) << GetLastError();
        };
        const RunResult r = run({"-j", std::to_string(jobs), layout.pattern, "out"}, options);
        Outcome& outcome = outcomes[jobs - 1];
        outcome = {r.exitStatus, r.out, filesIn(out), filesIn(old)};
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.out, lines);
        EXPECT_EQ(r.err, "");
        // Held with files saved and files still to save, each one saved by
        // then with its line.
        EXPECT_TRUE(lines.starts_with(heldText)) << heldText;
        EXPECT_FALSE(heldOutputs.empty());
        EXPECT_EQ(heldOutputs, outputsOfLines(heldText));
        // Only outputs, each complete: what was saved before the change is
        // where the old folder went, and every later output in the new one.
        for (const auto* files : {&outcome.earlier, &outcome.later}) {
          for (const auto& [name, bytes] : *files) {
            EXPECT_FALSE(std::regex_match(name, temporary))
                << "a temporary file was left: " << utf8(name);
            const auto it = expected.find(name);
            if (it == expected.end()) {
              ADD_FAILURE() << "not an output: " << utf8(name);
            } else {
              EXPECT_EQ(bytes, it->second) << utf8(name);
            }
          }
        }
        EXPECT_EQ(namesOf(outcome.earlier),
                  change.rename ? heldOutputs : std::vector<std::wstring>{});
        EXPECT_FALSE(outcome.later.empty());
        std::vector<std::wstring> all = heldOutputs;
        for (const std::wstring& name : namesOf(outcome.later)) {
          all.push_back(name);
        }
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, namesOf(expected));
      }
      EXPECT_EQ(outcomes[1].exitStatus, outcomes[0].exitStatus);
      EXPECT_EQ(outcomes[1].console, outcomes[0].console);
      EXPECT_EQ(namesOf(outcomes[1].later), namesOf(outcomes[0].later));
      EXPECT_EQ(namesOf(outcomes[1].earlier), namesOf(outcomes[0].earlier));
      EXPECT_TRUE(outcomes[1].later == outcomes[0].later);
      EXPECT_TRUE(outcomes[1].earlier == outcomes[0].earlier);
    }
  }
}

// ---- names that only the wide functions reach ----

// The extended-length form of the full path that GetFullPathNameW gives;
// network shares cannot be had under Wine, so this is their only test.
TEST(ExtendedLengthPath, GivesEveryFullPathItsExtendedLengthForm) {
  const struct {
    std::wstring full;
    std::wstring extended;
  } cases[] = {
      {L"C:\\", L"\\\\?\\C:\\"},
      {L"C:\\data\\t.img.", L"\\\\?\\C:\\data\\t.img."},
      {L"\\\\server\\share\\dir\\", L"\\\\?\\UNC\\server\\share\\dir\\"},
      {L"\\\\server\\share", L"\\\\?\\UNC\\server\\share"},
      {L"\\\\.\\C:\\dir\\", L"\\\\?\\C:\\dir\\"},
      {L"\\\\?\\C:\\dir\\", L"\\\\?\\C:\\dir\\"},
      {L"\\\\?\\UNC\\server\\share\\", L"\\\\?\\UNC\\server\\share\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::extendedLengthPath(c.full), c.extended) << utf8(c.full);
  }
}

// A path as the system's calls take it: each thread keeps the last folder
// it made absolute, which serves the next file of that folder and no other.
TEST(SystemPath, EachFileHasItsOwnFoldersFullPath) {
  std::wstring current(MAX_PATH, L'\0');
  current.resize(GetCurrentDirectoryW(MAX_PATH, current.data()));
  ASSERT_FALSE(current.empty());
  const std::wstring here =
      platform::extendedLengthPath(current) + (current.back() == L'\\' ? L"" : L"\\");
  const struct {
    std::string path;
    std::wstring system;
  } cases[] = {
      {"C:\\data\\a.img", L"\\\\?\\C:\\data\\a.img"},
      {"C:\\data\\b.img", L"\\\\?\\C:\\data\\b.img"},
      {"C:\\other\\a.img", L"\\\\?\\C:\\other\\a.img"},
      {"C:\\data\\c.img", L"\\\\?\\C:\\data\\c.img"},
      {"in\\x.img", here + L"in\\x.img"},
      {"x.img", here + L"x.img"},
      {"in\\y.img", here + L"in\\y.img"},
      {"C:\\data\\..\\other\\b.img", L"\\\\?\\C:\\other\\b.img"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(platform::win32::systemPath(c.path), c.system) << c.path << ", round " << round;
    }
  }
}

// "\u00FCber" in code page 1252, which has the letter; code page 932 lacks it.
const std::string kUber1252 =
    "\xFC"
    "ber";

// How a name shows on standard output when that is a file or a pipe: in the
// bytes of the ANSI code page, with "?" for a character that it lacks, in
// each of the code pages that the tests run in.
struct Shown {
  std::string cp1252;
  std::string cp932;
};

struct Input {
  std::wstring path;  // relative to the case's folder, or absolute
  std::uint16_t width;
  std::uint16_t height;
  Shown shown;          // the name as the program prints it
  std::wstring output;  // the BMP it must give, like `path`
};

// One run of the program; all inputs are in one folder.
struct NameCase {
  std::string what;
  std::vector<Input> inputs;
  std::wstring pattern;
  std::wstring outputFolder;
};

class NamesTest : public WindowsCliTest {
 protected:
  void SetUp() override {
    if (GetACP() != 1252 && GetACP() != 932) {
      GTEST_SKIP() << "the names are shown for the code pages 1252 and 932; this process has "
                   << GetACP();
    }
  }

  static const std::string& shown(const Shown& name) {
    return GetACP() == 932 ? name.cp932 : name.cp1252;
  }

  // Makes the inputs and runs the case in `folder`. Checks the exact bytes on
  // standard output, and that every output exists under its own name with
  // its own input's pixels, with nothing else beside it.
  void checkCase(const NameCase& c, const fs::path& folder) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> bmps;
    std::map<fs::path, std::vector<std::wstring>> outputFolders;
    std::uint32_t seed = 1;
    for (const Input& input : c.inputs) {
      makeFolders((folder / input.path).parent_path());
      const Bytes pixels = patternPixels(input.width, input.height, seed++);
      writeWide(folder / input.path, packImage(input.width, input.height, pixels));
      bmps.push_back(expectedBmp(input.width, input.height, pixels, testPalette()));
      const fs::path output = folder / input.output;
      makeFolders(output.parent_path());
      outputFolders[output.parent_path()].push_back(output.filename().wstring());
    }
    RunOptions options;
    options.workingDirectory = utf8(folder.wstring());
    const RunResult r = run({utf8(c.pattern), utf8(c.outputFolder)}, options);
    EXPECT_EQ(r.exitStatus, 0);
    // The lines come in the search's order, which is the folder's.
    std::string expected = kBanner;
    for (const std::wstring& name : listedNames((folder / c.inputs.front().path).parent_path())) {
      for (const Input& input : c.inputs) {
        if (fs::path(input.path).filename().wstring() == name) {
          expected += shown(input.shown) + "  - Ok\r\n";
        }
      }
    }
    EXPECT_EQ(r.out, expected);
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      EXPECT_EQ(readWide(folder / c.inputs[i].output), bmps[i]) << utf8(c.inputs[i].output);
    }
    for (auto& [outputFolder, names] : outputFolders) {
      std::sort(names.begin(), names.end());
      EXPECT_EQ(namesIn(outputFolder), names) << utf8(outputFolder.wstring());
    }
  }
};

// Each of these fails with the ANSI functions: a best-fit lookalike is
// converted in place of the name, a name the code page cannot spell is not
// found, a trailing dot or space is dropped (another file, or none, is
// read), and a device name opens the device.
TEST_F(NamesTest, EveryNameConvertsAsItself) {
  const std::vector<NameCase> cases = {
      {"a name next to its best-fit lookalike",
       {{L"in/a.img", 3, 3, {"a.img", "a.img"}, L"out/a.bmp"},
        {L"in/\u03B1.img", 5, 2, {"?.img", "\x83\xBF.img"}, L"out/\u03B1.bmp"}},
       L"in\\*.img",
       L"out"},
      {"Greek, Japanese, German and Korean names, into a folder with a Japanese name",
       {{L"in/\u03B1\u03B2\u03B3.img",
         2,
         2,
         {"???.img", "\x83\xBF\x83\xC0\x83\xC1.img"},
         L"\u65E5\u672C/\u03B1\u03B2\u03B3.bmp"},
        {L"in/\u65E5\u672C.img",
         3,
         1,
         {"??.img", "\x93\xFA\x96\x7B.img"},
         L"\u65E5\u672C/\u65E5\u672C.bmp"},
        {L"in/\u00FCber.img",
         1,
         3,
         {kUber1252 + ".img", "?ber.img"},
         L"\u65E5\u672C/\u00FCber.bmp"},
        {L"in/\uD55C.img", 2, 1, {"?.img", "?.img"}, L"\u65E5\u672C/\uD55C.bmp"}},
       L"in\\*.img",
       L"\u65E5\u672C"},
      {"a trailing dot",
       {{L"in/t.img", 3, 3, {"t.img", "t.img"}, L"out/t.bmp"},
        {L"in/t.img.", 4, 2, {"t.img.", "t.img."}, L"out/t.img.bmp"}},
       L"in\\*",
       L"out"},
      {"trailing spaces",
       {{L"in/u", 2, 2, {"u", "u"}, L"out/u.bmp"},
        {L"in/u ", 3, 1, {"u ", "u "}, L"out/u .bmp"},
        {L"in/v.img ", 2, 3, {"v.img ", "v.img "}, L"out/v.bmp"}},
       L"in\\*",
       L"out"},
      {"reserved device names",
       {{L"in/CON.img", 3, 2, {"CON.img", "CON.img"}, L"out/CON.bmp"},
        {L"in/aux", 2, 2, {"aux", "aux"}, L"out/aux.bmp"}},
       L"in\\*",
       L"out"},
      {"a pattern folder with Greek letters",
       {{L"\u03B1\u03B2\u03B3/x.img", 2, 2, {"x.img", "x.img"}, L"out/x.bmp"}},
       L"\u03B1\u03B2\u03B3\\*.img",
       L"out"},
      {"a pattern folder with Korean letters, which code page 932 lacks too",
       {{L"\uD55C\uAE00/y.img", 3, 2, {"y.img", "y.img"}, L"out/y.bmp"}},
       L"\uD55C\uAE00\\*.img",
       L"out"},
      {"an output folder without a final backslash, whose last character ends in the byte 5C "
       "in code page 932",
       {{L"in/a.img", 3, 3, {"a.img", "a.img"}, L"out\u8868/a.bmp"}},
       L"in\\a.img",
       L"out\u8868"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    checkCase(cases[i], root() / ("case" + std::to_string(i)));
  }
}

// A folder path of exactly `length` characters: components of up to 100
// `letter`s, joined by backslashes.
std::wstring folderOfLength(std::size_t length, wchar_t letter) {
  std::wstring folder;
  while (length - folder.size() > 100) {
    folder += std::wstring(99, letter) + L"\\";
  }
  return folder + std::wstring(length - folder.size(), letter);
}

TEST_F(NamesTest, PathsLongerThanMaxPathWork) {
  // An output folder given as an absolute path of 320 characters, and an
  // input folder of 300 characters in a relative pattern.
  const fs::path folder = root() / L"long";
  const std::wstring inputFolder = folderOfLength(300, L'i');
  const std::wstring start = folder.wstring() + L"\\";
  ASSERT_LT(start.size(), 200u);
  const std::wstring outputFolder = start + folderOfLength(320 - start.size(), L'o');
  ASSERT_EQ(outputFolder.size(), 320u);
  checkCase({"long paths",
             {{inputFolder + L"\\a.img", 3, 3, {"a.img", "a.img"}, outputFolder + L"\\a.bmp"},
              {inputFolder + L"\\\u03B1.img",
               2,
               2,
               {"?.img", "\x83\xBF.img"},
               outputFolder + L"\\\u03B1.bmp"}},
             inputFolder + L"\\*.img",
             outputFolder},
            folder);

  // Paths given in the extended-length form work as well.
  const fs::path again = root() / L"extended";
  checkCase({"an extended-length pattern and output folder",
             {{L"in/t.img.", 2, 3, {"t.img.", "t.img."}, L"out/t.img.bmp"}},
             exact(again / L"in") + L"\\*",
             exact(again / L"out")},
            again);
}

// The paths in the error report are shown as the names are.
TEST_F(NamesTest, ReportShowsNamesAsStandardOutputDoes) {
  const struct {
    std::string what;
    std::wstring input;
    bool locked;  // the input is held open, so that it cannot be opened
    std::wstring outputFolder;
    Shown name;
    std::string kind;
    Shown message;
  } cases[] = {
      {"a locked input with a Greek name",
       L"\u03B1.img",
       true,
       L"out",
       {"?.img", "\x83\xBF.img"},
       "EFOpenError",
       {"Cannot open file in\\?.img.", "Cannot open file in\\\x83\xBF.img."}},
      {"a locked input with a German name",
       L"\u00FCber.img",
       true,
       L"out",
       {kUber1252 + ".img", "?ber.img"},
       "EFOpenError",
       {"Cannot open file in\\" + kUber1252 + ".img.", "Cannot open file in\\?ber.img."}},
      {"a missing output folder with a Japanese name",
       L"a.img",
       false,
       L"\u65E5\u672Cx",
       {"a.img", "a.img"},
       "EFCreateError",
       {"Cannot create file ??x\\a.bmp.", "Cannot create file \x93\xFA\x96\x7Bx\\a.bmp."}},
      {"a missing output folder and an input with names in two scripts",
       L"\u03B1\u03B2\u03B3.img",
       false,
       L"\u00FC\u03B1",
       {"???.img", "\x83\xBF\x83\xC0\x83\xC1.img"},
       "EFCreateError",
       {"Cannot create file \xFC?\\???.bmp.",
        "Cannot create file ?\x83\xBF\\\x83\xBF\x83\xC0\x83\xC1.bmp."}},
  };
  for (const auto& c : cases) {
    const fs::path folder = root() / c.what;
    makeFolders(folder / L"in");
    makeFolders(folder / L"out");
    writeWide(folder / L"in" / c.input, packImage(2, 2, patternPixels(2, 2)));
    std::optional<ExclusiveLock> lock;
    if (c.locked) {
      lock.emplace(folder / L"in" / c.input);
      ASSERT_TRUE(lock->held()) << c.what;
    }
    RunOptions options;
    options.workingDirectory = utf8(folder.wstring());
    const RunResult r = run({"in\\*.img", utf8(c.outputFolder)}, options);
    EXPECT_EQ(r.exitStatus, 1) << c.what;
    EXPECT_EQ(r.out, kBanner + shown(c.name) + report(c.kind, shown(c.message))) << c.what;
    EXPECT_EQ(namesIn(folder / L"out"), std::vector<std::wstring>{}) << c.what;
  }
}

// The report names the executable as its file is named.
TEST_F(NamesTest, ReportShowsTheModuleNameAsStandardOutputDoes) {
  const std::wstring module = L"t\u00E4\u03B1.exe";
  ASSERT_TRUE(CopyFileW(fromUtf8(TALVOR_EXE).c_str(), exact(root() / module).c_str(), FALSE))
      << GetLastError();
  addImage("in/a.img", 2, 2);
  RunOptions options;
  options.workingDirectory = dir_.path();
  const RunResult r = runProgram(utf8(exact(root() / module)), {"in\\a.img", "missing"}, options);
  EXPECT_EQ(r.exitStatus, 1);
  const Shown shownModule{"t\xE4?.exe", "t?\x83\xBF.exe"};
  EXPECT_EQ(maskAddress(r.out), kBanner + "a.img" + "Exception EFCreateError in module " +
                                    shown(shownModule) +
                                    " at ADDRESS.\nCannot create file missing\\a.bmp.\r\n");
}

// Windows file systems keep "<" out of names; under Wine it is the same.
TEST_F(NamesTest, NamesWithALessThanSign) {
  const fs::path folder = root() / L"less";
  makeFolders(folder / L"in");
  {
    const Handle probe(CreateFileW(exact(folder / L"in/a<b.img").c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe.valid()) {
      GTEST_SKIP() << "the file system cannot hold a name with \"<\" (error " << GetLastError()
                   << ")";
    }
  }
  checkCase({"a name with \"<\"",
             {{L"in/a<b.img", 2, 2, {"a<b.img", "a<b.img"}, L"out/a<b.bmp"}},
             L"in\\*",
             L"out"},
            folder);
}

// ---- a console ----

// A console shows the real names, whatever the code page, in the status
// lines and in the report.
TEST_F(NamesTest, AConsoleShowsTheRealNames) {
  const std::vector<std::wstring> names = {L"\u03B1.img", L"\u65E5\u672C.img", L"\u00FCber.img",
                                           L"\uD55C.img"};
  makeFolders(root() / L"in");
  for (const std::wstring& name : names) {
    writeWide(root() / L"in" / name, packImage(2, 2, patternPixels(2, 2)));
  }
  const std::string banner = bannerText() + "\n";
  {
    HiddenConsole console(TALVOR_EXE);
    if (!console.ready()) {
      GTEST_SKIP() << "no console could be made (error " << GetLastError() << ")";
    }
    EXPECT_EQ(console.run({L"in\\*.img", L"out"}, root()), 0u);
    std::string expected = banner;
    for (const std::wstring& name : listedNames(root() / L"in")) {
      expected += utf8(name) + "  - Ok\n";
    }
    EXPECT_EQ(console.text(), expected);
    EXPECT_EQ(namesIn(root() / L"out"),
              (std::vector<std::wstring>{L"\u00FCber.bmp", L"\u03B1.bmp", L"\u65E5\u672C.bmp",
                                         L"\uD55C.bmp"}));
  }
  {
    HiddenConsole console(TALVOR_EXE);
    ASSERT_TRUE(console.ready());
    const ExclusiveLock lock(root() / L"in" / names[0]);
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(console.run({L"in\\\u03B1*", L"out"}, root()), 1u);
    EXPECT_EQ(maskAddress(console.text()), banner + "\u03B1.img" +
                                               "Exception EFOpenError in module " + kModule +
                                               " at ADDRESS.\nCannot open file in\\\u03B1.img.\n");
  }
}

// On a console, a control character in a name (DEL is the one that Windows
// names may hold) shows as "?", so that no name can work the console.
TEST_F(WindowsCliTest, AConsoleShowsControlCharactersInNamesAsQuestionMarks) {
  const Handle probe(CreateFileW(exact(root() / L"in/a\x7F.img").c_str(), GENERIC_WRITE, 0, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!probe.valid()) {
    GTEST_SKIP() << "the file system cannot hold a name with DEL (error " << GetLastError() << ")";
  }
  const_cast<Handle&>(probe).reset();
  const Bytes expected = addImage("in/a\x7F.img", 2, 2);
  HiddenConsole console(TALVOR_EXE);
  if (!console.ready()) {
    GTEST_SKIP() << "no console could be made (error " << GetLastError() << ")";
  }
  EXPECT_EQ(console.run({L"in\\*.img", L"out"}, root()), 0u);
  EXPECT_EQ(console.text(), bannerText() + "\na?.img  - Ok\n");
  EXPECT_EQ(readWide(root() / L"out/a\x7F.bmp"), expected);
  // Redirected, the name keeps its character.
  const RunResult r = run({"in\\*.img", "out"});
  EXPECT_EQ(r.out, kBanner + "a\x7F.img  - Ok\r\n");
}

// A save that the process does not live to finish leaves nothing behind and
// the old output as it was, however the process ends: killed, or by Ctrl+C
// or Ctrl+Break on its console.
TEST_F(WindowsCliTest, ASaveThatIsCutShortLeavesNothingBehind) {
  // 16384 x 16384 zero pixels: an output of 256 MiB, written in bands while
  // the block inflates, which takes long enough to be cut short.
  writeWide(root() / "in/big.img",
            packImage(16384, 16384, {}, PackOptions().withBlock(hugeZeroStream({}, 256))));
  const Bytes old(100, 'o');
  // The events sent to the console reach this process too, until its end.
  const ConsoleEventsIgnored ignored;
  const struct {
    const char* what;
    DWORD event;  // the console event that ends the run, or none (killed)
  } cases[] = {
      {"killed", MAXDWORD},
      {"Ctrl+C", CTRL_C_EVENT},
      {"Ctrl+Break", CTRL_BREAK_EVENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeWide(root() / "out/big.bmp", old);
    std::optional<HiddenConsole> screen;
    Handle process;
    if (c.event == MAXDWORD) {
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION child{};
      std::wstring line = L"\"" + fromUtf8(TALVOR_EXE) + L"\" in\\big.img out";
      const std::wstring folder = root().wstring();
      ASSERT_TRUE(startProcess(fromUtf8(TALVOR_EXE), line, false, CREATE_NO_WINDOW, folder.c_str(),
                               startup, child));
      CloseHandle(child.hThread);
      process.reset(child.hProcess);
    } else {
      screen.emplace(TALVOR_EXE);
      if (!screen->ready()) {
        GTEST_SKIP() << "no console could be made (error " << GetLastError() << ")";
      }
      const PROCESS_INFORMATION child = screen->start({L"in\\big.img", L"out"}, root());
      process.reset(child.hProcess);
    }
    // Once the temporary file holds data, the save is under way, and the
    // file is marked for deletion: the mark comes right after it is made,
    // before its first byte. (A kill between the two would leave it: the
    // system has no way to make a file that goes with the process and is
    // kept later, that Wine carries out.)
    const auto writing = [&] {
      for (const std::wstring& name : listedNames(root() / "out")) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (name != L"big.bmp" &&
            GetFileAttributesExW((root() / "out" / name).wstring().c_str(), GetFileExInfoStandard,
                                 &data) &&
            (data.nFileSizeLow != 0 || data.nFileSizeHigh != 0)) {
          return true;
        }
      }
      return false;
    };
    bool underWay = false;
    while (!underWay) {
      underWay = writing();
      if (!underWay && WaitForSingleObject(process.get(), 5) == WAIT_OBJECT_0) {
        break;
      }
    }
    ASSERT_TRUE(underWay) << "the run ended before its save could be cut short";
    if (c.event == MAXDWORD) {
      ASSERT_TRUE(TerminateProcess(process.get(), 9));
    } else {
      // Sent to every process on the console; this one lets it pass.
      if (!GenerateConsoleCtrlEvent(c.event, 0)) {
        // Wine sends Ctrl+C to a console's processes, but not Ctrl+Break.
        std::printf("%s: the console event could not be sent (error %lu)\n", c.what,
                    GetLastError());
        TerminateProcess(process.get(), 9);
        WaitForSingleObject(process.get(), 30000);
        continue;
      }
    }
    ASSERT_EQ(WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, c.event == MAXDWORD ? 9u : DWORD{STATUS_CONTROL_C_EXIT});
    // The system deletes the file as the process's handles go, which may
    // be after the process has ended.
    std::vector<std::wstring> left;
    for (int tries = 0; tries < 6000; ++tries) {
      left = namesIn(root() / "out");
      if (left.size() == 1) {
        break;
      }
      Sleep(10);
    }
    EXPECT_EQ(left, std::vector<std::wstring>{L"big.bmp"});
    EXPECT_EQ(readWide(root() / "out/big.bmp"), old);
  }
}

// ---- a double-byte code page ----
//
// These run with the process code page 932, where U+30BD is the bytes 83 5C
// and U+8868 is 95 5C: their second byte is the backslash's.

class CodePage932Test : public WindowsCliTest {
 protected:
  void SetUp() override {
    if (GetACP() != 932) {
      GTEST_SKIP() << "needs the ANSI code page 932 (the test runs under Wine with "
                      "LC_ALL=ja_JP.UTF-8); this process has "
                   << GetACP();
    }
  }
};

const std::string kSo = "\x83\x5C";    // U+30BD in code page 932
const std::string kHyou = "\x95\x5C";  // U+8868 in code page 932
const std::wstring kSoW = L"\u30BD";
const std::wstring kHyouW = L"\u8868";

TEST_F(CodePage932Test, NamesEndingInTheBackslashByteConvertAndPrintAsTheirBytes) {
  const Bytes so = addImage(L"in/" + kSoW + L".img", 3, 2, 1);
  const Bytes hyou = addImage(L"in/" + kHyouW + L"." + kSoW, 2, 3, 2);
  const Bytes both = addImage(L"in/x" + kHyouW + kSoW, 4, 1, 3);
  const RunResult r = run({"in\\*", "out"});
  EXPECT_EQ(r.exitStatus, 0);
  // The search's order is the file system's; the names are the code page's bytes.
  std::vector<std::string> lines;
  const std::string body = r.out.substr(std::min(r.out.size(), kBanner.size()));
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t end = body.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << r.out;
    lines.push_back(body.substr(at, end - at));
    at = end + 2;
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(r.out.substr(0, kBanner.size()), kBanner);
  EXPECT_EQ(lines, (std::vector<std::string>{"x" + kHyou + kSo + "  - Ok", kSo + ".img  - Ok",
                                             kHyou + "." + kSo + "  - Ok"}));
  // A trail byte 5C neither ends the directory part nor hides the extension.
  EXPECT_EQ(namesIn(root() / "out"), (std::vector<std::wstring>{L"x" + kHyouW + kSoW + L".bmp",
                                                                kSoW + L".bmp", kHyouW + L".bmp"}));
  EXPECT_EQ(readWide(root() / "out" / (kSoW + L".bmp")), so);
  EXPECT_EQ(readWide(root() / "out" / (kHyouW + L".bmp")), hyou);
  EXPECT_EQ(readWide(root() / "out" / (L"x" + kHyouW + kSoW + L".bmp")), both);
}

TEST_F(CodePage932Test, PatternWhoseOnlyBackslashByteIsATrailByte) {
  // Read byte by byte, "in\<83 5C>*.img" would have its directory part end
  // after the 5C, and the input path would lose the character's first byte.
  const Bytes image = addImage(L"in/" + kSoW + L"1.img", 3, 3);
  fs::create_directory(root() / (kHyouW + L"dir"));
  const Bytes inFolder = addImage(kHyouW + L"dir/" + kSoW + L"2.img", 2, 2);
  const RunResult r = run({utf8(L"in\\" + kSoW + L"*.img"), "out"});
  EXPECT_EQ(r.out, kBanner + kSo + "1.img  - Ok\r\n");
  EXPECT_EQ(readWide(root() / "out" / (kSoW + L"1.bmp")), image);
  const RunResult folder = run({utf8(kHyouW + L"dir\\" + kSoW + L"?.img"), "out"});
  EXPECT_EQ(folder.out, kBanner + kSo + "2.img  - Ok\r\n");
  EXPECT_EQ(readWide(root() / "out" / (kSoW + L"2.bmp")), inFolder);
}

TEST_F(CodePage932Test, OutputFolderEndingInTheBackslashByteGetsASeparator) {
  // The folder's name ends in a character whose second byte in the code
  // page is 5C, not in a backslash: the output goes into the folder.
  const Bytes image = addImage("in/a.img", 3, 3);
  for (const std::wstring& folder : {kSoW, L"out" + kHyouW}) {
    fs::create_directory(root() / folder);
    const RunResult r = run({"in\\a.img", utf8(folder)});
    EXPECT_EQ(r.exitStatus, 0) << utf8(folder);
    EXPECT_EQ(r.out, kBanner + "a.img  - Ok\r\n") << utf8(folder);
    EXPECT_EQ(namesIn(root() / folder), std::vector<std::wstring>{L"a.bmp"}) << utf8(folder);
    EXPECT_EQ(readWide(root() / folder / L"a.bmp"), image) << utf8(folder);
    EXPECT_FALSE(readWide(root() / (folder + L"a.bmp"))) << utf8(folder);
  }
}

TEST_F(CodePage932Test, ReportShowsTheNameAsItsBytes) {
  addImage(L"in/" + kSoW + L".img", 2, 2);
  const ExclusiveLock lock(root() / L"in" / (kSoW + L".img"));
  ASSERT_TRUE(lock.held());
  const RunResult r = run({"in\\*.img", "out"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, kBanner + kSo + ".img" +
                       report("EFOpenError", "Cannot open file in\\" + kSo + ".img."));
}

}  // namespace
}  // namespace talvor::test
