// How the outputs' volumes keep times: the rounding of each grain, the grain
// learned from the two times a volume keeps, and the answers that --update
// takes from them, over volumes of every grain in the file system in memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files/stored_times.h"
#include "support/memory_file_system.h"

namespace talvor {
namespace {

using files::keptAs;
using files::StoredTimes;
using files::TimeGrain;
using test::MemoryFileSystem;

constexpr std::int64_t kSecond = 1000000000;

TEST(TimeGrains, KeptAsRoundsTowardsThePastOrTheFuture) {
  struct Case {
    std::int64_t time;
    TimeGrain grain;
    std::int64_t kept;
  };
  const Case cases[] = {
      {7 * kSecond + 5, {1, false}, 7 * kSecond + 5},
      {7 * kSecond + 150, {100, false}, 7 * kSecond + 100},
      {7 * kSecond + 150, {100, true}, 7 * kSecond + 200},
      {7 * kSecond + 500000000, {kSecond, false}, 7 * kSecond},
      {7 * kSecond + 500000000, {2 * kSecond, false}, 6 * kSecond},
      {7 * kSecond + 500000000, {2 * kSecond, true}, 8 * kSecond},
      {8 * kSecond, {2 * kSecond, true}, 8 * kSecond},  // kept as it is
      {8 * kSecond, {2 * kSecond, false}, 8 * kSecond},
      // Before 1970, towards the past too.
      {-1, {kSecond, false}, -kSecond},
      {-1, {kSecond, true}, 0},
      {-3 * kSecond, {2 * kSecond, false}, -4 * kSecond},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keptAs(c.time, c.grain), c.kept)
        << c.time << " in steps of " << c.grain.step << (c.grain.roundsUp ? " up" : " down");
  }
}

TEST(TimeGrains, EachGrainIsLearnedFromTheTwoTimesItKeeps) {
  for (const std::int64_t step :
       {std::int64_t{1}, std::int64_t{100}, std::int64_t{1000}, std::int64_t{1000000},
        std::int64_t{10000000}, kSecond, 2 * kSecond}) {
    for (const bool roundsUp : {false, true}) {
      const TimeGrain grain{step, roundsUp};
      const std::int64_t kept[2] = {keptAs(files::kTimesToLearn[0], grain),
                                    keptAs(files::kTimesToLearn[1], grain)};
      // A nanosecond is the same up or down.
      const TimeGrain expected{step, step == 1 ? false : roundsUp};
      EXPECT_EQ(files::grainThatKeeps(kept), expected) << step << (roundsUp ? " up" : " down");
    }
  }
  // Times kept as no grain keeps them (a clock of its own, a time zone
  // shift): none, so that only the very same time counts.
  const std::int64_t shifted[2] = {files::kTimesToLearn[0] + 3600 * kSecond,
                                   files::kTimesToLearn[1] + 3600 * kSecond};
  EXPECT_FALSE(files::grainThatKeeps(shifted));
  const std::int64_t stuck[2] = {files::kTimesToLearn[0], files::kTimesToLearn[0]};
  EXPECT_FALSE(files::grainThatKeeps(stuck));
}

// The output folder out/ on a volume of its own that keeps times at `grain`,
// with an output whose time was set to `outputTime`.
struct Volume {
  explicit Volume(TimeGrain grain, bool unnamedFiles = true) {
    memory.makeFolder("out");
    memory.putOnOtherVolume("out");
    memory.keepTimesAt("out", grain.step, grain.roundsUp);
    memory.unnamedFiles = unnamedFiles;
    memory.writeFile("out/a.bmp", {1, 2, 3});
    EXPECT_TRUE(memory.openFolder("out", folder).ok());
  }
  ~Volume() { memory.closeFolder(folder); }
  // The output's time, as the volume keeps `time` set on it.
  std::int64_t outputTimeFor(std::int64_t time) {
    memory.setModifiedOf("out/a.bmp", time);
    return memory.modifiedOf("out/a.bmp");
  }
  std::uint64_t volume() { return memory.identityOf("out/a.bmp").volume; }

