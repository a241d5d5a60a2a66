// Compact sets and maps of file identities, and the places of a run's
// outputs: a run may list and save a million files, and a node-based
// container spends some 100 bytes on each of them, names apart.
//
// An identity takes 8 bytes here, not 16: the files of a run mostly share
// their volume and the high half of their index, so an identity is kept as
// the number of its group (the volume and the high half) and the low half.
#ifndef TALVOR_FILES_IDENTITY_SETS_H_
#define TALVOR_FILES_IDENTITY_SETS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "platform/file_system.h"

namespace talvor::files {

// The file system's own terms, as this layer uses them.
using platform::Entry;
using platform::Failure;
using platform::FileIdentity;
using platform::FileSystem;
using platform::FolderListing;
using platform::IoResult;
using platform::kNoHandle;
using platform::NativeFile;
using platform::NativeFolder;
using platform::Status;

// A sequence that grows by chunks of `kPerChunk` items, never moved once
// made: growing a run-long record as one buffer would leave the old buffers
// behind in the heap, where the allocator keeps them.
template <typename T, std::size_t kPerChunk>
class ChunkedSequence {
 public:
  void push_back(const T& item) {
    if (size_ == chunks_.size() * kPerChunk) {
      chunks_.push_back(std::make_unique<T[]>(kPerChunk));
    }
    chunks_[size_ / kPerChunk][size_ % kPerChunk] = item;
    ++size_;
  }
  // Makes room for `count` items in all, so that pushing them allocates
  // nothing.
  void reserve(std::size_t count) {
    while (chunks_.size() * kPerChunk < count) {
      chunks_.push_back(std::make_unique<T[]>(kPerChunk));
    }
  }
  // Drops the last items, down to `size`.
  void shrink(std::size_t size) noexcept { size_ = std::min(size, size_); }
  T& operator[](std::size_t i) noexcept { return chunks_[i / kPerChunk][i % kPerChunk]; }
  const T& operator[](std::size_t i) const noexcept {
    return chunks_[i / kPerChunk][i % kPerChunk];
  }
  std::size_t size() const noexcept { return size_; }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;
};

// The groups of identities that share a volume and the high half of the
// index, numbered in the order they are first met.
class IdentityGroups {
 public:
  // The number of the identity's group, which is made when new. Raises
  // EOutOfMemory when the numbers run out.
  std::uint32_t numberOf(const FileIdentity& identity);
  // The number of the identity's group, where it has one.
  std::optional<std::uint32_t> find(const FileIdentity& identity) const;

  static std::uint32_t lowHalf(const FileIdentity& identity) noexcept {
    return static_cast<std::uint32_t>(identity.index);
  }

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // the volume, the high half
  static Key keyOf(const FileIdentity& identity) noexcept {
    return {identity.volume, identity.index >> 32};
  }

  std::map<Key, std::uint32_t> numbers_;
};

// A set of identities made once, in 4 bytes each beside its groups: the low
// halves of each group's identities, sorted, one group after the other.
class IdentityList {
 public:
  IdentityList() = default;
  explicit IdentityList(std::span<const FileIdentity> identities);

  bool contains(const FileIdentity& identity) const;
  bool empty() const noexcept { return lows_.empty(); }

 private:
  struct Range {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  IdentityGroups groups_;
  std::vector<Range> ranges_;  // each group's stretch of lows_, by its number
  std::vector<std::uint32_t> lows_;
};

// A map from identities to 32-bit values that grows by one entry of 12 bytes
// for each identity, and an index of 4 bytes a slot (open addressing,
// at most three quarters full). Raises EOutOfMemory, or std::bad_alloc, and
// stays as it was, when it cannot grow.
class IdentityMap {
 public:
  // Sets the value of `identity`, which is added where it is new.
  void set(const FileIdentity& identity, std::uint32_t value);
  // Makes room for `identity`, so that setting its value next allocates
  // nothing and cannot fail. Raises as set() does.
  void makeRoomFor(const FileIdentity& identity);
  // The value of `identity`, where it has one.
  std::optional<std::uint32_t> find(const FileIdentity& identity) const;
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Item {
    std::uint32_t low;
    std::uint32_t group;
    std::uint32_t value;
  };

  // The slot that holds the item of (group, low), or the empty slot where it
  // would go, in `slots` (whose size is a power of two, and not full).
  std::size_t slotFor(const std::vector<std::uint32_t>& slots, std::uint32_t group,
                      std::uint32_t low) const noexcept;
  // Makes the index big enough for `count` entries, each one moved into
  // the bigger index made beside it, so that a failure leaves it as it was.
  void growIndexFor(std::size_t count);

