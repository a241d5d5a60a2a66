// A run's output file, which appears under its final name only once
// complete, at its turn.
#ifndef TALVOR_FILES_OUTPUT_FILE_H_
#define TALVOR_FILES_OUTPUT_FILE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/byte_sink.h"
#include "files/folder.h"
#include "files/output_record.h"
#include "platform/file_system.h"

namespace talvor::files {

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
  // Gives the file the time of last change `modified` (Entry::modified) as
  // it is put in place: the input's, so that a later run can tell that the
  // output is up to date.
  void keepModified(std::int64_t modified) noexcept { modified_ = modified; }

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
  Status nameTemporaryFile(const std::function<Status(const std::string&)>& make);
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
  // Sets the time of last change kept for the file, where one is; raises
  // EWriteError where that fails.
  void stampModified();
  // commit(), but for the folders made, which a failure leaves to the
  // destructor to remove.
  void commitNow();
  // Links the unnamed file under the final name and closes it, where
  // nothing has that name; false, with the file still open, where something
  // has.
  bool commitUnnamed();
  void commitNamed();
  // Puts the named temporary file in place while it is open, where its final
  // name is free and the system can (FileSystem::placesOpenFiles); false,
  // with nothing changed, where it cannot.
  bool placeWhereFree(const Entry& written, FileIdentity& placed);
  // Closes the named temporary file and renames it over its final name.
  void placeByName(const Entry& written, FileIdentity& placed, const OutputRecord::Lock& record);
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
  bool holding_ = false;                  // the data waits in memory for the commit
  bool inPlace_ = false;                  // the data goes into the existing output itself
  FileIdentity inPlaceFile_;              // that output
  std::vector<std::uint8_t> held_;        // what commit() writes
  std::optional<std::int64_t> modified_;  // the time the file takes, where one is kept
};

}  // namespace talvor::files

#endif  // TALVOR_FILES_OUTPUT_FILE_H_
