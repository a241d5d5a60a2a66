#include "convert/convert.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/errors.h"
#include "inflate/inflater.h"
#include "platform/platform.h"

namespace talvor {
namespace {

// Zero bytes for the padding of the rows and for rows that the inflated data
// does not reach; as long as the longest row (rowStride of 65535). Never
// written; not const so that it takes no room in the executable.
constexpr std::size_t kLongestRow = 65536;
std::uint8_t zeroRow[kLongestRow];

}  // namespace

std::span<const std::uint8_t> packedBlock(std::span<const std::uint8_t> file,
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

DecodedImage decodePackedImage(std::span<const std::uint8_t> file, const PackedImageHeader& header,
                               Inflater& inflater, BufferPool& buffers) {
  DecodedImage image;
  image.header = header;
  buildBmpHeaders(header, paletteBytes(file, header), image.bmpHeaders);
  // width × height < 2^32: no overflow in 64 bits, and the buffer is sized
  // once. Its pages are touched only as far as the block fills it.
  const std::size_t pixelCount = std::size_t{header.width} * header.height;
  image.pixels = WorkBuffer(pixelCount, buffers);
  image.inflated = inflater.inflate(packedBlock(file, header), image.pixels.bytes());
  return image;
}

void writeBmp(const DecodedImage& image, ByteSink& sink) {
  // The BMP goes out as pieces that point into the headers, into the pixel
  // buffer (each row as it stands there) and into a row of zeros, so the
  // bottom-up order and the padding cost no copy of the image; a file takes
  // them in gather writes.
  const std::uint32_t width = image.header.width;
  const std::uint32_t height = image.header.height;
  const std::size_t stride = rowStride(width);
  const std::uint8_t* pixels = image.pixels.data();
  const std::size_t available = image.inflated;

  // At most two pieces a row and the headers, in batches of one gather write.
  std::vector<ConstBytes> pieces;
  pieces.reserve(std::min(platform::kPiecesPerWrite, 1 + 2 * std::size_t{height}));
  auto add = [&](const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
      return;
    }
    if (pieces.size() == platform::kPiecesPerWrite) {
      sink.writePieces(pieces);
      pieces.clear();
    }
    pieces.emplace_back(data, size);
  };
  add(image.bmpHeaders.data(), kBmpHeadersSize);
  for (std::uint32_t r = height; r-- > 0;) {
    const std::size_t start = std::size_t{r} * width;
    const std::size_t n = start < available ? std::min<std::size_t>(width, available - start) : 0;
    if (n > 0) {
      add(pixels + start, n);
    }
    add(zeroRow, stride - n);
  }
  sink.writePieces(pieces);
}

std::string outputPathFor(std::string_view path, std::string_view savePath,
                          const PathStyle& style) {
  std::string result(savePath);
  result += changeExtension(fileNamePart(path, style), ".bmp", style);
  return result;
}

namespace {

// Files up to this size are read whole in one go, before the acceptance rule
// is applied: one read instead of two, for next to no memory.
constexpr std::uint64_t kReadAtOnce = std::uint64_t{1} << 20;

// Opens the file, applies the acceptance rule to its header and size alone
// (so a big rejected file is never read further), and loads an accepted file
// whole into `source`; `identity` tells which file it was. The file is closed
// again on return.
bool loadAcceptedFile(const std::string& path, PackedImageHeader& header, WorkBuffer& source,
                      platform::FileIdentity& identity, ConversionContext& context) {
  platform::InputFile input(path, context.files);
  identity = input.identity();
  const std::uint64_t size = input.size();
  if (size <= kReadAtOnce) {
    const auto length = static_cast<std::size_t>(size);
    WorkBuffer whole(length, context.buffers);
    bool complete = true;
    try {
      input.read(0, whole.data(), length);
    } catch (const EReadError&) {
      // The file holds less than its size says. Decided below from the
      // header alone, as a big file is, so the outcome is the same: "Wrong
      // format" when the header rejects it, the read error otherwise.
      complete = false;
    }
    if (complete) {
      header = parsePackedImageHeader(whole.bytes());
      if (!isAcceptedPackedImage(header, size)) {
        return false;
      }
      source = std::move(whole);
      return true;
    }
  }
  std::uint8_t head[kPackedHeaderSize] = {};
  input.read(0, head, static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof head)));
  header = parsePackedImageHeader(head);
  if (!isAcceptedPackedImage(header, size)) {
    return false;
  }
  // Accepted, so size is packedSize + 816 < 2^31 + 816.
  const auto length = static_cast<std::size_t>(size);
  source = WorkBuffer(length, context.buffers);
  input.read(0, source.data(), length);
  return true;
}

}  // namespace

ConversionResult convertFile(const std::string& path, const std::string& savePath,
                             ConversionContext& context) {
  PackedImageHeader header;
  WorkBuffer source;
  platform::FileIdentity input;
  if (!loadAcceptedFile(path, header, source, input, context)) {
    return ConversionResult::kWrongFormat;
  }
  // The whole block is inflated before anything is created on disk, so a
  // damaged block leaves no trace there.
  const DecodedImage image =
      decodePackedImage(source.bytes(), header, context.inflater, context.buffers);
  source = WorkBuffer();
  platform::OutputFile output(outputPathFor(path, savePath, context.style), context.files,
                              context.outputs, input);
  writeBmp(image, output);
  output.commit();
  return ConversionResult::kConverted;
}

}  // namespace talvor
