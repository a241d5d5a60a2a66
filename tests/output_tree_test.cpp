// The folders below the output folder that a run over a tree saves into, in
// process over the file system in memory: made as a save needs them, never
// reached through a link or a file in their place, also when one takes the
// place of a folder during the run, opened where another run made them
// first, and never removed by the run.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "files/files.h"
#include "support/memory_file_system.h"

namespace talvor {
namespace {

using files::OutputData;
using test::Bytes;
using test::MemoryFileSystem;
using Names = std::vector<std::string>;

const Bytes kData = {'b', 'm', 'p'};

// A run's output tree over out/ in a file system in memory.
struct TreeRun {
  explicit TreeRun(MemoryFileSystem& memory)
      : files(memory), root(memory, "out/"), tree(memory, root, '/'), outputs(memory) {}

  // Saves kData as `name` in the folder `relative` below out/; "" when it
  // was committed, else the error's message.
  std::string save(const std::string& relative, const std::string& name) {
    try {
      files::OutputFile file(files, outputs, folderFor(relative), name, {}, OutputData::kAtHand);
      file.write(kData.data(), kData.size());
      file.commit();
      return "";
    } catch (const Exception& e) {
      return e.message();
    }
  }

  MemoryFileSystem& files;
  files::Folder root;
  files::OutputTree tree;
  files::OutputRecord outputs;
  // The folders asked for, held while the run lives.
  std::vector<std::shared_ptr<files::Folder>> held;

