// The file-call floor of the Windows executable: the bare file calls that
// any converter of a folder of packed images makes for each file, and
// nothing else, against which talvor2bmp.exe is measured under Wine.
//
//   bench_floor_win32 <input folder> <output folder>
//
// For every visible file in the input folder that the search gives
// (FindFirstFileExW, FindNextFileW): CreateFileW, ReadFile and CloseHandle
// of the whole input; then CreateFileW with CREATE_ALWAYS, WriteFile and
// CloseHandle of <output folder>\<name>.bmp, as long as the BMP of the
// image that the file's header describes (1078 + the padded rows), from a
// buffer of zeros. No inflating, no headers made, no temporary file, no
// looks at the target: seven calls a file, the least there is.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::wstring& what) {
  std::fwprintf(stderr, L"bench_floor_win32: %ls (error %lu)\n", what.c_str(), GetLastError());
  std::exit(1);
}

std::uint32_t le16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fwprintf(stderr, L"usage: bench_floor_win32 <input folder> <output folder>\n");
    return 2;
  }
  const std::wstring in = std::wstring(argv[1]) + L"\\";
  const std::wstring out = std::wstring(argv[2]) + L"\\";
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> zeros;
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileExW((in + L"*").c_str(), FindExInfoBasic, &entry,
                                         FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    fail(L"cannot list " + in);
  }
  do {
    if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN)) != 0 ||
        entry.cFileName[0] == L'.') {
      continue;
    }
    const std::wstring name = entry.cFileName;
    const std::uint64_t size = std::uint64_t{entry.nFileSizeHigh} << 32 | entry.nFileSizeLow;
    input.resize(static_cast<std::size_t>(size));
    const HANDLE file = CreateFileW((in + name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD n = 0;
    if (file == INVALID_HANDLE_VALUE ||
        !ReadFile(file, input.data(), static_cast<DWORD>(input.size()), &n, nullptr) ||
        n != input.size()) {
      fail(L"cannot read " + name);
    }
    CloseHandle(file);
    if (input.size() < 48) {
      continue;  // not an image
    }
    const std::uint32_t width = le16(input.data() + 24);
    const std::uint32_t height = le16(input.data() + 26);
    const std::size_t bmp = 1078 + std::size_t{(width + 3) / 4 * 4} * height;
    if (zeros.size() < bmp) {
      zeros.resize(bmp);
    }
    const std::size_t dot = name.rfind(L'.');
    const std::wstring outName = (dot == std::wstring::npos ? name : name.substr(0, dot)) + L".bmp";
    const HANDLE written = CreateFileW((out + outName).c_str(), GENERIC_WRITE, 0, nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (written == INVALID_HANDLE_VALUE ||
        !WriteFile(written, zeros.data(), static_cast<DWORD>(bmp), &n, nullptr) || n != bmp) {
      fail(L"cannot write " + outName);
    }
    if (!CloseHandle(written)) {
      fail(L"cannot close " + outName);
    }
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return 0;
}
