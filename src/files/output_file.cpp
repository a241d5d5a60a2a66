// How a save makes and writes its output's file without ever leaving a
// partial file, littering the folder or replacing what it may not; its
// commit is in output_commit.cpp.
#include "files/output_file.h"

#include <algorithm>
#include <random>
#include <utility>

#include "common/errors.h"
#include "common/path_rules.h"
#include "files/file_steps.h"

namespace talvor::files {
namespace {

// Names tried for a temporary file before the save gives up.
constexpr int kTemporaryNameAttempts = 100;

// The system spends about as much on each piece of a gather write as a copy
// of some hundred bytes takes, so small pieces (the rows of a small image)
// are cheaper copied into one buffer and written at once.
constexpr std::size_t kGatherFrom = 1024;  // bytes per piece, on average

}  // namespace

std::uint64_t unguessableNumber() {
  thread_local std::random_device source;
  std::uint64_t number = 0;
  for (std::size_t bits = 0; bits < 64; bits += 32) {
    number = number << 32 | (source() & 0xFFFFFFFFu);
  }
  return number;
}

// ---- outputs ----

OutputFile::OutputFile(FileSystem& files, OutputRecord& record, Folder& folder, std::string name,
                       const FileIdentity& source, OutputData data, SaveTiming timing)
    : files_(files),
      record_(record),
      target_(folder),
      folderPath_(folder.path()),
      name_(std::move(name)),
      source_(source),
      streamed_(data == OutputData::kStreamed) {
  const bool streamed = streamed_;
  // Streamed data is looked at first, at its turn, so that a save bound to
  // fail does not fill the disk; data at hand leaves the look to commit(),
  // which looks anyway.
  Entry target;
  bool looked = false;
  if (streamed && timing == SaveTiming::kAtItsTurn) {
    // A folder that is not there yet is not made for the look: the save
    // may still fail before its commit.
    folderOpen_ = target_.current(nullptr);
    if (folderOpen_) {
      folder_ = folderOpen_->handle();
      target = checkTarget();
      looked = true;
    }
  }
  // An unnamed file: should the process die, even by SIGKILL, the system
  // frees it and nothing is left behind. It waits in the output folder as
  // last found, which a save ahead of its turn may use as it is: no name is
  // given, and commit() links it where the output's path leads then.
  const NativeFolder staging = folder.staging();
  NativeFile file = kNoHandle;
  if (staging != kNoHandle && files_.createUnnamed(staging, file).ok()) {
    file_ = file;
    open_ = true;
    return;
  }
  if (!streamed) {
    holding_ = true;
    return;
  }
  if (timing == SaveTiming::kAhead) {
    throw SaveWaitsForItsTurn();
  }
  try {
    openFolder();
    createInFolder(looked, target);
  } catch (...) {
    removeFoldersMade();  // no destructor runs for an object not made
    throw;
  }
}

OutputFile::~OutputFile() {
  discard();
  removeFoldersMade();
}

void OutputFile::cannotCreate(const Status& status) const {
  raise(cannotCreateFile(folderPath_ + name_), status);
}

void OutputFile::cannotWrite(const Status& status) const {
  raise(streamWriteError(), status);
}

void OutputFile::openFolder() {
  Status failure;
  folderOpen_ = target_.current(&foldersMade_, &failure);
  if (!folderOpen_) {
    folder_ = kNoHandle;
    cannotCreate(failure);
  }
  folder_ = folderOpen_->handle();
}

void OutputFile::removeFoldersMade() noexcept {
  // The deepest first; one that holds anything stays.
  for (auto it = foldersMade_.rbegin(); it != foldersMade_.rend(); ++it) {
    const bool removed = files_.removeEmptyFolder(it->above, it->name).ok();
    files_.disarmRemoval(it->slot);
    if (removed) {
      try {
        it->folder->forgetRemoved(*it);
      } catch (...) {
        // (No lock to be had: its opening stays, and fails the next save's
        // look at it, which opens the folder again.)
      }
    }
  }
  foldersMade_.clear();
}

void OutputFile::createInFolder(bool looked, Entry target) {
  NativeFile file = kNoHandle;
  Status created = files_.createUnnamed(folder_, file);
  if (created.ok()) {
    file_ = file;
    open_ = true;
    return;
  }
  // Streamed data is looked at before its file is made, so that a save
  // bound to fail does not fill the disk. Data at hand is whole already:
  // its commit looks at the name where the rename finds it taken, and a
  // new output needs no look at all.
  if (!looked && streamed_) {
    target = checkTarget();
    looked = true;
  }
  // Without unnamed files: a named one.
  if (created.failure != Failure::kRefused) {
    created = nameTemporaryFile([&](const std::string& temporary) {
      return files_.createTemporary(folder_, temporary, file);
    });
    if (created.ok()) {
      file_ = file;
      open_ = true;
      return;
    }
  }
  // A folder that takes no new file, with an output there that this user
  // may write: the output is written in place, as an overwrite would.
  // Streamed data is not: it would be held in memory whole.
  if (created.failure == Failure::kRefused && holding_) {
    if (!looked) {
      target = checkTarget();
    }
    if (target.kind == Entry::Kind::kFile) {
      openInPlace();
      return;
    }
  }
  cannotCreate(created);
}

bool OutputFile::mayReplace(const Entry& target, const OutputRecord::Lock& record) const {
  switch (target.kind) {
    case Entry::Kind::kNothing:
    case Entry::Kind::kDanglingLink:  // the save replaces the link
      return true;
    case Entry::Kind::kFolder:
    case Entry::Kind::kUnknown:
      return false;
    case Entry::Kind::kFile:
    case Entry::Kind::kOther:
      break;
  }
  return record.mayOverwrite(target.identity, source_, folderPath_ + name_) &&
         files_.mayWrite(folder_, name_, target);
}

Entry OutputFile::checkTarget() {
  const Entry target = files_.lookAt(folder_, name_);
  if (!mayReplace(target, OutputRecord::Lock(record_))) {
    cannotCreate();
  }
  return target;
}

Status OutputFile::nameTemporaryFile(const std::function<Status(const std::string&)>& make) {
  Status last{Failure::kNameTaken, 0};
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string name = temporaryName(unguessableNumber());
    // Armed first, so that no signal finds the file made and not armed, in
    // one step with the making, so that a signal's clean-up does not come
    // in between; the name is one nobody can guess, so no one else's file
    // has it.
    const SaveStep step(files_);
    const int slot = files_.armRemoval(folder_, name);
    last = make(name);
    if (last.ok()) {
      temporaryName_ = std::move(name);
      removalSlot_ = slot;
      return last;
    }
    files_.disarmRemoval(slot);
    if (last.failure != Failure::kNameTaken) {
      return last;
    }
  }
  return last;
}

