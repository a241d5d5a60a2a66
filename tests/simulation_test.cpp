// A deterministic fault simulation of whole runs over the file system in
// memory. From a seed come a tree of inputs (images, damaged blocks, files of
// the wrong format, names that map to one output), an output side (earlier
// outputs, read-only ones, a file where a folder would go), the run's limits
// (open files, the memory budget, the size above which files are streamed;
// keeping going past a failed file or not) and a schedule of faults, each
// keyed to a step that is the same whatever the number of workers: the k-th
// file's turn (its name on the console, before it is put in place), and the
// j-th folder the walk lists; in one seed in four, another run into the same
// output tree makes folders and removes empty ones meanwhile. The run with 2,
// 4 and 8 workers must print the same bytes, end with the same error (its
// code address included) and leave the same file system, every name and every
// byte (but for what the faults changed on the input side, which a run that
// reads further ahead meets more of), as the run with one; and no run leaves
// a temporary file or writes into the input side. One seed in five also runs
// over the files of the tree's top folder alone, and one in three is also
// ended by a signal, at a file's turn or in a save's step (making a folder or
// its named temporary file, or renaming it into place: the handler waits for
// the step): what the process leaves then, once the handler has removed what
// was armed, must be the same too, with no empty folder that the run made and
// no output of the run without its line.
//
// TALVOR_SIMULATION_SEED=N runs seed N alone, and prints what each run did;
// TALVOR_SIMULATION_SECONDS=S runs fresh seeds for S seconds after the fixed
// range (the reliability script's long part).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/errors.h"
#include "convert/packed_image.h"
#include "convert/work_buffer.h"
#include "driver/driver.h"
#include "support/fixtures.h"
#include "support/memory_file_system.h"
#include "support/random.h"

namespace talvor {
namespace {

using test::Bytes;
using test::MemoryFileSystem;
using test::Random;

// The seeds that every test run tries.
constexpr std::uint64_t kFastSeeds = 2000;
// Seeds beyond them that once differed, now and then (the workers' timing
// decides): each one is tried kFoundTries times.
//  9023: a folder that takes no new files, and a disk filled by the files
//        after an output written in place: the write in place stopped part
//        of the way and the old file, damaged, took more room than one
//        worker's.
// 32083: noting an output in the record before its link.
constexpr std::uint64_t kFoundSeeds[] = {9023, 32083};
constexpr int kFoundTries = 20;
constexpr unsigned kWorkerCounts[] = {2, 4, 8};

// The run's console, which is a terminal to it: the driver hands it the
// text at once when a file's turn comes (the file's name), which is how
// the simulation counts the turns.
std::string consoleText;
std::mutex consoleLock;  // a signal's handler may read the text in another thread
std::function<void()> consoleWritten;
void toConsoleText(const char* data, std::size_t size) {
  {
    const std::lock_guard<std::mutex> hold(consoleLock);
    consoleText.append(data, size);
  }
  if (consoleWritten) {
    consoleWritten();
  }
}

// A change made to the tree while the run goes on.
struct Fault {
  enum Kind {
    // On the output side, when the `at`-th file's turn comes, before it is
    // put in place.
    kRemoveFolder,        // out/<folder> and all in it
    kRemoveAndMakeAgain,  // the same, made again empty
    kRenameAndMakeAgain,  // moved away, and made again empty
    kLinkInPlace,         // moved away, and a link to a folder outside put there
    kFileInPlace,         // moved away, and a file put there
    kRefuseNewFiles,
    kClosesFail,
    kRenamesBusy,
    // On the input side, before the walk's `at`-th listing, to a folder that
    // it has not reached yet.
    kInputLinkInPlace,
    kInputRemoved,
    kInputUnlistable,
    kInputListingFailsPartWay,  // its listing begins and then fails, as a failing disk's does
    // On the output side again, at the `at`-th turn: what another run into
    // the same output tree does meanwhile.
    kOtherRunMakes,           // makes out/<folder>, where the folder above is there
    kOtherRunRemovesIfEmpty,  // removes out/<folder> where it is an empty folder
    // On the input side, at the `at`-th turn: what a person or a sync tool
    // does meanwhile to an input of the folder of the file whose turn it is,
    // that file itself or the `offset`-th input after it (which every run
    // has found by then, whatever its number of workers), and which files
    // read ahead of their turn must not hide.
    kInputFileRemoved,
    kInputFileReplaced,   // another image renamed over it
    kInputFileRewritten,  // rewritten in place: the same size, other bytes
    kInputFileCutShort,
    kInputFileRetimed,  // only another time of last change
  };
  Kind kind;
  int at = 0;
  std::string folder;  // below out/ or in/, "" for out/ itself
  int offset = 0;      // of an input changed at a turn
};

bool isInputFileChange(Fault::Kind kind) {
  return kind >= Fault::kInputFileRemoved;
}

// Whether the fault changes the input side, before a listing of the walk.
bool isInputSide(Fault::Kind kind) {
  return kind >= Fault::kInputLinkInPlace && kind <= Fault::kInputListingFailsPartWay;
}

const char* nameOf(Fault::Kind kind) {
  static const char* const names[] = {"remove",
                                      "remove and make again",
                                      "rename and make again",
                                      "link in place",
                                      "file in place",
                                      "refuse new files",
                                      "closes fail",
                                      "renames busy",
                                      "input link",
                                      "input removed",
                                      "input unlistable",
                                      "input listing fails part-way",
                                      "another run makes",
                                      "another run removes if empty",
                                      "input file removed",
                                      "input file replaced",
                                      "input file rewritten",
                                      "input file cut short",
                                      "input file retimed"};
  return names[kind];
}

struct Scenario {
  std::vector<std::string> folders;  // below the root, made first, in order
  std::vector<std::pair<std::string, Bytes>> files;
  std::vector<std::string> readOnly;
  std::vector<std::string> inputFolders;  // in the walk's order, "" for in/ itself
  bool unnamedFiles = true;
  bool renamesWithoutReplacing = true;
  std::uint64_t room = UINT64_MAX;   // bytes beyond what the tree holds at the start
  std::size_t openFiles = SIZE_MAX;  // files and folders that may be open at once
  // What the conversions under way and the outputs waiting for their turn
  // may hold (RunSettings::memoryLimit).
  std::uint64_t memoryLimit = MemoryBudget::kRunLimit;
  bool keepGoing = false;  // the run goes on past a file that fails (--keep-going)
  // --update, over what an earlier run with it left (made first, with one
  // worker and no fault) and the changes made after it (`between`).
  bool update = false;
  // The output side is a volume of its own that keeps times in steps of
  // `timeStep` nanoseconds, rounded down or up (FAT: 2 s; NTFS: 100 ns).
  std::int64_t timeStep = 0;  // 0: out/ is on the inputs' volume, times kept to the nanosecond
  bool timeRoundsUp = false;
  // A folder below out/ that is a file system of its own (a mount point),
  // which keeps times to the nanosecond: outputs made ahead of their turn
  // in out/ are copied there at their turn. "" for none.
  std::string mountedBelow;
  // What changes between the earlier run and this one.
  struct Between {
    enum Kind {
      kOutputTouched,   // the output's time moved by `delta`
      kOutputReplaced,  // other bytes of the same size, the same time
      kOutputLinked,    // a link to a copy of it elsewhere
      kOutputCut,       // one byte shorter, the same time
      kInputReplaced,   // another image of the same size, its time moved by `delta`
      kInputRetimed,    // the same input, its time moved by `delta`
    };
    Kind kind;
    std::string input;  // the input's path from the root
    std::int64_t delta = 0;
  };
  std::vector<Between> between;
  // A file and its image bigger than this together are streamed, as a big
  // one is (RunSettings::wholeLimit).
  std::uint64_t wholeLimit = kWholeLimit;
  // The files of in/ alone ("in/*"), which one search of the folder finds,
  // and not the tree.
  bool oneFolder = false;
  // The run ends by a signal at this turn (0 for none), as the system's
  // handler ends it: the saves under way in other threads finish their step,
  // the armed temporary files and folders go, and the process is gone.
  int signalAt = 0;
  // Or the run ends by a signal that comes in the k-th step of a save that
  // makes a folder, its named temporary file, or renames it into place (0
  // for none): the handler waits for that step.
  int signalInStep = 0;
  std::vector<Fault> faults;

