// The rules of a save, in process over the file system in memory, the same
// on every platform: what a save may replace, what it leaves when the disk
// fills at any byte, a close fails, a name is taken while it writes, the
// folder takes no new file or the target is busy, and the names it arms
// for a signal's clean-up. The real file systems' wrappers are checked end
// to end (file_safety_test.cpp on Linux, cli_windows_test.cpp on Windows).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

const Bytes kOld = {'o', 'l', 'd'};
// What another program puts under the output's name.
const Bytes kTheirs = {'t', 'h', 'e', 'i', 'r', 's'};

// The new output: long enough for a full disk to stop it at many places.
Bytes newData() {
  Bytes data(3000);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 13 + 1);
  }
  return data;
}

// How a save ended: "" when it was committed, else the error's kind and
// message.
struct Outcome {
  std::string kind;
  std::string message;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << (outcome.kind.empty() ? "committed" : outcome.kind + ": " + outcome.message);
}

const Outcome kCommitted{};
const Outcome kCannotCreate{"EFCreateError", "Cannot create file out/a.bmp"};
const Outcome kWriteError{"EWriteError", "Stream write error"};

// A run's saves into the folder out/ of a file system in memory.
struct SaveRun {
  explicit SaveRun(MemoryFileSystem& memory) : files(memory) {}

  // Saves `data` as out/a.bmp, converting `source`.
  Outcome save(const Bytes& data, OutputData how = OutputData::kAtHand,
               const platform::FileIdentity& source = {}) {
    try {
      files::OutputFile file(files, outputs, folder, "a.bmp", source, how);
      if (how == OutputData::kStreamed) {
        file.resize(data.size());
        const ConstBytes half(data.data(), data.size() / 2);
        const ConstBytes rest(data.data() + half.size(), data.size() - half.size());
        file.writePiecesAt(half.size(), {&rest, 1});
        file.writePiecesAt(0, {&half, 1});
      } else {
        file.write(data.data(), data.size() / 3);
        const ConstBytes rest(data.data() + data.size() / 3, data.size() - data.size() / 3);
        file.writePieces({&rest, 1});
      }
      held = file.heldBytes();
      file.commit();
      return kCommitted;
    } catch (const Exception& e) {
      return {e.kindName(), e.message()};
    }
  }

  MemoryFileSystem& files;
  files::Folder folder{files, "out/"};
  files::OutputRecord outputs{files};
  std::size_t held = 0;
};

// Both kinds of temporary file: unnamed, and named where the file system
// has no unnamed files.
constexpr bool kUnnamed[] = {true, false};

struct RuleCase {
  const char* what;
  std::function<void(MemoryFileSystem&)> setUp;
  OutputData how;
  Outcome outcome;
  Names left;                 // in out/ afterwards
  std::optional<Bytes> data;  // of out/a.bmp afterwards; nothing: the new data
};

