// The block inflater: zlib streams (RFC 1950) held in memory, inflated into a
// buffer of a known size, with every failure raised as EZCompressionError
// carrying the message of zlib's result code.
//
// This layer depends on common/ alone.
#ifndef TALVOR_INFLATE_INFLATER_H_
#define TALVOR_INFLATE_INFLATER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace talvor {

// The message for a zlib result code ("data error" for Z_DATA_ERROR, ...);
// empty for Z_OK and for codes that zlib does not define.
const char* inflateMessage(int code) noexcept;

// The loop that feeds zlib decides after every pass what comes next from
// what the pass left behind.
struct InflatePass {
  bool streamEnded = false;  // zlib reached the end of the stream
  bool inputLeft = false;    // some of the block is not consumed yet
  bool roomLeft = false;     // the pass left part of its output room unused
  bool progress = false;     // the pass consumed input or produced output
};
enum class InflateStep {
  kContinue,  // another pass
  kDone,      // the stream is complete; what follows it is ignored
  kCutShort,  // all input used with room to spare: the block ends too soon
  kStuck,     // nothing consumed and nothing produced: never spin on it
};
InflateStep nextInflateStep(const InflatePass& pass) noexcept;

// Whether the header of the first deflate block of the zlib stream in
// `block` shows that zlib fails the stream ("data error") where libdeflate
// may read it, so that the fast path leaves the block to zlib at once: a
// dynamic block that declares more than 286 literal/length or 30 distance
// codes, one of whose code-length repeats runs past the declared codes, or
// whose literal/length code is a single code of one bit (libdeflate takes
// the unused code 1 for it too). A code-length code that is incomplete or
// over-subscribed and a repeat with nothing to repeat, which libdeflate
// refuses as well, say yes too: the header cannot be read on past them.
// Only the first block's header is read, a few hundred bits; past the end
// of `block` come zeros. The two bytes of the zlib header are not looked at
// (a stream with a wrong header or a dictionary fails on both paths,
// whatever this says).
//
// Only a build with the fast path (TALVOR_USE_LIBDEFLATE) defines it.
bool firstBlockHeaderNeedsZlib(std::span<const std::uint8_t> block) noexcept;

// Where an inflation takes a block from, piece by piece.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // The next piece of the block; empty when none is left.
  virtual std::span<const std::uint8_t> next() = 0;
  // Whether any of the block is still to come after the pieces given.
  virtual bool more() const noexcept = 0;
};

// Where an inflation puts the content as it comes.
class ContentSink {
 public:
  virtual ~ContentSink() = default;
  // Room for the content that comes next; never empty.
  virtual std::span<std::uint8_t> space() = 0;
  // The first `count` bytes of the last space() hold content now.
  virtual void commit(std::size_t count) = 0;
};

// Inflates one block after another. It keeps its zlib state (and the fast
// path's decompressor, in a build that has one) from one block to the next,
// so a run makes them once; one Inflater serves one thread at a time.
class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates the zlib stream in `block` and keeps the first out.size() bytes
  // of its content in `out`, discarding the rest as it is produced; the
  // stream is still inflated to its end, so damage anywhere in it is
  // reported. Returns the number of bytes kept. Bytes after the end of the
  // stream are ignored.
  //
  // Failures (EZCompressionError):
  //   empty block                           "stream error"
  //   damaged data, header or Adler-32      "data error"
  //   block ends before the stream does     "buffer error"
  //   stream needs a preset dictionary      "stream error"
  // zlib running out of memory raises EOutOfMemory "Out of memory".
  //
  // With the fast path (TALVOR_USE_LIBDEFLATE), libdeflate's answer is kept
  // only when it succeeds on a stream whose content fits `out`; anything
  // else goes through inflateWithZlib, so results and failures are zlib's.
  // A block for which firstBlockHeaderNeedsZlib() holds goes to zlib alone.
  std::size_t inflate(std::span<const std::uint8_t> block, std::span<std::uint8_t> out);

  // The same with zlib alone, whatever fast path the build has; the
  // reference that the fast path falls back to.
  std::size_t inflateWithZlib(std::span<const std::uint8_t> block, std::span<std::uint8_t> out);

  // Inflates a block that comes in pieces, with zlib, and hands the whole
  // content to `sink` as it is produced (a file too big to hold in memory).
  // The same failures as inflate().
  void inflateWithZlib(BlockSource& source, ContentSink& sink);

  // kScratchSize bytes that a sink may hand out for content it drops. They
  // live as long as the inflater.
  std::span<std::uint8_t> scratch();
  static constexpr std::size_t kScratchSize = 32768;

 private:
  struct ZlibState;
  struct FastPath;

  // Both are made on first use, so that a run that inflates nothing asks for
  // no memory, and a failure to get it is the failure of the block at hand.
  void prepareZlib();

  std::unique_ptr<ZlibState> zlib_;
  std::unique_ptr<FastPath> fast_;
};

}  // namespace talvor

#endif  // TALVOR_INFLATE_INFLATER_H_
