/*
 * Keeps the list of report formats and the functions that check and print each one. A format is
 * looked up by name in kFormats; its check, where it has one, takes the requests and the run's
 * counts before a report is made, and its render function then prints the finished report and the
 * notes that go with it. Notes go out after the tables and are left out when the output is quiet.
 */
#include "formats.h"

#include "classic_model.h"
#include "report_classic.h"
#include "report_delimited.h"
#include "report_html.h"
#include "report_json.h"
#include "report_xlsx.h"

namespace keldo {

namespace {

// The notes of the tables weighted by a field, after the report.
void print_weight_notes(const ReportOutput& output, const CodeReport& report) {
  // No test for a weight field is needed, as a table with no invalid weights prints no note.
  if (output.quiet) return;
  for (const CodeTable& table : report.tables)
    print_invalid_weight_note(output.out, output.err, table.invalid_weight,
                              table_name(table), report.weight_field);
}

// Each table as its own classic run prints it, its notes after it.
void render_classic(const ReportOutput& output, const CodeReport& report) {
  for (const CodeTable& table : report.tables) {
    // The report must carry a classic value for each table, holding either the two-way or the
    // one-way form; neither is checked before it is read.
    const ClassicTable& classic = *table.classic;
    int64_t out_of_range = 0;
    int last_code = 0;
    if (classic.two_way) {
      print_two_way_report(output.out, *classic.two_way);
      out_of_range = classic.two_way->tally.out_of_range;
      last_code = kTwoWayCodes - 1;
    } else {
      print_one_way(output.out, *classic.one_way);
      out_of_range = classic.one_way->tally.out_of_range;
      last_code = kOneWayCodes - 1;
    }
    // Quiet leaves out the notes only, so the loop goes on to print the next table.
    if (output.quiet) continue;
    print_out_of_range_note(output.out, output.err, out_of_range, last_code, output.option_mode);
    // 0 places is a valid setting, for whole weights, so a report without a weight field is marked
    // by a negative number.
    if (report.weight_places >= 0)
      print_invalid_weight_note(output.out, output.err, table.invalid_weight,
                                table_name(table.row.name, table.column), report.weight_field);
  }
}

// A pretty two-way table too large to lay out ends the run before its report is made.
void check_pretty(const std::vector<TableRequest>& tables, const RunCounts& counts) {
  // Requests and counts are matched by position, so both lists must be in the same order. One-way
  // tables are passed over, as this limit concerns only two-way layouts.
  for (size_t i = 0; i < tables.size(); ++i) {
    if (!tables[i].column) continue;
    int64_t rows = 0, columns = 0;
    rows_and_columns_with_cases(counts.tables[i], &rows, &columns);
    std::string name = table_name(tables[i].row.name, tables[i].column);
    // The name for the message lists the layer variables too, each added as " by " and its name.
    for (const TableVariable& layer : tables[i].layers) name += " by " + layer.name;
    check_pretty_size(name, rows, columns);
  }
}

void render_pretty(const ReportOutput& output, const CodeReport& report) {
  print_pretty_report(output.out, report, output.percents, output.width);
  print_weight_notes(output, report);
}

void render_csv(const ReportOutput& output, const CodeReport& report) {
  print_delimited_report(output.out, report, Delimited::kCsv);
  print_weight_notes(output, report);
}

void render_tsv(const ReportOutput& output, const CodeReport& report) {
  print_delimited_report(output.out, report, Delimited::kTsv);
  print_weight_notes(output, report);
}

void render_json(const ReportOutput& output, const CodeReport& report) {
  print_json_report(output.out, report);
  print_weight_notes(output, report);
}

void render_html(const ReportOutput& output, const CodeReport& report) {
  print_html_report(output.out, report, output.percents);
  print_weight_notes(output, report);
}

// A table that does not fit on a worksheet ends the run before its report is made.
void check_xlsx(const std::vector<TableRequest>& tables, const RunCounts& counts) {
  for (size_t i = 0; i < tables.size(); ++i) {
    int64_t rows = 0, columns = 0;
    rows_and_columns_with_cases(counts.tables[i], &rows, &columns);
    // A layered table's sheet holds the rows of each layer and of the table over all.
    std::string name = table_name(tables[i].row.name, tables[i].column);
    for (const TableVariable& layer : tables[i].layers) name += " by " + layer.name;
    // This counts the layers found in the data, not the layer variables named above, plus one
    // block for the table over all: 3 layers of a 40-row table need 4 * 40 = 160 rows. The product
    // is held at INT64_MAX, because an overflow could make a huge table look small enough to pass.
    const int64_t blocks = 1 + static_cast<int64_t>(counts.tables[i].layers.size());
    check_xlsx_size(name, tables[i].column.has_value(),
                    rows > INT64_MAX / blocks ? INT64_MAX : rows * blocks, columns);
  }
}

void render_xlsx(const ReportOutput& output, const CodeReport& report) {
  print_xlsx_report(output.out, report);
  print_weight_notes(output, report);
}

// The order here is the order in which the names are listed to the user. The fourth entry is the
// check, null for a format without a size limit, and the fifth prints the report.
const ReportFormat kFormats[] = {
    {"classic", nullptr, true, nullptr, render_classic},
    {"pretty", ": tables for a terminal", false, check_pretty, render_pretty},
    {"csv", "", false, nullptr, render_csv},
    {"tsv", "", false, nullptr, render_tsv},
    {"json", "", false, nullptr, render_json},
    {"html", ": a web page with charts", false, nullptr, render_html},
    {"xlsx", nullptr, false, check_xlsx, render_xlsx, true},
};

}  // namespace

// The span and the pointer returned below refer to the static array, so they stay valid for the
// whole run.
std::span<const ReportFormat> report_formats() { return kFormats; }

// The name must match exactly, including case; an unknown one gives null, which the caller has to
// test for.
const ReportFormat* find_report_format(std::string_view name) {
  for (const ReportFormat& format : kFormats)
    if (format.name == name) return &format;
  return nullptr;
}

std::string report_format_names() {
  std::string names;
  const size_t count = std::size(kFormats);
  for (size_t i = 0; i < count; ++i) {
    // The last name is joined with "or" and the others with commas: "classic, pretty, csv, tsv,
    // json, html or xlsx".
    if (i > 0) names += i + 1 == count ? " or " : ", ";
    names += kFormats[i].name;
  }
  return names;
}

void print_invalid_weight_note(FILE* out, FILE* err, int64_t cases, const std::string& table,
                               const std::string& weight_field) {
  if (cases == 0) return;
  // The report may still be in the stream's buffer. Flushing it first keeps the note after the
  // table when both streams go to the same terminal.
  std::fflush(out);
  // The cast matches %lld, since int64_t is plain long on some platforms.
  std::fprintf(err,
               "keldo: note: %lld cases of table %s with a blank or non-numeric weight in %s "
               "were not counted\n",
               static_cast<long long>(cases), table.c_str(), weight_field.c_str());
}

}  // namespace keldo
