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

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_ZLIB_STREAMS_H_
