// The Windows file system: each call is the system call it names, on the
// full "\\?\" path of a name in a folder: a folder here is its full path,
// computed once when it is opened. Its quirks are kept here: the temporary
// file that is marked for deletion as soon as it is made (the system
// removes it when its handle closes, also when the process dies) until
// keepWhenClosed() takes the mark off, a rename that finds its target busy
// for a moment (another run that looks at it, an indexer) and is tried
// again, the file index that a rename changes on FAT, and the console's
// events, which wait for a save's step.
#include "platform/win32_common.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/platform.h"

namespace talvor::platform {
namespace {

using win32::handleOf;
using win32::kMaxTransfer;
using win32::native;
using win32::systemPath;
using win32::wide;

// Held shared by every save for each step after which the data would be left
// behind under a name if the process ended; taken whole, for good, by the
// console's handler.
SRWLOCK saveSteps = SRWLOCK_INIT;

// The console's Ctrl+C, Ctrl+Break and close: once no save is in the midst
// of a step, the process ends at once with the status that these events
// give, and the marked temporary files go with its handles.
BOOL WINAPI endAfterSaveStep(DWORD event) {
  if (event == CTRL_LOGOFF_EVENT) {
    return FALSE;  // a user's logoff, seen by services: a program goes on
  }
  AcquireSRWLockExclusive(&saveSteps);
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

Failure failureOf(DWORD error) noexcept {
  switch (error) {
    case ERROR_SUCCESS:
      return Failure::kNone;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Failure::kNameTaken;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Failure::kNotFound;
    case ERROR_ACCESS_DENIED:
      return Failure::kRefused;
    case ERROR_NOT_SUPPORTED:
      return Failure::kUnsupported;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Failure::kNoRoom;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_TOO_MANY_OPEN_FILES:
      return Failure::kNoResources;
    default:
      return Failure::kOther;
  }
}

Status lastStatus() noexcept {
  const DWORD error = GetLastError();
  return {failureOf(error), static_cast<int>(error)};
}

Status statusOf(bool succeeded) noexcept {
  return succeeded ? Status{} : lastStatus();
}

// A file time (100-nanosecond steps since 1601) in nanoseconds since 1970,
// as Entry::modified keeps it: in nanoseconds since 1601 it would not fit.
constexpr std::int64_t kStepsFrom1601To1970 = 116444736000000000;
std::int64_t nanosecondsOf(const FILETIME& time) noexcept {
  const auto steps =
      static_cast<std::int64_t>(std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime);
  return (steps - kStepsFrom1601To1970) * 100;
}

Entry entryOf(const BY_HANDLE_FILE_INFORMATION& info) noexcept {
  Entry entry;
  entry.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Entry::Kind::kFolder
                                                                       : Entry::Kind::kFile;
  entry.identity = {info.dwVolumeSerialNumber,
                    std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
  entry.size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  entry.mode = info.dwFileAttributes;
  entry.modified = nanosecondsOf(info.ftLastWriteTime);
  return entry;
}

Entry describeHandle(HANDLE handle) noexcept {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(handle, &info) ? entryOf(info) : Entry{};
}

// What `path` leads to, links followed.
Entry examine(const std::wstring& path) noexcept {
  const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Entry entry;
    entry.kind =
        GetLastError() == ERROR_FILE_NOT_FOUND ? Entry::Kind::kNothing : Entry::Kind::kUnknown;
    return entry;
  }
  const Entry entry = describeHandle(handle);
  CloseHandle(handle);
  return entry;
}

// What `path` is itself: a reparse point (a symbolic link, a junction, a
// mount point) is not followed and is kOther.
Entry examineUnfollowed(const std::wstring& path) noexcept {
  const HANDLE handle = CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    Entry entry;
    entry.kind = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                     ? Entry::Kind::kNothing
                     : Entry::Kind::kUnknown;
    return entry;
  }
  Entry entry = describeHandle(handle);
  CloseHandle(handle);
  if ((entry.mode & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    entry.kind = Entry::Kind::kOther;
  }
  return entry;
}

bool markForDeletion(HANDLE file, bool remove) noexcept {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         FALSE;
}

// Where a read or a write goes, on a handle opened for synchronous access:
// the OVERLAPPED record only says where.
OVERLAPPED at(std::uint64_t offset) noexcept {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

// How often a rename is tried while its target is busy, waiting 1, 2, 3 ...
// milliseconds in between: about a second in all.
constexpr int kBusyTries = 45;

// The attributes that a replaced file passes on to the new one.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The folder at `path` (a user's folder path ending in a separator, or ""
// for the current folder) as the system's calls take it, ending in "\";
// empty when it cannot be made absolute.
std::wstring folderSystemPath(const std::string& path) {
  std::wstring full = systemPath(path + "x");  // the path of a name in the folder
  if (!full.empty()) {
    full.pop_back();
  }
  return full;
}

class Win32FileSystem final : public FileSystem {
 public:
  Win32FileSystem() { SetConsoleCtrlHandler(endAfterSaveStep, TRUE); }

  Status openFolder(const std::string& path, NativeFolder& folder) noexcept override {
    try {
      std::wstring full = folderSystemPath(path);
      if (full.empty()) {
        return {Failure::kNotFound, ERROR_PATH_NOT_FOUND};
      }
      auto owned = std::make_unique<std::wstring>(std::move(full));
      folder = reinterpret_cast<NativeFolder>(owned.get());
      const std::lock_guard<std::mutex> hold(foldersLock_);
      folders_.push_back(std::move(owned));
      return {};
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  void closeFolder(NativeFolder folder) noexcept override {
    const std::lock_guard<std::mutex> hold(foldersLock_);
    std::erase_if(folders_, [&](const auto& owned) {
      return reinterpret_cast<NativeFolder>(owned.get()) == folder;
    });
  }

  Status openSubfolder(NativeFolder parent, const std::string& name, NativeFolder& folder,
                       FileIdentity& identity) noexcept override {
    try {
      std::wstring full = pathOf(parent, name);
      const Entry entry = examineUnfollowed(full);
      if (entry.kind == Entry::Kind::kNothing) {
        return {Failure::kNotFound, ERROR_PATH_NOT_FOUND};
      }
      if (entry.kind != Entry::Kind::kFolder) {
        return {Failure::kRefused, ERROR_DIRECTORY};
      }
      full += L'\\';
      auto owned = std::make_unique<std::wstring>(std::move(full));
      folder = reinterpret_cast<NativeFolder>(owned.get());
      identity = entry.identity;
      const std::lock_guard<std::mutex> hold(foldersLock_);
      folders_.push_back(std::move(owned));
      return {};
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  Status makeFolder(NativeFolder parent, const std::string& name) noexcept override {
    try {
      return statusOf(CreateDirectoryW(pathOf(parent, name).c_str(), nullptr) != FALSE);
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  Status removeEmptyFolder(NativeFolder parent, const std::string& name) noexcept override {
    try {
      return statusOf(RemoveDirectoryW(pathOf(parent, name).c_str()) != FALSE);
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  Entry lookAtUnfollowed(NativeFolder folder, const std::string& name) noexcept override {
    try {
      return examineUnfollowed(pathOf(folder, name));
    } catch (...) {
      return {};
    }
  }

  Entry lookAtPath(const std::string& path) noexcept override {
    try {
      const std::wstring full = folderSystemPath(path);
      return full.empty() ? Entry{} : examine(full);
    } catch (...) {
      return {};
    }
  }

  // Every call reads the folder's path anew.
  bool foldersAreTheirPaths() const noexcept override { return true; }

  std::size_t openFilesAllowed() const noexcept override { return filesThatMayBeOpen(); }

  Entry lookAt(NativeFolder folder, const std::string& name) noexcept override {
    try {
      return examine(pathOf(folder, name));
    } catch (...) {
      return {};
    }
  }

  bool mayWrite(NativeFolder, const std::string&, const Entry& entry) noexcept override {
    return (entry.mode & FILE_ATTRIBUTE_READONLY) == 0;
  }

  Status rename(NativeFolder folder, const std::string& from, const std::string& to, bool replace,
                FileIdentity& moved) noexcept override {
    try {
      const std::wstring source = pathOf(folder, from);
      const std::wstring target = pathOf(folder, to);
      for (int busy = 0;; ++busy) {
        if (MoveFileExW(source.c_str(), target.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
          break;
        }
        const DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
            busy == kBusyTries) {
          return {failureOf(error), static_cast<int>(error)};
        }
        Sleep(static_cast<DWORD>(busy + 1));
      }
      // On FAT the file's index is the place of its entry, which a rename
      // may change; on NTFS it is the file's own record, which stays.
      if (!keepsIndices(moved.volume)) {
        if (const Entry placed = examine(target); placed.kind == Entry::Kind::kFile) {
          moved = placed.identity;
        }
      }
      return {};
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  Status remove(NativeFolder folder, const std::string& name) noexcept override {
    try {
      return statusOf(DeleteFileW(pathOf(folder, name).c_str()) != FALSE);
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  Status takeAttributes(NativeFolder folder, const std::string& name, const Entry&,
                        const Entry* replaced) noexcept override {
    // The finished file is an ordinary one, or has the attributes of the
    // file it replaces: the hidden bit of the temporary file goes. As a new
    // or changed file it is one for the next backup (archive).
    const DWORD kept = replaced != nullptr ? replaced->mode & kKeptAttributes : 0;
    try {
      return statusOf(
          SetFileAttributesW(pathOf(folder, name).c_str(), kept | FILE_ATTRIBUTE_ARCHIVE) != FALSE);
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  Status openForReading(const std::string& path, NativeFile& file, Entry& entry) noexcept override {
    try {
      const std::wstring name = systemPath(path);
      if (name.empty()) {
        return {Failure::kNotFound, ERROR_PATH_NOT_FOUND};
      }
      return openPathForReading(name, file, entry);
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  Status openForReadingIn(NativeFolder folder, const std::string& name, NativeFile& file,
                          Entry& entry) noexcept override {
    try {
      return openPathForReading(pathOf(folder, name), file, entry);
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  bool listingsGiveIdentities() const noexcept override {
    return false;  // a search gives no file index
  }

  std::unique_ptr<FileSearch> searchFiles(const std::string& pattern) override {
    return std::make_unique<SystemFileSearch>(pattern);
  }

  Status listFolder(NativeFolder folder, std::string_view namePattern,
                    FolderListing& listing) noexcept override {
    try {
      DWORD error = 0;
      if (!win32::listFolderAt(*reinterpret_cast<const std::wstring*>(folder), namePattern, listing,
                               error)) {
        return {failureOf(error), static_cast<int>(error)};
      }
      return {};
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  Status openForWriting(NativeFolder folder, const std::string& name, NativeFile& file,
                        Entry& entry) noexcept override {
    try {
      const HANDLE handle =
          CreateFileW(pathOf(folder, name).c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      if (handle == INVALID_HANDLE_VALUE) {
        return lastStatus();
      }
      file = native(handle);
      entry = describeHandle(handle);
      return {};
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  Status createUnnamed(NativeFolder, NativeFile&) noexcept override {
    return {Failure::kUnsupported, ERROR_NOT_SUPPORTED};
  }

  Status createTemporary(NativeFolder folder, const std::string& name,
                         NativeFile& file) noexcept override {
    try {
      const std::wstring path = pathOf(folder, name);
      // Hidden, so that no search picks it up, and marked for deletion in
      // the same step (the save's, FileSystem::beginSaveStep).
      const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
      if (handle == INVALID_HANDLE_VALUE) {
        return lastStatus();
      }
      if (!markForDeletion(handle, true)) {
        const Status failed = lastStatus();
        CloseHandle(handle);
        DeleteFileW(path.c_str());
        return failed;
      }
      file = native(handle);
      return {};
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  Status linkUnnamed(NativeFile, NativeFolder, const std::string&) noexcept override {
    return {Failure::kUnsupported, ERROR_NOT_SUPPORTED};
  }

  Status keepWhenClosed(NativeFile file) noexcept override {
    return statusOf(markForDeletion(handleOf(file), false));
  }

  // The temporary file keeps its deletion mark while it takes a free final
  // name and its attributes: a process ended then leaves the name free, as
  // the system deletes the file under whatever name it has.
  bool placesOpenFiles() const noexcept override { return true; }

  Status renameOpen(NativeFile file, NativeFolder folder, const std::string&, const std::string& to,
                    FileIdentity& moved) noexcept override {
    try {
      // FILE_RENAME_INFO with the full path of the new name (no root
      // folder), not replacing what has it.
      const std::wstring target = pathOf(folder, to);
      const std::size_t nameBytes = target.size() * sizeof(wchar_t);
      std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFO, FileName) + nameBytes +
                                    sizeof(wchar_t));
      auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
      rename->ReplaceIfExists = FALSE;
      rename->RootDirectory = nullptr;
      rename->FileNameLength = static_cast<DWORD>(nameBytes);
      std::memcpy(rename->FileName, target.c_str(), nameBytes);
      if (!SetFileInformationByHandle(handleOf(file), FileRenameInfo, rename,
                                      static_cast<DWORD>(buffer.size()))) {
        return lastStatus();
      }
      // The file index on FAT is the place of its entry, as for rename().
      if (!keepsIndices(moved.volume)) {
        if (const Entry placed = describeHandle(handleOf(file));
            placed.kind == Entry::Kind::kFile) {
          moved = placed.identity;
        }
      }
      return {};
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  Status takeAttributesOf(NativeFile file, const Entry&) noexcept override {
    // As takeAttributes() for a new file: the hidden bit goes, and it is
    // one for the next backup. The times are left as they are (zero).
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    return statusOf(
        SetFileInformationByHandle(handleOf(file), FileBasicInfo, &basic, sizeof basic) != FALSE);
  }

  Entry describe(NativeFile file) noexcept override {
    const Entry entry = describeHandle(handleOf(file));
    if (entry.kind != Entry::Kind::kUnknown) {
      noteVolume(handleOf(file), entry.identity.volume);
    }
    return entry;
  }

  IoResult readAt(NativeFile file, void* buffer, std::size_t count,
                  std::uint64_t offset) noexcept override {
    OVERLAPPED where = at(offset);
    DWORD n = 0;
    if (!ReadFile(handleOf(file), buffer, static_cast<DWORD>(std::min(count, kMaxTransfer)), &n,
                  &where)) {
      // Reading at or past the end of the file is its end, not a failure.
      return {0, GetLastError() == ERROR_HANDLE_EOF ? Status{} : lastStatus()};
    }
    return {n, {}};
  }

  // No gather write for ordinary handles: a call writes the first piece.
  IoResult writeGather(NativeFile file, std::span<const ConstBytes> pieces,
                       std::optional<std::uint64_t> offset) noexcept override {
    const ConstBytes& piece = pieces.front();
    OVERLAPPED where = at(offset.value_or(0));
    DWORD n = 0;
    if (!WriteFile(handleOf(file), piece.data(),
                   static_cast<DWORD>(std::min(piece.size(), kMaxTransfer)), &n,
                   offset ? &where : nullptr)) {
      return {0, lastStatus()};
    }
    if (n == 0) {
      return {0, {Failure::kOther, ERROR_WRITE_FAULT}};  // nothing taken: never spin on it
    }
    return {n, {}};
  }

  bool gathers() const noexcept override { return false; }

  Status setLength(NativeFile file, std::uint64_t length) noexcept override {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return statusOf(
        SetFileInformationByHandle(handleOf(file), FileEndOfFileInfo, &end, sizeof end) != FALSE);
  }

  Status reserveRoom(NativeFile file, std::uint64_t length) noexcept override {
    // An allocation below the end of the file would cut the file there.
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handleOf(file), &size)) {
      return lastStatus();
    }
    if (length <= static_cast<std::uint64_t>(size.QuadPart)) {
      return {};
    }
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    if (SetFileInformationByHandle(handleOf(file), FileAllocationInfo, &allocation,
                                   sizeof allocation) != FALSE) {
      return {};
    }
    const DWORD error = GetLastError();
    // (Wine answers ERROR_CALL_NOT_IMPLEMENTED.)
    if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
        error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED) {
      return {Failure::kUnsupported, static_cast<int>(error)};
    }
    return {failureOf(error), static_cast<int>(error)};
  }

  Status setModified(NativeFile file, std::int64_t modified) noexcept override {
    std::int64_t steps = modified / 100;
    if (modified % 100 < 0) {
      --steps;  // down, as the file system keeps a time
    }
    const auto ticks = static_cast<std::uint64_t>(steps + kStepsFrom1601To1970);
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return statusOf(SetFileTime(handleOf(file), nullptr, nullptr, &time) != FALSE);
  }

  Status waitForTurn(NativeFile file) noexcept override {
    OVERLAPPED whole{};
    return statusOf(LockFileEx(handleOf(file), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD,
                               &whole) != FALSE);
  }

  bool close(NativeFile file) noexcept override { return CloseHandle(handleOf(file)) != FALSE; }

  // The system deletes a save's temporary files with the process.
  int armRemoval(NativeFolder, const std::string&) noexcept override { return -1; }
  int armFolderRemoval(NativeFolder, const std::string&) noexcept override { return -1; }
  void disarmRemoval(int) noexcept override {}

  void beginSaveStep() noexcept override { AcquireSRWLockShared(&saveSteps); }
  void endSaveStep() noexcept override { ReleaseSRWLockShared(&saveSteps); }

 private:
  static Status openPathForReading(const std::wstring& name, NativeFile& file, Entry& entry) {
    const HANDLE handle =
        CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return lastStatus();
    }
    file = native(handle);
    entry = describeHandle(handle);
    // A device or a pipe that took the place of the file is not one.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
      entry.kind = Entry::Kind::kOther;
    }
    return {};
  }

  static std::wstring pathOf(NativeFolder folder, const std::string& name) {
    return *reinterpret_cast<const std::wstring*>(folder) + wide(name);
  }

  // Asks the volume of the open `file` once (by its serial number, `volume`)
  // whether a file keeps its index across a rename: on NTFS it does.
  void noteVolume(HANDLE file, std::uint64_t volume) noexcept {
    if (askedVolume(volume)) {
      return;
    }
    wchar_t system[MAX_PATH + 1] = {};
    const bool keeps = GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, nullptr,
                                                     system, MAX_PATH + 1) &&
                       std::wstring_view(system) == L"NTFS";
    try {
      const std::lock_guard<std::mutex> hold(volumesLock_);
      volumes_.emplace_back(volume, keeps);
    } catch (...) {
      // Asked again next time.
    }
  }

  // Whether the volume `volume`, asked by noteVolume(), keeps a file's index
  // across a rename; false where it was not asked or could not tell.
  bool keepsIndices(std::uint64_t volume) noexcept { return askedVolume(volume).value_or(false); }

  // What the volume `volume` answered, where it was asked.
  std::optional<bool> askedVolume(std::uint64_t volume) noexcept {
    const std::lock_guard<std::mutex> hold(volumesLock_);
    for (const auto& [serial, keeps] : volumes_) {
      if (serial == volume) {
        return keeps;
      }
    }
    return std::nullopt;
  }

  std::mutex foldersLock_;
  std::vector<std::unique_ptr<std::wstring>> folders_;
  std::mutex volumesLock_;
  std::vector<std::pair<std::uint64_t, bool>> volumes_;  // serial, keeps indices across renames
};

}  // namespace

void writeOutOnSignal(PendingText*) noexcept {}

FileSystem& systemFileSystem() noexcept {
  static Win32FileSystem system;
  return system;
}

}  // namespace talvor::platform
