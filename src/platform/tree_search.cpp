// The walk through a tree of folders, the same on every platform over
// listFolder(), which each platform's file implements.
#include <algorithm>
#include <utility>

#include "common/errors.h"
#include "platform/platform.h"

namespace talvor::platform {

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

TreeSearch::TreeSearch(std::string root, std::string namePattern, char separator,
                       FileIdentity passedOver)
    : root_(std::move(root)), namePattern_(std::move(namePattern)), separator_(separator) {
  if (passedOver != FileIdentity{}) {
    passedOver_.push_back(passedOver);
  }
}

bool TreeSearch::enter(std::string relative) {
  Level level;
  const bool isRoot = relative.empty();
  switch (listFolder(root_ + relative, namePattern_, isRoot, passedOver_, level.listing)) {
    case ListingResult::kListed:
      break;
    case ListingResult::kPassedOver:
      return false;
    case ListingResult::kFailed:
      if (isRoot) {
        return false;  // matches nothing, as a search in one folder
      }
      relative.pop_back();
      throw cannotOpenFile(root_ + relative);
  }
  level.relative = std::move(relative);
  listed_.insert(listed_.end(), level.listing.fileIdentities.begin(),
                 level.listing.fileIdentities.end());
  level.listing.fileIdentities = {};
  passedOver_.push_back(level.listing.identity);
  levels_.push_back(std::move(level));
  return true;
}

bool TreeSearch::next(std::string& relative) {
  if (!started_) {
    started_ = true;
    // The root is listed even where it is the output folder: outputs
    // beside their inputs.
    const std::vector<FileIdentity> outputFolder = std::exchange(passedOver_, {});
    const bool entered = enter("");
    passedOver_.insert(passedOver_.begin(), outputFolder.begin(), outputFolder.end());
    if (!entered) {
      return false;
    }
  }
  while (!levels_.empty()) {
    Level& level = levels_.back();
    if (level.file < level.listing.files.size()) {
      relative = level.relative + level.listing.files[level.file++];
      return true;
    }
    level.listing.files = {};
    if (level.folder < level.listing.folders.size()) {
      std::string below = level.relative + level.listing.folders[level.folder++] + separator_;
      enter(std::move(below));
      continue;
    }
    levels_.pop_back();
    passedOver_.pop_back();
  }
  return false;
}

std::vector<FileIdentity> TreeSearch::takeListedIdentities() {
  return std::exchange(listed_, {});
}

}  // namespace talvor::platform
