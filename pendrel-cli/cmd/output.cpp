/*
 * Formats what the commands print: tables, token counts, context use and the detail block of a
 * topic. Table collects rows while tracking the widest cell of each column, and Print pads with
 * the final widths, so rows must be added before printing. Padding counts display columns rather
 * than bytes, which keeps Chinese text aligned.
 */
#include "pendrel-cli/cmd/output.h"

#include <cstdio>

#include <fmt/format.h>

#include "common/unicase.h"
#include "pendrel-cli/cmd/resolve.h"

namespace pcli::cmd {

// "中文名" has 9 bytes in UTF-8 but fills 6 columns, so width 7 adds one blank. The comparison also
// keeps the unsigned subtraction from wrapping.
std::string PadRight(const std::string& text, std::size_t width, bool ambiguous_wide) {
  const std::size_t w = common::DisplayWidth(text, ambiguous_wide);
  return w >= width ? text : text + std::string(width - w, ' ');
}

Table::Table(std::vector<std::string> headers, bool ambiguous_wide)
    : headers_(std::move(headers)), ambiguous_wide_(ambiguous_wide) {
  // Reads the member headers_, because the parameter has already been moved from.
  for (const auto& h : headers_) widths_.push_back(common::DisplayWidth(h, ambiguous_wide_));
}

Table::Table(std::vector<std::string> headers)
    : Table(std::move(headers), common::AmbiguousWideConsole()) {}

void Table::AddRow(std::vector<std::string> cells) {
  // Bounded by both lists: short rows are fine, and cells beyond the headers influence no width.
  for (std::size_t i = 0; i < cells.size() && i < widths_.size(); ++i) {
    widths_[i] = std::max(widths_[i], common::DisplayWidth(cells[i], ambiguous_wide_));
  }
  rows_.push_back(std::move(cells));
}

void Table::PrintLine(std::ostream& out, const std::vector<std::string>& cells) const {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += "  ";
    line += i < widths_.size() ? PadRight(cells[i], widths_[i], ambiguous_wide_) : cells[i];
  }
  out << line << "\n";
}

// The rule line passes through PrintLine like a row; its dashes already fill each column, so no
// padding is added.
void Table::Print(std::ostream& out) const {
  PrintLine(out, headers_);
  std::vector<std::string> rule;
  for (std::size_t w : widths_) rule.emplace_back(w, '-');
  PrintLine(out, rule);
  for (const auto& row : rows_) PrintLine(out, row);
}

std::string FormatTokens(std::int64_t n) {
  if (n > 999999) {
    // %.1f rounds the exact binary value, an exact half to even, as the desktop does.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1fM", static_cast<double>(n) / 1e6);
    return buf;
  }
  // Also takes negative numbers, which are printed in full.
  if (n < 1000) return std::to_string(n);
  // Integer division cuts off: 999999 gives "999k", not "1000k".
  return std::to_string(n / 1000) + "k";
}

std::string FormatContext(std::int64_t used, std::int64_t size) {
  // Keeps the division below away from a zero size.
  if (size < 1) return "—";
  // 128-bit so that used * 100 cannot overflow.
  const auto percent = static_cast<std::int64_t>(static_cast<__int128>(used) * 100 / size);
  return FormatTokens(used) + "/" + FormatTokens(size) + " " + std::to_string(percent) + "%";
}

// The blanks after the labels are set by hand, a Chinese character counting as two columns: "名称:"
// takes 5 and gets 5 blanks. Name, description and the like print even when empty; lines under an
// if disappear.
void PrintTopicDetail(std::ostream& out, const bridge::Topic& t) {
  out << "ID:       " << t.short_id << " (" << t.id << ")\n";
  out << "名称:     " << t.name << "\n";
  out << "描述:     " << t.description << "\n";
  out << "状态:     " << StateLabel(t.session_state) << "\n";
  if (!t.session_status.empty()) out << "附加状态: " << t.session_status << "\n";
  out << "模式:     " << t.mode << " (" << t.mode_type << ")\n";
  out << "工具:     " << t.tool_id << "\n";
  out << "工作目录: " << t.work_dir << "\n";
  if (t.mode_type == "cli") out << fmt::format("终端尺寸: {}x{}\n", t.cols, t.rows);
  if (t.context_size > 0)
    out << "上下文:   " << FormatContext(t.context_used, t.context_size) << "\n";
  if (!t.last_outcome.empty()) out << "近况:     " << t.last_outcome << "\n";
  if (!t.parent_id.empty()) out << "父话题:   " << t.parent_id << "\n";
  // Tags are joined by blanks without quoting, so {"a", "b c"} prints as [a b c].
  if (!t.tags.empty()) out << "标签:     [" << fmt::format("{}", fmt::join(t.tags, " ")) << "]\n";
}

}  // namespace pcli::cmd