TEST(SaveRules, WhatASaveMayReplace) {
  const RuleCase cases[] = {
      {"a free name", [](MemoryFileSystem&) {}, OutputData::kAtHand, kCommitted, {"a.bmp"}, {}},
      {"an existing file is replaced",
       [](MemoryFileSystem& fs) { fs.writeFile("out/a.bmp", kOld); },
       OutputData::kAtHand,
       kCommitted,
       {"a.bmp"},
       {}},
      {"an existing file is replaced by streamed data",
       [](MemoryFileSystem& fs) { fs.writeFile("out/a.bmp", kOld); },
       OutputData::kStreamed,
       kCommitted,
       {"a.bmp"},
       {}},
      {"a read-only file is kept",
       [](MemoryFileSystem& fs) {
         fs.writeFile("out/a.bmp", kOld);
         fs.setReadOnly("out/a.bmp", true);
       },
       OutputData::kAtHand,
       kCannotCreate,
       {"a.bmp"},
       kOld},
      {"a read-only file is kept from streamed data",
       [](MemoryFileSystem& fs) {
         fs.writeFile("out/a.bmp", kOld);
         fs.setReadOnly("out/a.bmp", true);
       },
       OutputData::kStreamed,
       kCannotCreate,
       {"a.bmp"},
       kOld},
      {"a folder of that name is kept",
       [](MemoryFileSystem& fs) { fs.makeFolder("out/a.bmp"); },
       OutputData::kAtHand,
       kCannotCreate,
       {"a.bmp"},
       Bytes{}},
      {"a symbolic link that leads nowhere is replaced",
       [](MemoryFileSystem& fs) { fs.makeLink("out/a.bmp", "gone"); },
       OutputData::kAtHand,
       kCommitted,
       {"a.bmp"},
       {}},
      {"a file put there while the save wrote is replaced",
       [](MemoryFileSystem& fs) {
         fs.before = [&fs](const std::string& call) {
           if (call == "writeGather" && !fs.exists("out/a.bmp")) {
             fs.writeFile("out/a.bmp", kOld);
           }
         };
       },
       OutputData::kAtHand,
       kCommitted,
       {"a.bmp"},
       {}},
      {"a read-only file put there while the save wrote is kept",
       [](MemoryFileSystem& fs) {
         fs.before = [&fs](const std::string& call) {
           if (call == "writeGather" && !fs.exists("out/a.bmp")) {
             fs.writeFile("out/a.bmp", kOld);
             fs.setReadOnly("out/a.bmp", true);
           }
         };
       },
       OutputData::kAtHand,
       kCannotCreate,
       {"a.bmp"},
       kOld},
      {"a target that stays busy is kept",
       [](MemoryFileSystem& fs) {
         fs.writeFile("out/a.bmp", kOld);
         fs.busyRenames = 1000;
       },
       OutputData::kAtHand,
       kCannotCreate,
       {"a.bmp"},
       kOld},
      {"a folder that takes no new file gets the output written in place",
       [](MemoryFileSystem& fs) {
         fs.writeFile("out/a.bmp", kOld);
         fs.refuseNewFiles("out");
       },
       OutputData::kAtHand,
       kCommitted,
       {"a.bmp"},
       {}},
      {"a file renamed over the one to be written in place is kept",
       [](MemoryFileSystem& fs) {
         fs.writeFile("out/a.bmp", kOld);
         fs.refuseNewFiles("out");
         fs.before = [&fs](const std::string& call) {
           if (call == "waitForTurn") {
             fs.writeFile("theirs", kTheirs);
             fs.moveEntry("theirs", "out/a.bmp");
           }
         };
       },
       OutputData::kAtHand,
       kCannotCreate,
       {"a.bmp"},
       kTheirs},
      // Each rename finds the name taken, and each look after it finds it
      // free: the save gives up after a few rounds.
      {"a target that keeps changing is given up",
       [](MemoryFileSystem& fs) {
         fs.before = [&fs](const std::string& call) {
           if ((call == "rename" || call == "linkUnnamed") && !fs.exists("out/a.bmp")) {
             fs.writeFile("out/a.bmp", kTheirs);
           } else if (call == "lookAt" && fs.exists("out/a.bmp")) {
             fs.removeEntry("out/a.bmp");
           }
         };
       },
       OutputData::kAtHand,
       kCannotCreate,
       {},
       {}},
      {"a folder that takes no new file and has no output",
       [](MemoryFileSystem& fs) { fs.refuseNewFiles("out"); },
       OutputData::kAtHand,
       kCannotCreate,
       {},
       {}},
      {"streamed data is never written in place",
       [](MemoryFileSystem& fs) {
         fs.writeFile("out/a.bmp", kOld);
         fs.refuseNewFiles("out");
       },
       OutputData::kStreamed,
       kCannotCreate,
       {"a.bmp"},
       kOld},
  };
  for (const RuleCase& c : cases) {
    for (const bool unnamed : kUnnamed) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(unnamed ? "unnamed temporary file" : "named temporary file");
      MemoryFileSystem fs;
      fs.unnamedFiles = unnamed;
      fs.makeFolder("out");
      c.setUp(fs);
      {
        SaveRun run(fs);
        EXPECT_EQ(run.save(newData(), c.how), c.outcome);
      }
      fs.before = nullptr;
      EXPECT_EQ(fs.names("out"), c.left);
      if (!c.left.empty()) {
        EXPECT_EQ(fs.contents("out/a.bmp"), c.data.value_or(newData()));
      }
      EXPECT_TRUE(fs.armed().empty());
      EXPECT_EQ(fs.openHandles(), 0u);
    }
  }
}

