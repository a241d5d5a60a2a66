// End-to-end tests of a pattern whose last folder is "**": the tree below the
// root walked, its console lines, and the output tree mirrored under the
// output folder, with exact console bytes and every file and folder left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/end_to_end.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"
#include "support/transcript.h"
#include "support/zlib_streams.h"

#ifdef _WIN32
#include "support/windows_support.h"
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace talvor::test {
namespace {

namespace fs = std::filesystem;

const std::string kBanner = "Talvor to BMP. (c) 2026 the talvor2bmp authors, version 1.0.0\r\n";

// A path with "/" as the platform writes it.
std::string native(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}

std::string ok(const std::string& name) {
  return native(name) + "  - Ok\r\n";
}

std::string wrongFormat(const std::string& name) {
  return native(name) + "  - Wrong format\r\n";
}

// Everything below `folder`, links not followed: "a/" for a folder, "a" for
// anything else, sorted.
std::vector<std::string> treeIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    std::string name = it->path().lexically_relative(folder).generic_string();
    if (it->is_directory() && !it->is_symlink()) {
      name += '/';
    }
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file made before a run: an image, or with `text` those bytes.
struct Made {
  std::string path;
  std::optional<std::string> text;
  std::optional<Bytes> data;
};
Made img(std::string path) {
  return {std::move(path), std::nullopt, std::nullopt};
}
Made txt(std::string path, std::string bytes = "not an image") {
  return {std::move(path), std::move(bytes), std::nullopt};
}
// A big image whose block is damaged at its very end (its checksum), so
// that its conversion takes long enough for other workers to start the
// files after it.
Made damaged(std::string path) {
  const Bytes pixels = patternPixels(2048, 2048);
  Bytes stream = zlibCompress(pixels);
  stream.back() ^= 0x01;
  return {std::move(path), std::nullopt,
          packImage(2048, 2048, pixels, PackOptions().withBlock(stream))};
}

struct TreeCase {
  std::string what;
  std::vector<Made> made;
  std::function<void(const fs::path& dir)> setUp;  // links and the like
  std::vector<std::string> args;
  std::string out;  // after the banner
  int exitStatus;
  std::string folder;  // where the tree left is looked at
  // Everything left there: "x/" a folder, "x.bmp=in/x.img" the BMP of that
  // image, any other name a file as it was made.
  std::vector<std::string> left;
};

std::vector<TreeCase> treeCases() {
  const auto created = [](const std::string& path) {
    return report("EFCreateError", "Cannot create file " + native(path) + ".");
  };
  std::vector<TreeCase> cases = {
      {"a three-level tree: a folder's files, then its folders, each whole",
       {img("in/z.img"), txt("in/bad.img"), img("in/b/c.img"), txt("in/b/wrong.img"),
        img("in/b/d/e.img"), img("in/b/d/f/g.img"), img("in/c/h.img"), txt("in/empty/x.txt"),
        txt("in/emptier/bad.img")},
       {},
       {"in/**/*.img", "out"},
       wrongFormat("bad.img") + ok("z.img") + ok("b/c.img") + wrongFormat("b/wrong.img") +
           ok("b/d/e.img") + ok("b/d/f/g.img") + ok("c/h.img") + wrongFormat("emptier/bad.img"),
       0,
       "out",
       {"b/", "b/c.bmp=in/b/c.img", "b/d/", "b/d/e.bmp=in/b/d/e.img", "b/d/f/",
        "b/d/f/g.bmp=in/b/d/f/g.img", "c/", "c/h.bmp=in/c/h.img", "z.bmp=in/z.img"}},
      {"a root in the current folder, the output folder in it passed over",
       {img("top.img"), img("in/a.img"), img("out/old.img")},
       {},
       {"**/*.img", "out"},
       ok("top.img") + ok("in/a.img"),
       0,
       "out",
       {"in/", "in/a.bmp=in/a.img", "old.img", "top.bmp=top.img"}},
      {"a root with a \"..\" in it",
       {img("in/a.img"), img("in/s/b.img")},
       {},
       {"in/../in/**/*.img", "out"},
       ok("a.img") + ok("s/b.img"),
       0,
       "out",
       {"a.bmp=in/a.img", "s/", "s/b.bmp=in/s/b.img"}},
      {"the output folder inside the tree, and all below it, passed over",
       {img("in/a.img"), img("in/out/old.img"), img("in/out/deeper/older.img")},
       {},
       {"in/**/*.img", "in/out"},
       ok("a.img"),
       0,
       "in/out",
       {"a.bmp=in/a.img", "deeper/", "deeper/older.img", "old.img"}},
      {"the output folder as the root: each output beside its input",
       {img("in/a.img"), img("in/s/b.img")},
       {},
       {"in/**/*", "in"},
       ok("a.img") + ok("s/b.img"),
       0,
       "in",
       {"a.bmp=in/a.img", "a.img", "s/", "s/b.bmp=in/s/b.img", "s/b.img"}},
      {"folders that map to one output folder each keep their outputs apart",
       {img("in/x/a.img"), img("in/y/a.img")},
       {},
       {"in/**/*.img", "out"},
       ok("x/a.img") + ok("y/a.img"),
       0,
       "out",
       {"x/", "x/a.bmp=in/x/a.img", "y/", "y/a.bmp=in/y/a.img"}},
      {"two inputs of one folder with one output: the second is refused",
       {img("in/s/a.dat"), img("in/s/a.img")},
       {},
       {"in/**/*", "out"},
       ok("s/a.dat") + native("s/a.img") + created("out/s/a.bmp"),
       1,
       "out",
       {"s/", "s/a.bmp=in/s/a.dat"}},
      {"an output folder's name taken by a file: that save is refused",
       {img("in/a.img"), img("in/s/b.img"), txt("out/s", "a file")},
       {},
       {"in/**/*.img", "out"},
       ok("a.img") + native("s/b.img") + created("out/s/b.bmp"),
       1,
       "out",
       {"a.bmp=in/a.img", "s"}},
      {"a damaged block ends the run, and no folder is left for the files after it",
       {img("in/a/1.img"), damaged("in/a/2.img"), img("in/a/3.img"), img("in/b/4.img"),
        img("in/c/5.img"), img("in/c/d/6.img")},
       {},
       {"in/**/*.img", "out"},
       ok("a/1.img") + native("a/2.img") + report("EZCompressionError", "data error."),
       1,
       "out",
       {"a/", "a/1.bmp=in/a/1.img"}},
      {"a missing output folder is not made",
       {img("in/s/b.img")},
       {},
       {"in/**/*.img", "missing"},
       native("s/b.img") + created("missing/s/b.bmp"),
       1,
       "",
       {"in/", "in/s/", "in/s/b.img", "out/"}},
      {"\"**\" only as a whole folder name before the last: otherwise as before",
       {img("in/a.img"), img("in/s/b.img")},
       {},
       {"in/x**/*.img", "out"},
       "",
       0,
       "out",
       {}},
  };
#ifdef _WIN32
  cases.push_back({"folders with the hidden or the system attribute are not entered",
                   {img("in/a.img"), img("in/h/b.img"), img("in/s/c.img"), img("in/v/d.img")},
                   [](const fs::path& dir) {
                     SetFileAttributesW((dir / "in/h").wstring().c_str(), FILE_ATTRIBUTE_HIDDEN);
                     SetFileAttributesW((dir / "in/s").wstring().c_str(), FILE_ATTRIBUTE_SYSTEM);
                   },
                   {"in\\**\\*.img", "out"},
                   ok("a.img") + ok("v/d.img"),
                   0,
                   "out",
                   {"a.bmp=in/a.img", "v/", "v/d.bmp=in/v/d.img"}});
#else
  // Windows notes an input as it opens it, so only earlier ones are kept.
  const std::vector<TreeCase> posix = {
      {"an output never replaces a later input of the run, in a folder of the tree",
       {img("in/s/a"), img("in/s/a.bmp")},
       {},
       {"in/**/*", "in"},
       native("s/a") + created("in/s/a.bmp"),
       1,
       "in",
       {"s/", "s/a", "s/a.bmp"}},
      {"hidden folders and links to folders (a loop among them) are not entered",
       {img("in/a.img"), img("in/.hidden/b.img"), img("in/v/c.img"), img("elsewhere/d.img")},
       [](const fs::path& dir) {
         fs::create_directory_symlink("..", dir / "in/v/loop");
         fs::create_directory_symlink("../elsewhere", dir / "in/away");
       },
       {"in/**/*.img", "out"},
       ok("a.img") + ok("v/c.img"),
       0,
       "out",
       {"a.bmp=in/a.img", "v/", "v/c.bmp=in/v/c.img"}},
      {"an output folder that is a link to a folder outside: nothing written there",
       {img("in/a.img"), img("in/s/b.img"), txt("outside/keep")},
       [](const fs::path& dir) { fs::create_directory_symlink("../outside", dir / "out/s"); },
       {"in/**/*.img", "out"},
       ok("a.img") + native("s/b.img") + created("out/s/b.bmp"),
       1,
       "outside",
       {"keep"}},
  };
  cases.insert(cases.end(), posix.begin(), posix.end());
#endif
  return cases;
}

class TreeTest : public EndToEndTest {
 protected:
  // Removes everything and makes the files of `made`; returns the BMP of
  // each image by its path.
  std::map<std::string, Bytes> make(const std::vector<Made>& made) {
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_.path())) {
      fs::remove_all(entry.path());
    }
    reset();
    std::map<std::string, Bytes> bmps;
    for (const Made& file : made) {
      fs::create_directories(fs::path(dir_ / file.path).parent_path());
      if (file.text) {
        writeFile(dir_ / file.path, *file.text);
      } else if (file.data) {
        writeFile(dir_ / file.path, *file.data);
      } else {
        bmps[file.path] = addImage(file.path, 5, 3, static_cast<std::uint32_t>(bmps.size() + 1));
      }
    }
    return bmps;
  }

  // Checks what `c` leaves: names, and every BMP's bytes.
  void expectLeft(const TreeCase& c, const std::map<std::string, Bytes>& bmps) {
    std::vector<std::string> names;
    for (const std::string& left : c.left) {
      const std::size_t equals = left.find('=');
      const std::string name = left.substr(0, equals);
      names.push_back(name);
      if (equals != std::string::npos) {
        const std::string path = dir_ / (c.folder.empty() ? name : c.folder + "/" + name);
        EXPECT_TRUE(fileExists(path) && readFile(path) == bmps.at(left.substr(equals + 1))) << name;
      }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(treeIn(c.folder.empty() ? fs::path(dir_.path()) : fs::path(dir_ / c.folder)), names);
  }
};

// Each case with one worker and with all: the same console bytes, status
// and files.
TEST_F(TreeTest, Transcripts) {
  for (const TreeCase& c : treeCases()) {
    for (const bool oneProcessor : {true, false}) {
      SCOPED_TRACE(c.what + (oneProcessor ? ", one worker" : ", all workers"));
      const std::map<std::string, Bytes> bmps = make(c.made);
      if (c.setUp) {
        c.setUp(dir_.path());
      }
      RunOptions options;
      options.oneProcessor = oneProcessor;
      const RunResult r = run(c.args, options);
      EXPECT_EQ(r.out, kBanner + c.out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.exitStatus, c.exitStatus);
      expectLeft(c, bmps);
    }
  }
}

// Run twice over a tree into its own root: the second run takes the first
// one's BMPs as files of the wrong format and converts every image again.
TEST_F(TreeTest, ATreeConvertedIntoItselfTwice) {
  const std::map<std::string, Bytes> bmps = make({img("in/a.img"), img("in/s/b.img")});
  const RunResult first = run({"in/**/*", "in"});
  EXPECT_EQ(first.out, kBanner + ok("a.img") + ok("s/b.img"));
  const RunResult second = run({"in/**/*", "in"});
  EXPECT_EQ(second.out,
            kBanner + wrongFormat("a.bmp") + ok("a.img") + wrongFormat("s/b.bmp") + ok("s/b.img"));
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(readFile(dir_ / "in/s/b.bmp"), bmps.at("in/s/b.img"));
  EXPECT_EQ(treeIn(dir_ / "in"),
            (std::vector<std::string>{"a.bmp", "a.img", "s/", "s/b.bmp", "s/b.img"}));
}

// Four runs at once over the shards of one tree into one output tree: each
// shard has the same ten folders, so the runs race to make them, and each
// output is exactly its input's BMP.
TEST_F(TreeTest, ShardsOfATreeRunAtOnceIntoOneOutputTree) {
  make({});
  std::map<std::string, Bytes> bmps;  // by output path from out/
  // "<letter><number>", built with += (a "literal" + string makes GCC 12
  // warn of an overlap that is not there).
  const auto named = [](char letter, int number) {
    std::string name(1, letter);
    name += std::to_string(number);
    return name;
  };
  for (int shard = 0; shard < 4; ++shard) {
    for (int folder = 0; folder < 10; ++folder) {
      for (int file = 0; file < 10; ++file) {
        std::string relative = named('f', folder);
        relative += '/';
        relative += named('s', shard);
        relative += named('f', file);
        std::string input = "in/";
        input += named('s', shard);
        input += '/';
        input += relative;
        input += ".img";
        relative += ".bmp";
        fs::create_directories(fs::path(dir_ / input).parent_path());
        bmps[relative] = addImage(input, 7, 5, static_cast<std::uint32_t>(bmps.size() + 1));
      }
    }
  }
  std::vector<RunResult> results(4);
  std::vector<std::thread> runs;
  for (int shard = 0; shard < 4; ++shard) {
    runs.emplace_back([&, shard] {
      results[static_cast<std::size_t>(shard)] =
          run({native("in/" + named('s', shard) + "/**/*.img"), "out"});
    });
  }
  for (std::thread& r : runs) {
    r.join();
  }
  for (const RunResult& r : results) {
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 101);
    EXPECT_EQ(r.out.find("Exception"), std::string::npos) << r.out;
  }
  std::vector<std::string> expected;
  for (int folder = 0; folder < 10; ++folder) {
    expected.push_back(named('f', folder) + '/');
  }
  for (const auto& [path, bmp] : bmps) {
    expected.push_back(path);
    EXPECT_TRUE(fileExists(dir_ / ("out/" + path)) && readFile(dir_ / ("out/" + path)) == bmp)
        << path;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(treeIn(dir_ / "out"), expected);
}

#ifndef _WIN32
constexpr uid_t kNobody = 65534;

// A folder that cannot be listed ends the run once the files before it are
// done, with its own line after the last complete one; nothing after it is
// converted.
TEST_F(TreeTest, AFolderThatCannotBeListedEndsTheRun) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the program as an unprivileged user";
  }
  make({img("in/a.img"), img("in/locked/b.img"), img("in/z/c.img")});
  fs::permissions(dir_ / "in/locked", fs::perms(0300));
  ASSERT_EQ(chmod((dir_ / "out").c_str(), 0777), 0);
  for (const bool oneProcessor : {true, false}) {
    SCOPED_TRACE(oneProcessor ? "one worker" : "all workers");
    RunOptions options;
    options.oneProcessor = oneProcessor;
    options.inChild = [] {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
        _exit(125);
      }
    };
    const RunResult r = run({"in/**/*.img", "out"}, options);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, kBanner + ok("a.img") + report("EFOpenError", "Cannot open file in/locked."));
    EXPECT_EQ(treeIn(dir_ / "out"), (std::vector<std::string>{"a.bmp"}));
    fs::remove(dir_ / "out/a.bmp");
  }
}

