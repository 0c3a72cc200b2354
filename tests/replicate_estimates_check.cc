// The estimates of replicate weights against numbers worked out apart: reads the document of
// tests/model/replicate_check.py (each table's exact sums, full sample and replicates, and the
// estimates expected of them), makes the estimates from the sums and compares them, 1e-9
// relative (the Rao-Scott tests 1e-6). Prints each disagreement; status 1 when there is one.
//
//   keldo_replicate_estimates_check EXPECTED.json
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rao_scott.h"
#include "replicate_estimates.h"
#include "weight_field.h"

namespace {

using keldo::Estimate;
using keldo::WeightSum;
using Json = nlohmann::json;

int failures = 0, compared = 0;

WeightSum sum_of(const std::string& text) {
  WeightSum value = 0;
  const bool negative = !text.empty() && text[0] == '-';
  for (size_t i = negative ? 1 : 0; i < text.size(); ++i) value = value * 10 + (text[i] - '0');
  return negative ? -value : value;
}

void compare(const std::string& what, double got, const Json& want, double tolerance) {
  ++compared;
  if (want.is_null()) {
    if (!std::isnan(got)) {
      std::printf("%s: %.17g, expected none\n", what.c_str(), got);
      ++failures;
    }
    return;
  }
  const double expected = want.get<double>();
  const double scale = std::max(std::fabs(expected), 1e-300);
  if (!(std::fabs(got - expected) <= tolerance * scale)) {
    std::printf("%s: %.17g, expected %.17g\n", what.c_str(), got, expected);
    ++failures;
  }
}

void compare_estimates(const std::string& what, const std::vector<Estimate>& got,
                       const Json& want) {
  if (got.size() != want.size()) {
    std::printf("%s: %zu estimates, expected %zu\n", what.c_str(), got.size(), want.size());
    ++failures;
    return;
  }
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string name = what + "[" + std::to_string(i) + "]";
    const Json& w = want[i];
    const Estimate& e = got[i];
    if (w.is_null()) {
      compare(name + ".value", e.value, w, 0);
      continue;
    }
    compare(name + ".value", e.value, w["value"], 1e-9);
    compare(name + ".se", e.se, w["se"], 1e-9);
    compare(name + ".moe", e.moe, w["moe"], 1e-9);
    compare(name + ".cv", e.cv, w["cv"], 1e-9);
    compare(name + ".low", e.low, w["low"], 1e-9);
    compare(name + ".high", e.high, w["high"], 1e-9);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: keldo_replicate_estimates_check EXPECTED.json\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  const Json document = Json::parse(in);
  const int replicates = document["replicates"].get<int>();
  keldo::ReplicateDesign design;
  const std::string method = document["method"].get<std::string>();
  if (method != "sdr" && method != "jk1") {
    std::fprintf(stderr, "no such method in the checker: %s\n", method.c_str());
    return 2;
  }
  design.method = method == "jk1" ? keldo::ReplicateMethod::kJk1 : keldo::ReplicateMethod::kSdr;
  design.centre_on_mean = document["centre"].get<std::string>() == "mean";
  design.confidence = document["confidence"].get<double>();
  const keldo::ReplicateSpread spread = keldo::replicate_spread(design, replicates);
  int index = 0;
  for (const Json& table : document["tables"]) {
    const std::string name = "table " + std::to_string(index++);
    keldo::ReplicateGrid grid;
    grid.two_way = table["two_way"].get<bool>();
    grid.rows = static_cast<int>(table["row_codes"].size());
    grid.columns = static_cast<int>(table["column_codes"].size());
    grid.replicates = replicates;
    grid.places = document["places"].get<int>();
    for (const Json& valid : table["valid_rows"]) grid.valid_rows.push_back(valid.get<bool>());
    for (const Json& full : table["full"]) grid.full.push_back(sum_of(full.get<std::string>()));
    for (const Json& cell : table["replicate"])
      for (const Json& sum : cell) grid.replicate.push_back(sum_of(sum.get<std::string>()));
    const keldo::TableEstimates got = keldo::table_estimates(grid, spread);
    const Json& want = table["expected"];
    compare_estimates(name + " total", {got.total}, Json::array({want["total"]}));
    compare_estimates(name + " count", got.count, want["count"]);
    compare_estimates(name + " percent", got.percent, want["percent"]);
    if (!grid.two_way) {
      compare_estimates(name + " valid_percent", got.valid_percent, want["valid_percent"]);
      continue;
    }
    compare_estimates(name + " row_percent", got.row_percent, want["row_percent"]);
    compare_estimates(name + " column_percent", got.column_percent, want["column_percent"]);
    compare_estimates(name + " row_total", got.row_total, want["row_total"]);
    compare_estimates(name + " row_total_percent", got.row_total_percent,
                      want["row_total_percent"]);
    compare_estimates(name + " column_total", got.column_total, want["column_total"]);
    compare_estimates(name + " column_total_percent", got.column_total_percent,
                      want["column_total_percent"]);
    // The design's degrees of freedom of R independent replicates.
    const keldo::RaoScottTest test = keldo::rao_scott_test(
        grid, spread, table["cases"].get<int64_t>(), static_cast<double>(replicates - 1));
    const Json& rs = table["rao_scott"];
    if (!test.defined) {
      std::printf("%s: no Rao-Scott test\n", name.c_str());
      ++failures;
      continue;
    }
    compare(name + " pearson", test.pearson, rs["pearson"], 1e-6);
    compare(name + " delta_trace", test.delta_trace, rs["delta_trace"], 1e-6);
    compare(name + " chi_square", test.chi_square, rs["chi_square"], 1e-6);
    compare(name + " chi_square_df", test.chi_square_df, rs["chi_square_df"], 0);
    compare(name + " chi_square_p", test.chi_square_p, rs["chi_square_p"], 1e-6);
    compare(name + " f", test.f, rs["f"], 1e-6);
    compare(name + " f_numerator_df", test.f_numerator_df, rs["f_numerator_df"], 1e-6);
    compare(name + " f_denominator_df", test.f_denominator_df, rs["f_denominator_df"], 1e-6);
    compare(name + " f_p", test.f_p, rs["f_p"], 1e-6);
  }
  std::printf("replicate estimates: %d numbers compared, %d disagree\n", compared, failures);
  return failures == 0 ? 0 : 1;
}
