#include "support/memory_file_system.h"

#include "common/wildcard.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sstream>

namespace talvor::test {
namespace {

using platform::Failure;

constexpr int kLoops = 40;  // links followed at most

// Windows' file attributes, as Entry::mode holds them by Windows' rules.
constexpr std::uint32_t kReadOnlyAttribute = 0x1;
constexpr std::uint32_t kHiddenAttribute = 0x2;
constexpr std::uint32_t kArchiveAttribute = 0x20;
// Those that a replaced file passes on (archive, hidden, system, not
// content indexed), as the program's Windows file system takes them.
constexpr std::uint32_t kKeptAttributes = 0x20 | 0x2 | 0x4 | 0x2000;

platform::Status failed(Failure failure) {
  return {failure, static_cast<int>(failure) + 1000};
}

// The names in `path`. A Windows build's run joins an output's folder and
// name with its own separator, "\\", which is one there too.
std::vector<std::string> componentsOf(const std::string& path) {
#ifdef _WIN32
  constexpr bool kBackslashSeparates = true;
#else
  constexpr bool kBackslashSeparates = false;
#endif
  std::vector<std::string> parts;
  std::string part;
  for (const char c : path) {
    if (c == '/' || (kBackslashSeparates && c == '\\')) {
      if (!part.empty()) {
        parts.push_back(part);
      }
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) {
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

MemoryFileSystem::MemoryFileSystem(Rules rules) : windows_(rules == Rules::kWindows) {
  if (windows_) {
    unnamedFiles = false;  // Windows has none
  }
  Node root;
  root.folder = true;
  root.links = 1;
  nodes_.emplace(nextNode_++, std::move(root));  // node 1: the root
  watchdog_ = std::make_unique<Watchdog>("a run over the file system in memory",
                                         scaledBound(kRunSeconds), [this] { return lastCalls(); });
}

MemoryFileSystem::~MemoryFileSystem() {
  watchdog_.reset();  // before what its report reads goes
}

void MemoryFileSystem::noteCall(std::string_view name) noexcept {
  const std::thread::id self = std::this_thread::get_id();
  const std::lock_guard<std::mutex> hold(callsLock_);
  for (CallsOfAThread& calls : calls_) {
    if (calls.thread == self || calls.thread == std::thread::id()) {
      calls.thread = self;
      ++calls.count;
      const std::size_t length = std::min(name.size(), sizeof calls.last - 1);
      name.copy(calls.last, length);
      calls.last[length] = '\0';
      return;
    }
  }
}

std::string MemoryFileSystem::lastCalls() {
  std::ostringstream report;
  {
    const std::lock_guard<std::mutex> hold(callsLock_);
    for (const CallsOfAThread& calls : calls_) {
      if (calls.thread != std::thread::id()) {
        report << "[thread " << calls.thread << ": " << calls.count << " calls, the last "
               << calls.last << "] ";
      }
    }
  }
  report << "with " << saveSteps_.load() << " save steps under way";
  return report.str();
}

void MemoryFileSystem::call(const std::string& name) {
  noteCall(name);
  if (before) {
    before(name);
  }
}

std::uint64_t MemoryFileSystem::resolveIn(std::uint64_t folder, const std::string& name,
                                          bool followLast) const {
  std::uint64_t node = folder;
  std::vector<std::string> parts = componentsOf(name);
  for (int hops = 0; !parts.empty() && node != 0;) {
    const auto at = nodes_.find(node);
    if (at == nodes_.end() || !at->second.folder) {
      return 0;
    }
    const std::string part = parts.front();
    parts.erase(parts.begin());
    const auto entry = at->second.entries.find(part);
    if (entry == at->second.entries.end()) {
      return 0;
    }
    const Node& next = nodes_.at(entry->second);
    if (!next.linkTo.empty() && (followLast || !parts.empty())) {
      if (++hops > kLoops) {
        return 0;
      }
      std::vector<std::string> rest = componentsOf(next.linkTo);
      rest.insert(rest.end(), parts.begin(), parts.end());
      parts = std::move(rest);
      node = 1;
      continue;
    }
    node = entry->second;
  }
  return node;
}

std::uint64_t MemoryFileSystem::resolve(const std::string& path, bool followLast) const {
  return resolveIn(1, path, followLast);
}

std::pair<std::uint64_t, std::string> MemoryFileSystem::parentOf(const std::string& path) const {
  const std::vector<std::string> parts = componentsOf(path);
  if (parts.empty()) {
    return {0, {}};
  }
  std::string folder;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    folder += parts[i] + "/";
  }
  return {resolve(folder), parts.back()};
}

std::uint64_t MemoryFileSystem::newNode(bool folder) {
  Node node;
  node.folder = folder;
  nodes_.emplace(nextNode_, std::move(node));
  return nextNode_++;
}

void MemoryFileSystem::makeFolder(const std::string& path) {
  const std::lock_guard<std::mutex> hold(mutex_);
  std::string done;
  for (const std::string& part : componentsOf(path)) {
    const std::uint64_t parent = resolve(done);
    done += part + "/";
    if (resolve(done) == 0) {
      const std::uint64_t node = newNode(true);
      nodes_.at(node).links = 1;
      nodes_.at(node).volume = nodes_.at(parent).volume;
      nodes_.at(parent).entries[part] = node;
    }
  }
}

std::vector<std::string> MemoryFileSystem::dump() {
  const std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> entries;
  std::vector<std::pair<std::uint64_t, std::string>> folders = {{1, ""}};
  while (!folders.empty()) {
    const auto [folder, path] = folders.back();
    folders.pop_back();
    for (const auto& [name, node] : nodes_.at(folder).entries) {
      const Node& n = nodes_.at(node);
      const std::string at = path + name;
      if (!n.linkTo.empty()) {
        entries.push_back(at + " -> " + n.linkTo);
      } else if (n.folder) {
        entries.push_back(at + "/");
        folders.emplace_back(node, at + "/");
      } else {
        std::uint64_t hash = 1469598103934665603ull;
        for (const std::uint8_t byte : n.data) {
          hash = (hash ^ byte) * 1099511628211ull;
        }
        entries.push_back(at + " = " + std::to_string(n.data.size()) + ":" + std::to_string(hash) +
                          (n.readOnly ? " ro" : "") + (n.hidden ? " hidden" : ""));
      }
    }
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

void MemoryFileSystem::failListingOf(const std::string& path) {
  const std::lock_guard<std::mutex> hold(mutex_);
  unlistable_.insert(resolve(path));
}

void MemoryFileSystem::failListingPartWayOf(const std::string& path) {
  const std::lock_guard<std::mutex> hold(mutex_);
  unlistable_.insert(resolve(path));
  failingPartWay_.insert(resolve(path));
}

void MemoryFileSystem::putOnOtherVolume(const std::string& folder) {
  const std::lock_guard<std::mutex> hold(mutex_);
  nodes_.at(resolve(folder)).volume = nextVolume_++;
}

void MemoryFileSystem::writeFile(const std::string& path, const Bytes& data) {
  const std::lock_guard<std::mutex> hold(mutex_);
  const auto [parent, name] = parentOf(path);
  std::uint64_t node = resolve(path);
  if (node == 0) {
    node = newNode(false);
    nodes_.at(node).links = 1;
    nodes_.at(node).volume = nodes_.at(parent).volume;
    nodes_.at(parent).entries[name] = node;
  }
  nodes_.at(node).data = data;
  changedData(nodes_.at(node));
}

void MemoryFileSystem::makeLink(const std::string& path, const std::string& target) {
  const std::lock_guard<std::mutex> hold(mutex_);
  const auto [parent, name] = parentOf(path);
  const std::uint64_t node = newNode(false);
  nodes_.at(node).linkTo = target;
  nodes_.at(node).links = 1;
  nodes_.at(parent).entries[name] = node;
}

void MemoryFileSystem::setReadOnly(const std::string& path, bool readOnly) {
  const std::lock_guard<std::mutex> hold(mutex_);
  Node& node = nodes_.at(resolve(path));
  node.readOnly = readOnly;
  node.changed = clock_ += 1000;
}

void MemoryFileSystem::refuseNewFiles(const std::string& folder) {
  const std::lock_guard<std::mutex> hold(mutex_);
  nodes_.at(resolve(folder)).refusesNewFiles = true;
}

void MemoryFileSystem::removeEntry(const std::string& path) {
  const std::lock_guard<std::mutex> hold(mutex_);
  const auto [parent, name] = parentOf(path);
  unlink(parent, name);
}

void MemoryFileSystem::moveEntry(const std::string& from, const std::string& to) {
  const std::lock_guard<std::mutex> hold(mutex_);
  const auto [fromFolder, fromName] = parentOf(from);
  const auto [toFolder, toName] = parentOf(to);
  const std::uint64_t node = nodes_.at(fromFolder).entries.at(fromName);
  nodes_.at(fromFolder).entries.erase(fromName);
  nodes_.at(toFolder).entries[toName] = node;
}

platform::Entry MemoryFileSystem::lookAtPath(const std::string& path) noexcept {
  call("lookAtPath");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return {};  // a process that was killed makes no more calls
  }
  return entryFor(resolve(path));
}

bool MemoryFileSystem::exists(const std::string& path) {
  const std::lock_guard<std::mutex> hold(mutex_);
  return resolve(path, false) != 0;
}

bool MemoryFileSystem::isEmptyFolder(const std::string& path) {
  const std::lock_guard<std::mutex> hold(mutex_);
  const std::uint64_t node = resolve(path, false);
  return node != 0 && nodes_.at(node).folder && nodes_.at(node).linkTo.empty() &&
         nodes_.at(node).entries.empty();
}

Bytes MemoryFileSystem::contents(const std::string& path) {
  const std::lock_guard<std::mutex> hold(mutex_);
  const std::uint64_t node = resolve(path);
  return node == 0 ? Bytes{} : nodes_.at(node).data;
}

std::vector<std::string> MemoryFileSystem::names(const std::string& folder) {
  const std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, node] : nodes_.at(resolve(folder)).entries) {
    names.push_back(name);
  }
  return names;  // a map's order: sorted
}

platform::FileIdentity MemoryFileSystem::identityOf(const std::string& path) {
  const std::lock_guard<std::mutex> hold(mutex_);
  const std::uint64_t node = resolve(path);
  return node == 0 ? FileIdentity{1, 0} : FileIdentity{identityVolume(nodes_.at(node)), node};
}

std::set<std::string> MemoryFileSystem::armed() {
  const std::lock_guard<std::mutex> hold(mutex_);
  std::set<std::string> names;
  for (const auto& [slot, place] : armed_) {
    names.insert(place.name);
  }
  return names;
}

void MemoryFileSystem::removeArmedFiles() {
  const std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& [slot, place] : armed_) {
    if (!place.isFolder) {
      unlink(place.folder, place.name);
    }
  }
  for (bool removed = true; removed;) {
    removed = false;
    for (const auto& [slot, place] : armed_) {
      const auto parent = nodes_.find(place.folder);
      if (!place.isFolder || parent == nodes_.end()) {
        continue;
      }
      const auto entry = parent->second.entries.find(place.name);
      if (entry != parent->second.entries.end() && nodes_.at(entry->second).folder &&
          nodes_.at(entry->second).linkTo.empty() && nodes_.at(entry->second).entries.empty()) {
        unlink(place.folder, place.name);
        removed = true;
      }
    }
  }
  armed_.clear();
}

void MemoryFileSystem::endAsBySignal() {
  noteCall("endAsBySignal, waiting for the steps under way");
  {
    std::unique_lock<std::mutex> hold(stepLock_);
    ending_ = true;
    stepsChanged_.wait(hold, [&] { return saveSteps_.load() == 0; });
  }
  removeArmedFiles();
}

void MemoryFileSystem::stepsGoOn() {
  const std::lock_guard<std::mutex> hold(stepLock_);
  ending_ = false;
  stepsChanged_.notify_all();
}

namespace {
thread_local int stepDepth = 0;  // steps nest: only the outermost counts
}  // namespace

void MemoryFileSystem::beginSaveStep() noexcept {
  if (stepDepth++ > 0) {
    return;
  }
  noteCall("beginSaveStep, waiting while a signal ends the run");
  std::unique_lock<std::mutex> hold(stepLock_);
  stepsChanged_.wait(hold, [&] { return !ending_; });
  ++saveSteps_;
}

void MemoryFileSystem::endSaveStep() noexcept {
  if (--stepDepth > 0) {
    return;
  }
  std::unique_lock<std::mutex> hold(stepLock_);
  --saveSteps_;
  stepsChanged_.notify_all();
  if (!signalled_) {
    return;
  }
  // This thread's step held the signal back; the handler runs once the
  // other steps under way are over too.
  const std::function<void()> signalled = std::move(signalled_);
  signalled_ = nullptr;
  ending_ = true;
  noteCall("endSaveStep, a signal waiting for the other steps under way");
  stepsChanged_.wait(hold, [&] { return saveSteps_.load() == 0; });
  hold.unlock();
  removeArmedFiles();
  try {
    signalled();
  } catch (...) {
    // (What the test keeps of the moment; it finds it missing.)
  }
  hold.lock();
  ending_ = false;
  stepsChanged_.notify_all();
}

void MemoryFileSystem::signalDuringStep(std::function<void()> signalled) {
  const std::lock_guard<std::mutex> hold(stepLock_);
  signalled_ = std::move(signalled);
}

int MemoryFileSystem::mostOpenForWriting() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return mostOpenForWriting_;
}

std::size_t MemoryFileSystem::openHandles() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return files_.size() + folders_.size();
}

