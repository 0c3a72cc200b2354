// The estimates of replicate weights against numbers worked out apart: reads the document of
// tests/model/replicate_check.py (each table's exact sums, full sample and replicates, and the
// estimates expected of them), makes the estimates from the sums and compares them, 1e-9
// relative (the Rao-Scott tests 1e-6). Given the directory of the document's survey.par and
// survey.dat, it first counts the file's tables with their replicate weights, on one thread and
// in ranges side by side, and the count's sums must be the document's, digit for digit. Prints
// each disagreement; status 1 when there is one.
//
//   keldo_replicate_estimates_check EXPECTED.json [DIRECTORY]
#include <fcntl.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "count.h"
#include "fatal.h"
#include "rao_scott.h"
#include "replicate_estimates.h"
#include "replicate_grid.h"
#include "run_plan.h"
#include "settings.h"
#include "source.h"
#include "tables.h"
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

// Counts the tables a and a by b of directory/survey.par's data, weighted by pwgtp (2 implied
// decimals) with replicates repwtp1-repwtp80, and compares each grid's sums, code by code, with
// those of the document's tables (a one-way table's missing code is not among the count's).
void check_counts(const Json& document, const std::string& directory, int threads) {
  std::ifstream parameters(directory + "/survey.par");
  std::stringstream text;
  text << parameters.rdbuf();
  keldo::TabulationSettings settings;
  keldo::ParameterFileOptions options;
  options.name = "survey.par";
  options.open_data_file = false;
  keldo::read_parameter_text(text.str(), &settings, options);
  keldo::RunPlan run;
  int a = -1, b = -1;
  std::optional<int> none;
  keldo::resolve_variables(settings, "a", std::nullopt, &a, &none);
  keldo::resolve_variables(settings, "b", std::nullopt, &b, &none);
  run.count.tables.push_back(keldo::make_table_request(settings, a, std::nullopt, false));
  run.count.tables.push_back(keldo::make_table_request(settings, a, b, false));
  const keldo::VariableDef& weight = settings.variables[keldo::find_variable(settings, "pwgtp")];
  run.count.weight_field =
      keldo::WeightField{"pwgtp", weight.first_column, weight.last_column, /*decimals=*/2};
  keldo::resolve_replicate_weights(settings, {"repwtp1-repwtp80"}, 2, &run);
  const std::string data_name = directory + "/survey.dat";
  keldo::DataSource data(::open(data_name.c_str(), O_RDONLY | O_CLOEXEC), data_name);
  keldo::ScanOptions scan;
  scan.whole_lines = true;
  scan.threads = threads;
  scan.min_range_bytes = 64 << 10;  // ranges side by side, on more than one thread
  const keldo::RunCounts counts = keldo::count_run(run.count, settings, &data, scan);
  keldo::close_source(&data);
  const int R = document["replicates"].get<int>();
  const std::string name = "the count on " + std::to_string(threads) + " threads";
  ++compared;
  if (counts.replicates != R || counts.scale.places != document["places"].get<int>()) {
    std::printf("%s: %d replicates, %d places\n", name.c_str(), counts.replicates,
                counts.scale.places);
    ++failures;
    return;
  }
  for (size_t t = 0; t < 2; ++t) {
    const Json& table = document["tables"][t];
    const keldo::ReplicateTableGrid got =
        keldo::replicate_grid(counts.tables[t], t == 1, R, counts.scale.places);
    const std::string what = name + ", table " + std::to_string(t);
    for (size_t i = 0; i < got.row_codes.size(); ++i)
      for (size_t j = 0; j < got.column_codes.size(); ++j) {
        // The document's cell of the same codes.
        size_t at = 0;
        const Json& rows = table["row_codes"];
        while (at < rows.size() && rows[at].get<int64_t>() != got.row_codes[i]) ++at;
        size_t column = 0;
        if (t == 1) {
          const Json& columns = table["column_codes"];
          while (column < columns.size() && columns[column].get<int64_t>() != got.column_codes[j])
            ++column;
        }
        const size_t cell = at * table["column_codes"].size() + column;
        const size_t got_cell = i * got.column_codes.size() + j;
        ++compared;
        if (at == rows.size() || cell >= table["full"].size()) {
          std::printf("%s: a cell of codes %lld, %lld the model has not\n", what.c_str(),
                      static_cast<long long>(got.row_codes[i]),
                      static_cast<long long>(got.column_codes[j]));
          ++failures;
          continue;
        }
        bool same = got.grid.full[got_cell] == sum_of(table["full"][cell].get<std::string>());
        for (int r = 0; r < R; ++r)
          same = same && got.grid.replicate[got_cell * R + r] ==
                             sum_of(table["replicate"][cell][r].get<std::string>());
        if (!same) {
          std::printf("%s: the sums of codes %lld, %lld are not the model's\n", what.c_str(),
                      static_cast<long long>(got.row_codes[i]),
                      static_cast<long long>(got.column_codes[j]));
          ++failures;
        }
      }
    // Every cell of the model with cases (the one-way table's missing code apart) was counted.
    size_t model_cells = 0;
    for (size_t c = 0; c < table["full"].size(); ++c) {
      const bool valid = t == 1 || table["valid_rows"][c].get<bool>();
      if (valid && sum_of(table["full"][c].get<std::string>()) != 0) ++model_cells;
    }
    size_t counted_cells = 0;
    for (const WeightSum full : got.grid.full) counted_cells += full != 0;
    ++compared;
    if (counted_cells != model_cells) {
      std::printf("%s: %zu cells, the model %zu\n", what.c_str(), counted_cells, model_cells);
      ++failures;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: keldo_replicate_estimates_check EXPECTED.json [DIRECTORY]\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  const Json document = Json::parse(in);
  if (argc == 3) {
    try {
      check_counts(document, argv[2], 1);
      check_counts(document, argv[2], 4);
    } catch (const keldo::FatalError& error) {
      std::printf("the count: %s\n", error.line.c_str());
      return 1;
    }
  }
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
