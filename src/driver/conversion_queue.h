// The files of a run, converted on several threads while the driver takes
// the results in the order of the search.
#ifndef TALVOR_DRIVER_CONVERSION_QUEUE_H_
#define TALVOR_DRIVER_CONVERSION_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "platform/platform.h"

namespace talvor {

// Converts the files handed to it, in search order, with `workers` workers:
// the driver's own thread and `workers` - 1 threads of the queue's. The
// driver's thread converts a queued file itself rather than wait for one
// (with one worker, each file when its result is asked for, as a
// single-threaded run does), so that no more threads run than the machine
// has processors. Results come out in the order the files went in, so what
// a run prints and leaves on disk is the same whatever the number of
// workers. When not every thread can be made (no thread or no memory to be
// had), the run goes on with those that were.
//
// A file converted ahead of its turn (while files before it are under way
// or not yet put in place) acts on no folder of the output side: its data
// waits in an unnamed file or in memory (files::OutputFile), and the
// driver puts it in place at its turn. Whatever such a conversion meets is
// not final: a file whose conversion failed ahead of its turn, or that was
// not started because a file before it had failed, is converted again at
// its turn, on the driver's thread, where its failure is the one that one
// worker would meet; once a failure has come out of takeNext(), no file is
// converted again.
//
// Once a file has failed, no file after it is started; files after it that
// were already converted are dropped (their temporary files removed), and
// so is everything still queued when the queue is destroyed.
//
// Data that outputs hold in memory until their turn counts in the run's
// memory budget; a conversion that it leaves too little memory is refused
// (MemoryRefused) rather than wait for the turn of an output that may wait
// for it, and converts again in its own turn, alone where files after it
// hold that memory, as a shortage does.
//
// Each file under way holds files open (its input, its output); a run
// whose open files are limited (RLIMIT_NOFILE) queues fewer files, down to
// one at a time.
class ConversionQueue {
 public:
  ConversionQueue(unsigned workers, const RunResources& run);
  ~ConversionQueue();
  ConversionQueue(const ConversionQueue&) = delete;
  ConversionQueue& operator=(const ConversionQueue&) = delete;

  // Files that may wait in the queue at once: enough for every worker to
  // go on while the driver converts one or puts one in place, as far as
  // the files the process may open allow.
  std::size_t capacity() const noexcept { return capacity_; }
  // The files that may wait in the queue while the run holds `foldersHeld`
  // folders open besides (a deep tree's, on both sides): fewer as the tree
  // goes deeper, so that the folders and the files under way never take
  // more than the process may open, down to one at a time as with one
  // worker.
  std::size_t capacityBeside(std::size_t foldersHeld) const noexcept;

  // Queues the file at `path`, whose output goes into `folder` (null for
  // the run's output folder); `input`, where it names a folder, is where it
  // is opened.
  void add(std::string path, files::Folder* folder = nullptr, files::InputName input = {});
  // The conversion of the oldest queued file, once it is done; raises its
  // failure.
  Conversion takeNext();

  // The number of workers for a run on this machine: one for each
  // processor the process may use, at most kMaxWorkers.
  static unsigned workersForThisMachine() noexcept;
  static constexpr unsigned kMaxWorkers = 8;
  // Queued files for each worker beyond the first.
  static constexpr std::size_t kQueuedPerWorker = 8;
  // Open files that a queued file may need (its input and its output), and
  // those left aside for the rest of the run (standard handles, folders).
  static constexpr std::size_t kFilesPerQueued = 2;
  static constexpr std::size_t kFilesAside = 16;

  // Stops starting files: the driver calls it when a file fails after its
  // conversion (its output could not be put in place), and takes no more.
  void stop();
  // Makes a failure end nothing but its own file: the files after it are
  // converted as if it had not failed (the run keeps going past it).
  void keepGoing() noexcept { keepGoing_ = true; }

  // A file that fails for want of the machine's resources (room on the
  // disk, memory, open files: Exception::isShortage()) while files after it
  // are under way may have failed only because they took them. Such a
  // failure is not final: the files after it are stopped (waited for, and
  // what they made dropped, which removes their temporary files) and start
  // again later, and the failed file is converted once more, alone; only
  // its second failure is raised. takeNext() does so for a conversion that
  // fails, convertAlone() for an output that could not be put in place.
  //
  // Whether a shortage met now may pass once the file is converted again
  // alone: files after the oldest taken are started or done, buffers are
  // kept for the files to come (which settling gives back), or the queue
  // has threads (whose stacks their end gives back).
  bool shortageMayPass();
  // Stops the files under way as above and converts the file at `path` on
  // the driver's thread, alone.
  // `atItsTurn`, where given, puts the conversion in place while it is
  // still alone: no other file starts before it is done.
  Conversion convertAlone(const std::string& path, files::Folder* folder = nullptr,
                          const files::InputName& input = {},
                          const std::function<void(Conversion&)>& atItsTurn = {});
  // Runs `step` (the walk's, once every file before it is done) as a file
  // converted alone would be: the kept buffers given back and the queue's
  // threads ended meanwhile.
  void whileAlone(const std::function<void()>& step);

