// The folders of a run's outputs: each one opened where its path leads at
// the save's turn, below the output folder by its name in the one above.
#include "files/folder.h"

#include <utility>

#include "files/file_steps.h"

namespace talvor::files {
namespace {

// Holds the folder just opened, which is closed should that fail.
std::shared_ptr<const OpenFolder> holdOpen(FileSystem& files, NativeFolder handle) {
  try {
    return std::make_shared<const OpenFolder>(files, handle);
  } catch (...) {
    files.closeFolder(handle);
    throw;
  }
}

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
      separator_(separator),
      path_(parent.path() + name + separator) {}

// Each opening's folder is closed with the last that holds it.
Folder::~Folder() = default;

void Folder::publish(const Opening& opening) {
  auto made = std::make_shared<const Opening>(opening);
  openings_.push_back(made);
  const std::lock_guard<std::mutex> hold(latestLock_);
  latest_ = std::move(made);
}

std::shared_ptr<const Folder::Opening> Folder::latest() const {
  const std::lock_guard<std::mutex> hold(latestLock_);
  return latest_;
}

void Folder::forgetRemoved(const Made& made) {
  const std::lock_guard<std::mutex> hold(lock_);
  const std::shared_ptr<const Opening> now = latest();
  if (now == nullptr || now->above != made.above || !now->folder) {
    return;  // opened again since, or never
  }
  std::erase(openings_, now);
  Opening gone;
  gone.status = Status{Failure::kNotFound};
  publish(gone);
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

void Folder::openBelow(const std::shared_ptr<const OpenFolder>& aboveFolder,
                       std::vector<Made>* made) {
  const NativeFolder above = aboveFolder->handle();
  Opening opening;
  opening.above = above;
  NativeFolder handle = kNoHandle;
  Status opened = files_.openSubfolder(above, name_, handle, opening.identity);
  if (opened.failure == Failure::kNotFound && made != nullptr) {
    // Made now, as a save needs it; one that another run made in between
    // serves as well.
    Made entry{above, name_, this};  // what a step may not allocate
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
    opening.aboveHeld = aboveFolder;
  }
  opening.status = opened;
  publish(opening);
}

// A save reads the latest opening and looks at the folder's name without the
// lock, so that saves in other threads wait for nothing: an opening, once
// published, stays as it is, and its handle open while a save holds it.
std::shared_ptr<const OpenFolder> Folder::current(std::vector<Made>* made, Status* failure) {
  if (parent_ != nullptr) {
    // The folder above as it is now, looked at in turn up to the output
    // folder (whose path is looked at as for every save), before this
    // folder's lock is taken: no folder holds its lock while one above it
    // is looked at, so that the first save into a deep tree holds one lock
    // at a time, not one for each folder on the way.
    std::shared_ptr<const OpenFolder> aboveFolder = parent_->current(made, failure);
    const NativeFolder above = aboveFolder ? aboveFolder->handle() : kNoHandle;
    // Still the folder opened before in the folder above as it is now (not
    // in one renamed away since), and still not a link to another.
    const auto serves = [&](const std::shared_ptr<const Opening>& opening) {
      if (handleOf(opening.get()) == kNoHandle || above == kNoHandle || opening->above != above) {
        return false;
      }
      const Entry now = files_.lookAtUnfollowed(opening->above, name_);
      return now.kind == Entry::Kind::kFolder &&
             (files_.foldersAreTheirPaths() || now.identity == opening->identity);
    };
    const std::shared_ptr<const Opening> latest = this->latest();
    if (serves(latest)) {
      return latest->folder;
    }
    if (above == kNoHandle) {
      return nullptr;
    }
    {
      const std::lock_guard<std::mutex> hold(lock_);
      // The saves that found it missing or changed at once open it once:
      // the first opens it, and the others take that opening, looked at
      // again.
      const std::shared_ptr<const Opening> since = this->latest();
      if (since != latest && serves(since)) {
        return since->folder;
      }
      openBelow(aboveFolder, made);
      if (std::shared_ptr<const OpenFolder> folder = opened(failure)) {
        return folder;
      }
      // Folders that this save made are removed by it, in the folders
      // above as opened, and closed once it lets them go.
      if (this->latest()->status.failure != Failure::kNoResources ||
          (made != nullptr && !made->empty())) {
        return nullptr;
      }
    }
    // The folders opened on the way to it serve no save now: held, they
    // would take from the files that trying again opens before it.
    aboveFolder.reset();
    parent_->letGoUnheld();
    return nullptr;
  }
  if (files_.foldersAreTheirPaths()) {
    return latest()->folder;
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
  std::shared_ptr<const Opening> latest = this->latest();
  if (handleOf(latest.get()) != kNoHandle && now.identity == latest->identity) {
    return latest->folder;
  }
  const std::lock_guard<std::mutex> hold(lock_);
  latest = this->latest();
  if (handleOf(latest.get()) == kNoHandle || now.identity != latest->identity) {
    open();
  }
  return opened(failure);
}

void Folder::letGoUnheld() {
  if (parent_ == nullptr) {
    return;  // the output folder at the top stays open while it lives
  }
  {
    const std::lock_guard<std::mutex> hold(lock_);
    const std::shared_ptr<const Opening> now = latest();
    // Held by the opening alone: no save holds it, and no opening below.
    if (now == nullptr || !now->folder || now->folder.use_count() != 1) {
      return;
    }
    std::erase(openings_, now);
    Opening none;
    none.status = Status{Failure::kNoResources};
    publish(none);  // the next save opens it again
  }
  parent_->letGoUnheld();
}

std::shared_ptr<const OpenFolder> Folder::opened(Status* failure) const {
  const std::shared_ptr<const Opening> latest = this->latest();
  if (!latest->folder && failure != nullptr) {
    *failure = latest->status;
  }
  return latest->folder;
}

Entry Folder::peek(const std::string& name) const {
  // From the nearest folder on the way up that was opened, by the path
  // below it.
  std::string relative = name;
  for (const Folder* folder = this; folder != nullptr; folder = folder->parent_) {
    if (const std::shared_ptr<const OpenFolder> opened = folder->lastOpened()) {
      return files_.lookAtUnfollowed(opened->handle(), relative);
    }
    relative = folder->name_ + folder->separator_ + relative;
  }
  return {};
}

std::shared_ptr<const OpenFolder> Folder::lastOpened() const noexcept {
  const std::shared_ptr<const Opening> latest = this->latest();
  return latest != nullptr ? latest->folder : nullptr;
}

NativeFolder Folder::staging() const noexcept {
  // The output folder at the top is never made by a save, so never removed
  // by one: its openings stay open while it lives.
  return handleOf(root_->latest().get());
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

}  // namespace talvor::files
