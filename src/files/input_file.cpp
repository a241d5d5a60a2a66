// An input of a run, opened by its path or by its name in its folder.
#include "files/input_file.h"

#include "common/errors.h"
#include "files/file_steps.h"

namespace talvor::files {

// ---- inputs ----

InputFile::InputFile(FileSystem& files, const std::string& path, const InputName* in)
    : files_(files) {
  NativeFile file = kNoHandle;
  Entry entry;
  const Status opened = in != nullptr && in->folder
                            ? files_.openForReadingIn(in->folder->handle(), in->name, file, entry)
                            : files_.openForReading(path, file, entry);
  if (!opened.ok()) {
    raise(cannotOpenFile(path), opened);
  }
  file_ = file;
  // Anything but a regular file that took the place of the file the search
  // found (a folder, a named pipe) is not read.
  if (entry.kind != Entry::Kind::kFile) {
    throw cannotOpenFile(path);
  }
  state_ = {entry.identity, entry.size, entry.modified, entry.changed};
}

Entry lookAtInput(FileSystem& files, const std::string& path, const InputName* in) noexcept {
  return in != nullptr && in->folder ? files.lookAt(in->folder->handle(), in->name)
                                     : files.lookAtPath(path);
}

InputFile::~InputFile() {
  if (file_ != kNoHandle) {
    (void)files_.close(file_);
  }
}

void InputFile::read(std::uint64_t offset, void* buffer, std::size_t count) {
  readExact(files_, file_, buffer, count, offset);
}

}  // namespace talvor::files
