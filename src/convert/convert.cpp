#include "convert/convert.h"

#include <algorithm>
#include <cstring>
#include <exception>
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

  // At most two pieces a row and the headers.
  std::vector<ConstBytes> pieces;
  pieces.reserve(1 + 2 * std::size_t{height});
  auto add = [&](const std::uint8_t* data, std::size_t size) {
    if (size != 0) {
      pieces.emplace_back(data, size);
    }
  };
  add(image.bmpHeaders.data(), kBmpHeadersAndColourTableSize);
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

bool isConvertibleFile(platform::FileSystem& files, const std::string& path) {
  try {
    files::InputFile input(files, path);
    std::uint8_t head[kPackedHeaderSize] = {};
    input.read(0, head,
               static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), sizeof head)));
    return isAcceptedPackedImage(parsePackedImageHeader(head), input.size());
  } catch (const Exception&) {
    return true;
  }
}

std::string outputNameFor(std::string_view path, const PathStyle& style) {
  return changeExtension(fileNamePart(path, style), ".bmp", style);
}

namespace {

// Files up to this size are read whole in one go, before the acceptance rule
// is applied: one read instead of two, for next to no memory.
constexpr std::uint64_t kReadAtOnce = std::uint64_t{1} << 20;

// An accepted file is converted from memory (the whole file and the whole
// image held at once, the fastest way) when these hold, and the two
// together take no more than RunResources::wholeLimit; a bigger one is
// streamed. The choice depends on the header and the size alone, so a file
// is always converted the same way.
constexpr std::uint64_t kWholeFileLimit = std::uint64_t{48} << 20;
constexpr std::uint64_t kWholePixelLimit = std::uint64_t{64} << 20;

// A streamed conversion reads the block in chunks of this size and writes
// the rows in bands of about this size.
constexpr std::size_t kStreamChunk = std::size_t{1} << 20;
constexpr std::size_t kStreamBand = std::size_t{4} << 20;

bool convertsWhole(const PackedImageHeader& header, std::uint64_t fileSize,
                   std::uint64_t wholeLimit) noexcept {
  const std::uint64_t pixels = std::uint64_t{header.width} * header.height;
  return fileSize <= kWholeFileLimit && pixels <= kWholePixelLimit &&
         fileSize + pixels <= wholeLimit;
}

// The block of a streamed file, read from the file a chunk at a time.
class FileBlockSource final : public BlockSource {
 public:
  FileBlockSource(files::InputFile& input, std::uint64_t length, WorkBuffer& chunk)
      : input_(input), left_(length), chunk_(chunk) {}
  std::span<const std::uint8_t> next() override {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, chunk_.size()));
    input_.read(offset_, chunk_.data(), n);
    offset_ += n;
    left_ -= n;
    return {chunk_.data(), n};
  }
  bool more() const noexcept override { return left_ > 0; }

 private:
  files::InputFile& input_;
  std::uint64_t offset_ = kPackedHeaderSize;
  std::uint64_t left_;
  WorkBuffer& chunk_;
};

// The content of a streamed image, gathered in bands of whole rows. Each
// full band goes straight to its place in the BMP: the rows come top row
// first and the BMP holds them bottom row first, so a band is one stretch of
// the file, in reverse row order. The file has its full size from the start,
// so rows that the content never reaches, and the padding, are zero.
//
// A failed write does not stop the inflation: the block is inflated to its
// end, so that a damaged block is reported as such, as it is for a file
// converted from memory, whose output is written only after the whole block
// has inflated. The write's failure is raised after that.
class BandWriter final : public ContentSink {
 public:
  BandWriter(files::OutputFile* output, const PackedImageHeader& header, WorkBuffer& band,
             std::span<std::uint8_t> scratch)
      : output_(output),
        width_(header.width),
        height_(header.height),
        stride_(rowStride(header.width)),
        bandRows_(header.width == 0 ? 0 : band.size() / header.width),
        band_(band),
        scratch_(scratch) {}

  std::span<std::uint8_t> space() override {
    const std::size_t limit = bandLimit();
    return used_ < limit ? band_.bytes().subspan(used_, limit - used_) : scratch_;
  }

  void commit(std::size_t count) override {
    const std::size_t limit = bandLimit();
    if (used_ < limit) {
      used_ += count;
      if (used_ == limit) {
        flush();
      }
    }
  }

  // Writes what the last band holds, and raises a write's failure.
  void finish() {
    flush();
    if (failure_) {
      std::rethrow_exception(failure_);
    }
  }

 private:
  // The bytes the current band takes: whole rows, no more than are left.
  std::size_t bandLimit() const noexcept {
    return std::min<std::size_t>(bandRows_, height_ - firstRow_) * width_;
  }