  std::string pattern() const { return oneFolder ? "in/*" : "in/**/*"; }

  std::string describe() const {
    std::ostringstream out;
    out << (unnamedFiles ? "unnamed files" : "named files")
        << (renamesWithoutReplacing ? "" : ", no renames without replacing") << ", room "
        << (room == UINT64_MAX ? std::string("unlimited") : std::to_string(room))
        << (openFiles == SIZE_MAX ? std::string() : ", open files " + std::to_string(openFiles))
        << (memoryLimit == MemoryBudget::kRunLimit ? std::string()
                                                   : ", memory " + std::to_string(memoryLimit))
        << (keepGoing ? ", keep going" : "") << (update ? ", update" : "")
        << (timeStep > 0 ? ", times in steps of " + std::to_string(timeStep) +
                               (timeRoundsUp ? " up" : " down")
                         : std::string())
        << (mountedBelow.empty() ? std::string() : ", a volume at " + mountedBelow)
        << (wholeLimit == kWholeLimit ? std::string()
                                      : ", streamed above " + std::to_string(wholeLimit))
        << (oneFolder ? ", in/* alone" : "")
        << (signalAt > 0 ? ", a signal at " + std::to_string(signalAt) : std::string())
        << (signalInStep > 0 ? ", a signal in save step " + std::to_string(signalInStep)
                             : std::string());
    for (const Fault& f : faults) {
      out << "; " << nameOf(f.kind) << " '" << f.folder << "' at " << f.at;
      if (isInputFileChange(f.kind)) {
        out << " +" << f.offset;
      }
    }
    static const char* const betweenNames[] = {"output touched", "output replaced",
                                               "output linked",  "output cut",
                                               "input replaced", "input retimed"};
    for (const Between& b : between) {
      out << "; before the run, " << betweenNames[b.kind] << " '" << b.input << "' " << b.delta;
    }
    return out.str();
  }
};

Bytes imageFile(Random& random, bool damaged, bool wrongFormat) {
  const auto width = static_cast<std::uint16_t>(random.below(24));
  const auto height = static_cast<std::uint16_t>(random.below(24));
  const Bytes pixels = test::patternPixels(width, height, random.next());
  test::PackOptions options;
  if (wrongFormat) {
    options.withMark(0);
  }
  if (damaged) {
    Bytes block = test::zlibCompress(pixels);
    block.back() ^= 0x01;
    options.withBlock(block);
  }
  return test::packImage(width, height, pixels, options);
}

Scenario makeScenario(std::uint64_t seed) {
  Random random(seed);
  Scenario s;
  s.folders = {"in", "out", "elsewhere"};
  s.files.emplace_back("elsewhere/OUTSIDE.img", imageFile(random, false, false));
  // The tree: up to three levels, each folder with a few files.
  std::vector<std::string> outputFolders = {""};
  // Whether a file has the name of an output folder on the way to one.
  const std::function<void(const std::string&, int, bool)> fill = [&](const std::string& relative,
                                                                      int depth, bool blocked) {
    s.inputFolders.push_back(relative);
    const int files = random.range(0, 5);
    for (int i = 0; i < files; ++i) {
      const std::string stem = relative + "i" + std::to_string(i);
      const std::size_t roll = random.below(20);
      s.files.emplace_back("in/" + stem + ".img", imageFile(random, roll == 0, roll == 1));
      if (roll == 2) {
        // Another input whose output has the same name.
        s.files.emplace_back("in/" + stem + ".pak", imageFile(random, false, false));
      }
      if (roll == 3) {
        s.files.emplace_back("in/" + stem + ".txt", Bytes{'t', 'x', 't'});
      }
      if ((roll == 4 || roll == 5) && !blocked) {
        // An earlier output, which the run replaces, or keeps where it may
        // not write it.
        if (!relative.empty()) {
          s.folders.push_back("out/" + relative.substr(0, relative.size() - 1));
        }
        const std::string old = "out/" + stem + ".bmp";
        s.files.emplace_back(old, Bytes(7, 'o'));
        if (roll == 5) {
          s.readOnly.push_back(old);
        }
      }
    }
    const int below = depth < 3 ? random.range(0, 3) : 0;
    for (int i = 0; i < below; ++i) {
      const std::string folder = relative + "f" + std::to_string(i) + "/";
      s.folders.push_back("in/" + folder.substr(0, folder.size() - 1));
      outputFolders.push_back(folder.substr(0, folder.size() - 1));
      const bool fileInPlace = !blocked && random.below(12) == 0;
      if (fileInPlace) {
        // A file where the output folder would go.
        if (!relative.empty()) {
          s.folders.push_back("out/" + relative.substr(0, relative.size() - 1));
        }
        s.files.emplace_back("out/" + folder.substr(0, folder.size() - 1), Bytes{'f'});
      }
      fill(folder, depth + 1, blocked || fileInPlace);
    }
  };
  fill("", 0, false);
  s.unnamedFiles = random.below(4) != 0;
  s.renamesWithoutReplacing = random.below(4) != 0;
  if (random.below(5) == 0) {
    s.room = random.below(20000);
  }
  const int faults = static_cast<int>(random.below(4));
  for (int i = 0; i < faults; ++i) {
    Fault f;
    if (random.below(3) == 0 && s.inputFolders.size() > 1) {
      f.kind = static_cast<Fault::Kind>(Fault::kInputLinkInPlace + random.below(3));
      // Before listing j, to a folder after it in the walk's order.
      f.at = static_cast<int>(1 + random.below(s.inputFolders.size() - 1));
      const auto first = static_cast<std::size_t>(f.at);
      const std::size_t target = first + random.below(s.inputFolders.size() - first);
      // The j-th listing is of inputFolders[j - 1]: the folder changed is
      // one that the walk has not opened yet.
      f.folder = s.inputFolders[target];
      f.folder.pop_back();
    } else {
      f.kind = static_cast<Fault::Kind>(random.below(Fault::kRenamesBusy + 1));
      f.at = static_cast<int>(1 + random.below(12));
      f.folder = outputFolders[random.below(outputFolders.size())];
    }
    s.faults.push_back(f);
  }
  // Drawn apart, so that the scenarios of the seeds drawn before the limit
  // came stay as they were.
  Random limits(seed ^ 0xD1B54A32D192ED03u);
  if (limits.below(5) == 0) {
    s.openFiles = 4 + limits.below(40);
  }
  // A budget that holds from a small image's data to a few of them: the
  // outputs that wait for their turn in memory (where there are no unnamed
  // files) soon fill it, and a conversion refused ahead of its turn is
  // converted again at it.
  if (limits.below(5) == 0) {
    s.memoryLimit = 256 + limits.below(8192);
  }
  s.keepGoing = limits.below(4) == 0;
  // One seed in four has another run into the same output tree make and
  // remove folders meanwhile (the seeds that once differed keep their
  // scenarios).
  if (seed % 4 == 2) {
    Random others(seed ^ 0x9E3779B97F4A7C15u);
    const int changes = static_cast<int>(1 + others.below(3));
    for (int i = 0; i < changes; ++i) {
      Fault f;
      f.kind = others.below(2) == 0 ? Fault::kOtherRunMakes : Fault::kOtherRunRemovesIfEmpty;
      f.at = static_cast<int>(1 + others.below(12));
      f.folder = outputFolders[others.below(outputFolders.size())];
      if (!f.folder.empty()) {
        s.faults.push_back(f);
      }
    }
  }
  // One seed in four streams the files above a size that some of its
  // images reach (the seeds that once differed keep their scenarios).
  if (seed % 4 == 1) {
    Random streamed(seed ^ 0x2545F4914F6CDD1Du);
    s.wholeLimit = 1 + streamed.below(1500);
  }
  std::vector<std::string> inputs;  // the files of in/ that a run may convert
  for (const auto& [path, data] : s.files) {
    if (path.starts_with("in/") && !path.ends_with(".txt")) {
      inputs.push_back(path);
    }
  }
  // One seed in six has a folder of the walk whose listing fails part-way
  // (drawn apart, so that the seeds drawn before keep their scenarios).
  Random disk(seed ^ 0x632BE59BD9B4E019u);
  if (disk.below(6) == 0 && s.inputFolders.size() > 1) {
    Fault f;
    f.kind = Fault::kInputListingFailsPartWay;
    f.at = static_cast<int>(1 + disk.below(s.inputFolders.size() - 1));
    const auto first = static_cast<std::size_t>(f.at);
    f.folder = s.inputFolders[first + disk.below(s.inputFolders.size() - first)];
    f.folder.pop_back();
    s.faults.push_back(f);
  }
  // One seed in three has a person or a sync tool change inputs while the
  // run goes, at chosen turns. Not where the disk is nearly full: the bytes
  // that such a change writes would take room that a conversion made ahead
  // of its turn took before them, and one made at its turn finds taken, a
  // disk filled at a moment that no turn marks.
  Random actors(seed ^ 0xBF58476D1CE4E5B9u);
  if (actors.below(3) == 0 && !inputs.empty() && s.room == UINT64_MAX) {
    const int changes = static_cast<int>(1 + actors.below(4));
    for (int i = 0; i < changes; ++i) {
      Fault f;
      f.kind = static_cast<Fault::Kind>(Fault::kInputFileRemoved + actors.below(5));
      f.at = static_cast<int>(1 + actors.below(12));
      f.offset = static_cast<int>(actors.below(4));
      s.faults.push_back(f);
    }
  }
  // One seed in three runs with --update over what an earlier run left,
  // on an output volume that keeps times at a grain of its own, with
  // outputs and inputs changed in between.
  Random update(seed ^ 0x94D049BB133111EBu);
  if (update.below(3) == 0) {
    s.update = true;
    static const std::int64_t kSteps[] = {0, 1, 100, 10000000, 1000000000, 2000000000};
    s.timeStep = kSteps[update.below(std::size(kSteps))];
    s.timeRoundsUp = s.timeStep > 1 && update.below(3) == 0;
    if (s.timeStep > 0 && outputFolders.size() > 1 && update.below(2) == 0) {
      s.mountedBelow = "out/" + outputFolders[1 + update.below(outputFolders.size() - 1)];
      for (const auto& [path, data] : s.files) {
        if ((s.mountedBelow + "/").starts_with(path + "/")) {
          s.mountedBelow.clear();  // a file where the folder or one above it would go
        }
      }
      if (!s.mountedBelow.empty() &&
          std::find(s.folders.begin(), s.folders.end(), s.mountedBelow) == s.folders.end()) {
        // Made, with the folders above it, after everything else.
        for (std::size_t slash = s.mountedBelow.find('/', 4); slash != std::string::npos;
             slash = s.mountedBelow.find('/', slash + 1)) {
          s.folders.push_back(s.mountedBelow.substr(0, slash));
        }
        s.folders.push_back(s.mountedBelow);
      }
    }
    static const std::int64_t kDeltas[] = {1,          -1,          500000000,  -500000000,
                                           1000000000, -1000000000, 1500000000, 3000000000};
    const int changes = inputs.empty() ? 0 : static_cast<int>(update.below(6));
    for (int i = 0; i < changes; ++i) {
      Scenario::Between b;
      b.kind = static_cast<Scenario::Between::Kind>(update.below(6));
      b.input = inputs[update.below(inputs.size())];
      b.delta = kDeltas[update.below(std::size(kDeltas))];
      s.between.push_back(b);
    }
  }
  return s;
}

// Where the output of the input at `input` (a path from the root) goes.
std::string outputOf(const std::string& input) {
  return "out/" + input.substr(3, input.rfind('.') - 3) + ".bmp";
}

// Another image of the size of the image in `file`, or other bytes of its
// length where it is no image.
Bytes otherImageLike(const Bytes& file, std::uint64_t seed) {
  const PackedImageHeader header = parsePackedImageHeader(file);
  if (!isAcceptedPackedImage(header, file.size())) {
    Bytes other = file;
    for (std::uint8_t& byte : other) {
      byte = static_cast<std::uint8_t>(byte ^ 0x5A);
    }
    return other;
  }
  return test::packImage(header.width, header.height,
                         test::patternPixels(header.width, header.height, seed));
}

// Makes the change `b` between the earlier run and this one.
void applyBetween(MemoryFileSystem& memory, const Scenario::Between& b, std::size_t index) {
  const std::string output = outputOf(b.input);
  using Kind = Scenario::Between::Kind;
  if (b.kind == Kind::kInputReplaced || b.kind == Kind::kInputRetimed) {
    if (!memory.exists(b.input)) {
      return;
    }
    const std::int64_t time = memory.modifiedOf(b.input);
    if (b.kind == Kind::kInputReplaced) {
      memory.writeFile(b.input, otherImageLike(memory.contents(b.input), 700 + index));
    }
    memory.setModifiedOf(b.input, time + b.delta);
    return;
  }
  if (!memory.exists(output)) {
    return;
  }
  const std::int64_t time = memory.modifiedOf(output);
  Bytes data = memory.contents(output);
  switch (b.kind) {
    case Kind::kOutputTouched:
      memory.setModifiedOf(output, time + b.delta);
      break;
    case Kind::kOutputReplaced:
      for (std::uint8_t& byte : data) {
        byte = static_cast<std::uint8_t>(byte + 1);
      }
      memory.writeFile(output, data);
      memory.setModifiedOf(output, time);
      break;
    case Kind::kOutputLinked: {
      const std::string copy = "elsewhere/copy" + std::to_string(index) + ".bmp";
      memory.writeFile(copy, data);
      memory.setModifiedOf(copy, time);
      memory.removeEntry(output);
      memory.makeLink(output, copy);
      break;
    }
    case Kind::kOutputCut:
      if (!data.empty()) {
        data.pop_back();
      }
      memory.writeFile(output, data);
      memory.setModifiedOf(output, time);
      break;
    default:
      break;
  }
}

// What a run did.
struct Outcome {
  std::string console;
  std::string failure;  // the error that ended it: kind, message, address
  std::vector<std::string> files;
  // Outputs left "Up to date" that are not: a link, or where nothing
  // changed during the run, not of its input's time as the output's volume
  // keeps it.
  std::vector<std::string> wronglyUpToDate;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// `time` as a volume of `step` nanoseconds, rounded down or up, keeps it.
std::int64_t keptAsIn(const Scenario& s, std::int64_t time) {
  if (s.timeStep <= 1) {
    return time;
  }
  const std::int64_t below = ((time % s.timeStep) + s.timeStep) % s.timeStep;
  return below == 0 ? time : time - below + (s.timeRoundsUp ? s.timeStep : 0);
}

// The outputs that the console of a run of `s` says are up to date and are
// not (Outcome::wronglyUpToDate).
std::vector<std::string> wronglyUpToDate(const Scenario& s, MemoryFileSystem& memory,
                                         const std::string& console,
                                         std::set<std::string> upToDate) {
  // Only a link that the changes before the run put under the output's
  // name has " -> " in an output's entry; the times are compared where no
  // fault changed either side during the run.
  const bool changedDuringTheRun = !s.faults.empty();
  std::vector<std::string> wrong;
  std::set<std::string> outputs;  // of the files left up to date or converted
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);) {
    const std::string mark = "  - Up to date\r";
    const bool converted = line.ends_with("  - Ok\r");
    if (!line.ends_with(mark) && !converted) {
      continue;
    }
    const std::string input =
        "in/" + line.substr(0, line.size() - (converted ? std::size_t{7} : mark.size()));
    const std::string output = outputOf(input);
    if (!outputs.insert(output).second && !changedDuringTheRun) {
      wrong.push_back(output + " for a second input, " + input);
    }
    if (converted) {
      if (!changedDuringTheRun && upToDate.count(input) != 0) {
        wrong.push_back(input + " converted again, though its output was up to date");
      }
      continue;
    }
    upToDate.erase(input);
    const std::vector<std::string> entries = memory.dump();
    const bool isLink = std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
      return e.starts_with(output + " -> ");
    });
    if (isLink) {
      wrong.push_back(output + " is a link");
    } else if (!changedDuringTheRun && memory.exists(input)) {
      const bool mounted = !s.mountedBelow.empty() && output.starts_with(s.mountedBelow + "/");
      const std::int64_t inputTime = memory.modifiedOf(input);
      if (memory.modifiedOf(output) != (mounted ? inputTime : keptAsIn(s, inputTime))) {
        wrong.push_back(output + " has another time than " + input);
      }
      const PackedImageHeader header = parsePackedImageHeader(memory.contents(input));
      if (memory.contents(output).size() != bmpFileSize(header.width, header.height)) {
        wrong.push_back(output + " has another size than " + input + " gives");
      }
    }
  }
  return wrong;
}

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << o.console << "\n[" << o.failure << "]\n";
  for (const std::string& f : o.files) {
    out << "  " << f << "\n";
  }
  return out;
}

