#include "convert/convert.h"

#include <algorithm>
#include <cstring>

#include "common/errors.h"
#include "inflate/inflater.h"
#include "platform/platform.h"

namespace talvor {
namespace {

// Output is assembled in pieces of about this size, so that a small BMP goes
// out in one write and a large one in a few hundred.
constexpr std::size_t kOutputChunk = 512 * 1024;

}  // namespace

std::span<const std::uint8_t> copyPackedBlock(std::span<const std::uint8_t> file,
                                              const PackedImageHeader& header) noexcept {
  if (header.packedSize <= 0 || file.size() < kPackedHeaderSize) {
    return {};
  }
  const auto length = static_cast<std::size_t>(header.packedSize);
  return file.subspan(kPackedHeaderSize, std::min(length, file.size() - kPackedHeaderSize));
}

std::span<const std::uint8_t> paletteBytes(std::span<const std::uint8_t> file,
                                           const PackedImageHeader& header) noexcept {
  const std::int64_t offset = std::int64_t{kPackedHeaderSize} + header.packedSize;
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= file.size()) {
    return {};
  }
  const auto start = static_cast<std::size_t>(offset);
  return file.subspan(start, std::min(kPaletteSize, file.size() - start));
}

DecodedImage decodePackedImage(std::span<const std::uint8_t> file,
                               const PackedImageHeader& header) {
  DecodedImage image;
  image.header = header;
  buildBmpHeaders(header, paletteBytes(file, header), image.bmpHeaders);
  // width × height < 2^32: no overflow in 64 bits, and the buffer is sized
  // once. Its pages are touched only as far as the block fills it.
  const std::size_t pixelCount = std::size_t{header.width} * header.height;
  image.pixels.reserve(pixelCount);
  const std::size_t kept =
      inflateBlock(copyPackedBlock(file, header), {image.pixels.data(), pixelCount});
  image.pixels.commit(kept);
  return image;
}

void writePixelRows(const DecodedImage& image, ByteSink& sink) {
  const std::uint32_t width = image.header.width;
  const std::uint32_t height = image.header.height;
  const std::size_t stride = rowStride(width);
  const std::uint64_t total = bmpFileSize(image.header.width, image.header.height);
  const auto capacity = static_cast<std::size_t>(
      std::min<std::uint64_t>(total, std::max(kOutputChunk, kBmpHeadersSize + stride)));
  HeapBytes buffer = allocateBytes(capacity);
  std::uint8_t* out = buffer.get();
  std::memcpy(out, image.bmpHeaders.data(), kBmpHeadersSize);
  std::size_t used = kBmpHeadersSize;

  const std::uint8_t* pixels = image.pixels.data();
  const std::size_t available = image.pixels.size();
  for (std::uint32_t r = height; r-- > 0;) {
    if (used + stride > capacity) {
      sink.write(out, used);
      used = 0;
    }
    std::uint8_t* row = out + used;
    const std::size_t start = std::size_t{r} * width;
    const std::size_t n = start < available ? std::min<std::size_t>(width, available - start) : 0;
    if (n > 0) {
      std::memcpy(row, pixels + start, n);
    }
    std::memset(row + n, 0, stride - n);
    used += stride;
  }
  sink.write(out, used);
}

bool convertPackedImage(std::span<const std::uint8_t> file, ByteSink& sink) {
  const PackedImageHeader header = parsePackedImageHeader(file);
  if (!isAcceptedPackedImage(header, file.size())) {
    return false;
  }
  const DecodedImage image = decodePackedImage(file, header);
  writePixelRows(image, sink);
  return true;
}

std::string outputPathFor(std::string_view path, std::string_view savePath,
                          const PathStyle& style) {
  std::string result(savePath);
  result += changeExtension(fileNamePart(path, style), ".bmp", style);
  return result;
}

namespace {

// Opens the file, applies the acceptance rule to its header and size alone
// (so a rejected file is never read further, however large), and loads an
// accepted file whole. The file is closed again on return.
bool loadAcceptedFile(const std::string& path, PackedImageHeader& header, MemoryStream& source) {
  platform::InputFile input(path);
  const std::uint64_t size = input.size();
  std::uint8_t head[kPackedHeaderSize] = {};
  input.read(0, head, static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof head)));
  header = parsePackedImageHeader(head);
  if (!isAcceptedPackedImage(header, size)) {
    return false;
  }
  // Accepted, so size is packedSize + 816 < 2^31 + 816.
  const auto length = static_cast<std::size_t>(size);
  source.reserve(length);
  input.read(0, source.data(), length);
  source.commit(length);
  return true;
}

}  // namespace

void convertFile(const std::string& path, const std::string& savePath, Console& console) {
  PackedImageHeader header;
  MemoryStream source;
  if (!loadAcceptedFile(path, header, source)) {
    console.writeLine(kStatusWrongFormat);
    return;
  }
  // The whole block is inflated before anything is created on disk, so a
  // damaged block leaves no trace there.
  const DecodedImage image = decodePackedImage(source.bytes(), header);
  source = MemoryStream();
  platform::OutputFile output(outputPathFor(path, savePath, platform::pathStyle()));
  writePixelRows(image, output);
  output.commit();
  console.writeLine(kStatusOk);
}

}  // namespace talvor
