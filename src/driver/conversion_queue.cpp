#include "driver/conversion_queue.h"

#include <algorithm>
#include <utility>

#include "platform/platform.h"

namespace talvor {

namespace {

std::size_t queueCapacity(unsigned workers) noexcept {
  if (workers <= 1) {
    return 1;
  }
  const std::size_t files = platform::filesThatMayBeOpen();
  const std::size_t spare =
      files > ConversionQueue::kFilesAside
          ? (files - ConversionQueue::kFilesAside) / ConversionQueue::kFilesPerQueued
          : 0;
  return std::clamp<std::size_t>(
      spare, 1, 1 + ConversionQueue::kQueuedPerWorker * (std::size_t{workers} - 1));
}

}  // namespace

ConversionQueue::ConversionQueue(unsigned workers, std::string savePath, const RunResources& run)
    : savePath_(std::move(savePath)), run_(run), capacity_(queueCapacity(workers)) {
  for (unsigned i = 1; i < workers && capacity_ > 1; ++i) {
    // A thread that cannot be made (std::system_error), or for whose state
    // there is no memory (std::bad_alloc), leaves the work to the threads
    // made and the driver's: the run goes on with them.
    try {
      threads_.emplace_back([this] { work(); });
    } catch (...) {
      break;
    }
  }
}

ConversionQueue::~ConversionQueue() {
  stop();
  for (std::thread& thread : threads_) {
    thread.join();
  }
  // The jobs go with their conversions, which removes their temporary files.
}

void ConversionQueue::stop() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  jobQueued_.notify_all();
}

void ConversionQueue::add(std::string path) {
  auto job = std::make_unique<Job>();
  job->path = std::move(path);
  bool wake = false;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    job->index = added_++;
    jobs_.push_back(std::move(job));
    wake = idleThreads_ > 0 && mayStartOne();
  }
  if (wake) {
    jobQueued_.notify_one();
  }
}

Conversion ConversionQueue::takeNext() {
  std::unique_lock<std::mutex> hold(lock_);
  const Job& front = *jobs_.front();
  while (!front.done) {
    if (mayStartOne()) {
      // The oldest job not started: the front itself, or one that keeps
      // this thread busy while a queue thread finishes the front.
      runNext(hold, inflater_);
    } else {
      driverWaits_ = true;
      frontDone_.wait(hold, [&] { return front.done; });
      driverWaits_ = false;
    }
  }
  const std::unique_ptr<Job> job = std::move(jobs_.front());
  jobs_.pop_front();
  --started_;
  // One file fewer under way: a thread may go on.
  const bool wake = idleThreads_ > 0 && mayStartOne();
  hold.unlock();
  if (wake) {
    jobQueued_.notify_all();
  }
  if (job->failure) {
    std::rethrow_exception(job->failure);
  }
  return std::move(job->conversion);
}

void ConversionQueue::runNext(std::unique_lock<std::mutex>& hold, Inflater& inflater) {
  Job& job = *jobs_[started_++];
  // A file after one that failed is not even opened.
  if (job.index < failedAt_) {
    hold.unlock();
    ConversionContext context{run_.style,  inflater,   run_.buffers,
                              run_.memory, run_.files, run_.outputs};
    try {
      job.conversion = convertFile(job.path, savePath_, context);
    } catch (...) {
      job.failure = std::current_exception();
    }
    hold.lock();
    if (job.failure) {
      failedAt_ = std::min(failedAt_, job.index);
    } else if (job.conversion.output && job.conversion.output->heldBytes() > 0) {
      heldData_ = true;
    }
  }
  job.done = true;
  if (driverWaits_ && &job == jobs_.front().get()) {
    frontDone_.notify_one();
  }
}

void ConversionQueue::work() {
  Inflater inflater;  // each thread's own
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    while (!stopping_ && !mayStartOne()) {
      ++idleThreads_;
      jobQueued_.wait(hold);
      --idleThreads_;
    }
    if (stopping_) {
      return;
    }
    runNext(hold, inflater);
  }
}

unsigned ConversionQueue::workersForThisMachine() noexcept {
  return std::clamp(platform::availableProcessors(), 1u, kMaxWorkers);
}

}  // namespace talvor
