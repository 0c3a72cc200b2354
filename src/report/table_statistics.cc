#include "report_model.h"

#include <algorithm>
#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace keldo {

namespace {

double chi_square_p(double value, int64_t df) {
  return boost::math::gamma_q(static_cast<double>(df) / 2.0, std::max(0.0, value) / 2.0);
}

}  // namespace

TableStatistics two_way_statistics(const CodeTable& table) {
  // The statistics are worked out in the order of the codes, so that every order of a table's
  // rows and columns gives the same numbers.
  if (!table.row_positions.empty() || !table.column_positions.empty()) {
    CodeTable by_code = table;
    by_code.row_positions.clear();
    by_code.column_positions.clear();
    by_code.exact_sums.clear();  // the statistics do not read them
    const auto code_order = [](const CodeCount& a, const CodeCount& b) { return a.code < b.code; };
    std::sort(by_code.rows.begin(), by_code.rows.end(), code_order);
    std::sort(by_code.columns.begin(), by_code.columns.end(), code_order);
    std::sort(by_code.cells.begin(), by_code.cells.end(), [](const CellCount& a, const CellCount& b) {
      return std::tie(a.row, a.column) < std::tie(b.row, b.column);
    });
    return two_way_statistics(by_code);
  }
  TableStatistics s;
  s.from_weighted = table.weighted;
  // Weighted by a field, the weighted counts are scaled to the cases counted, so that the tests
  // see the sample's size rather than the population's, as normalised analytic weights do.
  double scale = 1;
  if (table.weight_places >= 0 && table.weighted_total != 0) {
    s.normalised_to = table.counted;
    scale = static_cast<double>(table.counted) / table.weighted_total;
  }
  const auto value = [&](double weighted, int64_t cases) {
    return table.weighted ? weighted * scale : static_cast<double>(cases);
  };
  if (table.cells.empty()) return s;
  // The rows and columns with a non-zero total, their codes in increasing order. (A weighted
  // total is 0 when every weight of its cases is, or when their weights cancel out.)
  std::vector<double> row_totals, column_totals;
  std::vector<int64_t> row_codes, column_codes;
  for (const CodeCount& r : table.rows) {
    if (value(r.weighted, r.cases) == 0) continue;
    row_totals.push_back(value(r.weighted, r.cases));
    row_codes.push_back(r.code);
  }
  for (const CodeCount& c : table.columns) {
    if (value(c.weighted, c.cases) == 0) continue;
    column_totals.push_back(value(c.weighted, c.cases));
    column_codes.push_back(c.code);
  }
  const double n = value(table.weighted_total, table.counted);
  const size_t rows = row_totals.size(), columns = column_totals.size();
  if (rows == 0 || columns == 0 || n == 0) return s;
  // The expected count of a cell is its row total times its column total over the whole: the
  // smallest is that of the smallest totals, and in each row the cells below 5 are those of the
  // smallest column totals.
  s.has_expected = true;
  std::vector<double> sorted_columns = column_totals;
  std::sort(sorted_columns.begin(), sorted_columns.end());
  const double min_row = *std::min_element(row_totals.begin(), row_totals.end());
  s.min_expected = min_row * sorted_columns.front() / n;
  for (const double r : row_totals) {
    const auto below = std::partition_point(sorted_columns.begin(), sorted_columns.end(),
                                            [&](double c) { return r * c / n < 5.0; });
    s.expected_below_5 += below - sorted_columns.begin();
  }
  if (rows < 2 || columns < 2) return s;
  s.has_df = true;
  s.df = static_cast<int64_t>(rows - 1) * static_cast<int64_t>(columns - 1);
  // The index of a code among the totals, or npos when its total is 0.
  const auto index_of = [](const std::vector<int64_t>& codes, int64_t code) {
    const auto at = std::lower_bound(codes.begin(), codes.end(), code);
    return at != codes.end() && *at == code ? static_cast<size_t>(at - codes.begin())
                                            : std::string::npos;
  };
  // Visits the cells that hold something, in the rows and columns counted, in row order:
  // visit(row index, column index, observed). They are walked twice, not kept: a wide table
  // holds many.
  const auto for_each_filled = [&](auto visit) {
    // The cells are in row order: their rows' places are found by walking the row codes.
    size_t row_at = 0;
    for (const CellCount& cell : table.cells) {
      while (row_at < row_codes.size() && row_codes[row_at] < cell.row) ++row_at;
      const size_t i = row_at < row_codes.size() && row_codes[row_at] == cell.row
                           ? row_at
                           : std::string::npos;
      const size_t j = index_of(column_codes, cell.column);
      const double observed = value(cell.weighted, cell.cases);
      if (i != std::string::npos && j != std::string::npos && observed != 0) visit(i, j, observed);
    }
  };
  double pearson = 0, likelihood = 0, expected_of_filled = 0;
  for_each_filled([&](size_t i, size_t j, double observed) {
    const double expected = row_totals[i] * column_totals[j] / n;
    pearson += (observed - expected) * (observed - expected) / expected;
    likelihood += observed * std::log(observed / expected);
    expected_of_filled += expected;
  });
  // An empty cell adds its expected count: all of them together, the whole less the cells
  // that hold cases, unless there are few enough to add one by one.
  if (static_cast<double>(rows) * static_cast<double>(columns) <= 4e6) {
    // The grid in order, each filled cell passed over: those before it are empty.
    size_t next_i = 0, next_j = 0;  // the first place of the grid not yet added
    const auto add_empty_before = [&](size_t i, size_t j) {
      for (; next_i < i || (next_i == i && next_j < j);) {
        pearson += row_totals[next_i] * column_totals[next_j] / n;
        if (++next_j == columns) next_j = 0, ++next_i;
      }
    };
    for_each_filled([&](size_t i, size_t j, double) {
      add_empty_before(i, j);
      if (++next_j == columns) next_j = 0, ++next_i;
    });
    add_empty_before(rows, 0);
  } else {
    pearson += std::max(0.0, n - expected_of_filled);
  }
  s.chi_square = pearson;
  s.likelihood_ratio = std::max(0.0, 2.0 * likelihood);
  s.chi_square_p = chi_square_p(s.chi_square, s.df);
  s.likelihood_ratio_p = chi_square_p(s.likelihood_ratio, s.df);
  const double smaller = static_cast<double>(std::min(rows, columns) - 1);
  s.cramers_v = std::sqrt(s.chi_square / (n * smaller));
  return s;
}

}  // namespace keldo
