// Kills of a run on Windows, in process: the file system in memory by
// Windows' rules, a run over three images killed at each step in turn, with
// one worker and with four, over outputs whose names are free, outputs that
// replace earlier ones, and some of each. After each kill the output folder
// holds no visible temporary file; a hidden one only where a save that
// replaces an earlier output has taken the deletion mark off its file and
// has not yet renamed it; each output either as it was before the run (or
// absent, where there was none) or the complete new one, hidden only in the
// one call after the rename that put it in place; and nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/errors.h"
#include "driver/driver.h"
#include "support/fixtures.h"
#include "support/memory_file_system.h"

namespace talvor {
namespace {

using platform::Status;
using test::Bytes;
using test::MemoryFileSystem;

void toNowhere(const char*, std::size_t) {}

const char* const kStems[] = {"a", "b", "c"};

// Whether `name` is a save's temporary file: ".<16 hex>.tmp".
bool isTemporaryName(const std::string& name) {
  if (name.size() != 21 || name[0] != '.' || !name.ends_with(".tmp")) {
    return false;
  }
  for (std::size_t i = 1; i < 17; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(name[i])) == 0) {
      return false;
    }
  }
  return true;
}

// The outputs that are there before the run.
struct Case {
  const char* name;
  std::set<std::string> earlier;  // stems whose output is there
};

const Case kCases[] = {
    {"free names", {}},
    {"earlier outputs", {"a", "b", "c"}},
    {"some of each", {"b"}},
};

Bytes earlierOutput(const std::string& stem) {
  return Bytes{'o', 'l', 'd', ' ', static_cast<std::uint8_t>(stem[0])};
}

// How a kill is keyed.
enum class Key {
  kEveryCall,  // the n-th call of the file system, on any thread
  // The n-th call on the run's own thread while a save is under way there:
  // from the making of its temporary file (armRemoval, which Windows' rules
  // take as nothing) to the next file's first call. That sequence is the
  // same with any number of workers.
  kSaveStep,
};

// Where a kill landed: the save under way on the run's thread (-1 before
// the first), the calls it had made, and the call it was killed before.
struct Moment {
  int save = -1;
  std::vector<std::string> calls;
  std::string killedBefore;
};

// What a kill left in "out", its temporary files' names made alike.
struct Left {
  std::vector<std::string> out;
  Moment moment;
  bool killed = false;
};

// A run with `workers` over the case, killed at the `n`-th call by `key`
// (0: never).
Left runKilled(const Case& c, unsigned workers, Key key, int n) {
  MemoryFileSystem memory(MemoryFileSystem::Rules::kWindows);
  memory.makeFolder("in");
  memory.makeFolder("out");
  for (const char* stem : kStems) {
    memory.writeFile(
        std::string("in/") + stem + ".img",
        test::packImage(6, 4, test::patternPixels(6, 4, static_cast<std::uint8_t>(stem[0]))));
  }
  for (const std::string& stem : c.earlier) {
    memory.writeFile("out/" + stem + ".bmp", earlierOutput(stem));
  }
  const std::thread::id runThread = std::this_thread::get_id();
  std::mutex lock;
  int calls = 0;
  bool inSave = false;
  Moment moment;
  memory.before = [&](const std::string& call) {
    const std::lock_guard<std::mutex> hold(lock);
    const bool mine = std::this_thread::get_id() == runThread;
    if (mine) {
      if (call == "armRemoval") {
        inSave = true;
        ++moment.save;
        moment.calls.clear();
      } else if (call == "openForReading" || call == "lookAtPath" || call == "createUnnamed") {
        inSave = false;  // the next file's
      }
    }
    const bool counts = key == Key::kEveryCall || (mine && inSave);
    if (counts && ++calls == n && !memory.killed()) {
      moment.killedBefore = call;
      memory.kill();
      return;
    }
    if (mine && inSave && !memory.killed()) {
      moment.calls.push_back(call);
    }
  };
  Console console(&toNowhere, true);
  RunSettings settings;
  settings.workers = workers;
  try {
    (void)runConversion({"in/*", "out"}, console, settings, memory);
  } catch (const Exception&) {
    // (A killed run's later calls fail.)
  }
  memory.before = nullptr;
  Left left;
  left.killed = memory.killed();
  left.moment = moment;
  for (std::string entry : memory.dump()) {
    if (!entry.starts_with("out/")) {
      continue;
    }
    if (isTemporaryName(entry.substr(4, 21))) {
      entry.replace(5, 16, "<16 hex>");
    }
    left.out.push_back(entry);
  }
  return left;
}

// The dump's line for a file at `path` with `data`.
std::string lineFor(const std::string& path, const Bytes& data, bool hidden) {
  std::uint64_t hash = 1469598103934665603ull;
  for (const std::uint8_t byte : data) {
    hash = (hash ^ byte) * 1099511628211ull;
  }
  return path + " = " + std::to_string(data.size()) + ":" + std::to_string(hash) +
         (hidden ? " hidden" : "");
}

