// The rules of the run's files over the FileSystem interface: how an input
// is opened, and how a save puts its output in place without ever leaving a
// partial file, littering the folder or replacing what it may not.
#include "files/files.h"

#include <algorithm>
#include <random>
#include <utility>

#include "common/errors.h"
#include "common/path_rules.h"

namespace talvor::files {
namespace {

// Names tried for a temporary file before the save gives up.
constexpr int kTemporaryNameAttempts = 100;

// How often a rename without replacing finds the final name taken again
// after a look that found it free, before the save gives up.
constexpr int kTargetChanges = 3;

// The system spends about as much on each piece of a gather write as a copy
// of some hundred bytes takes, so small pieces (the rows of a small image)
// are cheaper copied into one buffer and written at once.
constexpr std::size_t kGatherFrom = 1024;  // bytes per piece, on average

// 64 bits that nobody can guess, so that no other process can take the
// names of a save's temporary files beforehand.
std::uint64_t unguessableNumber() {
  thread_local std::random_device source;
  std::uint64_t number = 0;
  for (std::size_t bits = 0; bits < 64; bits += 32) {
    number = number << 32 | (source() & 0xFFFFFFFFu);
  }
  return number;
}

// A failure of the machine's resources rather than of the file: the disk
// or the quota full, no memory, no more open files.
bool isShortage(const Status& status) noexcept {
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

// Holds the folder just opened, which is closed should that fail.
std::shared_ptr<const OpenFolder> holdOpen(FileSystem& files, NativeFolder handle) {
  try {
    return std::make_shared<const OpenFolder>(files, handle);
  } catch (...) {
    files.closeFolder(handle);
    throw;
  }
}

bool isReplaceable(Entry::Kind kind) {
  return kind == Entry::Kind::kFile || kind == Entry::Kind::kOther;
}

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

}  // namespace

// ---- folders ----

Folder::Folder(FileSystem& files, std::string path) : files_(files), path_(std::move(path)) {
  const std::lock_guard<std::mutex> hold(lock_);
  open();
}

Folder::Folder(FileSystem& files, Folder& parent, const std::string& name, char separator)
    : files_(files),
      parent_(&parent),
      root_(parent.root_),
      name_(name),
      path_(parent.path() + name + separator) {}

// Each opening's folder is closed with the last that holds it.
Folder::~Folder() = default;

void Folder::publish(const Opening& opening) {
  openings_.push_back(std::make_unique<const Opening>(opening));
  latest_.store(openings_.back().get(), std::memory_order_release);
}

void Folder::open() {
  Opening opening;
  NativeFolder handle = kNoHandle;
  opening.status = files_.openFolder(path_, handle);
  if (opening.status.ok()) {
    opening.folder = holdOpen(files_, handle);
    if (!files_.foldersAreTheirPaths()) {
      opening.identity = files_.lookAtPath(path_).identity;
    }
  }
  publish(opening);
}

void Folder::openBelow(NativeFolder above, NativeFolder top, std::vector<Made>* made) {
  Opening opening;
  opening.above = above;
  opening.top = top;
  NativeFolder handle = kNoHandle;
  Status opened = files_.openSubfolder(above, name_, handle, opening.identity);
  if (opened.failure == Failure::kNotFound && made != nullptr) {
    // Made now, as a save needs it; one that another run made in between
    // serves as well.
    Made entry{above, name_};  // what a step may not allocate
    made->reserve(made->size() + 1);
    Status making;
    {
      // Made and armed in one step, so that a signal's clean-up finds no
      // folder made and not armed.
      const SaveStep step(files_);
      making = files_.makeFolder(above, name_);
      if (making.ok()) {
        entry.slot = files_.armFolderRemoval(above, name_);
      }
    }
    if (making.ok()) {
      made->push_back(std::move(entry));
    }
    if (making.ok() || making.failure == Failure::kNameTaken) {
      opened = files_.openSubfolder(above, name_, handle, opening.identity);
    }
  }
  if (opened.ok()) {
    opening.folder = holdOpen(files_, handle);
  }
  opening.status = opened;
  publish(opening);
}

// A save reads the latest opening and looks at the folder's name without the
// lock, so that saves in other threads wait for nothing: an opening, once
// published, stays as it is, and its handle open, while the Folder lives.
std::shared_ptr<const OpenFolder> Folder::current(std::vector<Made>* made, Status* failure) {
  if (parent_ != nullptr) {
    // The output folder is looked at as for every save; below it, the
    // folder's own name in the folder above, which was opened by handle.
    const std::shared_ptr<const OpenFolder> topFolder = root_->current(made, failure);
    if (!topFolder) {
      return nullptr;
    }
    const NativeFolder top = topFolder->handle();
    // Still the folder opened before, and still not a link to another.
    const auto serves = [&](const Opening* opening) {
      if (handleOf(opening) == kNoHandle || opening->top != top) {
        return false;
      }
      const Entry now = files_.lookAtUnfollowed(opening->above, name_);
      return now.kind == Entry::Kind::kFolder &&
             (files_.foldersAreTheirPaths() || now.identity == opening->identity);
    };
    const Opening* latest = latest_.load(std::memory_order_acquire);
    if (serves(latest)) {
      return latest->folder;
    }
    // Opened again in the folder above as it is now, which is looked at in
    // turn before this folder's lock is taken: no folder holds its lock
    // while one above it is looked at, so that the first save into a deep
    // tree holds one lock at a time, not one for each folder on the way.
    const std::shared_ptr<const OpenFolder> aboveFolder = parent_->current(made, failure);
    const NativeFolder above = aboveFolder ? aboveFolder->handle() : kNoHandle;
    const std::lock_guard<std::mutex> hold(lock_);
    // The saves that found it missing or changed at once open it once: the
    // first opens it, and the others take that opening, looked at again.
    const Opening* since = latest_.load(std::memory_order_relaxed);
    if (since != latest && serves(since)) {
      return since->folder;
    }
    if (above == kNoHandle) {
      publish(Opening{});
      return nullptr;
    }
    openBelow(above, top, made);
    return opened(failure);
  }
  if (files_.foldersAreTheirPaths()) {
    return latest_.load(std::memory_order_acquire)->folder;
  }
  // The look at the path is made before the lock is taken, so that the
  // saves of several workers do not wait for one another's call into the
  // system. Where another save has opened a folder since, and the path
  // led elsewhere at this look, the path is opened again: the save goes to
  // what it leads to then, a moment of the save's own.
  const Entry now = files_.lookAtPath(path_);
  if (now.kind != Entry::Kind::kFolder) {
    return nullptr;
  }
  const Opening* latest = latest_.load(std::memory_order_acquire);
  if (handleOf(latest) != kNoHandle && now.identity == latest->identity) {
    return latest->folder;
  }
  const std::lock_guard<std::mutex> hold(lock_);
  latest = latest_.load(std::memory_order_relaxed);
  if (handleOf(latest) == kNoHandle || now.identity != latest->identity) {
    open();
  }
  return opened(failure);
}

std::shared_ptr<const OpenFolder> Folder::opened(Status* failure) const {
  const Opening* latest = latest_.load(std::memory_order_relaxed);
  if (!latest->folder && failure != nullptr) {
    *failure = latest->status;
  }
  return latest->folder;
}

NativeFolder Folder::staging() const noexcept {
  return handleOf(root_->latest_.load(std::memory_order_acquire));
}

// A folder of the tree with what it needs: the folder above, which lives as
// long as it, and its place among the folders held, which it leaves.
struct OutputTree::Node {
  Node(OutputTree& owner, decltype(folders_)::iterator at, std::shared_ptr<Folder> parent,
       const std::string& name)
      : tree(owner),
        place(at),
        above(std::move(parent)),
        folder(owner.files_, *above, name, owner.separator_) {}
  ~Node() { tree.folders_.erase(place); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  OutputTree& tree;
  const decltype(folders_)::iterator place;
  const std::shared_ptr<Folder> above;  // destroyed after the folder
  Folder folder;
};

std::shared_ptr<Folder> OutputTree::folderFor(std::string_view relative) {
  if (relative.empty()) {
    return std::shared_ptr<Folder>(std::shared_ptr<Folder>(), &root_);  // not owned
  }
  if (const auto known = folders_.find(relative); known != folders_.end()) {
    if (std::shared_ptr<Folder> held = known->second.lock()) {
      return held;
    }
  }
  // The folder above: everything up to the separator before the last name.
  const std::size_t end = relative.size() - 1;
  const std::size_t start = relative.find_last_of(separator_, end - 1);
  const std::size_t nameStart = start == std::string_view::npos ? 0 : start + 1;
  std::shared_ptr<Folder> above = folderFor(relative.substr(0, nameStart));
  const auto place = folders_.emplace(std::string(relative), std::weak_ptr<Folder>()).first;
  std::shared_ptr<Node> node;
  try {
    node = std::make_shared<Node>(*this, place, std::move(above),
                                  std::string(relative.substr(nameStart, end - nameStart)));
  } catch (...) {
    folders_.erase(place);
    throw;
  }
  std::shared_ptr<Folder> folder(node, &node->folder);
  place->second = folder;
  return folder;
}

// ---- the record of the run's outputs ----

bool OutputRecord::Lock::holds(const FileIdentity& file) const {
  const std::optional<std::uint32_t> saved = record_.saved_.find(file);
  if (!saved) {
    return false;
  }
  const PlacedNames<OpenFolder>::Place place = record_.places_.at(*saved);
  if (!place.folder) {
    return true;  // its name can no longer be looked at
  }
  const Entry now = record_.files_.lookAt(place.folder->handle(), place.name);
  return isReplaceable(now.kind) && now.identity == file;
}

void OutputRecord::takeInputs(std::span<const FileIdentity> inputs, IsConvertible isConvertible) {
  IdentityList listed(inputs);
  const Lock hold(*this);
  listedInputs_ = std::move(listed);
  isConvertible_ = std::move(isConvertible);
}

void OutputRecord::takeInputsAsListed(IsConvertible isConvertible, bool listed) {
  const Lock hold(*this);
  isConvertible_ = std::move(isConvertible);
  listedAsFound_ = listed;
}

void OutputRecord::addInputs(std::span<const FileIdentity> inputs) {
  const Lock hold(*this);
  for (const FileIdentity& input : inputs) {
    openedInputs_.set(input, 0);
  }
}

bool OutputRecord::isInput(const FileIdentity& file) const {
  return listedInputs_.contains(file) || openedInputs_.find(file).has_value();
}

bool OutputRecord::Lock::mayOverwrite(const FileIdentity& file, const FileIdentity& source,
                                      const std::string& path) const {
  if (file == source || holds(file)) {
    return false;
  }
  return !record_.isInput(file) || (record_.isConvertible_ && !record_.isConvertible_(path));
}

void OutputRecord::Lock::noteInput(const FileIdentity& file) {
  if (file != FileIdentity{} && !record_.listedInputs_.contains(file)) {
    record_.openedInputs_.set(file, 0);
  }
}

void OutputRecord::Lock::add(const FileIdentity& file,
                             const std::shared_ptr<const OpenFolder>& folder,
                             const std::string& name) {
  record_.saved_.set(file, record_.places_.add(folder, name));
}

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
  size_ = entry.size;
  identity_ = entry.identity;
}

InputFile::~InputFile() {
  if (file_ != kNoHandle) {
    (void)files_.close(file_);
  }
}

void InputFile::read(std::uint64_t offset, void* buffer, std::size_t count) {
  readExact(files_, file_, buffer, count, offset);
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
    (void)files_.removeEmptyFolder(it->above, it->name);
    files_.disarmRemoval(it->slot);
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
  if (!looked) {
    target = checkTarget();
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
  if (created.failure == Failure::kRefused && target.kind == Entry::Kind::kFile && holding_) {
    openInPlace();
    return;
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

template <typename Make>
Status OutputFile::nameTemporaryFile(Make make) {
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

bool OutputFile::commitUnnamed() {
  // Where nothing has the final name, the complete file takes it at once:
  // a link never replaces an entry.
  Entry written = files_.describe(file_);
  if (written.kind != Entry::Kind::kFile) {
    return false;
  }
  OutputRecord::Lock record(record_);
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
    written = files_.describe(file_);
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
  const Entry written = files_.describe(file_);
  FileIdentity placed = written.identity;
  // The record first: a step waits for nothing that a thread outside one
  // may hold (a signal's handler in that thread waits for the step).
  OutputRecord::Lock record(record_);
  // From here on the file outlives the process under its temporary name
  // until it has its final one.
  const SaveStep step(files_);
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
  if (!files_.takeAttributes(folder_, temporaryName_, written, nullptr).ok()) {
    discard();
    cannotCreate();
  }
  // Where nothing has the final name, the file takes it: the rename fails
  // rather than replace what another process may have put there while the
  // file was written. Anything there is looked at again before it is
  // replaced, as it may have changed since the save began.
  bool noReplace = true;  // the system renames without replacing, as far as is known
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
    if ((target.kind == Entry::Kind::kFile &&
         !files_.takeAttributes(folder_, temporaryName_, written, &target).ok()) ||
        !files_.rename(folder_, temporaryName_, name_, true, placed).ok()) {
      discard();
      cannotCreate();
    }
    break;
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

void OutputFile::commitInPlace() {
  // Another run that writes this file in place finishes first, so that the
  // two never mix their data.
  if (!files_.waitForTurn(file_).ok()) {
    discard();
    cannotCreate();
  }
  OutputRecord::Lock record(record_);
  // The name still leads to the file opened, which no earlier save of the
  // run has written meanwhile.
  const Entry now = files_.lookAt(folder_, name_);
  if (now.kind != Entry::Kind::kFile || now.identity != inPlaceFile_ ||
      !record.mayOverwrite(inPlaceFile_, source_, folderPath_ + name_)) {
    discard();
    cannotCreate();
  }
  // The old file may have been longer.
  const ConstBytes data(held_.data(), held_.size());
  Status status;
  if (!data.empty()) {
    status = writeAll(files_, file_, {&data, 1}, 0);
  }
  if (status.ok()) {
    status = files_.setLength(file_, data.size());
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
