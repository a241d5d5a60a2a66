// The record of a run's outputs makes room for an output's note before the
// save puts the output in place, so that the note itself never fails for
// want of memory: an output in place that the record did not hold could be
// replaced by a later save of the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "files/files.h"
#include "platform/file_system.h"
#include "support/failing_allocations.h"
#include "support/fixtures.h"
#include "support/memory_file_system.h"
#include "support/temp_dir.h"

namespace talvor {
namespace {

using test::MemoryFileSystem;

// Outputs noted one after the other with no allocation allowed once room
// is made, across every way the record grows: its index of identities (at
// 12, 24, ... entries), its chunks of entries and of name bytes (names of
// 200 bytes, 65,536 bytes to a chunk), its list of folders (a new one every
// third output), and a new group of identities (another volume every 50).
TEST(RecordRoom, ANoteAfterItsRoomIsMadeAllocatesNothing) {
  if (!test::kAllocationsCanFail) {
    GTEST_SKIP() << "allocations cannot be made to fail in this build";
  }
  MemoryFileSystem memory;
  files::OutputRecord record(memory);
  std::vector<std::shared_ptr<const files::OpenFolder>> folders;
  std::vector<platform::FileIdentity> saved;
  constexpr int kOutputs = 700;
  for (int i = 0; i < kOutputs; ++i) {
    SCOPED_TRACE(testing::Message() << "output " << i);
    const std::string folder = "out" + std::to_string(i / 3);
    if (i % 3 == 0) {
      memory.makeFolder(folder);
      platform::NativeFolder handle = platform::kNoHandle;
      ASSERT_TRUE(memory.openFolder(folder, handle).ok());
      folders.push_back(std::make_shared<const files::OpenFolder>(memory, handle));
    }
    const std::string name = std::string(195, 'n') + std::to_string(1000 + i);
    memory.writeFile(folder + "/" + name, {});
    const platform::FileIdentity file = memory.identityOf(folder + "/" + name);
    const platform::FileIdentity noted{file.volume + static_cast<std::uint64_t>(i / 50),
                                       file.index};
    files::OutputRecord::Lock lock(record);
    lock.makeRoom(noted, name);
    {
      const test::FailingAllocations none(0);
      lock.add(noted, folders.back(), name);
    }
    saved.push_back(noted);
  }
  // The first volume's outputs are held, their names leading to them; the
  // others were noted under identities that their names do not lead to,
  // and are not. (A record that had lost track of a note would hold every
  // file.)
  const files::OutputRecord::Lock lock(record);
  int held = 0;
  for (const platform::FileIdentity& file : saved) {
    held += lock.holds(file) ? 1 : 0;
  }
  EXPECT_EQ(held, 50);
  EXPECT_FALSE(lock.holds({saved[0].volume, saved[0].index + 1'000'000}));
}

// A note that finds no room after all (none was made for it, and there is
// no memory) is not forgotten: the record takes every file to be held from
// then on, so that no later save of the run replaces the output it could
// not note, nor any other file.
TEST(RecordRoom, AnOutputThatCouldNotBeNotedLeavesEveryFileHeld) {
  if (!test::kAllocationsCanFail) {
    GTEST_SKIP() << "allocations cannot be made to fail in this build";
  }
  MemoryFileSystem memory;
  memory.makeFolder("out");
  memory.writeFile("out/a.bmp", {});
  platform::NativeFolder handle = platform::kNoHandle;
  ASSERT_TRUE(memory.openFolder("out", handle).ok());
  const auto folder = std::make_shared<const files::OpenFolder>(memory, handle);
  const platform::FileIdentity output = memory.identityOf("out/a.bmp");
  const platform::FileIdentity other{output.volume + 1, output.index + 1};
  files::OutputRecord record(memory);
  files::OutputRecord::Lock lock(record);
  ASSERT_FALSE(lock.holds(other));
  {
    const test::FailingAllocations none(0);
    lock.add(output, folder, "a.bmp");
  }
  EXPECT_TRUE(lock.holds(output));
  EXPECT_TRUE(lock.holds(other));
  EXPECT_FALSE(lock.mayOverwrite(other, {}, "out/b.bmp"));
}

// The system's search of one folder hands a name out only once it is
// copied: a copy that finds no memory leaves the name for the next call,
// which a run makes when it tries the search again alone, so that no file
// is lost.
TEST(SearchRoom, ANameThatFindsNoMemoryIsHandedOutNextTime) {
  if (!test::kAllocationsCanFail) {
    GTEST_SKIP() << "allocations cannot be made to fail in this build";
  }
  const test::TempDir dir;
  // Names too long to fit in a string without an allocation.
  const std::vector<std::string> names = {std::string(40, 'a') + ".img",
                                          std::string(40, 'b') + ".img"};
  for (const std::string& name : names) {
    test::writeFile(dir / name, "x");
  }
  const std::unique_ptr<platform::FileSearch> search =
      platform::systemFileSystem().searchFiles(dir / "*.img");
  std::vector<std::string> found;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string name;
    {
      const test::FailingAllocations none(0);
      EXPECT_THROW((void)search->next(name), std::bad_alloc);
    }
    ASSERT_TRUE(search->next(name));
    found.push_back(name);
  }
  std::string name;
  EXPECT_FALSE(search->next(name));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, names);
}

}  // namespace
}  // namespace talvor
