// The design-based tests of independence of a two-way table weighted by replicate weights: the
// Rao-Scott corrections of Pearson's chi-square (Rao and Scott, 1981 and 1984).
//
// With p the cells' shares of the table (full sample) and V their covariance from the
// replicates (the factor times the sum of the outer products of the replicates' deviations of
// the shares), C a basis of the interaction contrasts (the cells' space orthogonal to the rows'
// and the columns' main effects) and D = diag(p), the generalized design effects are the
// eigenvalues of
//
//   Delta = (C' D^-1 C / n)^-1 (C' D^-1 V D^-1 C)
//
// and, with X2 Pearson's statistic of the full-sample shares taken as a table of n cases:
//
//   first order:  X2 (r-1)(c-1) / tr(Delta), against chi-square on (r-1)(c-1) degrees of freedom;
//   second order: F = X2 / tr(Delta) on d0 = tr(Delta)^2 / tr(Delta^2) and d0 x nu degrees of
//                 freedom, nu the design's degrees of freedom (R - 1 for R independent
//                 replicates).
//
// Both statistics and d0 are the same for any n: X2 and tr(Delta) are both proportional to it.
#ifndef KELDO_RAO_SCOTT_H_
#define KELDO_RAO_SCOTT_H_

#include <cstdint>

#include "replicate_estimates.h"

namespace keldo {

// The largest grid tested: its matrices grow as (rows x columns)^2.
constexpr int64_t kMaxRaoScottCells = 2500;

struct RaoScottTest {
  bool defined = false;  // false: fewer than 2 rows or columns, an empty row or column, a grid
                         // over kMaxRaoScottCells cells, or singular contrasts
  double pearson = 0;    // X2 of the full-sample shares as a table of `cases` cases
  double delta_trace = 0;          // tr(Delta): the mean design effect x (r-1)(c-1)
  double delta_square_trace = 0;   // tr(Delta^2)
  double chi_square = 0;           // first-order corrected
  int chi_square_df = 0;           // (r-1)(c-1)
  double chi_square_p = 0;
  double f = 0;                    // second-order corrected
  double f_numerator_df = 0;       // d0
  double f_denominator_df = 0;     // d0 x nu
  double f_p = 0;
};

// The tests of a two-way grid (grid.two_way) whose `cases` cases were counted (n above) with
// `design_df` the design's degrees of freedom (nu above). The cells' shares and their
// deviations come from the exact sums, as share_deviations makes them.
RaoScottTest rao_scott_test(const ReplicateGrid& grid, const ReplicateSpread& spread,
                            int64_t cases, double design_df);

}  // namespace keldo

#endif  // KELDO_RAO_SCOTT_H_
