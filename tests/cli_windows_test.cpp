// End-to-end tests of what only the Windows executable does: the raw command
// line, the search's attribute filter, drive and backslash patterns, the
// console handle, and file names in a double-byte code page. The tests run
// in code page 932 and once more in 1252.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace talvor::test {
namespace {

namespace fs = std::filesystem;

const std::string kBanner = bannerText() + "\r\n";
const std::string kUsage = "usage filename save_path\r\n";

// ---- files by their exact names ----
//
// Files are made, read, listed and removed through the wide functions with
// extended-length paths, so that every name is taken as it is (trailing dots
// and spaces, device names) at any length, whatever the code page.

// The UTF-8 that the test harness takes for arguments.
std::string utf8(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const auto length = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(std::max(n, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, bytes.data(), n, nullptr, nullptr);
  return bytes;
}

// "\\?\" and the absolute path with backslashes only.
std::wstring exact(const fs::path& absolute) {
  std::wstring path = absolute.wstring();
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return L"\\\\?\\" + path;
}

// An open handle, closed when it goes.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) {
      CloseHandle(handle_);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

void writeWide(const fs::path& path, const Bytes& data) {
  const Handle file(CreateFileW(exact(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.valid()) << utf8(path.wstring()) << ": error " << GetLastError();
  DWORD written = 0;
  ASSERT_TRUE(
      WriteFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
      written == data.size())
      << utf8(path.wstring());
}

// The file's bytes; nothing when it cannot be opened.
std::optional<Bytes> readWide(const fs::path& path) {
  const Handle file(CreateFileW(exact(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!file.valid() || !GetFileSizeEx(file.get(), &size)) {
    return std::nullopt;
  }
  Bytes data(static_cast<std::size_t>(size.QuadPart));
  DWORD read = 0;
  if (!ReadFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &read, nullptr) ||
      read != data.size()) {
    return std::nullopt;
  }
  return data;
}

// Creates the folder and every missing folder above it.
void makeFolders(const fs::path& folder) {
  if (GetFileAttributesW(exact(folder).c_str()) != INVALID_FILE_ATTRIBUTES) {
    return;
  }
  makeFolders(folder.parent_path());
  ASSERT_TRUE(CreateDirectoryW(exact(folder).c_str(), nullptr))
      << utf8(folder.wstring()) << ": error " << GetLastError();
}

// The names in `folder` but "." and "..", in the order the file system gives
// them, which is the order of the program's search too.
std::vector<std::wstring> listedNames(const fs::path& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry;
  const HANDLE first = FindFirstFileExW((exact(folder) + L"\\*").c_str(), FindExInfoBasic, &entry,
                                        FindExSearchNameMatch, nullptr, 0);
  if (first == INVALID_HANDLE_VALUE) {
    return names;
  }
  const std::unique_ptr<void, decltype(&FindClose)> search(first, &FindClose);
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") {
      names.push_back(name);
    }
  } while (FindNextFileW(search.get(), &entry));
  return names;
}

std::vector<std::wstring> namesIn(const fs::path& folder) {
  std::vector<std::wstring> names = listedNames(folder);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes the folder with everything in it, names and lengths of every kind.
void removeTree(const fs::path& folder) {
  for (const std::wstring& name : listedNames(folder)) {
    const fs::path entry = folder / name;
    if ((GetFileAttributesW(exact(entry).c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      removeTree(entry);
    } else {
      SetFileAttributesW(exact(entry).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(exact(entry).c_str());
    }
  }
  RemoveDirectoryW(exact(folder).c_str());
}

// Holds a file open with no sharing, so that no other process can open it.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const fs::path& path)
      : file_(CreateFileW(exact(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr)) {}
  bool held() const { return file_.valid(); }

 private:
  Handle file_;
};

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

TEST_F(CodePage932Test, OutputFolderEndingInTheBackslashByteGetsNoSeparator) {
  // Only the last byte is looked at: "<83 5C>" counts as ending in a
  // backslash, so the output goes to "<83 5C>a.bmp" in the current folder.
  const Bytes image = addImage("in/a.img", 3, 3);
  fs::create_directory(root() / kSoW);
  const RunResult r = run({"in\\a.img", utf8(kSoW)});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, kBanner + "a.img  - Ok\r\n");
  EXPECT_EQ(readWide(root() / (kSoW + L"a.bmp")), image);
  EXPECT_TRUE(namesIn(root() / kSoW).empty());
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
