// Every call the program makes on files and folders, behind one interface.
//
// The real one (systemFileSystem()) is a thin wrapper of the system's calls,
// one per platform, in file_system_posix.cpp and file_system_win32.cpp; each
// call does one thing and says how it went. The rules of a save, the record
// of the run's files and the walk through a tree (files/) are written over
// this interface, once for every platform, and a test hands them a file
// system of its own: one in memory whose disk fills at a chosen byte, whose
// closes fail or whose names are taken between a look and a create.
//
// Folders are the base of relative names: a save names its file by a folder
// opened once and a name in it, so the length of the folder's path never
// matters and a name is never split from a path again.
#ifndef TALVOR_PLATFORM_FILE_SYSTEM_H_
#define TALVOR_PLATFORM_FILE_SYSTEM_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_sink.h"

namespace talvor::platform {

// An open file or folder as the system names it: a descriptor on POSIX, a
// HANDLE on Windows (a folder there is the file system's own token). -1 is
// none on both.
using NativeFile = std::intptr_t;
using NativeFolder = std::intptr_t;
inline constexpr std::intptr_t kNoHandle = -1;

// Why a call failed, as far as a save's rules need to tell.
enum class Failure : std::uint8_t {
  kNone,
  kNameTaken,    // something has the name (create, link, rename without replacing)
  kNotFound,     // no such entry
  kRefused,      // no permission, a read-only file system: the folder takes no new file
  kUnsupported,  // the system or the file system lacks the call (unnamed files, no-replace renames)
  kNoRoom,       // the disk or the quota is full, or the file too big for it
  kNoResources,  // no memory, no more open files
  kOtherVolume,  // a link or a rename to a folder on another file system
  kOther,
};

// How a call went: the kind of failure, and the system's own code for it
// (errno, or a Windows system error code), which the console's report shows.
struct Status {
  Failure failure = Failure::kNone;
  int code = 0;
  bool ok() const noexcept { return failure == Failure::kNone; }
};

// What one read or write moved, or why it failed.
struct IoResult {
  std::size_t count = 0;  // bytes read or written
  Status status;
};

// Which file a name leads to, as the system tells files apart: the device and
// the inode number on POSIX, the volume serial number and the file index on
// Windows. Every name of one file (hard links, symbolic links, on Windows
// names that differ in case and short 8.3 names) gives the same identity.
// FileIdentity{} is no file's.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// What a name leads to, or what an open file is, symbolic links followed.
struct Entry {
  enum class Kind : std::uint8_t {
    kNothing,       // no entry of that name
    kDanglingLink,  // a symbolic link that leads nowhere
    kFile,          // a regular file
    kFolder,
    kOther,    // a device, a named pipe, a socket
    kUnknown,  // the system cannot tell (a loop of links, no permission)
  };
  Kind kind = Kind::kUnknown;
  FileIdentity identity;
  std::uint64_t size = 0;
  // POSIX: the mode bits, the owner and the group. Windows: the attributes
  // in `mode`.
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  // The time of its last change, in nanoseconds since 1970 (on Windows in
  // steps of 100), as the file system keeps it.
  std::int64_t modified = 0;
  // POSIX: the time of the last change to its data or to its entry (a
  // rename, a new time of last change), which no one can set back. 0 on
  // Windows, where the size and `modified` tell a change, but not a
  // rewrite of the same size whose writer sets the old time back.
  std::int64_t changed = 0;
};

// One folder's entries, as a walk through a tree takes them.
struct FolderListing {
  // The files that a search of the folder gives, in its order, and their
  // identities where the listing tells them (listingsGiveIdentities()).
  std::vector<std::string> files;
  std::vector<FileIdentity> fileIdentities;
  // The folders in it that a walk enters, in the same order: not hidden,
  // and not a symbolic link, a junction or another reparse point.
  std::vector<std::string> folders;
  // Whether the listing began (the folder was opened for it), so that a
  // listing that fails after it began (a disk that fails part-way) is told
  // from a folder that cannot be listed at all. Set on POSIX; on Windows
  // every failure counts as one of a folder that cannot be listed.
  bool begun = false;
};

// The files of one folder that a pattern matches, one name at a time.
class FileSearch {
 public:
  virtual ~FileSearch() = default;
  // Stores the next file's name (without the folder) and returns true, or
  // returns false when there is none left.
  virtual bool next(std::string& name) = 0;
  // The identities of every file that the search gives, where it lists them
  // all at once (on POSIX from the listing itself); empty where it finds
  // them one at a time (Windows).
  const std::vector<FileIdentity>& identities() const noexcept { return identities_; }
  // Lets the identities go, once the run's record has taken them.
  void forgetIdentities() noexcept { std::vector<FileIdentity>().swap(identities_); }
  // How the listing failed where it failed after it began (a disk that
  // fails part-way), once next() has returned false; a folder that cannot
  // be listed at all is no failure, it matches nothing. A failed search
  // gives no name at all on POSIX, which lists the folder whole first; on
  // Windows it has given those found before the failure.
  const Status& failure() const noexcept { return failure_; }
  // Lets the failure go, once the run has reported it: the search then
  // simply has no name left.
  void passOverFailure() noexcept { failure_ = {}; }