void apply(MemoryFileSystem& memory, const Fault& f, int step) {
  const std::string out = f.folder.empty() ? "out" : "out/" + f.folder;
  const std::string away = (isInputSide(f.kind) ? "in-away" : "away") + std::to_string(step);
  switch (f.kind) {
    case Fault::kRemoveFolder:
      if (memory.exists(out)) {
        memory.removeEntry(out);
      }
      break;
    case Fault::kRemoveAndMakeAgain:
      if (memory.exists(out)) {
        memory.removeEntry(out);
      }
      memory.makeFolder(out);
      break;
    case Fault::kRenameAndMakeAgain:
    case Fault::kLinkInPlace:
    case Fault::kFileInPlace:
      if (memory.exists(out)) {
        memory.moveEntry(out, away);
      }
      if (f.kind == Fault::kRenameAndMakeAgain) {
        memory.makeFolder(out);
      } else if (f.kind == Fault::kLinkInPlace) {
        memory.makeLink(out, "elsewhere");
      } else {
        memory.writeFile(out, Bytes{'x'});
      }
      break;
    case Fault::kRefuseNewFiles:
      if (memory.exists(out)) {
        memory.refuseNewFiles(out);
      }
      break;
    case Fault::kClosesFail:
      memory.failCloses = true;
      break;
    case Fault::kRenamesBusy:
      memory.busyRenames = 2;
      break;
    case Fault::kInputLinkInPlace:
      memory.moveEntry("in/" + f.folder, away);
      memory.makeLink("in/" + f.folder, "elsewhere");
      break;
    case Fault::kInputRemoved:
      memory.removeEntry("in/" + f.folder);
      break;
    case Fault::kInputUnlistable:
      memory.failListingOf("in/" + f.folder);
      break;
    case Fault::kInputListingFailsPartWay:
      memory.failListingPartWayOf("in/" + f.folder);
      break;
    case Fault::kOtherRunMakes: {
      const std::size_t slash = out.rfind('/');
      if (!memory.exists(out) && memory.exists(out.substr(0, slash))) {
        memory.makeFolder(out);
      }
      break;
    }
    case Fault::kOtherRunRemovesIfEmpty:
      if (memory.isEmptyFolder(out)) {
        memory.removeEntry(out);
      }
      break;
    case Fault::kInputFileRemoved:
      if (memory.exists(f.folder)) {
        memory.removeEntry(f.folder);
      }
      break;
    case Fault::kInputFileReplaced: {
      const std::string other = "in-new" + std::to_string(step);
      memory.writeFile(
          other, otherImageLike(memory.contents(f.folder), static_cast<std::uint64_t>(900 + step)));
      memory.moveEntry(other, f.folder);
      break;
    }
    case Fault::kInputFileRewritten: {
      // The same length (as much of the other image as fits, the rest
      // kept), and the time set back, as a copy that keeps times does: only
      // the time of the change to the file tells.
      const std::int64_t time = memory.modifiedOf(f.folder);
      Bytes data = memory.contents(f.folder);
      const Bytes other = otherImageLike(data, static_cast<std::uint64_t>(800 + step));
      std::copy_n(other.begin(), std::min(other.size(), data.size()), data.begin());
      memory.writeFile(f.folder, data);
      memory.setModifiedOf(f.folder, time);
      break;
    }
    case Fault::kInputFileCutShort: {
      Bytes data = memory.contents(f.folder);
      data.resize(data.size() / 2);
      memory.writeFile(f.folder, data);
      break;
    }
    case Fault::kInputFileRetimed:
      memory.setModifiedOf(f.folder, memory.modifiedOf(f.folder) - 1000000000);
      break;
  }
}