std::size_t MemoryFileSystem::mostOpenHandles() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return mostOpen_;
}

platform::Status MemoryFileSystem::roomForHandle() const {
  if (files_.size() + folders_.size() >= openLimit) {
    return failed(Failure::kNoResources);
  }
  return {};
}

std::uint64_t MemoryFileSystem::usedLocked() const {
  std::uint64_t total = 0;
  for (const auto& [number, node] : nodes_) {
    total += std::max<std::uint64_t>(node.data.size(), node.reserved);
  }
  return total;
}

std::uint64_t MemoryFileSystem::used() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return usedLocked();
}

void MemoryFileSystem::unlink(std::uint64_t folder, const std::string& name) {
  const auto at = nodes_.find(folder);
  if (at == nodes_.end()) {
    return;
  }
  const auto entry = at->second.entries.find(name);
  if (entry == at->second.entries.end()) {
    return;
  }
  const std::uint64_t node = entry->second;
  at->second.entries.erase(entry);
  --nodes_.at(node).links;
  release(node);
}

void MemoryFileSystem::release(std::uint64_t node) {
  const Node& n = nodes_.at(node);
  if (n.links <= 0 && n.opened <= 0) {
    nodes_.erase(node);
  }
}

platform::Entry MemoryFileSystem::entryFor(std::uint64_t node) const {
  Entry entry;
  const auto at = nodes_.find(node);
  if (at == nodes_.end()) {
    entry.kind = Entry::Kind::kNothing;
    return entry;
  }
  entry.kind = at->second.folder ? Entry::Kind::kFolder : Entry::Kind::kFile;
  entry.identity = {identityVolume(at->second), node};
  entry.size = at->second.data.size();
  if (windows_) {
    entry.mode = (at->second.readOnly ? kReadOnlyAttribute : 0) |
                 (at->second.hidden ? kHiddenAttribute : 0) |
                 (at->second.archive ? kArchiveAttribute : 0);
  } else {
    entry.mode = at->second.readOnly ? 0444 : 0644;
  }
  entry.modified = at->second.modified;
  entry.changed = at->second.changed;
  return entry;
}