  void flush() {
    if (used_ == 0) {
      return;
    }
    const std::size_t rows = (used_ + width_ - 1) / width_;
    if (output_ != nullptr) {
      try {
        writeBand(rows);
      } catch (const Exception&) {
        failure_ = std::current_exception();
        output_ = nullptr;
      }
    }
    firstRow_ += rows;
    used_ = 0;
  }

  void writeBand(std::size_t rows) {
    // From the band's last row (lowest in the file) to its first.
    std::vector<ConstBytes> pieces;
    pieces.reserve(2 * rows);
    for (std::size_t r = rows; r-- > 0;) {
      const std::size_t start = r * width_;
      const std::size_t n = std::min<std::size_t>(width_, used_ - start);
      pieces.emplace_back(band_.data() + start, n);
      if (n < stride_) {
        pieces.emplace_back(zeroRow, stride_ - n);
      }
    }
    const std::uint64_t lastRow = firstRow_ + rows - 1;
    output_->writePiecesAt(kBmpHeadersAndColourTableSize + (height_ - 1 - lastRow) * stride_,
                           pieces);
  }

  files::OutputFile* output_;
  const std::size_t width_;
  const std::size_t height_;
  const std::size_t stride_;
  const std::size_t bandRows_;
  WorkBuffer& band_;
  std::span<std::uint8_t> scratch_;
  std::size_t firstRow_ = 0;  // the image row that the band starts with
  std::size_t used_ = 0;      // content bytes in the band
  std::exception_ptr failure_;
};

// Converts an accepted file too big to hold in memory: the block is read in
// chunks and inflated with zlib, and the rows are written in bands. The
// output is created first; a failure to create it is raised after the block
// has inflated, as for a file converted from memory.
Conversion convertStreamed(files::InputFile& input, const PackedImageHeader& header,
                           files::Folder& folder, const std::string& outputName,
                           ConversionContext& context) {
  if (header.packedSize <= 0) {
    // An empty block fails as it does from memory, before anything is made.
    (void)context.inflater.inflateWithZlib({}, {});
  }
  std::uint8_t palette[kPaletteSize] = {};
  const std::uint64_t paletteOffset = kPackedHeaderSize + std::uint64_t(header.packedSize);
  input.read(paletteOffset, palette, sizeof palette);
  std::array<std::uint8_t, kBmpHeadersAndColourTableSize> headers{};
  buildBmpHeaders(header, palette, headers);

  Conversion conversion;
  std::exception_ptr createFailure;
  const RunResources& run = context.run;
  try {
    conversion.output = std::make_unique<files::OutputFile>(
        run.files, run.outputs, folder, outputName, input.identity(), files::OutputData::kStreamed,
        context.timing);
  } catch (const Exception&) {
    createFailure = std::current_exception();
  }

  WorkBuffer chunk(kStreamChunk, run.buffers);
  const std::size_t bandRows =
      header.width == 0 ? 1 : std::max<std::size_t>(1, kStreamBand / header.width);
  WorkBuffer band(
      std::min<std::size_t>(bandRows, std::max<std::size_t>(header.height, 1)) * header.width,
      run.buffers);
  const auto inflateInto = [&](files::OutputFile* output) {
    FileBlockSource source(input, static_cast<std::uint64_t>(header.packedSize), chunk);
    BandWriter rows(output, header, band, context.inflater.scratch());
    context.inflater.inflateWithZlib(source, rows);
    rows.finish();
  };
  try {
    if (conversion.output) {
      conversion.output->resize(bmpFileSize(header.width, header.height));
      const ConstBytes headerPiece(headers.data(), headers.size());
      conversion.output->writePiecesAt(0, {&headerPiece, 1});
    }
  } catch (const Exception&) {
    createFailure = std::current_exception();
    conversion.output.reset();
  }
  inflateInto(conversion.output.get());
  if (createFailure) {
    std::rethrow_exception(createFailure);
  }
  conversion.result = ConversionResult::kConverted;
  return conversion;
}

// Converts an accepted file held whole in `file`: the whole block is inflated
// before anything is created on disk, so a damaged block leaves no trace.
Conversion convertWhole(std::span<const std::uint8_t> file, const PackedImageHeader& header,
                        files::Folder& folder, const std::string& outputName,
                        const platform::FileIdentity& input, const MemoryShare& share,
                        ConversionContext& context) {
  const RunResources& run = context.run;
  const DecodedImage image = decodePackedImage(file, header, context.inflater, run.buffers);
  Conversion conversion;
  conversion.output =
      std::make_unique<files::OutputFile>(run.files, run.outputs, folder, outputName, input,
                                          files::OutputData::kAtHand, context.timing);
  if (conversion.output->holdsData()) {
    conversion.held =
        MemoryShare::held(run.memory, share, bmpFileSize(header.width, header.height));
  }
  writeBmp(image, *conversion.output);
  conversion.result = ConversionResult::kConverted;
  return conversion;
}

