// An input of a run, opened for reading.
#ifndef TALVOR_FILES_INPUT_FILE_H_
#define TALVOR_FILES_INPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "files/folder.h"
#include "platform/file_system.h"

namespace talvor::files {

// Where an input is: its name in an open folder; no folder where it is
// opened by its path.
struct InputName {
  std::shared_ptr<const OpenFolder> folder;
  std::string name;
};

// What an input was when it was opened: a file that its name leads to
// later is the same, unchanged, where it has the same identity, size, time
// of last change and (on POSIX) time of the last change to its entry,
// which a rewrite or a rename changes whatever times the writer sets.
struct InputState {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  // Whether `now`, what the input's name leads to now, is this file as it
  // was.
  bool isStill(const Entry& now) const noexcept {
    return now.kind == Entry::Kind::kFile && now.identity == identity && now.size == size &&
           now.modified == modified && now.changed == changed;
  }
};

// What the input's name (`path`, or its name in the folder `in` names)
// leads to now, a symbolic link followed as the input's open follows it.
Entry lookAtInput(FileSystem& files, const std::string& path, const InputName* in) noexcept;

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

  std::uint64_t size() const noexcept { return state_.size; }
  // The identity of the open file; FileIdentity{} when the system cannot
  // tell it.
  const FileIdentity& identity() const noexcept { return state_.identity; }
  // Its time of last change (Entry::modified).
  std::int64_t modified() const noexcept { return state_.modified; }
  // What it was when it was opened.
  const InputState& state() const noexcept { return state_; }
  // Reads exactly `count` bytes at `offset`; raises EReadError
  // "Stream read error" when the file has fewer.
  void read(std::uint64_t offset, void* buffer, std::size_t count);

 private:
  FileSystem& files_;
  NativeFile file_ = kNoHandle;
  InputState state_;
};

}  // namespace talvor::files

#endif  // TALVOR_FILES_INPUT_FILE_H_