platform::NativeFile MemoryFileSystem::openHandle(std::uint64_t node) {
  const NativeFile handle = nextHandle_++;
  files_[handle] = OpenFile{node, 0};
  ++nodes_.at(node).opened;
  mostOpen_ = std::max(mostOpen_, files_.size() + folders_.size());
  return handle;
}

platform::NativeFolder MemoryFileSystem::openFolderHandle(std::uint64_t node) {
  const NativeFolder folder = nextHandle_++;
  folders_[folder] = node;
  ++nodes_.at(node).opened;
  mostOpen_ = std::max(mostOpen_, files_.size() + folders_.size());
  return folder;
}

// ---- the calls ----

platform::Status MemoryFileSystem::openFolder(const std::string& path,
                                              NativeFolder& folder) noexcept {
  call("openFolder");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  const std::uint64_t node = resolve(path);
  if (node == 0 || !nodes_.at(node).folder) {
    return failed(Failure::kNotFound);
  }
  if (const Status free = roomForHandle(); !free.ok()) {
    return free;
  }
  folder = openFolderHandle(node);
  return {};
}

void MemoryFileSystem::closeFolder(NativeFolder folder) noexcept {
  const std::lock_guard<std::mutex> hold(mutex_);
  const auto at = folders_.find(folder);
  if (at != folders_.end()) {
    --nodes_.at(at->second).opened;
    release(at->second);
    folders_.erase(at);
  }
}

