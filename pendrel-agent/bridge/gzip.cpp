#include "pendrel-agent/bridge/gzip.h"

#include <zlib.h>

#include <fmt/format.h>

#include "common/error.h"

namespace pagent::bridge {

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 16: a gzip header and trailer, not zlib's

}  // namespace

std::string Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    throw common::Error("gzip: init failed");
  std::string buf(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(buf.data());
  zs.avail_out = static_cast<uInt>(buf.size());
  const int rc = deflate(&zs, Z_FINISH);
  buf.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw common::Error("gzip: deflate failed");
  return buf;
}

MaybeCompressed MaybeGzip(std::string_view plain) {
  MaybeCompressed out;
  if (plain.size() >= kGzipFrom) {
    try {
      out.bytes = Gzip(plain);
      out.compressed = out.bytes.size() < plain.size();
    } catch (const std::exception&) {
    }
  }
  if (!out.compressed) out.bytes.assign(plain);
  return out;
}

std::string Gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) throw common::Error("gzip: init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string msg = zs.msg != nullptr ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected EOF" : "bad data");
      inflateEnd(&zs);
      throw common::Error("gzip: " + msg);
    }
    out.append(chunk, sizeof chunk - zs.avail_out);
    if (out.size() > kMaxInflated) {
      inflateEnd(&zs);
      throw common::Error(fmt::format("gunzip output exceeds {} bytes", kMaxInflated));
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace pagent::bridge