// The run of `s` with `workers` workers; the outputs there before it (from
// the earlier run of an --update scenario) go to `earlier` where given.
Outcome runScenario(const Scenario& s, unsigned workers, std::set<std::string>* earlier = nullptr) {
  MemoryFileSystem memory;
  std::set<std::string> upToDate;  // inputs whose outputs the earlier run left up to date
  bool mounted = false;
  for (const std::string& folder : s.folders) {
    if (!s.mountedBelow.empty() && !mounted && (folder + "/").starts_with(s.mountedBelow + "/")) {
      // The mount point first, so that every folder below it is on its
      // volume.
      memory.makeFolder(s.mountedBelow);
      memory.putOnOtherVolume(s.mountedBelow);
      mounted = true;
    }
    memory.makeFolder(folder);
    if (folder == "out" && s.timeStep > 0) {
      // Before the folders below it are made, which are on its volume.
      memory.putOnOtherVolume("out");
      memory.keepTimesAt("out", s.timeStep, s.timeRoundsUp);
    }
  }
  for (const auto& [path, data] : s.files) {
    memory.writeFile(path, data);
  }
  for (const std::string& path : s.readOnly) {
    memory.setReadOnly(path, true);
  }
  memory.unnamedFiles = s.unnamedFiles;
  memory.renamesWithoutReplacing = s.renamesWithoutReplacing;
  if (s.update) {
    // The earlier run, with one worker and no fault, and what changes after
    // it; the inputs' times half a second apart.
    std::int64_t time = std::int64_t{1700000000} * 1000000000;
    for (const auto& [path, data] : s.files) {
      if (path.starts_with("in/")) {
        memory.setModifiedOf(path, time += 500000000);
      }
      // A second input of one output, unpacked from the same archive: an
      // image of the same size with the same time, whose output is not up
      // to date however alike it looks.
      const std::string first = path.substr(0, path.size() - 4) + ".img";
      if (path.starts_with("in/") && path.ends_with(".pak") && memory.exists(first)) {
        memory.writeFile(path, otherImageLike(memory.contents(first), 600));
        memory.setModifiedOf(path, memory.modifiedOf(first));
      }
    }
    consoleText.clear();
    Console console(&toConsoleText, true);
    RunSettings settings;
    settings.update = true;
    settings.keepGoing = true;
    try {
      (void)runConversion({s.pattern(), "out"}, console, settings, memory);
    } catch (const Exception&) {
    }
    // What it converted, and nothing changed after: up to date in this run.
    std::istringstream lines(consoleText);
    for (std::string line; std::getline(lines, line);) {
      if (line.ends_with("  - Ok\r")) {
        upToDate.insert("in/" + line.substr(0, line.size() - 7));
      }
    }
    for (const Scenario::Between& b : s.between) {
      std::erase_if(upToDate,
                    [&](const std::string& input) { return outputOf(input) == outputOf(b.input); });
    }
    for (std::size_t i = 0; i < s.between.size(); ++i) {
      applyBetween(memory, s.between[i], i);
    }
    if (earlier != nullptr) {
      for (const std::string& entry : memory.dump()) {
        if (entry.starts_with("out/")) {
          earlier->insert(entry.substr(0, entry.find_first_of(" =")));
        }
      }
    }
  }
  memory.openLimit = s.openFiles;
  if (s.room != UINT64_MAX) {
    memory.room = memory.used() + s.room;
  }
  // The steps are counted on this thread, the run's own: its files' turns
  // and its listings come in the same order whatever the number of workers.
  const std::thread::id runThread = std::this_thread::get_id();
  int turns = 0;
  int listings = 0;
  // The input that a change at this turn meets: in the folder of the file
  // whose name the console shows now, that file or the offset-th input after
  // it there; "" for none.
  const auto inputAtTurn = [&](int offset) -> std::string {
    std::string shown;
    {
      const std::lock_guard<std::mutex> hold(consoleLock);
      const std::size_t end = consoleText.rfind("\r\n");
      shown = end == std::string::npos ? consoleText : consoleText.substr(end + 2);
    }
    if (shown.empty()) {
      return {};
    }
    const std::string path = "in/" + shown;
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::vector<std::string> names = memory.names(folder);
    auto at = std::find(names.begin(), names.end(), path.substr(folder.size() + 1));
    for (; at != names.end(); ++at) {
      const std::string candidate = folder + "/" + *at;
      if ((at->ends_with(".img") || at->ends_with(".pak")) && offset-- == 0) {
        return candidate;
      }
    }
    return {};
  };
  const auto step = [&](bool listing) {
    const int at = listing ? ++listings : ++turns;
    for (const Fault& f : s.faults) {
      if (f.at == at && isInputSide(f.kind) == listing) {
        try {
          if (isInputFileChange(f.kind)) {
            Fault resolved = f;
            resolved.folder = inputAtTurn(f.offset);
            if (!resolved.folder.empty()) {
              apply(memory, resolved, at);
            }
            continue;
          }
          apply(memory, f, at);
        } catch (const std::exception&) {
          // A change that the tree no longer allows (the folder above it
          // gone): the same with any number of workers.
        }
      }
    }
  };
  // The input side as the faults left it is the world's, not the run's: a
  // run that reads further ahead meets more of its changes. What the run
  // wrote there is looked at by checkSeed() all the same.
  const auto filesNow = [&memory] {
    std::vector<std::string> files;
    for (std::string& entry : memory.dump()) {
      if (entry.starts_with("in/") || entry.starts_with("in-away")) {
        if (entry.ends_with("/") || entry.find(".bmp") == std::string::npos) {
          continue;
        }
        entry = "written into the input side: " + entry;
      }
      files.push_back(std::move(entry));
    }
    return files;
  };
  // What the process leaves when a signal ends it: the console as it was
  // written, and what the handler writes out; the files as the handler
  // leaves them.
  struct EndedBySignal {};
  std::optional<Outcome> signalled;
  Console* watched = nullptr;
  const auto consoleNow = [&] {
    const std::lock_guard<std::mutex> hold(consoleLock);
    std::string text = consoleText;
    if (watched != nullptr) {
      const PendingText& pending = watched->pending();
      text.append(pending.data, pending.toHandOver());
    }
    return text;
  };
  std::atomic<int> saveSteps{0};  // steps that make a folder or a temporary file, or place one
  memory.before = [&](const std::string& call) {
    if (call == "listFolder" && std::this_thread::get_id() == runThread) {
      step(true);
    }
    if ((call == "makeFolder" || call == "createTemporary" || call == "rename") &&
        ++saveSteps == s.signalInStep) {
      memory.signalDuringStep([&] {
        signalled = Outcome{consoleNow(), "ended by a signal", filesNow(), {}};
      });
    }
  };
  consoleWritten = [&] {
    step(false);
    if (turns == s.signalAt) {
      memory.endAsBySignal();
      signalled = Outcome{consoleText, "ended by a signal", filesNow(), {}};
      memory.stepsGoOn();
      throw EndedBySignal{};
    }
  };
  consoleText.clear();
  Outcome outcome;
  Console console(&toConsoleText, true);
  watched = &console;
  try {
    RunSettings settings;
    settings.workers = workers;
    settings.memoryLimit = s.memoryLimit;
    settings.keepGoing = s.keepGoing;
    settings.update = s.update;
    settings.wholeLimit = s.wholeLimit;
    runConversion({s.pattern(), "out"}, console, settings, memory);
    console.flush();
  } catch (const EndedBySignal&) {
  } catch (const Exception& e) {
    consoleWritten = nullptr;
    console.flush();
    std::ostringstream failure;
    failure << e.kindName() << ": " << e.message() << " @" << e.address();
    outcome.failure = failure.str();
  }
  memory.before = nullptr;
  consoleWritten = nullptr;
  watched = nullptr;
  if (signalled) {
    return *signalled;
  }
  // The faults that the run did not reach come once it is over, so that
  // every run meets the same world.
  for (const Fault& f : s.faults) {
    const bool listing = isInputSide(f.kind);
    if (f.at > (listing ? listings : turns) && !isInputFileChange(f.kind)) {
      try {
        apply(memory, f, f.at);
      } catch (const std::exception&) {
      }
    }
  }
  outcome.console = consoleText;
  outcome.files = filesNow();
  if (s.update) {
    outcome.wronglyUpToDate = wronglyUpToDate(s, memory, consoleText, upToDate);
  }
  return outcome;
}

