// A library preloaded into the executable (LD_PRELOAD) by the tests of a
// listing that fails part-way, as on a disk that fails: the system's own
// readdir() gives the first TALVOR_READDIR_FAIL_AFTER entries of the folder
// at TALVOR_READDIR_FAIL_FOLDER ("." and ".." count), then fails with EIO,
// every time that folder is listed. Every other folder lists as it is.
//
// The folder is told by its device and inode number when it is opened for
// listing (opendir, fdopendir); each listing of it counts on its own.
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace {

struct Listing {
  DIR* dir = nullptr;
  long given = 0;
};

constexpr std::size_t kListings = 64;
Listing listings[kListings];
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Notes `dir` where it lists the failing folder.
DIR* noted(DIR* dir) {
  const char* folder = std::getenv("TALVOR_READDIR_FAIL_FOLDER");
  struct stat failing;
  struct stat listed;
  if (dir == nullptr || folder == nullptr || stat(folder, &failing) != 0 ||
      fstat(dirfd(dir), &listed) != 0 || listed.st_dev != failing.st_dev ||
      listed.st_ino != failing.st_ino) {
    return dir;
  }
  pthread_mutex_lock(&lock);
  for (Listing& listing : listings) {
    if (listing.dir == nullptr) {
      listing = {dir, 0};
      break;
    }
  }
  pthread_mutex_unlock(&lock);
  return dir;
}

// Whether the next entry of `dir` fails; counts it where it does not.
bool fails(DIR* dir) {
  const char* after = std::getenv("TALVOR_READDIR_FAIL_AFTER");
  const long limit = after == nullptr ? 0 : std::strtol(after, nullptr, 10);
  bool failing = false;
  pthread_mutex_lock(&lock);
  for (Listing& listing : listings) {
    if (listing.dir == dir) {
      failing = listing.given >= limit;
      listing.given += failing ? 0 : 1;
      break;
    }
  }
  pthread_mutex_unlock(&lock);
  return failing;
}

template <typename Entry>
Entry* entryOrFailure(DIR* dir, const char* name) {
  if (fails(dir)) {
    errno = EIO;
    return nullptr;
  }
  static const auto real = next<Entry* (*)(DIR*)>(name);
  return real(dir);
}

}  // namespace

extern "C" {

DIR* opendir(const char* name) {
  static const auto real = next<DIR* (*)(const char*)>("opendir");
  return noted(real(name));
}

DIR* fdopendir(int fd) {
  static const auto real = next<DIR* (*)(int)>("fdopendir");
  return noted(real(fd));
}

int closedir(DIR* dir) {
  pthread_mutex_lock(&lock);
  for (Listing& listing : listings) {
    if (listing.dir == dir) {
      listing = {};
    }
  }
  pthread_mutex_unlock(&lock);
  static const auto real = next<int (*)(DIR*)>("closedir");
  return real(dir);
}

dirent* readdir(DIR* dir) {
  return entryOrFailure<dirent>(dir, "readdir");
}

#if defined(__GLIBC__) && !defined(__USE_FILE_OFFSET64)
dirent64* readdir64(DIR* dir) {
  return entryOrFailure<dirent64>(dir, "readdir64");
}
#endif

}  // extern "C"
