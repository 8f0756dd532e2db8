#pragma once
// Console output shared by the commands: the column table, the token and context
// formats and the aligned topic detail block. Widths are terminal columns (a wide
// character counts two; ambiguous-width ones two on a CJK console).

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "pendrel-cli/bridge/types.h"

namespace pcli::cmd {

// Blanks appended until the text fills width columns; a wider text stays unchanged.
std::string PadRight(const std::string& text, std::size_t width, bool ambiguous_wide);

class Table {
 public:
  // ambiguous_wide: how "●", "└", "─" are counted; the console's choice by default.
  explicit Table(std::vector<std::string> headers, bool ambiguous_wide);
  explicit Table(std::vector<std::string> headers);
  // Cells beyond the headers are kept and printed unpadded.
  void AddRow(std::vector<std::string> cells);
  // Header line, rule line, rows; every column padded, two blanks between columns.
  void Print(std::ostream& out) const;

 private:
  void PrintLine(std::ostream& out, const std::vector<std::string>& cells) const;

  std::vector<std::string> headers_;
  std::vector<std::size_t> widths_;
  std::vector<std::vector<std::string>> rows_;
  bool ambiguous_wide_;
};

// 1234567 "1.2M", 45000 "45k", 999 "999".
std::string FormatTokens(std::int64_t n);
// "—" when size < 1, else "45k/200k 22%".
std::string FormatContext(std::int64_t used, std::int64_t size);

// The topic's fields, one per line, values from the eleventh column.
void PrintTopicDetail(std::ostream& out, const bridge::Topic& t);

}  // namespace pcli::cmd