// The scenario of `seed` for the files of in/ alone: its faults on the output
// side all meet out/ itself, and those of the input side, keyed to the
// walk's listings, are left out.
Scenario oneFolderOf(Scenario s) {
  s.oneFolder = true;
  std::erase_if(s.faults, [](const Fault& f) { return isInputSide(f.kind); });
  for (Fault& f : s.faults) {
    f.folder.clear();
  }
  return s;
}

// The run of `s` with one worker and with more; false, with what differs
// reported, where they differ or a run left a temporary file.
// What a run ended by a signal must not leave, whatever the number of
// workers: an empty folder below out/ that the run made (one that was there
// before, or that a fault made, may stay), or an output of the run without
// its "  - Ok" line. Where one is found, what it is.
std::vector<std::string> leftBySignal(const Scenario& s, const Outcome& o,
                                      const std::set<std::string>& beforeTheRun) {
  // The folders there before the run, those above its files, and those
  // that the faults change, each with the folders above it.
  std::set<std::string> allowed;
  const auto allow = [&allowed](const std::string& path) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      allowed.insert(path.substr(0, slash + 1));
    }
  };
  for (const std::string& folder : s.folders) {
    allow(folder + "/");
  }
  for (const auto& [path, data] : s.files) {
    allow(path);
  }
  for (const Fault& f : s.faults) {
    allow(f.folder.empty() ? "out/" : "out/" + f.folder + "/");
  }
  std::set<std::string> earlier = beforeTheRun;  // outputs that were there before the run
  for (const auto& [path, data] : s.files) {
    earlier.insert(path);
  }
  std::vector<std::string> wrong;
  for (std::size_t i = 0; i < o.files.size(); ++i) {
    const std::string& entry = o.files[i];
    if (!entry.starts_with("out/")) {
      continue;
    }
    if (entry.ends_with("/")) {
      const bool empty = i + 1 == o.files.size() || !o.files[i + 1].starts_with(entry);
      if (empty && allowed.count(entry) == 0) {
        wrong.push_back("an empty folder " + entry);
      }
      continue;
    }
    const std::string path = entry.substr(0, entry.find(' '));  // before " = " or " -> "
    if (!path.ends_with(".bmp") || earlier.count(path) != 0) {
      continue;
    }
    // out/<folders>/<stem>.bmp comes from in/<folders>/<stem>.<ext>, whose
    // line is "<folders>/<stem>.<ext>  - Ok" (the top folder's files alone:
    // "<stem>.<ext>").
    const std::string stem = path.substr(4, path.size() - 4 - 4);
    bool hasLine = false;
    std::istringstream lines(o.console);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(stem + ".") && line.ends_with("  - Ok\r")) {
        hasLine = true;
      }
    }
    if (!hasLine) {
      wrong.push_back("an output without its line " + path);
    }
  }
  return wrong;
}

