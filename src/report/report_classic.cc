#include "report_classic.h"

#include <optional>
#include <string>
#include <string_view>

#include "text.h"
#include "weight_field.h"

namespace keldo {

namespace {


// Text left-aligned in a field of `width` characters; a longer text is printed whole.
void put_left(FILE* out, std::string_view text, size_t width) {
  put_text(out, text);
  for (size_t i = text.size(); i < width; ++i) std::fputc(' ', out);
}

// A weighted number as printf's "%<width>.<precision>f" (left-aligned when `left`) prints it;
// an exact sum is rounded from its exact value.
void put_number(FILE* out, double value, const std::optional<WeightSum>& exact, int places,
                int width, int precision, bool left) {
  if (!exact) {
    std::fprintf(out, left ? "%-*.*f" : "%*.*f", width, precision, value);
    return;
  }
  std::fprintf(out, left ? "%-*s" : "%*s", width,
               rounded_decimal_text(*exact, places, precision).c_str());
}

// A row's count to `precision` places, then its percentage.
void put_count_and_percentage(FILE* out, const OneWayTable& table, const OneWayRow& row,
                              int precision) {
  put_number(out, row.count, row.exact, table.places, 3, precision, true);
  std::fprintf(out, "\t\t%3.3f", row.percentage);
}

// The rule under a one-way table's rows, then its total.
void put_total(FILE* out, const OneWayTable& table, std::string_view rule) {
  put_text(out, rule);
  put_number(out, table.total, table.exact_total, table.places, 8, 0, true);
  put_text(out, "\n");
}

}  // namespace

void print_one_way(FILE* out, const OneWayTable& table) {
  put_text(out, table.weighted ? "\n\tWEIGHTED TABLE FOR " : "\n\tTABLE FOR ");
  put_text(out, upper_case(table.variable.name));
  if (!table.variable.has_labels) {
    put_text(out, "\n\nValue\t\tCount\t\tPercentage\n");
    put_text(out, std::string(41, '-'));
    for (const OneWayRow& row : table.rows) {
      std::fprintf(out, "\n%d\t\t", row.code);
      put_count_and_percentage(out, table, row, /*precision=*/1);
    }
    put_total(out, table, "\n\t-----------------\n\t\t");
    return;
  }
  put_text(out, "\n\nLabel\tValue\t\tCount\t\tPercentage\n");
  put_text(out, std::string(51, '-'));
  for (const OneWayRow& row : table.rows) {
    if (row.label) {
      put_text(out, "\n");
      put_left(out, upper_case(*row.label), 10);
      std::fprintf(out, " %d\t\t", row.code);
    } else {
      std::fprintf(out, "\n\t   %d\t\t", row.code);
    }
    put_count_and_percentage(out, table, row, /*precision=*/0);
  }
  put_total(out, table, "\n\t\t-----------------\n\t\t\t");
}

void print_two_way_report(FILE* out, const TwoWayTable& table) {
  put_text(out, table.weighted ? "\nWEIGHTED TABLE OF " : "\nTABLE OF ");
  put_text(out, upper_case(table.row.name));
  put_text(out, " (ROW) AND ");
  put_text(out, upper_case(table.column.name));
  put_text(out, " (COLUMN)\n\n");
  print_two_way(out, table);
}

void print_rule(FILE* out, int count) {
  for (int i = 0; i <= count; ++i) put_text(out, "--------");
  put_text(out, "|");
}

void print_two_way(FILE* out, const TwoWayTable& table) {
  // The rows and columns shown are those whose total of truncated cells is not 0: a code that
  // was counted only with cells below 1.0, or only in cases the condition rejected, is left out
  // with its rule, and an empty column does not lengthen the rules.
  const bool labelled = table.row.has_labels || table.column.has_labels;
  const int shown_columns = static_cast<int>(table.columns.size());
  put_text(out, "\t");
  for (const int j : table.columns) {
    if (table.column_labels[j])
      put_left(out, upper_case(*table.column_labels[j]), 8);
    else
      std::fprintf(out, labelled ? "%8d" : "|%4d   ", j);
  }
  put_text(out, "\n");
  print_rule(out, shown_columns);

  for (const int i : table.rows) {
    if (table.row_labels[i]) {
      put_text(out, "\n");
      put_left(out, upper_case(*table.row_labels[i]), 8);
    } else {
      std::fprintf(out, "\n%8d", i);
    }
    for (const int j : table.columns) {
      put_text(out, "|");
      if (table.exact)
        put_number(out, 0, table.exact->sums[i * kTwoWayCodes + j], table.exact->places, 4, 0,
                   false);
      else
        std::fprintf(out, "%4.0f", table.cells[i][j]);
      put_text(out, "   ");
    }
    std::fprintf(out, "| %s\n\t", decimal_text(table.row_totals[i], 0).c_str());
    for (const int j : table.columns)
      std::fprintf(out, "|%6.2f ", static_cast<double>(table.column_percentages[i][j]));
    put_text(out, "|\n");
    print_rule(out, shown_columns);
  }

  put_text(out, "\n\t");
  for (const int j : table.columns)
    std::fprintf(out, " %4s   ", decimal_text(table.column_totals[j], 0).c_str());
  std::fprintf(out, "| %s CASES\n\n", decimal_text(table.grand_total, 0).c_str());
}

void print_out_of_range_note(FILE* out, FILE* err, int64_t cases, int last_code,
                             bool option_mode) {
  if (cases == 0) return;
  std::fflush(out);
  std::fprintf(err,
               option_mode ? "keldo: note: %lld cases with codes outside 0 to %d were not counted\n"
                           : "\n%lld CASES WITH CODES OUTSIDE 0 TO %d WERE NOT COUNTED\n",
               static_cast<long long>(cases), last_code);
}

}  // namespace keldo