// The run's own outputs and its input are never replaced, under any name,
// also where the file system cannot rename without replacing (the save
// looks at the target and replaces only what it may).
TEST(SaveRules, NeitherAnOutputOfTheRunNorTheInputIsReplaced) {
  for (const bool unnamed : kUnnamed) {
    for (const bool noReplace : {true, false}) {
      SCOPED_TRACE(unnamed ? "unnamed temporary file" : "named temporary file");
      SCOPED_TRACE(noReplace ? "renames without replacing" : "no renames without replacing");
      MemoryFileSystem fs;
      fs.unnamedFiles = unnamed;
      fs.renamesWithoutReplacing = noReplace;
      fs.makeFolder("out");
      fs.makeFolder("in");
      SaveRun run(fs);
      ASSERT_EQ(run.save(newData()), kCommitted);
      EXPECT_EQ(run.save(kOld), kCannotCreate);
      EXPECT_EQ(fs.contents("out/a.bmp"), newData());
      // Once another program has replaced the output, it is no output of the
      // run any more.
      fs.removeEntry("out/a.bmp");
      fs.writeFile("out/a.bmp", kOld);
      EXPECT_EQ(run.save(newData()), kCommitted);
      // A link under the output's name to the input is the input.
      fs.removeEntry("out/a.bmp");
      fs.writeFile("in/a.img", kOld);
      fs.makeLink("out/a.bmp", "in/a.img");
      EXPECT_EQ(run.save(newData(), OutputData::kAtHand, fs.identityOf("in/a.img")), kCannotCreate);
      EXPECT_EQ(fs.contents("in/a.img"), kOld);
      EXPECT_EQ(fs.names("out"), Names{"a.bmp"});
    }
  }
}

// A disk that fills at any byte of the save fails it with a write error,
// leaves the earlier output as it was (or none) and gives all the room
// back.
TEST(SaveRules, ADiskThatFillsAtAnyByteLeavesTheEarlierOutput) {
  const Bytes data = newData();
  for (const bool unnamed : kUnnamed) {
    for (const bool earlier : {true, false}) {
      for (const OutputData how : {OutputData::kAtHand, OutputData::kStreamed}) {
        for (const std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{999},
                                       std::size_t{1000}, data.size() - 1}) {
          SCOPED_TRACE(unnamed ? "unnamed temporary file" : "named temporary file");
          SCOPED_TRACE(earlier ? "an earlier output" : "no earlier output");
          SCOPED_TRACE(how == OutputData::kStreamed ? "streamed" : "at hand");
          SCOPED_TRACE(room);
          MemoryFileSystem fs;
          fs.unnamedFiles = unnamed;
          fs.makeFolder("out");
          if (earlier) {
            fs.writeFile("out/a.bmp", kOld);
          }
          const std::uint64_t used = fs.used();
          fs.room = used + room;
          {
            SaveRun run(fs);
            EXPECT_EQ(run.save(data, how), kWriteError);
          }
          EXPECT_EQ(fs.names("out"), earlier ? Names{"a.bmp"} : Names{});
          if (earlier) {
            EXPECT_EQ(fs.contents("out/a.bmp"), kOld);
          }
          EXPECT_EQ(fs.used(), used);
          EXPECT_EQ(fs.openHandles(), 0u);
        }
      }
    }
  }
}

