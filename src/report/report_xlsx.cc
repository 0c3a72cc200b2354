#include "report_xlsx.h"

#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fatal.h"
#include "number_text.h"
#include "utf8_text.h"

namespace keldo {

namespace {

constexpr size_t kMostCellBytes = 32767;                 // of a cell's text
constexpr int64_t kMostExactCount = int64_t{1} << 53;    // a double holds every count up to it
constexpr size_t kMostSheetName = 31;                    // characters of a sheet's name
constexpr double kLabelWidth = 40, kCodeWidth = 12, kNumberWidth = 14;

// What a cell holds as text: valid UTF-8, cut to what a cell holds.
std::string cell_text(std::string_view text) {
  std::string out = valid_utf8(text);
  if (out.size() <= kMostCellBytes) return out;
  size_t end = kMostCellBytes;
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  out.resize(end);
  return out;
}

// Whether the decimal `digits` ("-1234.50") has at most the 15 significant digits that a
// double (and a spreadsheet) keeps as written.
bool double_keeps(std::string_view digits) {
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
    throw cannot_make_workbook(directory, std::string(": ") + lxw_strerror(error));
  }
  lxw_format* format(const char* number_format, bool bold, bool right = false) {
    lxw_format* f = workbook_add_format(workbook);
    if (f == nullptr) fail(LXW_ERROR_MEMORY_MALLOC_FAILED);
    if (number_format != nullptr) format_set_num_format(f, number_format);
    if (bold) format_set_bold(f);
    if (right) format_set_align(f, LXW_ALIGN_RIGHT);
    return f;
  }
  void make_formats() {
    title = format(nullptr, true);
    format_set_font_size(title, 13);
    header = format(nullptr, true);
    format_set_bottom(header, LXW_BORDER_THIN);
    format_set_text_wrap(header);
    format_set_align(header, LXW_ALIGN_VERTICAL_TOP);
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
      if (format != nullptr) check(worksheet_write_blank(sheet, row, column, format));
      return;
    }
    check(worksheet_write_string(sheet, row, column, shown.c_str(), format));
  }
  // A number that is not finite (a share of a total of 0) leaves its cell empty.
  void number(lxw_col_t column, double value, lxw_format* format) {
    if (!std::isfinite(value)) {
      check(worksheet_write_blank(sheet, row, column, format));
      return;
    }
    check(worksheet_write_number(sheet, row, column, value, format));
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
    check(worksheet_set_column(sheet, first, last, characters, nullptr));
  }
};

// Whether a table with a weight field has an exact sum that a double would round: its
// weighted counts are then given as text, with the rounded number beside them.
bool needs_rounded(const CodeTable& table) {
  if (table.weight_places < 0) return false;
  const auto rounds = [&](WeightSum exact) {
    return !double_keeps(decimal_text(exact, table.weight_places));
  };
  if (rounds(table.exact_total)) return true;
  for (const std::vector<CodeCount>* codes : {&table.rows, &table.columns})
    for (const CodeCount& c : *codes)
      if (rounds(c.exact)) return true;
  for (const CellCount& cell : table.cells)
    if (rounds(cell.exact)) return true;
  return false;
}

std::string conditions_text(const CodeReport& report) {
  if (report.conditions.empty()) return "none";
  std::string out;
  for (size_t i = 0; i < report.conditions.size(); ++i) {
    if (i > 0) out.append(" and ");
    out.append(report.conditions[i]);
  }
  return out;
}

std::string weighting_text(const CodeReport& report, bool weighted) {
  if (!weighted) return "unweighted";
  if (report.weight_places < 0) return "weighted by the weights section";
  return "weighted by the weight field " + report.weight_field + " (sums exact to " +
         std::to_string(report.weight_places) + " decimal places)";
}

// The title, the conditions and the weighting over a table.
void heading(Sheet* sheet, const CodeReport& report, const CodeTable& table) {
  std::string title = table_name(table);
  if (table.weighted) title.append(", weighted");
  sheet->text(0, title, sheet->book->title);
  sheet->next();
  sheet->named_text("Conditions", conditions_text(report));
  sheet->named_text("Weighting", weighting_text(report, table.weighted));
  sheet->next();
}

// The table's records and what became of them.
void accounting(Sheet* sheet, const CodeTable& table) {
  sheet->next();
  sheet->named_count("Records", table.records);
  sheet->named_count("Counted", table.counted);
  sheet->named_count("Missing", table.missing);
  sheet->named_count("Filtered", table.filtered);
  sheet->named_count("Invalid weight", table.invalid_weight);
  if (table.other_record_types >= 0)
    sheet->named_count("Other record types", table.other_record_types);
}