// Going on past the files that fail: a damaged block, an input that cannot
// be read, an output that cannot be made, a folder that cannot be listed.
// Each gets its line, nothing of it is left, every other file converts,
// and the count ends the run with exit status 1; one worker and all alike.
TEST_F(TreeTest, KeepGoingConvertsEveryFileButThoseThatFail) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the program as an unprivileged user";
  }
  make({img("in/a.img"), img("in/z.img"), damaged("in/b/broken.img"), img("in/b/c.img"),
        img("in/b/unreadable.img"), img("in/e/f.img"), img("in/e/held.img"),
        img("in/locked/d.img")});
  fs::permissions(dir_ / "in/b/unreadable.img", fs::perms::none);
  fs::permissions(dir_ / "in/locked", fs::perms(0300));
  const std::string out = ok("a.img") + ok("z.img") +
                          "b/broken.img  - Failed: EZCompressionError: data error\r\n" +
                          ok("b/c.img") +
                          "b/unreadable.img  - Failed: EFOpenError: Cannot open file "
                          "in/b/unreadable.img\r\n" +
                          ok("e/f.img") +
                          "e/held.img  - Failed: EFCreateError: Cannot create file "
                          "out/e/held.bmp\r\n"
                          "locked  - Failed: EFOpenError: Cannot open file in/locked\r\n"
                          "4 of 8 files failed\r\n";
  for (const bool oneProcessor : {true, false}) {
    SCOPED_TRACE(oneProcessor ? "one worker" : "all workers");
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out/e/held.bmp");  // a folder in the output's place
    for (const char* folder : {"out", "out/e", "out/e/held.bmp"}) {
      ASSERT_EQ(chmod((dir_ / folder).c_str(), 0777), 0);
    }
    RunOptions options;
    options.oneProcessor = oneProcessor;
    options.inChild = [] {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
        _exit(125);
      }
    };
    const RunResult r = run({"-k", "in/**/*.img", "out"}, options);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, kBanner + out);
    EXPECT_EQ(treeIn(dir_ / "out"), (std::vector<std::string>{"a.bmp", "b/", "b/c.bmp", "e/",
                                                              "e/f.bmp", "e/held.bmp/", "z.bmp"}));
  }
}