 protected:
  std::vector<FileIdentity> identities_;
  Status failure_;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // ---- folders ----

  // Opens the folder at `path` ("" for the current folder) as the base of
  // the names below; that needs no right to list it.
  virtual Status openFolder(const std::string& path, NativeFolder& folder) noexcept = 0;
  virtual void closeFolder(NativeFolder folder) noexcept = 0;
  // What `path` ("" for the current folder) leads to now, links followed.
  virtual Entry lookAtPath(const std::string& path) noexcept = 0;
  // Whether an open folder is only its path, which the system reads anew
  // at every call (Windows), rather than a handle that stays with the
  // folder it opened, wherever its path leads later (POSIX).
  virtual bool foldersAreTheirPaths() const noexcept = 0;
  // How many files and folders the process may hold open at once, SIZE_MAX
  // where it cannot tell: what a run keeps under way is bounded by it.
  virtual std::size_t openFilesAllowed() const noexcept = 0;

  // Opens the folder `name` in `parent` as the base of the names below,
  // without following a symbolic link: kNotFound where nothing has the
  // name, kRefused where it is a link (on Windows also a junction or any
  // other reparse point), a file or anything else but a folder. `identity`
  // is the opened folder's.
  virtual Status openSubfolder(NativeFolder parent, const std::string& name, NativeFolder& folder,
                               FileIdentity& identity) noexcept = 0;
  // Lists `folder` for the files whose names match `namePattern` (on
  // Windows as the system's search matches them, short names too), regular
  // files and symbolic links to them, hidden ones left out, and for the
  // folders a walk enters. A listing that fails part-way fails: it is never
  // taken for the end of the folder.
  virtual Status listFolder(NativeFolder folder, std::string_view namePattern,
                            FolderListing& listing) noexcept = 0;
  // Whether listFolder() tells the files' identities.
  virtual bool listingsGiveIdentities() const noexcept = 0;
  // The regular, visible files (and symbolic links to them) that `pattern`
  // matches, whose last component may hold "*" and "?" (on Windows matched
  // as the system's search matches them, short names too). On POSIX they
  // come sorted by their bytes, on Windows in the folder's order. A pattern
  // without wildcards names one file, which needs no right to list its
  // folder; a folder that is missing or cannot be listed matches nothing,
  // but a listing that fails after it began fails (FileSearch::failure()):
  // it is never taken for the end of the folder. Raises std::bad_alloc.
  virtual std::unique_ptr<FileSearch> searchFiles(const std::string& pattern) = 0;
  // Makes the folder `name` in `parent`, with what a new folder gets (on
  // POSIX the permissions that the umask leaves); kNameTaken where the name
  // exists.
  virtual Status makeFolder(NativeFolder parent, const std::string& name) noexcept = 0;
  // Removes the folder `name` in `parent` where it is empty.
  virtual Status removeEmptyFolder(NativeFolder parent, const std::string& name) noexcept = 0;

