#pragma once
// The three byte streams of an agent: its standard input (ByteWriter), output and error
// (ByteReader). Local agents use pipe descriptors; remote agents hand in channel
// streams of their SSH connection. A stream is used by one thread at a time, except
// that Close may be called from any thread while another is blocked in Read or Write.

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/fd.h"

namespace pendrel::acp {

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of data or throws common::Error.
  virtual void Write(std::string_view data) = 0;
  // Ends the stream (the reader sees end of input). Idempotent.
  virtual void Close() = 0;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to len bytes; 0 at end of stream. Throws common::Error on a read failure.
  virtual std::size_t Read(char* buf, std::size_t len) = 0;
};

// Pipe ends. The writer ignores SIGPIPE (a write to a gone agent fails with EPIPE).
std::unique_ptr<ByteWriter> MakeFdWriter(common::UniqueFd fd);
std::unique_ptr<ByteReader> MakeFdReader(common::UniqueFd fd);

}  // namespace pendrel::acp
