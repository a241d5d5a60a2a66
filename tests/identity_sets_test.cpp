// The compact sets and maps of identities that the record of a run's files
// keeps, against the plain containers they stand for.
#include "files/identity_sets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/random.h"

namespace talvor::files {
namespace {

constexpr std::uint64_t kHigh = std::uint64_t{1} << 32;

TEST(IdentityList, HoldsExactlyTheIdentitiesItWasMadeOf) {
  struct Case {
    std::string what;
    std::vector<FileIdentity> listed;
    std::vector<FileIdentity> absent;
  };
  const std::vector<Case> cases = {
      {"none", {}, {{0, 0}, {1, 2}}},
      {"one volume, unsorted, with a repeat",
       {{7, 30}, {7, 10}, {7, 20}, {7, 10}},
       {{7, 0}, {7, 15}, {7, 31}, {8, 10}}},
      {"the same low half under other high halves and volumes",
       {{1, 5}, {1, kHigh + 5}, {2, 5}, {1, 3 * kHigh + 9}},
       {{1, 2 * kHigh + 5}, {3, 5}, {2, kHigh + 5}, {1, 3 * kHigh + 5}, {0, 5}}},
      {"the largest numbers",
       {{UINT64_MAX, UINT64_MAX}, {0, 0}},
       {{UINT64_MAX, 0}, {0, UINT64_MAX}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const IdentityList list(c.listed);
    EXPECT_EQ(list.empty(), c.listed.empty());
    for (const FileIdentity& identity : c.listed) {
      EXPECT_TRUE(list.contains(identity)) << identity.volume << ":" << identity.index;
    }
    for (const FileIdentity& identity : c.absent) {
      EXPECT_FALSE(list.contains(identity)) << identity.volume << ":" << identity.index;
    }
  }
}

TEST(IdentityList, AgreesWithASetOverManyIdentities) {
  test::Random random(11);
  std::vector<FileIdentity> listed;
  std::set<FileIdentity> reference;
  for (int i = 0; i < 50000; ++i) {
    // Three volumes, a few high halves, low halves close together.
    const FileIdentity identity{random.below(3), random.below(4) * kHigh + random.below(100000)};
    listed.push_back(identity);
    reference.insert(identity);
  }
  const IdentityList list(listed);
  for (int i = 0; i < 50000; ++i) {
    const FileIdentity probe{random.below(4), random.below(5) * kHigh + random.below(100000)};
    ASSERT_EQ(list.contains(probe), reference.count(probe) != 0)
        << probe.volume << ":" << probe.index;
  }
}

TEST(IdentityMap, SetsAndFindsAsAMapDoes) {
  struct Step {
    FileIdentity identity;
    std::uint32_t value;
  };
  struct Case {
    std::string what;
    std::vector<Step> steps;
    std::vector<FileIdentity> absent;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {{0, 0}, {5, 5}}},
      {"a value set again", {{{1, 2}, 7}, {{1, 2}, 9}, {{1, 3}, 0}}, {{1, 4}, {2, 2}}},
      {"one low half in several groups",
       {{{1, 5}, 1}, {{1, kHigh + 5}, 2}, {{2, 5}, 3}, {{0, 0}, 4}},
       {{1, 2 * kHigh + 5}, {3, 5}, {0, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IdentityMap map;
    std::map<FileIdentity, std::uint32_t> reference;
    for (const Step& step : c.steps) {
      map.set(step.identity, step.value);
      reference[step.identity] = step.value;
    }
    EXPECT_EQ(map.size(), reference.size());
    for (const auto& [identity, value] : reference) {
      EXPECT_EQ(map.find(identity), value) << identity.volume << ":" << identity.index;
    }
    for (const FileIdentity& identity : c.absent) {
      EXPECT_FALSE(map.find(identity).has_value()) << identity.volume << ":" << identity.index;
    }
  }
}

TEST(IdentityMap, AgreesWithAMapWhileItGrows) {
  test::Random random(5);
  IdentityMap map;
  std::map<FileIdentity, std::uint32_t> reference;
  for (std::uint32_t i = 0; i < 200000; ++i) {
    // Sequential numbers, as a file system gives them, and now and then one
    // set again or of another group.
    FileIdentity identity{1, i};
    if (i % 7 == 0) {
      identity = {random.below(2), random.below(3) * kHigh + random.below(i + 1)};
    }
    map.set(identity, i);
    reference[identity] = i;
    if (i % 1000 == 0) {
      ASSERT_EQ(map.size(), reference.size());
    }
  }
  ASSERT_EQ(map.size(), reference.size());
  for (const auto& [identity, value] : reference) {
    ASSERT_EQ(map.find(identity), value) << identity.volume << ":" << identity.index;
  }
  for (std::uint32_t i = 0; i < 10000; ++i) {
    const FileIdentity probe{3, i};
    ASSERT_FALSE(map.find(probe).has_value());
  }
}

// Folders stand in as numbers here; the record gives back each one while
// something else holds it, and none once it is closed.
TEST(PlacedNames, GivesBackEveryFolderAndNameExactly) {
  std::string longName(300, 'x');  // a length of two bytes
  longName[0] = 'L';
  longName.back() = 'M';
  std::string withEveryByte;
  for (int c = 1; c < 256; ++c) {
    withEveryByte.push_back(static_cast<char>(c));
  }
  using Folder = std::shared_ptr<const int>;
  const Folder three = std::make_shared<const int>(3);
  const Folder four = std::make_shared<const int>(4);
  struct Case {
    Folder folder;
    std::string name;
  };
  std::vector<Case> cases = {
      {three, "a.bmp"}, {three, ""}, {nullptr, "b.bmp"}, {four, longName}, {three, withEveryByte},
  };
  // Enough more to run over several chunks of the buffer, names crossing
  // their ends.
  for (int i = 0; i < 20000; ++i) {
    std::string name = "name";
    name += std::to_string(i);
    name += ".bmp";
    cases.push_back({i % 3 == 0 ? four : three, name});
  }
  // Names of 127 and 128 bytes, and more folders than one byte numbers:
  // their lengths and numbers take one byte, then two.
  std::vector<Folder> many;
  for (int i = 0; i < 300; ++i) {
    many.push_back(std::make_shared<const int>(100 + i));
    cases.push_back({many.back(), std::string(static_cast<std::size_t>(126 + i % 4), 'n')});
  }
  PlacedNames<int> places;
  std::vector<std::uint32_t> numbers;
  for (const Case& c : cases) {
    numbers.push_back(places.add(c.folder, c.name));
  }
  // A folder closed, and another made in its stead: where the allocator
  // gives it the same address, still another folder.
  Folder closed = std::make_shared<const int>(5);
  const std::uint32_t inClosed = places.add(closed, "c");
  closed.reset();
  const Folder again = std::make_shared<const int>(5);
  const std::uint32_t inAgain = places.add(again, "d");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const PlacedNames<int>::Place place = places.at(numbers[i]);
    ASSERT_EQ(place.folder, cases[i].folder) << i;
    ASSERT_EQ(place.name, cases[i].name) << i;
  }
  EXPECT_EQ(places.at(inClosed).folder, nullptr);
  EXPECT_EQ(places.at(inClosed).name, "c");
  EXPECT_EQ(places.at(inAgain).folder, again);
}

}  // namespace
}  // namespace talvor::files