void one_way(Sheet* sheet, const CodeTable& table) {
  Book& book = *sheet->book;
  const bool rounded = needs_rounded(table);
  std::vector<std::string> head = {"Code", "Label", "Count"};
  if (table.weighted) head.push_back("Weighted");
  if (rounded) head.push_back("Weighted, rounded");
  head.push_back("Percent");
  head.push_back("Cumulative percent");
  for (size_t j = 0; j < head.size(); ++j)
    sheet->text(static_cast<lxw_col_t>(j), head[j], book.header);
  sheet->next();
  worksheet_freeze_panes(sheet->sheet, sheet->row, 0);
  sheet->width(0, 0, kCodeWidth);
  sheet->width(1, 1, kLabelWidth);
  sheet->width(2, static_cast<lxw_col_t>(head.size() - 1), kNumberWidth);
  const auto line = [&](const CodeCount& c, bool bold) {
    lxw_col_t j = 2;
    sheet->count(j++, c.cases, bold);
    if (table.weighted) sheet->weighted(j++, table, c.weighted, c.exact, bold);
    if (rounded) sheet->rounded(j++, table, c.exact, bold);
    sheet->percent(j++, c.valid_percent, bold);  // blank for a missing code shown
    if (!bold) sheet->percent(j, c.cumulative_percent, bold);
    sheet->next();
  };
  for (const CodeCount& c : table.rows) {
    sheet->text(0, std::to_string(c.code), book.text[0]);
    if (c.label != nullptr) sheet->text(1, *c.label, book.text[0]);
    line(c, false);
  }
  CodeCount total;
  total.cases = table.counted;
  total.weighted = table.weighted_total;
  total.exact = table.exact_total;
  total.valid_percent = share(table.weighted_total, table.weighted_total);
  sheet->text(0, "Total", book.text[1]);
  line(total, true);
}

// The lines of each row of a two-way table, in this order.
enum class Measure { kCount, kWeighted, kRounded, kRowPercent, kColumnPercent, kTotalPercent };