// Data at hand that goes to a named temporary file is not looked at before
// its rename: a new output takes its name with no look at it, and an
// earlier one is looked at once, when the rename finds the name taken.
// Streamed data is looked at before its file is made.
TEST(SaveRules, ANewOutputIsNotLookedAtBeforeItTakesItsName) {
  struct Case {
    const char* what;
    OutputData how;
    bool earlier;
    int looks;
  };
  const Case cases[] = {
      {"at hand, new", OutputData::kAtHand, false, 0},
      {"at hand, an earlier output", OutputData::kAtHand, true, 1},
      {"streamed, new", OutputData::kStreamed, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs;
    fs.unnamedFiles = false;
    fs.makeFolder("out");
    if (c.earlier) {
      fs.writeFile("out/a.bmp", kOld);
    }
    int looks = 0;
    fs.before = [&looks](const std::string& call) { looks += call == "lookAt" ? 1 : 0; };
    {
      SaveRun run(fs);
      EXPECT_EQ(run.save(newData(), c.how), kCommitted);
    }
    fs.before = nullptr;
    EXPECT_EQ(looks, c.looks);
    EXPECT_EQ(fs.contents("out/a.bmp"), newData());
  }
}

// In a folder that takes no new file, the output is written over the old
// one in place: a disk that fills part-way through fails the save before
// the old file is touched (its room set aside first), for every room short
// of what the new data needs, wherever that data waited.
TEST(SaveRules, ADiskThatFillsWhileAnOutputIsWrittenInPlaceLeavesTheOldOne) {
  const Bytes data = newData();
  ASSERT_GT(data.size(), kOld.size() + 1);
  const std::size_t growth = data.size() - kOld.size();
  for (const bool unnamed : kUnnamed) {
    // (The folder takes no unnamed file either: the data waits in memory.)
    for (const std::size_t room : {std::size_t{0}, std::size_t{1}, growth - 1}) {
      SCOPED_TRACE(unnamed ? "unnamed temporary file" : "named temporary file");
      SCOPED_TRACE(room);
      MemoryFileSystem fs;
      fs.unnamedFiles = unnamed;
      fs.makeFolder("out");
      fs.writeFile("out/a.bmp", kOld);
      fs.refuseNewFiles("out");
      const std::uint64_t used = fs.used();
      fs.room = used + room;
      {
        SaveRun run(fs);
        EXPECT_EQ(run.save(data), kWriteError);
      }
      EXPECT_EQ(fs.names("out"), Names{"a.bmp"});
      EXPECT_EQ(fs.contents("out/a.bmp"), kOld);
      EXPECT_EQ(fs.used(), used);
      EXPECT_EQ(fs.openHandles(), 0u);
    }
  }
}

// A close that fails (some file systems report a failed write only then)
// is a write error, and the file that could not be closed is not put in
// place.
TEST(SaveRules, AFailedCloseLeavesTheEarlierOutput) {
  for (const bool unnamed : kUnnamed) {
    for (const bool earlier : {true, false}) {
      SCOPED_TRACE(unnamed ? "unnamed temporary file" : "named temporary file");
      SCOPED_TRACE(earlier ? "an earlier output" : "no earlier output");
      MemoryFileSystem fs;
      fs.unnamedFiles = unnamed;
      fs.makeFolder("out");
      if (earlier) {
        fs.writeFile("out/a.bmp", kOld);
      }
      fs.failCloses = true;
      {
        SaveRun run(fs);
        EXPECT_EQ(run.save(newData()), kWriteError);
      }
      EXPECT_EQ(fs.names("out"), earlier ? Names{"a.bmp"} : Names{});
      if (earlier) {
        EXPECT_EQ(fs.contents("out/a.bmp"), kOld);
      }
    }
  }
}

// Written in place, the data waits in memory until the commit: a save that
// fails before leaves the output as it was, and the bytes held are the
// output's.
TEST(SaveRules, AnOutputWrittenInPlaceHoldsItsDataUntilTheCommit) {
  MemoryFileSystem fs;
  fs.makeFolder("out");
  fs.writeFile("out/a.bmp", Bytes(5000, 7));
  fs.refuseNewFiles("out");
  const platform::FileIdentity old = fs.identityOf("out/a.bmp");
  SaveRun run(fs);
  {
    files::OutputFile file(fs, run.outputs, run.folder, "a.bmp", {}, OutputData::kAtHand);
    file.write("new", 3);
    EXPECT_EQ(file.heldBytes(), 3u);
    EXPECT_EQ(fs.contents("out/a.bmp"), Bytes(5000, 7));
  }  // dropped: never committed
  EXPECT_EQ(fs.contents("out/a.bmp"), Bytes(5000, 7));
  ASSERT_EQ(run.save(newData()), kCommitted);
  EXPECT_EQ(run.held, newData().size());
  EXPECT_EQ(fs.contents("out/a.bmp"), newData());  // cut to the new length
  EXPECT_EQ(fs.identityOf("out/a.bmp"), old);      // the file itself
}

// A named temporary file is armed for a signal's clean-up before it is
// made and until it has its final name, and is made and renamed in steps
// that the clean-up waits for, so that a signal at any moment leaves
// nothing.
TEST(SaveRules, ANamedTemporaryFileIsArmedForASignalWhileItExists) {
  for (const bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "an earlier output" : "no earlier output");
    MemoryFileSystem fs;
    fs.unnamedFiles = false;
    fs.makeFolder("out");
    if (earlier) {
      fs.writeFile("out/a.bmp", kOld);
    }
    // At every call of the save, each temporary file in out/ is armed.
    int calls = 0;
    fs.before = [&](const std::string& call) {
      ++calls;
      // Made, and put in place, in a step that a signal's clean-up waits
      // for.
      if (call == "createTemporary" || call == "rename" || call == "armRemoval") {
        EXPECT_GT(fs.saveStepsOpen(), 0) << call;
      }
      for (const std::string& name : fs.names("out")) {
        if (name != "a.bmp") {
          EXPECT_EQ(fs.armed().count(name), 1u) << name;
        }
      }
    };
    SaveRun run(fs);
    ASSERT_EQ(run.save(newData()), kCommitted);
    EXPECT_GT(calls, 3);
    EXPECT_TRUE(fs.armed().empty());
    EXPECT_EQ(fs.saveStepsOpen(), 0);
    // A signal in the midst of a save: its handler leaves nothing.
    fs.before = nullptr;
    {
      files::OutputFile file(fs, run.outputs, run.folder, "b.bmp", {}, OutputData::kAtHand);
      file.write("x", 1);
      fs.removeArmedFiles();
      EXPECT_EQ(fs.names("out"), Names{"a.bmp"});
    }
  }
}

