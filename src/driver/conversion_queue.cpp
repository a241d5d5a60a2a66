#include "driver/conversion_queue.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/errors.h"
#include "platform/platform.h"

namespace talvor {

namespace {

// Whether a file's conversion was refused its memory while outputs held
// their data for their turn (MemoryRefused): alone, it has it.
bool isRefusal(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const MemoryRefused&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Queued files that `files` open files leave room for beside those set
// aside, at most `most`.
std::size_t queuedFilesFor(std::size_t files, std::size_t most) noexcept {
  const std::size_t spare =
      files > ConversionQueue::kFilesAside
          ? (files - ConversionQueue::kFilesAside) / ConversionQueue::kFilesPerQueued
          : 0;
  return std::clamp<std::size_t>(spare, 1, most);
}

std::size_t queueCapacity(unsigned workers, std::size_t files) noexcept {
  if (workers <= 1) {
    return 1;
  }
  return queuedFilesFor(files, 1 + ConversionQueue::kQueuedPerWorker * (std::size_t{workers} - 1));
}

}  // namespace

ConversionQueue::ConversionQueue(unsigned workers, const RunResources& run)
    : run_(run),
      workers_(workers),
      filesAllowed_(run.files.openFilesAllowed()),
      capacity_(queueCapacity(workers, filesAllowed_)) {
  startThreads();
}

void ConversionQueue::startThreads() {
  try {
    threads_.reserve(workers_);  // so that adding one never moves the others' or fails
  } catch (...) {
    return;
  }
  for (unsigned i = 1; i < workers_ && capacity_ > 1; ++i) {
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

void ConversionQueue::endThreads(std::unique_lock<std::mutex>& hold) {
  threadsEnd_ = true;
  jobQueued_.notify_all();
  std::vector<platform::WorkerThread> ending = std::move(threads_);
  threads_.clear();
  hold.unlock();
  ending.clear();  // each one joined, and its stack given back
  hold.lock();
  threadsEnd_ = false;
}

ConversionQueue::~ConversionQueue() {
  stop();
  threads_.clear();  // each one joined
  // The jobs go with their conversions, which removes their temporary files.
}

void ConversionQueue::stop() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  jobQueued_.notify_all();
}

void ConversionQueue::add(std::string path, files::Folder* folder, files::InputName input) {
  auto job = std::make_unique<Job>();
  job->path = std::move(path);
  job->folder = folder;
  job->input = std::move(input);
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
  Job& front = *jobs_.front();
  driverTakes_ = true;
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
  driverTakes_ = false;
  if (!front.atItsTurn && !front.failure && !front.skipped) {
    // Read ahead of its turn: at its turn the name must still lead to the
    // file that was read, unchanged, or it is read again now, as one
    // worker reads it (another program may have removed, replaced or
    // rewritten it meanwhile).
    hold.unlock();
    const platform::Entry now = files::lookAtInput(run_.files, front.path, &front.input);
    hold.lock();
    if (!front.conversion.input.isStill(now)) {
      front.conversion = {};  // its temporary file goes
      front.skipped = true;
    }
  }
  if (run_.update && !front.atItsTurn && !front.failure && !front.skipped &&
      (front.conversion.output || front.conversion.result == ConversionResult::kUpToDate)) {
    // Converted ahead of its turn, or found up to date then: its turn
    // decides, from another look at its output.
    ConversionContext context{run_, inflater_, files::SaveTiming::kAtItsTurn};
    hold.unlock();
    bool upToDate = false;
    try {
      upToDate = outputIsUpToDate(
          front.conversion, front.folder != nullptr ? *front.folder : run_.outputFolder, context);
    } catch (...) {
      front.failure = std::current_exception();
    }
    hold.lock();
    if (upToDate) {
      Conversion kept;
      kept.result = ConversionResult::kUpToDate;
      kept.input = front.conversion.input;
      front.conversion = std::move(kept);  // its temporary file goes
      front.atItsTurn = true;
    } else if (front.conversion.result == ConversionResult::kUpToDate) {
      front.skipped = true;  // not converted yet: it is, below
    }
  }
  if (!failedOut_ && !stopping_ && (front.skipped || (front.failure && !front.atItsTurn))) {
    // What it met ahead of its turn is not final: it is converted again now.
    front.conversion = {};
    front.failure = nullptr;
    front.skipped = false;
    if (failedAt_ == front.index) {
      failedAt_ = SIZE_MAX;
    }
    runJob(front, hold, inflater_, true);
  }
  const std::exception_ptr& failure = front.failure;
  if (failure && ((aloneDiffers(1) && isShortage(failure)) || isRefusal(failure))) {
    // The files after it may have taken what it lacked, or outputs before
    // or after it held it, or the buffers kept for later files, or the
    // queue's threads: they stop, the buffers go, the threads end, and it
    // is converted again alone.
    settleFrom(1, hold);
    endThreads(hold);
    Job& again = *jobs_.front();
    again.failure = nullptr;
    failedAt_ = SIZE_MAX;
    runJob(again, hold, inflater_, true);
    alone_ = false;
    startThreads();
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
    failedOut_ = !keepGoing_;
    std::rethrow_exception(job->failure);
  }
  return std::move(job->conversion);
}

void ConversionQueue::runNext(std::unique_lock<std::mutex>& hold, Inflater& inflater) {
  Job& job = *jobs_[started_++];
  // A file after one that failed is not even opened.
  if (job.index < failedAt_) {
    runJob(job, hold, inflater, driverTakes_ && &job == jobs_.front().get());
  } else {
    job.skipped = true;
  }
  job.done = true;
  if (driverWaits_ && (&job == jobs_.front().get() || settling_)) {
    frontDone_.notify_one();
  }
}

void ConversionQueue::runJob(Job& job, std::unique_lock<std::mutex>& hold, Inflater& inflater,
                             bool atItsTurn) {
  job.atItsTurn = atItsTurn;
  hold.unlock();
  ConversionContext context{run_, inflater,
                            atItsTurn ? files::SaveTiming::kAtItsTurn : files::SaveTiming::kAhead};
  try {
    job.conversion = convertFile(job.path, job.folder != nullptr ? *job.folder : run_.outputFolder,
                                 context, &job.input);
  } catch (...) {
    job.failure = std::current_exception();
  }
  hold.lock();
  if (job.failure && !keepGoing_) {
    failedAt_ = std::min(failedAt_, job.index);
  }
  job.done = true;
}

void ConversionQueue::settleFrom(std::size_t first, std::unique_lock<std::mutex>& hold) {
  alone_ = true;
  const auto underWay = [&] {
    for (std::size_t i = first; i < started_; ++i) {
      if (!jobs_[i]->done) {
        return true;
      }
    }
    return false;
  };
  settling_ = true;
  while (underWay()) {
    driverWaits_ = true;
    frontDone_.wait(hold);
    driverWaits_ = false;
  }
  settling_ = false;
  for (std::size_t i = first; i < started_; ++i) {
    Job& job = *jobs_[i];
    job.conversion = {};  // its temporary file goes
    job.failure = nullptr;
    job.done = false;
    job.skipped = false;
  }
  started_ = first;
  run_.buffers.giveBackKept();
}

std::size_t ConversionQueue::capacityBeside(std::size_t foldersHeld) const noexcept {
  if (capacity_ <= 1) {
    return capacity_;
  }
  return queuedFilesFor(filesAllowed_ - std::min(filesAllowed_, foldersHeld), capacity_);
}

bool ConversionQueue::shortageMayPass() {
  const std::lock_guard<std::mutex> hold(lock_);
  return aloneDiffers(0);
}

bool ConversionQueue::aloneDiffers(std::size_t first) noexcept {
  return started_ > first || run_.buffers.keepsAny() || !threads_.empty();
}

void ConversionQueue::whileAlone(const std::function<void()>& step) {
  std::unique_lock<std::mutex> hold(lock_);
  settleFrom(0, hold);
  endThreads(hold);
  hold.unlock();
  std::exception_ptr failure;
  try {
    step();
  } catch (...) {
    failure = std::current_exception();
  }
  hold.lock();
  endAlone(hold);
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void ConversionQueue::endAlone(std::unique_lock<std::mutex>& hold) {
  alone_ = false;
  startThreads();
  const bool wake = idleThreads_ > 0 && mayStartOne();
  hold.unlock();
  if (wake) {
    jobQueued_.notify_all();
  }
}

Conversion ConversionQueue::convertAlone(const std::string& path, files::Folder* folder,
                                         const files::InputName& input,
                                         const std::function<void(Conversion&)>& atItsTurn) {
  std::unique_lock<std::mutex> hold(lock_);
  settleFrom(0, hold);
  endThreads(hold);
  failedAt_ = SIZE_MAX;
  Job job;
  job.path = path;
  job.folder = folder;
  job.input = input;
  job.index = (jobs_.empty() ? added_ : jobs_.front()->index) - 1;
  runJob(job, hold, inflater_, true);
  if (!job.failure && atItsTurn) {
    hold.unlock();
    try {
      atItsTurn(job.conversion);
    } catch (...) {
      job.failure = std::current_exception();
    }
    hold.lock();
  }
  endAlone(hold);
  if (job.failure) {
    std::rethrow_exception(job.failure);
  }
  return std::move(job.conversion);
}

void ConversionQueue::work() {
  Inflater inflater;  // each thread's own
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    while (!stopping_ && !threadsEnd_ && !mayStartOne()) {
      ++idleThreads_;
      jobQueued_.wait(hold);
      --idleThreads_;
    }
    if (stopping_ || threadsEnd_) {
      return;
    }
    runNext(hold, inflater);
  }
}

unsigned ConversionQueue::workersForThisMachine() noexcept {
  return std::clamp(platform::availableProcessors(), 1u, kMaxWorkers);
}

}  // namespace talvor
