#pragma once
// A test on a day file's raw bytes that tells, without parsing, that a query cannot hit
// any turn of the file, so the search parses only the files that may hold a hit.
//
//   const RawPrefilter prefilter(*parsed.query);
//   if (prefilter.MayMatch(bytes)) { ... parse and search the file ... }
//
// It never rules out a file the search would hit: a term's characters may be stored
// literally in either letter case (every character whose LowerText form is the term's),
// or as JSON escapes (\uXXXX, surrogate pairs, \n, \", \/ ...); a file with an escape of
// a term's character is always kept. A prefilter is immutable once built and may be used
// by many threads at once.

#include <bitset>
#include <string>
#include <string_view>
#include <vector>

#include "pendrel/acp/searchquery.h"

namespace pendrel::acp {

class RawPrefilter {
 public:
  explicit RawPrefilter(const Query& query);
  ~RawPrefilter();
  RawPrefilter(const RawPrefilter&) = delete;
  RawPrefilter& operator=(const RawPrefilter&) = delete;

  // False only when no text stored in raw can satisfy the query.
  [[nodiscard]] bool MayMatch(std::string_view raw) const;

  // What the query's terms and operators become; defined with the implementation.
  struct TermPattern;
  struct Node;

 private:
  class FileScan;

  std::vector<TermPattern> terms_;
  std::vector<Node> nodes_;   // nodes_.back() is the root
  bool all_escapes_ = false;  // a term character has a two-byte escape (\n, \" ...)
  // The UTF-16 units (first halves for pairs) of every character that lowers to a term's.
  std::bitset<0x10000> escape_units_;
};

}  // namespace pendrel::acp
