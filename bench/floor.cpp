// The floor: the least work any converter of a folder of packed images has to
// do, against which the tool is measured.
//
//   bench_floor [--large-pages] [--libdeflate] [--processes N] [--bmp] [--in-order]
//               <input directory> <output directory>
//
// For every visible regular file in the input directory: read it whole,
// inflate its block with zlib into a buffer reused from file to file, and
// write 1078 + width × height bytes (the buffer, whose first 1078 bytes are
// zeros standing in for the BMP headers) to <output directory>/<name>.bmp.
// Nothing else: no acceptance rule, no palette, no row order, no padding, no
// temporary file, one zlib state for the whole run.
//
// With --large-pages the two buffers are mapped whole and advised to use
// transparent large pages, as the tool does with its big buffers; this shows
// how much of a difference comes from page faults alone.
//
// With --libdeflate (in a build that has libdeflate) each block is inflated
// by libdeflate in one call instead, one decompressor for the run.
//
// With --bmp the output is the real BMP, byte for byte what the tool writes
// for an intact image: its headers and colour table made from the file's
// header and palette, then the rows bottom-up with their padding, written
// with writev straight from the inflated pixels (no copy).
//
// With --in-order the files are taken in the order of their names (bytes
// compared), the order of the tool's search, rather than the listing's.
// With --large-pages, --libdeflate, --processes 2 and --in-order this is
// the honest floor: the tool's own output, its own advantages and its order
// of the files, and nothing else.
//
// With --processes N the folder is listed once and its files are shared
// among N processes forked from this one, at work at the same time: each
// takes the next file of the list that no other has taken (a counter in
// memory they share), so that the work divides as evenly as the files
// allow. The program ends when all have; its wait4 usage counts them all.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if BENCH_FLOOR_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

constexpr std::size_t kHeaders = 1078;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_floor: %s\n", what.c_str());
  std::exit(1);
}

bool largePages = false;
bool realBmp = false;
bool inOrder = false;

// A buffer that only grows, never initialised.
class Buffer {
 public:
  ~Buffer() { release(); }
  std::uint8_t* get(std::size_t size) {
    if (size > capacity_) {
      release();
      if (largePages) {
        const std::size_t length = (size + kLargePage - 1) / kLargePage * kLargePage;
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
          fail("out of memory");
        }
        madvise(p, length, MADV_HUGEPAGE);
        data_ = static_cast<std::uint8_t*>(p);
        capacity_ = length;
      } else {
        data_ = static_cast<std::uint8_t*>(std::malloc(size));
        if (data_ == nullptr) {
          fail("out of memory");
        }
        capacity_ = size;
      }
    }
    return data_;
  }

 private:
  static constexpr std::size_t kLargePage = std::size_t{2} << 20;

  void release() {
    if (data_ != nullptr) {
      if (largePages) {
        munmap(data_, capacity_);
      } else {
        std::free(data_);
      }
    }
    data_ = nullptr;
    capacity_ = 0;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

std::uint32_t le(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = (v << 8) | p[i];
  }
  return v;
}

