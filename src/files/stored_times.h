// How the file systems of a run's outputs keep the times set on files.
//
// A file system keeps a file's time of last change at a grain of its own:
// to the nanosecond (ext4 with large inodes, tmpfs, btrfs, xfs), in steps
// of 100 ns (NTFS), 10 ms (exFAT), a whole second (ext4 with small inodes)
// or two (FAT), rounding down or, on some systems, up. An output that took
// its input's time holds that time as its own file system keeps it, so it
// was made from an input of that time only where the input's time, kept
// so, is the output's. Each volume's grain is learned from the volume
// itself, once a run and only where a time differs: a file without a name
// (or a temporary one) in the output's folder takes two times whose kept
// values tell every grain and direction apart, and goes again. Where the
// grain cannot be learned (a folder that takes no new file, a process out
// of open files), only the very same time counts, and it is tried again at
// the next time that differs.
#ifndef TALVOR_FILES_STORED_TIMES_H_
#define TALVOR_FILES_STORED_TIMES_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "files/identity_sets.h"
#include "platform/file_system.h"

namespace talvor::files {

// How one volume keeps a time set on a file: in steps of `step`
// nanoseconds, rounded down (towards the past) or up.
struct TimeGrain {
  std::int64_t step = 1;
  bool roundsUp = false;
  friend bool operator==(const TimeGrain&, const TimeGrain&) = default;
};

// `time` as a volume of `grain` keeps it.
std::int64_t keptAs(std::int64_t time, TimeGrain grain) noexcept;

// The times a volume is asked to keep to learn its grain, and the grain
// that keeps them as `kept` says (each time of kTimesToLearn as the volume
// kept it), or none where no grain it knows keeps them so.
inline constexpr std::int64_t kTimesToLearn[2] = {
    // Just past an even second (2020-01-01 00:00:00 UTC): a grain that rounds
    // up moves it by its step, one that rounds down keeps the second.
    std::int64_t{1577836800} * 1000000000 + 1,
    // The last nanosecond of the odd second after it: rounded down, every
    // step gives another time.
    std::int64_t{1577836801} * 1000000000 + 999999999,
};
std::optional<TimeGrain> grainThatKeeps(const std::int64_t (&kept)[2]) noexcept;

class StoredTimes {
 public:
  explicit StoredTimes(FileSystem& files) noexcept : files_(files) {}
  StoredTimes(const StoredTimes&) = delete;
  StoredTimes& operator=(const StoredTimes&) = delete;

  // Whether `kept`, the time of a file in `folder` on the volume `volume`,
  // is `time` as that volume keeps a time set on a file; the volume's grain
  // is learned in `folder` where it is not known yet.
  bool keepsAs(NativeFolder folder, std::uint64_t volume, std::int64_t time, std::int64_t kept);
  // The same from what is known already, learning nothing: a guess that
  // acts on no folder. A volume not known yet counts the very same time
  // alone.
  bool keepsAsFarAsKnown(std::uint64_t volume, std::int64_t time, std::int64_t kept) const;

 private:
  // The grain of the volume of `folder`, from a file made there for it;
  // none where no file can be made or its times read back.
  std::optional<TimeGrain> learn(NativeFolder folder) noexcept;
  // The kept values of kTimesToLearn on the open file `file`.
  bool keptOn(NativeFile file, std::int64_t (&kept)[2]) noexcept;

  FileSystem& files_;
  mutable std::mutex lock_;
  // Each volume whose grain was learned. One whose grain could not be
  // learned is asked again at the next time that differs (the very same
  // time alone counts meanwhile).
  std::map<std::uint64_t, TimeGrain> volumes_;
};

}  // namespace talvor::files

#endif  // TALVOR_FILES_STORED_TIMES_H_
