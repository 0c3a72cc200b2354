/*
 * Turns a grid of full-sample and replicate sums into estimates with standard errors, margins of
 * error and confidence intervals. table_estimates first adds the cells into Margins, then passes
 * each cell or margin, with its replicates, to total_estimate or share_estimate. Both take
 * deviations from the full sample, square and add them in squared_spread, scale the sum by the
 * design's factor and finish in make_estimate. The factor and z come from replicate_spread, which
 * has to run first. Nothing is kept between calls.
 */
#include "replicate_estimates.h"

#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <cstdint>
#include <limits>

namespace keldo {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// a - b, exact whenever the difference fits in 128 bits (the sums are added modulo 2^128).
WeightSum difference(WeightSum a, WeightSum b) {
  // The subtraction is unsigned because signed overflow is undefined while unsigned arithmetic
  // wraps. The cast back restores the sign: 90 - 100 wraps to 2^128 - 10 and reads as -10.
  return static_cast<WeightSum>(static_cast<WeightUnits>(a) - static_cast<WeightUnits>(b));
}

// A product of two factors within 64 bits is at most 2^126 in size, so share_deviations can
// subtract one such product from another in 128 bits without overflow.
bool fits_64(WeightSum x) { return x >= INT64_MIN && x <= INT64_MAX; }

// The sum of squared deviations, around 0 (the full sample) or around their mean.
long double squared_spread(const long double* deviations, int count, bool centre_on_mean) {
  long double centre = 0;
  // The inputs are already deviations from the full sample, so taking away their mean leaves each
  // replicate's deviation from the replicates' mean. The count must be above 0 here, since it
  // divides.
  if (centre_on_mean) {
    for (int r = 0; r < count; ++r) centre += deviations[r];
    centre /= count;
  }
  long double sum = 0;
  for (int r = 0; r < count; ++r) {
    const long double d = deviations[r] - centre;
    sum += d * d;
  }
  return sum;
}

// Takes the value in output units and the variance in their square. The margin and the interval
// are built from the doubles already stored in `e`; the interval is symmetric and is not cut at 0
// or at 100 percent.
Estimate make_estimate(long double value, long double variance, const ReplicateSpread& spread) {
  Estimate e;
  e.value = static_cast<double>(value);
  e.se = static_cast<double>(std::sqrt(variance));
  e.moe = spread.z * e.se;
  e.cv = value == 0 ? kNaN : static_cast<double>(e.se / std::fabs(value));
  e.low = e.value - e.moe;
  e.high = e.value + e.moe;
  return e;
}

// Sums of cells by row, by column and in all, full sample and replicates, added modulo 2^128
// like the counts' own sums.
struct Margins {
  // The replicate vectors are flat, R entries to a row or column: replicate r of row i is at i * R
  // + r. One row's replicates thus lie side by side, and as_sums can hand them out as one span.
  std::vector<WeightUnits> row_full, row_replicate, column_full, column_replicate;
  WeightUnits total_full = 0;
  std::vector<WeightUnits> total_replicate;
  std::vector<WeightUnits> valid_replicate;
  WeightUnits valid_full = 0;
};

Margins margins_of(const ReplicateGrid& grid) {
  const size_t R = static_cast<size_t>(grid.replicates);
  Margins m;
  m.row_full.assign(grid.rows, 0);
  m.row_replicate.assign(grid.rows * R, 0);
  m.column_full.assign(grid.columns, 0);
  m.column_replicate.assign(grid.columns * R, 0);
  m.total_replicate.assign(R, 0);
  m.valid_replicate.assign(R, 0);
  for (int i = 0; i < grid.rows; ++i) {
    const bool valid = grid.valid_rows.empty() || grid.valid_rows[i];
    for (int j = 0; j < grid.columns; ++j) {
      const size_t cell = static_cast<size_t>(i) * grid.columns + j;
      // Added as unsigned so that a partial sum may wrap harmlessly; the result is right whenever
      // the final sum fits.
      const auto full = static_cast<WeightUnits>(grid.full[cell]);
      m.row_full[i] += full;
      m.column_full[j] += full;
      m.total_full += full;
      if (valid) m.valid_full += full;
      const WeightSum* reps = grid.replicate.data() + cell * R;
      for (size_t r = 0; r < R; ++r) {
        const auto units = static_cast<WeightUnits>(reps[r]);
        m.row_replicate[i * R + r] += units;
        m.column_replicate[j * R + r] += units;
        m.total_replicate[r] += units;
        if (valid) m.valid_replicate[r] += units;
      }
    }
  }
  return m;
}

// The span borrows from `units`, so the vector must outlive it and must not be resized meanwhile.
// Reading an unsigned integer through its signed counterpart is allowed by the aliasing rules.
std::span<const WeightSum> as_sums(const std::vector<WeightUnits>& units, size_t first,
                                   size_t count) {
  // WeightUnits and WeightSum share their representation; the sums are read as signed.
  return {reinterpret_cast<const WeightSum*>(units.data() + first), count};
}

}  // namespace

