// The parts of the operating-system layer that are the same on every system:
// the loops that move bytes through FileCalls, the temporary file's name, the
// record of a run's outputs and the report's code address. The system calls themselves are in
// platform_posix.cpp and platform_win32.cpp.
#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "common/errors.h"
#include "platform/platform.h"

namespace talvor::platform {
namespace {

// Names tried for a temporary file before the save gives up.
constexpr int kTemporaryNameAttempts = 100;

}  // namespace

std::uint32_t reportedCodeAddress(const void* address) noexcept {
  const auto base = reinterpret_cast<std::uintptr_t>(imageBase());
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  return static_cast<std::uint32_t>(at >= base ? at - base : at);
}

int writeAll(FileCalls& calls, NativeFile file, std::span<const ConstBytes> pieces,
             std::optional<std::uint64_t> offset) noexcept {
  ConstBytes batch[kPiecesPerWrite];
  while (!pieces.empty()) {
    std::size_t count = 0;
    for (; count < kPiecesPerWrite && !pieces.empty(); pieces = pieces.subspan(1)) {
      if (!pieces.front().empty()) {
        batch[count++] = pieces.front();
      }
    }
    // Short writes resume where they stopped, within a piece if need be.
    std::span<ConstBytes> left(batch, count);
    while (!left.empty()) {
      const IoResult written =
          offset ? calls.writeGatherAt(file, left, *offset) : calls.writeGather(file, left);
      if (written.error != 0) {
        return written.error;
      }
      if (offset) {
        *offset += written.count;
      }
      std::size_t done = written.count;
      while (!left.empty() && done >= left.front().size()) {
        done -= left.front().size();
        left = left.subspan(1);
      }
      if (!left.empty()) {
        left.front() = left.front().subspan(done);
      }
    }
  }
  return 0;
}

void readExact(FileCalls& calls, NativeFile file, void* buffer, std::size_t count,
               std::uint64_t offset) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (count > 0) {
    const IoResult read = calls.readAt(file, out, count, offset);
    if (read.error != 0 || read.count == 0) {
      throw streamReadError();
    }
    out += read.count;
    offset += read.count;
    count -= read.count;
  }
}

namespace {

// 64 bits that nobody can guess, so that no other process can take the
// names of a save's temporary files beforehand.
std::uint64_t unguessableNumber() {
  thread_local std::random_device source;
  std::uint64_t number = 0;
  for (std::size_t bits = 0; bits < 64; bits += 32) {
    number = number << 32 | (source() & 0xFFFFFFFFu);
  }
  return number;
}

}  // namespace

std::string createTemporaryFile(const std::function<CreateOutcome(const std::string&)>& create) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string name = temporaryName(unguessableNumber());
    switch (create(name)) {
      case CreateOutcome::kCreated:
        return name;
      case CreateOutcome::kNameTaken:
        continue;
      case CreateOutcome::kFailed:
        return {};
    }
  }
  return {};
}

bool OutputRecord::Lock::holds(
    const FileIdentity& file,
    const std::function<std::optional<FileIdentity>(const std::string&)>& identityAt) const {
  const auto saved = record_.saved_.find(file);
  return saved != record_.saved_.end() && identityAt(saved->second) == file;
}

bool OutputRecord::Lock::mayOverwrite(const FileIdentity& file, const FileIdentity& source) const {
  return file != source && !holds(file, identityAt);
}

void OutputRecord::Lock::add(const FileIdentity& file, const std::string& path) {
  record_.saved_.insert_or_assign(file, path);
}

std::uint64_t OutputFile::holdInPlace(std::uint64_t offset, std::span<const ConstBytes> pieces) {
  std::uint64_t end = offset;
  for (const ConstBytes& piece : pieces) {
    end += piece.size();
  }
  if (end > inPlaceData_.max_size()) {
    throw outOfMemory();
  }
  if (end > inPlaceData_.size()) {
    inPlaceData_.resize(static_cast<std::size_t>(end));
  }
  auto at = inPlaceData_.begin() + static_cast<std::ptrdiff_t>(offset);
  for (const ConstBytes& piece : pieces) {
    at = std::copy(piece.begin(), piece.end(), at);
  }
  return end;
}

void OutputFile::resize(std::uint64_t size) {
  if (inPlace_) {
    inPlaceData_.resize(static_cast<std::size_t>(size));  // zeros where nothing is written
  } else {
    setLength(size);
  }
}

void OutputFile::write(const void* data, std::size_t count) {
  const ConstBytes piece(static_cast<const std::uint8_t*>(data), count);
  if (inPlace_) {
    position_ = holdInPlace(position_, {&piece, 1});
  } else if (writeAll(calls_, file_, {&piece, 1}) != 0) {
    throw streamWriteError();
  }
}

void OutputFile::writePieces(std::span<const ConstBytes> pieces) {
  // The system spends about as much on each piece of a gather write as a
  // copy of some hundred bytes takes, so small pieces (the rows of a small
  // image) are cheaper copied into one buffer and written at once.
  constexpr std::size_t kGatherFrom = 1024;  // bytes per piece, on average
  if (inPlace_) {
    position_ = holdInPlace(position_, pieces);
    return;
  }
  std::size_t total = 0;
  for (const ConstBytes& piece : pieces) {
    total += piece.size();
  }
  if (!hasGatherWrite() || total < pieces.size() * kGatherFrom) {
    ByteSink::writePieces(pieces);
    return;
  }
  if (writeAll(calls_, file_, pieces) != 0) {
    throw streamWriteError();
  }
}

void OutputFile::writePiecesAt(std::uint64_t offset, std::span<const ConstBytes> pieces) {
  // As writePieces: small pieces are copied into one buffer first.
  constexpr std::size_t kGatherFrom = 1024;  // bytes per piece, on average
  constexpr std::size_t kCopyBuffer = std::size_t{512} << 10;
  if (inPlace_) {
    holdInPlace(offset, pieces);
    return;
  }
  std::size_t total = 0;
  for (const ConstBytes& piece : pieces) {
    total += piece.size();
  }
  if (hasGatherWrite() && total >= pieces.size() * kGatherFrom) {
    if (writeAll(calls_, file_, pieces, offset) != 0) {
      throw streamWriteError();
    }
    return;
  }
  std::vector<std::uint8_t> buffer;
  buffer.reserve(std::min(total, kCopyBuffer));
  auto flush = [&] {
    const ConstBytes all(buffer.data(), buffer.size());
    if (writeAll(calls_, file_, {&all, 1}, offset) != 0) {
      throw streamWriteError();
    }
    offset += buffer.size();
    buffer.clear();
  };
  for (ConstBytes piece : pieces) {
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), kCopyBuffer - buffer.size());
      buffer.insert(buffer.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
      piece = piece.subspan(n);
      if (buffer.size() == kCopyBuffer) {
        flush();
      }
    }
  }
  if (!buffer.empty()) {
    flush();
  }
}

}  // namespace talvor::platform
