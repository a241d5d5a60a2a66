// The run's files: the inputs it reads and the outputs it saves, with the
// rules that keep a user's files safe, written once over the FileSystem
// interface for every platform.
#ifndef TALVOR_FILES_FILES_H_
#define TALVOR_FILES_FILES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_sink.h"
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
// them. Shared by the run's saves, in several threads.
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
    int slot = -1;  // armed for removal should a signal end the run
  };
  // The folder that the path leads to now, the folders below the output
  // folder made where they are missing and `made` is given (each one it
  // makes noted there, the highest first); none when there is none, and
  // every save into it fails, with why the system could not open it in
  // `failure` where given.
  std::shared_ptr<const OpenFolder> current(std::vector<Made>* made = nullptr,
                                            Status* failure = nullptr);
  const std::string& path() const noexcept { return path_; }
  // The run's output folder as the last look at it found it (the one at
  // the top, for a folder below it), without a look: where a save ahead of
  // its turn makes its unnamed file. kNoHandle where there was none.
  NativeFolder staging() const noexcept;

 private:
  // One folder opened for the path: never changed once made, so that a
  // save reads the latest without the lock.
  struct Opening {
    std::shared_ptr<const OpenFolder> folder;  // none where there was none to open
    FileIdentity identity;
    NativeFolder above = kNoHandle;  // the folder above, as it was opened in
    NativeFolder top = kNoHandle;    // the output folder's handle then
    Status status;                   // how the opening went
  };
  // Opens what the path leads to now, with lock_ held.
  void open();
  // Opens (or makes and opens) the folder below `above`, with lock_ held.
  void openBelow(NativeFolder above, NativeFolder top, std::vector<Made>* made);
  // The handle of `opening`; kNoHandle for none.
  static NativeFolder handleOf(const Opening* opening) noexcept {
    return opening != nullptr && opening->folder ? opening->folder->handle() : kNoHandle;
  }
  // The latest opening's folder, with lock_ held; why it failed in
  // `failure`, where given.
  std::shared_ptr<const OpenFolder> opened(Status* failure) const;
  // Makes `opening` the latest, with lock_ held.
  void publish(const Opening& opening);

  FileSystem& files_;
  Folder* const parent_ = nullptr;  // the folder above, for one below another
  Folder* const root_ = this;       // the output folder at the top
  const std::string name_;          // its name there
  const std::string path_;
  std::mutex lock_;  // held to open a folder
  std::atomic<const Opening*> latest_{nullptr};
  std::vector<std::unique_ptr<const Opening>> openings_;  // every one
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

// The outputs that one run has put in place, and the files it takes as
// inputs: no save of the run replaces one of them, under whatever name it is
// reached. Owned by the run and shared by its saves, which may run in
// several threads; it is read and changed only through a Lock.
class OutputRecord {
 public:
  explicit OutputRecord(FileSystem& files) : files_(files) {}
  OutputRecord(const OutputRecord&) = delete;
  OutputRecord& operator=(const OutputRecord&) = delete;

  // Whether the file at a path is one that the run would convert (it passes
  // the packed image's acceptance rule), as the conversion tells it.
  using IsConvertible = std::function<bool(const std::string& path)>;

  // The run's inputs as the search lists them before the first save, all at
  // once where it can (FileSearch::identities()): a save does not replace
  // one that `isConvertible` finds the run would convert, earlier or later
  // in its order. One that it would not (a BMP of an earlier run, which the
  // run only reports as of the wrong format) is replaced as any file is.
  void takeInputs(std::span<const FileIdentity> inputs, IsConvertible isConvertible);
  // The same for inputs that come as the search goes: addInputs() notes
  // them (a tree's folders, each as the search enters it, before any of its
  // files is converted), and with `listed` none is noted as it is opened.
  void takeInputsAsListed(IsConvertible isConvertible, bool listed);
  void addInputs(std::span<const FileIdentity> inputs);
  // Whether the run must note each input it opens (Lock::noteInput()):
  // where the search listed none beforehand. Set before the first save, so
  // it is read without the lock.
  bool notesOpenedInputs() const noexcept { return listedInputs_.empty() && !listedAsFound_; }

  // The record, held by one save from its last look at its target through
  // the rename to the note of its new file, so that no other save of the run
  // comes in between.
  class Lock {
   public:
    explicit Lock(OutputRecord& record) : record_(record), hold_(record.mutex_) {}

    // Whether `file` is an output of this run that the name it was saved
    // under still leads to. A file that has the identity of an output which
    // is gone (which another program replaced, so that the system gave its
    // number again) is not one. Where the output's folder has been closed
    // since, its name can no longer be looked at, and the file is taken to
    // be the output: a save then refuses to replace it.
    bool holds(const FileIdentity& file) const;
    // Whether a save that converts `source` may overwrite `file`, which is
    // at `path`: it is not that input, nor another input of the run that
    // it would convert, nor an output of this run (holds()), whichever name
    // leads to it: a hard link, a symbolic link, on Windows another case or
    // a short 8.3 name.
    bool mayOverwrite(const FileIdentity& file, const FileIdentity& source,
                      const std::string& path) const;
    // Notes an input that the run has opened, where the search did not list
    // it beforehand.
    void noteInput(const FileIdentity& file);
    // Notes that the run has saved `file` as `name` in `folder`, which the
    // record does not keep open: once the folder is closed, the name can no
    // longer be looked at, and the file is taken to be held still.
    void add(const FileIdentity& file, const std::shared_ptr<const OpenFolder>& folder,
             const std::string& name);

