// Fuzz target: the whole conversion of one packed image file in memory (the
// acceptance rule, the inflater, the BMP assembly), checked against a
// reference built here independently with zlib alone.
//
// Linked with -fsanitize=fuzzer it is the fuzzer; linked with replay_main.cpp
// it replays a corpus as an ordinary program, so the corpus is a test in
// every build. A failed check prints what differs and aborts.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "convert/convert.h"
#include "support/in_memory.h"
#include "support/packed_image_writer.h"

namespace {

using talvor::test::Bytes;
using talvor::test::putLe;

// Images whose BMP would be larger than this are passed over: filling tens of
// megabytes of zero rows per input would only slow the search down. Large
// images have tests of their own.
constexpr std::uint64_t kMaxBmpSize = std::uint64_t{1} << 20;

[[noreturn]] void fail(const char* check, int line) {
  std::fprintf(stderr, "convert_fuzzer.cpp:%d: check failed: %s\n", line, check);
  std::abort();
}

#define FUZZ_CHECK(condition)     \
  do {                            \
    if (!(condition)) {           \
      fail(#condition, __LINE__); \
    }                             \
  } while (false)

std::uint32_t le(std::span<const std::uint8_t> bytes, std::size_t offset, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    const std::size_t at = offset + static_cast<std::size_t>(i);
    value = (value << 8) | (at < bytes.size() ? bytes[at] : 0u);
  }
  return value;
}

// Stores in `content` the first `keep` bytes of what the zlib stream `block`
// holds, found with a plain inflate loop over the whole block at once, and
// tells whether the stream is complete and intact. Output past `keep` goes to
// a scratch buffer, so the cost is that of the inflation alone.
bool referenceContent(std::span<const std::uint8_t> block, std::size_t keep, Bytes& content) {
  content.resize(keep);
  if (block.empty()) {
    return false;
  }
  bool valid = false;
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  FUZZ_CHECK(inflateInit(&zs) == Z_OK);
  zs.next_in = const_cast<Bytef*>(block.data());
  zs.avail_in = static_cast<uInt>(block.size());
  std::uint8_t scratch[4096];
  for (;;) {
    const bool keeping = zs.total_out < keep;
    zs.next_out = keeping ? content.data() + zs.total_out : scratch;
    zs.avail_out = keeping ? static_cast<uInt>(keep - zs.total_out) : sizeof scratch;
    const int result = inflate(&zs, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      valid = true;
      break;
    }
    // With all of the block given at once, Z_BUF_ERROR means the stream
    // wants more input than there is; Z_NEED_DICT cannot be served.
    if (result != Z_OK) {
      break;
    }
  }
  content.resize(std::min<std::size_t>(keep, zs.total_out));
  inflateEnd(&zs);
  return valid;
}

// What a correct conversion of `file` gives, worked out from the format alone.
struct Reference {
  bool accepted = false;
  bool emptyBlock = false;
  std::uint64_t bmpSize = 0;
  // Whether the block inflates; the BMP when it does.
  bool inflates = false;
  Bytes bmp;
  // Working buffer, kept from one input to the next.
  Bytes content;
};

// Fills `ref` for `file`. The same object is reused for every input, so that
// its buffers do not cost fresh pages each time.
void reference(std::span<const std::uint8_t> file, Reference& ref) {
  ref.accepted = false;
  ref.emptyBlock = false;
  ref.inflates = false;
  const auto packedSize = static_cast<std::int32_t>(le(file, 20, 4));
  const std::uint32_t width = le(file, 24, 2);
  const std::uint32_t height = le(file, 26, 2);
  const std::uint32_t packMark = le(file, 40, 4);
  ref.accepted =
      packMark != 0 && static_cast<std::int64_t>(file.size()) - 816 == std::int64_t{packedSize};
  const std::uint64_t stride = (width + 3) / 4 * 4;
  ref.bmpSize = 1078 + stride * height;
  if (!ref.accepted || ref.bmpSize > kMaxBmpSize) {
    return;
  }
  const std::size_t blockLength = packedSize > 0 ? static_cast<std::size_t>(packedSize) : 0;
  ref.emptyBlock = blockLength == 0;
  const std::span<const std::uint8_t> block =
      blockLength > 0 ? file.subspan(48, blockLength) : std::span<const std::uint8_t>();
  const Bytes& content = ref.content;
  ref.inflates = referenceContent(block, std::size_t{width} * height, ref.content);
  if (!ref.inflates) {
    return;
  }

  Bytes& bmp = ref.bmp;
  bmp.assign(static_cast<std::size_t>(ref.bmpSize), 0);
  bmp[0] = 'B';
  bmp[1] = 'M';
  putLe(bmp, 2, static_cast<std::uint32_t>(ref.bmpSize), 4);
  putLe(bmp, 10, 1078, 4);
  putLe(bmp, 14, 40, 4);
  putLe(bmp, 18, width, 4);
  putLe(bmp, 22, height, 4);
  putLe(bmp, 26, 1, 2);
  putLe(bmp, 28, 8, 2);
  putLe(bmp, 38, 3790, 4);
  putLe(bmp, 42, 3790, 4);
  const std::size_t paletteAt = 48 + blockLength;
  for (std::size_t entry = 0; entry < 256; ++entry) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::size_t from = paletteAt + entry * 3 + c;
      bmp[54 + entry * 4 + (2 - c)] = from < file.size() ? file[from] : 0;
    }
  }
  for (std::size_t row = 0; row < height; ++row) {
    const std::size_t sourceRow = height - 1 - row;
    const std::size_t from = sourceRow * width;
    if (from < content.size()) {
      std::memcpy(bmp.data() + 1078 + row * stride, content.data() + from,
                  std::min<std::size_t>(width, content.size() - from));
    }
  }
}

