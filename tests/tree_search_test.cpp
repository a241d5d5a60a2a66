// The walk through a tree over the file system in memory: what it hands
// out, in which order, and where a folder cannot be listed or is not a
// folder any more.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "files/tree_search.h"
#include "support/memory_file_system.h"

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
      {"a root that cannot be listed matches nothing",
       [](MemoryFileSystem& m) { m.failListingOf("in"); },
       {}},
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

}  // namespace
}  // namespace talvor
