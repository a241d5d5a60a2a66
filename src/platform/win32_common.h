// What the Windows files of the operating-system layer share: the handle's
// type as the layer names it, and the program's WTF-8 names as the system's
// UTF-16 paths. Included by platform_win32.cpp and file_system_win32.cpp
// alone.
#ifndef TALVOR_PLATFORM_WIN32_COMMON_H_
#define TALVOR_PLATFORM_WIN32_COMMON_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace talvor::platform::win32 {

// ReadFile and WriteFile take 32-bit counts; larger transfers go in pieces.
inline constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

inline NativeFile native(HANDLE handle) noexcept {
  return reinterpret_cast<NativeFile>(handle);
}

inline HANDLE handleOf(NativeFile file) noexcept {
  return reinterpret_cast<HANDLE>(file);
}

// The program's WTF-8 as the system's UTF-16, and back.
std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);

// The path as the system's calls take it: its directory part made absolute
// by GetFullPathNameW, which reads a folder the user names as every program
// does, in the "\\?\" form, and the file name after it exactly as it is.
// Empty when the directory part cannot be made absolute. Each thread keeps
// the last directory part it made absolute, for the next path in it.
std::wstring systemPath(std::string_view path);

// Lists the folder at `folder` (a system path ending in "\\") as
// FileSystem::listFolder() does; false with the system's error code where
// the search fails.
bool listFolderAt(const std::wstring& folder, std::string_view namePattern, FolderListing& listing,
                  DWORD& error);

}  // namespace talvor::platform::win32

#endif  // TALVOR_PLATFORM_WIN32_COMMON_H_
