// A file system in memory, deterministic, for the rules of the save: a test
// builds a tree of folders and files, sets the faults it wants (a disk that
// fills at a given byte, closes that fail, a folder that takes no new file,
// a rename that finds its target busy, no unnamed files) and changes the
// tree from a hook that runs before every call, as another program would
// between two of the save's calls. Paths are relative to the root, with "/"
// between names.
//
// By Windows' rules (Rules::kWindows) its calls behave as Win32's do under
// the program's own Windows file system: no unnamed files; a temporary file
// made hidden and with a deletion mark, so that the system deletes it when
// its handle closes, under whatever name it has by then, until
// keepWhenClosed() takes the mark off; a file that takes its name while
// open (renameOpen) and its attributes on the handle (takeAttributesOf) or
// by name (takeAttributes); the handle of a temporary file shared with no
// one, so that nothing opens, renames or removes the file by name while it
// is open (a sharing violation); files that keep their index across a
// rename, as on NTFS; and nothing armed for a signal, as the system removes
// a save's files itself. A replacing rename of a marked file (by its
// handle: by name its handle's share stops it) takes the name at once, the
// old file gone, and the new one keeps its mark, as Wine does: a process
// ended before the mark comes off then leaves neither file. kill() leaves
// the tree as the system leaves it when the process is killed.
#ifndef TALVOR_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_
#define TALVOR_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "support/bytes.h"
#include "support/watchdog.h"

namespace talvor::test {

class MemoryFileSystem final : public platform::FileSystem {
 public:
  using Entry = platform::Entry;
  using FileIdentity = platform::FileIdentity;
  using IoResult = platform::IoResult;
  using NativeFile = platform::NativeFile;
  using NativeFolder = platform::NativeFolder;
  using Status = platform::Status;

  // Each file system in memory is one run's (or one save's), and has a
  // watchdog: a run still going after kRunSeconds (times timeScale()) ends
  // the test program, with a report of the last call of each thread.
  enum class Rules { kPosix, kWindows };
  explicit MemoryFileSystem(Rules rules = Rules::kPosix);
  ~MemoryFileSystem() override;
  static constexpr double kRunSeconds = 20;

  // ---- the tree, as a test sets it up and looks at it ----

  void makeFolder(const std::string& path);
  void writeFile(const std::string& path, const Bytes& data);
  // A symbolic link at `path` to `target` (a path from the root).
  void makeLink(const std::string& path, const std::string& target);
  void setReadOnly(const std::string& path, bool readOnly);
  // The folder takes no new file (create, link and rename into it fail).
  void refuseNewFiles(const std::string& folder);
  // The folder, and what is made in it from now on, is on a file system of
  // its own: an unnamed file made elsewhere is not linked into it.
  void putOnOtherVolume(const std::string& folder);
  // Listing the folder at `path` fails from now on: it cannot be listed at
  // all, as a folder without the right to read it (a search of it matches
  // nothing, a walk fails at it below its root).
  void failListingOf(const std::string& path);
  // Listing the folder at `path` fails from now on after it began, as a
  // failing disk's would part-way (a search of it fails too).
  void failListingPartWayOf(const std::string& path);
  // Removes the entry at `path`; a folder removed so takes nothing new,
  // even where it is still open.
  void removeEntry(const std::string& path);
  // Renames the entry at `from` to `to` (in any folder), as another program
  // would.
  void moveEntry(const std::string& from, const std::string& to);
  bool exists(const std::string& path);
  // Whether `path` is a folder (not a link to one) with nothing in it.
  bool isEmptyFolder(const std::string& path);
  Bytes contents(const std::string& path);
  // The names in a folder, sorted.
  std::vector<std::string> names(const std::string& folder);
  FileIdentity identityOf(const std::string& path);
  // The time of the last change of the file at `path` (each change to a
  // file moves a clock of the file system's own on), and setting it.
  std::int64_t modifiedOf(const std::string& path);
  void setModifiedOf(const std::string& path, std::int64_t modified);
  // The volume of `folder` keeps the times set on its files (and the times
  // of their changes) in steps of `step` nanoseconds, rounded down or up,
  // as FAT (2 s), a whole-second ext4 or NTFS (100 ns) do; by default to
  // the nanosecond. A volume's identities tell it apart (FileIdentity's
  // volume).
  void keepTimesAt(const std::string& folder, std::int64_t step, bool roundsUp = false);
  // Everything in the tree, links not followed, sorted: "a/" for a folder,
  // "a -> b" for a link, "a = <size>:<bytes' hash>[ ro][ hidden]" for a
  // file (hidden: by Windows' rules, with the hidden attribute).
  std::vector<std::string> dump();

