// The loop of a run: the files in the order of the search, each one's
// console line, conversion and output at its turn, and the workers ahead of
// it converting the next ones.
#include "driver/run.h"

#include <atomic>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "platform/platform.h"

namespace talvor {
namespace {

// The tree that `pattern` walks, if it is one. A run over a tree may hold
// open one folder for each level on both sides, the walk's and the
// outputs', so it may have as many files open as the system allows it.
std::optional<files::TreePattern> treeToWalk(const std::string& pattern, const PathStyle& style) {
  std::optional<files::TreePattern> tree = files::treePatternOf(pattern, style);
  if (tree) {
    platform::allowManyOpenFiles();
  }
  return tree;
}

// Notes the input of a conversion at its turn, where the search did not
// list it: no later save of the run replaces it.
void noteInput(const Conversion& conversion, files::OutputRecord& outputs) {
  if (outputs.notesOpenedInputs()) {
    files::OutputRecord::Lock(outputs).noteInput(conversion.input.identity);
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

}  // namespace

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

Run::Run(const std::string& pattern, const std::string& savePath, Console& console,
         const RunSettings& settings, platform::FileSystem& files)
    : console_(console),
      settings_(settings),
      style_(platform::pathStyle()),
      tree_(treeToWalk(pattern, style_)),
      directory_(tree_ ? tree_->root : pattern.substr(0, directoryPartLength(pattern, style_))),
      memory_(settings.memoryLimit),
      outputFolder_(files, savePath),
      outputTree_(files, outputFolder_, style_.separator),
      outputs_(files),
      times_(files),
      queue_(settings.workers,
             RunResources{style_, buffers_, memory_, files, outputFolder_, outputs_,
                          settings.update, settings.wholeLimit, &times_}) {
  if (settings.keepGoing) {
    queue_.keepGoing();
  }
  const auto isConvertible = [&files](const std::string& path) {
    return isConvertibleFile(files, path);
  };
  outputs_.takeInputs(isConvertible, files.listingsGiveIdentities());
  if (tree_) {
    const platform::Entry output = files.lookAtPath(savePath);
    treeSearch_.emplace(
        files, tree_->root, tree_->namePattern, style_.separator,
        output.kind == platform::Entry::Kind::kFolder ? output.identity : platform::FileIdentity{});
  } else {
    search_ = files.searchFiles(pattern);
    outputs_.addInputs(search_->identities());
    search_->forgetIdentities();
  }
}

bool Run::searchNext(std::string& name, files::InputName& input) {
  bool more = false;
  try {
    more = tree_ ? treeSearch_->next(name, input) : search_->next(name);
    if (!more && !tree_ && !search_->failure().ok()) {
      // The folder's listing failed part-way: the run fails as at a folder
      // of a tree that cannot be listed.
      throw cannotOpenFile(folderOfDirectoryPart(directory_, style_));
    }
  } catch (...) {
    searchFailure_ = std::current_exception();
  }
  if (tree_) {
    // A folder's files are inputs of the run before any is converted.
    const std::vector<platform::FileIdentity> listed = treeSearch_->takeListedIdentities();
    if (!listed.empty()) {
      outputs_.addInputs(listed);
    }
  }
  return more;
}

void Run::find(std::size_t upTo) {
  std::string name;
  files::InputName input;
  while (searching_ && found_.size() < upTo) {
    if (searchNext(name, input)) {
      searchRetried_ = false;
      std::shared_ptr<files::Folder> folder = outputTree_.folderFor(
          std::string_view(name).substr(0, directoryPartLength(name, style_)));
      found_.push_back({std::move(name), std::move(input), std::move(folder)});
      input = {};
    } else {
      searching_ = false;
    }
  }
  lastFolder_.reset();
}

bool Run::getPastSearchFailure() {
  if (!searchRetried_ && isShortage(searchFailure_)) {
    searchFailure_ = nullptr;
    searchRetried_ = true;
    searching_ = true;
    queue_.whileAlone([&] { find(1); });
    return true;
  }
  // A folder whose listing failed, and not the search of one folder that
  // found no memory for a name, tried again alone above: that ends the run.
  const bool folderFailed = tree_ || !search_->failure().ok();
  std::string failureText;
  if (folderFailed && settings_.keepGoing && failureOf(searchFailure_, failureText)) {
    // The folder counts as a file that failed, and the walk goes on past it.
    ++handled_;
    if (tree_) {
      reportFailed(treeSearch_->failedFolder(), false, failureText);
      treeSearch_->passOverFailedFolder();
    } else {
      reportFailed(folderOfDirectoryPart(directory_, style_), false, failureText);
      search_->passOverFailure();
    }
    searchFailure_ = nullptr;
    searchRetried_ = false;
    searching_ = true;
    return true;
  }
  return false;
}

bool Run::go() {
  for (;;) {
    find(1);
    if (found_.empty() && searchFailure_ && getPastSearchFailure()) {
      continue;
    }
    if (found_.empty()) {
      if (searchFailure_) {
        std::rethrow_exception(searchFailure_);
      }
      if (settings_.keepGoing && failed_ > 0) {
        console_.writeLine(std::to_string(failed_) + " of " + std::to_string(handled_) +
                           " files failed");
        return false;
      }
      return true;
    }
    takeTurn();
  }
}

void Run::takeTurn() {
  const bool quiet = settings_.quiet;
  // The name shows when the line before is complete, and on a terminal
  // before the file's conversion starts unless a worker took it up already;
  // its status ends the line. Redirected, the lines wait in the console's
  // buffer after the first name (Console::flushWhenWatched), and what waits
  // reaches the device before an error's report and at the end. The
  // outputs are put in place here, one after the other, in the order of the
  // search. Quiet, a file's name shows only when it fails, before the
  // report.
  if (!quiet) {
    console_.writeName(found_.front().name);
    console_.flushWhenWatched();
  }
  // A deep tree's folders are open on both sides, the walk's and the
  // outputs'.
  find(tree_ ? queue_.capacityBeside(2 * treeSearch_->foldersOpen()) : queue_.capacity());
  for (; queued_ < found_.size(); ++queued_) {
    queue_.add(directory_ + found_[queued_].name, found_[queued_].outputFolder.get(),
               found_[queued_].input);
  }
  Found& file = found_.front();
  Conversion conversion;
  bool fileFailed = false;
  ++handled_;
  try {
    conversion = queue_.takeNext();
    putInPlace(conversion, queue_, outputs_, directory_ + file.name, *file.outputFolder, file.input,
               console_, settings_);
  } catch (...) {
    std::string text;
    if (!settings_.keepGoing || !failureOf(std::current_exception(), text)) {
      if (quiet) {
        console_.writeName(file.name);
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
    console_.confirmLine();  // "  - Ok", put in place
  } else {
    console_.writeLine(statusText(result));
  }
  lastFolder_ = std::move(file.outputFolder);
  found_.pop_front();
  --queued_;
}

void Run::reportFailed(const std::string& name, bool nameShown, const std::string& text) {
  if (!nameShown) {
    console_.writeName(name);
  }
  console_.writeLine("  - Failed: " + console_.shownName(text));
  ++failed_;
}

}  // namespace talvor