const char* replicate_method_name(const ReplicateDesign& design) {
  switch (design.method) {
    case ReplicateMethod::kSdr: return "sdr";
    case ReplicateMethod::kJk1: return "jk1";
    case ReplicateMethod::kBrr: return "brr";
    case ReplicateMethod::kFay: return "fay";
    case ReplicateMethod::kBootstrap: return "bootstrap";
  }
  return "sdr";
}

long double variance_factor(const ReplicateDesign& design, int replicates) {
  // A given scale wins over every method, and fay_rho is then not read.
  if (design.scale) return *design.scale;
  // R is floating so that 4 / R does not truncate: 4 / 80 is 0.05, where integer division would
  // give 0.
  const long double R = replicates;
  switch (design.method) {
    case ReplicateMethod::kSdr: return 4 / R;
    case ReplicateMethod::kJk1: return (R - 1) / R;
    case ReplicateMethod::kBrr: return 1 / R;
    case ReplicateMethod::kFay: {
      // With rho 0.5 and R 16, keep is 0.5 and the factor 1 / (16 x 0.25) = 0.25, four times that
      // of brr. A rho of 1 would make the divisor 0.
      const long double keep = 1 - static_cast<long double>(design.fay_rho);
      return 1 / (R * keep * keep);
    }
    case ReplicateMethod::kBootstrap: return 1 / (R - 1);
  }
  return 0;
}

double confidence_z(double confidence) {
  // A two-sided interval leaves half of the remaining probability in each tail: 90 percent gives
  // 0.5 + 0.45 = 0.95, so 5 percent lies above z. The confidence must stay under 100, where the
  // quantile is infinite.
  return boost::math::quantile(boost::math::normal_distribution<double>(),
                               0.5 + confidence / 200);
}

ReplicateSpread replicate_spread(const ReplicateDesign& design, int replicates) {
  ReplicateSpread spread;
  spread.replicates = replicates;
  spread.factor = variance_factor(design, replicates);
  spread.centre_on_mean = design.centre_on_mean;
  spread.z = confidence_z(design.confidence);
  return spread;
}

Estimate undefined_estimate() { return {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}; }

Estimate total_estimate(WeightSum full, std::span<const WeightSum> replicates, int places,
                        const ReplicateSpread& spread) {
  std::vector<long double> deviations(replicates.size());
  for (size_t r = 0; r < replicates.size(); ++r)
    deviations[r] = static_cast<long double>(difference(replicates[r], full));
  const long double unit = std::pow(10.0L, places);
  // The sum is in squared units of 10^-places, hence the division by unit twice below. With full
  // 100, replicates 110, 90, 100, 104, places 2 and factor 1/4, the sum 216 becomes 54 and then
  // 0.0054, a standard error of about 0.0735.
  const long double spread_units =
      squared_spread(deviations.data(), static_cast<int>(deviations.size()),
                     spread.centre_on_mean);
  return make_estimate(static_cast<long double>(full) / unit,
                       spread.factor * spread_units / (unit * unit), spread);
}

bool share_deviations(WeightSum part, std::span<const WeightSum> part_replicates,
                      WeightSum whole, std::span<const WeightSum> whole_replicates,
                      long double* deviations) {
  if (whole == 0) return false;
  for (const WeightSum w : whole_replicates)
    if (w == 0) return false;
  // whole_replicates needs at least as many entries as part_replicates, and `deviations` room for
  // as many.
  for (size_t r = 0; r < part_replicates.size(); ++r) {
    // part_r / whole_r - part / whole = (dp x whole - part x dw) / (whole x whole_r), with the
    // deviations dp and dw exact: the numerator is exact too while every factor fits in 64
    // bits, which the sums of any real survey do by far.
    const WeightSum dp = difference(part_replicates[r], part);
    const WeightSum dw = difference(whole_replicates[r], whole);
    long double numerator;
    // Wider factors could overflow the 128-bit products, so they are multiplied as long double, at
    // the price of rounding before the subtraction.
    if (fits_64(dp) && fits_64(dw) && fits_64(part) && fits_64(whole))
      numerator = static_cast<long double>(dp * whole - part * dw);
    else
      numerator = static_cast<long double>(dp) * static_cast<long double>(whole) -
                  static_cast<long double>(part) * static_cast<long double>(dw);
    deviations[r] = numerator / (static_cast<long double>(whole) *
                                 static_cast<long double>(whole_replicates[r]));
  }
  return true;
}

