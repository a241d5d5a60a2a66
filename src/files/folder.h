// The folders of a run's outputs, and folders held open as the base of
// names: the save's side of the output tree.
#ifndef TALVOR_FILES_FOLDER_H_
#define TALVOR_FILES_FOLDER_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "files/identity_sets.h"
#include "platform/file_system.h"

namespace talvor::files {

// A folder held open while something needs it as the base of names: the
// folders of a walk through a tree, shared with the files queued from them;
// an output folder, shared by the saves into it.
class OpenFolder {
 public:
  OpenFolder(FileSystem& files, NativeFolder handle) noexcept : files_(files), handle_(handle) {}
  ~OpenFolder() { files_.closeFolder(handle_); }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  NativeFolder handle() const noexcept { return handle_; }

 private:
  FileSystem& files_;
  const NativeFolder handle_;
};

// A folder of a run, as the base of the names saved in it. `path` is the
// folder's path as the user wrote it, ending in a separator (or empty for
// the current folder), which the messages show before a name.
//
// A save goes to the folder that the path leads to at that moment, as a
// save by name would: the folder opened for an earlier save serves while
// the path still leads to it (one look at the path), and where another
// folder has taken its place (removed or renamed, and made again), that one
// is opened. Folders opened before stay open while the Folder lives, and
// while a save into them or the record of the outputs saved in them needs
// them; a folder that a save made and removed again as it failed is closed
// once that save lets it go, and one opened on the way to a folder that
// could not be opened for want of open files is closed at once where
// nothing else holds it, so that trying the save again finds the run's
// open files as the first try did. Shared by the run's saves, in several
// threads.
//
// A folder below another (a subfolder of the output folder, for a tree of
// inputs) is opened by its name in the folder above, never through a
// symbolic link or a junction, and made when a save first needs it: where
// a link, a file or anything else but a folder has its name, every save
// into it fails, and nothing is written through it.
class Folder {
 public:
  Folder(FileSystem& files, std::string path);
  // The folder `name` in `parent`, shown as parent's path, the name and
  // `separator`.
  Folder(FileSystem& files, Folder& parent, const std::string& name, char separator);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // A folder that a save made: its name in the folder above.
  struct Made {
    NativeFolder above;
    std::string name;
    Folder* folder = nullptr;  // the Folder whose opening it is
    int slot = -1;             // armed for removal should a signal end the run
  };
  // The folder that the path leads to now, the folders below the output
  // folder made where they are missing and `made` is given (each one it
  // makes noted there, the highest first); none when there is none, and
  // every save into it fails, with why the system could not open it in
  // `failure` where given.
  std::shared_ptr<const OpenFolder> current(std::vector<Made>* made = nullptr,
                                            Status* failure = nullptr);
  const std::string& path() const noexcept { return path_; }
  // The folder as the last look at it found it, without a look and without
  // opening anything: none where none was opened yet, or there was none.
  std::shared_ptr<const OpenFolder> lastOpened() const noexcept;
  // What `name` in the folder is, as a guess: looked at from the nearest
  // folder on the way up as last opened, by its path below it (links on the
  // way followed, a link at `name` itself not), without opening anything. Entry::Kind::kUnknown
  // where no folder on the way was opened.
  Entry peek(const std::string& name) const;
  // The run's output folder as the last look at it found it (the one at
  // the top, for a folder below it), without a look: where a save ahead of
  // its turn makes its unnamed file. kNoHandle where there was none.
  NativeFolder staging() const noexcept;
  // After the save that made it removed it (`made`, one of this folder's):
  // the opening in `made.above` serves no more, and its folder closes with
  // the last save that holds it.
  void forgetRemoved(const Made& made);

 private:
  // One folder opened for the path: never changed once made, so that a
  // save reads the latest without the lock (but for latestLock_, held only
  // to copy or replace the pointer).
  struct Opening {
    std::shared_ptr<const OpenFolder> folder;  // none where there was none to open
    FileIdentity identity;
    NativeFolder above = kNoHandle;               // the folder above, as it was opened in
    std::shared_ptr<const OpenFolder> aboveHeld;  // held open while this one is
    Status status;                                // how the opening went
  };
  // Opens what the path leads to now, with lock_ held.
  void open();
  // Opens (or makes and opens) the folder below `above`, with lock_ held.
  void openBelow(const std::shared_ptr<const OpenFolder>& above, std::vector<Made>* made);
  // After a folder below could not be opened for want of open files: the
  // latest opening of this folder (one below another), and those above it,
  // closed where no save and no opening below holds them, so that trying
  // the save again finds the run's open files as the first try did.
  void letGoUnheld();
  // The handle of `opening`; kNoHandle for none.
  static NativeFolder handleOf(const Opening* opening) noexcept {
    return opening != nullptr && opening->folder ? opening->folder->handle() : kNoHandle;
  }
  // The latest opening's folder, with lock_ held; why it failed in
  // `failure`, where given.
  std::shared_ptr<const OpenFolder> opened(Status* failure) const;
  // The latest opening; none before the first.
  std::shared_ptr<const Opening> latest() const;
  // Makes `opening` the latest, with lock_ held.
  void publish(const Opening& opening);

  FileSystem& files_;
  Folder* const parent_ = nullptr;  // the folder above, for one below another
  Folder* const root_ = this;       // the output folder at the top
  const std::string name_;          // its name there
  const char separator_ = '/';      // after its name in its path
  const std::string path_;
  std::mutex lock_;                // held to open a folder
  mutable std::mutex latestLock_;  // held to copy or replace latest_
  std::shared_ptr<const Opening> latest_;
  // Every one, but those of folders removed since: open while the Folder
  // lives.
  std::vector<std::shared_ptr<const Opening>> openings_;
};

// The output folder of a run over a tree of inputs, and the folders below
// it that mirror the tree: each one a Folder, made when a save first needs
// it. A folder lives, and keeps the folders above it, while something
// holds it (the driver, for the files queued for it); then it is closed,
// so that a run over a tree of a hundred thousand folders holds no more
// of them open than lead to the files under way. Used by the driver's
// thread alone, which drops the last hold of each folder; the tree
// outlives every save into its folders and every hold of them.
class OutputTree {
 public:
  // Nothing is removed at the end: a folder is made only by a save at its
  // turn, and another run may be saving into it.
  OutputTree(FileSystem& files, Folder& root, char separator)
      : files_(files), root_(root), separator_(separator) {}
  OutputTree(const OutputTree&) = delete;
  OutputTree& operator=(const OutputTree&) = delete;

  // The folder at `relative` below the root: names each followed by the
  // separator, "" for the root itself, which the tree does not own.
  std::shared_ptr<Folder> folderFor(std::string_view relative);

 private:
  struct Node;

  FileSystem& files_;
  Folder& root_;
  const char separator_;
  std::map<std::string, std::weak_ptr<Folder>, std::less<>> folders_;  // those held now
};

}  // namespace talvor::files

#endif  // TALVOR_FILES_FOLDER_H_