bool contains(const std::vector<std::string>& calls, const char* call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Checks what a kill left against the rules above; returns what it left
// beyond outputs old and new, for the report: "" for nothing, else
// "hidden temporary file" or "hidden output".
std::string checkLeft(const Case& c, const Left& left, const std::map<std::string, Bytes>& bmps) {
  const Moment& m = left.moment;
  const std::string current = m.save >= 0 && m.save < 3 ? kStems[m.save] : "";
  const bool replacing = c.earlier.count(current) != 0;
  std::string extra;
  std::set<std::string> expected = {"out/"};
  for (int i = 0; i < 3; ++i) {
    const std::string stem = kStems[i];
    const std::string path = "out/" + stem + ".bmp";
    const std::string fresh = lineFor(path, bmps.at(stem), false);
    const std::string old =
        c.earlier.count(stem) != 0 ? lineFor(path, earlierOutput(stem), false) : "";
    const auto at = std::find_if(left.out.begin(), left.out.end(),
                                 [&](const std::string& e) { return e.starts_with(path + " "); });
    const std::string found = at == left.out.end() ? "" : *at;
    if (!found.empty()) {
      expected.insert(found);
    }
    if (i < m.save) {
      EXPECT_EQ(found, fresh) << "a save done before the kill";
    } else if (i > m.save) {
      EXPECT_EQ(found, old) << "a save not begun at the kill";
    } else if (found == lineFor(path, bmps.at(stem), true)) {
      // In place, complete, and still hidden: only in the one call after
      // the rename by name that put it there.
      EXPECT_TRUE(replacing && contains(m.calls, "rename") && m.killedBefore == "takeAttributes")
          << "a hidden output";
      extra = "hidden output";
    } else {
      EXPECT_TRUE(found == old || found == fresh) << "the output under way: " << found;
    }
  }
  for (const std::string& entry : left.out) {
    if (!entry.starts_with("out/.<16 hex>.tmp")) {
      continue;
    }
    expected.insert(entry);
    EXPECT_TRUE(entry.ends_with(" hidden")) << "a visible temporary file: " << entry;
    // Only a save that replaces an earlier output, from the moment its
    // file's mark came off to its rename.
    EXPECT_TRUE(replacing && contains(m.calls, "keepWhenClosed")) << "a hidden temporary file";
    EXPECT_EQ(entry, lineFor("out/.<16 hex>.tmp", bmps.at(current), true));
    EXPECT_TRUE(extra.empty());
    extra = "hidden temporary file";
  }
  EXPECT_EQ(std::set<std::string>(left.out.begin(), left.out.end()), expected)
      << "anything else in out";
  return extra;
}

struct Sweep {
  int kills = 0;
  // Each step's normalised "out", by the step's number.
  std::vector<std::vector<std::string>> left;
  // The leftovers beyond old and new outputs: "<what> before <call> of the
  // save of <stem>".
  std::set<std::string> leftovers;
};

Sweep sweep(const Case& c, unsigned workers, Key key) {
  std::map<std::string, Bytes> bmps;
  for (const char* stem : kStems) {
    bmps[stem] = test::expectedBmp(
        6, 4, test::patternPixels(6, 4, static_cast<std::uint8_t>(stem[0])), test::testPalette());
  }
  Sweep result;
  const auto failures = [] {
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  for (int n = 1;; ++n) {
    const int before = failures();
    SCOPED_TRACE(testing::Message() << "killed at call " << n);
    const Left left = runKilled(c, workers, key, n);
    if (!left.killed) {
      // The run ended before the kill: every output is the new one.
      const Left whole = runKilled(c, workers, key, 0);
      std::vector<std::string> done = {"out/"};
      for (const char* stem : kStems) {
        done.push_back(lineFor(std::string("out/") + stem + ".bmp", bmps.at(stem), false));
      }
      EXPECT_EQ(whole.out, done);
      break;
    }
    ++result.kills;
    result.left.push_back(left.out);
    const std::string extra = checkLeft(c, left, bmps);
    if (failures() != before) {
      break;  // the first step that fails says enough
    }
    if (!extra.empty()) {
      result.leftovers.insert(extra + " before " + left.moment.killedBefore + " of the save of " +
                              kStems[left.moment.save] + ".bmp");
    }
  }
  return result;
}

std::string listed(const std::set<std::string>& leftovers) {
  std::string text;
  for (const std::string& leftover : leftovers) {
    text += "  " + leftover + "\n";
  }
  return text;
}

// The leftovers beyond outputs old and new, for each case: where a save
// replaces an earlier output, its hidden temporary file from the moment the
// mark comes off (the file closed, renamed without replacing, found taken,
// looked at, renamed over it), and its output hidden in the one call after
// that rename; nothing where the name is free.
std::set<std::string> expectedLeftovers(const Case& c) {
  std::set<std::string> leftovers;
  for (const std::string& stem : c.earlier) {
    for (const char* call : {"close", "rename", "lookAt"}) {
      leftovers.insert("hidden temporary file before " + std::string(call) + " of the save of " +
                       stem + ".bmp");
    }
    leftovers.insert("hidden output before takeAttributes of the save of " + stem + ".bmp");
  }
  return leftovers;
}

// The rules that the sweep relies on, each call on its own: a temporary
// file hidden and marked, deleted as it closes or the process is killed,
// under whatever name it has then, kept once the mark is off; a rename on
// the open file that keeps its index (NTFS) and never replaces; a handle
// that shares nothing; nothing armed; a killed process that makes no more
// calls.
TEST(WindowsKill, TheFileSystemInMemoryKeepsWindowsRules) {
  using platform::Failure;
  struct Row {
    const char* what;
    bool taken;       // "out/x" is there before
    bool keep;        // keepWhenClosed() on the temporary file ".t"
    bool renameOpen;  // renameOpen() of it to "x"
    bool killed;      // the process killed before it is closed
    std::vector<std::string> left;
  };
  const Bytes none;
  const Bytes old = {'o', 'l', 'd'};
  const Row rows[] = {
      {"marked, closed: deleted", false, false, false, false, {"out/"}},
      {"marked, killed: deleted", false, false, false, true, {"out/"}},
      {"kept, killed: left hidden",
       false,
       true,
       false,
       true,
       {"out/", lineFor("out/.t", none, true)}},
      {"renamed open, marked, killed: the name free", false, false, true, true, {"out/"}},
      {"renamed open, kept, closed: in place, hidden",
       false,
       true,
       true,
       false,
       {"out/", lineFor("out/x", none, true)}},
      {"renamed open over a taken name: refused, the old file kept",
       true,
       false,
       true,
       true,
       {"out/", lineFor("out/x", old, false)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MemoryFileSystem memory(MemoryFileSystem::Rules::kWindows);
    memory.makeFolder("out");
    if (row.taken) {
      memory.writeFile("out/x", old);
    }
    platform::NativeFolder out = platform::kNoHandle;
    ASSERT_TRUE(memory.openFolder("out", out).ok());
    EXPECT_EQ(memory.armRemoval(out, ".t"), -1);
    platform::NativeFile file = platform::kNoHandle;
    EXPECT_EQ(memory.createUnnamed(out, file).failure, Failure::kUnsupported);
    ASSERT_TRUE(memory.createTemporary(out, ".t", file).ok());
    EXPECT_EQ(memory.describe(file).mode, 0x2u);  // hidden
    platform::FileIdentity moved = memory.describe(file).identity;
    const platform::FileIdentity made = moved;
    // No one renames or removes it by name while it is open.
    EXPECT_EQ(memory.rename(out, ".t", "y", false, moved).failure, Failure::kOther);
    EXPECT_EQ(memory.remove(out, ".t").failure, Failure::kOther);
    if (row.keep) {
      ASSERT_TRUE(memory.keepWhenClosed(file).ok());
    }
    if (row.renameOpen) {
      const Status renamed = memory.renameOpen(file, out, ".t", "x", moved);
      EXPECT_EQ(renamed.failure, row.taken ? Failure::kNameTaken : Failure::kNone);
      if (!row.taken) {
        EXPECT_EQ(memory.lookAt(out, "x").identity, made);
      }
    }
    if (row.killed) {
      memory.kill();
      EXPECT_FALSE(memory.close(file));
      EXPECT_EQ(memory.lookAt(out, "x").kind, platform::Entry::Kind::kUnknown);
    } else {
      EXPECT_TRUE(memory.close(file));
      memory.closeFolder(out);
    }
    EXPECT_EQ(memory.dump(), row.left);
    EXPECT_EQ(memory.openHandles(), 0u);
  }
}

TEST(WindowsKill, AKillAtAnyStepLeavesNoVisibleTemporaryFileAndNoLostOutput) {
  const bool report = std::getenv("TALVOR_KILL_REPORT") != nullptr;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // One worker, killed at every call of the file system.
    {
      SCOPED_TRACE("one worker, every call");
      const Sweep every = sweep(c, 1, Key::kEveryCall);
      EXPECT_GT(every.kills, 40);
      EXPECT_EQ(listed(every.leftovers), listed(expectedLeftovers(c)));
      if (report) {
        std::cout << c.name << ", one worker: " << every.kills << " kills\n"
                  << listed(every.leftovers);
      }
    }
    // One worker and four, killed at each step of the saves on the run's
    // thread: the same steps leave the same files.
    SCOPED_TRACE("the saves' steps");
    const Sweep one = sweep(c, 1, Key::kSaveStep);
    const Sweep four = sweep(c, 4, Key::kSaveStep);
    EXPECT_GT(one.kills, 20);
    EXPECT_EQ(four.kills, one.kills);
    EXPECT_EQ(four.left, one.left);
    EXPECT_EQ(listed(four.leftovers), listed(expectedLeftovers(c)));
    if (report) {
      std::cout << c.name << ", four workers: " << four.kills << " kills at the saves' steps\n"
                << listed(four.leftovers);
    }
  }
}

}  // namespace
}  // namespace talvor