// A save goes to the folder that the output folder's path leads to at that
// moment: the one opened before while the path leads to it, the one made in
// its place after it was renamed or removed, and none while there is none.
TEST(SaveRules, ASaveGoesToTheFolderThatThePathLeadsToNow) {
  MemoryFileSystem fs;
  fs.makeFolder("out");
  files::Folder folder(fs, "out/");
  files::OutputRecord outputs(fs);
  const auto save = [&](const std::string& name) -> Outcome {
    try {
      files::OutputFile file(fs, outputs, folder, name, {}, OutputData::kAtHand);
      file.write(name.data(), name.size());
      file.commit();
      return kCommitted;
    } catch (const Exception& e) {
      return {e.kindName(), e.message()};
    }
  };
  EXPECT_EQ(save("a.bmp"), kCommitted);
  fs.moveEntry("out", "out.old");
  fs.makeFolder("out");
  EXPECT_EQ(save("b.bmp"), kCommitted);
  fs.removeEntry("out");
  fs.makeFolder("out");
  EXPECT_EQ(save("c.bmp"), kCommitted);
  fs.removeEntry("out");
  EXPECT_EQ(save("d.bmp"), (Outcome{"EFCreateError", "Cannot create file out/d.bmp"}));
  fs.makeFolder("out");
  EXPECT_EQ(save("e.bmp"), kCommitted);
  EXPECT_EQ(fs.names("out.old"), Names{"a.bmp"});
  EXPECT_EQ(fs.names("out"), Names{"e.bmp"});
  // An output of the run is one in the folder it was saved in, renamed or
  // not.
  EXPECT_EQ(save("e.bmp"), (Outcome{"EFCreateError", "Cannot create file out/e.bmp"}));
  EXPECT_EQ(fs.contents("out.old/a.bmp"), (Bytes{'a', '.', 'b', 'm', 'p'}));
}

}  // namespace
}  // namespace talvor