void two_way(Sheet* sheet, const CodeTable& table, bool freeze) {
  Book& book = *sheet->book;
  std::vector<Measure> measures = {Measure::kCount};
  if (table.weighted) measures.push_back(Measure::kWeighted);
  if (needs_rounded(table)) measures.push_back(Measure::kRounded);
  for (const Measure m : {Measure::kRowPercent, Measure::kColumnPercent, Measure::kTotalPercent})
    measures.push_back(m);
  const auto column_of = [](size_t j) { return static_cast<lxw_col_t>(3 + j); };
  const lxw_col_t total_column = column_of(table.columns.size());
  sheet->text(0, "Rows: " + table.row.name, book.label);
  sheet->text(3, "Columns: " + table.column->name, book.label);
  sheet->next();
  sheet->text(0, "Code", book.header);
  sheet->text(1, "Label", book.header);
  sheet->text(2, "", book.header);
  for (size_t j = 0; j < table.columns.size(); ++j)
    sheet->text(column_of(j), std::to_string(table.columns[j].code), book.header);
  sheet->text(total_column, "Total", book.header);
  sheet->next();
  for (size_t j = 0; j < table.columns.size(); ++j)
    if (table.columns[j].label != nullptr)
      sheet->text(column_of(j), *table.columns[j].label, book.text[1]);
  sheet->next();
  if (freeze) worksheet_freeze_panes(sheet->sheet, sheet->row, 3);
  sheet->width(0, 0, kCodeWidth);
  sheet->width(1, 1, kLabelWidth);
  sheet->width(2, total_column, kNumberWidth);
  const auto block = [&](const CodeCount& margin, const std::vector<const CellCount*>& cells,
                         bool is_total) {
    for (size_t m = 0; m < measures.size(); ++m) {
      const Measure measure = measures[m];
      if (m == 0) {
        sheet->text(0, is_total ? "Total" : std::to_string(margin.code), book.text[is_total]);
        if (margin.label != nullptr) sheet->text(1, *margin.label, book.text[0]);
      }
      static constexpr const char* kNames[] = {"Count",    "Weighted", "Weighted, rounded",
                                               "Row %",    "Column %", "Total %"};
      sheet->text(2, kNames[static_cast<int>(measure)], book.text[is_total]);
      // Cell j's counts, then the row's total.
      for (size_t j = 0; j <= table.columns.size(); ++j) {
        const bool in_total = j == table.columns.size();
        const CodeCount* column = in_total ? nullptr : &table.columns[j];
        const CellCount* cell = in_total ? nullptr : cells[j];
        const bool bold = is_total || in_total;
        double w = 0;
        WeightSum exact = 0;
        int64_t n = 0;
        if (in_total) {
          w = margin.weighted, exact = margin.exact, n = margin.cases;
        } else if (cell != nullptr) {
          w = cell->weighted, exact = cell->exact, n = cell->cases;
        } else if (is_total) {
          w = column->weighted, exact = column->exact, n = column->cases;
        }
        const lxw_col_t at = column_of(j);
        switch (measure) {
          case Measure::kCount: sheet->count(at, n, bold); break;
          case Measure::kWeighted: sheet->weighted(at, table, w, exact, bold); break;
          case Measure::kRounded: sheet->rounded(at, table, exact, bold); break;
          case Measure::kRowPercent: sheet->percent(at, share(w, margin.weighted), bold); break;
          case Measure::kColumnPercent:
            sheet->percent(at, share(w, in_total ? table.weighted_total : column->weighted),
                           bold);
            break;
          case Measure::kTotalPercent:
            sheet->percent(at, share(w, table.weighted_total), bold);
            break;
        }
      }
      sheet->next();
    }
  };
  // The cells of a row, found as the cells go by in row order.
  size_t at = 0;
  std::vector<const CellCount*> cells(table.columns.size());
  for (const CodeCount& row : table.rows) {
    std::fill(cells.begin(), cells.end(), nullptr);
    size_t j = 0;
    for (; at < table.cells.size() && table.cells[at].row == row.code; ++at) {
      while (table.columns[j].code != table.cells[at].column) ++j;
      cells[j] = &table.cells[at];
    }
    block(row, cells, false);
  }
  CodeCount all;
  all.cases = table.counted;
  all.weighted = table.weighted_total;
  all.exact = table.exact_total;
  std::fill(cells.begin(), cells.end(), nullptr);
  block(all, cells, true);
}

void statistics(Sheet* sheet, const TableStatistics& s) {
  Book& book = *sheet->book;
  sheet->next();
  if (!s.has_df) {
    sheet->named_text("Statistics", "none without a degree of freedom");
  } else {
    sheet->text(0, "Statistic", book.header);
    sheet->text(1, "Value", book.header);
    sheet->text(2, "df", book.header);
    sheet->text(3, "p", book.header);
    sheet->next();
    const auto test = [&](const char* name, double value, double p) {
      sheet->text(0, name, book.label);
      sheet->number(1, value, book.statistic);
      sheet->count(2, s.df, false);
      sheet->number(3, p, nullptr);
      sheet->next();
    };
    test("Pearson chi-square", s.chi_square, s.chi_square_p);
    test("Likelihood-ratio chi-square", s.likelihood_ratio, s.likelihood_ratio_p);
    sheet->text(0, "Cramer's V", book.label);
    sheet->number(1, s.cramers_v, book.statistic);
    sheet->next();
  }
  if (s.has_expected) {
    sheet->text(0, "Smallest expected count", book.label);
    sheet->number(1, s.min_expected, book.statistic);
    sheet->next();
    sheet->named_count("Cells expected below 5", s.expected_below_5);
  }
  sheet->named_text("Computed from", s.from_weighted ? "the weighted counts" : "the case counts");
  if (s.normalised_to >= 0) sheet->named_count("Weights normalised to", s.normalised_to);
}

// A word of a command line as a shell would take it back: in single quotes unless it is
// plain.
std::string shell_word(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV"
                                              "WXYZ0123456789-_=+,./:@%") == std::string::npos)
    return word;
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'')
      out.append("'\\''");
    else
      out.push_back(c);
  }
  return out.append("'");
}

