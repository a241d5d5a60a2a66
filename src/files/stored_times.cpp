// How the file systems of a run's outputs keep the times set on files: the
// grain each volume keeps, learned from a file made there for it.
#include "files/stored_times.h"

#include "common/path_rules.h"
#include "files/file_steps.h"

namespace talvor::files {

std::int64_t keptAs(std::int64_t time, TimeGrain grain) noexcept {
  // Towards the past for times before 1970 too: the remainder taken as
  // never negative.
  const std::int64_t below = ((time % grain.step) + grain.step) % grain.step;
  if (below == 0) {
    return time;
  }
  return grain.roundsUp ? time - below + grain.step : time - below;
}

std::optional<TimeGrain> grainThatKeeps(const std::int64_t (&kept)[2]) noexcept {
  // The grains that file systems keep, finest first: a nanosecond, 100 ns
  // (NTFS), a microsecond, a millisecond, 10 ms (exFAT), a second, two
  // seconds (FAT).
  for (const std::int64_t step :
       {std::int64_t{1}, std::int64_t{100}, std::int64_t{1000}, std::int64_t{1000000},
        std::int64_t{10000000}, std::int64_t{1000000000}, std::int64_t{2000000000}}) {
    for (const bool roundsUp : {false, true}) {
      const TimeGrain grain{step, roundsUp};
      if (keptAs(kTimesToLearn[0], grain) == kept[0] &&
          keptAs(kTimesToLearn[1], grain) == kept[1]) {
        return grain;
      }
    }
  }
  return std::nullopt;
}

bool StoredTimes::keepsAs(NativeFolder folder, std::uint64_t volume, std::int64_t time,
                          std::int64_t kept) {
  if (time == kept) {
    return true;
  }
  std::unique_lock<std::mutex> hold(lock_);
  auto known = volumes_.find(volume);
  if (known == volumes_.end()) {
    hold.unlock();
    const std::optional<TimeGrain> grain = learn(folder);
    if (!grain) {
      // Not kept: the file may have failed for want of open files or room,
      // which a later look may have, as one worker would.
      return false;
    }
    hold.lock();
    known = volumes_.emplace(volume, *grain).first;
  }
  return keptAs(time, known->second) == kept;
}

bool StoredTimes::keepsAsFarAsKnown(std::uint64_t volume, std::int64_t time,
                                    std::int64_t kept) const {
  if (time == kept) {
    return true;
  }
  const std::lock_guard<std::mutex> hold(lock_);
  const auto known = volumes_.find(volume);
  return known != volumes_.end() && keptAs(time, known->second) == kept;
}

bool StoredTimes::keptOn(NativeFile file, std::int64_t (&kept)[2]) noexcept {
  for (int i = 0; i < 2; ++i) {
    if (!files_.setModified(file, kTimesToLearn[i]).ok()) {
      return false;
    }
    const Entry entry = files_.describe(file);
    if (entry.kind != Entry::Kind::kFile) {
      return false;
    }
    kept[i] = entry.modified;
  }
  return true;
}

std::optional<TimeGrain> StoredTimes::learn(NativeFolder folder) noexcept {
  std::int64_t kept[2] = {};
  bool read = false;
  NativeFile file = kNoHandle;
  const Status unnamed = files_.createUnnamed(folder, file);
  if (unnamed.ok()) {
    read = keptOn(file, kept);
    (void)files_.close(file);
  } else if (unnamed.failure == Failure::kUnsupported) {
    // A temporary file of a name nobody can guess, armed as a save's is
    // (on Windows deleted as its handle closes).
    std::string name;
    try {
      name = temporaryName(unguessableNumber());
    } catch (...) {
      return std::nullopt;
    }
    int slot = -1;
    Status made;
    {
      const SaveStep step(files_);
      slot = files_.armRemoval(folder, name);
      made = files_.createTemporary(folder, name, file);
    }
    if (made.ok()) {
      read = keptOn(file, kept);
      (void)files_.close(file);
      (void)files_.remove(folder, name);
    }
    files_.disarmRemoval(slot);
  }
  return read ? grainThatKeeps(kept) : std::nullopt;
}

}  // namespace talvor::files