// An output folder is closed once the files in it and below it are done,
// and the walk holds no more folders than lead to where it is: with few
// open files allowed (no more to be had), a tree of more folders than that
// converts whole, with one worker and with all alike. A chain of folders
// deeper than the open files allow fails at the same folder either way.
TEST_F(TreeTest, MoreFoldersThanTheOpenFilesAllowed) {
  rlim_t openFiles = 64;
  // One more file open from the start moves which open fails first, where
  // the files run out in the middle of a save: the run is tried both ways.
  bool oneMoreOpen = false;
  const auto limited = [&oneMoreOpen, &openFiles] {
    const rlimit limit{openFiles, openFiles};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      _exit(125);
    }
    if (oneMoreOpen && open("/dev/null", O_RDONLY) < 0) {
      _exit(125);
    }
  };
  struct Outcome {
    int exitStatus = 0;
    std::string out;
    std::vector<std::string> left;
  };
  const auto runBoth = [&](const std::string& pattern, std::vector<std::string> args = {}) {
    args.push_back(pattern);
    args.push_back("out");
    std::vector<Outcome> outcomes;
    for (const bool oneProcessor : {true, false}) {
      fs::remove_all(dir_ / "out");
      fs::create_directory(dir_ / "out");
      RunOptions options;
      options.oneProcessor = oneProcessor;
      options.inChild = limited;
      const RunResult r = run(args, options);
      EXPECT_NE(r.exitStatus, 125) << "cannot set the limit";
      outcomes.push_back({r.exitStatus, r.out, treeIn(dir_ / "out")});
    }
    return outcomes;
  };
  make({});
  {
    SCOPED_TRACE("300 folders of two files");
    constexpr int kFolders = 300;
    std::string lines = kBanner;
    for (int i = 0; i < kFolders; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%03d", i);
      fs::create_directories(dir_ / ("in/wide/" + std::string(name)));
      for (const char* file : {"a", "b"}) {
        addImage("in/wide/" + std::string(name) + "/" + file + ".img", 2, 2);
        lines += ok(std::string(name) + "/" + file + ".img");
      }
    }
    const std::vector<Outcome> outcomes = runBoth("in/wide/**/*.img");
    for (const Outcome& outcome : outcomes) {
      EXPECT_EQ(outcome.exitStatus, 0);
      EXPECT_EQ(outcome.out, lines);
      EXPECT_EQ(outcome.left.size(), std::size_t{3 * kFolders});  // a folder, two files
    }
  }
  if (!kSanitized) {
    // (A sanitizer's runtime opens files of its own at the end.)
    SCOPED_TRACE("a chain of 60 folders");
    std::string folder = "in/deep";
    for (int depth = 0; depth < 60; ++depth) {
      folder += "/d";
      fs::create_directories(dir_ / folder);
      addImage(folder + "/a.img", 2, 2);
      addImage(folder + "/b.img", 2, 2);
    }
    for (const bool more : {false, true}) {
      SCOPED_TRACE(more ? "one more file open" : "no more files open");
      oneMoreOpen = more;
      const std::vector<Outcome> outcomes = runBoth("in/deep/**/*.img");
      EXPECT_EQ(outcomes[0].exitStatus, 1);
      EXPECT_NE(outcomes[0].out.find("Exception E"), std::string::npos) << outcomes[0].out;
      EXPECT_EQ(outcomes[1].exitStatus, outcomes[0].exitStatus);
      EXPECT_EQ(outcomes[1].out, outcomes[0].out);
      EXPECT_EQ(outcomes[1].left, outcomes[0].left);
    }
    // Both trees at once, with fewer open files still: where a save fails
    // as the files run out, the folders opened on the way to its output
    // folder are closed again, so that a file tried again alone (as one
    // worker never needs to) meets the limit where one worker does, at
    // its output, not at its input. Going on past the files that fail
    // (-k) reaches deeper into the chain, where the inputs' folders take
    // more of the files; --update looks at each output first.
    oneMoreOpen = false;
    const struct {
      rlim_t openFiles;
      std::vector<std::string> options;
    } cases[] = {{32, {"-u"}}, {32, {"-k"}}, {32, {"-u", "-k"}},
                 {21, {"-u"}}, {21, {"-k"}}, {21, {"-u", "-k"}}};
    for (const auto& c : cases) {
      std::string shown;
      for (const std::string& option : c.options) {
        shown += option + " ";
      }
      SCOPED_TRACE(shown + "with " + std::to_string(c.openFiles) + " open files");
      openFiles = c.openFiles;
      const std::vector<Outcome> outcomes = runBoth("in/**/*.img", c.options);
      EXPECT_EQ(outcomes[0].exitStatus, 1);
      EXPECT_NE(outcomes[0].out.find("EFCreateError"), std::string::npos) << outcomes[0].out;
      EXPECT_EQ(outcomes[1].exitStatus, outcomes[0].exitStatus);
      EXPECT_EQ(outcomes[1].out, outcomes[0].out);
      EXPECT_EQ(outcomes[1].left, outcomes[0].left);
    }
  }
}

