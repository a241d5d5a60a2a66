// The walk through a tree over the file system in memory: what it hands
// out, in which order, and where a folder cannot be listed or is not a
// folder any more.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "files/tree_search.h"
#include "platform/file_system.h"
#include "support/memory_file_system.h"
#include "support/temp_dir.h"

namespace talvor {
namespace {

using test::MemoryFileSystem;
using Names = std::vector<std::string>;

// Every file the walk over in/ hands out, by its path below in/, and
// "error: <message>" where it ends with an error.
Names walk(MemoryFileSystem& memory) {
  files::TreeSearch search(memory, "in/", "*.img", '/', {});
  Names found;
  std::string relative;
  files::InputName input;
  try {
    while (search.next(relative, input)) {
      found.push_back(relative);
      EXPECT_EQ(relative.substr(relative.size() - input.name.size()), input.name);
    }
  } catch (const Exception& e) {
    found.push_back("error: " + e.message());
  }
  return found;
}

TEST(TreeSearch, AFoldersFilesThenItsFoldersAndWhatIsNotEntered) {
  struct Case {
    const char* what;
    std::function<void(MemoryFileSystem&)> change;
    Names found;
  };
  const std::vector<Case> cases = {
      {"a whole tree", [](MemoryFileSystem&) {}, {"z.img", "a/x.img", "a/b/y.img", "c/w.img"}},
      {"a folder whose listing fails part-way ends the walk there",
       [](MemoryFileSystem& m) { m.failListingOf("in/a/b"); },
       {"z.img", "a/x.img", "error: Cannot open file in/a/b"}},
      {"a folder whose listing fails after it began ends the walk there",
       [](MemoryFileSystem& m) { m.failListingPartWayOf("in/a/b"); },
       {"z.img", "a/x.img", "error: Cannot open file in/a/b"}},
      {"a root that cannot be listed matches nothing",
       [](MemoryFileSystem& m) { m.failListingOf("in"); },
       {}},
      {"a root whose listing fails after it began ends the walk",
       [](MemoryFileSystem& m) { m.failListingPartWayOf("in"); },
       {"error: Cannot open file in"}},
      {"a link in a folder's place is not entered",
       [](MemoryFileSystem& m) {
         m.removeEntry("in/c");
         m.makeLink("in/c", "outside");
       },
       {"z.img", "a/x.img", "a/b/y.img"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem memory;
    for (const char* path : {"in/z.img", "in/a/x.img", "in/a/b/y.img", "in/c/w.img",
                             "outside/o.img", "in/a/not.txt"}) {
      const std::string name(path);
      memory.makeFolder(name.substr(0, name.rfind('/')));
      memory.writeFile(name, {'i'});
    }
    c.change(memory);
    EXPECT_EQ(walk(memory), c.found);
    EXPECT_EQ(memory.openHandles(), 0u);
  }
}

// A folder that cannot be opened for want of open files is a shortage: the
// walk, asked again once there are files to be had, enters that folder and
// goes on as if nothing had happened.
TEST(TreeSearch, AFolderThatFindsNoOpenFileIsTriedAgain) {
  MemoryFileSystem memory;
  for (const char* path : {"in/z.img", "in/a/x.img", "in/a/b/y.img", "in/c/w.img"}) {
    const std::string name(path);
    memory.makeFolder(name.substr(0, name.rfind('/')));
    memory.writeFile(name, {'i'});
  }
  files::TreeSearch search(memory, "in/", "*.img", '/', {});
  Names found;
  std::string relative;
  files::InputName input;
  ASSERT_TRUE(search.next(relative, input));
  found.push_back(relative);
  input = {};
  memory.openLimit = memory.openHandles();  // in/ alone, and nothing more
  try {
    (void)search.next(relative, input);
    ADD_FAILURE() << "in/a was entered with no file to be had";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.message(), "Cannot open file in/a");
    EXPECT_TRUE(e.isShortage());
  }
  memory.openLimit = SIZE_MAX;
  while (search.next(relative, input)) {
    found.push_back(relative);
  }
  EXPECT_EQ(found, (Names{"z.img", "a/x.img", "a/b/y.img", "c/w.img"}));
}

// The search of one folder in memory, which the simulation runs over, finds
// what the system's search finds in the same folder on disk: sorted, hidden
// files left out, links to files followed, and nothing for a folder that is
// missing or for a name that is not a file. (On Windows the system matches
// short names too, which the file system in memory does not.)
TEST(FileSearch, InMemoryFindsWhatTheSystemFinds) {
#ifdef _WIN32
  GTEST_SKIP() << "the system matches short names too";
#endif
  namespace fs = std::filesystem;
  const test::TempDir disk;
  MemoryFileSystem memory;
  for (const char* folder : {"in", "in/sub.img", "outside"}) {
    fs::create_directories(disk / folder);
    memory.makeFolder(folder);
  }
  for (const char* file : {"in/b.img", "in/a.img", "in/ab.img", "in/.hidden.img", "in/c.txt",
                           "in/A.IMG", "outside/o.img"}) {
    std::ofstream(disk / file) << "x";
    memory.writeFile(file, test::Bytes{'x'});
  }
  const std::vector<std::pair<const char*, const char*>> links = {
      {"in/link.img", "a.img"}, {"in/dangling.img", "gone.img"}, {"in/tofolder.img", "sub.img"}};
  for (const auto& [link, target] : links) {
    fs::create_symlink(target, disk / link);
    memory.makeLink(link, std::string("in/") + target);
  }
  const auto names = [](platform::FileSystem& files, const std::string& pattern) {
    const std::unique_ptr<platform::FileSearch> search = files.searchFiles(pattern);
    Names found;
    std::string name;
    while (search->next(name)) {
      found.push_back(name);
    }
    EXPECT_EQ(search->identities().size(), found.size());
    return found;
  };
  for (const char* pattern :
       {"*.img", "?.img", "*", "a*", "*.IMG", "a.img", "link.img", "dangling.img", ".hidden.img",
        "sub.img", "missing.img", "", "*.bmp"}) {
    SCOPED_TRACE(pattern);
    const Names inMemory = names(memory, std::string("in/") + pattern);
    EXPECT_EQ(names(platform::systemFileSystem(), disk / "in/" + pattern), inMemory);
    EXPECT_EQ(names(memory, std::string("missing/") + pattern), Names{});
  }
  EXPECT_EQ(names(memory, "in/*.img"), (Names{"a.img", "ab.img", "b.img", "link.img"}));
}

// The search of one folder in memory models the two ways a listing fails:
// a folder that cannot be listed at all matches nothing, and one whose
// listing fails after it began gives no name and tells its failure.
TEST(FileSearch, InMemoryTellsAListingThatFailsAfterItBegan) {
  struct Case {
    const char* what;
    std::function<void(MemoryFileSystem&)> fault;
    bool fails;
  };
  const Case cases[] = {
      {"listed", [](MemoryFileSystem&) {}, false},
      {"cannot be listed", [](MemoryFileSystem& m) { m.failListingOf("in"); }, false},
      {"fails part-way", [](MemoryFileSystem& m) { m.failListingPartWayOf("in"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem memory;
    memory.makeFolder("in");
    memory.writeFile("in/a.img", {'i'});
    c.fault(memory);
    const std::unique_ptr<platform::FileSearch> search = memory.searchFiles("in/*.img");
    std::string name;
    const bool listed = search->next(name);
    EXPECT_EQ(listed, std::string(c.what) == "listed");
    EXPECT_EQ(search->failure().ok(), !c.fails);
    EXPECT_EQ(search->identities().size(), listed ? 1u : 0u);
    // The file named alone needs no listing.
    EXPECT_TRUE(memory.searchFiles("in/a.img")->next(name));
  }
}

}  // namespace
}  // namespace talvor
