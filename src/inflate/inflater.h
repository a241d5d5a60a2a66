// The block inflater: zlib streams (RFC 1950) held in memory, inflated with
// zlib, with every failure raised as EZCompressionError carrying the message
// of zlib's result code.
#ifndef TALVOR_INFLATE_INFLATER_H_
#define TALVOR_INFLATE_INFLATER_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/memory_stream.h"

namespace talvor {

// The message for a zlib result code ("data error" for Z_DATA_ERROR, ...);
// empty for Z_OK and for codes that zlib does not define.
const char* inflateMessage(int code) noexcept;

// Returns `code` when it is 0 or more; otherwise raises EZCompressionError
// with the message of `code`.
int checkInflateResult(int code);

// Inflates the zlib stream in `block` and keeps the first out.size() bytes of
// its content in `out`, discarding the rest as it is produced; the stream is
// still inflated to its end, so damage anywhere in it is reported. Returns
// the number of bytes kept. Bytes after the end of the stream are ignored.
//
// Failures (EZCompressionError):
//   empty block                           "stream error"
//   damaged data, header or Adler-32      "data error"
//   block ends before the stream does     "buffer error"
//   stream needs a preset dictionary      "stream error"
// zlib running out of memory raises EOutOfMemory "Out of memory".
std::size_t inflateBlock(std::span<const std::uint8_t> block, std::span<std::uint8_t> out);

// The same with zlib alone, whatever fast path the build has; the reference
// that the fast path falls back to.
std::size_t inflateBlockZlib(std::span<const std::uint8_t> block, std::span<std::uint8_t> out);

// True when inflateBlock tries libdeflate before zlib (a build with
// TALVOR_USE_LIBDEFLATE). libdeflate's answer is kept only when it succeeds
// on a stream whose content fits `out`; for anything else the block goes
// through inflateBlockZlib, so results and failures are zlib's.
bool hasFastInflatePath() noexcept;

// Inflates the zlib stream in `source`, from its position to its end, and
// appends everything it holds to `destination` at its position. Same
// failures as inflateBlock; bytes appended before a failure stay.
void inflateStream(MemoryStream& source, MemoryStream& destination);

}  // namespace talvor

#endif  // TALVOR_INFLATE_INFLATER_H_