// A tree deeper than the longest path the system takes: the walk holds
// its folders and opens each by its name in the one above, and each file
// by its name in its folder, so the whole tree converts, its deepest file
// too, and its outputs go into folders made likewise.
TEST_F(TreeTest, ATreeDeeperThanTheLongestPathConvertsWhole) {
  make({});
  constexpr int kDepth = 1200;
  // Made folder by folder, each in the one above: the path soon grows too
  // long to make one by.
  int folder = open((dir_ / "in").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  std::string path = "in";
  std::string lines = kBanner;
  std::string relative;
  for (int depth = 0; depth < kDepth; ++depth) {
    path += "/ddd";
    relative += "ddd/";
    ASSERT_EQ(mkdirat(folder, "ddd", 0777), 0) << depth;
    const int below = openat(folder, "ddd", O_RDONLY | O_DIRECTORY);
    close(folder);
    folder = below;
    ASSERT_GE(folder, 0) << depth;
    if (depth < 3) {
      addImage(path + "/a.img", 2, 2);
      lines += ok(relative + "a.img");
    }
  }
  const Bytes deepest = packImage(3, 2, patternPixels(3, 2));
  const int file = openat(folder, "z.img", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, deepest.data(), deepest.size()), static_cast<ssize_t>(deepest.size()));
  close(file);
  close(folder);
  lines += ok(relative + "z.img");
  const RunResult r = run({"in/**/*.img", "out"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, lines);
  EXPECT_EQ(r.err, "");
  // The deepest output, reached folder by folder.
  int out = open((dir_ / "out").c_str(), O_RDONLY | O_DIRECTORY);
  for (int depth = 0; depth < kDepth && out >= 0; ++depth) {
    const int below = openat(out, "ddd", O_RDONLY | O_DIRECTORY);
    close(out);
    out = below;
  }
  ASSERT_GE(out, 0);
  struct stat st {};
  EXPECT_EQ(fstatat(out, "z.bmp", &st, 0), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), std::uint64_t{1078 + 4 * 2});
  close(out);
  // Too deep for a path to remove by, too: rm walks it by open folders.
  for (const char* top : {"in", "out"}) {
    const std::string remove = "rm -rf '" + (dir_ / top) + "'";
    ASSERT_EQ(std::system(remove.c_str()), 0);
  }
}
#endif

}  // namespace
}  // namespace talvor::test