void putLe(std::uint8_t* p, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// The BMP's file header, information header and colour table (the
// palette's red, green, blue as blue, green, red, 0), as the tool writes
// them.
void bmpHeaders(std::uint8_t* h, std::uint32_t width, std::uint32_t height,
                const std::uint8_t* palette, std::size_t paletteSize) {
  const std::uint32_t stride = (width + 3) / 4 * 4;
  std::memset(h, 0, kHeaders);
  h[0] = 'B';
  h[1] = 'M';
  putLe(h + 2, static_cast<std::uint32_t>(kHeaders + std::uint64_t{stride} * height), 4);
  putLe(h + 10, kHeaders, 4);
  putLe(h + 14, 40, 4);
  putLe(h + 18, width, 4);
  putLe(h + 22, height, 4);
  putLe(h + 26, 1, 2);
  putLe(h + 28, 8, 2);
  putLe(h + 38, 3790, 4);
  putLe(h + 42, 3790, 4);
  for (std::size_t i = 0; i * 3 + 3 <= std::min<std::size_t>(paletteSize, 768); ++i) {
    h[54 + i * 4] = palette[i * 3 + 2];
    h[54 + i * 4 + 1] = palette[i * 3 + 1];
    h[54 + i * 4 + 2] = palette[i * 3];
  }
}

// Writes the pieces whole, IOV_MAX at a time.
void writeAllPieces(int fd, std::vector<iovec>& pieces, const std::string& name) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    ssize_t n = writev(fd, pieces.data() + first, count);
    if (n <= 0) {
      fail("cannot write " + name);
    }
    while (n > 0) {
      iovec& piece = pieces[first];
      const auto taken = std::min<std::size_t>(piece.iov_len, static_cast<std::size_t>(n));
      piece.iov_base = static_cast<std::uint8_t*>(piece.iov_base) + taken;
      piece.iov_len -= taken;
      n -= static_cast<ssize_t>(taken);
      if (piece.iov_len == 0) {
        ++first;
      }
    }
  }
}

// Inflates one block into `out`, which has room for exactly `size` bytes;
// false when the block does not fill it.
class Inflate {
 public:
  explicit Inflate(bool fast) {
#if BENCH_FLOOR_LIBDEFLATE
    if (fast) {
      fast_ = libdeflate_alloc_decompressor();
      if (fast_ == nullptr) {
        fail("libdeflate_alloc_decompressor");
      }
      return;
    }
#else
    if (fast) {
      fail("built without libdeflate");
    }
#endif
    std::memset(&zs_, 0, sizeof zs_);
    if (inflateInit(&zs_) != Z_OK) {
      fail("inflateInit");
    }
  }
  ~Inflate() {
#if BENCH_FLOOR_LIBDEFLATE
    if (fast_ != nullptr) {
      libdeflate_free_decompressor(fast_);
      return;
    }
#endif
    inflateEnd(&zs_);
  }
  Inflate(const Inflate&) = delete;
  Inflate& operator=(const Inflate&) = delete;

  bool run(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out, std::size_t size) {
#if BENCH_FLOOR_LIBDEFLATE
    if (fast_ != nullptr) {
      return libdeflate_zlib_decompress(fast_, in, inSize, out, size, nullptr) ==
             LIBDEFLATE_SUCCESS;
    }
#endif
    if (inflateReset(&zs_) != Z_OK) {
      fail("inflateReset");
    }
    zs_.next_in = const_cast<std::uint8_t*>(in);
    zs_.avail_in = static_cast<uInt>(inSize);
    zs_.next_out = out;
    zs_.avail_out = static_cast<uInt>(size);
    return inflate(&zs_, Z_FINISH) == Z_STREAM_END;
  }

 private:
  z_stream zs_;
#if BENCH_FLOOR_LIBDEFLATE
  libdeflate_decompressor* fast_ = nullptr;
#endif
};