Estimate share_estimate(WeightSum part, std::span<const WeightSum> part_replicates,
                        WeightSum whole, std::span<const WeightSum> whole_replicates,
                        const ReplicateSpread& spread) {
  std::vector<long double> deviations(part_replicates.size());
  if (!share_deviations(part, part_replicates, whole, whole_replicates, deviations.data()))
    return undefined_estimate();
  const long double spread_fraction =
      squared_spread(deviations.data(), static_cast<int>(deviations.size()),
                     spread.centre_on_mean);
  const long double value =
      static_cast<long double>(part) / static_cast<long double>(whole) * 100;
  // The deviations are fractions, so the variance takes 100 twice to reach squared percentage
  // points.
  return make_estimate(value, spread.factor * spread_fraction * 100 * 100, spread);
}

TableEstimates table_estimates(const ReplicateGrid& grid, const ReplicateSpread& spread) {
  const size_t R = static_cast<size_t>(grid.replicates);
  const size_t cells = static_cast<size_t>(grid.rows) * grid.columns;
  // The margin spans below point into `m`, so it must live, unchanged, until the last estimate is
  // made.
  const Margins m = margins_of(grid);
  const auto total = static_cast<WeightSum>(m.total_full);
  const std::span<const WeightSum> total_reps = as_sums(m.total_replicate, 0, R);
  TableEstimates t;
  t.total = total_estimate(total, total_reps, grid.places, spread);
  t.count.reserve(cells);
  t.percent.reserve(cells);
  for (size_t c = 0; c < cells; ++c) {
    const std::span<const WeightSum> reps(grid.replicate.data() + c * R, R);
    t.count.push_back(total_estimate(grid.full[c], reps, grid.places, spread));
    t.percent.push_back(share_estimate(grid.full[c], reps, total, total_reps, spread));
  }
  // A one-way grid has one column, so row i is cell i. The early return leaves the row and column
  // vectors empty.
  if (!grid.two_way) {
    const auto valid = static_cast<WeightSum>(m.valid_full);
    const std::span<const WeightSum> valid_reps = as_sums(m.valid_replicate, 0, R);
    for (int i = 0; i < grid.rows; ++i) {
      const size_t c = static_cast<size_t>(i) * grid.columns;
      const std::span<const WeightSum> reps(grid.replicate.data() + c * R, R);
      // A row outside the valid whole still gets an entry, so that valid_percent[i] stays in step
      // with grid row i.
      const bool counted = grid.valid_rows.empty() || grid.valid_rows[i];
      t.valid_percent.push_back(counted
                                    ? share_estimate(grid.full[c], reps, valid, valid_reps, spread)
                                    : undefined_estimate());
    }
    return t;
  }
  for (int i = 0; i < grid.rows; ++i) {
    const auto row = static_cast<WeightSum>(m.row_full[i]);
    const std::span<const WeightSum> row_reps = as_sums(m.row_replicate, i * R, R);
    t.row_total.push_back(total_estimate(row, row_reps, grid.places, spread));
    t.row_total_percent.push_back(share_estimate(row, row_reps, total, total_reps, spread));
  }
  for (int j = 0; j < grid.columns; ++j) {
    const auto column = static_cast<WeightSum>(m.column_full[j]);
    const std::span<const WeightSum> column_reps = as_sums(m.column_replicate, j * R, R);
    t.column_total.push_back(total_estimate(column, column_reps, grid.places, spread));
    t.column_total_percent.push_back(
        share_estimate(column, column_reps, total, total_reps, spread));
  }
  // Pushed by row, then column, so entry c of both vectors belongs to cell c.
  for (int i = 0; i < grid.rows; ++i)
    for (int j = 0; j < grid.columns; ++j) {
      const size_t c = static_cast<size_t>(i) * grid.columns + j;
      const std::span<const WeightSum> reps(grid.replicate.data() + c * R, R);
      t.row_percent.push_back(share_estimate(grid.full[c], reps,
                                             static_cast<WeightSum>(m.row_full[i]),
                                             as_sums(m.row_replicate, i * R, R), spread));
      t.column_percent.push_back(share_estimate(grid.full[c], reps,
                                                static_cast<WeightSum>(m.column_full[j]),
                                                as_sums(m.column_replicate, j * R, R), spread));
    }
  return t;
}

}  // namespace keldo