  // ---- faults ----
  //
  // Set before a run, or while it goes (failCloses and busyRenames, which
  // the saves of several threads read).

  // Bytes that all files together may hold; a write past it stops there
  // and fails as a full disk does.
  std::uint64_t room = UINT64_MAX;
  bool unnamedFiles = true;  // whether createUnnamed() makes files
  // Every close reports a failure (the file is closed all the same).
  std::atomic<bool> failCloses{false};
  // Files and folders that may be open at once: one more fails to open as
  // the system's limit of open files makes it (kNoResources).
  std::size_t openLimit = SIZE_MAX;
  // Renames over an existing file that find it busy, from now on.
  std::atomic<int> busyRenames{0};
  // Whether a rename may be told not to replace (Linux's RENAME_NOREPLACE);
  // without, such a rename fails as unsupported.
  bool renamesWithoutReplacing = true;
  // Whether a named temporary file takes a free final name before it is
  // closed (FileSystem::placesOpenFiles, as on Windows).
  bool placesOpenFilesFirst = false;
  // Called with the call's name ("lookAt", "createTemporary", "rename", ...)
  // before the call does anything, without the file system's lock held:
  // it may change the tree.
  std::function<void(const std::string& call)> before;

  // ---- the process killed ----

  // The process is killed now, as by SIGKILL or TerminateProcess (called
  // from `before`, just before that call): every file with a deletion mark
  // goes, under whatever name it has, every handle closes (an unnamed file
  // goes with it), and nothing else changes; no handler runs, so nothing
  // armed is removed. Every call from then on does nothing and fails, as
  // the threads of a killed process make no more; the tree stays as the
  // system left it, for the test to look at.
  void kill();
  bool killed();

  // ---- what the calls did ----

  // Named temporary files and made folders armed for removal on a signal
  // now.
  std::set<std::string> armed();
  // What a signal's handler would do now: removes every armed file, then
  // every armed folder that is empty (again while one goes).
  void removeArmedFiles();
  int saveStepsOpen() const noexcept { return saveSteps_.load(); }
  // A signal that ends the run, as the system's handler takes it: once the
  // save steps under way in other threads are over (no new one begins
  // meanwhile), the armed files and folders are removed. The file system
  // then stands as the process would leave it; saves wait at the start of
  // their next step until stepsGoOn().
  void endAsBySignal();
  void stepsGoOn();
  // A signal that arrives while the caller is in a save step, as the
  // system's handler takes it: when the last step under way is over (no new
  // one begins meanwhile), the armed files and folders are removed and
  // `signalled` is called, in that thread, with the file system as the
  // process would leave it; then the saves go on.
  void signalDuringStep(std::function<void()> signalled);
  // Files and folders open now, and the most that were open at once.
  std::size_t openHandles();
  std::size_t mostOpenHandles();
  // Bytes held by all files now.
  std::uint64_t used();
  // The most files opened with openForWriting() (to be written in place)
  // that were open at once.
  int mostOpenForWriting();

  // ---- FileSystem ----

