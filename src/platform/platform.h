// The operating-system layer. Everything the converter needs from the system
// goes through this header. platform_posix.cpp and platform_win32.cpp
// implement it, CMake builds the one that fits the target, and file_io.cpp
// holds the parts that are the same on both: the loops that move bytes, the
// choice of the temporary file's name, the record of a run's outputs and the
// report's code address.
//
// This layer depends on common/ alone.
#ifndef TALVOR_PLATFORM_PLATFORM_H_
#define TALVOR_PLATFORM_PLATFORM_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_sink.h"
#include "common/path_rules.h"

namespace talvor::platform {

// Called once at start-up, before anything else of this layer: notes whether
// standard output is usable (and on Windows whether it is a console), and
// makes failed writes come back as errors instead of signals.
void initializeProcess();

// The program's arguments, without its own name, counted up to the first
// empty one.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Path rules of this platform (delimiters, separator).
const PathStyle& pathStyle();

// The executable's file name without its directory.
std::string moduleName(const char* argv0);

// The first byte of the executable's image in memory.
const void* imageBase() noexcept;

// A code address as the error report shows it: its offset from imageBase(),
// so it stays the same from run to run.
std::uint32_t reportedCodeAddress(const void* address) noexcept;

// The number of processors this process may run on (its affinity mask, so
// that `taskset -c 0` means one), at least 1.
unsigned availableProcessors() noexcept;

// How many files the process may have open at once (POSIX: the soft limit
// RLIMIT_NOFILE); SIZE_MAX where the system sets no such limit.
std::size_t filesThatMayBeOpen() noexcept;

// Whether standard output is a terminal (a console on Windows), as it was
// at start-up.
bool standardOutputIsTerminal() noexcept;

// Writes all `size` bytes to standard output, waiting while a standard
// output set to O_NONBLOCK takes no more; raises EInOutError with the
// system's error code mapped onto the report's codes. On Windows the text is
// WTF-8, which a console gets as its characters and a file or a pipe in the
// ANSI code page ("?" for what the code page lacks).
void writeStandardOutput(const char* data, std::size_t size);

// Writes to standard error, ignoring any failure (last-resort diagnostics).
void writeStandardError(const char* data, std::size_t size) noexcept;

// Memory for the big buffers of a conversion, straight from the system: at
// least `size` uninitialised bytes, in large pages where the system has
// them, which makes the first touch of a big buffer much cheaper than in
// pages of 4 KiB. `data` is null when the memory cannot be had;
// releaseLargeBuffer takes back exactly what allocateLargeBuffer gave.
struct LargeBuffer {
  void* data = nullptr;
  std::size_t length = 0;  // at least the size asked for
};
LargeBuffer allocateLargeBuffer(std::size_t size) noexcept;
void releaseLargeBuffer(LargeBuffer buffer) noexcept;

// ---- file calls ----

// An open file as the system names it: a descriptor on POSIX, a HANDLE on
// Windows.
using NativeFile = std::intptr_t;

// What one system call moved, or why it failed.
struct IoResult {
  std::size_t count = 0;  // bytes read or written
  int error = 0;          // the system's error code when the call failed, else 0
};

// The system calls through which files are read, written and closed. The
// program uses this class as it stands, which makes the system's own calls;
// a test derives from it to make reads and writes come up short or fail, or
// closing fail, and hands that to the file classes below.
class FileCalls {
 public:
  virtual ~FileCalls() = default;

  // Reads up to `count` bytes at `offset` in one call. A count of 0 with no
  // error is the end of the file.
  virtual IoResult readAt(NativeFile file, void* buffer, std::size_t count,
                          std::uint64_t offset) noexcept;
  // Writes the pieces in order at the file's position, as far as the system
  // takes them in one call. A call that moves nothing reports an error.
  virtual IoResult writeGather(NativeFile file, std::span<const ConstBytes> pieces) noexcept;
  // The same at `offset`, leaving the file's position alone.
  virtual IoResult writeGatherAt(NativeFile file, std::span<const ConstBytes> pieces,
                                 std::uint64_t offset) noexcept;
  // Closes the file; false when the system reports a failure, which some
  // file systems only detect then.
  virtual bool close(NativeFile file) noexcept;
};

// Pieces that one gather write takes at most; writers hand pieces over in
// batches of this many.
inline constexpr std::size_t kPiecesPerWrite = 1024;

// Whether FileCalls::writeGather takes many pieces in one call (writev);
// where it does not, it writes one piece a call.
bool hasGatherWrite() noexcept;

// Writes every byte of `pieces` with as few calls as the system allows,
// resuming a short write where it stopped (within a piece if need be).
// Returns 0, or the error code of the call that failed. With `offset`, the
// bytes go there (positional writes) instead of to the file's position.
int writeAll(FileCalls& calls, NativeFile file, std::span<const ConstBytes> pieces,
             std::optional<std::uint64_t> offset = std::nullopt) noexcept;

// Reads exactly `count` bytes at `offset`, resuming short reads. Raises
// EReadError "Stream read error" when the file ends first or a read fails.
void readExact(FileCalls& calls, NativeFile file, void* buffer, std::size_t count,
               std::uint64_t offset);

// How a try to create a file under one name went.
enum class CreateOutcome { kCreated, kNameTaken, kFailed };

// Calls `create` with fresh temporary names (temporaryName() of unguessable
// numbers) until it succeeds or fails for any reason but the name being
// taken. Returns the name it created, or an empty string when none could be.
std::string createTemporaryFile(const std::function<CreateOutcome(const std::string&)>& create);

// ---- directory search ----

// Enumerates the regular, visible files that match a pattern whose last
// component may hold "*" and "?". Only names are returned, without the
// directory part. A pattern without wildcards names one file, which needs
// no right to list its folder.
class FileSearch {
 public:
  explicit FileSearch(const std::string& pattern);
  ~FileSearch();
  FileSearch(const FileSearch&) = delete;
  FileSearch& operator=(const FileSearch&) = delete;

