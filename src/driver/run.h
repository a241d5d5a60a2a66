// One run over the files that a pattern matches: the parts it owns and the
// loop that takes the files in the order of the search, one turn each.
#ifndef TALVOR_DRIVER_RUN_H_
#define TALVOR_DRIVER_RUN_H_

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "common/console.h"
#include "common/path_rules.h"
#include "convert/convert.h"
#include "convert/work_buffer.h"
#include "driver/conversion_queue.h"
#include "driver/driver.h"
#include "files/folder.h"
#include "files/output_record.h"
#include "files/stored_times.h"
#include "files/tree_search.h"
#include "platform/file_system.h"

namespace talvor {

// The kind and the message of a failure that a run which keeps going
// (RunSettings::keepGoing) goes on past, as the file's line shows them;
// false for one that ends the run all the same: the console's own (no
// later line could be shown), or one that is none of the run's errors.
bool failureOf(const std::exception_ptr& failure, std::string& text);

// The search (of one folder, or of a tree for "<root>**/<name pattern>",
// whose outputs go into the same folders below the output folder), the
// queue of conversions and its workers, the output folders and the record
// of what the run saved, and the console lines. Made at the start of a run,
// after the banner; the parts go in the reverse order of their making, the
// searches first, the buffers last.
class Run {
 public:
  Run(const std::string& pattern, const std::string& savePath, Console& console,
      const RunSettings& settings, platform::FileSystem& files);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Converts every file the pattern matches, each at its turn. Errors
  // escape; false where files failed and the run went on past them
  // (RunSettings::keepGoing).
  bool go();

 private:
  // A file found and not yet done: its name as the console shows it
  // (relative to the pattern's folder, the tree's root), where it is in a
  // tree, and its output folder, held (and so kept open) until it is done.
  struct Found {
    std::string name;
    files::InputName input;
    std::shared_ptr<files::Folder> outputFolder;
  };

  // The next file of the search, false when there is none left.
  bool searchNext(std::string& name, files::InputName& input);
  // Finds files until `upTo` are found and not yet done, or the search is
  // over or has failed (searchFailure_).
  void find(std::size_t upTo);
  // After a failed search with no file left before it: true where the walk
  // goes on (a shortage tried again alone, or a folder passed over when the
  // run keeps going), false where the failure ends the run.
  bool getPastSearchFailure();
  // The turn of the oldest file found: its name, its conversion, its
  // output put in place, its status.
  void takeTurn();
  // Ends the line of `name` with the failure, the name shown first where
  // it is not yet.
  void reportFailed(const std::string& name, bool nameShown, const std::string& text);

  Console& console_;
  const RunSettings& settings_;
  const PathStyle& style_;
  const std::optional<files::TreePattern> tree_;
  const std::string directory_;  // the pattern's folder, or the tree's root

  // What lives from one file to the next.
  BufferPool buffers_;
  MemoryBudget memory_;
  files::Folder outputFolder_;
  files::OutputTree outputTree_;
  files::OutputRecord outputs_;
  files::StoredTimes times_;  // how the outputs' volumes keep times, for --update
  // The files found and not yet done, oldest first. They outlive the
  // queue, which refers to them.
  std::deque<Found> found_;
  // The output folder of the file done last, held until the next is found:
  // a folder is closed once the files in it and below it are done, whether
  // the next file was found before or after.
  std::shared_ptr<files::Folder> lastFolder_;
  ConversionQueue queue_;
  std::unique_ptr<platform::FileSearch> search_;  // one folder's
  std::optional<files::TreeSearch> treeSearch_;   // a tree's

  std::size_t handled_ = 0;  // files (and folders that could not be listed) done
  std::size_t failed_ = 0;   // of them, those that failed
  std::size_t queued_ = 0;   // of the files found, those in the queue
  bool searching_ = true;
  // A folder of the tree that cannot be listed, or the pattern's one folder
  // whose listing fails part-way, fails the run once every file before it
  // is done, as the file in its place would; for want of
  // open files or memory, which the files under way may have taken, the
  // walk tries it once more then, with nothing under way.
  std::exception_ptr searchFailure_;
  bool searchRetried_ = false;
};

}  // namespace talvor

#endif  // TALVOR_DRIVER_RUN_H_