  // ---- entries, by name in a folder ----

  // What `name` is itself, a symbolic link (or a reparse point) not
  // followed: kOther for one.
  virtual Entry lookAtUnfollowed(NativeFolder folder, const std::string& name) noexcept = 0;

  virtual Entry lookAt(NativeFolder folder, const std::string& name) noexcept = 0;
  // Whether this user may write the entry `name` that `entry` describes
  // (POSIX: the real user's rights; Windows: not read-only).
  virtual bool mayWrite(NativeFolder folder, const std::string& name,
                        const Entry& entry) noexcept = 0;
  // Renames `from` to `to` in `folder`. Without `replace` it fails with
  // kNameTaken where `to` exists, and with kUnsupported where the system
  // cannot rename without replacing. `moved` is the renamed file's identity,
  // which the call updates where a rename changes it (FAT on Windows).
  virtual Status rename(NativeFolder folder, const std::string& from, const std::string& to,
                        bool replace, FileIdentity& moved) noexcept = 0;
  virtual Status remove(NativeFolder folder, const std::string& name) noexcept = 0;
  // Gives the finished file `name`, which `written` describes, what it
  // should have under its final name: where it replaces the file
  // `replaced`, that file's permission bits and owner (as far as this
  // process may set them) or attributes; where it is new (nullptr), what a
  // new file has.
  virtual Status takeAttributes(NativeFolder folder, const std::string& name, const Entry& written,
                                const Entry* replaced) noexcept = 0;

  // ---- opening and creating files ----

  // Opens the file at `path` for reading, writers shut out where the system
  // allows it, and describes it. A named pipe opens without blocking.
  virtual Status openForReading(const std::string& path, NativeFile& file,
                                Entry& entry) noexcept = 0;
  // Opens the file `name` in `folder` for reading, as openForReading()
  // does, a symbolic link followed.
  virtual Status openForReadingIn(NativeFolder folder, const std::string& name, NativeFile& file,
                                  Entry& entry) noexcept = 0;
  // Opens the existing file `name` for writing, as it is (not truncated),
  // and describes it.
  virtual Status openForWriting(NativeFolder folder, const std::string& name, NativeFile& file,
                                Entry& entry) noexcept = 0;
  // Creates a file without a name in `folder`, which the system frees when
  // the process ends however it ends; kUnsupported where there are none.
  virtual Status createUnnamed(NativeFolder folder, NativeFile& file) noexcept = 0;
  // Creates the file `name`, which must not exist, for a save's data: on
  // Windows hidden and deleted when the process ends (keepWhenClosed()
  // takes that back).
  virtual Status createTemporary(NativeFolder folder, const std::string& name,
                                 NativeFile& file) noexcept = 0;
  // Gives an unnamed file the name `name`; kNameTaken where it exists,
  // kOtherVolume where `folder` is on another file system than the one the
  // file was made on.
  virtual Status linkUnnamed(NativeFile file, NativeFolder folder,
                             const std::string& name) noexcept = 0;
  // Lets a file from createTemporary() outlive its handle.
  virtual Status keepWhenClosed(NativeFile file) noexcept = 0;
  // Whether a file from createTemporary() can take a free final name and a
  // new file's attributes while it is open (renameOpen(), takeAttributesOf()),
  // before keepWhenClosed(): on Windows, where the system would still delete
  // it with the process until then.
  virtual bool placesOpenFiles() const noexcept = 0;
  // Renames the open file `file`, which is `from` in `folder`, to `to` there,
  // never replacing: kNameTaken where `to` exists. `moved` is updated as
  // rename() updates it.
  virtual Status renameOpen(NativeFile file, NativeFolder folder, const std::string& from,
                            const std::string& to, FileIdentity& moved) noexcept = 0;
  // Gives the open file what takeAttributes() gives a new file.
  virtual Status takeAttributesOf(NativeFile file, const Entry& written) noexcept = 0;