  IdentityGroups groups_;
  ChunkedSequence<Item, 4096> entries_;  // in the order added
  std::vector<std::uint32_t> slots_;     // 0 for none, else the number of an entry + 1
};

// The places of a run's outputs: a folder and a name for each, stored one
// after the other in one buffer rather than as a string each, and reached
// by the number that add() gives. A folder's number and the name's length
// come first, in 7-bit groups (most take one byte each). The folders are
// not kept open: a place gives back its folder while it is open still.
template <typename Folder>
class PlacedNames {
 public:
  struct Place {
    std::shared_ptr<const Folder> folder;  // none once it is closed
    std::string name;
  };

  // Stores a place; raises EOutOfMemory when the numbers run out.
  std::uint32_t add(const std::shared_ptr<const Folder>& folder, std::string_view name);
  // Makes room for a place of a name `nameLength` bytes long, so that adding
  // it next allocates nothing and cannot fail.
  void makeRoom(std::size_t nameLength);
  Place at(std::uint32_t number) const;

 private:
  std::vector<std::weak_ptr<const Folder>> folders_;  // every folder named, in turn
  ChunkedSequence<char, 65536> bytes_;
};

namespace detail {
// Appends `value` in 7-bit groups, lowest first, the top bit of each byte
// telling that another follows.
void appendNumber(ChunkedSequence<char, 65536>& bytes, std::uint64_t value);
// Reads a number that appendNumber() wrote at `at`, and moves past it.
std::uint64_t readNumber(const ChunkedSequence<char, 65536>& bytes, std::size_t& at) noexcept;
// The most numbers that a record gives.
inline constexpr std::uint32_t kMostNumbers = 0xFFFFFFFEu;
}  // namespace detail

template <typename Folder>
std::uint32_t PlacedNames<Folder>::add(const std::shared_ptr<const Folder>& folder,
                                       std::string_view name) {
  // The folder named is mostly the latest: the few latest are looked at,
  // and a folder named again after them takes a number once more (a run
  // over a tree of a hundred thousand folders names each of them in turn).
  // The same folder is the same owner: a folder closed and another opened
  // at its address are two.
  const auto same = [&](const std::weak_ptr<const Folder>& known) {
    return !known.owner_before(folder) && !folder.owner_before(known);
  };
  constexpr std::size_t kLooked = 16;
  std::size_t folderNumber = folders_.size();
  const std::size_t oldest = folders_.size() > kLooked ? folders_.size() - kLooked : 0;
  for (std::size_t i = folders_.size(); i-- > oldest;) {
    if (same(folders_[i])) {
      folderNumber = i;
      break;
    }
  }
  const std::size_t start = bytes_.size();
  if (start > detail::kMostNumbers) {
    throw outOfMemory();
  }
  if (folderNumber == folders_.size()) {
    folders_.push_back(folder);
  }
  try {
    detail::appendNumber(bytes_, folderNumber);
    detail::appendNumber(bytes_, name.size());
    for (const char c : name) {
      bytes_.push_back(c);
    }
  } catch (...) {
    bytes_.shrink(start);
    throw;
  }
  return static_cast<std::uint32_t>(start);
}

template <typename Folder>
void PlacedNames<Folder>::makeRoom(std::size_t nameLength) {
  // A folder's number and a length take at most 10 bytes each.
  constexpr std::size_t kNumbers = 2 * 10;
  if (bytes_.size() > detail::kMostNumbers) {
    throw outOfMemory();
  }
  folders_.reserve(folders_.size() + 1);
  bytes_.reserve(bytes_.size() + kNumbers + nameLength);
}

template <typename Folder>
typename PlacedNames<Folder>::Place PlacedNames<Folder>::at(std::uint32_t number) const {
  std::size_t at = number;
  const std::uint64_t folder = detail::readNumber(bytes_, at);
  const std::uint64_t length = detail::readNumber(bytes_, at);
  Place place{folders_[static_cast<std::size_t>(folder)].lock(), {}};
  place.name.reserve(static_cast<std::size_t>(length));
  for (std::uint64_t i = 0; i < length; ++i) {
    place.name.push_back(bytes_[at++]);
  }
  return place;
}

}  // namespace talvor::files

#endif  // TALVOR_FILES_IDENTITY_SETS_H_