// Converts the named files as the floor does, taking the next index from
// `next` until none is left.
void convertFiles(const std::vector<std::string>& names, std::size_t& next,
                  const std::string& inDir, const std::string& outDir, bool fast) {
  Inflate inflater(fast);
  Buffer input;
  Buffer output;
  std::uint8_t headers[kHeaders];
  static const std::uint8_t kZeros[4] = {};
  std::vector<iovec> pieces;
  for (;;) {
    const std::size_t index = std::atomic_ref<std::size_t>(next).fetch_add(1);
    if (index >= names.size()) {
      return;
    }
    const std::string& name = names[index];

    const int in = open((inDir + name).c_str(), O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
      fail("cannot open " + name);
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    std::uint8_t* file = input.get(size);
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = read(in, file + done, size - done);
      if (n <= 0) {
        fail("cannot read " + name);
      }
      done += static_cast<std::size_t>(n);
    }
    close(in);
    if (size < 48) {
      fail("short file " + name);
    }

    const std::uint32_t packed = le(file + 20, 4);
    const std::size_t pixels = std::size_t{le(file + 24, 2)} * le(file + 26, 2);
    std::uint8_t* out = output.get(kHeaders + pixels);
    std::memset(out, 0, kHeaders);
    if (!inflater.run(file + 48, packed, out + kHeaders, pixels)) {
      fail("cannot inflate " + name);
    }

    const std::size_t dot = name.rfind('.');
    const std::string outName = (dot == std::string::npos ? name : name.substr(0, dot)) + ".bmp";
    const int fd = open((outDir + outName).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
      fail("cannot create " + outName);
    }
    if (realBmp) {
      const std::uint32_t width = le(file + 24, 2);
      const std::uint32_t height = le(file + 26, 2);
      const std::size_t paletteAt = std::min<std::size_t>(48 + std::size_t{packed}, size);
      bmpHeaders(headers, width, height, file + paletteAt, size - paletteAt);
      const std::size_t padding = (4 - width % 4) % 4;
      pieces.clear();
      pieces.push_back({headers, kHeaders});
      for (std::uint32_t r = height; r-- > 0;) {
        pieces.push_back({out + kHeaders + std::size_t{r} * width, width});
        if (padding != 0) {
          pieces.push_back({const_cast<std::uint8_t*>(kZeros), padding});
        }
      }
      writeAllPieces(fd, pieces, outName);
      if (close(fd) != 0) {
        fail("cannot write " + outName);
      }
      continue;
    }
    const std::size_t total = kHeaders + pixels;
    for (std::size_t done = 0; done < total;) {
      const ssize_t n = write(fd, out + done, total - done);
      if (n <= 0) {
        fail("cannot write " + outName);
      }
      done += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0) {
      fail("cannot write " + outName);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool fast = false;
  long processes = 1;
  for (;;) {
    if (argc > 1 && std::strcmp(argv[1], "--large-pages") == 0) {
      largePages = true;
    } else if (argc > 1 && std::strcmp(argv[1], "--bmp") == 0) {
      realBmp = true;
    } else if (argc > 1 && std::strcmp(argv[1], "--in-order") == 0) {
      inOrder = true;
    } else if (argc > 1 && std::strcmp(argv[1], "--libdeflate") == 0) {
      fast = true;
    } else if (argc > 2 && std::strcmp(argv[1], "--processes") == 0) {
      processes = std::strtol(argv[2], nullptr, 10);
      --argc;
      ++argv;
    } else {
      break;
    }
    --argc;
    ++argv;
  }
  if (argc < 3 || processes < 1 || processes > 64) {
    std::fprintf(
        stderr,
        "usage: bench_floor [--large-pages] [--libdeflate] [--processes N] [--bmp] [--in-order] "
        "<input directory> <output directory>\n");
    return 2;
  }
  const std::string inDir = std::string(argv[1]) + "/";
  const std::string outDir = std::string(argv[2]) + "/";
  DIR* dir = opendir(argv[1]);
  if (dir == nullptr) {
    fail("cannot list " + inDir);
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || entry->d_type != DT_REG) {
      continue;
    }
    names.emplace_back(entry->d_name);
  }
  closedir(dir);
  if (inOrder) {
    std::sort(names.begin(), names.end());
  }

  if (processes == 1) {
    std::size_t next = 0;
    convertFiles(names, next, inDir, outDir, fast);
    return 0;
  }
  // The counter lives in memory shared with the forked processes.
  void* shared =
      mmap(nullptr, sizeof(std::size_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    fail("out of memory");
  }
  auto* next = static_cast<std::size_t*>(shared);  // zeros, as a fresh mapping is
  std::vector<pid_t> children;
  for (long i = 0; i < processes; ++i) {
    const pid_t pid = fork();
    if (pid < 0) {
      fail("fork");
    }
    if (pid == 0) {
      convertFiles(names, *next, inDir, outDir, fast);
      std::fflush(nullptr);
      _exit(0);
    }
    children.push_back(pid);
  }
  bool ok = true;
  for (const pid_t pid : children) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ok = false;
    }
  }
  return ok ? 0 : 1;
}
