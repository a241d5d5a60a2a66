// How a save puts its output in place at its turn: in the folder that the
// path leads to then, never over what it may not replace.
#include <algorithm>
#include <optional>
#include <utility>

#include "common/errors.h"
#include "files/file_steps.h"
#include "files/output_file.h"

namespace talvor::files {
namespace {

// How often a rename without replacing finds the final name taken again
// after a look that found it free, before the save gives up.
constexpr int kTargetChanges = 3;

}  // namespace

// ---- putting the output in place ----

void OutputFile::notePlaced(bool placed) noexcept {
  if (placed_ != nullptr) {
    placed_->store(placed, std::memory_order_release);
  }
}

void OutputFile::commit(std::atomic<bool>* placed) {
  placed_ = placed;
  commitNow();
  // They hold the output now.
  for (const Folder::Made& made : foldersMade_) {
    files_.disarmRemoval(made.slot);
  }
  foldersMade_.clear();
}

void OutputFile::commitNow() {
  // A named temporary file is in its folder already (streamed data made at
  // its turn); any other save looks at its folder now.
  if (temporaryName_.empty()) {
    openFolder();
  }
  if (holding_) {
    // The file is made now, in the folder, and takes the data at once.
    createInFolder(false, {});
    if (inPlace_) {
      commitInPlace();
      return;
    }
    if (!held_.empty()) {
      const ConstBytes data(held_.data(), held_.size());
      if (const Status written = writeAll(files_, file_, {&data, 1}); !written.ok()) {
        discard();
        cannotWrite(written);
      }
    }
    std::vector<std::uint8_t>().swap(held_);
  }
  if (temporaryName_.empty() && commitUnnamed()) {
    return;
  }
  // Where the data is still unnamed, something has the final name.
  if (temporaryName_.empty()) {
    // Something has the final name. A save that may not replace it ends
    // here, before its data has any name. Otherwise the unnamed file gets
    // a temporary name first, and takes the final one only once closed, so
    // that a failed close leaves the old file as it was.
    const Entry target = files_.lookAt(folder_, name_);
    if (!mayReplace(target, OutputRecord::Lock(record_))) {
      discard();
      cannotCreate();
    }
    const Status named = nameTemporaryFile([&](const std::string& temporary) {
      return files_.linkUnnamed(file_, folder_, temporary);
    });
    if (named.failure == Failure::kRefused && target.kind == Entry::Kind::kFile && !streamed_) {
      // The folder takes no new file: the output is written in place, as
      // data that waited in memory would be.
      takeBackIntoMemory();
      openInPlace();
      commitInPlace();
      return;
    }
    if (!named.ok()) {
      discard();
      cannotCreate();
    }
  }
  commitNamed();
}

void OutputFile::stampModified() {
  if (!modified_) {
    return;
  }
  if (const Status stamped = files_.setModified(file_, *modified_); !stamped.ok()) {
    discard();
    cannotWrite(stamped);
  }
}

bool OutputFile::commitUnnamed() {
  // Where nothing has the final name, the complete file takes it at once:
  // a link never replaces an entry.
  stampModified();
  Entry written = files_.describe(file_);
  if (written.kind != Entry::Kind::kFile) {
    return false;
  }
  OutputRecord::Lock record(record_);
  record.makeRoom(written.identity, name_);
  // The link and the note that the file is in place, in one step.
  const auto link = [&] {
    const SaveStep step(files_);
    const Status status = files_.linkUnnamed(file_, folder_, name_);
    if (status.ok()) {
      notePlaced(true);
    }
    return status;
  };
  Status linked = link();
  if (linked.failure == Failure::kOtherVolume) {
    // The data waited on another file system than the folder's: it is
    // copied there first, into a named file where that one has no unnamed
    // files, which commitNamed() puts in place.
    copyToFolder();
    if (!temporaryName_.empty()) {
      return false;
    }
    stampModified();
    written = files_.describe(file_);
    record.makeRoom(written.identity, name_);
    linked = link();
  }
  if (!linked.ok()) {
    return false;
  }
  const bool closed = files_.close(file_);
  file_ = kNoHandle;
  open_ = false;
  if (!closed) {
    notePlaced(false);
    // Nothing was there before: the file that could not be closed goes.
    if (files_.lookAt(folder_, name_).identity == written.identity) {
      (void)files_.remove(folder_, name_);
    }
    cannotWrite({});
  }
  record.add(written.identity, folderOpen_, name_);
  return true;
}

void OutputFile::commitNamed() {
  stampModified();
  const Entry written = files_.describe(file_);
  FileIdentity placed = written.identity;
  // The record first: a step waits for nothing that a thread outside one
  // may hold (a signal's handler in that thread waits for the step).
  OutputRecord::Lock record(record_);
  record.makeRoom(placed, name_);
  const SaveStep step(files_);
  if (!(files_.placesOpenFiles() && placeWhereFree(written, placed))) {
    placeByName(written, placed, record);
  }
  notePlaced(true);
  files_.disarmRemoval(removalSlot_);
  removalSlot_ = -1;
  open_ = false;
  // Should another process put another file under the name later, the
  // record no longer holds this one there (OutputRecord::Lock::holds).
  if (written.kind == Entry::Kind::kFile) {
    record.add(placed, folderOpen_, name_);
  }
}

bool OutputFile::placeWhereFree(const Entry& written, FileIdentity& placed) {
  // The file still goes with the process (Windows' deletion mark) while it
  // takes the final name, never replacing, and its attributes, and keeps
  // that name once the mark is off: a process ended at any step leaves the
  // name as free as it was, or the finished output under it.
  if (!files_.renameOpen(file_, folder_, temporaryName_, name_, placed).ok()) {
    return false;  // the name is taken (or the system renames no marked file)
  }
  if (!files_.takeAttributesOf(file_, written).ok() || !files_.keepWhenClosed(file_).ok()) {
    discard();  // still marked: the system deletes it as it is closed
    cannotCreate();
  }
  const bool closed = files_.close(file_);
  file_ = kNoHandle;
  if (!closed) {
    // Nothing was there before: the file that could not be closed goes.
    if (files_.lookAt(folder_, name_).identity == placed) {
      (void)files_.remove(folder_, name_);
    }
    discard();
    cannotWrite({});
  }
  return true;
}

void OutputFile::placeByName(const Entry& written, FileIdentity& placed,
                             const OutputRecord::Lock& record) {
  // Where the file took no name while open (placesOpenFiles()), it gets its
  // attributes once it has its final name: until then it stays hidden, so
  // that a process ended in between leaves no visible temporary file.
  const bool attributesLast = files_.placesOpenFiles();
  // From here on the file outlives the process under its temporary name
  // until it has its final one. It is closed first, so that a failed close
  // leaves what has the final name as it was.
  if (!files_.keepWhenClosed(file_).ok()) {
    discard();
    cannotCreate();
  }
  const bool closed = files_.close(file_);
  file_ = kNoHandle;
  if (!closed) {
    discard();
    cannotWrite({});
  }
  if (!attributesLast && !files_.takeAttributes(folder_, temporaryName_, written, nullptr).ok()) {
    discard();
    cannotCreate();
  }
  // Where nothing has the final name, the file takes it: the rename fails
  // rather than replace what another process may have put there while the
  // file was written. Anything there is looked at again before it is
  // replaced, as it may have changed since the save began.
  std::optional<Entry> replaced;  // the file whose attributes it takes
  bool noReplace = true;          // the system renames without replacing, as far as is known
  for (int changes = 0;; ++changes) {
    if (noReplace) {
      const Status renamed = files_.rename(folder_, temporaryName_, name_, false, placed);
      if (renamed.ok()) {
        break;
      }
      if (renamed.failure == Failure::kUnsupported) {
        noReplace = false;
      } else if (renamed.failure != Failure::kNameTaken) {
        discard();
        cannotCreate();
      }
    }
    const Entry target = files_.lookAt(folder_, name_);
    if (changes == kTargetChanges || !mayReplace(target, record)) {
      discard();
      cannotCreate();
    }
    if (target.kind == Entry::Kind::kNothing && noReplace) {
      continue;  // gone again: the name is taken as a new one
    }
    if (target.kind == Entry::Kind::kFile) {
      replaced = target;
    }
    if ((replaced && !attributesLast &&
         !files_.takeAttributes(folder_, temporaryName_, written, &*replaced).ok()) ||
        !files_.rename(folder_, temporaryName_, name_, true, placed).ok()) {
      discard();
      cannotCreate();
    }
    break;
  }
  if (attributesLast &&
      !files_.takeAttributes(folder_, name_, written, replaced ? &*replaced : nullptr).ok()) {
    // (The output stays under its name, hidden, as after a process ended
    // just before.)
    discard();
    cannotCreate();
  }
}

void OutputFile::commitInPlace() {
  // Another run that writes this file in place finishes first, so that the
  // two never mix their data.
  if (!files_.waitForTurn(file_).ok()) {
    discard();
    cannotCreate();
  }
  OutputRecord::Lock record(record_);
  record.makeRoom(inPlaceFile_, name_);
  // The name still leads to the file opened, which no earlier save of the
  // run has written meanwhile.
  const Entry now = files_.lookAt(folder_, name_);
  if (now.kind != Entry::Kind::kFile || now.identity != inPlaceFile_ ||
      !record.mayOverwrite(inPlaceFile_, source_, folderPath_ + name_)) {
    discard();
    cannotCreate();
  }
  // The old file may have been longer. Room for the new data is set aside
  // first, where the file system can: a disk that fills part-way through
  // would leave the old file half overwritten, and a file after it that
  // held the room is then converted again alone over the old file as it
  // was, as with one worker.
  const ConstBytes data(held_.data(), held_.size());
  Status status = files_.reserveRoom(file_, data.size());
  if (status.failure == Failure::kUnsupported) {
    status = {};
  }
  if (status.ok() && !data.empty()) {
    status = writeAll(files_, file_, {&data, 1}, 0);
  }
  if (status.ok()) {
    status = files_.setLength(file_, data.size());
  }
  if (status.ok() && modified_) {
    status = files_.setModified(file_, *modified_);
  }
  const bool written = status.ok();
  if (written) {
    // Before the file is closed, which lets another run in.
    record.add(inPlaceFile_, folderOpen_, name_);
    notePlaced(true);
  }
  const bool closed = files_.close(file_);
  file_ = kNoHandle;
  open_ = false;
  if (!written || !closed) {
    cannotWrite(status);
  }
}

}  // namespace talvor::files
