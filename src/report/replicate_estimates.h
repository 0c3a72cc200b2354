// Standard errors from replicate weights. A table is counted once with the full-sample weight
// and once more with each of R replicate weights; every estimate of the table (a weighted count,
// a total, a share) is then recomputed within each replicate, and the spread of the R replicate
// estimates around the full-sample one (or around their own mean) gives its variance:
//
//   var = factor x sum over r of (estimate_r - centre)^2
//
// with the factor of the replication method (sdr 4/R, jk1 (R-1)/R, brr 1/R, Fay's 1/(R(1-rho)^2),
// bootstrap 1/(R-1)) or one given. A share's error is the spread of the share itself, each
// replicate's part over that replicate's whole: the ratio estimator's error, not the count's.
//
// The sums come in exact, in units of 10^-places (see weight_field.h). Each deviation from the
// full sample is taken between exact integers before anything is rounded: the replicates of a
// national file differ from the full sample in the fourth or fifth digit, and differences of
// rounded totals would lose those digits.
#ifndef KELDO_REPLICATE_ESTIMATES_H_
#define KELDO_REPLICATE_ESTIMATES_H_

#include <optional>
#include <span>
#include <vector>

#include "weight_field.h"

namespace keldo {

enum class ReplicateMethod { kSdr, kJk1, kBrr, kFay, kBootstrap };

constexpr double kDefaultConfidence = 90;  // percent, as the statistical agencies publish
constexpr double kLowestConfidence = 50;
constexpr double kHighestConfidence = 99.9;

// How the replicates give a variance, and the confidence of the margins of error.
struct ReplicateDesign {
  ReplicateMethod method = ReplicateMethod::kSdr;
  double fay_rho = 0;           // kFay: 0 <= rho < 1
  std::optional<double> scale;  // in place of the method's factor; > 0
  bool centre_on_mean = false;  // deviations from the replicates' mean, not the full sample
  double confidence = kDefaultConfidence;  // percent, kLowestConfidence..kHighestConfidence
};

// What every estimate of a table needs of the design: its factor and z, worked out once.
struct ReplicateSpread {
  int replicates = 0;  // R >= 1 (bootstrap: R >= 2)
  long double factor = 0;
  bool centre_on_mean = false;
  double z = 0;  // the normal quantile of (1 + confidence) / 2
};

// The method's name, as --replicate-method writes it ("sdr", "jk1", "brr", "fay", "bootstrap").
const char* replicate_method_name(const ReplicateDesign& design);

// The factor of `design` for R replicates: the scale when given, else the method's.
long double variance_factor(const ReplicateDesign& design, int replicates);

// z of a two-sided interval at `confidence` percent: 1.644853... at 90, 1.959963... at 95.
double confidence_z(double confidence);

ReplicateSpread replicate_spread(const ReplicateDesign& design, int replicates);

// An estimate with its error. A count or a total is in the weights' unit; a share in percent,
// its error in percentage points.
struct Estimate {
  double value = 0;  // the full-sample estimate
  double se = 0;     // standard error
  double moe = 0;    // margin of error: z x se
  double cv = 0;     // coefficient of variation: se / |value|; NaN when value is 0
  double low = 0;    // the confidence interval: value - moe ..
  double high = 0;   // .. value + moe
};

// An estimate that cannot be made (a share of an empty whole): every member NaN.
Estimate undefined_estimate();

// The estimate of a weighted count or total whose full-sample sum is `full` and whose sums
// under the replicate weights are `replicates` (spread.replicates of them), all in units of
// 10^-places.
Estimate total_estimate(WeightSum full, std::span<const WeightSum> replicates, int places,
                        const ReplicateSpread& spread);

// The estimate of the share part / whole, in percent, each replicate's share its part over its
// whole. Undefined when the full sample's whole or any replicate's is 0.
Estimate share_estimate(WeightSum part, std::span<const WeightSum> part_replicates,
                        WeightSum whole, std::span<const WeightSum> whole_replicates,
                        const ReplicateSpread& spread);

// The deviations of the share part / whole from the full sample's, each replicate's in
// deviations[r] as a fraction (not percent). False, with nothing written, when a whole is 0.
bool share_deviations(WeightSum part, std::span<const WeightSum> part_replicates,
                      WeightSum whole, std::span<const WeightSum> whole_replicates,
                      long double* deviations);

// The weighted sums of a table's grid: rows x columns cells (a one-way table has one column),
// by row, then column. Cell c's full-sample sum is full[c] and its replicate sums are
// replicate[c * replicates] .. replicate[c * replicates + replicates - 1].
struct ReplicateGrid {
  bool two_way = false;
  int rows = 0;
  int columns = 1;
  int replicates = 0;
  int places = 0;                   // the unit of every sum: 10^-places
  std::vector<WeightSum> full;      // rows x columns
  std::vector<WeightSum> replicate;  // rows x columns x replicates
  // One-way tables: the rows of the valid percentages' whole (codes not declared missing);
  // empty when every row is.
  std::vector<bool> valid_rows;
};

// Every estimate of a grid, each vector in the grid's order.
struct TableEstimates {
  std::vector<Estimate> count;           // each cell's weighted count
  std::vector<Estimate> percent;         // each cell's share of the table
  // Two-way tables only (empty otherwise): each cell's share of its row's and of its column's
  // total, and each row's and column's total with its share of the table.
  std::vector<Estimate> row_percent, column_percent;
  std::vector<Estimate> row_total, row_total_percent;
  std::vector<Estimate> column_total, column_total_percent;
  // One-way tables only: each row's share of the valid rows' total (a missing row's undefined).
  std::vector<Estimate> valid_percent;
  Estimate total;  // the table's
};

// The estimates of every number of `grid`; spread.replicates must be grid.replicates.
TableEstimates table_estimates(const ReplicateGrid& grid, const ReplicateSpread& spread);

}  // namespace keldo

#endif  // KELDO_REPLICATE_ESTIMATES_H_