 private:
  // A job's life, under lock_:
  //
  //   queued ----runNext()----> started ------------> done
  //   (index >= started_)      (done false)          (done true: a conversion,
  //        ^                                          a failure, or skipped
  //        |                                          after an earlier failure)
  //        +-- settleFrom(): what a started job made is dropped,     |
  //            and it is queued again                                |
  //                                                                  v
  //   takeNext() on the front job: waits for done; a failure or a skip from
  //   ahead of its turn runs the job again at its turn (atItsTurn); a
  //   shortage at its turn, while later jobs hold what it lacked, settles
  //   them, ends the threads and runs it once more alone; then the job
  //   leaves the queue with its conversion or its failure.
  //
  // The queue's own states: alone_ while a file is converted alone (no job
  // starts; settleFrom() to endAlone()); threadsEnd_ while the threads end
  // for it; stopping_ once stop() is called (no job starts, the threads
  // end); failedOut_ once a failure has come out of takeNext() without
  // keepGoing_ (nothing is converted again).
  struct Job {
    std::size_t index = 0;
    std::string path;
    files::Folder* folder = nullptr;  // the output's, null for the run's
    files::InputName input;
    bool done = false;
    bool atItsTurn = false;  // converted with every file before it done
    bool skipped = false;    // not started, as a file before it had failed
    Conversion conversion;
    std::exception_ptr failure;
  };

  // Whether a job may be started now, with lock_ held.
  bool mayStartOne() const noexcept { return !stopping_ && !alone_ && started_ < jobs_.size(); }
  // Starts the oldest job not started yet, with `hold` held, and returns
  // with it held again once the job is done.
  void runNext(std::unique_lock<std::mutex>& hold, Inflater& inflater);
  // Converts the job's file, with `hold` held, released meanwhile.
  void runJob(Job& job, std::unique_lock<std::mutex>& hold, Inflater& inflater, bool atItsTurn);
  // Waits for the started jobs from the `first` on, drops what they made
  // and makes them jobs to start again, and gives back the kept buffers,
  // with `hold` held; no job starts until alone_ is false again.
  void settleFrom(std::size_t first, std::unique_lock<std::mutex>& hold);
  // Whether a file converted alone has more than it has now: jobs from the
  // `first` on are started, buffers are kept, or the queue has threads;
  // with lock_ held.
  bool aloneDiffers(std::size_t first) noexcept;
  // Ends the queue's threads once settled, with `hold` held (released while
  // they end), so that a file converted alone has what their stacks and
  // their inflaters took, as with one worker; startThreads() makes them
  // again.
  void endThreads(std::unique_lock<std::mutex>& hold);
  void startThreads();
  // Lets the jobs start again after a file converted alone, the threads
  // made again; with `hold` held, which it releases.
  void endAlone(std::unique_lock<std::mutex>& hold);
  void work();

  const RunResources run_;
  const unsigned workers_;
  const std::size_t filesAllowed_;  // that the process may open
  const std::size_t capacity_;
  Inflater inflater_;  // the driver thread's own

  std::mutex lock_;
  std::condition_variable jobQueued_;      // the queue's threads wait here for work
  std::condition_variable frontDone_;      // the driver waits here for the oldest job
  std::deque<std::unique_ptr<Job>> jobs_;  // oldest first
  // Jobs are started oldest first, so the started ones are the first
  // `started_` of jobs_.
  std::size_t started_ = 0;
  std::size_t added_ = 0;
  std::size_t failedAt_ = SIZE_MAX;  // the index of the first failed file
  unsigned idleThreads_ = 0;         // queue threads waiting for work
  bool driverWaits_ = false;
  bool driverTakes_ = false;  // the driver waits for the oldest job in takeNext()
  bool stopping_ = false;
  bool failedOut_ = false;   // a failure came out of takeNext(): what follows is not converted
  bool alone_ = false;       // a file is converted alone: no other starts
  bool settling_ = false;    // the driver waits for every started job, not the oldest alone
  bool threadsEnd_ = false;  // the queue's threads end, for a file converted alone
  bool keepGoing_ = false;   // a failure stops no later file
  std::vector<platform::WorkerThread> threads_;
};

}  // namespace talvor

#endif  // TALVOR_DRIVER_CONVERSION_QUEUE_H_
