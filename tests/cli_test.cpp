// End-to-end tests: the real executable, run in a temporary folder, with its
// exact console output, exit status and the files it leaves checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/end_to_end.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace talvor::test {
namespace {

namespace fs = std::filesystem;

// The console is compared byte for byte, so this text must match the program's to the last
// character. Lines end in "\r\n" on both platforms, since the constant lies outside the #ifdef
// below.
const std::string kBanner = "Talvor to BMP. (c) 2026 the talvor2bmp authors, version 1.0.0\r\n";
// Expected in two places: on standard output with exit status 0 when fewer than two usable
// arguments are given, and on standard error with status 2 after the message for a refused option.
const std::string kUsage = "usage filename save_path\r\n";
const std::string kHelp =
    "  -j N, --jobs=N      convert at most N files at once (default: one per processor)\r\n"
    "  -k, --keep-going    report a file that fails and go on; exit 1 at the end\r\n"
    "  -u, --update        leave an output that is up to date as it is\r\n"
    "  -q, --quiet         print no banner, and no line for a file that converts or is of the "
    "wrong format\r\n"
    "  -h, --help          print this help\r\n"
    "  -V, --version       print the version\r\n";

#ifdef _WIN32
// The separator the program prints in its own paths. Patterns and folder names in the tests are
// written with "/" on Windows too, so only expected messages and one output folder argument need
// this.
const std::string kSep = "\\";
#else
const std::string kSep = "/";
#endif

using CliTest = EndToEndTest;

// ---- transcripts ----
//
// Each case of the table below is a run in a fresh folder: the files made
// before it, the arguments, the exact console bytes after the banner, the
// exit status, and every file left in one folder with its exact bytes.

// A file made before the run: an image of width × height with pattern
// pixels, or, with `text`, those bytes.
struct MadeFile {
  // Relative to the test's folder and written with "/". It is also the key by which a LeftFile
  // refers back to this file.
  std::string path;
  std::uint16_t width;
  std::uint16_t height;
  std::uint32_t seed;
  // When set, the bytes decide the file, and width, height and seed are not read. An optional
  // keeps "no text" apart from a text of no bytes.
  std::optional<std::string> text;
};
// A case that must tell two inputs apart gives them different sizes or seeds: tex1.img and
// tex3.dat are both 2 × 2, with seeds 1 and 5, so a mixed-up output would show.
MadeFile image(std::string path, std::uint16_t width, std::uint16_t height,
               std::uint32_t seed = 1) {
  return {std::move(path), width, height, seed, std::nullopt};
}
MadeFile text(std::string path, std::string bytes) {
  return {std::move(path), 0, 0, 0, std::move(bytes)};
}
// An image whose block fails its check: "EZCompressionError", "data error".
MadeFile damaged(std::string path) {
  const Bytes pixels = patternPixels(4, 4);
  Bytes block = zlibCompress(pixels);
  // A zlib stream ends in its Adler-32, high byte first, so this flips the lowest bit of the sum.
  // The pixel data before it still inflate in full, and only the final check fails.
  block.back() ^= 0x01;
  const Bytes file = packImage(4, 4, pixels, PackOptions().withBlock(block));
  // Goes in as text, so the run records no expected BMP for it. A row may check such a file with
  // asMade() but not with bmpOf().
  return text(std::move(path), std::string(file.begin(), file.end()));
}

// A file left after the run: the BMP of the image made at `from`, or the
// file made at `from` as it was.
struct LeftFile {
  // The bare name inside the row's `folder`, while `from` is the whole path given to the made
  // file, as "a.bmp" from "in/a.img".
  std::string name;
  std::string from;
  bool asMade;
};
// `from` must name a file made by image(). For others no BMP is recorded, and the map's at()
// throws, which ends the whole table's test as failed.
LeftFile bmpOf(std::string name, std::string from) {
  return {std::move(name), std::move(from), false};
}
LeftFile asMade(std::string name, std::string from) {
  return {std::move(name), std::move(from), true};
}

// The rows fill this by position, so a new field belongs at the end with a default value; put
// elsewhere, it would shift what the existing rows mean. A row that sets `bannerShown` must write
// `err` before it, even if empty.
struct Transcript {
  std::string what;
  std::vector<MadeFile> made;
  std::vector<std::string> args;
  std::string out;  // after the banner
  int exitStatus;
  std::string folder;  // where the files left are listed
  // The complete contents of `folder`, in any order, since the names are sorted before they are
  // compared. An empty list demands an empty folder.
  std::vector<LeftFile> left;
  std::string err = {};     // standard error, whole
  bool bannerShown = true;  // whether the console starts with the banner
};

// What a command line that the options refuse prints on standard error.
std::string refused(const std::string& message) {
  // The same two lines for each refusal: the message behind the module's name, then the usage. The
  // rows pair it with exit status 2, empty standard output and no banner.
  return kModule + ": " + message + "\r\n" + kUsage;
}

// The table is a local static, built at the first call from a running test. By then the
// namespace-scope constants it uses are initialised, those of other source files included, and the
// returned reference stays valid for the rest of the run.
const std::vector<Transcript>& transcripts() {
  const std::string ok = "  - Ok\r\n";
  // One case a row: what it is, the files made, the arguments, the console
  // after the banner, the exit status, the folder looked at, the files left.
  // clang-format off
  static const std::vector<Transcript> cases = {
      {"no arguments", {}, {}, kUsage, 0, "out", {}},
      {"one argument", {}, {"in/*.img"}, kUsage, 0, "out", {}},
      {"an empty second argument", {}, {"in/*.img", ""}, kUsage, 0, "out", {}},
      {"no file of the extension",
       {image("in/a.img", 4, 4)}, {"in/*.bmp", "out"}, "", 0, "out", {}},
      {"a missing folder",
       {image("in/a.img", 4, 4)}, {"missing/*.img", "out"}, "", 0, "out", {}},
      {"a folder without a name",
       {image("in/a.img", 4, 4)}, {"in/", "out"}, "", 0, "out", {}},
      {"a wildcard that must match one more byte",
       {image("in/a.img", 4, 4)}, {"in/a.img?", "out"}, "", 0, "out", {}},
      {"every matching file, in name order",
       {image("in/b.img", 5, 2), image("in/a.img", 16, 16, 7), image("in/c.img", 1, 1, 3),
        text("in/notes.txt", "not an image")},
       {"in/*.img", "out"}, "a.img" + ok + "b.img" + ok + "c.img" + ok, 0,
       "out", {bmpOf("a.bmp", "in/a.img"), bmpOf("b.bmp", "in/b.img"), bmpOf("c.bmp", "in/c.img")}},
      {"an output folder without a trailing separator",
       {image("in/a.img", 3, 3)}, {"in/*.img", "out"}, "a.img" + ok, 0,
       "out", {bmpOf("a.bmp", "in/a.img")}},
      {"an output folder with a trailing separator",
       {image("in/a.img", 3, 3)}, {"in/*.img", "out" + kSep}, "a.img" + ok, 0,
       "out", {bmpOf("a.bmp", "in/a.img")}},
      {"arguments after the second, ignored",
       {image("in/a.img", 2, 2)}, {"in/a.img", "out", "extra", "more"}, "a.img" + ok, 0,
       "out", {bmpOf("a.bmp", "in/a.img")}},
      {"a pattern without a folder, read from the current folder",
       {image("here.img", 6, 2)}, {"*.img", "out"}, "here.img" + ok, 0,
       "out", {bmpOf("here.bmp", "here.img")}},
      {"the input is the file the search found, not its namesake in the current folder",
       {image("in/twin.img", 4, 3, 11), image("twin.img", 8, 8, 12)},
       {"in/tw?n.img", "out"}, "twin.img" + ok, 0,
       "out", {bmpOf("twin.bmp", "in/twin.img")}},
      {"wildcards select by name",
       {image("in/tex1.img", 2, 2), image("in/tex22.img", 2, 2), image("in/other.img", 2, 2),
        image("in/tex3.dat", 2, 2, 5)},
       {"in/tex?.*", "out"}, "tex1.img" + ok + "tex3.dat" + ok, 0,
       "out", {bmpOf("tex1.bmp", "in/tex1.img"), bmpOf("tex3.bmp", "in/tex3.dat")}},
      {"the output name replaces the last extension, or adds one",
       {image("in/img.001.pak", 2, 2), image("in/tex", 2, 2, 5)},
       {"in/*", "out"}, "img.001.pak" + ok + "tex" + ok, 0,
       "out", {bmpOf("img.001.bmp", "in/img.001.pak"), bmpOf("tex.bmp", "in/tex")}},
      {"an existing output, replaced",
       {image("in/a.img", 9, 9), text("out/a.bmp", std::string(5000, 'x'))},
       {"in/a.img", "out"}, "a.img" + ok, 0,
       "out", {bmpOf("a.bmp", "in/a.img")}},
      {"outputs into the input folder, with no stray file",
       {image("in/a.img", 5, 5)}, {"in/*", "in"}, "a.img" + ok, 0,
       "in", {bmpOf("a.bmp", "in/a.img"), asMade("a.img", "in/a.img")}},
      // ---- options ----
      {"-h: the usage and the options", {}, {"-h"}, kUsage + kHelp, 0, "out", {}},
      {"--help, with more after it", {}, {"--help", "in/*.img", "out"}, kUsage + kHelp, 0,
       "out", {}},
      {"-V: the banner alone", {}, {"-V"}, "", 0, "out", {}},
      {"--version", {image("in/a.img", 2, 2)}, {"--version", "in/*.img", "out"}, "", 0, "out", {}},
      {"-j 1: one file at a time",
       {image("in/a.img", 3, 3), image("in/b.img", 4, 2, 2)}, {"-j", "1", "in/*.img", "out"},
       "a.img" + ok + "b.img" + ok, 0,
       "out", {bmpOf("a.bmp", "in/a.img"), bmpOf("b.bmp", "in/b.img")}},
      {"-j2, the value attached",
       {image("in/a.img", 3, 3), image("in/b.img", 4, 2, 2)}, {"-j2", "in/*.img", "out"},
       "a.img" + ok + "b.img" + ok, 0,
       "out", {bmpOf("a.bmp", "in/a.img"), bmpOf("b.bmp", "in/b.img")}},
      {"--jobs=3, more workers than the machine may have",
       {image("in/a.img", 3, 3)}, {"--jobs=3", "in/*.img", "out"}, "a.img" + ok, 0,
       "out", {bmpOf("a.bmp", "in/a.img")}},
      {"--jobs 2, the value in the next argument",
       {image("in/a.img", 3, 3)}, {"--jobs", "2", "in/*.img", "out"}, "a.img" + ok, 0,
       "out", {bmpOf("a.bmp", "in/a.img")}},
      {"-q: no banner, no line for a file converted or of the wrong format",
       {image("in/a.img", 3, 3), text("in/b.img", "not an image")}, {"-q", "in/*.img", "out"},
       "", 0, "out", {bmpOf("a.bmp", "in/a.img")}, "", false},
      {"--quiet with a damaged file: its name and the report, as without",
       {image("in/a.img", 3, 3), damaged("in/b.img"), image("in/c.img", 2, 2)},
       {"--quiet", "in/*.img", "out"},
       "b.img" + report("EZCompressionError", "data error."), 1,
       "out", {bmpOf("a.bmp", "in/a.img")}, "", false},
      {"-k: a damaged file gets its line, the others convert, a count ends the run",
       {image("in/a.img", 3, 3), damaged("in/b.img"), text("in/c.img", "not an image"),
        image("in/d.img", 2, 2)},
       {"-k", "in/*.img", "out"},
       "a.img" + ok + "b.img  - Failed: EZCompressionError: data error\r\n" +
           "c.img  - Wrong format\r\n" + "d.img" + ok + "1 of 4 files failed\r\n",
       1, "out", {bmpOf("a.bmp", "in/a.img"), bmpOf("d.bmp", "in/d.img")}},
      {"--keep-going with nothing failing: no count, exit 0",
       {image("in/a.img", 3, 3)}, {"--keep-going", "in/*.img", "out"}, "a.img" + ok, 0,
       "out", {bmpOf("a.bmp", "in/a.img")}},
      {"-kq: the failures and the count alone",
       {image("in/a.img", 3, 3), damaged("in/b.img"), damaged("in/c.img")},
       {"-kq", "in/*.img", "out"},
       "b.img  - Failed: EZCompressionError: data error\r\n"
       "c.img  - Failed: EZCompressionError: data error\r\n2 of 3 files failed\r\n",
       1, "out", {bmpOf("a.bmp", "in/a.img")}, "", false},
      {"-qj1, grouped",
       {image("in/a.img", 3, 3)}, {"-qj1", "in/*.img", "out"}, "", 0,
       "out", {bmpOf("a.bmp", "in/a.img")}, "", false},
      {"--, then a pattern that begins with -",
       {image("-a.img", 3, 3)}, {"--", "-*.img", "out"}, "-a.img" + ok, 0,
       "out", {bmpOf("-a.bmp", "-a.img")}},
      {"a lone - is a pattern", {}, {"-", "out"}, "", 0, "out", {}},
      {"an option after the pattern is an argument after the second, ignored",
       {image("in/a.img", 2, 2)}, {"in/a.img", "out", "-x", "--jobs=0"}, "a.img" + ok, 0,
       "out", {bmpOf("a.bmp", "in/a.img")}},
      {"an unknown option", {image("in/a.img", 2, 2)}, {"-x", "in/*.img", "out"}, "", 2,
       "out", {}, refused("unknown option '-x'"), false},
      {"an unknown long option", {image("in/a.img", 2, 2)}, {"--fast=1", "in/*.img", "out"}, "",
       2, "out", {}, refused("unknown option '--fast'"), false},
      {"an unknown letter among flags", {image("in/a.img", 2, 2)}, {"-qz", "in/*.img", "out"}, "",
       2, "out", {}, refused("unknown option '-z'"), false},
      {"-j 0", {image("in/a.img", 2, 2)}, {"-j", "0", "in/*.img", "out"}, "", 2,
       "out", {}, refused("invalid value '0' for -j"), false},
      {"-j x", {image("in/a.img", 2, 2)}, {"-jx", "in/*.img", "out"}, "", 2,
       "out", {}, refused("invalid value 'x' for -j"), false},
      {"--jobs= with nothing", {image("in/a.img", 2, 2)}, {"--jobs=", "in/*.img", "out"}, "", 2,
       "out", {}, refused("invalid value '' for --jobs"), false},
      {"--jobs=1024, the most taken", {image("in/a.img", 3, 3)}, {"--jobs=1024", "in/*.img", "out"},
       "a.img" + ok, 0, "out", {bmpOf("a.bmp", "in/a.img")}},
      {"--jobs=1025, one above the most", {image("in/a.img", 2, 2)},
       {"--jobs=1025", "in/*.img", "out"}, "", 2,
       "out", {}, refused("invalid value '1025' for --jobs"), false},
      {"--jobs past any machine", {image("in/a.img", 2, 2)},
       {"--jobs=99999999999", "in/*.img", "out"}, "", 2,
       "out", {}, refused("invalid value '99999999999' for --jobs"), false},
      {"-j without its value", {}, {"-j"}, "", 2, "out", {}, refused("option -j needs a value"),
       false},
      {"--jobs without its value", {}, {"--jobs"}, "", 2, "out", {},
       refused("option --jobs needs a value"), false},
      {"a flag given a value", {}, {"--quiet=yes", "in/*.img", "out"}, "", 2, "out", {},
       refused("option --quiet takes no value"), false},
  };
  // clang-format on
  return cases;
}

// One test runs the whole table. The checks are EXPECTs, so a row that differs does not keep later
// rows from running, and the trace names the row in each failure message.
TEST_F(CliTest, Transcripts) {
  for (const Transcript& c : transcripts()) {
    SCOPED_TRACE(c.what);
    // Removes what the previous row left but keeps the folder itself, which all rows share through
    // dir_.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_.path())) {
      fs::remove_all(entry.path());
    }
    // Comes after the clearing and before the row's files are written, so that what it sets up is
    // still there for the run.
    reset();
    // In this scope asMade and bmpOf are these maps and hide the helper functions of the same
    // names. Both are keyed by the path a file was made at.
    std::map<std::string, Bytes> asMade;
    std::map<std::string, Bytes> bmpOf;
    for (const MadeFile& file : c.made) {
      if (file.text) {
        writeFile(dir_ / file.path, *file.text);
      } else {
        // addImage() writes the image and returns the BMP expected from it, which is kept for the
        // comparison after the run.
        bmpOf[file.path] = addImage(file.path, file.width, file.height, file.seed);
      }
      // Read back from disk before the run, so that images are covered as well as texts. The row
      // that converts into its own input folder needs this to show that the input was not altered.
      asMade[file.path] = readFile(dir_ / file.path);
    }
    const RunResult r = run(c.args);
    // Compared whole, so an extra line, a changed order or a banner shown under -q fails here.
    EXPECT_EQ(r.out, (c.bannerShown ? kBanner : "") + c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    std::vector<std::string> names;
    for (const LeftFile& file : c.left) {
      names.push_back(file.name);
      const std::string path = dir_ / (c.folder + "/" + file.name);
      // A file that is not there is reported by name and skipped, since there is nothing to read.
      // Its name is already in `names`, so the listing below differs too.
      if (!fileExists(path)) {
        ADD_FAILURE() << file.name << " is missing";
        continue;
      }
      EXPECT_EQ(readFile(path), file.asMade ? asMade.at(file.from) : bmpOf.at(file.from))
          << file.name;
    }
    std::sort(names.begin(), names.end());
    // Compares the full listing and so catches what the loop cannot: a stray output or a temporary
    // file left behind.
    EXPECT_EQ(sortedNamesIn(dir_ / c.folder), names);
  }
}

// --update over a folder, with one worker and with all: what is up to date
// is left as it is, and everything that changed is converted again: an
// output touched, removed or of the wrong size, an input touched or
// replaced by an older copy. A second input that maps to an output left up
// to date is still refused.
TEST_F(CliTest, UpdateConvertsWhatChangedAndLeavesWhatIsUpToDate) {
  // In a folder of a tree, which a run opens only at its first file's turn:
  // files converted ahead of their turn have their outputs looked at again.
  const auto line = [](const std::string& name, const std::string& status) {
    return "s" + kSep + name + "  - " + status + "\r\n";
  };
  // f.img and f.pak both map to out/s/f.bmp. f.img comes first in name order and gets the output,
  // so f.pak is refused. Under -k the message stands on one line without the full stop that the
  // report ending a run has.
  const std::string refusedPak = "s" + kSep +
                                 "f.pak  - Failed: EFCreateError: Cannot create file out" + kSep +
                                 "s" + kSep + "f.bmp\r\n";
  // Both settings must print the same lines in the same order, so that converting files ahead of
  // their turn never shows on the console.
  for (const bool oneProcessor : {true, false}) {
    SCOPED_TRACE(oneProcessor ? "one worker" : "all workers");
    // The second pass needs outputs that do not exist yet, otherwise its first run would find
    // files up to date instead of converting them.
    fs::remove_all(dir_ / "in");
    fs::remove_all(dir_ / "out");
    reset();
    fs::create_directories(dir_ / "in/s");
    std::map<std::string, Bytes> bmps;
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
      // The letter's code serves as the seed, 97 for "a" up to 102 for "f", so the six images of
      // one size get different pixels and an output written under the wrong name is noticed.
      bmps[name] =
          addImage(std::string("in/s/") + name + ".img", 5, 3, static_cast<std::uint32_t>(name[0]));
    }
    // Its BMP is not put in `bmps`: it must not get an output, and f.bmp is checked against f.img
    // alone. Its size differs too, 4 × 4 against 5 × 3.
    addImage("in/s/f.pak", 4, 4, 99);
    // Unpacked from one archive: the same time as f.img.
    fs::last_write_time(dir_ / "in/s/f.pak", fs::last_write_time(dir_ / "in/s/f.img"));
    RunOptions options;
    options.oneProcessor = oneProcessor;
    const std::vector<std::string> args = {"-u", "-k", "in/**/*", "out"};
    // First run: no outputs exist, so all six images convert. The count is out of seven because
    // the refused f.pak is a file of the run as well.
    RunResult r = run(args, options);
    EXPECT_EQ(r.out, kBanner + line("a.img", "Ok") + line("b.img", "Ok") + line("c.img", "Ok") +
                         line("d.img", "Ok") + line("e.img", "Ok") + line("f.img", "Ok") +
                         refusedPak + "1 of 7 files failed\r\n");
    // An output is given its input's write time. The steps below depend on this: an output whose
    // time differs from its input's is converted again.
    for (const auto& [name, bmp] : bmps) {
      EXPECT_EQ(fs::last_write_time(dir_ / ("out/s/" + name + ".bmp")),
                fs::last_write_time(dir_ / ("in/s/" + name + ".img")))
          << name;
    }
    // Second run with nothing changed. f.pak must still be refused although f.bmp was only left in
    // place this time, not written: an output that is up to date counts as taken.
    r = run(args, options);
    EXPECT_EQ(r.out, kBanner + line("a.img", "Up to date") + line("b.img", "Up to date") +
                         line("c.img", "Up to date") + line("d.img", "Up to date") +
                         line("e.img", "Up to date") + line("f.img", "Up to date") + refusedPak +
                         "1 of 7 files failed\r\n");
    // Moves a file's time on from its own value, not from the clock, so the difference is five
    // seconds however fast the test runs and is not lost on file systems with coarse time stamps.
    const auto later = [&](const std::string& path) {
      fs::last_write_time(dir_ / path, fs::last_write_time(dir_ / path) + std::chrono::seconds(5));
    };
    // From here each of a to e is changed in a different way, and f is left alone as the control.
    // The input set back by a day matters most: its output is then the newer of the two, so a rule
    // that only asked for an output no older than its input would wrongly keep it.
    later("out/s/a.bmp");  // the output touched
    later("in/s/b.img");   // the input touched
    // An older copy of the input in its place.
    fs::last_write_time(dir_ / "in/s/c.img",
                        fs::last_write_time(dir_ / "in/s/c.img") - std::chrono::hours(24));
    fs::remove(dir_ / "out/s/d.bmp");
    // Five bytes stand where a BMP of 1102 belongs: 1078 bytes of headers and palette, and three
    // rows of five pixels, each padded to eight bytes.
    writeFile(dir_ / "out/s/e.bmp", std::string("short"));
    r = run(args, options);
    // Status 1 comes from the refused f.pak alone; the conversions of a to e all succeed.
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, kBanner + line("a.img", "Ok") + line("b.img", "Ok") + line("c.img", "Ok") +
                         line("d.img", "Ok") + line("e.img", "Ok") + line("f.img", "Up to date") +
                         refusedPak + "1 of 7 files failed\r\n");
    std::vector<std::string> names;
    for (const auto& [name, bmp] : bmps) {
      names.push_back(name + ".bmp");
      EXPECT_EQ(readFile(dir_ / ("out/s/" + name + ".bmp")), bmp) << name;
      // The times must agree again after the third run, also for b and c, whose inputs moved
      // forwards and backwards: a converted output follows its input in either direction.
      EXPECT_EQ(fs::last_write_time(dir_ / ("out/s/" + name + ".bmp")),
                fs::last_write_time(dir_ / ("in/s/" + name + ".img")))
          << name;
    }
    EXPECT_EQ(sortedNamesIn(dir_ / "out/s"), names);
  }
}