   private:
    OutputRecord& record_;
    std::lock_guard<std::mutex> hold_;
  };

 private:
  bool isInput(const FileIdentity& file) const;

  // A run may save and list a million files: each output takes 12 bytes
  // and its slot in saved_, and its place in places_ (its name and a byte
  // or two); each input listed takes 4 bytes.
  IsConvertible isConvertible_;
  FileSystem& files_;
  std::mutex mutex_;
  IdentityMap saved_;  // each output's number in places_
  PlacedNames<OpenFolder> places_;
  IdentityList listedInputs_;
  IdentityMap openedInputs_;  // opened and not listed, or listed as found; no values
  bool listedAsFound_ = false;
};

// Where an input is: its name in an open folder; no folder where it is
// opened by its path.
struct InputName {
  std::shared_ptr<const OpenFolder> folder;
  std::string name;
};

// An input file opened for reading, with writers shut out where the system
// allows it. Raises EFOpenError "Cannot open file <path>", also when what
// the path leads to is not a regular file (a folder put in the place of the
// file that the search found).
class InputFile {
 public:
  // The file at `path`, or where `in` names a folder, the file of its name
  // there; the messages name `path`.
  InputFile(FileSystem& files, const std::string& path, const InputName* in = nullptr);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::uint64_t size() const noexcept { return size_; }
  // The identity of the open file; FileIdentity{} when the system cannot
  // tell it.
  const FileIdentity& identity() const noexcept { return identity_; }
  // Reads exactly `count` bytes at `offset`; raises EReadError
  // "Stream read error" when the file has fewer.
  void read(std::uint64_t offset, void* buffer, std::size_t count);

 private:
  FileSystem& files_;
  NativeFile file_ = kNoHandle;
  std::uint64_t size_ = 0;
  FileIdentity identity_;
};

// How a save's data comes.
enum class OutputData {
  // All of it at hand, written in order with write() and writePieces(): the
  // save looks at its target only when it commits, so that a save into a
  // free name makes no look at all. Where no unnamed file can be made for
  // it, the data is held in memory until the commit.
  kAtHand,
  // Written in bands as it is made, with resize() and writePiecesAt(): at
  // its turn, the save looks at its target before anything is written, so
  // that a save bound to fail does not first fill the disk, and it is never
  // held in memory (that would hold the whole image).
  kStreamed,
};

// When a save is made: at its turn, once every file before it in the run's
// order is done, or ahead of it, by a worker that converts a later file
// while earlier ones are under way. Ahead of its turn a save acts on no
// folder of the output side: it looks at none, makes none and names no
// file, so that what it finds and leaves is decided at its turn alone.
enum class SaveTiming { kAtItsTurn, kAhead };

// Raised by a save ahead of its turn that can keep its data neither in an
// unnamed file nor in memory (streamed data where the system has no unnamed
// files): the file is converted again at its turn.
class SaveWaitsForItsTurn : public std::exception {
 public:
  const char* what() const noexcept override { return "the save waits for its turn"; }
};

// An output file that appears under its final name only once complete. The
// data waits in a temporary file, or in memory, until commit() puts it in
// place at its turn: commit() looks at the folder that the path leads to
// then, makes the folders that are missing, and moves the data over the
// final name (replacing an existing file); nothing of it outlives the
// object uncommitted. Raises EFCreateError "Cannot create file <folder
// path><name>" when the file cannot be created or put in place, and
// EWriteError "Stream write error" when a write or the closing fails.
//
// The folder and the run's record outlive the file.
//
// It never replaces an output that the record holds, nor the file `source`
// that is being converted (FileIdentity{} for none), nor a folder, nor a
// file that this user could not write (on Windows, a read-only one): the
// look at the target and commit() raise EFCreateError and leave that file
// as it is. commit() notes the new file in the record. A replaced file's
// permission bits are kept, and its owner and group where the process may
// set them (on Windows its attributes).
//
// Where the system has unnamed files (Linux's O_TMPFILE), the data goes to
// one made in the run's output folder as last opened (Folder::staging()),
// which nothing of outlives the process, and commit() links it into the
// output's folder, or copies it there where that folder is on another file
// system. Otherwise data at hand waits in memory, and commit() writes it to
// a file with a short hidden name (temporaryName()) that no one can guess,
// which a signal's handler removes (POSIX) or which the system deletes with
// the process (Windows); streamed data goes there from the start, at its
// turn. When the folder takes no new file, an existing output that may be
// written is written in place instead, with the data held in memory until
// commit(), in turn with other runs that write it in place, so that the
// output never holds a save's data that is not committed.
class OutputFile final : public ByteSink {
 public:
  OutputFile(FileSystem& files, OutputRecord& record, Folder& folder, std::string name,
             const FileIdentity& source, OutputData data,
             SaveTiming timing = SaveTiming::kAtItsTurn);
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(const void* data, std::size_t count) override;
  // Pieces of 1 KiB or more on average go to the system as they are, in
  // gather writes where it has them; smaller ones are cheaper copied into
  // one buffer first.
  void writePieces(std::span<const ConstBytes> pieces) override;

