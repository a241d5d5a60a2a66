#include "driver/conversion_queue.h"

#include <algorithm>
#include <utility>

#include "platform/platform.h"

namespace talvor {

ConversionQueue::ConversionQueue(unsigned workers, std::string savePath, const RunResources& run)
    : savePath_(std::move(savePath)),
      run_(run),
      capacity_(workers <= 1 ? 1 : 2 * std::size_t{workers}) {
  if (workers > 1) {
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      threads_.emplace_back([this] { work(); });
    }
  }
}

ConversionQueue::~ConversionQueue() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
  // The jobs go with their conversions, which removes their temporary files.
}

std::size_t ConversionQueue::size() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return jobs_.size();
}

void ConversionQueue::add(std::string path) {
  auto job = std::make_unique<Job>();
  job->path = std::move(path);
  {
    const std::lock_guard<std::mutex> hold(lock_);
    job->index = added_++;
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

Conversion ConversionQueue::takeNext() {
  std::unique_ptr<Job> job;
  if (threads_.empty()) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    ConversionContext context{run_.style,  inflater_,  run_.buffers,
                              run_.memory, run_.files, run_.outputs};
    return convertFile(job->path, savePath_, context);
  }
  {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return jobs_.front()->done; });
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  changed_.notify_all();
  if (job->failure) {
    std::rethrow_exception(job->failure);
  }
  return std::move(job->conversion);
}

void ConversionQueue::work() {
  Inflater inflater;  // each worker's own
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    Job* job = nullptr;
    changed_.wait(hold, [&] {
      if (stopping_) {
        return true;
      }
      for (const std::unique_ptr<Job>& j : jobs_) {
        if (!j->started) {
          job = j.get();
          return true;
        }
      }
      return false;
    });
    if (job == nullptr) {
      return;  // stopping
    }
    job->started = true;
    // A file after one that failed is not even opened.
    if (job->index < failedAt_) {
      hold.unlock();
      convert(*job, inflater);
      hold.lock();
      if (job->failure) {
        failedAt_ = std::min(failedAt_, job->index);
      }
    }
    job->done = true;
    changed_.notify_all();
  }
}

void ConversionQueue::convert(Job& job, Inflater& inflater) {
  ConversionContext context{run_.style,  inflater,   run_.buffers,
                            run_.memory, run_.files, run_.outputs};
  try {
    job.conversion = convertFile(job.path, savePath_, context);
  } catch (...) {
    job.failure = std::current_exception();
  }
}

unsigned ConversionQueue::workersForThisMachine() noexcept {
  return std::clamp(platform::availableProcessors(), 1u, kMaxWorkers);
}

}  // namespace talvor