platform::Status MemoryFileSystem::openSubfolder(NativeFolder parent, const std::string& name,
                                                 NativeFolder& folder,
                                                 FileIdentity& identity) noexcept {
  call("openSubfolder");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  const std::uint64_t node = resolveIn(folders_.at(parent), name, false);
  if (node == 0) {
    return failed(Failure::kNotFound);
  }
  if (!nodes_.at(node).folder || !nodes_.at(node).linkTo.empty()) {
    return failed(Failure::kRefused);
  }
  if (const Status free = roomForHandle(); !free.ok()) {
    return free;
  }
  folder = openFolderHandle(node);
  identity = entryFor(node).identity;
  return {};
}

platform::Status MemoryFileSystem::makeFolder(NativeFolder parent,
                                              const std::string& name) noexcept {
  call("makeFolder");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  Node& folder = nodes_.at(folders_.at(parent));
  if (const Status status = newNameIn(folder, name); !status.ok()) {
    return status;
  }
  const std::uint64_t node = newNode(true);
  nodes_.at(node).links = 1;
  nodes_.at(node).volume = folder.volume;
  nodes_.at(folders_.at(parent)).entries[name] = node;
  return {};
}

platform::Status MemoryFileSystem::removeEmptyFolder(NativeFolder parent,
                                                     const std::string& name) noexcept {
  call("removeEmptyFolder");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  const std::uint64_t node = resolveIn(folders_.at(parent), name, false);
  if (node == 0) {
    return failed(Failure::kNotFound);
  }
  if (!nodes_.at(node).folder || !nodes_.at(node).entries.empty()) {
    return failed(Failure::kOther);
  }
  unlink(folders_.at(parent), name);
  return {};
}

platform::Entry MemoryFileSystem::lookAtUnfollowed(NativeFolder folder,
                                                   const std::string& name) noexcept {
  call("lookAtUnfollowed");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return {};  // a process that was killed makes no more calls
  }
  const std::uint64_t entry = resolveIn(folders_.at(folder), name, false);
  if (entry != 0 && !nodes_.at(entry).linkTo.empty()) {
    Entry link;
    link.kind = Entry::Kind::kOther;
    return link;
  }
  return entryFor(entry);
}

platform::Entry MemoryFileSystem::lookAt(NativeFolder folder, const std::string& name) noexcept {
  call("lookAt");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return {};  // a process that was killed makes no more calls
  }
  const std::uint64_t base = folders_.at(folder);
  const std::uint64_t entry = resolveIn(base, name, false);
  if (entry == 0) {
    return entryFor(0);
  }
  if (!nodes_.at(entry).linkTo.empty()) {
    const std::uint64_t target = resolveIn(base, name, true);
    if (target == 0) {
      Entry dangling;
      dangling.kind = Entry::Kind::kDanglingLink;
      return dangling;
    }
    return entryFor(target);
  }
  return entryFor(entry);
}

bool MemoryFileSystem::mayWrite(NativeFolder, const std::string&, const Entry& entry) noexcept {
  if (windows_) {
    return (entry.mode & kReadOnlyAttribute) == 0;
  }
  return (entry.mode & 0200) != 0;
}

