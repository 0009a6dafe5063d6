// Test helpers: decoders for the compressed and protocol-buffer bodies the exporter sends.
#pragma once

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <zlib.h>
#include <zstd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/metrics.pb.h"

namespace qm::testing {

// The data of a complete gzip member, or nothing when the input is not one.
inline std::optional<std::string> Gunzip(std::string_view data) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int status = Z_OK;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buf);
    stream.avail_out = sizeof buf;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buf, sizeof buf - stream.avail_out);
  } while (status == Z_OK);
  const bool complete = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!complete) return std::nullopt;
  return out;
}

// The data of complete zstd frames, or nothing when the input is not that.
inline std::optional<std::string> Unzstd(std::string_view data) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::string out;
  char buf[65536];
  std::size_t status = 0;
  bool output_full = false;
  while (in.pos < in.size || output_full) {
    ZSTD_outBuffer chunk{buf, sizeof buf, 0};
    status = ZSTD_decompressStream(stream, &chunk, &in);
    if (ZSTD_isError(status)) break;
    out.append(buf, chunk.pos);
    output_full = chunk.pos == chunk.size;
  }
  ZSTD_freeDStream(stream);
  if (data.empty() || ZSTD_isError(status) || status != 0) return std::nullopt;
  return out;
}

// The families of a length-delimited stream, or nothing when it does not read to its end.
inline std::optional<std::vector<io::prometheus::client::MetricFamily>> ParseDelimited(
    std::string_view data) {
  google::protobuf::io::ArrayInputStream input(data.data(), static_cast<int>(data.size()));
  std::vector<io::prometheus::client::MetricFamily> families;
  for (;;) {
    io::prometheus::client::MetricFamily family;
    bool clean_eof = false;
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&family, &input, &clean_eof)) {
      if (clean_eof) return families;
      return std::nullopt;
    }
    families.push_back(std::move(family));
  }
}

}  // namespace qm::testing