  MemoryFileSystem memory;
  platform::NativeFolder folder = platform::kNoHandle;
};

// An output made from an input of an even second, and inputs put in its
// place whose times are a second, half a second or a nanosecond away: each
// is told apart wherever the output's volume keeps times fine enough to
// tell, and an input of the very same time is always the same.
TEST(StoredTimes, InputsAreToldApartWhereTheOutputsVolumeCanTellTheirTimes) {
  const std::int64_t made = std::int64_t{1700000000} * kSecond;  // an even second
  const std::int64_t away[] = {kSecond, -kSecond, kSecond / 2, -3 * kSecond / 2, 1, 0};
  struct Case {
    const char* volume;
    TimeGrain grain;
    // For each time away: whether the output counts as made from it.
    bool same[6];
  };
  const Case cases[] = {
      {"to the nanosecond", {1, false}, {false, false, false, false, false, true}},
      {"NTFS, 100 ns", {100, false}, {false, false, false, false, true, true}},
      {"exFAT, 10 ms", {10000000, false}, {false, false, false, false, true, true}},
      {"whole seconds", {kSecond, false}, {false, false, true, false, true, true}},
      {"FAT, 2 s down", {2 * kSecond, false}, {true, false, true, false, true, true}},
      {"FAT, 2 s up", {2 * kSecond, true}, {false, true, false, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    Volume volume(c.grain);
    const std::int64_t output = volume.outputTimeFor(made);
    StoredTimes times(volume.memory);
    for (std::size_t i = 0; i < std::size(away); ++i) {
      EXPECT_EQ(times.keepsAs(volume.folder, volume.volume(), made + away[i], output), c.same[i])
          << "an input " << away[i] << " ns away";
    }
  }
}

// The grain is learned once a volume, and only where a time differs, from a
// file that leaves no trace: an unnamed file, or a temporary one that is
// removed (and armed for a signal's clean-up meanwhile). Until it is
// learned, a guess takes the very same time alone; where it cannot be
// learned (the folder takes no new file), the very same time alone counts.
TEST(StoredTimes, TheGrainIsLearnedOnceAVolumeFromAFileThatLeavesNoTrace) {
  const TimeGrain fat{2 * kSecond, false};
  const std::int64_t made = std::int64_t{1700000000} * kSecond;
  for (const bool unnamedFiles : {true, false}) {
    SCOPED_TRACE(unnamedFiles ? "unnamed files" : "named temporary files");
    Volume volume(fat, unnamedFiles);
    const std::int64_t output = volume.outputTimeFor(made);
    int made_files = 0;
    bool armedWhileMade = true;
    volume.memory.before = [&](const std::string& call) {
      if (call == "createUnnamed" || call == "createTemporary") {
        ++made_files;
      }
      if (call == "createTemporary") {
        armedWhileMade = volume.memory.armed().size() == 1;
      }
    };
    StoredTimes times(volume.memory);
    EXPECT_TRUE(times.keepsAs(volume.folder, volume.volume(), made, output));
    EXPECT_EQ(made_files, 0) << "the very same time needs no grain";
    EXPECT_FALSE(times.keepsAsFarAsKnown(volume.volume(), made + 1, output));
    EXPECT_TRUE(times.keepsAs(volume.folder, volume.volume(), made + 1, output));
    EXPECT_TRUE(times.keepsAs(volume.folder, volume.volume(), made + kSecond, output));
    EXPECT_FALSE(times.keepsAs(volume.folder, volume.volume(), made - 1, output));
    EXPECT_TRUE(times.keepsAsFarAsKnown(volume.volume(), made + 1, output));
    EXPECT_EQ(made_files, unnamedFiles ? 1 : 2) << "learned once (no unnamed file tried first)";
    EXPECT_TRUE(armedWhileMade);
    volume.memory.before = nullptr;
    EXPECT_EQ(volume.memory.names("out"), std::vector<std::string>{"a.bmp"});
    EXPECT_TRUE(volume.memory.armed().empty());
    EXPECT_EQ(volume.memory.openHandles(), 1u);  // out/ alone
  }
  Volume refusing(fat, false);
  const std::int64_t output = refusing.outputTimeFor(made);
  refusing.memory.refuseNewFiles("out");
  StoredTimes times(refusing.memory);
  EXPECT_FALSE(times.keepsAs(refusing.folder, refusing.volume(), made + 1, output));
  EXPECT_TRUE(times.keepsAs(refusing.folder, refusing.volume(), made, output));
  EXPECT_EQ(refusing.memory.names("out"), std::vector<std::string>{"a.bmp"});
}

}  // namespace
}  // namespace talvor
