// The floor: the least work any converter of a folder of packed images has to
// do, against which the tool is measured.
//
//   bench_floor [--large-pages] <input directory> <output directory>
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
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kHeaders = 1078;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_floor: %s\n", what.c_str());
  std::exit(1);
}

bool largePages = false;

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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--large-pages") == 0) {
    largePages = true;
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: bench_floor [--large-pages] <input directory> <output directory>\n");
    return 2;
  }
  const std::string inDir = std::string(argv[1]) + "/";
  const std::string outDir = std::string(argv[2]) + "/";
  DIR* dir = opendir(argv[1]);
  if (dir == nullptr) {
    fail("cannot list " + inDir);
  }
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit(&zs) != Z_OK) {
    fail("inflateInit");
  }
  Buffer input;
  Buffer output;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || entry->d_type != DT_REG) {
      continue;
    }
    const std::string name = entry->d_name;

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
    if (inflateReset(&zs) != Z_OK) {
      fail("inflateReset");
    }
    zs.next_in = file + 48;
    zs.avail_in = packed;
    zs.next_out = out + kHeaders;
    zs.avail_out = static_cast<uInt>(pixels);
    if (inflate(&zs, Z_FINISH) != Z_STREAM_END) {
      fail("cannot inflate " + name);
    }

    const std::size_t dot = name.rfind('.');
    const std::string outName = (dot == std::string::npos ? name : name.substr(0, dot)) + ".bmp";
    const int fd = open((outDir + outName).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
      fail("cannot create " + outName);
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
  inflateEnd(&zs);
  closedir(dir);
  return 0;
}