bool checkScenario(std::uint64_t seed, const Scenario& s, bool verbose) {
  std::set<std::string> earlier;
  const Outcome one = runScenario(s, 1, &earlier);
  if (verbose) {
    std::cout << "seed " << seed << ": " << s.describe() << "\n" << one;
  }
  bool same = true;
  for (const std::string& wrong : one.wronglyUpToDate) {
    ADD_FAILURE() << "seed " << seed << " (" << s.describe() << ") left up to date " << wrong
                  << "; replay: TALVOR_SIMULATION_SEED=" << seed << " talvor_simulation_tests";
    same = false;
  }
  for (const std::string& entry : one.files) {
    if (entry.find(".tmp") != std::string::npos || entry.starts_with("written into")) {
      ADD_FAILURE() << "seed " << seed << " left a temporary file: " << entry;
      same = false;
    }
  }
  if (one.failure == "ended by a signal") {
    for (const std::string& wrong : leftBySignal(s, one, earlier)) {
      ADD_FAILURE() << "seed " << seed << " (" << s.describe() << ") left " << wrong
                    << " after a signal; replay: TALVOR_SIMULATION_SEED=" << seed
                    << " talvor_simulation_tests";
      same = false;
    }
  }
  for (const unsigned workers : kWorkerCounts) {
    const Outcome many = runScenario(s, workers);
    if (!(many == one)) {
      // What differs: the console and the error, and the entries that only
      // one of the two runs left.
      std::ostringstream diff;
      if (many.console != one.console || many.failure != one.failure) {
        diff << "--- one worker:\n"
             << one.console << "[" << one.failure << "]\n--- " << workers << " workers:\n"
             << many.console << "[" << many.failure << "]\n";
      }
      for (const std::string& entry : one.files) {
        if (std::find(many.files.begin(), many.files.end(), entry) == many.files.end()) {
          diff << "  only with one worker: " << entry << "\n";
        }
      }
      for (const std::string& entry : many.files) {
        if (std::find(one.files.begin(), one.files.end(), entry) == one.files.end()) {
          diff << "  only with " << workers << " workers: " << entry << "\n";
        }
      }
      ADD_FAILURE() << "seed " << seed << " (" << s.describe() << ") differs with " << workers
                    << " workers; replay: TALVOR_SIMULATION_SEED=" << seed
                    << " talvor_simulation_tests\n"
                    << diff.str();
      same = false;
    }
  }
  return same;
}