  // Streamed data: makes the file `size` bytes long (what no write reaches
  // reads as zero and takes no room where the file system has holes), and
  // writes pieces one after the other from `offset` on.
  void resize(std::uint64_t size);
  void writePiecesAt(std::uint64_t offset, std::span<const ConstBytes> pieces);

  // Whether the data is held in memory until commit() writes it: a whole
  // BMP, which a single write of all its pieces holds in exactly its size.
  bool holdsData() const noexcept { return holding_; }
  // The bytes held in memory until commit() writes them.
  std::size_t heldBytes() const noexcept { return held_.size(); }

  // `placed`, where given, is set in the same step as the file takes its
  // final name (the console's line for it then counts).
  void commit(std::atomic<bool>* placed = nullptr);

 private:
  // Raises EFCreateError for this save: every save's failure to create or
  // place its file comes from here, whichever step finds it.
  [[noreturn, gnu::noinline]] void cannotCreate(const Status& status = {}) const;
  // Raises EWriteError for this save, marked as a shortage where `status`
  // is one.
  [[noreturn, gnu::noinline]] void cannotWrite(const Status& status) const;
  // Looks at the folder that the output's path leads to now (folder_),
  // making the folders that are missing; raises EFCreateError where there
  // is none.
  void openFolder();
  // Removes the folders that this save made, where they are still empty:
  // a save that fails leaves no folder made for it.
  void removeFoldersMade() noexcept;
  // Whether this save may put its file in the place of `target`, its final
  // name, as an overwrite could.
  bool mayReplace(const Entry& target, const OutputRecord::Lock& record) const;
  // Looks at the final name; raises EFCreateError where the save may not
  // replace what it finds.
  Entry checkTarget();
  // Makes the file for the data in folder_, at its turn: unnamed, or named,
  // or the existing output opened to be written in place (only for data
  // held in memory). `target` is what the final name was found to be, where
  // it was looked at.
  void createInFolder(bool looked, Entry target);
  // Gives the data a temporary name with `make`, armed for the clean-up
  // on a signal. Returns how the last try went.
  template <typename Make>
  Status nameTemporaryFile(Make make);
  // Opens the existing output itself, to be written in place.
  void openInPlace();
  // Sends the pieces to the file, at its position or at `offset`.
  void send(std::span<const ConstBytes> pieces, std::optional<std::uint64_t> offset);
  // Writes every byte to the file, at its position or at `offset`.
  void sendToFile(std::span<const ConstBytes> pieces, std::optional<std::uint64_t> offset);
  // Reads the unnamed file's data back into memory and lets the file go,
  // for a write in place.
  void takeBackIntoMemory();
  // Copies the unnamed file's data into a new unnamed file in folder_, which
  // takes its place: for a folder on another file system than the one the
  // data waited on.
  void copyToFolder();
  void notePlaced(bool placed) noexcept;
  // commit(), but for the folders made, which a failure leaves to the
  // destructor to remove.
  void commitNow();
  // Links the unnamed file under the final name and closes it, where
  // nothing has that name; false, with the file still open, where something
  // has.
  bool commitUnnamed();
  void commitNamed();
  void commitInPlace();
  // Closes and removes the temporary file, if it is still there.
  void discard() noexcept;

  FileSystem& files_;
  OutputRecord& record_;
  Folder& target_;                                // the output's folder as the run names it
  NativeFolder folder_ = kNoHandle;               // the output's folder, once looked at at its turn
  std::shared_ptr<const OpenFolder> folderOpen_;  // the same, held
  const std::string& folderPath_;
  const std::string name_;
  const FileIdentity source_;
  const bool streamed_;
  std::vector<Folder::Made> foldersMade_;  // by this save, until it is committed
  std::atomic<bool>* placed_ = nullptr;
  NativeFile file_ = kNoHandle;
  bool open_ = false;
  std::string temporaryName_;  // empty for an unnamed file, or one written in place
  int removalSlot_ = -1;
  bool holding_ = false;            // the data waits in memory for the commit
  bool inPlace_ = false;            // the data goes into the existing output itself
  FileIdentity inPlaceFile_;        // that output
  std::vector<std::uint8_t> held_;  // what commit() writes
};

}  // namespace talvor::files

#endif  // TALVOR_FILES_FILES_H_