  Status openFolder(const std::string& path, NativeFolder& folder) noexcept override;
  void closeFolder(NativeFolder folder) noexcept override;
  Entry lookAtPath(const std::string& path) noexcept override;
  // (Both rules: a folder's handle stays with the folder it opened.)
  bool foldersAreTheirPaths() const noexcept override { return false; }
  std::size_t openFilesAllowed() const noexcept override { return openLimit; }
  Status openSubfolder(NativeFolder parent, const std::string& name, NativeFolder& folder,
                       FileIdentity& identity) noexcept override;
  Status makeFolder(NativeFolder parent, const std::string& name) noexcept override;
  Status removeEmptyFolder(NativeFolder parent, const std::string& name) noexcept override;
  Entry lookAtUnfollowed(NativeFolder folder, const std::string& name) noexcept override;
  Entry lookAt(NativeFolder folder, const std::string& name) noexcept override;
  bool mayWrite(NativeFolder folder, const std::string& name, const Entry& entry) noexcept override;
  Status rename(NativeFolder folder, const std::string& from, const std::string& to, bool replace,
                FileIdentity& moved) noexcept override;
  Status remove(NativeFolder folder, const std::string& name) noexcept override;
  Status takeAttributes(NativeFolder folder, const std::string& name, const Entry& written,
                        const Entry* replaced) noexcept override;
  Status openForReading(const std::string& path, NativeFile& file, Entry& entry) noexcept override;
  Status openForReadingIn(NativeFolder folder, const std::string& name, NativeFile& file,
                          Entry& entry) noexcept override;
  Status listFolder(NativeFolder folder, std::string_view namePattern,
                    platform::FolderListing& listing) noexcept override;
  bool listingsGiveIdentities() const noexcept override { return true; }
  std::unique_ptr<platform::FileSearch> searchFiles(const std::string& pattern) override;
  Status openForWriting(NativeFolder folder, const std::string& name, NativeFile& file,
                        Entry& entry) noexcept override;
  Status createUnnamed(NativeFolder folder, NativeFile& file) noexcept override;
  Status createTemporary(NativeFolder folder, const std::string& name,
                         NativeFile& file) noexcept override;
  Status linkUnnamed(NativeFile file, NativeFolder folder,
                     const std::string& name) noexcept override;
  Status keepWhenClosed(NativeFile file) noexcept override;
  bool placesOpenFiles() const noexcept override { return windows_ || placesOpenFilesFirst; }
  Status renameOpen(NativeFile file, NativeFolder folder, const std::string& from,
                    const std::string& to, FileIdentity& moved) noexcept override;
  Status takeAttributesOf(NativeFile file, const Entry& written) noexcept override;
  Entry describe(NativeFile file) noexcept override;
  IoResult readAt(NativeFile file, void* buffer, std::size_t count,
                  std::uint64_t offset) noexcept override;
  IoResult writeGather(NativeFile file, std::span<const ConstBytes> pieces,
                       std::optional<std::uint64_t> offset) noexcept override;
  bool gathers() const noexcept override { return true; }
  Status setLength(NativeFile file, std::uint64_t length) noexcept override;
  Status reserveRoom(NativeFile file, std::uint64_t length) noexcept override;
  Status setModified(NativeFile file, std::int64_t modified) noexcept override;
  Status waitForTurn(NativeFile file) noexcept override;
  bool close(NativeFile file) noexcept override;
  int armRemoval(NativeFolder folder, const std::string& name) noexcept override;
  int armFolderRemoval(NativeFolder parent, const std::string& name) noexcept override;
  void disarmRemoval(int slot) noexcept override;
  void beginSaveStep() noexcept override;
  void endSaveStep() noexcept override;

 private:
  struct Node {
    bool folder = false;
    bool readOnly = false;
    bool refusesNewFiles = false;
    std::string linkTo;  // a symbolic link's target, from the root
    Bytes data;
    std::uint64_t reserved = 0;  // room set aside for it (reserveRoom), while it is open
    std::map<std::string, std::uint64_t> entries;  // a folder's names and their nodes
    int links = 0;
    int opened = 0;
    int volume = 0;  // the file system it is on
    std::int64_t modified = 0;
    std::int64_t changed = 0;  // the time of the last change to its data or its entry
    // By Windows' rules: the hidden and archive attributes, and the
    // deletion mark of a temporary file.
    bool hidden = false;
    bool archive = false;
    bool marked = false;
  };
  struct OpenFile {
    std::uint64_t node = 0;
    std::uint64_t position = 0;
    bool forWriting = false;     // by openForWriting()
    bool sharesNothing = false;  // by Windows' rules, a temporary file's handle
  };

