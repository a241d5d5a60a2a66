#include "driver/driver.h"

#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "convert/convert.h"
#include "driver/conversion_queue.h"
#include "driver/options.h"
#include "files/tree_search.h"
#include "platform/platform.h"

// Made by CMake, in the build tree, from common/version.h.in.
#include "common/version.h"

namespace talvor {

std::string bannerText() {
  return std::string("Talvor to BMP. ") + kCredit;
}

std::string_view statusText(ConversionResult result) {
  switch (result) {
    case ConversionResult::kConverted:
      return kStatusOk;
    case ConversionResult::kWrongFormat:
      return kStatusWrongFormat;
    case ConversionResult::kUpToDate:
      return kStatusUpToDate;
  }
  return {};
}

namespace {

constexpr char kUsage[] = "usage filename save_path";
// The exit status of a command line that names an unknown option or gives
// a bad value.
constexpr int kBadOptionStatus = 2;

// Notes the input of a conversion at its turn, where the search did not
// list it: no later save of the run replaces it.
void noteInput(const Conversion& conversion, files::OutputRecord& outputs) {
  if (outputs.notesOpenedInputs()) {
    files::OutputRecord::Lock(outputs).noteInput(conversion.input);
  }
}

// Puts the output of the file at `path` in place, at its turn. An output
// that could not be for want of the machine's resources while later files
// were under way is converted again alone (ConversionQueue::convertAlone);
// no later file is started once it has failed for good.
//
// The file's line, "  - Ok", waits in the console meanwhile, and counts
// from the moment the output takes its name: a signal that ends the run
// then writes it out with the lines before it.
void putInPlace(Conversion& conversion, ConversionQueue& queue, files::OutputRecord& outputs,
                const std::string& path, files::Folder& folder, const files::InputName& input,
                Console& console, const RunSettings& settings) {
  const bool quiet = settings.quiet;
  // A failure that ends the run starts no later file; one that the run
  // goes on past stops nothing.
  const auto stop = [&] {
    if (!settings.keepGoing) {
      queue.stop();
    }
  };
  noteInput(conversion, outputs);
  if (!conversion.output) {
    return;
  }
  std::atomic<bool>* placed = nullptr;  // no line waits for it, quiet
  if (!quiet) {
    console.writeLineOnceSet(kStatusOk);
    placed = &console.placed();
  }
  try {
    conversion.output->commit(placed);
    return;
  } catch (const Exception& e) {
    if (!e.isShortage() || !queue.shortageMayPass()) {
      stop();
      throw;
    }
  } catch (const std::bad_alloc&) {
    if (!queue.shortageMayPass()) {
      stop();
      throw;
    }
  } catch (...) {
    stop();
    throw;
  }
  conversion = {};  // its temporary file goes first
  try {
    // Put in place while it is still alone.
    conversion = queue.convertAlone(path, &folder, input, [&](Conversion& alone) {
      noteInput(alone, outputs);
      if (alone.output) {
        alone.output->commit(placed);
      }
    });
  } catch (...) {
    stop();
    throw;
  }
}

// The kind and the message of a failure that the run goes on past; false
// for one that ends it all the same (the console's own).
bool failureOf(const std::exception_ptr& failure, std::string& text) {
  try {
    std::rethrow_exception(failure);
  } catch (const EInOutError&) {
    return false;
  } catch (const Exception& e) {
    text = std::string(e.kindName()) + ": " + e.message();
  } catch (const std::bad_alloc&) {
    const EOutOfMemory e = outOfMemory();
    text = std::string(e.kindName()) + ": " + e.message();
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

bool runConversion(const std::vector<std::string>& args, Console& console,
                   const RunSettings& settings, platform::FileSystem& files) {
  const unsigned workers = settings.workers;
  const bool quiet = settings.quiet;
  if (!quiet) {
    console.writeLine(bannerText());
  }
  if (args.size() < 2) {
    console.writeLine(kUsage);
    return true;
  }
  const PathStyle& style = platform::pathStyle();
  const std::string savePath = withTrailingSeparator(args[1], style);
  const std::string& pattern = args[0];
  // "<root>**/<name pattern>" walks the tree below the root, and its
  // outputs go into the same folders below the output folder.
  const std::optional<files::TreePattern> tree = files::treePatternOf(pattern, style);
  if (tree) {
    platform::allowManyOpenFiles();
  }
  const std::string directory =
      tree ? tree->root : pattern.substr(0, directoryPartLength(pattern, style));

  // What lives from one file to the next.
  BufferPool buffers;
  MemoryBudget memory(settings.memoryLimit);
  files::Folder outputFolder(files, savePath);
  files::OutputTree outputTree(files, outputFolder, style.separator);
  files::OutputRecord outputs(files);
  // The files found and not yet done, oldest first: each one's name as the
  // console shows it (relative to the pattern's folder, the tree's root),
  // where it is in a tree, and its output folder, held (and so kept open)
  // until it is done. They outlive the queue, which refers to them.
  struct Found {
    std::string name;
    files::InputName input;
    std::shared_ptr<files::Folder> outputFolder;
  };
  std::deque<Found> found;
  // The output folder of the file done last, held until the next is found:
  // a folder is closed once the files in it and below it are done, whether
  // the next file was found before or after.
  std::shared_ptr<files::Folder> lastFolder;
  ConversionQueue queue(
      workers, RunResources{style, buffers, memory, files, outputFolder, outputs, settings.update});
  if (settings.keepGoing) {
    queue.keepGoing();
  }
  std::size_t handled = 0;  // files (and folders that could not be listed) done
  std::size_t failed = 0;   // of them, those that failed
  // Ends the line of `name` with the failure, the name shown first where
  // it is not yet.
  const auto reportFailed = [&](const std::string& name, bool nameShown, const std::string& text) {
    if (!nameShown) {
      console.writeName(name);
    }
    console.writeLine("  - Failed: " + console.shownName(text));
    ++failed;
  };
  const auto isConvertible = [&files](const std::string& path) {
    return isConvertibleFile(files, path);
  };

  std::unique_ptr<platform::FileSearch> search;
  std::optional<files::TreeSearch> treeSearch;
  if (tree) {
    const platform::Entry output = files.lookAtPath(savePath);
    treeSearch.emplace(
        files, tree->root, tree->namePattern, style.separator,
        output.kind == platform::Entry::Kind::kFolder ? output.identity : platform::FileIdentity{});
    outputs.takeInputsAsListed(isConvertible, files.listingsGiveIdentities());
  } else {
    search = files.searchFiles(pattern);
    outputs.takeInputs(search->identities(), isConvertible);
    search->forgetIdentities();
  }
  std::size_t queued = 0;  // how many of them are in the queue
  bool searching = true;
  // A folder of the tree that cannot be listed fails the run once every
  // file before it is done, as the file in its place would; for want of
  // open files or memory, which the files under way may have taken, the
  // walk tries it once more then, with nothing under way.
  std::exception_ptr searchFailure;
  bool searchRetried = false;
  const auto find = [&](std::size_t upTo) {
    std::string name;
    files::InputName input;
    while (searching && found.size() < upTo) {
      bool more = false;
      try {
        more = tree ? treeSearch->next(name, input) : search->next(name);
      } catch (...) {
        searchFailure = std::current_exception();
      }
      if (tree) {
        // A folder's files are inputs of the run before any is converted.
        const std::vector<platform::FileIdentity> listed = treeSearch->takeListedIdentities();
        if (!listed.empty()) {
          outputs.addInputs(listed);
        }
      }
      if (more) {
        searchRetried = false;
        std::shared_ptr<files::Folder> folder = outputTree.folderFor(
            std::string_view(name).substr(0, directoryPartLength(name, style)));
        found.push_back({std::move(name), std::move(input), std::move(folder)});
        input = {};
      } else {
        searching = false;
      }
    }
    lastFolder.reset();
  };
  for (;;) {
    find(1);
    if (found.empty() && searchFailure && !searchRetried && isShortage(searchFailure)) {
      searchFailure = nullptr;
      searchRetried = true;
      searching = true;
      queue.whileAlone([&] { find(1); });
    }
    std::string failureText;
    if (found.empty() && searchFailure && settings.keepGoing &&
        failureOf(searchFailure, failureText)) {
      // The folder counts as a file that failed, and the walk goes on past it.
      ++handled;
      reportFailed(treeSearch->failedFolder(), false, failureText);
      treeSearch->passOverFailedFolder();
      searchFailure = nullptr;
      searchRetried = false;
      searching = true;
      continue;
    }
    if (found.empty()) {
      if (searchFailure) {
        std::rethrow_exception(searchFailure);
      }
      if (settings.keepGoing && failed > 0) {
        console.writeLine(std::to_string(failed) + " of " + std::to_string(handled) +
                          " files failed");
        return false;
      }
      return true;
    }
    // The name shows when the line before is complete, and on a terminal
    // before the file's conversion starts unless a worker took it up
    // already; its status ends the line. Redirected, the lines wait in the
    // console's buffer after the first name (Console::flushWhenWatched),
    // and what waits reaches the device before an error's report and at
    // the end. The outputs are put in place here, one after the other, in
    // the order of the search.
    // Quiet, a file's name shows only when it fails, before the report.
    if (!quiet) {
      console.writeName(found.front().name);
      console.flushWhenWatched();
    }
    // A deep tree's folders are open on both sides, the walk's and the
    // outputs'.
    find(tree ? queue.capacityBeside(2 * treeSearch->foldersOpen()) : queue.capacity());
    for (; queued < found.size(); ++queued) {
      queue.add(directory + found[queued].name, found[queued].outputFolder.get(),
                found[queued].input);
    }
    Found& file = found.front();
    Conversion conversion;
    bool fileFailed = false;
    ++handled;
    try {
      conversion = queue.takeNext();
      putInPlace(conversion, queue, outputs, directory + file.name, *file.outputFolder, file.input,
                 console, settings);
    } catch (...) {
      std::string text;
      if (!settings.keepGoing || !failureOf(std::current_exception(), text)) {
        if (quiet) {
          console.writeName(file.name);
        }
        throw;
      }
      conversion = {};  // nothing of it is left
      reportFailed(file.name, !quiet, text);
      fileFailed = true;
    }
    const bool saved = conversion.output != nullptr;
    const ConversionResult result = conversion.result;
    conversion = {};  // before its folder is let go
    if (quiet || fileFailed) {
      // Nothing more to show.
    } else if (saved) {
      console.confirmLine();  // "  - Ok", put in place
    } else {
      console.writeLine(statusText(result));
    }
    lastFolder = std::move(file.outputFolder);
    found.pop_front();
    --queued;
  }
}

std::string formatErrorReport(std::string_view kind, std::string_view module, std::uint32_t address,
                              std::string_view message) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(address));
  std::string report = "Exception ";
  report += kind;
  report += " in module ";
  report += module;
  report += " at ";
  report += hex;
  report += ".\n";
  report += message;
  if (!message.empty() && message.back() != '.') {
    report += '.';
  }
  return report;
}

namespace {

// Writes the report for an error that escaped. Output still pending is
// flushed first; when standard output itself is what failed, the report
// goes to standard error instead, so the cause is not lost.
void reportUncaughtError(Console& console, const char* argv0, std::string_view kind,
                         const void* address, std::string_view message) {
  // The message may hold a file name (or the module's name a strange byte).
  const std::string report =
      formatErrorReport(kind, console.shownName(platform::moduleName(argv0)),
                        platform::reportedCodeAddress(address), console.shownName(message)) +
      "\r\n";
  try {
    console.flush();
    console.write(report);
    console.flush();
  } catch (const Exception&) {
    platform::writeStandardError(report.data(), report.size());
  }
}

}  // namespace

int runMain(int argc, char** argv) {
  platform::initializeProcess();
  Console console(&platform::writeStandardOutput, platform::standardOutputIsTerminal());
  // A signal that ends the run writes out what waits for the console.
  struct Watched {
    explicit Watched(Console& console) { platform::writeOutOnSignal(&console.pending()); }
    ~Watched() { platform::writeOutOnSignal(nullptr); }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
  } watched(console);
  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  try {
    Options options;
    std::string error;
    if (!parseOptions(platform::commandLineArguments(argc, argv), options, error)) {
      // Nothing is converted: the message and the usage on standard error.
      const std::string text = console.shownName(platform::moduleName(argv0)) + ": " +
                               console.shownName(error) + "\r\n" + kUsage + "\r\n";
      platform::writeStandardError(text.data(), text.size());
      return kBadOptionStatus;
    }
    if (options.help || options.version) {
      console.writeLine(bannerText());
      if (options.help) {
        console.writeLine(kUsage);
        for (const std::string& line : optionsHelp()) {
          console.writeLine(line);
        }
      }
      console.flush();
      return 0;
    }
    RunSettings settings;
    settings.workers = options.jobs == 0 ? ConversionQueue::workersForThisMachine()
                                         : std::min(options.jobs, ConversionQueue::kMaxWorkers);
    settings.quiet = options.quiet;
    settings.keepGoing = options.keepGoing;
    settings.update = options.update;
    const bool allDone =
        runConversion(options.positional, console, settings, platform::systemFileSystem());
    console.flush();
    return allDone ? 0 : 1;
  } catch (const Exception& e) {
    reportUncaughtError(console, argv0, e.kindName(), e.address(), e.message());
  } catch (const std::bad_alloc&) {
    // The general allocator's own failure, reported as every other
    // allocation that fails.
    const EOutOfMemory e = outOfMemory();
    reportUncaughtError(console, argv0, e.kindName(), e.address(), e.message());
  } catch (const std::exception& e) {
    reportUncaughtError(console, argv0, "Exception", nullptr, e.what());
  }
  return 1;
}

}  // namespace talvor
