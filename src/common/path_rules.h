// File-name rules shared by the driver and the conversion: where the
// directory (or drive) part of a path ends, which part is the file name and
// which part of it is the extension.
//
// A platform names its delimiter bytes ("\", ":" and "/" on Windows, "/" on
// POSIX). Paths are bytes on POSIX and WTF-8 on Windows (UTF-8 that also
// spells the unpaired surrogates a Windows name may hold, common/utf16.h), so
// a byte that is a delimiter or a dot is always that character.
#ifndef TALVOR_COMMON_PATH_RULES_H_
#define TALVOR_COMMON_PATH_RULES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvor {

struct PathStyle {
  // Bytes that end a directory or drive part.
  std::string_view delimiters;
  // The separator appended to the output directory when it lacks one.
  char separator = '/';
};

// The length of the directory part of `path`: everything up to and including
// its last delimiter (0 when there is none).
std::size_t directoryPartLength(std::string_view path, const PathStyle& style);

// What follows the directory part.
std::string_view fileNamePart(std::string_view path, const PathStyle& style);

// `name` with its extension (the text from the last "." after the directory
// part) replaced by `extension`, or with `extension` appended when it has none.
std::string changeExtension(std::string_view name, std::string_view extension,
                            const PathStyle& style);

// `directory` with the style's separator appended unless its last byte is
// already that separator.
std::string withTrailingSeparator(std::string_view directory, const PathStyle& style);

// The folder that a directory part names (everything up to and including
// its last delimiter, as directoryPartLength() gives it), as a message
// shows it: without its last slash or backslash, unless nothing or another
// delimiter would be left ("/", "C:" and "C:\" stay); "." for an empty one.
std::string folderOfDirectoryPart(std::string_view directory, const PathStyle& style);

// The name of a temporary file that a save writes in the output folder before
// moving it over its final name: ".<16 hexadecimal digits of random>.tmp", of
// fixed length whatever the final name, so that every name and path the
// system takes for the output can be saved. It starts with "." so that no
// search for the user's pattern picks it up.
std::string temporaryName(std::uint64_t random);

// The length of every temporaryName().
inline constexpr std::size_t kTemporaryNameLength = 21;

}  // namespace talvor

#endif  // TALVOR_COMMON_PATH_RULES_H_