  void call(const std::string& name);
  // Notes the call (or the wait) that the calling thread is in, for the
  // watchdog's report; it allocates nothing.
  void noteCall(std::string_view name) noexcept;
  // Each thread's last call and how many it made.
  std::string lastCalls();
  // The node at `path` from the root, links followed; 0 for none.
  std::uint64_t resolve(const std::string& path, bool followLast = true) const;
  std::uint64_t resolveIn(std::uint64_t folder, const std::string& name,
                          bool followLast = true) const;
  // The file that the entry `name` in `folder` is, a link followed, where
  // a search for `namePattern` takes it (not hidden, a match); 0 otherwise.
  std::uint64_t matchedFile(std::uint64_t folder, const std::string& name,
                            std::string_view namePattern) const;
  // The folder node and name of `path`, made as they come when `make`.
  std::pair<std::uint64_t, std::string> parentOf(const std::string& path) const;
  std::uint64_t newNode(bool folder);
  // Whether `name` may be made in `folder`: not taken, and the folder takes
  // new files.
  Status newNameIn(const Node& folder, const std::string& name) const;
  Entry entryFor(std::uint64_t node) const;
  static std::uint64_t identityVolume(const Node& node) noexcept {
    return 1 + static_cast<std::uint64_t>(node.volume);
  }
  // A change to the file's data: its times move on, as its volume keeps them.
  void changedData(Node& node);
  // `time` as the volume `volume` keeps it.
  std::int64_t keptAsOn(int volume, std::int64_t time) const;
  NativeFile openHandle(std::uint64_t node);
  NativeFolder openFolderHandle(std::uint64_t node);
  // Whether one more file or folder may be opened, with mutex_ held.
  Status roomForHandle() const;
  // Opens `node` (0 for none) for reading, with mutex_ held.
  Status openForReadingLocked(std::uint64_t node, NativeFile& file, Entry& entry);
  void unlink(std::uint64_t folder, const std::string& name);
  // rename(), with mutex_ held.
  Status renameLocked(NativeFolder folder, const std::string& from, const std::string& to,
                      bool replace);
  void release(std::uint64_t node);
  // Removes every entry that leads to `node`, wherever it is.
  void unlinkEverywhere(std::uint64_t node);
  // By Windows' rules, whether `node` is open with a handle that shares
  // nothing, which no one opens by name meanwhile.
  bool sharedWithNoOne(std::uint64_t node) const;
  std::uint64_t usedLocked() const;

  const bool windows_;
  bool killed_ = false;
  std::mutex mutex_;
  std::map<std::uint64_t, Node> nodes_;
  std::uint64_t nextNode_ = 1;
  int nextVolume_ = 1;
  std::set<std::uint64_t> unlistable_;
  std::set<std::uint64_t> failingPartWay_;  // of them, those whose listing begins
  std::map<int, std::pair<std::int64_t, bool>> grains_;  // each volume's step and rounding up
  std::map<NativeFile, OpenFile> files_;
  std::map<NativeFolder, std::uint64_t> folders_;
  std::intptr_t nextHandle_ = 3;
  std::int64_t clock_ = std::int64_t{1} << 40;  // each change a microsecond later
  struct Armed {
    std::uint64_t folder = 0;  // the node it is in
    std::string name;
    bool isFolder = false;
  };
  std::map<int, Armed> armed_;
  int nextSlot_ = 0;
  // The save steps under way, and a signal's hold on new ones.
  std::atomic<int> saveSteps_{0};
  std::mutex stepLock_;
  std::condition_variable stepsChanged_;
  bool ending_ = false;
  std::function<void()> signalled_;  // a signal that waits for the steps under way
  int openForWriting_ = 0;
  int mostOpenForWriting_ = 0;
  std::size_t mostOpen_ = 0;
  struct CallsOfAThread {
    std::thread::id thread;
    std::uint64_t count = 0;
    char last[40] = {};
  };
  std::mutex callsLock_;
  CallsOfAThread calls_[32];
  std::unique_ptr<Watchdog> watchdog_;  // last: made once the rest is
};

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_