// Converts the opened input, whose output is `outputName`.
Conversion convertRead(files::InputFile& input, files::Folder& folder,
                       const std::string& outputName, ConversionContext& context) {
  const RunResources& run = context.run;
  const std::uint64_t size = input.size();
  if (size <= kReadAtOnce) {
    const auto length = static_cast<std::size_t>(size);
    WorkBuffer whole(length, run.buffers);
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
      const PackedImageHeader header = parsePackedImageHeader(whole.bytes());
      if (!isAcceptedPackedImage(header, size)) {
        return {};
      }
      if (convertsWhole(header, size, run.wholeLimit)) {
        const MemoryShare share(run.memory, std::uint64_t{header.width} * header.height);
        return convertWhole(whole.bytes(), header, folder, outputName, input.identity(), share,
                            context);
      }
      return convertStreamed(input, header, folder, outputName, context);
    }
  }
  // The header and the size decide first, so a big rejected file is never
  // read further.
  std::uint8_t head[kPackedHeaderSize] = {};
  input.read(0, head, static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof head)));
  const PackedImageHeader header = parsePackedImageHeader(head);
  if (!isAcceptedPackedImage(header, size)) {
    return {};
  }
  if (!convertsWhole(header, size, run.wholeLimit)) {
    return convertStreamed(input, header, folder, outputName, context);
  }
  const MemoryShare share(run.memory, size + std::uint64_t{header.width} * header.height);
  const auto length = static_cast<std::size_t>(size);
  WorkBuffer source(length, run.buffers);
  input.read(0, source.data(), length);
  return convertWhole(source.bytes(), header, folder, outputName, input.identity(), share, context);
}

// Converts the opened input at `path`; with RunResources::update, not
// where its output is up to date.
Conversion convertInput(files::InputFile& input, const std::string& path, files::Folder& folder,
                        ConversionContext& context) {
  const std::uint64_t size = input.size();
  const std::string outputName = outputNameFor(path, context.run.style);
  if (!context.run.update || size < kPackedHeaderSize) {
    return convertRead(input, folder, outputName, context);
  }
  // The header alone tells the output's size: an output that is up to date
  // costs a look and this read.
  std::uint8_t head[kPackedHeaderSize] = {};
  input.read(0, head, sizeof head);
  const PackedImageHeader header = parsePackedImageHeader(head);
  if (!isAcceptedPackedImage(header, size)) {
    return convertRead(input, folder, outputName, context);
  }
  Conversion check;
  check.input = input.state();
  check.outputName = outputName;
  check.outputSize = bmpFileSize(header.width, header.height);
  check.inputModified = input.modified();
  if (outputIsUpToDate(check, folder, context)) {
    check.result = ConversionResult::kUpToDate;
    return check;
  }
  Conversion conversion = convertRead(input, folder, outputName, context);
  if (conversion.output) {
    // The output takes its input's time, and keeps what its turn looks at
    // again, where it was converted ahead of it.
    conversion.output->keepModified(check.inputModified);
    conversion.outputName = std::move(check.outputName);
    conversion.outputSize = check.outputSize;
    conversion.inputModified = check.inputModified;
  }
  return conversion;
}

}  // namespace

Conversion convertFile(const std::string& path, files::Folder& folder, ConversionContext& context,
                       const files::InputName* in) {
  files::InputFile input(context.run.files, path, in);
  Conversion conversion = convertInput(input, path, folder, context);
  conversion.input = input.state();
  return conversion;
}

bool outputIsUpToDate(const Conversion& conversion, files::Folder& folder,
                      ConversionContext& context) {
  const RunResources& run = context.run;
  const bool atItsTurn = context.timing == files::SaveTiming::kAtItsTurn;
  std::shared_ptr<const files::OpenFolder> opened;
  platform::Entry output;
  if (atItsTurn) {
    opened = folder.current();
    if (!opened) {
      return false;
    }
    output = run.files.lookAtUnfollowed(opened->handle(), conversion.outputName);
  } else {
    output = folder.peek(conversion.outputName);  // a guess, which the turn decides
  }
  if (output.kind != platform::Entry::Kind::kFile || output.size != conversion.outputSize ||
      output.identity == conversion.input.identity) {
    return false;
  }
  if (conversion.inputModified != output.modified) {
    if (run.times == nullptr) {
      return false;
    }
    const std::uint64_t volume = output.identity.volume;
    if (atItsTurn
            ? !run.times->keepsAs(opened->handle(), volume, conversion.inputModified,
                                  output.modified)
            : !run.times->keepsAsFarAsKnown(volume, conversion.inputModified, output.modified)) {
      return false;
    }
  }
  files::OutputRecord::Lock record(run.outputs);
  if (record.holds(output.identity)) {
    return false;
  }
  if (atItsTurn) {
    record.add(output.identity, opened, conversion.outputName);
  }
  return true;
}

}  // namespace talvor
