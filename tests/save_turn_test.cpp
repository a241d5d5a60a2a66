// A save made ahead of its turn, in process over the file system in memory:
// until its commit it acts on no folder of the output side (no look, no
// folder made, no name given), and the commit puts the data where the
// output's path leads at that moment, whatever became of the folders in
// between; its failures come from one place, whichever step finds them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/errors.h"
#include "files/files.h"
#include "support/memory_file_system.h"

namespace talvor {
namespace {

using files::OutputData;
using files::SaveTiming;
using test::Bytes;
using test::MemoryFileSystem;
using Names = std::vector<std::string>;

Bytes newData() {
  Bytes data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  return data;
}

void writeAll(files::OutputFile& file, const Bytes& data, OutputData how) {
  if (how == OutputData::kStreamed) {
    file.resize(data.size());
    const ConstBytes all(data.data(), data.size());
    file.writePiecesAt(0, {&all, 1});
  } else {
    file.write(data.data(), data.size());
  }
}

// The calls that act on the output side's folders and names.
const std::set<std::string> kFolderCalls = {
    "openFolder",     "lookAtPath",       "openSubfolder", "makeFolder", "removeEmptyFolder",
    "lookAt",         "lookAtUnfollowed", "rename",        "remove",     "takeAttributes",
    "openForWriting", "createTemporary",  "linkUnnamed",   "mayWrite",
};

struct SaveRun {
  explicit SaveRun(MemoryFileSystem& memory)
      : files(memory), root(memory, "out/"), tree(memory, root, '/'), outputs(memory) {}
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

// Ahead of its turn, with unnamed files and without, data at hand and
// streamed: nothing but the data's own file is touched, and the folders it
// goes into are made by the commit alone. Streamed data that has no unnamed
// file to wait in waits for its turn instead.
TEST(SaveTurn, AheadOfItsTurnASaveActsOnNoFolder) {
  for (const bool unnamed : {true, false}) {
    for (const OutputData how : {OutputData::kAtHand, OutputData::kStreamed}) {
      SCOPED_TRACE(testing::Message() << (unnamed ? "unnamed" : "named") << " files, "
                                      << (how == OutputData::kAtHand ? "at hand" : "streamed"));
      MemoryFileSystem memory;
      memory.makeFolder("out");
      memory.unnamedFiles = unnamed;
      SaveRun run(memory);
      std::vector<std::string> calls;
      memory.before = [&](const std::string& call) {
        if (kFolderCalls.count(call) != 0) {
          calls.push_back(call);
        }
      };
      files::Folder& folder = run.folderFor("a/b/");
      if (!unnamed && how == OutputData::kStreamed) {
        EXPECT_THROW(
            files::OutputFile(memory, run.outputs, folder, "x.bmp", {}, how, SaveTiming::kAhead),
            files::SaveWaitsForItsTurn);
        EXPECT_EQ(calls, Names{});
        continue;
      }
      files::OutputFile file(memory, run.outputs, folder, "x.bmp", {}, how, SaveTiming::kAhead);
      writeAll(file, newData(), how);
      EXPECT_EQ(calls, Names{});
      EXPECT_EQ(memory.names("out"), Names{});
      file.commit();
      memory.before = nullptr;
      EXPECT_EQ(memory.names("out/a/b"), Names{"x.bmp"});
      EXPECT_EQ(memory.contents("out/a/b/x.bmp"), newData());
    }
  }
}

// Between the save's data and its commit the folders change: the commit
// goes where the path leads then, as a save made at that moment would, and
// never through a link.
TEST(SaveTurn, TheCommitGoesWhereThePathLeadsThen) {
  struct Case {
    std::string what;
    std::function<void(MemoryFileSystem&)> change;
    std::string landsIn;  // "" where the commit is refused
  };
  const std::vector<Case> cases = {
      {"the output folder removed and made again",
       [](MemoryFileSystem& m) {
         m.removeEntry("out");
         m.makeFolder("out");
       },
       "out/a"},
      {"the output folder renamed and made again",
       [](MemoryFileSystem& m) {
         m.moveEntry("out", "old");
         m.makeFolder("out");
       },
       "out/a"},
      {"the folder below it swapped for a link to a folder outside",
       [](MemoryFileSystem& m) {
         m.moveEntry("out/a", "old");
         m.makeLink("out/a", "outside");
       },
       ""},
      {"the folder below it on another file system",
       [](MemoryFileSystem& m) {
         m.removeEntry("out/a");
         m.makeFolder("out/a");
         m.putOnOtherVolume("out/a");
       },
       "out/a"},
      {"the folder below it on another file system, which has no unnamed files",
       [](MemoryFileSystem& m) {
         m.removeEntry("out/a");
         m.makeFolder("out/a");
         m.putOnOtherVolume("out/a");
         m.unnamedFiles = false;
       },
       "out/a"},
  };
  for (const bool unnamed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (unnamed ? ", unnamed" : ", named"));
      MemoryFileSystem memory;
      memory.makeFolder("out/a");
      memory.makeFolder("outside");
      memory.unnamedFiles = unnamed;
      {
        SaveRun run(memory);
        files::OutputFile first(memory, run.outputs, run.folderFor("a/"), "first.bmp", {},
                                OutputData::kAtHand);
        first.write("1", 1);
        first.commit();
        files::OutputFile file(memory, run.outputs, run.folderFor("a/"), "x.bmp", {},
                               OutputData::kAtHand, SaveTiming::kAhead);
        file.write(newData().data(), newData().size());
        c.change(memory);
        if (c.landsIn.empty()) {
          EXPECT_THROW(file.commit(), EFCreateError);
        } else {
          file.commit();
          EXPECT_EQ(memory.contents(c.landsIn + "/x.bmp"), newData());
          EXPECT_EQ(memory.names(c.landsIn), Names{"x.bmp"});
        }
      }
      EXPECT_EQ(memory.names("outside"), Names{});
      EXPECT_EQ(memory.openHandles(), 0u);
    }
  }
}

// A target that the save may not replace (an output of the run already) is
// found by the look before a streamed save at its turn, or by the commit of
// one whose data waited: the same error, raised at the same code address,
// as the run's report shows it.
TEST(SaveTurn, ARefusedTargetFailsAtOneAddressWhicheverStepFindsIt) {
  MemoryFileSystem memory;
  memory.makeFolder("out");
  SaveRun run(memory);
  files::OutputFile first(memory, run.outputs, run.root, "a.bmp", {}, OutputData::kAtHand);
  first.write("1", 1);
  first.commit();
  const auto failure = [&](OutputData how, SaveTiming timing) -> const void* {
    try {
      files::OutputFile file(memory, run.outputs, run.root, "a.bmp", {}, how, timing);
      writeAll(file, newData(), how);
      file.commit();
    } catch (const EFCreateError& e) {
      EXPECT_EQ(e.message(), "Cannot create file out/a.bmp");
      return e.address();
    }
    ADD_FAILURE() << "committed";
    return nullptr;
  };
  const void* streamedAtItsTurn = failure(OutputData::kStreamed, SaveTiming::kAtItsTurn);
  EXPECT_NE(streamedAtItsTurn, nullptr);
  EXPECT_EQ(failure(OutputData::kStreamed, SaveTiming::kAhead), streamedAtItsTurn);
  EXPECT_EQ(failure(OutputData::kAtHand, SaveTiming::kAhead), streamedAtItsTurn);
  memory.unnamedFiles = false;
  EXPECT_EQ(failure(OutputData::kAtHand, SaveTiming::kAhead), streamedAtItsTurn);
}

// A commit that makes the folders its output goes into and then fails
// removes them again, where they are still empty: a save that fails leaves
// no folder made for it.
TEST(SaveTurn, ACommitThatFailsRemovesTheFoldersItMade) {
  struct Case {
    const char* what;
    std::function<void(MemoryFileSystem&)> fault;
  };
  const std::vector<Case> cases = {
      {"the disk full when data held in memory is written",
       [](MemoryFileSystem& m) {
         m.unnamedFiles = false;
         m.room = m.used() + 100;
       }},
      {"a failing close", [](MemoryFileSystem& m) { m.failCloses = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem memory;
    memory.makeFolder("out/kept");
    SaveRun run(memory);
    c.fault(memory);
    {
      files::OutputFile file(memory, run.outputs, run.folderFor("a/b/"), "x.bmp", {},
                             OutputData::kAtHand, SaveTiming::kAhead);
      file.write(newData().data(), newData().size());
      EXPECT_THROW(file.commit(), EWriteError);
    }
    {
      files::OutputFile file(memory, run.outputs, run.folderFor("kept/"), "y.bmp", {},
                             OutputData::kAtHand, SaveTiming::kAhead);
      file.write(newData().data(), newData().size());
      EXPECT_THROW(file.commit(), EWriteError);
    }
    EXPECT_EQ(memory.names("out"), Names{"kept"});
    EXPECT_EQ(memory.names("out/kept"), Names{});
  }
}

// A streamed save at its turn where there are no unnamed files makes its
// folders and its named file before its data: where that file cannot be
// made, the folders made for it go again.
TEST(SaveTurn, AStreamedSaveThatCannotMakeItsFileLeavesNoFolder) {
  MemoryFileSystem memory;
  memory.makeFolder("out");
  memory.unnamedFiles = false;
  SaveRun run(memory);
  memory.before = [&](const std::string& call) {
    if (call == "createTemporary") {
      memory.refuseNewFiles("out/a/b");
    }
  };
  EXPECT_THROW(files::OutputFile(memory, run.outputs, run.folderFor("a/b/"), "x.bmp", {},
                                 OutputData::kStreamed),
               EFCreateError);
  memory.before = nullptr;
  EXPECT_EQ(memory.names("out"), Names{});
}

}  // namespace
}  // namespace talvor