  // Stores the next accepted entry's name and returns true, or returns false
  // when there is none left.
  bool next(std::string& name);

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // the search handle, or null once closed
  bool havePending_ = false;
  std::string pending_;
#else
  std::vector<std::string> names_;
  std::size_t index_ = 0;
#endif
};

// ---- file identity ----

#ifndef _WIN32
// A descriptor, closed when its owner goes (POSIX).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up the descriptor, which the caller then owns.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};
#endif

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

// The file that `path` leads to now, links followed; nothing when there is
// none or the system cannot tell.
std::optional<FileIdentity> identityAt(const std::string& path);

// The outputs that one run has put in place: no save of the run replaces one
// of them, under whatever name it is reached. Owned by the run and shared by
// its saves, which may run in several threads; it is read and changed only
// through a Lock.
class OutputRecord {
 public:
  OutputRecord() = default;
  OutputRecord(const OutputRecord&) = delete;
  OutputRecord& operator=(const OutputRecord&) = delete;

  // The record, held by one save from its last look at its target through
  // the rename to the note of its new file, so that no other save of the run
  // comes in between.
  class Lock {
   public:
    explicit Lock(OutputRecord& record) : record_(record), hold_(record.mutex_) {}

    // Whether `file` is an output of this run that the path it was saved
    // under still leads to. `identityAt` tells which file a path leads to
    // now. A file that has the identity of an output which is gone (which
    // another program replaced, so that the system gave its number again)
    // is not one.
    bool holds(
        const FileIdentity& file,
        const std::function<std::optional<FileIdentity>(const std::string&)>& identityAt) const;
    // Whether a save that converts `source` may overwrite `file`: it is not
    // that input, nor an output of this run that its path still leads to
    // (identityAt()), whichever name leads to it: a hard link, a symbolic
    // link, on Windows another case or a short 8.3 name.
    bool mayOverwrite(const FileIdentity& file, const FileIdentity& source) const;
    // Notes that the run has saved `path` as the file `file`.
    void add(const FileIdentity& file, const std::string& path);

   private:
    OutputRecord& record_;
    std::lock_guard<std::mutex> hold_;
  };

 private:
  std::mutex mutex_;
  std::map<FileIdentity, std::string> saved_;  // each output, with the path it was saved under
#ifndef _WIN32
  friend class OutputFile;
  // A descriptor of the output folder at `path`, opened on the first save
  // into it and kept for the run's other saves until the record goes; -1
  // when the folder cannot be opened.
  int folderFor(const std::string& path);
  std::map<std::string, UniqueFd> folders_;
#endif
};

// ---- files ----

// An input file opened for reading, with writers shut out where the system
// allows it. Raises EFOpenError "Cannot open file <path>", also when what
// the path leads to is not a regular file (a folder put in the place of the
// file that the search found).
class InputFile {
 public:
  InputFile(const std::string& path, FileCalls& calls);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::uint64_t size() const noexcept { return size_; }
  // The identity of the open file; FileIdentity{} when the system cannot
  // tell it.
  FileIdentity identity() const;
  // Reads exactly `count` bytes at `offset`; raises EReadError
  // "Stream read error" when the file has fewer.
  void read(std::uint64_t offset, void* buffer, std::size_t count);