void OutputFile::openInPlace() {
  NativeFile file = kNoHandle;
  Entry entry;
  const Status opened = files_.openForWriting(folder_, name_, file, entry);
  if (opened.ok()) {
    file_ = file;
    open_ = true;
    inPlace_ = true;
  }
  if (!opened.ok() || entry.kind != Entry::Kind::kFile ||
      !OutputRecord::Lock(record_).mayOverwrite(entry.identity, source_, folderPath_ + name_)) {
    cannotCreate();
  }
  inPlaceFile_ = entry.identity;
}

void OutputFile::discard() noexcept {
  if (!open_) {
    return;
  }
  if (file_ != kNoHandle) {
    (void)files_.close(file_);
    file_ = kNoHandle;
  }
  if (!temporaryName_.empty()) {
    (void)files_.remove(folder_, temporaryName_);
  }
  files_.disarmRemoval(removalSlot_);
  removalSlot_ = -1;
  open_ = false;
}

// ---- writing ----

void OutputFile::send(std::span<const ConstBytes> pieces, std::optional<std::uint64_t> offset) {
  if (!holding_) {
    sendToFile(pieces, offset);
    return;
  }
  // Data at hand only, which comes in order.
  std::size_t total = 0;
  for (const ConstBytes& piece : pieces) {
    total += piece.size();
  }
  if (total > held_.max_size() - held_.size()) {
    throw outOfMemory();
  }
  // The pieces of one write in one step, and growth as a vector's beyond.
  if (total > held_.capacity() - held_.size()) {
    const std::size_t doubled =
        held_.capacity() > held_.max_size() / 2 ? held_.max_size() : 2 * held_.capacity();
    held_.reserve(std::max(held_.size() + total, doubled));
  }
  for (const ConstBytes& piece : pieces) {
    held_.insert(held_.end(), piece.begin(), piece.end());
  }
}