// The sheets' names: each table's variables, cut to what a sheet's name holds, the characters
// a sheet's name cannot hold replaced, and made unique (as the spreadsheet compares them:
// without letter case) with a number.
std::vector<std::string> sheet_names(const CodeReport& report) {
  std::vector<std::string> names, taken = {"about", "history"};
  const auto cut = [](const std::string& text, size_t characters) {
    size_t end = 0, count = 0;
    while (end < text.size() && count < characters) {
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      ++count;
    }
    return text.substr(0, end);
  };
  const auto folded = [](std::string text) {
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
  };
  for (const CodeTable& table : report.tables) {
    std::string base = valid_utf8(table_name(table));
    for (char& c : base)
      if (std::string_view("[]:*?/\\").find(c) != std::string_view::npos ||
          static_cast<unsigned char>(c) < 0x20)
        c = '_';
    if (base.front() == '\'') base.front() = '_';
    std::string name = cut(base, kMostSheetName);
    if (name.back() == '\'') name.back() = '_';
    for (int k = 2; std::find(taken.begin(), taken.end(), folded(name)) != taken.end(); ++k) {
      const std::string suffix = " (" + std::to_string(k) + ")";
      name = cut(base, kMostSheetName - suffix.size());
      while (name.size() > 1 && name.back() == ' ') name.pop_back();
      name += suffix;
    }
    taken.push_back(folded(name));
    names.push_back(name);
  }
  return names;
}

void about(Book* book, const CodeReport& report, const std::vector<std::string>& names) {
  lxw_worksheet* about_sheet = workbook_add_worksheet(book->workbook, "About");
  if (about_sheet == nullptr) book->fail(LXW_ERROR_CREATING_TMPFILE);
  Sheet sheet{book, about_sheet};
  sheet.width(0, 0, 24);
  sheet.width(1, 1, kLabelWidth);
  sheet.width(2, 5, kNumberWidth);
  sheet.text(0, "KELDO report", book->title);
  sheet.next(2);
  std::string command;
  for (size_t i = 0; i < report.command_line.size(); ++i) {
    if (i > 0) command.push_back(' ');
    command.append(shell_word(report.command_line[i]));
  }
  sheet.named_text("Command line", command);
  std::string kind = report.parameter_kind;
  if (!kind.empty() && kind.front() >= 'a' && kind.front() <= 'z')
    kind.front() = static_cast<char>(kind.front() - 'a' + 'A');
  sheet.named_text(kind.empty() ? "Parameter file" : kind, report.parameter_file);
  sheet.named_text("Data file",
                   report.data_file == "-" ? std::string("standard input") : report.data_file);
  sheet.named_count("Records read", report.records);
  sheet.named_text("Weighting", weighting_text(report, report.weighted));
  sheet.named_text("Conditions", conditions_text(report));
  std::string missing;
  for (const std::string& given : report.given_missing)
    missing.append(missing.empty() ? "" : "; ").append(given);
  sheet.named_text("Missing values given", missing.empty() ? "none" : missing);
  sheet.named_text("KELDO version", KELDO_VERSION);
  sheet.next();
  const char* head[] = {"Sheet", "Table", "Counted", "Missing", "Filtered", "Invalid weight"};
  for (lxw_col_t j = 0; j < 6; ++j) sheet.text(j, head[j], book->header);
  sheet.next();
  for (size_t i = 0; i < report.tables.size(); ++i) {
    const CodeTable& table = report.tables[i];
    sheet.text(0, names[i], book->text[0]);
    sheet.text(1, table_name(table), book->text[0]);
    sheet.count(2, table.counted, false);
    sheet.count(3, table.missing, false);
    sheet.count(4, table.filtered, false);
    sheet.count(5, table.invalid_weight, false);
    sheet.next();
  }
}

std::string temporary_directory() {
  const char* directory = std::getenv("TMPDIR");
  return directory != nullptr && *directory != '\0' ? directory : "/tmp";
}

// The workbook's file in the temporary directory, removed when done with; and the workbook
// itself, freed unless it was closed.
struct WorkbookFile {
  std::string name;
  int fd = -1;
  lxw_workbook* open_workbook = nullptr;
  WorkbookFile() = default;
  WorkbookFile(const WorkbookFile&) = delete;
  WorkbookFile& operator=(const WorkbookFile&) = delete;
  ~WorkbookFile() {
    if (open_workbook != nullptr) lxw_workbook_free(open_workbook);
    if (fd >= 0) ::close(fd);
    if (!name.empty()) ::unlink(name.c_str());
  }
};

