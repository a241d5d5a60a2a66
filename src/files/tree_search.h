// The walk through a tree of folders, the program's own over the FileSystem
// interface, the same on every platform.
#ifndef TALVOR_FILES_TREE_SEARCH_H_
#define TALVOR_FILES_TREE_SEARCH_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/path_rules.h"
#include "files/files.h"
#include "platform/file_system.h"

namespace talvor::files {

// A search through a tree of folders over the file system: the pattern
// "<root>**<separator><name pattern>" gives the files that match the name
// pattern in the root and in every folder below it, at any depth: a
// folder's files first, in the order of the listing, then its folders in
// the same order, each one whole. Hidden folders, links to folders and
// `passedOver` (the output folder, so that a run never reads what it
// writes) are not entered, nor a folder that is already on the way down to
// it (a loop that a mount makes).
//
// The walk holds its folders: each one is opened by its name in the folder
// above (never through a symbolic link or a junction put in its place),
// and each file is handed out with the open folder it is in, so that it is
// opened by its name there. A tree's depth is bounded by the files the
// process may open alone, one for each folder on the way down. It holds the
// listings of the folders on the way to the current one alone.
class TreeSearch {
 public:
  TreeSearch(FileSystem& files, std::string root, std::string namePattern, char separator,
             FileIdentity passedOver);

  // The path of the next file relative to the root (its folders each
  // followed by the separator, then its name) and where it is, and true;
  // false when there is none left. Raises EFOpenError "Cannot open file
  // <folder>" for a folder below the root that cannot be opened or listed,
  // and for the root whose listing fails after it began (a root that cannot
  // be opened or listed at all matches nothing, as a FileSearch's folder).
  bool next(std::string& relative, InputName& input);
  // The identities of the files listed since the last call, where the
  // listings tell them (FolderListing::fileIdentities).
  std::vector<FileIdentity> takeListedIdentities();
  // After next() raised the failure of a folder: that folder's path
  // relative to the root (without a last separator; the root's own path
  // for the root, folderOfDirectoryPart()), and
  // passing it over, so that the next call goes on after it.
  const std::string& failedFolder() const noexcept { return failedFolder_; }
  void passOverFailedFolder() noexcept;
  // The folders it holds open: one for each on the way to the current one.
  std::size_t foldersOpen() const noexcept { return levels_.size(); }

 private:
  struct Level {
    std::string relative;  // the folder's path from the root, "" for the root
    std::shared_ptr<const OpenFolder> folder;
    FolderListing listing;
    std::size_t file = 0;        // the next of its files to give
    std::size_t nextFolder = 0;  // the next of its folders to enter
  };
  // Enters the folder at `relative`, `name` in the deepest level (the root
  // where there is none); false where it is passed over.
  bool enter(std::string relative, const std::string& name);

  FileSystem& files_;
  const std::string root_;
  const std::string namePattern_;
  const char separator_;
  std::vector<FileIdentity> passedOver_;  // the output folder, then the folders on the way
  std::vector<Level> levels_;
  std::vector<FileIdentity> listed_;
  std::string failedFolder_;
  bool started_ = false;
};

// Where `pattern` is a tree's ("<root>**<delimiter><name pattern>", the "**"
// a whole folder name), its root (empty or ending in a delimiter) and name
// pattern.
struct TreePattern {
  std::string root;
  std::string namePattern;
};
std::optional<TreePattern> treePatternOf(std::string_view pattern, const PathStyle& style);

}  // namespace talvor::files

#endif  // TALVOR_FILES_TREE_SEARCH_H_
