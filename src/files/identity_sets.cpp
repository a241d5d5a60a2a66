/*
 * Turns each file identity into a group number and a 32-bit low half, and builds both the fixed
 * set and the growing map on that pair. Adding an identity goes through numberOf(), which may
 * create a group; looking one up goes through find(), which creates nothing, so an unknown group
 * answers at once. The map keeps its items in order of arrival and finds them through a separate
 * table of slots, which can be rebuilt from the items alone. The number coding at the end serves
 * PlacedNames, whose reads must follow the order of its writes.
 */
#include "files/identity_sets.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "common/errors.h"

namespace talvor::files {
namespace {

using detail::kMostNumbers;

// Spreads (group, low) over the bits of a slot number; the top bits are
// taken, which multiplication mixes best.
std::uint64_t mix(std::uint32_t group, std::uint32_t low) noexcept {
  // A product's low bits depend only on the low bits of its input, while the high ones take in
  // carries from all of them.
  return (std::uint64_t{group} << 32 | low) * 0x9E3779B97F4A7C15u;
}

}  // namespace

// ---- groups ----

std::uint32_t IdentityGroups::numberOf(const FileIdentity& identity) {
  const Key key = keyOf(identity);
  if (const auto found = numbers_.find(key); found != numbers_.end()) {
    return found->second;
  }
  if (numbers_.size() >= kMostNumbers) {
    throw outOfMemory();
  }
  // Numbers run 0, 1, 2 without gaps, so IdentityList can use them as indexes into its vectors.
  const auto number = static_cast<std::uint32_t>(numbers_.size());
  numbers_.emplace(key, number);
  return number;
}

std::optional<std::uint32_t> IdentityGroups::find(const FileIdentity& identity) const {
  if (const auto found = numbers_.find(keyOf(identity)); found != numbers_.end()) {
    return found->second;
  }
  return std::nullopt;
}

// ---- a set made once ----

IdentityList::IdentityList(std::span<const FileIdentity> identities) {
  // How many of each group, then where each group's stretch starts, then
  // the low halves in their stretches: no copy of the identities themselves.
  std::vector<std::size_t> counts;
  for (const FileIdentity& identity : identities) {
    const std::uint32_t group = groups_.numberOf(identity);
    // A number equal to the size can only be a group just met, as numbering began at 0 with this
    // list.
    if (group == counts.size()) {
      counts.push_back(0);
    }
    ++counts[group];
  }
  ranges_.resize(counts.size());
  std::size_t next = 0;
  for (std::size_t group = 0; group < counts.size(); ++group) {
    // `end` starts at `begin` and serves as the write position below: counts of 2 and 1 give {0,0}
    // and {2,2}, which end as {0,2} and {2,3}.
    ranges_[group] = {next, next};
    next += counts[group];
  }
  lows_.resize(identities.size());
  for (const FileIdentity& identity : identities) {
    Range& range = ranges_[*groups_.find(identity)];
    lows_[range.end++] = IdentityGroups::lowHalf(identity);
  }
  for (const Range& range : ranges_) {
    // contains() searches by halves, so each stretch must be in order; duplicates stay in and do
    // no harm.
    std::sort(lows_.begin() + static_cast<std::ptrdiff_t>(range.begin),
              lows_.begin() + static_cast<std::ptrdiff_t>(range.end));
  }
}

bool IdentityList::contains(const FileIdentity& identity) const {
  const std::optional<std::uint32_t> group = groups_.find(identity);
  if (!group) {
    return false;
  }
  const Range& range = ranges_[*group];
  return std::binary_search(lows_.begin() + static_cast<std::ptrdiff_t>(range.begin),
                            lows_.begin() + static_cast<std::ptrdiff_t>(range.end),
                            IdentityGroups::lowHalf(identity));
}

// ---- a map that grows ----

std::size_t IdentityMap::slotFor(const std::vector<std::uint32_t>& slots, std::uint32_t group,
                                 std::uint32_t low) const noexcept {
  const std::size_t mask = slots.size() - 1;
  const int bits = std::countr_zero(slots.size());
  // With 16 slots, `bits` is 4 and the top 4 bits of the product give a slot from 0 to 15.
  auto slot = static_cast<std::size_t>(mix(group, low) >> (64 - bits)) & mask;
  // Ends because growIndexFor() keeps a quarter of the slots empty; a full table without the item
  // would loop forever.
  for (;; slot = (slot + 1) & mask) {
    const std::uint32_t held = slots[slot];
    if (held == 0) {
      return slot;
    }
    const Item& item = entries_[held - 1];
    if (item.low == low && item.group == group) {
      return slot;
    }
  }
}

void IdentityMap::set(const FileIdentity& identity, std::uint32_t value) {
  const std::uint32_t group = groups_.numberOf(identity);
  const std::uint32_t low = IdentityGroups::lowHalf(identity);
  if (!slots_.empty()) {
    const std::size_t slot = slotFor(slots_, group, low);
    if (slots_[slot] != 0) {
      entries_[slots_[slot] - 1].value = value;
      return;
    }
  }
  if (entries_.size() >= kMostNumbers) {
    throw outOfMemory();
  }
  // At most three quarters full once the item is in.
  growIndexFor(entries_.size() + 1);
  // The slot is written last, so if adding the item throws, no slot points to a missing entry. It
  // is looked up afresh because growing moves the slots.
  entries_.push_back({low, group, value});
  slots_[slotFor(slots_, group, low)] = static_cast<std::uint32_t>(entries_.size());
}

void IdentityMap::makeRoomFor(const FileIdentity& identity) {
  // Numbering the group here spares the set() that follows an allocation in the map of groups.
  const std::uint32_t group = groups_.numberOf(identity);
  if (!slots_.empty() && slots_[slotFor(slots_, group, IdentityGroups::lowHalf(identity))] != 0) {
    return;  // its value is set in place
  }
  if (entries_.size() >= kMostNumbers) {
    throw outOfMemory();
  }
  growIndexFor(entries_.size() + 1);
  entries_.reserve(entries_.size() + 1);
}

void IdentityMap::growIndexFor(std::size_t count) {
  // 16 slots serve 12 entries; the 13th doubles them to 32. One doubling is enough, as callers ask
  // for one entry more at a time.
  if (count <= slots_.size() / 4 * 3) {
    return;
  }
  const std::size_t size = slots_.empty() ? 16 : slots_.size() * 2;
  std::vector<std::uint32_t> bigger(size, 0);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    bigger[slotFor(bigger, entries_[i].group, entries_[i].low)] = static_cast<std::uint32_t>(i + 1);
  }
  slots_.swap(bigger);
}

std::optional<std::uint32_t> IdentityMap::find(const FileIdentity& identity) const {
  if (slots_.empty()) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> group = groups_.find(identity);
  if (!group) {
    return std::nullopt;
  }
  const std::uint32_t held = slots_[slotFor(slots_, *group, IdentityGroups::lowHalf(identity))];
  if (held == 0) {
    return std::nullopt;
  }
  return entries_[held - 1].value;
}

// ---- places ----

void detail::appendNumber(ChunkedSequence<char, 65536>& bytes, std::uint64_t value) {
  // 300 is written as 0xAC (its low 7 bits, 44, with the top bit set), then 0x02.
  while (value >= 0x80) {
    bytes.push_back(static_cast<char>(0x80 | (value & 0x7F)));
    value >>= 7;
  }
  bytes.push_back(static_cast<char>(value));
}

std::uint64_t detail::readNumber(const ChunkedSequence<char, 65536>& bytes,
                                 std::size_t& at) noexcept {
  // 0xAC and 0x02 give 44 + (2 << 7) = 300. `at` must be where a number starts, since nothing here
  // checks the end of the bytes.
  std::uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) {
      return value;
    }
  }
}

}  // namespace talvor::files