// The scenario of `seed` ended by a signal at one of its first turns.
Scenario signalledOf(std::uint64_t seed, Scenario s) {
  Random signal(seed ^ 0x5851F42D4C957F2Du);
  // In a save's step, where every save makes a named temporary file at its
  // turn (no unnamed file, which a save ahead of its turn makes and which
  // meets its folder's faults otherwise than one made at the turn) and no
  // shortage may have a save tried again alone (which makes its temporary
  // file once more, with some numbers of workers only); else at a turn.
  const bool stepsInTurn = !s.unnamedFiles && s.room == UINT64_MAX && s.openFiles == SIZE_MAX &&
                           s.memoryLimit == MemoryBudget::kRunLimit;
  if (stepsInTurn && (seed % 3 != 0 || signal.below(2) == 0)) {
    s.signalInStep = static_cast<int>(1 + signal.below(10));
  } else {
    s.signalAt = static_cast<int>(1 + signal.below(12));
  }
  return s;
}

// The scenario of `seed` over the tree; for one seed in five over the files
// of in/ alone as well, and for one in three, and every one without unnamed
// files, ended by a signal.
bool checkSeed(std::uint64_t seed, bool verbose) {
  const Scenario s = makeScenario(seed);
  bool same = checkScenario(seed, s, verbose);
  if (seed % 5 == 0) {
    same = checkScenario(seed, oneFolderOf(s), verbose) && same;
  }
  if (seed % 3 == 0 || !s.unnamedFiles) {
    same = checkScenario(seed, signalledOf(seed, s), verbose) && same;
  }
  return same;
}

