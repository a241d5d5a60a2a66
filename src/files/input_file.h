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
  // Its time of last change (Entry::modified).
  std::int64_t modified() const noexcept { return modified_; }
  // Reads exactly `count` bytes at `offset`; raises EReadError
  // "Stream read error" when the file has fewer.
  void read(std::uint64_t offset, void* buffer, std::size_t count);

 private:
  FileSystem& files_;
  NativeFile file_ = kNoHandle;
  std::uint64_t size_ = 0;
  FileIdentity identity_;
  std::int64_t modified_ = 0;
};

}  // namespace talvor::files

#endif  // TALVOR_FILES_INPUT_FILE_H_
