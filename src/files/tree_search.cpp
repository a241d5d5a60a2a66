// The walk through a tree of folders, the same on every platform over the
// FileSystem interface.
#include <algorithm>
#include <utility>

#include "common/errors.h"
#include "files/tree_search.h"

namespace talvor::files {

std::optional<TreePattern> treePatternOf(std::string_view pattern, const PathStyle& style) {
  const std::size_t directoryLength = directoryPartLength(pattern, style);
  if (directoryLength < 3) {
    return std::nullopt;
  }
  // The directory part ends in "**" and a delimiter, and the "**" is a
  // whole name: at the start, or after another delimiter.
  const std::string_view directory = pattern.substr(0, directoryLength - 1);
  if (!directory.ends_with("**")) {
    return std::nullopt;
  }
  const std::size_t rootLength = directory.size() - 2;
  if (rootLength > 0 &&
      style.delimiters.find(directory[rootLength - 1]) == std::string_view::npos) {
    return std::nullopt;
  }
  return TreePattern{std::string(pattern.substr(0, rootLength)),
                     std::string(pattern.substr(directoryLength))};
}

TreeSearch::TreeSearch(FileSystem& files, std::string root, std::string namePattern, char separator,
                       FileIdentity passedOver)
    : files_(files),
      root_(std::move(root)),
      namePattern_(std::move(namePattern)),
      separator_(separator) {
  if (passedOver != FileIdentity{}) {
    passedOver_.push_back(passedOver);
  }
}

bool TreeSearch::enter(std::string relative, const std::string& name) {
  const bool isRoot = levels_.empty();
  // The folder that cannot be opened or listed: below the root, the run
  // fails as it would at the file in its place; for want of open files or
  // memory, a shortage, which a retry may overcome.
  // The root that cannot be opened or listed matches nothing, as a search
  // of one folder does, but not one whose listing fails after it began.
  const auto cannotOpen = [&](const Status& status, bool listingBegun = false) -> bool {
    if (isRoot && !listingBegun) {
      return false;
    }
    std::string path;
    if (isRoot) {
      failedFolder_ = folderOfDirectoryPart(root_, PathStyle{{&separator_, 1}, separator_});
      path = failedFolder_;
    } else {
      relative.pop_back();
      failedFolder_ = relative;
      path = root_ + relative;
    }
    EFOpenError error = cannotOpenFile(path);
    if (status.failure == Failure::kNoResources) {
      error.markShortage();
    }
    throw error;
  };
  Level level;
  NativeFolder handle = kNoHandle;
  FileIdentity identity;
  if (isRoot) {
    // The root is the one its path leads to, a link followed.
    if (const Status opened = files_.openFolder(root_, handle); !opened.ok()) {
      return cannotOpen(opened);
    }
    identity = files_.lookAtPath(root_).identity;
  } else if (const Status opened =
                 files_.openSubfolder(levels_.back().folder->handle(), name, handle, identity);
             !opened.ok()) {
    return cannotOpen(opened);
  }
  level.folder = std::make_shared<const OpenFolder>(files_, handle);
  if (std::find(passedOver_.begin(), passedOver_.end(), identity) != passedOver_.end()) {
    return false;
  }
  if (const Status listed = files_.listFolder(handle, namePattern_, level.listing); !listed.ok()) {
    return cannotOpen(listed, level.listing.begun);
  }
  level.relative = std::move(relative);
  listed_.insert(listed_.end(), level.listing.fileIdentities.begin(),
                 level.listing.fileIdentities.end());
  level.listing.fileIdentities = {};
  passedOver_.push_back(identity);
  levels_.push_back(std::move(level));
  return true;
}

bool TreeSearch::next(std::string& relative, InputName& input) {
  if (!started_) {
    started_ = true;
    // The root is listed even where it is the output folder: outputs
    // beside their inputs.
    const std::vector<FileIdentity> outputFolder = std::exchange(passedOver_, {});
    const bool entered = enter("", "");
    passedOver_.insert(passedOver_.begin(), outputFolder.begin(), outputFolder.end());
    if (!entered) {
      return false;
    }
  }
  while (!levels_.empty()) {
    Level& level = levels_.back();
    if (level.file < level.listing.files.size()) {
      std::string& name = level.listing.files[level.file++];
      relative = level.relative + name;
      input.folder = level.folder;
      input.name = std::move(name);
      return true;
    }
    level.listing.files = {};
    if (level.nextFolder < level.listing.folders.size()) {
      // Passed only once entered (or passed over): a folder that could not
      // be is tried again by the next call.
      const std::size_t at = levels_.size() - 1;  // `level` moves as one is entered
      const std::string name = level.listing.folders[level.nextFolder];
      enter(level.relative + name + separator_, name);
      ++levels_[at].nextFolder;
      continue;
    }
    levels_.pop_back();
    passedOver_.pop_back();
  }
  return false;
}

void TreeSearch::passOverFailedFolder() noexcept {
  if (!levels_.empty()) {
    ++levels_.back().nextFolder;
  }
}

std::vector<FileIdentity> TreeSearch::takeListedIdentities() {
  return std::exchange(listed_, {});
}

}  // namespace talvor::files