void checkConversion(std::span<const std::uint8_t> file) {
  // One converter for every input, as a run keeps one for every file.
  static talvor::test::MemoryConverter converter;
  static Reference ref;
  reference(file, ref);
  if (ref.accepted && ref.bmpSize > kMaxBmpSize) {
    return;
  }
  talvor::test::MemorySink sink;
  bool converted = false;
  try {
    converted = converter.convert(file, sink);
  } catch (const talvor::EZCompressionError& e) {
    FUZZ_CHECK(ref.accepted);
    FUZZ_CHECK(!ref.inflates);
    const std::string_view message = e.message();
    FUZZ_CHECK(message == "data error" || message == "buffer error" || message == "stream error");
    FUZZ_CHECK(!ref.emptyBlock || message == "stream error");
    return;
  } catch (const talvor::Exception& e) {
    // Nothing else may fail on inputs this small.
    std::fprintf(stderr, "unexpected %s: %s\n", e.kindName(), e.message().c_str());
    fail("no error other than EZCompressionError", __LINE__);
  }
  FUZZ_CHECK(converted == ref.accepted);
  if (!converted) {
    FUZZ_CHECK(sink.size() == 0);
    return;
  }
  FUZZ_CHECK(!ref.emptyBlock);
  FUZZ_CHECK(ref.inflates);

  // The BMP's size and headers follow from the input's dimensions alone.
  const std::span<const std::uint8_t> bmp = sink.bytes;
  const std::uint32_t width = le(file, 24, 2);
  const std::uint32_t height = le(file, 26, 2);
  FUZZ_CHECK(bmp.size() == ref.bmpSize);
  FUZZ_CHECK(bmp[0] == 'B' && bmp[1] == 'M');
  FUZZ_CHECK(le(bmp, 2, 4) == ref.bmpSize);
  FUZZ_CHECK(le(bmp, 6, 4) == 0);
  FUZZ_CHECK(le(bmp, 10, 4) == 1078);
  FUZZ_CHECK(le(bmp, 14, 4) == 40);
  FUZZ_CHECK(le(bmp, 18, 4) == width);
  FUZZ_CHECK(le(bmp, 22, 4) == height);
  FUZZ_CHECK(le(bmp, 26, 2) == 1);
  FUZZ_CHECK(le(bmp, 28, 2) == 8);
  FUZZ_CHECK(le(bmp, 30, 4) == 0);
  FUZZ_CHECK(le(bmp, 38, 4) == 3790 && le(bmp, 42, 4) == 3790);
  FUZZ_CHECK(std::memcmp(bmp.data(), ref.bmp.data(), bmp.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  checkConversion(file);
  // Most mutations change the file's length and so fail the acceptance rule
  // at once. Try the input once more with its size field and pack mark
  // mended, so that they reach the inflater too.
  if (size >= 48) {
    Bytes mended(file.begin(), file.end());
    talvor::test::storePackedSize(mended,
                                  static_cast<std::int32_t>(static_cast<std::int64_t>(size) - 816));
    if (le(mended, 40, 4) == 0) {
      talvor::test::storePackMark(mended, 1);
    }
    if (!std::equal(mended.begin(), mended.end(), file.begin())) {
      checkConversion(mended);
    }
  }
  return 0;
}
