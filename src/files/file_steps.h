// What the files of a run share inside this layer: shortages, and the
// steps of a save that a signal must not interrupt.
#ifndef TALVOR_FILES_FILE_STEPS_H_
#define TALVOR_FILES_FILE_STEPS_H_

#include <cstdint>

#include "platform/file_system.h"

namespace talvor::files {

using platform::Entry;
using platform::Failure;
using platform::FileSystem;
using platform::Status;

// A failure of the machine's resources rather than of the file: the disk
// or the quota full, no memory, no more open files.
inline bool isShortage(const Status& status) noexcept {
  return status.failure == Failure::kNoRoom || status.failure == Failure::kNoResources;
}

// Raises `error`, marked as a shortage where `status` is one.
template <typename Error>
[[noreturn]] void raise(Error error, const Status& status) {
  if (isShortage(status)) {
    error.markShortage();
  }
  throw error;
}

// Whether a save may put its file where `kind` is: a file, or anything but
// a folder or a link.
inline bool isReplaceable(Entry::Kind kind) {
  return kind == Entry::Kind::kFile || kind == Entry::Kind::kOther;
}

// 64 bits that nobody can guess, so that no other process can take the
// names of a save's temporary files beforehand. Raises std::bad_alloc and
// std::runtime_error where the system's source of randomness fails.
std::uint64_t unguessableNumber();

// Marks a step of a save that a signal or the console's events must not
// interrupt (FileSystem::beginSaveStep): the making of a named temporary
// file, and its way to its final name.
class SaveStep {
 public:
  explicit SaveStep(FileSystem& files) noexcept : files_(files) { files_.beginSaveStep(); }
  ~SaveStep() { files_.endSaveStep(); }
  SaveStep(const SaveStep&) = delete;
  SaveStep& operator=(const SaveStep&) = delete;

 private:
  FileSystem& files_;
};

}  // namespace talvor::files

#endif  // TALVOR_FILES_FILE_STEPS_H_