platform::Status MemoryFileSystem::rename(NativeFolder folder, const std::string& from,
                                          const std::string& to, bool replace,
                                          FileIdentity&) noexcept {
  call("rename");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  if (windows_) {
    // A rename by name opens the file, and the file it replaces, first.
    const std::uint64_t base = folders_.at(folder);
    for (const std::string* name : {&from, &to}) {
      if (const std::uint64_t node = resolveIn(base, *name, false);
          node != 0 && sharedWithNoOne(node)) {
        return failed(Failure::kOther);  // a sharing violation
      }
    }
  }
  return renameLocked(folder, from, to, replace);
}

platform::Status MemoryFileSystem::renameLocked(NativeFolder folder, const std::string& from,
                                                const std::string& to, bool replace) {
  Node& base = nodes_.at(folders_.at(folder));
  const auto source = base.entries.find(from);
  if (source == base.entries.end()) {
    return failed(Failure::kNotFound);
  }
  if (!replace && !renamesWithoutReplacing) {
    return failed(Failure::kUnsupported);
  }
  if (from == to) {
    return {};
  }
  const auto target = base.entries.find(to);
  if (target != base.entries.end()) {
    if (!replace) {
      return failed(Failure::kNameTaken);
    }
    if (int busy = busyRenames.load();
        busy > 0 && busyRenames.compare_exchange_strong(busy, busy - 1)) {
      return failed(Failure::kRefused);
    }
  }
  const std::uint64_t node = source->second;
  base.entries.erase(source);
  if (target != base.entries.end()) {
    const std::uint64_t old = target->second;
    base.entries.erase(target);
    --nodes_.at(old).links;
    release(old);
  }
  base.entries[to] = node;
  nodes_.at(node).changed = clock_ += 1000;
  return {};
}

platform::Status MemoryFileSystem::remove(NativeFolder folder, const std::string& name) noexcept {
  call("remove");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  const std::uint64_t base = folders_.at(folder);
  if (nodes_.at(base).entries.count(name) == 0) {
    return failed(Failure::kNotFound);
  }
  if (windows_ && sharedWithNoOne(nodes_.at(base).entries.at(name))) {
    return failed(Failure::kOther);  // a sharing violation
  }
  unlink(base, name);
  return {};
}

platform::Status MemoryFileSystem::takeAttributes(NativeFolder folder, const std::string& name,
                                                  const Entry&, const Entry* replaced) noexcept {
  call("takeAttributes");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  const std::uint64_t node = resolveIn(folders_.at(folder), name);
  if (node == 0) {
    return failed(Failure::kNotFound);
  }
  if (windows_) {
    // The attributes are set whole (SetFileAttributesW), which needs no
    // share of the file: what the replaced file passes on, or nothing, and
    // archive. Read-only goes.
    const std::uint32_t kept = replaced != nullptr ? replaced->mode & kKeptAttributes : 0;
    Node& file = nodes_.at(node);
    file.readOnly = false;
    file.hidden = (kept & kHiddenAttribute) != 0;
    file.archive = true;
    return {};
  }
  if (replaced != nullptr) {
    nodes_.at(node).readOnly = (replaced->mode & 0200) == 0;
  }
  return {};
}

platform::Status MemoryFileSystem::openForReading(const std::string& path, NativeFile& file,
                                                  Entry& entry) noexcept {
  call("openForReading");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  return openForReadingLocked(resolve(path), file, entry);
}

platform::Status MemoryFileSystem::openForReadingLocked(std::uint64_t node, NativeFile& file,
                                                        Entry& entry) {
  if (node == 0) {
    return failed(Failure::kNotFound);
  }
  if (windows_ && sharedWithNoOne(node)) {
    return failed(Failure::kOther);  // a sharing violation
  }
  if (const Status free = roomForHandle(); !free.ok()) {
    return free;
  }
  file = openHandle(node);
  entry = entryFor(node);
  return {};
}

platform::Status MemoryFileSystem::openForReadingIn(NativeFolder folder, const std::string& name,
                                                    NativeFile& file, Entry& entry) noexcept {
  call("openForReadingIn");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  return openForReadingLocked(resolveIn(folders_.at(folder), name), file, entry);
}

std::uint64_t MemoryFileSystem::matchedFile(std::uint64_t folder, const std::string& name,
                                            std::string_view namePattern) const {
  if (name.empty() || name[0] == '.' || !wildcardMatch(namePattern, name)) {
    return 0;
  }
  const std::uint64_t target = resolveIn(folder, name);
  return target != 0 && !nodes_.at(target).folder && !nodes_.at(target).hidden ? target : 0;
}

platform::Status MemoryFileSystem::listFolder(NativeFolder folder, std::string_view namePattern,
                                              platform::FolderListing& listing) noexcept {
  call("listFolder");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  const std::uint64_t base = folders_.at(folder);
  const auto at = nodes_.find(base);
  if (at == nodes_.end()) {
    return failed(Failure::kNotFound);
  }
  if (unlistable_.count(base) != 0) {
    listing.begun = failingPartWay_.count(base) != 0;
    return failed(Failure::kOther);
  }
  listing.begun = true;
  // The names come sorted, as a listing of the system's is.
  try {
    for (const auto& [name, node] : at->second.entries) {
      if (name.empty() || name[0] == '.') {
        continue;
      }
      const Node& entry = nodes_.at(node);
      if (entry.linkTo.empty() && entry.folder) {
        listing.folders.push_back(name);
      } else if (const std::uint64_t file = matchedFile(base, name, namePattern)) {
        listing.files.push_back(name);
        listing.fileIdentities.push_back(entryFor(file).identity);
      }
    }
  } catch (const std::bad_alloc&) {
    return failed(Failure::kNoResources);
  }
  return {};
}

