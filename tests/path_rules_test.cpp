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

using test::cp932Style;
using test::posixStyle;
using test::windowsStyle;

enum class Style { kPosix, kWindows, kCp932 };

PathStyle styleOf(Style s) {
  switch (s) {
    case Style::kPosix:
      return posixStyle();
    case Style::kWindows:
      return windowsStyle();
    case Style::kCp932:
      break;
  }
  return cp932Style();
}

// "\x83\x5C" is one character in code page 932 (U+30BD) whose second byte is
// a backslash.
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

    SplitCase{Style::kCp932, "data\\*.img", 5}, SplitCase{Style::kCp932, "C:*.img", 2},
    SplitCase{Style::kCp932, kSo + ".img", 0}, SplitCase{Style::kCp932, kSo, 0},
    SplitCase{Style::kCp932, "d\\" + kSo + "x", 2},
    SplitCase{Style::kCp932, kSo + "\\" + kSo + ".img", 3},
    // The scan starts at the beginning: 0x83 0x83 is one character, so
    // the 0x5C after it is a delimiter.
    SplitCase{Style::kCp932, "\x83\x83\\x", 3},
    // Single-byte katakana (0xA1 to 0xDF) are no lead bytes.
    SplitCase{Style::kCp932, "\xB1\\x", 2},
    // A lead byte at the very end has no trail byte.
    SplitCase{Style::kCp932, "ab\\\x83", 3}};

TEST(DirectoryPartLength, EndsAfterTheLastDelimiter) {
  for (const SplitCase& c : kDirectoryPartCases) {
    const PathStyle style = styleOf(c.style);
    EXPECT_EQ(directoryPartLength(c.path, style), c.directoryLength) << c.path;
    EXPECT_EQ(fileNamePart(c.path, style), std::string_view(c.path).substr(c.directoryLength))
        << c.path;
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
    ExtensionCase{Style::kCp932, "a.b" + kSo, "a.bmp"},
    ExtensionCase{Style::kCp932, kSo + ".img", kSo + ".bmp"},
    ExtensionCase{Style::kCp932, "a.b\\c", "a.b\\c.bmp"},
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
    // The last byte alone is looked at, even when it is a trail byte.
    SeparatorCase{Style::kCp932, kSo, kSo}, SeparatorCase{Style::kCp932, "out", "out\\"},
    SeparatorCase{Style::kCp932, "\x83\x41", "\x83\x41\\"},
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