// An output folder stays open while files are queued for it, and the last
// one done holds it until the next file is found: with one worker as with
// all, each folder of the tree is opened once for the files in it, on both
// sides, and not once a file.
TEST(Simulation, EachFolderIsOpenedOnceForItsFiles) {
  for (const unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    MemoryFileSystem memory;
    for (const char* folder : {"in", "in/a", "in/b", "out"}) {
      memory.makeFolder(folder);
    }
    for (const char* file :
         {"in/a/x.img", "in/a/y.img", "in/a/z.img", "in/b/x.img", "in/b/y.img"}) {
      memory.writeFile(file, test::packImage(3, 2, test::patternPixels(3, 2)));
    }
    std::atomic<int> subfolders{0};
    memory.before = [&](const std::string& call) {
      if (call == "openSubfolder") {
        ++subfolders;
      }
    };
    consoleText.clear();
    Console console(&toConsoleText, true);
    RunSettings settings;
    settings.workers = workers;
    runConversion({"in/**/*", "out"}, console, settings, memory);
    memory.before = nullptr;
    EXPECT_EQ(memory.names("out/a"), (std::vector<std::string>{"x.bmp", "y.bmp", "z.bmp"}));
    // in/a, in/b; out/a and out/b, each looked for, made, then opened.
    EXPECT_EQ(subfolders.load(), 2 + 2 * 2);
  }
}

// The run setting that the simulation streams small files with: a file and
// its image bigger than RunSettings::wholeLimit together are streamed (their
// outputs made at their length first), the others converted from memory,
// and both give the same bytes.
TEST(Simulation, FilesAboveTheWholeLimitAreStreamedToTheSameBytes) {
  std::vector<std::string> outputs[2];
  int resized[2] = {0, 0};
  for (const int streamed : {0, 1}) {
    MemoryFileSystem memory;
    memory.makeFolder("in");
    memory.makeFolder("out");
    memory.writeFile("in/small.img", test::packImage(3, 2, test::patternPixels(3, 2)));
    memory.writeFile("in/large.img", test::packImage(40, 30, test::patternPixels(40, 30)));
    std::atomic<int> lengths{0};
    memory.before = [&](const std::string& call) {
      if (call == "setLength") {
        ++lengths;
      }
    };
    consoleText.clear();
    Console console(&toConsoleText, true);
    RunSettings settings;
    settings.workers = 2;
    if (streamed == 1) {
      settings.wholeLimit = 1000;  // above the small file and its image, below the large one
    }
    runConversion({"in/*", "out"}, console, settings, memory);
    memory.before = nullptr;
    resized[streamed] = lengths.load();
    for (const std::string& entry : memory.dump()) {
      if (entry.starts_with("out/")) {
        outputs[streamed].push_back(entry);
      }
    }
  }
  EXPECT_EQ(resized[0], 0);
  EXPECT_EQ(resized[1], 1);  // the large one alone
  EXPECT_EQ(outputs[1], outputs[0]);
  EXPECT_EQ(outputs[0].size(), 3u);  // out/ and the two outputs
}

TEST(Simulation, AllWorkersLeaveWhatOneWorkerLeaves) {
  if (const char* one = std::getenv("TALVOR_SIMULATION_SEED")) {
    checkSeed(std::strtoull(one, nullptr, 10), true);
    return;
  }
  int failed = 0;
  for (std::uint64_t seed = 1; seed <= kFastSeeds && failed < 3; ++seed) {
    failed += checkSeed(seed, false) ? 0 : 1;
  }
  for (const std::uint64_t seed : kFoundSeeds) {
    for (int i = 0; i < kFoundTries && failed < 3; ++i) {
      failed += checkSeed(seed, false) ? 0 : 1;
    }
  }
  const char* seconds = std::getenv("TALVOR_SIMULATION_SECONDS");
  if (seconds == nullptr || failed > 0) {
    return;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(seconds));
  std::uint64_t seed = kFastSeeds;
  std::uint64_t ran = 0;
  while (std::chrono::steady_clock::now() < end && failed < 3) {
    failed += checkSeed(++seed, false) ? 0 : 1;
    ++ran;
  }
  std::cout << "simulation: " << ran << " more seeds, " << kFastSeeds + 1 << " to " << seed << "\n";
}

}  // namespace
}  // namespace talvor