void OutputFile::sendToFile(std::span<const ConstBytes> pieces,
                            std::optional<std::uint64_t> offset) {
  std::size_t total = 0;
  for (const ConstBytes& piece : pieces) {
    total += piece.size();
  }
  if (files_.gathers() && total >= pieces.size() * kGatherFrom) {
    if (const Status written = writeAll(files_, file_, pieces, offset); !written.ok()) {
      cannotWrite(written);
    }
    return;
  }
  copyPieces(pieces, [&](ConstBytes copied) {
    if (const Status written = writeAll(files_, file_, {&copied, 1}, offset); !written.ok()) {
      cannotWrite(written);
    }
    if (offset) {
      *offset += copied.size();
    }
  });
}

void OutputFile::write(const void* data, std::size_t count) {
  const ConstBytes piece(static_cast<const std::uint8_t*>(data), count);
  send({&piece, 1}, std::nullopt);
}

void OutputFile::writePieces(std::span<const ConstBytes> pieces) {
  send(pieces, std::nullopt);
}

void OutputFile::writePiecesAt(std::uint64_t offset, std::span<const ConstBytes> pieces) {
  send(pieces, offset);
}

void OutputFile::resize(std::uint64_t size) {
  if (const Status set = files_.setLength(file_, size); !set.ok()) {
    cannotWrite(set);
  }
}

void OutputFile::takeBackIntoMemory() {
  const Entry written = files_.describe(file_);
  if (written.size > held_.max_size()) {
    discard();
    throw outOfMemory();
  }
  held_.resize(static_cast<std::size_t>(written.size));
  const Status read = [&] {
    try {
      readExact(files_, file_, held_.data(), held_.size(), 0);
      return Status{};
    } catch (const Exception&) {
      return Status{Failure::kOther, 0};
    }
  }();
  discard();  // the unnamed file goes
  if (!read.ok()) {
    cannotWrite(read);
  }
  holding_ = true;
}

void OutputFile::copyToFolder() {
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  const NativeFile from = file_;
  NativeFile copy = kNoHandle;
  Status created = files_.createUnnamed(folder_, copy);
  if (!created.ok() && created.failure != Failure::kRefused) {
    // That file system has no unnamed files: a named one.
    created = nameTemporaryFile([&](const std::string& temporary) {
      return files_.createTemporary(folder_, temporary, copy);
    });
  }
  if (!created.ok()) {
    discard();
    cannotCreate(created);
  }
  file_ = copy;  // what discard() lets go from now on
  Status status;
  for (std::uint64_t offset = 0;;) {
    const IoResult got = files_.readAt(from, buffer.data(), buffer.size(), offset);
    status = got.status;
    if (!status.ok() || got.count == 0) {
      break;
    }
    const ConstBytes piece(buffer.data(), got.count);
    status = writeAll(files_, file_, {&piece, 1}, offset);
    if (!status.ok()) {
      break;
    }
    offset += got.count;
  }
  (void)files_.close(from);
  if (!status.ok()) {
    discard();
    cannotWrite(status);
  }
}

}  // namespace talvor::files
