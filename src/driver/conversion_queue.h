// The files of a run, converted on worker threads while the driver takes
// the results in the order of the search.
#ifndef TALVOR_DRIVER_CONVERSION_QUEUE_H_
#define TALVOR_DRIVER_CONVERSION_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "convert/convert.h"

namespace talvor {

// What every conversion of a run shares, whichever thread makes it.
struct RunResources {
  const PathStyle& style;
  BufferPool& buffers;
  MemoryBudget& memory;
  platform::FileCalls& files;
  platform::OutputRecord& outputs;
};

// Converts the files handed to it, in search order, on `workers` threads
// (none of its own with one worker: then each file is converted when its
// result is asked for, as a single-threaded run does). Results come out in
// the order the files went in, so what a run prints and leaves on disk is
// the same whatever the number of workers.
//
// Once a file has failed, no file after it is started; files after it that
// were already converted are dropped (their temporary files removed), and
// so is everything still queued when the queue is destroyed.
class ConversionQueue {
 public:
  ConversionQueue(unsigned workers, std::string savePath, const RunResources& run);
  ~ConversionQueue();
  ConversionQueue(const ConversionQueue&) = delete;
  ConversionQueue& operator=(const ConversionQueue&) = delete;

  // Files that may wait in the queue at once: as many as the workers can
  // start, and as many again ready to be taken.
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const;

  // Queues the file at `path`.
  void add(std::string path);
  // The conversion of the oldest queued file, once it is done; raises its
  // failure.
  Conversion takeNext();

  // The number of workers for a run on this machine: one for each
  // processor the process may use, at most kMaxWorkers.
  static unsigned workersForThisMachine() noexcept;
  static constexpr unsigned kMaxWorkers = 8;

 private:
  struct Job {
    std::size_t index = 0;
    std::string path;
    bool started = false;
    bool done = false;
    Conversion conversion;
    std::exception_ptr failure;
  };

  void work();
  void convert(Job& job, Inflater& inflater);

  const std::string savePath_;
  const RunResources run_;
  const std::size_t capacity_;
  Inflater inflater_;  // the driver's own, with one worker

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Job>> jobs_;  // oldest first
  std::size_t added_ = 0;
  std::size_t failedAt_ = SIZE_MAX;  // the index of the first failed file
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace talvor

#endif  // TALVOR_DRIVER_CONVERSION_QUEUE_H_