namespace {

// The names that a search of the file system in memory found, all at once.
class ListedFiles final : public platform::FileSearch {
 public:
  void add(std::string name, platform::FileIdentity identity) {
    names_.push_back(std::move(name));
    identities_.push_back(identity);
  }
  // The listing failed after it began: no name is given.
  void fail(platform::Status failure) {
    names_.clear();
    identities_.clear();
    failure_ = failure;
  }
  bool next(std::string& name) override {
    if (next_ >= names_.size()) {
      return false;
    }
    name = names_[next_];  // passed only once copied, as the system's search does
    ++next_;
    return true;
  }

 private:
  std::vector<std::string> names_;
  std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<platform::FileSearch> MemoryFileSystem::searchFiles(const std::string& pattern) {
  call("searchFiles");
  auto found = std::make_unique<ListedFiles>();
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return found;  // a process that was killed makes no more calls
  }
  const std::size_t slash = pattern.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
  const std::string namePattern = pattern.substr(folder.size());
  if (namePattern.empty()) {
    return found;
  }
  const auto isFile = [&](std::uint64_t node) { return node != 0 && !nodes_.at(node).folder; };
  if (namePattern.find_first_of("*?") == std::string::npos) {
    // One file, which needs no right to list the folder.
    const std::uint64_t node = resolve(pattern);
    if (namePattern[0] != '.' && isFile(node)) {
      found->add(namePattern, entryFor(node).identity);
    }
    return found;
  }
  const std::uint64_t base = resolve(folder);
  if (base == 0 || !nodes_.at(base).folder || unlistable_.count(base) != 0) {
    if (failingPartWay_.count(base) != 0) {
      found->fail(failed(Failure::kOther));
    }
    return found;  // matches nothing
  }
  // Sorted, as the system's search gives them on POSIX.
  for (const auto& [name, node] : nodes_.at(base).entries) {
    if (const std::uint64_t file = matchedFile(base, name, namePattern)) {
      found->add(name, entryFor(file).identity);
    }
  }
  return found;
}

platform::Status MemoryFileSystem::openForWriting(NativeFolder folder, const std::string& name,
                                                  NativeFile& file, Entry& entry) noexcept {
  call("openForWriting");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  const std::uint64_t node = resolveIn(folders_.at(folder), name);
  if (node == 0) {
    return failed(Failure::kNotFound);
  }
  if (nodes_.at(node).readOnly) {
    return failed(Failure::kRefused);
  }
  if (windows_ && sharedWithNoOne(node)) {
    return failed(Failure::kOther);  // a sharing violation
  }
  if (const Status free = roomForHandle(); !free.ok()) {
    return free;
  }
  file = openHandle(node);
  files_.at(file).forWriting = true;
  mostOpenForWriting_ = std::max(mostOpenForWriting_, ++openForWriting_);
  entry = entryFor(node);
  return {};
}

platform::Status MemoryFileSystem::newNameIn(const Node& folder, const std::string& name) const {
  if (folder.entries.count(name) != 0) {
    return failed(Failure::kNameTaken);
  }
  // A folder that was removed, and is still open, takes nothing new.
  if (folder.links <= 0) {
    return failed(Failure::kNotFound);
  }
  if (folder.refusesNewFiles) {
    return failed(Failure::kRefused);
  }
  return {};
}

platform::Status MemoryFileSystem::createUnnamed(NativeFolder folder, NativeFile& file) noexcept {
  call("createUnnamed");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  if (!unnamedFiles) {
    return failed(Failure::kUnsupported);
  }
  const Node& base = nodes_.at(folders_.at(folder));
  if (base.links <= 0) {
    return failed(Failure::kNotFound);
  }
  if (base.refusesNewFiles) {
    return failed(Failure::kRefused);
  }
  if (const Status free = roomForHandle(); !free.ok()) {
    return free;
  }
  const std::uint64_t node = newNode(false);
  nodes_.at(node).volume = base.volume;
  file = openHandle(node);
  return {};
}

platform::Status MemoryFileSystem::createTemporary(NativeFolder folder, const std::string& name,
                                                   NativeFile& file) noexcept {
  call("createTemporary");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  Node& base = nodes_.at(folders_.at(folder));
  if (const Status refused = newNameIn(base, name); !refused.ok()) {
    return refused;
  }
  if (const Status free = roomForHandle(); !free.ok()) {
    return free;
  }
  const std::uint64_t node = newNode(false);
  nodes_.at(node).links = 1;
  nodes_.at(node).volume = base.volume;
  base.entries[name] = node;
  file = openHandle(node);
  if (windows_) {
    // Hidden, and marked for deletion in the same step; its handle shares
    // nothing.
    nodes_.at(node).hidden = true;
    nodes_.at(node).marked = true;
    files_.at(file).sharesNothing = true;
  }
  return {};
}

platform::Status MemoryFileSystem::linkUnnamed(NativeFile file, NativeFolder folder,
                                               const std::string& name) noexcept {
  call("linkUnnamed");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  Node& base = nodes_.at(folders_.at(folder));
  if (const Status refused = newNameIn(base, name); !refused.ok()) {
    return refused;
  }
  const std::uint64_t node = files_.at(file).node;
  if (nodes_.at(node).volume != base.volume) {
    return failed(Failure::kOtherVolume);
  }
  base.entries[name] = node;
  ++nodes_.at(node).links;
  return {};
}

platform::Status MemoryFileSystem::keepWhenClosed(NativeFile file) noexcept {
  call("keepWhenClosed");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  nodes_.at(files_.at(file).node).marked = false;
  return {};
}

platform::Status MemoryFileSystem::renameOpen(NativeFile file, NativeFolder folder,
                                              const std::string& from, const std::string& to,
                                              FileIdentity&) noexcept {
  call("renameOpen");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  if (resolveIn(folders_.at(folder), from, false) != files_.at(file).node) {
    return failed(Failure::kNotFound);  // the open file's own entry, not another of that name
  }
  return renameLocked(folder, from, to, false);
}

platform::Status MemoryFileSystem::takeAttributesOf(NativeFile file, const Entry&) noexcept {
  call("takeAttributesOf");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  if (windows_) {
    // What a new file gets by name (takeAttributes), on the handle.
    Node& node = nodes_.at(files_.at(file).node);
    node.readOnly = false;
    node.hidden = false;
    node.archive = true;
  }
  return {};  // by POSIX rules a new file keeps what it was made with
}

platform::Entry MemoryFileSystem::describe(NativeFile file) noexcept {
  call("describe");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return {};  // a process that was killed makes no more calls
  }
  return entryFor(files_.at(file).node);
}

