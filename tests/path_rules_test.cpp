// Directory parts, file names, extensions and the trailing separator, for a
// POSIX style, a Windows style and a Windows style under a double-byte code
// page.
#include "common/path_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "support/test_types.h"

namespace talvor {
namespace {

using test::posixStyle;
using test::windowsStyle;

enum class Style { kPosix, kWindows };

PathStyle styleOf(Style s) {
  return s == Style::kPosix ? posixStyle() : windowsStyle();
}

// "\x83\x5C" is one character in code page 932 (U+30BD) whose second byte is
// a backslash. The rules work on bytes: inside the program, Windows names are
// UTF-8, where such a byte is always the backslash itself.
const std::string kSo = "\x83\x5C";

struct SplitCase {
  Style style;
  std::string path;
  std::size_t directoryLength;
};

const SplitCase kDirectoryPartCases[] = {
    SplitCase{Style::kPosix, "", 0}, SplitCase{Style::kPosix, "*.img", 0},
    SplitCase{Style::kPosix, "data/*.img", 5}, SplitCase{Style::kPosix, "/a/b/c.img", 5},
    SplitCase{Style::kPosix, "data/", 5}, SplitCase{Style::kPosix, "/", 1},
    // ":" and "\" are ordinary bytes on POSIX.
    SplitCase{Style::kPosix, "C:*.img", 0}, SplitCase{Style::kPosix, "data\\*.img", 0},

    SplitCase{Style::kWindows, "", 0}, SplitCase{Style::kWindows, "*.img", 0},
    SplitCase{Style::kWindows, "data\\*.img", 5}, SplitCase{Style::kWindows, "C:*.img", 2},
    SplitCase{Style::kWindows, "C:\\in\\a.img", 6}, SplitCase{Style::kWindows, "data/*.img", 5},
    SplitCase{Style::kWindows, "a\\b/c:d.img", 6}, SplitCase{Style::kWindows, "out\\", 4},
    // Without a double-byte code page the trail byte 0x5C is a backslash.
    SplitCase{Style::kWindows, kSo + ".img", 2}, SplitCase{Style::kWindows, "d\\" + kSo + "x", 4},

    // Names are UTF-8 inside the program, in which no byte of a character
    // of more than one byte is a delimiter or a dot.
    SplitCase{Style::kWindows, "d\\\xE8\xA1\xA8.img", 2},
    SplitCase{Style::kWindows, "\xCE\xB1\xCE\xB2\\x.img", 5}};

TEST(DirectoryPartLength, EndsAfterTheLastDelimiter) {
  for (const SplitCase& c : kDirectoryPartCases) {
    const PathStyle style = styleOf(c.style);
    EXPECT_EQ(directoryPartLength(c.path, style), c.directoryLength) << c.path;
    EXPECT_EQ(fileNamePart(c.path, style), std::string_view(c.path).substr(c.directoryLength))
        << c.path;
  }
}

// The folder that a directory part names, as a failure's message shows it.
TEST(FolderOfDirectoryPart, DropsTheLastSeparatorButKeepsARootOrADrive) {
  struct Case {
    Style style;
    std::string directory;
    std::string folder;
  };
  const Case cases[] = {
      {Style::kPosix, "", "."},          {Style::kPosix, "in/", "in"},
      {Style::kPosix, "/a/b/", "/a/b"},  {Style::kPosix, "/", "/"},
      {Style::kPosix, "in//", "in//"},   {Style::kWindows, "in\\\\", "in\\\\"},
      {Style::kWindows, "in\\", "in"},   {Style::kWindows, "C:\\in/", "C:\\in"},
      {Style::kWindows, "C:\\", "C:\\"}, {Style::kWindows, "C:", "C:"},
      {Style::kWindows, "", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(folderOfDirectoryPart(c.directory, styleOf(c.style)), c.folder) << c.directory;
  }
}

struct ExtensionCase {
  Style style;
  std::string name;
  std::string result;
};

const ExtensionCase kChangeExtensionCases[] = {
    ExtensionCase{Style::kWindows, "a.img", "a.bmp"},
    ExtensionCase{Style::kWindows, "img.001.pak", "img.001.bmp"},
    ExtensionCase{Style::kWindows, "tex", "tex.bmp"},
    ExtensionCase{Style::kWindows, ".dat", ".bmp"},
    ExtensionCase{Style::kWindows, "name.", "name.bmp"}, ExtensionCase{Style::kWindows, "", ".bmp"},
    ExtensionCase{Style::kWindows, "A.BMP", "A.bmp"},
    // A dot before the last delimiter does not count.
    ExtensionCase{Style::kWindows, "a.b\\c", "a.b\\c.bmp"},
    ExtensionCase{Style::kWindows, "a.b:c", "a.b:c.bmp"},
    ExtensionCase{Style::kWindows, "a.b\\c.d", "a.b\\c.bmp"},
    ExtensionCase{Style::kWindows, "a.b" + kSo, "a.b" + kSo + ".bmp"},
    ExtensionCase{Style::kWindows, "\xCE\xB1.img", "\xCE\xB1.bmp"},
    ExtensionCase{Style::kPosix, "img.001.pak", "img.001.bmp"},
    ExtensionCase{Style::kPosix, "dir.d/name", "dir.d/name.bmp"},
    ExtensionCase{Style::kPosix, "a.b\\c", "a.bmp"}};

TEST(ChangeExtension, ReplacesOrAppends) {
  for (const ExtensionCase& c : kChangeExtensionCases) {
    EXPECT_EQ(changeExtension(c.name, ".bmp", styleOf(c.style)), c.result) << c.name;
  }
}

struct SeparatorCase {
  Style style;
  std::string directory;
  std::string result;
};

const SeparatorCase kTrailingSeparatorCases[] = {
    SeparatorCase{Style::kWindows, "out", "out\\"},
    SeparatorCase{Style::kWindows, "out\\", "out\\"}, SeparatorCase{Style::kWindows, "C:", "C:\\"},
    SeparatorCase{Style::kWindows, "C:\\", "C:\\"},
    // Only the separator counts, not the other delimiters.
    SeparatorCase{Style::kWindows, "out/", "out/\\"}, SeparatorCase{Style::kWindows, "", "\\"},
    SeparatorCase{Style::kWindows, kSo, kSo},
    // "out" and a CJK character in UTF-8: a folder of its own.
    SeparatorCase{Style::kWindows, "out\xE8\xA1\xA8", "out\xE8\xA1\xA8\\"},
    SeparatorCase{Style::kPosix, "out", "out/"}, SeparatorCase{Style::kPosix, "out/", "out/"},
    SeparatorCase{Style::kPosix, "out\\", "out\\/"}, SeparatorCase{Style::kPosix, "/", "/"}};

TEST(WithTrailingSeparator, LooksAtTheLastByteOnly) {
  for (const SeparatorCase& c : kTrailingSeparatorCases) {
    EXPECT_EQ(withTrailingSeparator(c.directory, styleOf(c.style)), c.result) << c.directory;
  }
}

TEST(PathRules, TemporaryNameIsHiddenShortAndOfFixedLength) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, ".0000000000000000.tmp"},
      {1, ".0000000000000001.tmp"},
      {0x0123456789ABCDEFu, ".0123456789abcdef.tmp"},
      {0xFEDCBA9876543210u, ".fedcba9876543210.tmp"},
      {UINT64_MAX, ".ffffffffffffffff.tmp"},
  };
  for (const auto& [random, name] : cases) {
    EXPECT_EQ(temporaryName(random), name);
    EXPECT_EQ(temporaryName(random).size(), kTemporaryNameLength);
  }
}

}  // namespace
}  // namespace talvor
