// The workbook of the xlsx report as it is written: its cell formats (Book), a worksheet
// written a row at a time (Sheet), and the blocks of a table's sheet: its heading, its grid of
// codes or cells, its accounting and its statistics.
#ifndef KELDO_XLSX_BOOK_H_
#define KELDO_XLSX_BOOK_H_

#include <xlsxwriter.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "fatal.h"
#include "number_text.h"
#include "report_model.h"
#include "utf8_text.h"
#include "xlsx_library.h"

namespace keldo::xlsx {

inline constexpr size_t kMostCellBytes = 32767;                 // of a cell's text
inline constexpr int64_t kMostExactCount = int64_t{1} << 53;    // a double holds every count up to it
inline constexpr size_t kMostSheetName = 31;                    // characters of a sheet's name
inline constexpr double kLabelWidth = 40, kCodeWidth = 12, kNumberWidth = 14;

// What a cell holds as text: valid UTF-8, cut to what a cell holds.
inline std::string cell_text(std::string_view text) {
  std::string out = valid_utf8(text);
  if (out.size() <= kMostCellBytes) return out;
  size_t end = kMostCellBytes;
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  out.resize(end);
  return out;
}

// Whether the decimal `digits` ("-1234.50") has at most the 15 significant digits that a
// double (and a spreadsheet) keeps as written.
inline bool double_keeps(std::string_view digits) {
  std::string significant;
  for (const char c : digits)
    if (c >= '0' && c <= '9') significant.push_back(c);
  const size_t first = significant.find_first_not_of('0');
  if (first == std::string::npos) return true;
  const size_t last = significant.find_last_not_of('0');
  return last - first + 1 <= 15;
}

// The workbook, its cell formats, and where it is made.
struct Book {
  lxw_workbook* workbook = nullptr;
  std::string directory;
  lxw_format* title = nullptr;
  lxw_format* header = nullptr;
  lxw_format* label = nullptr;  // the names of the About sheet and the accounting
  // Each plain [0] and bold [1].
  lxw_format* text[2] = {};
  lxw_format* count[2] = {};
  lxw_format* percent[2] = {};
  lxw_format* weighted[2] = {};  // a weighted count of the weights section
  lxw_format* exact_text[2] = {};  // an exact sum as text, set right
  std::map<int, lxw_format*> exact[2];  // an exact sum of `places` places as a number
  lxw_format* statistic = nullptr;

  [[noreturn]] void fail(lxw_error error) const {
    throw cannot_make_workbook(directory, std::string(": ") + library().lxw_strerror(error));
  }
  lxw_format* format(const char* number_format, bool bold, bool right = false) {
    lxw_format* f = library().workbook_add_format(workbook);
    if (f == nullptr) fail(LXW_ERROR_MEMORY_MALLOC_FAILED);
    if (number_format != nullptr) library().format_set_num_format(f, number_format);
    if (bold) library().format_set_bold(f);
    if (right) library().format_set_align(f, LXW_ALIGN_RIGHT);
    return f;
  }
  void make_formats() {
    title = format(nullptr, true);
    library().format_set_font_size(title, 13);
    header = format(nullptr, true);
    library().format_set_bottom(header, LXW_BORDER_THIN);
    library().format_set_text_wrap(header);
    library().format_set_align(header, LXW_ALIGN_VERTICAL_TOP);
    label = format(nullptr, true);
    for (int bold = 0; bold < 2; ++bold) {
      text[bold] = format("@", bold != 0);
      count[bold] = format("#,##0", bold != 0);
      percent[bold] = format("0.0%", bold != 0);
      weighted[bold] = format("#,##0.00", bold != 0);
      exact_text[bold] = format("@", bold != 0, true);
    }
    statistic = format("0.0000", false);
  }
  lxw_format* exact_number(int places, bool bold) {
    lxw_format*& f = exact[bold ? 1 : 0][places];
    if (f == nullptr) {
      std::string pattern = "#,##0";
      if (places > 0) pattern.append(".").append(static_cast<size_t>(places), '0');
      f = format(pattern.c_str(), bold);
    }
    return f;
  }
};

// A worksheet written a row at a time, top to bottom.
struct Sheet {
  Book* book;
  lxw_worksheet* sheet;
  lxw_row_t row = 0;