platform::IoResult MemoryFileSystem::readAt(NativeFile file, void* buffer, std::size_t count,
                                            std::uint64_t offset) noexcept {
  call("readAt");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return {0, failed(Failure::kOther)};  // a process that was killed makes no more calls
  }
  const Bytes& data = nodes_.at(files_.at(file).node).data;
  if (offset >= data.size()) {
    return {};
  }
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, data.size() - offset));
  std::memcpy(buffer, data.data() + offset, n);
  return {n, {}};
}

platform::IoResult MemoryFileSystem::writeGather(NativeFile file,
                                                 std::span<const ConstBytes> pieces,
                                                 std::optional<std::uint64_t> offset) noexcept {
  call("writeGather");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return {0, failed(Failure::kOther)};  // a process that was killed makes no more calls
  }
  OpenFile& open = files_.at(file);
  Node& node = nodes_.at(open.node);
  Bytes& data = node.data;
  std::uint64_t at = offset.value_or(open.position);
  const std::uint64_t used = usedLocked();
  std::uint64_t grown = 0;
  std::size_t written = 0;
  for (const ConstBytes& piece : pieces) {
    for (const std::uint8_t byte : piece) {
      if (at >= data.size()) {
        // Room set aside for the file is taken already.
        const std::uint64_t taken = std::max<std::uint64_t>(data.size(), node.reserved);
        const std::uint64_t more = std::max<std::uint64_t>(at + 1, node.reserved) - taken;
        if (used + grown + more > room) {
          break;
        }
        grown += more;
        data.resize(static_cast<std::size_t>(at + 1));
      }
      data[static_cast<std::size_t>(at++)] = byte;
      ++written;
    }
  }
  if (!offset) {
    open.position = at;
  }
  changedData(nodes_.at(open.node));
  if (written == 0) {
    return {0, failed(Failure::kNoRoom)};
  }
  return {written, {}};
}

platform::Status MemoryFileSystem::setLength(NativeFile file, std::uint64_t length) noexcept {
  call("setLength");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  Node& node = nodes_.at(files_.at(file).node);
  const std::uint64_t taken = std::max<std::uint64_t>(node.data.size(), node.reserved);
  if (length > taken && usedLocked() + (length - taken) > room) {
    return failed(Failure::kNoRoom);
  }
  node.data.resize(static_cast<std::size_t>(length));
  changedData(node);
  return {};
}

platform::Status MemoryFileSystem::reserveRoom(NativeFile file, std::uint64_t length) noexcept {
  call("reserveRoom");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  Node& node = nodes_.at(files_.at(file).node);
  const std::uint64_t taken = std::max<std::uint64_t>(node.data.size(), node.reserved);
  if (length > taken) {
    if (usedLocked() + (length - taken) > room) {
      return failed(Failure::kNoRoom);
    }
    node.reserved = length;
  }
  return {};
}

platform::Status MemoryFileSystem::setModified(NativeFile file, std::int64_t modified) noexcept {
  call("setModified");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  Node& node = nodes_.at(files_.at(file).node);
  node.modified = keptAsOn(node.volume, modified);
  node.changed = clock_ += 1000;
  return {};
}

