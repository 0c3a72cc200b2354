#include "report_xlsx.h"

#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fatal.h"
#include "number_text.h"
#include "utf8_text.h"
#include "xlsx_book.h"

namespace keldo {

namespace {

using namespace xlsx;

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
  lxw_worksheet* about_sheet = library().workbook_add_worksheet(book->workbook, "About");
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
    if (open_workbook != nullptr) library().lxw_workbook_free(open_workbook);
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
  const lxw_error error = library().workbook_close(workbook);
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
  load_library(book.directory);
  WorkbookFile file;
  std::string name = book.directory + "/keldo-XXXXXX.xlsx";
  file.fd = ::mkstemps(name.data(), 5);
  if (file.fd < 0) throw cannot_make_workbook(book.directory, system_reason(errno));
  file.name = name;
  lxw_workbook_options options = {};
  options.constant_memory = LXW_TRUE;  // each row written out as it is done
  options.tmpdir = book.directory.data();
  errno = 0;
  book.workbook = library().workbook_new_opt(name.c_str(), &options);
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
      library().workbook_set_properties(book.workbook, &properties);
    }
  }
  book.make_formats();
  const std::vector<std::string> names = sheet_names(report);
  about(&book, report, names);
  for (size_t i = 0; i < report.tables.size(); ++i) {
    const CodeTable& table = report.tables[i];
    lxw_worksheet* added = library().workbook_add_worksheet(book.workbook, names[i].c_str());
    if (added == nullptr) book.fail(LXW_ERROR_CREATING_TMPFILE);
    Sheet sheet{&book, added};
    heading(&sheet, report, table);
    // A layered table: each layer, headed by its codes, then the table over all layers; the
    // first grid's header stays in view.
    for (const CodeTable& layer : table.layers) {
      sheet.text(0, layer_heading(table, layer), book.label);
      sheet.next();
      two_way(&sheet, layer, &layer == &table.layers.front());
      sheet.next();
      sheet.named_count("Counted", layer.counted);
      statistics(&sheet, two_way_statistics(layer));
      if (layer.errors != nullptr) design_tests(&sheet, layer.errors->tests);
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
      if (table.errors != nullptr) design_tests(&sheet, table.errors->tests);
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
