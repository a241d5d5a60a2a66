// Conversion of one packed image file into one 8-bit BMP file.
//
// This layer depends on inflate/, common/ and the platform layer; it prints
// nothing: it says what became of each file, and the driver prints it.
#ifndef TALVOR_CONVERT_CONVERT_H_
#define TALVOR_CONVERT_CONVERT_H_

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_sink.h"
#include "common/path_rules.h"
#include "convert/packed_image.h"
#include "convert/work_buffer.h"
#include "files/files.h"
#include "inflate/inflater.h"
#include "platform/platform.h"

namespace talvor {

// Bytes of a file and of its image together up to which it is converted
// from memory, the fastest way, where the file alone and the image alone
// are not too big either.
inline constexpr std::uint64_t kWholeLimit = std::uint64_t{96} << 20;

// What every conversion of a run shares, whichever thread makes it: the
// path rules, the buffers and the memory budget, the file system, the
// output folder and the record of the outputs put in place.
struct RunResources {
  const PathStyle& style;
  BufferPool& buffers;
  MemoryBudget& memory;
  platform::FileSystem& files;
  files::Folder& outputFolder;
  files::OutputRecord& outputs;
  // An output that is up to date (outputIsUpToDate()) is not converted again,
  // and each output written takes its input's time of last change.
  bool update = false;
  // The most bytes that a file and its image may take together to be
  // converted from memory; a bigger one is streamed. Less than kWholeLimit
  // only where a test streams small files.
  std::uint64_t wholeLimit = kWholeLimit;
  // With `update`: how the outputs' file systems keep the times set on
  // files, which tells whether an output has its input's time.
  files::StoredTimes* times = nullptr;
};

// What a conversion needs besides the file: the run's resources, the
// thread's own inflater, and whether the file's turn has come (every file
// before it done) or it is converted ahead of its turn. One context serves
// one thread.
struct ConversionContext {
  RunResources run;
  Inflater& inflater;
  files::SaveTiming timing = files::SaveTiming::kAtItsTurn;
};

// What became of a file that did not fail.
enum class ConversionResult {
  kConverted,    // the BMP is in place
  kWrongFormat,  // the file failed the acceptance rule; nothing was written
  // With RunResources::update: the output is up to date (outputIsUpToDate()), and
  // is left as it is. Ahead of the file's turn, only a guess that its turn
  // decides again.
  kUpToDate,
};

// What a conversion leaves behind: for a converted file, its BMP, complete
// but still under its temporary name; the caller puts it in place
// (output->commit()) or drops it, which removes it.
struct Conversion {
  ConversionResult result = ConversionResult::kWrongFormat;
  // An output written in place holds its data until its turn: that memory
  // counts in the run's budget until the output is gone (it goes first).
  MemoryShare held;
  std::unique_ptr<files::OutputFile> output;
  // The input file as it was opened: its identity, which the run notes at
  // the file's turn where the search did not list it
  // (OutputRecord::notesOpenedInputs()), and what tells, at its turn,
  // whether a file converted ahead of it is still what its name leads to.
  files::InputState input;
  // With RunResources::update, for an accepted file: what tells whether its
  // output is up to date, which a conversion made ahead of its turn has
  // looked at again at its turn (outputIsUpToDate()).
  std::string outputName;
  std::uint64_t outputSize = 0;
  std::int64_t inputModified = 0;
};

// Whether the output of `conversion` (an accepted file, with
// RunResources::update) is up to date in `folder`: a regular file (not a
// symbolic link) under the output's name, of the size the header gives,
// with the input's time of last change as the output's file system keeps a
// time set on it (RunResources::times), that is
// neither the input itself nor an output this run has put in place (a
// second input that maps to it is refused as without the check). At the
// file's turn (context.timing) the folder is looked at where its path
// leads, and the output is noted in the run's record, so that no later
// save of the run replaces it; ahead of its turn, the folder as last opened
// is looked at, and nothing is noted.
bool outputIsUpToDate(const Conversion& conversion, files::Folder& folder,
                      ConversionContext& context);

// An accepted image, inflated and ready to be written as a BMP.
struct DecodedImage {
  PackedImageHeader header;
  std::array<std::uint8_t, kBmpHeadersAndColourTableSize> bmpHeaders{};
  // width × height bytes, of which the first `inflated` hold the inflated
  // pixel indices, top row first (fewer when the block held less).
  WorkBuffer pixels;
  std::size_t inflated = 0;
};

// The packed block of an accepted file: a view of its bytes 48 to
// 48 + packedSize, empty when packedSize is 0 or less.
std::span<const std::uint8_t> packedBlock(std::span<const std::uint8_t> file,
                                          const PackedImageHeader& header) noexcept;

// The palette bytes at 48 + packedSize (up to 768; fewer at the end of the
// file, none when the offset is negative).
std::span<const std::uint8_t> paletteBytes(std::span<const std::uint8_t> file,
                                           const PackedImageHeader& header) noexcept;

// Builds the headers and inflates the pixels of an accepted file held whole
// in `file`, straight from its block into a pixel buffer of width × height
// bytes. Raises EZCompressionError when the block does not inflate,
// EStreamError when the pixel buffer cannot be had.
DecodedImage decodePackedImage(std::span<const std::uint8_t> file, const PackedImageHeader& header,
                               Inflater& inflater, BufferPool& buffers);

// Writes the whole BMP: headers, then the rows from the bottom one up, each
// padded with zero bytes to rowStride; rows the pixels do not reach are
// zero. The rows go to the sink as pieces of the pixel buffer
// (ByteSink::writePieces), not as a second copy of the image.
void writeBmp(const DecodedImage& image, ByteSink& sink);

// Whether the file at `path` is one that a conversion would convert: it
// passes the acceptance rule (a file that cannot be read counts as one).
bool isConvertibleFile(platform::FileSystem& files, const std::string& path);

// The output's name for the input at `path`: its file-name part with the
// extension changed to ".bmp".
std::string outputNameFor(std::string_view path, const PathStyle& style);

// Converts the file at `path` into a BMP in the run's output folder, which
// the caller puts in place. An image that is small enough is converted from memory, a bigger
// one is streamed, in bounded memory; the bytes are the same either way.
// Every failure is raised; no output file exists for a failed conversion,
// and one ahead of its turn acts on no folder of the output side. An
// output that this run has already put in place, or that is the input
// itself, is not replaced: that conversion (or the output's commit) fails
// with EFCreateError and leaves it as it was.
// Its output goes into `folder`: the run's output folder, or for a tree
// one below it.
// Where `input` names an open folder, the file is opened by its name there
// (the messages still name `path`).
Conversion convertFile(const std::string& path, files::Folder& folder, ConversionContext& context,
                       const files::InputName* input = nullptr);

}  // namespace talvor

#endif  // TALVOR_CONVERT_CONVERT_H_