std::int64_t MemoryFileSystem::modifiedOf(const std::string& path) {
  const std::lock_guard<std::mutex> hold(mutex_);
  return nodes_.at(resolve(path)).modified;
}

void MemoryFileSystem::setModifiedOf(const std::string& path, std::int64_t modified) {
  const std::lock_guard<std::mutex> hold(mutex_);
  Node& node = nodes_.at(resolve(path));
  node.modified = keptAsOn(node.volume, modified);
  node.changed = clock_ += 1000;
}

void MemoryFileSystem::keepTimesAt(const std::string& folder, std::int64_t step, bool roundsUp) {
  const std::lock_guard<std::mutex> hold(mutex_);
  grains_[nodes_.at(resolve(folder)).volume] = {step, roundsUp};
}

void MemoryFileSystem::changedData(Node& node) {
  node.modified = keptAsOn(node.volume, clock_ += 1000);
  node.changed = clock_;
}

std::int64_t MemoryFileSystem::keptAsOn(int volume, std::int64_t time) const {
  const auto grain = grains_.find(volume);
  if (grain == grains_.end()) {
    return time;
  }
  const auto [step, roundsUp] = grain->second;
  std::int64_t below = time % step;
  if (below < 0) {
    below += step;
  }
  return below == 0 ? time : time - below + (roundsUp ? step : 0);
}

platform::Status MemoryFileSystem::waitForTurn(NativeFile) noexcept {
  call("waitForTurn");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return failed(Failure::kOther);  // a process that was killed makes no more calls
  }
  return {};
}

bool MemoryFileSystem::close(NativeFile file) noexcept {
  call("close");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return false;  // a process that was killed makes no more calls
  }
  const auto at = files_.find(file);
  if (at == files_.end()) {
    return false;
  }
  const std::uint64_t node = at->second.node;
  if (at->second.forWriting) {
    --openForWriting_;
  }
  files_.erase(at);
  if (--nodes_.at(node).opened == 0) {
    nodes_.at(node).reserved = 0;  // what was set aside and not written goes
    if (nodes_.at(node).marked) {
      unlinkEverywhere(node);  // the system deletes it, under the name it has now
      return !failCloses;
    }
  }
  release(node);
  return !failCloses;
}

int MemoryFileSystem::armRemoval(NativeFolder folder, const std::string& name) noexcept {
  call("armRemoval");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_ || windows_) {
    return -1;  // (by Windows' rules the system removes a save's files)
  }
  const int slot = nextSlot_++;
  armed_[slot] = {folders_.at(folder), name, false};
  return slot;
}

int MemoryFileSystem::armFolderRemoval(NativeFolder parent, const std::string& name) noexcept {
  call("armFolderRemoval");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_ || windows_) {
    return -1;  // (by Windows' rules nothing is armed)
  }
  const int slot = nextSlot_++;
  armed_[slot] = {folders_.at(parent), name, true};
  return slot;
}

void MemoryFileSystem::disarmRemoval(int slot) noexcept {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (!killed_) {
    armed_.erase(slot);
  }
}

void MemoryFileSystem::unlinkEverywhere(std::uint64_t node) {
  std::vector<std::pair<std::uint64_t, std::string>> names;
  for (const auto& [number, folder] : nodes_) {
    for (const auto& [name, entry] : folder.entries) {
      if (entry == node) {
        names.emplace_back(number, name);
      }
    }
  }
  for (const auto& [folder, name] : names) {
    unlink(folder, name);
  }
  if (nodes_.count(node) != 0) {
    release(node);
  }
}

bool MemoryFileSystem::sharedWithNoOne(std::uint64_t node) const {
  return std::any_of(files_.begin(), files_.end(), [&](const auto& open) {
    return open.second.node == node && open.second.sharesNothing;
  });
}

void MemoryFileSystem::kill() {
  noteCall("kill");
  const std::lock_guard<std::mutex> hold(mutex_);
  if (killed_) {
    return;
  }
  killed_ = true;
  // The handles close as the process goes: a marked file is deleted with
  // its last one, an unnamed or removed file goes, and nothing else.
  std::vector<std::uint64_t> marked;
  for (const auto& [handle, open] : files_) {
    if (nodes_.at(open.node).marked) {
      marked.push_back(open.node);
    }
  }
  for (const auto& [handle, open] : files_) {
    --nodes_.at(open.node).opened;
    nodes_.at(open.node).reserved = 0;
  }
  for (const auto& [handle, folder] : folders_) {
    --nodes_.at(folder).opened;
  }
  std::vector<std::uint64_t> held;
  for (const auto& [handle, open] : files_) {
    held.push_back(open.node);
  }
  for (const auto& [handle, folder] : folders_) {
    held.push_back(folder);
  }
  files_.clear();
  folders_.clear();
  openForWriting_ = 0;
  for (const std::uint64_t node : marked) {
    if (nodes_.count(node) != 0) {
      unlinkEverywhere(node);
    }
  }
  for (const std::uint64_t node : held) {
    if (nodes_.count(node) != 0) {
      release(node);
    }
  }
}

bool MemoryFileSystem::killed() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return killed_;
}

}  // namespace talvor::test
