/*
 * Checks the estimates against figures worked out by hand or from separate sums, and the Rao-Scott
 * tests against relations that must hold between their own results. The early tests feed a few
 * sums straight into the functions for totals and shares; the later ones draw a whole grid from
 * random_grid and pass it through table_estimates or rao_scott_test. The factor and z they need
 * come from spread_of. Fixed seeds give the same grids on every run.
 */
#include "replicate_estimates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "rao_scott.h"
#include "weight_field.h"

namespace keldo {
namespace {

// Everything else keeps its default, so the margins in these tests are at 90 percent and no scale
// replaces the method's factor.
ReplicateSpread spread_of(ReplicateMethod method, int replicates, bool mean = false) {
  ReplicateDesign design;
  design.method = method;
  design.centre_on_mean = mean;
  return replicate_spread(design, replicates);
}

TEST(VarianceFactor, EachMethodAndTheScaleThatOverridesIt) {
  struct Case {
    ReplicateMethod method;
    double rho;
    std::optional<double> scale;
    int replicates;
    long double factor;
  };
  // The second case gives as a scale just what sdr would work out for 160 replicates. The last
  // shows that the scale really wins: jk1 with 50 replicates would give 0.98, not 0.3.
  const Case cases[] = {
      {ReplicateMethod::kSdr, 0, std::nullopt, 80, 4.0L / 80},
      {ReplicateMethod::kSdr, 0, 4.0 / 160, 160, 4.0L / 160},
      {ReplicateMethod::kJk1, 0, std::nullopt, 50, 49.0L / 50},
      {ReplicateMethod::kBrr, 0, std::nullopt, 16, 1.0L / 16},
      {ReplicateMethod::kFay, 0.5, std::nullopt, 16, 1.0L / (16 * 0.25L)},
      {ReplicateMethod::kBootstrap, 0, std::nullopt, 200, 1.0L / 199},
      {ReplicateMethod::kJk1, 0, 0.3, 50, 0.3L},
  };
  for (const Case& c : cases) {
    ReplicateDesign design;
    design.method = c.method;
    design.fay_rho = c.rho;
    design.scale = c.scale;
    EXPECT_NEAR(static_cast<double>(variance_factor(design, c.replicates)),
                static_cast<double>(c.factor), 1e-15);
  }
}

TEST(ConfidenceZ, IsTheTwoSidedNormalQuantile) {
  EXPECT_NEAR(confidence_z(90), 1.6448536269514722, 1e-12);
  EXPECT_NEAR(confidence_z(95), 1.959963984540054, 1e-12);
  EXPECT_NEAR(confidence_z(99.9), 3.2905267314919255, 1e-10);
  // 50 percent asks for the quantile of 0.75, the normal distribution's upper quartile.
  EXPECT_NEAR(confidence_z(50), 0.6744897501960817, 1e-12);
}

TEST(TotalEstimate, SpreadAroundTheFullSampleOrTheReplicatesMean) {
  // 1.00 with replicates 1.10, 0.90, 1.00, 1.04 (units of 0.01): deviations 10, -10, 0, 4.
  const std::vector<WeightSum> reps = {110, 90, 100, 104};
  const ReplicateSpread brr = spread_of(ReplicateMethod::kBrr, 4);
  const Estimate e = total_estimate(100, reps, /*places=*/2, brr);
  EXPECT_DOUBLE_EQ(e.value, 1.0);
  // The squares are 100 + 100 + 0 + 16 = 216, the brr factor for 4 replicates is 1/4, and dividing
  // by 100 goes from units of 0.01 to whole ones.
  EXPECT_DOUBLE_EQ(e.se, std::sqrt(216.0 / 4) / 100);
  EXPECT_DOUBLE_EQ(e.moe, brr.z * e.se);
  // The value is 1, so se / |value| is se itself.
  EXPECT_DOUBLE_EQ(e.cv, e.se);
  EXPECT_DOUBLE_EQ(e.low, 1.0 - e.moe);
  EXPECT_DOUBLE_EQ(e.high, 1.0 + e.moe);
  // Around their mean, 1.01: deviations 9, -11, -1, 3.
  const Estimate m = total_estimate(100, reps, 2, spread_of(ReplicateMethod::kBrr, 4, true));
  // 81 + 121 + 1 + 9 = 212, less than the 216 around the full sample, as the sum of squares is
  // smallest around the mean.
  EXPECT_DOUBLE_EQ(m.se, std::sqrt(212.0 / 4) / 100);
  // A count of 0 has no coefficient of variation.
  EXPECT_TRUE(std::isnan(total_estimate(0, std::vector<WeightSum>{1, -1}, 0,
                                        spread_of(ReplicateMethod::kBrr, 2))
                             .cv));
}

TEST(TotalEstimate, DeviationsOfHugeSumsAreExact) {
  // 10^30 units: in a double, a deviation of 1 unit would be lost in the rounding of the sums.
  const WeightSum huge = static_cast<WeightSum>(power_of_ten(30));
  const std::vector<WeightSum> reps = {huge + 3, huge - 4};
  const Estimate e = total_estimate(huge, reps, 0, spread_of(ReplicateMethod::kBrr, 2));
  // Deviations 3 and -4 give 9 + 16 = 25, times the factor 1/2.
  EXPECT_DOUBLE_EQ(e.se, std::sqrt(25.0 / 2));
}

TEST(ShareEstimate, IsTheSpreadOfTheRecomputedShares) {
  // 30 of 120; replicates 33 of 121 and 27 of 118.
  const std::vector<WeightSum> parts = {33, 27}, wholes = {121, 118};
  const Estimate e = share_estimate(30, parts, 120, wholes, spread_of(ReplicateMethod::kBrr, 2));
  EXPECT_DOUBLE_EQ(e.value, 25.0);
  // The expected shares are subtracted as plain doubles, about 0.0227 and -0.0212, which costs
  // some last digits; hence a tolerance below rather than EXPECT_DOUBLE_EQ.
  const double d1 = 33.0 / 121 - 0.25, d2 = 27.0 / 118 - 0.25;
  EXPECT_NEAR(e.se, 100 * std::sqrt((d1 * d1 + d2 * d2) / 2), 1e-13);
  // An empty whole, in the full sample or in a replicate, gives no share.
  EXPECT_TRUE(std::isnan(
      share_estimate(0, parts, 0, wholes, spread_of(ReplicateMethod::kBrr, 2)).se));
  // Only the second replicate's whole is 0, and that is enough to leave even the full-sample value
  // undefined.
  EXPECT_TRUE(std::isnan(share_estimate(30, parts, 120, std::vector<WeightSum>{121, 0},
                                        spread_of(ReplicateMethod::kBrr, 2))
                             .value));
}

TEST(ShareEstimate, ASmallChangeOfALargeShareIsNotLostToCancellation) {
  // Totals of 10^17 units whose replicates move the share by about 10^-17: the shares as
  // doubles would be equal, and their difference 0.
  const WeightSum whole = static_cast<WeightSum>(power_of_ten(17));
  const WeightSum part = whole / 2;
  // Both deviations are 1, so the numerator is whole - part = 5 x 10^16, worked out in integers
  // because every factor fits in 64 bits.
  const std::vector<WeightSum> parts = {part + 1}, wholes = {whole + 1};
  long double deviation = 0;
  ASSERT_TRUE(share_deviations(part, parts, whole, wholes, &deviation));
  // (part + 1) / (whole + 1) - part / whole = (whole - part) / (whole (whole + 1)).
  const long double expected = 0.5L / (static_cast<long double>(whole) + 1);
  EXPECT_NEAR(static_cast<double>(deviation / expected), 1.0, 1e-15);
}

// A grid of random sums: `rows` x `columns` cells, R replicates near each cell's sum.
ReplicateGrid random_grid(bool two_way, int rows, int columns, int replicates, unsigned seed) {
  std::mt19937_64 random(seed);
  ReplicateGrid grid;
  grid.two_way = two_way;
  grid.rows = rows;
  grid.columns = columns;
  grid.replicates = replicates;
  grid.places = 2;
  for (int c = 0; c < rows * columns; ++c) {
    const WeightSum full = 100000 + static_cast<WeightSum>(random() % 900000);
    grid.full.push_back(full);
    for (int r = 0; r < replicates; ++r)
      grid.replicate.push_back(full + static_cast<WeightSum>(random() % 20001) - 10000);
  }
  return grid;
}

TEST(TableEstimates, MarginsAreTheSumsOfTheirCellsInEveryReplicate) {
  const ReplicateGrid grid = random_grid(true, 3, 4, 8, 1);
  const ReplicateSpread sdr = spread_of(ReplicateMethod::kSdr, 8);
  const TableEstimates t = table_estimates(grid, sdr);
  ASSERT_EQ(t.count.size(), 12u);
  ASSERT_EQ(t.row_total.size(), 3u);
  ASSERT_EQ(t.column_total.size(), 4u);
  // Row 1's total and its share, from sums added here.
  std::vector<WeightSum> row(8, 0), all(8, 0);
  WeightSum row_full = 0, all_full = 0;
  for (int c = 0; c < 12; ++c) {
    all_full += grid.full[c];
    // With 4 columns, c / 4 is the row, so this picks cells 4 to 7.
    if (c / 4 == 1) row_full += grid.full[c];
    for (int r = 0; r < 8; ++r) {
      all[r] += grid.replicate[c * 8 + r];
      if (c / 4 == 1) row[r] += grid.replicate[c * 8 + r];
    }
  }
  const Estimate row_total = total_estimate(row_full, row, 2, sdr);
  EXPECT_DOUBLE_EQ(t.row_total[1].se, row_total.se);
  EXPECT_DOUBLE_EQ(t.row_total_percent[1].se, share_estimate(row_full, row, all_full, all, sdr).se);
  EXPECT_DOUBLE_EQ(t.total.se, total_estimate(all_full, all, 2, sdr).se);
  // Cell (1, 2)'s share of its row.
  const std::span<const WeightSum> cell(grid.replicate.data() + 6 * 8, 8);
  EXPECT_DOUBLE_EQ(t.row_percent[6].se, share_estimate(grid.full[6], cell, row_full, row, sdr).se);
  // A row of one cell is 100% of its row in every replicate: no spread at all.
  ReplicateGrid single = random_grid(true, 3, 1, 8, 2);
  const TableEstimates s = table_estimates(single, sdr);
  for (const Estimate& e : s.row_percent) {
    EXPECT_DOUBLE_EQ(e.value, 100);
    EXPECT_NEAR(e.se, 0, 1e-12);
  }
}

TEST(TableEstimates, ValidPercentagesLeaveOutTheMissingRows) {
  ReplicateGrid grid = random_grid(false, 3, 1, 4, 3);
  grid.valid_rows = {true, false, true};
  const ReplicateSpread jk1 = spread_of(ReplicateMethod::kJk1, 4);
  const TableEstimates t = table_estimates(grid, jk1);
  EXPECT_TRUE(t.row_percent.empty());
  ASSERT_EQ(t.valid_percent.size(), 3u);
  EXPECT_TRUE(std::isnan(t.valid_percent[1].value));
  std::vector<WeightSum> valid(4);
  // Rows 0 and 2 are the valid ones; with one column and 4 replicates, row 2 starts at 2 x 4 = 8.
  for (int r = 0; r < 4; ++r) valid[r] = grid.replicate[r] + grid.replicate[8 + r];
  const Estimate first = share_estimate(grid.full[0], {grid.replicate.data(), 4},
                                        grid.full[0] + grid.full[2], valid, jk1);
  EXPECT_DOUBLE_EQ(t.valid_percent[0].value, first.value);
  EXPECT_DOUBLE_EQ(t.valid_percent[0].se, first.se);
  EXPECT_NEAR(t.valid_percent[0].value + t.valid_percent[2].value, 100, 1e-12);
}

TEST(RaoScott, TheTestsDoNotDependOnTheCasesOrTheTablesOrientation) {
  const ReplicateGrid grid = random_grid(true, 3, 4, 20, 4);
  const ReplicateSpread sdr = spread_of(ReplicateMethod::kSdr, 20);
  // The last argument is one less than the number of replicates here and in the tests below. It
  // reappears as the ratio of the F test's two degrees of freedom.
  const RaoScottTest a = rao_scott_test(grid, sdr, 1000, 19);
  const RaoScottTest b = rao_scott_test(grid, sdr, 123456, 19);
  ASSERT_TRUE(a.defined);
  // (3 - 1) x (4 - 1) = 6.
  EXPECT_EQ(a.chi_square_df, 6);
  EXPECT_NEAR(a.chi_square / b.chi_square, 1, 1e-12);
  EXPECT_NEAR(a.f / b.f, 1, 1e-12);
  EXPECT_NEAR(a.f_numerator_df / b.f_numerator_df, 1, 1e-12);
  // The uncorrected statistic grows with the number of cases, 123456 / 1000 = 123.456, while the
  // corrected ones above stay put.
  EXPECT_NEAR(b.pearson / a.pearson, 123.456, 1e-9);
  EXPECT_NEAR(a.f_denominator_df, a.f_numerator_df * 19, 1e-9);
  EXPECT_NEAR(a.chi_square, a.f * 6, 1e-9);
  // The same table with rows and columns swapped.
  ReplicateGrid swapped = grid;
  swapped.rows = 4;
  swapped.columns = 3;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) {
      // Cell (i, j) moves from i * 4 + j to j * 3 + i: cell (1, 2) goes from 6 to 7. Its
      // replicates have to move with it, or the variances would belong to other cells.
      swapped.full[j * 3 + i] = grid.full[i * 4 + j];
      for (int r = 0; r < 20; ++r)
        swapped.replicate[(j * 3 + i) * 20 + r] = grid.replicate[(i * 4 + j) * 20 + r];
    }
  const RaoScottTest t = rao_scott_test(swapped, sdr, 1000, 19);
  EXPECT_NEAR(t.chi_square / a.chi_square, 1, 1e-9);
  EXPECT_NEAR(t.f_numerator_df / a.f_numerator_df, 1, 1e-9);
  EXPECT_NEAR(t.f_p / a.f_p, 1, 1e-9);
}

TEST(RaoScott, ATwoByTwoTableHasOneDegreeOfFreedom) {
  const ReplicateGrid grid = random_grid(true, 2, 2, 10, 5);
  const RaoScottTest t = rao_scott_test(grid, spread_of(ReplicateMethod::kJk1, 10), 500, 9);
  ASSERT_TRUE(t.defined);
  EXPECT_NEAR(t.f_numerator_df, 1, 1e-12);
  // Chi-square is F times its degrees of freedom, here 1, so the two statistics agree.
  EXPECT_NEAR(t.f, t.chi_square, 1e-9 * t.f);
  EXPECT_GT(t.chi_square_p, 0);
  // F(1, 9) has a heavier tail than chi-square on 1 degree of freedom.
  EXPECT_GT(t.f_p, t.chi_square_p);
}

TEST(RaoScott, IsNotMadeOfOneRowOrAnEmptyColumn) {
  const ReplicateSpread sdr = spread_of(ReplicateMethod::kSdr, 4);
  EXPECT_FALSE(rao_scott_test(random_grid(true, 1, 3, 4, 6), sdr, 10, 3).defined);
  // A one-way grid of three rows has a single column, which leaves nothing to compare either.
  EXPECT_FALSE(rao_scott_test(random_grid(false, 3, 1, 4, 6), sdr, 10, 3).defined);
  ReplicateGrid empty_column = random_grid(true, 2, 3, 4, 7);
  // With 3 columns, cells 1 and 4 are column 1 of both rows. The replicates are cleared as well,
  // so the column is empty under every weight.
  for (const int c : {1, 4}) {
    empty_column.full[c] = 0;
    for (int r = 0; r < 4; ++r) empty_column.replicate[c * 4 + r] = 0;
  }
  EXPECT_FALSE(rao_scott_test(empty_column, sdr, 10, 3).defined);
}

}  // namespace
}  // namespace keldo