 private:
  FileCalls& calls_;
  NativeFile file_;
  std::uint64_t size_ = 0;
#ifndef _WIN32
  FileIdentity identity_;  // as the file was opened
#endif
};

// An output file that appears under its final name only once complete: the
// data goes to a temporary file in the same directory, which commit() moves
// over the final name (replacing an existing file) and which is removed when
// the object dies uncommitted. Raises EFCreateError "Cannot create file
// <final path>" when the file cannot be created or put in place, and
// EWriteError "Stream write error" when a write or the closing fails.
//
// `outputs`, the run's record, outlives the file.
//
// It never replaces an output that `outputs` holds, nor the file `source`
// that is being converted (FileIdentity{} for none), nor a file that this
// user could not write (on Windows, a read-only one): the construction
// (unless it leaves the look to commit()), and commit() once more, raise
// EFCreateError and leave that file as it is.
// commit() notes the new file in `outputs`. A replaced file's permission
// bits are kept, and its owner and group where the process may set them (on
// Windows its attributes); when the folder takes no new file, an existing
// output that may be written is written in place instead, by commit(), in
// turn with other runs that write it in place.
//
// Until commit() the data has no name that outlives the process: an
// unnamed file, or one that a signal's handler removes, on POSIX; on
// Windows a file that the system deletes when the process ends, however it
// ends.
class OutputFile final : public ByteSink {
 public:
  // When a save looks at what has its final name: before it writes
  // anything, or, for data that is at hand (small next to what a look
  // costs), only when commit() looks anyway, so that a save into a free
  // name makes no look at all. Either way the same saves are refused with
  // EFCreateError, though one looked at only by commit() may fail to write
  // first (a full disk). Windows looks before writing.
  enum class TargetLook { kBeforeWriting, kAtCommit };

  OutputFile(const std::string& finalPath, FileCalls& calls, OutputRecord& outputs,
             const FileIdentity& source, TargetLook look);
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(const void* data, std::size_t count) override;
  // Pieces of 1 KiB or more on average go to the system as they are, in
  // gather writes where it has them; smaller ones are cheaper copied into
  // one buffer first (ByteSink::writePieces).
  void writePieces(std::span<const ConstBytes> pieces) override;
  // Writes the pieces one after the other from `offset` on, wherever the
  // writes before left the file's position.
  void writePiecesAt(std::uint64_t offset, std::span<const ConstBytes> pieces);
  // Makes the file `size` bytes long; what no write reaches reads as zero
  // (and takes no room where the file system has holes), in a file written
  // in place too.
  void resize(std::uint64_t size);
  // Whether the data goes into the existing output itself. It is held in
  // memory until commit() writes it there, so that the output never holds
  // the data of a save that is not committed.
  bool writesInPlace() const noexcept { return inPlace_; }
  // The bytes held in memory until commit() (those of a file written in
  // place).
  std::size_t heldBytes() const noexcept { return inPlaceData_.size(); }
  void commit();

 private:
  // Closes and removes the temporary file, if it is still there.
  void discard() noexcept;
  // Sets the length of the file written (ftruncate, or its end of file).
  void setLength(std::uint64_t length);
  // Copies the pieces into inPlaceData_ from `offset` on; returns where
  // they end.
  std::uint64_t holdInPlace(std::uint64_t offset, std::span<const ConstBytes> pieces);
  // Opens the existing output itself, to be written in place, when the
  // folder takes no new file.
  void openInPlace();
  void commitInPlace();

  FileCalls& calls_;
  std::string finalPath_;
  NativeFile file_;
  OutputRecord& outputs_;
  FileIdentity source_;
  bool open_ = false;
  bool inPlace_ = false;                   // the data goes into the existing output itself
  std::uint64_t position_ = 0;             // in place: where write() and writePieces() go on
  FileIdentity inPlaceFile_;               // the existing output that is written in place
  std::vector<std::uint8_t> inPlaceData_;  // what commit() writes there
#ifdef _WIN32
  std::wstring finalSystemPath_;      // the final path as the system's calls take it
  std::wstring temporarySystemPath_;  // the temporary file's, in the same folder
#else
  // Gives the data a temporary name in the output folder with `make` (false
  // with errno set when it fails), armed for the clean-up on a signal.
  // Returns 0, or the error of the last try when no name could be had.
  int nameTemporaryFile(const std::function<bool(const std::string&)>& make);
  // Links the unnamed file under the final
  // name and closes it, where nothing has that name; false, with the file
  // still open, when something has.
  bool commitUnnamed();

  int folder_ = -1;       // the output folder (the record's), to which the names below are relative
  std::string name_;      // the final name
  std::string tempPath_;  // the temporary file's name in the output folder
  int cleanupSlot_ = -1;  // the temporary name's slot for the clean-up on a signal
#endif
};

#ifdef _WIN32
// ---- Windows paths ----

// The extended-length form of an absolute path as GetFullPathNameW gives it,
// which the system takes as it is and at any length: "C:\x" becomes
// "\\?\C:\x", a share "\\server\share\x" becomes "\\?\UNC\server\share\x",
// a device path "\\.\C:\x" becomes "\\?\C:\x", and a path in that form stays.
std::wstring extendedLengthPath(std::wstring_view fullPath);
#endif

}  // namespace talvor::platform

#endif  // TALVOR_PLATFORM_PLATFORM_H_