// The digits at the front of the names fix the order of the lines. A file of the wrong format is
// not a failure: the run goes on to the good file at the end and exits with 0, without -k.
TEST_F(CliTest, FilesThatFailTheSizeRuleAreReportedAndSkipped) {
  const Bytes pixels = patternPixels(4, 4);
  const Bytes good = packImage(4, 4, pixels);
  // The header takes 816 bytes and the rest is the packed block. The size rule wants the file's
  // length to be exactly 816 plus the packed size in the header, so one more or one less is enough
  // to be rejected.
  const std::int32_t size = static_cast<std::int32_t>(good.size() - 816);
  // The lengths are right here and the mark alone is wrong. Zero is refused, while
  // UninterpretedHeaderBytesHaveNoEffect shows 0xFFFFFFFF accepted.
  writeFile(dir_ / "in/1-mark0.img", packImage(4, 4, pixels, PackOptions().withMark(0)));
  // The header claims one byte less than the file holds, so the file is too long for it; the next
  // one claims a byte more and is too short.
  writeFile(dir_ / "in/2-long.img",
            packImage(4, 4, pixels, PackOptions().withPackedSize(size - 1)));
  writeFile(dir_ / "in/3-short.img",
            packImage(4, 4, pixels, PackOptions().withPackedSize(size + 1)));
  writeFile(dir_ / "in/4-empty.img", Bytes{});
  writeFile(dir_ / "in/5-tiny.img", Bytes(47, 0xFF));
  writeFile(dir_ / "in/6-text.img", std::string("hello, world\n"));
  writeFile(dir_ / "in/7-good.img", good);
  const RunResult r = run({"in/*.img", "out"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, kBanner +
                       "1-mark0.img  - Wrong format\r\n2-long.img  - Wrong format\r\n"
                       "3-short.img  - Wrong format\r\n4-empty.img  - Wrong format\r\n"
                       "5-tiny.img  - Wrong format\r\n6-text.img  - Wrong format\r\n"
                       "7-good.img  - Ok\r\n");
  EXPECT_EQ(sortedNamesIn(dir_ / "out"), (std::vector<std::string>{"7-good.bmp"}));
}

struct ErrorCase {
  std::string name;
  Bytes file;
  // As the report prints it, with the full stop.
  std::string message;
};

// Each file here passes the size rule, so it is the block that fails and not the format. The first
// entry must stay the damaged checksum: two tests below take element 0 and expect "data error.".
std::vector<ErrorCase> blockErrorCases() {
  const Bytes pixels = patternPixels(20, 10);
  Bytes stream = zlibCompress(pixels);
  Bytes damagedAdler = stream;
  damagedAdler[damagedAdler.size() - 1] ^= 0x01;
  Bytes notZlib = stream;
  // Breaks both header rules of zlib: the low half of 0x12 gives method 2 where deflate is 8, and
  // 0x1234 is 4660, which leaves 10 when divided by 31 instead of 0.
  notZlib[0] = 0x12;
  notZlib[1] = 0x34;
  // Six bytes are the four of the checksum and the last two of the deflate data, so the input runs
  // out while pixels are being decoded. The cut of two below leaves the data whole and halves the
  // checksum. Both must end as a buffer error.
  const Bytes cut(stream.begin(), stream.end() - 6);
  const Bytes cutInTrailer(stream.begin(), stream.end() - 2);
  const Bytes dictionary = dictionaryStream(pixels);
  // A preset dictionary's four-byte id follows the two header bytes, so four bytes stop in the
  // middle of the id. That is running out of input, a buffer error, before the need for a
  // dictionary can be reported as a stream error.
  const Bytes dictionaryCut(dictionary.begin(), dictionary.begin() + 4);
  // An 816-byte file with packedSize 0, and one of 800 bytes whose packedSize
  // is -16: both pass the size rule with an empty block.
  Bytes empty = packImage(20, 10, pixels, PackOptions().withBlock(Bytes{}));
  Bytes negative = packImage(20, 10, pixels, PackOptions().withBlock(Bytes{}).withPackedSize(-16));
  // Cuts the last 16 bytes off the 816 so that the length agrees with the header: 816 + (-16) =
  // 800. The case depends on the packed size being read as a signed number.
  negative.resize(800);
  return {
      {"damaged.img", packImage(20, 10, pixels, PackOptions().withBlock(damagedAdler)),
       "data error."},
      {"header.img", packImage(20, 10, pixels, PackOptions().withBlock(notZlib)), "data error."},
      {"cut.img", packImage(20, 10, pixels, PackOptions().withBlock(cut)), "buffer error."},
      {"trailer.img", packImage(20, 10, pixels, PackOptions().withBlock(cutInTrailer)),
       "buffer error."},
      {"dict.img", packImage(20, 10, pixels, PackOptions().withBlock(dictionary)), "stream error."},
      {"dictcut.img", packImage(20, 10, pixels, PackOptions().withBlock(dictionaryCut)),
       "buffer error."},
      {"empty.img", empty, "stream error."},
      {"negative.img", negative, "stream error."},
  };
}

TEST_F(CliTest, ABlockThatDoesNotInflateEndsTheRun) {
  for (const ErrorCase& c : blockErrorCases()) {
    // Each case needs the input folder to itself, because the first block that fails ends the run.
    // The output folder needs no clearing: the last check of each round requires it to be empty.
    fs::remove_all(dir_ / "in");
    fs::create_directory(dir_ / "in");
    writeFile(dir_ / ("in/" + c.name), c.file);
    const RunResult r = run({"in/*.img", "out"});
    EXPECT_EQ(r.exitStatus, 1) << c.name;
    // The report follows the file's name directly, without the "  - " of a status line.
    EXPECT_EQ(r.out, kBanner + c.name + report("EZCompressionError", c.message)) << c.name;
    // Errors met while converting go to standard output; standard error is for refused options.
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_TRUE(sortedNamesIn(dir_ / "out").empty()) << c.name;
  }
}

TEST_F(CliTest, AnErrorStopsTheRunBeforeTheRemainingFiles) {
  addImage("in/1.img", 3, 3);
  writeFile(dir_ / "in/2.img", std::string("rejected"));
  writeFile(dir_ / "in/3.img", blockErrorCases()[0].file);
  // Two good files after the failing one. Workers may already have converted them when 3.img's
  // turn comes, yet neither a line nor an output may remain of them.
  addImage("in/4.img", 3, 3);
  addImage("in/5.img", 3, 3);
  const RunResult r = run({"in/*.img", "out"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, kBanner + "1.img  - Ok\r\n2.img  - Wrong format\r\n3.img" +
                       report("EZCompressionError", "data error."));
  EXPECT_EQ(sortedNamesIn(dir_ / "out"), (std::vector<std::string>{"1.bmp"}));
}

// The output folder is not looked at until there is something to write: the rejected a.img still
// gets its line, and only b.img meets the error.
TEST_F(CliTest, MissingOutputFolderFailsAtTheFirstAcceptedFile) {
  writeFile(dir_ / "in/a.img", std::string("rejected"));
  addImage("in/b.img", 3, 3);
  const RunResult r = run({"in/*.img", "missing"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, kBanner + "a.img  - Wrong format\r\nb.img" +
                       report("EFCreateError", "Cannot create file missing" + kSep + "b.bmp."));
}

// Both faults are present at once, and the block's must win: inflating has to fail before creating
// the output is attempted or its failure reported.
TEST_F(CliTest, DamagedBlockIsReportedBeforeTheMissingOutputFolder) {
  writeFile(dir_ / "in/a.img", blockErrorCases()[0].file);
  const RunResult r = run({"in/*.img", "missing"});
  EXPECT_EQ(r.out, kBanner + "a.img" + report("EZCompressionError", "data error."));
}

TEST_F(CliTest, PixelDataShorterOrLongerThanTheImage) {
  const Bytes pixels = patternPixels(8, 8);
  // 20 of the 64 pixels: two full rows of eight and four pixels of the third. The stream itself is
  // whole and its checksum right, so the file converts, and expectedBmp() is given the same short
  // data to say how the rest is filled.
  const Bytes shortData(pixels.begin(), pixels.begin() + 20);
  Bytes longData = pixels;
  // 5000 bytes beyond the 64 the image needs. They must be dropped, so the expected BMP below is
  // made from `pixels` alone.
  longData.resize(pixels.size() + 5000, 0x42);
  writeFile(dir_ / "in/short.img", packImage(8, 8, shortData));
  writeFile(dir_ / "in/long.img", packImage(8, 8, longData));
  Bytes trailing = zlibCompress(pixels);
  // These five bytes lie inside the block but after the end of the zlib stream. Inflating stops at
  // the stream's end, and what follows it is not an error.
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
  writeFile(dir_ / "in/trailing.img", packImage(8, 8, pixels, PackOptions().withBlock(trailing)));
  const RunResult r = run({"in/*.img", "out"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, kBanner + "long.img  - Ok\r\nshort.img  - Ok\r\ntrailing.img  - Ok\r\n");
  EXPECT_EQ(readFile(dir_ / "out/short.bmp"), expectedBmp(8, 8, shortData, testPalette()));
  EXPECT_EQ(readFile(dir_ / "out/long.bmp"), expectedBmp(8, 8, pixels, testPalette()));
  EXPECT_EQ(readFile(dir_ / "out/trailing.bmp"), expectedBmp(8, 8, pixels, testPalette()));
}

TEST_F(CliTest, LargeAndEmptyImages) {
  const Bytes big = addImage("in/big.img", 1000, 300, 5);  // a block of many chunks
  const Bytes noRows = addImage("in/norows.img", 77, 0);
  // No width but five rows, the other way for an image to have no pixels. Sizes of zero are valid
  // and still give a BMP.
  const Bytes noColumns = addImage("in/nocols.img", 0, 5);
  const RunResult r = run({"in/*.img", "out"});
  EXPECT_EQ(r.out, kBanner + "big.img  - Ok\r\nnocols.img  - Ok\r\nnorows.img  - Ok\r\n");
  EXPECT_EQ(readFile(dir_ / "out/big.bmp"), big);
  // 14 and 40 bytes of headers and 256 palette entries of 4 bytes make 1078, with no rows after
  // them. The number is written out so that the check does not rest on the fixture's own BMP
  // alone.
  EXPECT_EQ(readFile(dir_ / "out/norows.bmp").size(), 1078u);
  EXPECT_EQ(readFile(dir_ / "out/norows.bmp"), noRows);
  EXPECT_EQ(readFile(dir_ / "out/nocols.bmp"), noColumns);
}

TEST_F(CliTest, UninterpretedHeaderBytesHaveNoEffect) {
  const Bytes pixels = patternPixels(6, 4);
  // Sets the mark and the filler to unusual values. The expected BMP is made without either, so a
  // header byte that leaked into the output or changed the decision would show.
  writeFile(dir_ / "in/a.img",
            packImage(6, 4, pixels, PackOptions().withMark(0xFFFFFFFF).withFiller(0xAB)));
  const RunResult r = run({"in/a.img", "out"});
  EXPECT_EQ(r.out, kBanner + "a.img  - Ok\r\n");
  EXPECT_EQ(readFile(dir_ / "out/a.bmp"), expectedBmp(6, 4, pixels, testPalette()));
}

TEST_F(CliTest, OutputFolderThatIsAFileFails) {
  addImage("in/a.img", 2, 2);
  // The path exists but cannot hold files. The error must name the output file, in the same words
  // as for a folder that does not exist.
  writeFile(dir_ / "plain", std::string("x"));
  const RunResult r = run({"in/a.img", "plain"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, kBanner + "a.img" +
                       report("EFCreateError", "Cannot create file plain" + kSep + "a.bmp."));
}

TEST_F(CliTest, OutputNameTakenByAFolderFailsAndLeavesNoTemporaryFile) {
  addImage("in/a.img", 2, 2);
  // Unlike an existing file, which is replaced, a folder of the output's name cannot be. The
  // listing at the end must show only that folder, so whatever was written on the way has to be
  // gone.
  fs::create_directory(dir_ / "out/a.bmp");
  const RunResult r = run({"in/a.img", "out"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, kBanner + "a.img" +
                       report("EFCreateError", "Cannot create file out" + kSep + "a.bmp."));
  EXPECT_EQ(sortedNamesIn(dir_ / "out"), (std::vector<std::string>{"a.bmp"}));
}

#ifndef _WIN32
// What a Windows search would hide or skip is skipped here too: names that
// start with ".", folders, and anything but regular files once links are
// followed.
TEST_F(CliTest, SkipsHiddenNamesFoldersAndSpecialFiles) {
  // Kept because link.img leads to the same image: the BMP made through the link must equal this
  // one.
  const Bytes a = addImage("in/a.img", 3, 2);
  addImage("in/.hidden.img", 3, 2);
  fs::create_directory(dir_ / "in/folder.img");
  // A relative target is resolved from the link's own folder, so "a.img" means in/a.img. The next
  // link leads nowhere and must be skipped without an error.
  fs::create_symlink("a.img", dir_ / "in/link.img");
  fs::create_symlink("nowhere.img", dir_ / "in/dangling.img");
  // An ASSERT, since without the pipe the test would no longer show that one is skipped. Opening a
  // pipe to read waits for a writer, so a program that did not skip it would hang here.
  ASSERT_EQ(mkfifo((dir_ / "in/pipe.img").c_str(), 0600), 0);
  const RunResult r = run({"in/*.img", "out"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, kBanner + "a.img  - Ok\r\nlink.img  - Ok\r\n");
  EXPECT_EQ(readFile(dir_ / "out/link.bmp"), a);
  EXPECT_EQ(sortedNamesIn(dir_ / "out"), (std::vector<std::string>{"a.bmp", "link.bmp"}));
}

TEST_F(CliTest, BackslashAndColonAreOrdinaryBytesOnPosix) {
  // The file's name is c:x\y.img, with one backslash. On Windows the colon and backslash would
  // divide the path; here the pattern's folder is "in/" alone, the backslash does not escape the
  // "*", and the output keeps the name up to its extension.
  const Bytes a = addImage("in/c:x\\y.img", 3, 2);
  const RunResult r = run({"in/c:x\\*", "out"});
  EXPECT_EQ(r.out, kBanner + "c:x\\y.img  - Ok\r\n");
  EXPECT_EQ(readFile(dir_ / "out/c:x\\y.bmp"), a);
}

TEST_F(CliTest, MatchingIsCaseSensitiveAndBytewise) {
  addImage("in/UPPER.IMG", 2, 2);
  addImage("in/lower.img", 2, 2);
  // "été.img" in UTF-8. Its first byte, 0xC3 or 195, is above the 108 of "l", so the name comes
  // after lower.img when bytes are compared as unsigned; as signed values it would come first.
  addImage("in/\xC3\xA9t\xC3\xA9.img", 2, 2);
  const RunResult r = run({"in/*.img", "out"});
  // UPPER.IMG gets no line at all: a name that does not match is not part of the run, unlike a
  // file of the wrong format.
  EXPECT_EQ(r.out, kBanner + "lower.img  - Ok\r\n\xC3\xA9t\xC3\xA9.img  - Ok\r\n");
}

#endif

}  // namespace
}  // namespace talvor::test