  void check(lxw_error error) const {
    if (error != LXW_NO_ERROR) book->fail(error);
  }
  void next(lxw_row_t rows = 1) { row += rows; }
  void text(lxw_col_t column, std::string_view value, lxw_format* format) {
    const std::string shown = cell_text(value);
    if (shown.empty()) {
      if (format != nullptr) check(library().worksheet_write_blank(sheet, row, column, format));
      return;
    }
    check(library().worksheet_write_string(sheet, row, column, shown.c_str(), format));
  }
  // A number that is not finite (a share of a total of 0) leaves its cell empty.
  void number(lxw_col_t column, double value, lxw_format* format) {
    if (!std::isfinite(value)) {
      check(library().worksheet_write_blank(sheet, row, column, format));
      return;
    }
    check(library().worksheet_write_number(sheet, row, column, value, format));
  }
  void count(lxw_col_t column, int64_t value, bool bold) {
    if (value > kMostExactCount || value < -kMostExactCount)
      return text(column, std::to_string(value), book->exact_text[bold]);
    number(column, static_cast<double>(value), book->count[bold]);
  }
  // A share in percent, in the percent format (which shows a hundredth as 1%).
  void percent(lxw_col_t column, double share_value, bool bold) {
    number(column, share_value / 100.0, book->percent[bold]);
  }
  // A weighted count: the exact sum of a weight field as a number where a double keeps it as
  // written, as its text otherwise; or the double of the weights section.
  void weighted(lxw_col_t column, const CodeTable& table, double value, WeightSum exact,
                bool bold) {
    if (table.weight_places < 0) return number(column, value, book->weighted[bold]);
    const std::string digits = decimal_text(exact, table.weight_places);
    if (!double_keeps(digits)) return text(column, digits, book->exact_text[bold]);
    number(column, std::strtod(digits.c_str(), nullptr),
           book->exact_number(table.weight_places, bold));
  }
  // The double nearest an exact sum, beside its text.
  void rounded(lxw_col_t column, const CodeTable& table, WeightSum exact, bool bold) {
    const std::string digits = decimal_text(exact, table.weight_places);
    number(column, std::strtod(digits.c_str(), nullptr), book->weighted[bold]);
  }
  // A name in column A and its value in column B.
  void named_text(std::string_view name, std::string_view value) {
    text(0, name, book->label);
    text(1, value, book->text[0]);
    next();
  }
  void named_count(std::string_view name, int64_t value) {
    text(0, name, book->label);
    count(1, value, false);
    next();
  }
  void width(lxw_col_t first, lxw_col_t last, double characters) {
    check(library().worksheet_set_column(sheet, first, last, characters, nullptr));
  }
};

// No number: an empty cell.
inline constexpr double kNoNumber = std::numeric_limits<double>::quiet_NaN();


// The blocks of a table's sheet, from the top.
void heading(Sheet* sheet, const CodeReport& report, const CodeTable& table);
void one_way(Sheet* sheet, const CodeTable& table);
void two_way(Sheet* sheet, const CodeTable& table, bool freeze);  // freeze: its header in view
void accounting(Sheet* sheet, const CodeTable& table);
void statistics(Sheet* sheet, const TableStatistics& s);
void design_tests(Sheet* sheet, const RaoScottTest& t);
// What the About sheet and each table's heading say of the run's conditions and weighting.
std::string conditions_text(const CodeReport& report);
std::string weighting_text(const CodeReport& report, bool weighted);

}  // namespace keldo::xlsx

#endif  // KELDO_XLSX_BOOK_H_