  // ---- open files ----

  virtual Entry describe(NativeFile file) noexcept = 0;
  // Reads up to `count` bytes at `offset` in one call. A count of 0 with no
  // failure is the end of the file.
  virtual IoResult readAt(NativeFile file, void* buffer, std::size_t count,
                          std::uint64_t offset) noexcept = 0;
  // Writes the pieces in order, at the file's position or at `offset`, as
  // far as the system takes them in one call. A call that moves nothing
  // reports a failure. Takes at most kPiecesPerWrite pieces.
  virtual IoResult writeGather(NativeFile file, std::span<const ConstBytes> pieces,
                               std::optional<std::uint64_t> offset) noexcept = 0;
  // Whether writeGather() takes many pieces in one call; where it does not,
  // it writes the first piece alone.
  virtual bool gathers() const noexcept = 0;
  // Makes the file `length` bytes long; what no write reaches reads as zero.
  virtual Status setLength(NativeFile file, std::uint64_t length) noexcept = 0;
  // Sets aside room on the disk for the file to hold `length` bytes, so
  // that writes up to there cannot find the disk full or pass the size
  // that the process may write; the file may be that long then, what no
  // write reached reading as zero. kUnsupported where the file system
  // cannot promise that.
  virtual Status reserveRoom(NativeFile file, std::uint64_t length) noexcept = 0;
  // Sets the open file's time of its last change (Entry::modified), as the
  // file system keeps it (to its own resolution).
  virtual Status setModified(NativeFile file, std::int64_t modified) noexcept = 0;
  // Waits until no other process writes the file in place (an exclusive
  // lock, held until the file is closed).
  virtual Status waitForTurn(NativeFile file) noexcept = 0;
  // Closes the file; false when the system reports a failure, which some
  // file systems only detect then.
  virtual bool close(NativeFile file) noexcept = 0;

  // ---- the process ending in the midst of a save ----

  // Has the named file `name` in `folder` removed should a signal end the
  // process before disarmRemoval(); returns a slot to disarm, or -1. Where
  // the system removes a save's files itself, nothing is armed.
  virtual int armRemoval(NativeFolder folder, const std::string& name) noexcept = 0;
  // The same for the folder `name` in `parent`, which a save has made: it is
  // removed where it is still empty. Nothing on Windows.
  virtual int armFolderRemoval(NativeFolder parent, const std::string& name) noexcept = 0;
  virtual void disarmRemoval(int slot) noexcept = 0;
  // Between these, the process is not ended by a signal (POSIX) or the
  // console's events (Windows) until the step is over: the making and
  // arming of a named temporary file, and on Windows the way from taking a
  // file's deletion mark off to moving it in place. Steps nest.
  virtual void beginSaveStep() noexcept = 0;
  virtual void endSaveStep() noexcept = 0;
};

// The system's own file system.
FileSystem& systemFileSystem() noexcept;

// Pieces that one gather write takes at most.
inline constexpr std::size_t kPiecesPerWrite = 1024;

// Writes every byte of `pieces` with as few calls as the system allows,
// resuming a short write where it stopped (within a piece if need be), in
// batches of kPiecesPerWrite. With `offset`, the bytes go there (positional
// writes) instead of to the file's position. Returns how the last call went.
Status writeAll(FileSystem& files, NativeFile file, std::span<const ConstBytes> pieces,
                std::optional<std::uint64_t> offset = std::nullopt) noexcept;

// Reads exactly `count` bytes at `offset`, resuming short reads. Raises
// EReadError "Stream read error" when the file ends first or a read fails.
void readExact(FileSystem& files, NativeFile file, void* buffer, std::size_t count,
               std::uint64_t offset);

}  // namespace talvor::platform

#endif  // TALVOR_PLATFORM_FILE_SYSTEM_H_
