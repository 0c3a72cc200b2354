/*
 * Writes the parts of a table's worksheet from top to bottom, moving the sheet's current row as it
 * goes, so the order of the calls is the order on the page. One-way tables take a line for each
 * code; two-way tables take a block of lines for each row code, one line per measure. Both add
 * columns or lines for weights, rounded sums and margins of error only when the table has them.
 * Values without a number are passed on as NaN, which the sheet turns into empty cells.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "xlsx_book.h"

namespace keldo::xlsx {

namespace {

// Whether a table with a weight field has an exact sum that a double would round: its
// weighted counts are then given as text, with the rounded number beside them.
bool needs_rounded(const CodeTable& table) {
  // Negative places mean there are no exact sums to look at.
  if (table.weight_places < 0) return false;
  const auto rounds = [&](WeightSum exact) {
    return !double_keeps(decimal_text(exact, table.weight_places));
  };
  // The total, the margins and the cells are all tested, since one sum too long is enough to add
  // the rounded figures throughout the table. With 3 places, 1234567890123.456 has 16 significant
  // digits and counts as rounded; 1234567890123.000 has 13 and does not.
  if (rounds(table.exact_total)) return true;
  for (const std::vector<CodeCount>* codes : {&table.rows, &table.columns})
    for (const CodeCount& c : *codes)
      if (rounds(c.exact)) return true;
  for (const WeightSum exact : table.exact_sums)
    if (rounds(exact)) return true;
  return false;
}

}  // namespace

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
  // Tested first, because a report with weights can still hold an unweighted table.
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
  // Leaves an empty row between the heading and the grid.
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
  // A negative number means the count does not apply and its line is left out; 0 is still shown.
  if (table.other_record_types >= 0)
    sheet->named_count("Other record types", table.other_record_types);
}

// The headings and the `line` lambda choose their columns by the same conditions in the same
// order. A column added to one must be added to the other at the same place, or the numbers slide
// under the wrong headings.
void one_way(Sheet* sheet, const CodeTable& table) {
  Book& book = *sheet->book;
  const bool rounded = needs_rounded(table);
  std::vector<std::string> head = {"Code", "Label", "Count"};
  // With replicate weights, the margins of error beside the weighted counts and the shares.
  const TableErrors* errors = table.errors.get();
  if (table.weighted) head.push_back("Weighted");
  if (rounded) head.push_back("Weighted, rounded");
  if (errors != nullptr) head.push_back("Weighted MOE");
  head.push_back("Percent");
  if (errors != nullptr) head.push_back("Percent MOE");
  head.push_back("Cumulative percent");
  for (size_t j = 0; j < head.size(); ++j)
    sheet->text(static_cast<lxw_col_t>(j), head[j], book.header);
  sheet->next();
  // The row is already past the headings, so they and everything above them stay in view; the 0
  // leaves the columns free to scroll.
  library().worksheet_freeze_panes(sheet->sheet, sheet->row, 0);
  sheet->width(0, 0, kCodeWidth);
  sheet->width(1, 1, kLabelWidth);
  sheet->width(2, static_cast<lxw_col_t>(head.size() - 1), kNumberWidth);
  // Writes the numbers from column 2 on; `bold` also marks the Total line, which takes its margin
  // of error from the table and has no cumulative percent.
  const auto line = [&](const CodeCount& c, bool bold) {
    lxw_col_t j = 2;
    sheet->count(j++, c.cases, bold);
    if (table.weighted) sheet->weighted(j++, table, c.weighted, c.exact, bold);
    if (rounded) sheet->rounded(j++, table, c.exact, bold);
    // The lookup can give null for a code without errors, and its margins are then left blank.
    const CodeErrors* e = errors == nullptr || bold ? nullptr : code_errors(errors->rows, c.code);
    if (errors != nullptr)
      sheet->number(j++, bold ? errors->total.moe : e ? e->weighted.moe : kNoNumber,
                    book.weighted[bold]);
    sheet->percent(j++, c.valid_percent, bold);  // blank for a missing code shown
    if (errors != nullptr) sheet->percent(j++, e ? e->percent.moe : kNoNumber, bold);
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
  // The total's share of itself is 100, or no number when the total is 0, which leaves the cell
  // empty.
  total.valid_percent = share(table.weighted_total, table.weighted_total);
  sheet->text(0, "Total", book.text[1]);
  line(total, true);
}

// The lines of each row of a two-way table, in this order.
enum class Measure {
  // These values index kNames in two_way, so the two lists must keep the same order. Which lines
  // appear, and in what sequence, is decided by `measures` there.
  kCount,
  kWeighted,
  kRounded,
  kRowPercent,
  kColumnPercent,
  kTotalPercent,
  // With replicate weights, each estimate's margin of error on a line after it.
  kWeightedMoe,
  kRowPercentMoe,
  kColumnPercentMoe,
  kTotalPercentMoe
};

// Lays out a grid with the code, label and measure name in columns 0 to 2, the column codes from 3
// and the total last. `block` writes the lines of one row code; it is called for each row and once
// more for the Total row.
void two_way(Sheet* sheet, const CodeTable& table, bool freeze) {
  Book& book = *sheet->book;
  const TableErrors* errors = table.errors.get();
  // With weights and margins of error but no rounded sums this becomes Count, Weighted, Weighted
  // MOE, Row %, Row % MOE, Column %, Column % MOE, Total %, Total % MOE.
  std::vector<Measure> measures = {Measure::kCount};
  if (table.weighted) measures.push_back(Measure::kWeighted);
  if (needs_rounded(table)) measures.push_back(Measure::kRounded);
  if (errors != nullptr) measures.push_back(Measure::kWeightedMoe);
  for (const Measure m : {Measure::kRowPercent, Measure::kColumnPercent, Measure::kTotalPercent}) {
    measures.push_back(m);
    if (errors != nullptr)
      measures.push_back(m == Measure::kRowPercent      ? Measure::kRowPercentMoe
                         : m == Measure::kColumnPercent ? Measure::kColumnPercentMoe
                                                        : Measure::kTotalPercentMoe);
  }
  // With 4 column codes they stand in columns 3 to 6 and the total in column 7.
  const auto column_of = [](size_t j) { return static_cast<lxw_col_t>(3 + j); };
  const lxw_col_t total_column = column_of(table.columns.size());
  sheet->text(0, "Rows: " + table.row.name, book.label);
  sheet->text(3, "Columns: " + table.column->name, book.label);
  sheet->next();
  sheet->text(0, "Code", book.header);
  sheet->text(1, "Label", book.header);
  // Empty text with a format still writes a blank cell, which carries the header's border across
  // this column.
  sheet->text(2, "", book.header);
  for (size_t j = 0; j < table.columns.size(); ++j)
    sheet->text(column_of(j), std::to_string(table.columns[j].code), book.header);
  sheet->text(total_column, "Total", book.header);
  sheet->next();
  for (size_t j = 0; j < table.columns.size(); ++j)
    if (table.columns[j].label != nullptr)
      sheet->text(column_of(j), *table.columns[j].label, book.text[1]);
  sheet->next();
  // Keeps the codes and labels above and the three describing columns at the left in view.
  if (freeze) library().worksheet_freeze_panes(sheet->sheet, sheet->row, 3);
  sheet->width(0, 0, kCodeWidth);
  sheet->width(1, 1, kLabelWidth);
  sheet->width(2, total_column, kNumberWidth);
  // `cells` has an entry for each table column, null where the row has no cell there; `margin`
  // gives the row's own totals.
  const auto block = [&](const CodeCount& margin, const std::vector<const CellCount*>& cells,
                         bool is_total) {
    for (size_t m = 0; m < measures.size(); ++m) {
      const Measure measure = measures[m];
      // The code and label stand only on the block's first line.
      if (m == 0) {
        sheet->text(0, is_total ? "Total" : std::to_string(margin.code), book.text[is_total]);
        if (margin.label != nullptr) sheet->text(1, *margin.label, book.text[0]);
      }
      static constexpr const char* kNames[] = {
          "Count",   "Weighted",         "Weighted, rounded", "Row %",
          "Column %", "Total %",         "Weighted MOE",      "Row % MOE",
          "Column % MOE", "Total % MOE"};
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
        // The Total column takes the margin and an existing cell its own counts. In the Total row,
        // where the cells are null, the column's totals are used. An absent cell in an ordinary
        // row matches none of these and keeps its zeros.
        if (in_total) {
          w = margin.weighted, exact = margin.exact, n = margin.cases;
        } else if (cell != nullptr) {
          w = cell->weighted, exact = exact_of(table, *cell), n = cell->cases;
        } else if (is_total) {
          w = column->weighted, exact = column->exact, n = column->cases;
        }
        const lxw_col_t at = column_of(j);
        // The errors of the estimate: a cell's, a column's in the Total row, a row's in the
        // Total column, the table's in both.
        const CellErrors* cell_error =
            errors && cell ? cell_errors(*errors, cell->row, cell->column) : nullptr;
        // Set only in one of the two totals, not where they meet; there the table's own error is
        // used.
        const CodeErrors* code_error =
            errors == nullptr           ? nullptr
            : in_total && !is_total     ? code_errors(errors->rows, margin.code)
            : !in_total && is_total     ? code_errors(errors->columns, column->code)
                                        : nullptr;
        const auto moe = [](const Estimate* e) { return e ? e->moe : kNoNumber; };
        switch (measure) {
          case Measure::kWeightedMoe:
            sheet->number(at,
                          cell_error   ? cell_error->weighted.moe
                          : code_error ? code_error->weighted.moe
                          : in_total && is_total ? errors->total.moe
                                                 : kNoNumber,
                          book.weighted[bold]);
            break;
          // In the Total row a column's row percent is its share of the whole table, so the
          // column's percent error applies. In the Total column the row percent is a row's share
          // of itself, which has no margin to show.
          case Measure::kRowPercentMoe:
            sheet->percent(at,
                           cell_error ? cell_error->row_percent.moe
                           : is_total && code_error ? moe(&code_error->percent)
                                                    : kNoNumber,
                           bold);
            break;
          // The mirror of the row percent: here the Total column has the margin, a row's share of
          // the whole table, and the Total row stays blank.
          case Measure::kColumnPercentMoe:
            sheet->percent(at,
                           cell_error ? cell_error->column_percent.moe
                           : in_total && code_error ? moe(&code_error->percent)
                                                    : kNoNumber,
                           bold);
            break;
          case Measure::kTotalPercentMoe:
            sheet->percent(at, cell_error ? cell_error->percent.moe
                               : code_error ? moe(&code_error->percent)
                                            : kNoNumber,
                           bold);
            break;
          case Measure::kCount: sheet->count(at, n, bold); break;
          case Measure::kWeighted: sheet->weighted(at, table, w, exact, bold); break;
          case Measure::kRounded: sheet->rounded(at, table, exact, bold); break;
          // For a weighted cell of 30 in a row of 120, a column of 60 and a table of 300, the
          // three shares are 25, 50 and 10 percent. In the Total row the margin is the table's
          // total.
          case Measure::kRowPercent: sheet->percent(at, share(w, margin.weighted), bold); break;
          case Measure::kColumnPercent:
            // The Total column has no column of its own to divide by, so the table's total stands
            // in.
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
    // Without this, a row would show the previous row's cells where it has none.
    std::fill(cells.begin(), cells.end(), nullptr);
    // Moves only forward, so a row's cells must follow the order of table.columns, and their codes
    // must be among them. With columns 1, 2 and 5 and cells at 2 and 5, j stops at 1 and then 2,
    // and entry 0 stays null.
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
  // The last row's cells must go, or the Total row would show them instead of the columns' totals.
  std::fill(cells.begin(), cells.end(), nullptr);
  block(all, cells, true);
}

void statistics(Sheet* sheet, const TableStatistics& s) {
  Book& book = *sheet->book;
  sheet->next();
  // Without degrees of freedom the tests are replaced by one line; the expected counts below have
  // their own condition and may still follow.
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
      // No fixed format for p, so 0.00001 is not shown as 0.0000.
      sheet->number(3, p, nullptr);
      sheet->next();
    };
    test("Pearson chi-square", s.chi_square, s.chi_square_p);
    test("Likelihood-ratio chi-square", s.likelihood_ratio, s.likelihood_ratio_p);
    // A measure of strength rather than a test, so its df and p columns stay empty.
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
  // Negative when no normalising took place, and the line is then left out.
  if (s.normalised_to >= 0) sheet->named_count("Weights normalised to", s.normalised_to);
}

// The design-based tests of replicate weights, under the statistics.
void design_tests(Sheet* sheet, const RaoScottTest& t) {
  Book& book = *sheet->book;
  if (!t.defined) return sheet->named_text("Design-based tests", "none for this table");
  // df is text here because the F test has two of them in one cell.
  const auto test = [&](const char* name, double value, std::string df, double p) {
    sheet->text(0, name, book.label);
    sheet->number(1, value, book.statistic);
    sheet->text(2, df, book.text[0]);
    sheet->number(3, p, nullptr);
    sheet->next();
  };
  test("Rao-Scott chi-square", t.chi_square, std::to_string(t.chi_square_df), t.chi_square_p);
  char df[64];
  // Numerator first: 2.7 and 216 give "2.70, 216.00".
  std::snprintf(df, sizeof df, "%.2f, %.2f", t.f_numerator_df, t.f_denominator_df);
  test("Rao-Scott F", t.f, df, t.f_p);
}


}  // namespace keldo::xlsx
