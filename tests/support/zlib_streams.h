// zlib streams (RFC 1950) made with the machine's zlib, for the packed blocks
// of test files. Header-only and independent of src/, like the packed image
// writer; failures of zlib are raised as std::runtime_error.
#ifndef TALVOR_TESTS_SUPPORT_ZLIB_STREAMS_H_
#define TALVOR_TESTS_SUPPORT_ZLIB_STREAMS_H_

#include <zlib.h>

#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>

#include "support/bytes.h"

namespace talvor::test {

// How deflateStream compresses: deflateInit2's parameters, and the preset
// dictionary the stream asks for when it is not empty.
struct DeflateSettings {
  int level = 6;
  int windowBits = 15;
  int memLevel = 8;
  int strategy = Z_DEFAULT_STRATEGY;
  std::string_view dictionary = {};
};

// A zlib stream of `data`, compressed in one deflate call.
inline Bytes deflateStream(std::span<const std::uint8_t> data,
                           const DeflateSettings& settings = {}) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit2(&zs, settings.level, Z_DEFLATED, settings.windowBits, settings.memLevel,
                   settings.strategy) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  if (!settings.dictionary.empty() &&
      deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(settings.dictionary.data()),
                           static_cast<uInt>(settings.dictionary.size())) != Z_OK) {
    deflateEnd(&zs);
    throw std::runtime_error("deflateSetDictionary failed");
  }
  Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (result != Z_STREAM_END) {
    throw std::runtime_error("deflate failed");
  }
  return out;
}

// The zlib stream of `data` at `level`, as compress2 makes it.
inline Bytes zlibCompress(std::span<const std::uint8_t> data, int level = 6) {
  return deflateStream(data, {.level = level});
}

// A zlib stream of `data` that asks for the preset dictionary `dictionary`.
inline Bytes dictionaryStream(std::span<const std::uint8_t> data,
                              std::string_view dictionary = "a preset dictionary for the test") {
  return deflateStream(data, {.dictionary = dictionary});
}

// A zlib stream of `head` followed by `zeroMiB` MiB of zero bytes, made
// without compressing all of it: after a full flush the compressor starts
// afresh, so every further MiB of zeros compresses to the same bytes, and the
// trailer's Adler-32 is worked out separately.
inline Bytes hugeZeroStream(const Bytes& head, std::size_t zeroMiB) {
  const Bytes zeros(std::size_t{1} << 20, 0);
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit(&zs, 9) != Z_OK) {
    throw std::runtime_error("deflateInit failed");
  }
  const auto piece = [&](const Bytes& in, int flush) {
    Bytes out(deflateBound(&zs, static_cast<uLong>(in.size())) + 64);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, flush) < 0 || zs.avail_in != 0) {
      throw std::runtime_error("deflate failed");
    }
    out.resize(out.size() - zs.avail_out);
    return out;
  };
  Bytes stream = piece(head, Z_FULL_FLUSH);
  const Bytes repeated = piece(zeros, Z_FULL_FLUSH);
  if (piece(zeros, Z_FULL_FLUSH) != repeated) {
    throw std::runtime_error("full flushes do not repeat");
  }
  Bytes finish = piece({}, Z_FINISH);
  deflateEnd(&zs);
  finish.resize(finish.size() - 4);  // the trailer of what was really fed

  stream.reserve(stream.size() + repeated.size() * zeroMiB + finish.size() + 4);
  uLong adler = adler32(adler32(0, nullptr, 0), head.data(), static_cast<uInt>(head.size()));
  for (std::size_t i = 0; i < zeroMiB; ++i) {
    stream.insert(stream.end(), repeated.begin(), repeated.end());
    adler = adler32(adler, zeros.data(), static_cast<uInt>(zeros.size()));
  }
  stream.insert(stream.end(), finish.begin(), finish.end());
  for (int shift = 24; shift >= 0; shift -= 8) {
    stream.push_back(static_cast<std::uint8_t>(adler >> shift));
  }
  return stream;
}

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_ZLIB_STREAMS_H_