  files::Folder& folderFor(const std::string& relative) {
    held.push_back(tree.folderFor(relative));
    return *held.back();
  }
};

TEST(OutputTree, FoldersAreMadeAsASaveNeedsThemAndNamedByTheirPath) {
  MemoryFileSystem memory;
  memory.makeFolder("out");
  {
    TreeRun run(memory);
    // Asking for a folder makes nothing: only a save does.
    (void)run.folderFor("a/b/");
    EXPECT_EQ(memory.names("out"), Names{});
    EXPECT_EQ(run.folderFor("a/b/").path(), "out/a/b/");
    EXPECT_EQ(&run.folderFor(""), &run.root);
    EXPECT_EQ(run.save("a/b/", "x.bmp"), "");
    EXPECT_EQ(run.save("a/", "y.bmp"), "");
    EXPECT_EQ(run.save("c/", "z.bmp"), "");
  }
  EXPECT_EQ(memory.names("out"), (Names{"a", "c"}));
  EXPECT_EQ(memory.names("out/a"), (Names{"b", "y.bmp"}));
  EXPECT_EQ(memory.contents("out/a/b/x.bmp"), kData);
  EXPECT_EQ(memory.contents("out/c/z.bmp"), kData);
}

// What has the folder's name before the save, or takes it between two saves:
// a link to a folder outside, a file. Nothing is written through it, and
// the save is refused.
TEST(OutputTree, ALinkOrAFileInAFoldersPlaceIsNeverWrittenThrough) {
  struct Case {
    std::string what;
    bool beforeTheFirstSave;
    std::function<void(MemoryFileSystem&)> put;
  };
  const std::vector<Case> cases = {
      {"a link to a folder outside, there before", true,
       [](MemoryFileSystem& m) { m.makeLink("out/a", "outside"); }},
      {"a file, there before", true, [](MemoryFileSystem& m) { m.writeFile("out/a", {'f'}); }},
      {"a link put in the folder's place between two saves", false,
       [](MemoryFileSystem& m) {
         m.moveEntry("out/a", "moved");
         m.makeLink("out/a", "outside");
       }},
      {"a file put in the folder's place between two saves", false,
       [](MemoryFileSystem& m) {
         m.moveEntry("out/a", "moved");
         m.writeFile("out/a", {'f'});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem memory;
    memory.makeFolder("out");
    memory.makeFolder("outside");
    TreeRun run(memory);
    if (c.beforeTheFirstSave) {
      c.put(memory);
    } else {
      ASSERT_EQ(run.save("a/", "first.bmp"), "");
      c.put(memory);
    }
    EXPECT_EQ(run.save("a/", "x.bmp"), "Cannot create file out/a/x.bmp");
    EXPECT_EQ(run.save("a/b/", "y.bmp"), "Cannot create file out/a/b/y.bmp");
    EXPECT_EQ(memory.names("outside"), Names{});
  }
}

// Another run makes the folder between this run's look and its own make:
// the folder is opened and the save goes on. A folder made again after it
// was removed during the run is the one saved into.
TEST(OutputTree, AFolderMadeByAnotherRunOrMadeAgainIsTheOneSavedInto) {
  MemoryFileSystem memory;
  memory.makeFolder("out");
  TreeRun run(memory);
  memory.before = [&](const std::string& call) {
    if (call == "makeFolder") {
      memory.before = nullptr;
      memory.makeFolder("out/a");
    }
  };
  EXPECT_EQ(run.save("a/", "x.bmp"), "");
  EXPECT_EQ(memory.names("out/a"), Names{"x.bmp"});
  memory.moveEntry("out/a", "old");
  EXPECT_EQ(run.save("a/", "y.bmp"), "");
  EXPECT_EQ(memory.names("out/a"), Names{"y.bmp"});
  EXPECT_EQ(memory.names("old"), Names{"x.bmp"});
  // A folder in the middle renamed away and made again: the folder below it
  // is the one in the new folder, made for the save, not the old one.
  EXPECT_EQ(run.save("a/b/", "z.bmp"), "");
  memory.moveEntry("out/a", "older");
  memory.makeFolder("out/a");
  EXPECT_EQ(run.save("a/b/", "w.bmp"), "");
  EXPECT_EQ(memory.names("out/a/b"), Names{"w.bmp"});
  EXPECT_EQ(memory.names("older/b"), Names{"z.bmp"});
}

// A save dropped before its commit, ahead of its turn or at it, has made no
// folder; and the run removes none at its end, not even one that it made
// and that is empty now, which another run may be saving into.
TEST(OutputTree, OnlyACommitMakesAFolderAndNoneIsRemovedAtTheEnd) {
  MemoryFileSystem memory;
  memory.makeFolder("out/there");
  {
    TreeRun run(memory);
    EXPECT_EQ(run.save("full/", "x.bmp"), "");
    EXPECT_EQ(run.save("emptied/", "y.bmp"), "");
    memory.removeEntry("out/emptied/y.bmp");
    for (const files::SaveTiming timing :
         {files::SaveTiming::kAhead, files::SaveTiming::kAtItsTurn}) {
      files::OutputFile dropped(memory, run.outputs, run.folderFor("empty/deeper/"), "y.bmp", {},
                                OutputData::kAtHand, timing);
      dropped.write(kData.data(), kData.size());
      files::OutputFile droppedToo(memory, run.outputs, run.folderFor("there/"), "z.bmp", {},
                                   OutputData::kAtHand, timing);
      // Streamed data is looked at before it is written, at its turn, but
      // its folder is not made for that look.
      files::OutputFile streamed(memory, run.outputs, run.folderFor("empty/streamed/"), "w.bmp", {},
                                 OutputData::kStreamed, timing);
      streamed.resize(kData.size());
    }
    EXPECT_EQ(memory.names("out"), (Names{"emptied", "full", "there"}));
  }
  EXPECT_EQ(memory.names("out"), (Names{"emptied", "full", "there"}));
  EXPECT_EQ(memory.names("out/emptied"), Names{});
  EXPECT_EQ(memory.openHandles(), 0u);
}

// A save that made its folders and failed removes them, and closes them:
// the run holds as many open files after it as before, so that the save
// tried again (alone, once files after it are stopped) meets what the first
// try met, and a run that keeps going past many such failures does not
// run out of open files. Tried again where there is room, it makes them
// again.
TEST(OutputTree, FoldersThatAFailedSaveMadeAreRemovedAndClosed) {
  MemoryFileSystem memory;
  memory.makeFolder("out");
  TreeRun run(memory);
  files::Folder& folder = run.folderFor("made/deeper/");
  const std::size_t before = memory.openHandles();
  // Its data waits in memory for the commit, which makes the folders, then
  // finds no room for it.
  memory.unnamedFiles = false;
  memory.room = 0;
  EXPECT_EQ(run.save("made/deeper/", "x.bmp"), "Stream write error");
  EXPECT_EQ(memory.names("out"), Names{});
  EXPECT_EQ(memory.openHandles(), before);
  EXPECT_EQ(folder.lastOpened(), nullptr);
  memory.room = UINT64_MAX;
  EXPECT_EQ(run.save("made/deeper/", "x.bmp"), "");
  EXPECT_EQ(memory.contents("out/made/deeper/x.bmp"), kData);
}

// Folders that are there, opened on the way to one that cannot be opened
// for want of open files: the failed save closes them again where nothing
// holds them (a folder opened for an earlier save too), so that the save
// tried again, or the next file's input, finds no more open files than the
// first try found. The output folder at the top stays open.
TEST(OutputTree, FoldersOpenedOnTheWayToOneThatCannotBeOpenedAreClosed) {
  MemoryFileSystem memory;
  memory.makeFolder("out/kept/a/b/c");
  TreeRun run(memory);
  const std::size_t atStart = memory.openHandles();
  EXPECT_EQ(run.save("kept/", "k.bmp"), "");  // out/kept stays open with its opening
  files::Folder& folder = run.folderFor("kept/a/b/c/");
  memory.unnamedFiles = false;  // the data waits for the commit
  // Room for out/kept/a and out/kept/a/b, not for out/kept/a/b/c.
  memory.openLimit = memory.openHandles() + 2;
  EXPECT_EQ(run.save("kept/a/b/c/", "x.bmp"), "Cannot create file out/kept/a/b/c/x.bmp");
  EXPECT_EQ(memory.openHandles(), atStart);
  EXPECT_EQ(folder.lastOpened(), nullptr);
  memory.openLimit = SIZE_MAX;
  EXPECT_EQ(run.save("kept/a/b/c/", "x.bmp"), "");
  EXPECT_EQ(memory.contents("out/kept/a/b/c/x.bmp"), kData);
  EXPECT_EQ(memory.contents("out/kept/k.bmp"), kData);
}

// The thread of the caller, as the system numbers it (0 where there is no
// way to tell, on Windows).
long threadNumber() {
#ifdef _WIN32
  return 0;
#else
  return static_cast<long>(::syscall(SYS_gettid));
#endif
}

// Waits until the thread `number` of this process sleeps (on Linux, its
// state in /proc): blocked on a lock, where it takes no other. At once
// where the system does not tell.
void waitUntilAsleep(long number) {
  if (number == 0) {
    return;
  }
  const std::string path = "/proc/self/task/" + std::to_string(number) + "/stat";
  for (;;) {
    std::ifstream stat(path);
    std::string line;
    if (!std::getline(stat, line)) {
      return;  // gone, or no /proc
    }
    // "<tid> (<name>) <state> ...": the state follows the last ")".
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'S' ||
        line[close + 2] == 'D') {
      return;
    }
    std::this_thread::yield();
  }
}

// Saves in several workers that find their folder missing at once open it
// once: a tree of many folders would otherwise hold a handle per worker for
// each, and run out of them long before the system's limit. The first save
// makes the folder; while it does, a second save has looked at the output
// folder and waits for it (on Linux, the first save goes on once the second
// sleeps on the folder's lock).
TEST(OutputTree, SavesThatFindTheirFolderMissingAtOnceOpenItOnce) {
  MemoryFileSystem memory;
  memory.makeFolder("out");
  TreeRun run(memory);
  files::Folder& folder = run.folderFor("a/");
  const std::size_t before = memory.openHandles();
  std::mutex lock;
  std::condition_variable changed;
  bool making = false;
  bool lookedWhileMaking = false;
  std::atomic<long> secondThread{0};
  memory.before = [&](const std::string& call) {
    std::unique_lock<std::mutex> hold(lock);
    if (call == "makeFolder" && !making) {
      making = true;
      changed.notify_all();
      changed.wait_for(hold, std::chrono::seconds(5), [&] { return lookedWhileMaking; });
      hold.unlock();
      // The second save looks at nothing more before the folder's lock.
      waitUntilAsleep(secondThread.load());
    } else if (call == "lookAtPath" && making) {
      secondThread = threadNumber();
      lookedWhileMaking = true;
      changed.notify_all();
    }
  };
  std::shared_ptr<const files::OpenFolder> first;
  std::vector<files::Folder::Made> madeFirst;
  std::vector<files::Folder::Made> madeSecond;
  std::thread firstSave([&] { first = folder.current(&madeFirst); });
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, std::chrono::seconds(5), [&] { return making; });
  }
  const std::shared_ptr<const files::OpenFolder> second = folder.current(&madeSecond);
  firstSave.join();
  memory.before = nullptr;
  ASSERT_TRUE(lookedWhileMaking);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(memory.openHandles(), before + 1);
  EXPECT_EQ(madeFirst.size() + madeSecond.size(), 1u);
}

}  // namespace
}  // namespace talvor
