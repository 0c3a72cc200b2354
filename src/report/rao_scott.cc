/*
 * Tests the independence of a table's rows and columns, correcting Pearson's statistic by how much
 * the shares vary between replicates. The grid's sums become shares and deviations, these are
 * projected on the interaction contrasts, and two traces of the resulting matrix scale the
 * statistic and set the degrees of freedom. Each early return hands back a result whose `defined`
 * is still false.
 */
#include "rao_scott.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <cmath>
#include <vector>

namespace keldo {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;

// An orthonormal basis of the vectors of n entries that sum to 0 (Helmert's contrasts): column
// k - 1 is the mean of the first k entries against entry k.
MatrixXd contrasts(int n) {
  // For n = 3 the columns are (1, -1, 0) / sqrt(2) and (1, 1, -2) / sqrt(6): each sums to 0, has
  // length 1 and is orthogonal to the other.
  MatrixXd q = MatrixXd::Zero(n, n - 1);
  for (int k = 1; k < n; ++k) {
    const double norm = std::sqrt(static_cast<double>(k) * (k + 1));
    for (int i = 0; i < k; ++i) q(i, k - 1) = 1 / norm;
    q(k, k - 1) = -k / norm;
  }
  return q;
}

}  // namespace

RaoScottTest rao_scott_test(const ReplicateGrid& grid, const ReplicateSpread& spread,
                            int64_t cases, double design_df) {
  RaoScottTest test;
  const int rows = grid.rows, columns = grid.columns;
  // Widened before multiplying, so that a large grid cannot overflow int ahead of the limit check.
  const int64_t cells = int64_t{rows} * columns;
  if (!grid.two_way || rows < 2 || columns < 2 || cells > kMaxRaoScottCells) return test;
  const size_t R = static_cast<size_t>(grid.replicates);

  WeightUnits total = 0;
  std::vector<WeightUnits> total_reps(R, 0);
  for (size_t c = 0; c < static_cast<size_t>(cells); ++c) {
    total += static_cast<WeightUnits>(grid.full[c]);
    for (size_t r = 0; r < R; ++r)
      total_reps[r] += static_cast<WeightUnits>(grid.replicate[c * R + r]);
  }
  std::vector<WeightSum> total_sums(R);
  for (size_t r = 0; r < R; ++r) total_sums[r] = static_cast<WeightSum>(total_reps[r]);

  // The cells' shares and, column r of `deviations`, replicate r's deviations from them.
  Eigen::VectorXd p(cells);
  MatrixXd deviations(cells, static_cast<Index>(R));
  std::vector<long double> row(R);
  for (Index c = 0; c < cells; ++c) {
    const WeightSum full = grid.full[c];
    // The replicates of a cell lie side by side, R to a cell, so cell c starts at c * R.
    const std::span<const WeightSum> reps(grid.replicate.data() + c * R, R);
    if (!share_deviations(full, reps, static_cast<WeightSum>(total), total_sums, row.data()))
      return test;
    long double centre = 0;
    // The deviations are taken from the full sample's share; subtracting their mean turns them
    // into deviations from the replicates' mean.
    if (spread.centre_on_mean) {
      for (const long double d : row) centre += d;
      centre /= static_cast<long double>(R);
    }
    for (size_t r = 0; r < R; ++r)
      deviations(c, static_cast<Index>(r)) = static_cast<double>(row[r] - centre);
    p(c) = static_cast<double>(static_cast<long double>(full) /
                               static_cast<long double>(static_cast<WeightSum>(total)));
  }

  // Cells run along the rows, while Eigen stores by column unless told otherwise; without RowMajor
  // the shares would land in the wrong cells.
  const MatrixXd shares = p.reshaped<Eigen::RowMajor>(rows, columns);
  const Eigen::VectorXd row_shares = shares.rowwise().sum();
  const Eigen::RowVectorXd column_shares = shares.colwise().sum();
  // An empty row or column would make an expected share 0 and the division below meaningless.
  if ((row_shares.array() <= 0).any() || (column_shares.array() <= 0).any()) return test;
  const double n = static_cast<double>(cases);
  double pearson = 0;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) {
      // Shares 0.3, 0.2 / 0.1, 0.4 have expected shares 0.2, 0.3 / 0.2, 0.3, and the sum is
      // 0.1667; with 100 cases the statistic is 16.67.
      const double expected = row_shares(i) * column_shares(j);
      const double gap = shares(i, j) - expected;
      pearson += gap * gap / expected;
    }
  pearson *= n;

  // Any basis of the interaction contrasts gives the same traces; this one is the products of
  // the rows' and the columns' contrasts, in the grid's order.
  const MatrixXd row_contrasts = contrasts(rows), column_contrasts = contrasts(columns);
  const Index q = Index{rows - 1} * (columns - 1);
  MatrixXd basis(cells, q);
  for (int a = 0; a < rows - 1; ++a)
    for (int b = 0; b < columns - 1; ++b)
      for (int i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j)
          basis(Index{i} * columns + j, Index{a} * (columns - 1) + b) =
              row_contrasts(i, a) * column_contrasts(j, b);
  // D^-1 C, an empty cell's row 0.
  MatrixXd scaled = basis;
  for (Index c = 0; c < cells; ++c) scaled.row(c) *= p(c) > 0 ? 1 / p(c) : 0.0;
  const MatrixXd denominator = basis.transpose() * scaled / n;
  // Projecting the deviations first gives a q by R matrix, so the covariance of all cells, cells
  // by cells in size, is never formed.
  const MatrixXd projected = scaled.transpose() * deviations;
  const MatrixXd numerator =
      static_cast<double>(spread.factor) * (projected * projected.transpose());
  // Fails when the matrix is not positive definite, which leaves the test undefined.
  const Eigen::LLT<MatrixXd> cholesky(denominator);
  if (cholesky.info() != Eigen::Success) return test;
  const MatrixXd delta = cholesky.solve(numerator);
  const double trace = delta.trace();
  // The trace of delta times itself, without computing the whole product.
  const double square_trace = (delta.array() * delta.transpose().array()).sum();
  // Written as negations so that NaN is turned away as well as 0 and negative values.
  if (!(trace > 0) || !(square_trace > 0)) return test;

  test.defined = true;
  test.pearson = pearson;
  test.delta_trace = trace;
  test.delta_square_trace = square_trace;
  test.chi_square_df = static_cast<int>(q);
  test.chi_square = pearson * static_cast<double>(q) / trace;
  // The complement asks for the upper tail directly, which keeps digits of a very small p that 1 -
  // cdf would lose.
  test.chi_square_p = boost::math::cdf(boost::math::complement(
      boost::math::chi_squared_distribution<double>(static_cast<double>(q)), test.chi_square));
  test.f = pearson / trace;
  // With design effects 2 and 1 the traces are 3 and 5, so this is 9 / 5 = 1.8 instead of 2; equal
  // effects give exactly q.
  test.f_numerator_df = trace * trace / square_trace;
  test.f_denominator_df = test.f_numerator_df * design_df;
  test.f_p = boost::math::cdf(boost::math::complement(
      boost::math::fisher_f_distribution<double>(test.f_numerator_df, test.f_denominator_df),
      test.f));
  return test;
}

}  // namespace keldo