// Closes the workbook, which writes it out: 0 when it was, else the errno of the write that
// failed or, with none, minus the library's error. The library prints its faults on standard
// error too, while the run's message says them once: standard error is set aside meanwhile.
int close_workbook(lxw_workbook* workbook) {
  std::fflush(stderr);
  const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) ::dup2(null, 2);
  errno = 0;
  const lxw_error error = workbook_close(workbook);
  const int reason = errno;
  std::fflush(stderr);
  if (saved >= 0 && null >= 0) ::dup2(saved, 2);
  if (saved >= 0) ::close(saved);
  if (null >= 0) ::close(null);
  if (error == LXW_NO_ERROR) return 0;
  return reason != 0 ? reason : -static_cast<int>(error);
}

}  // namespace

void check_xlsx_size(std::string_view name, bool two_way, int64_t rows, int64_t columns) {
  const int64_t most_rows = two_way ? kXlsxMostRows : kXlsxMostCodes;
  const int64_t most_columns = two_way ? kXlsxMostColumns : 1;
  if (rows > most_rows || columns > most_columns)
    throw too_large_for_xlsx(name, rows, columns, most_rows, most_columns);
}

void print_xlsx_report(FILE* out, const CodeReport& report) {
  Book book;
  book.directory = temporary_directory();
  WorkbookFile file;
  std::string name = book.directory + "/keldo-XXXXXX.xlsx";
  file.fd = ::mkstemps(name.data(), 5);
  if (file.fd < 0) throw cannot_make_workbook(book.directory, system_reason(errno));
  file.name = name;
  lxw_workbook_options options = {};
  options.constant_memory = LXW_TRUE;  // each row written out as it is done
  options.tmpdir = book.directory.data();
  errno = 0;
  book.workbook = workbook_new_opt(name.c_str(), &options);
  if (book.workbook == nullptr) throw cannot_make_workbook(book.directory, system_reason(errno));
  file.open_workbook = book.workbook;
  // The creation time is the present unless SOURCE_DATE_EPOCH gives one: then the same run
  // writes the same bytes.
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
    char* end = nullptr;
    errno = 0;
    const long long seconds = std::strtoll(epoch, &end, 10);
    if (errno == 0 && end != epoch && *end == '\0' && seconds >= 0) {
      lxw_doc_properties properties = {};
      properties.created = static_cast<time_t>(seconds);
      workbook_set_properties(book.workbook, &properties);
    }
  }
  book.make_formats();
  const std::vector<std::string> names = sheet_names(report);
  about(&book, report, names);
  for (size_t i = 0; i < report.tables.size(); ++i) {
    const CodeTable& table = report.tables[i];
    lxw_worksheet* added = workbook_add_worksheet(book.workbook, names[i].c_str());
    if (added == nullptr) book.fail(LXW_ERROR_CREATING_TMPFILE);
    Sheet sheet{&book, added};
    heading(&sheet, report, table);
    // A layered table: each layer, headed by its codes, then the table over all layers; the
    // first grid's header stays in view.
    for (const CodeTable& layer : table.layers) {
      std::string codes;
      for (size_t j = 0; j < layer.layer_codes.size(); ++j) {
        if (j > 0) codes.append(", ");
        codes.append(table.layer_variables[j].name).append(" = ");
        codes.append(std::to_string(layer.layer_codes[j].code));
        if (layer.layer_codes[j].label != nullptr)
          codes.append(" ").append(*layer.layer_codes[j].label);
      }
      sheet.text(0, codes, book.label);
      sheet.next();
      two_way(&sheet, layer, &layer == &table.layers.front());
      sheet.next();
      sheet.named_count("Counted", layer.counted);
      statistics(&sheet, two_way_statistics(layer));
      sheet.next();
    }
    if (!table.layer_variables.empty()) {
      sheet.text(0, "All layers", book.label);
      sheet.next();
    }
    if (table.column) {
      two_way(&sheet, table, table.layers.empty());
      accounting(&sheet, table);
      statistics(&sheet, two_way_statistics(table));
    } else {
      one_way(&sheet, table);
      accounting(&sheet, table);
    }
  }
  file.open_workbook = nullptr;
  const int close_errno = close_workbook(book.workbook);
  if (close_errno > 0) throw cannot_make_workbook(book.directory, system_reason(close_errno));
  if (close_errno < 0) book.fail(static_cast<lxw_error>(-close_errno));
  // The workbook's bytes, copied out from the file it was made in.
  if (::lseek(file.fd, 0, SEEK_SET) != 0)
    throw cannot_make_workbook(book.directory, system_reason(errno));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw cannot_make_workbook(book.directory, system_reason(errno));
    if (n == 0) break;
    if (std::fwrite(buffer, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) break;
  }
}

}  // namespace keldo
