/*
 * Writes a two-way table's test results as one JSON object, member by member, with the commas
 * placed by key(): the first member of each object must pass true, or the object would open with a
 * comma. A statistic that could not be computed becomes null, so readers find its key all the
 * same. Only the members for normalised weights and replicate weights are left out when they do
 * not apply.
 */
#include "json_statistics.h"

#include "json_text.h"

namespace keldo {

namespace {

// Takes the value and p from the caller but the degrees of freedom from `s`, as both tests of a
// table share them.
void append_test(std::string* out, const TableStatistics& s, double value, double p) {
  if (!s.has_df) {
    out->append("null");
    return;
  }
  out->append("{");
  key(out, "value", true);
  append_real(out, value);
  key(out, "df");
  append_number(out, s.df);
  key(out, "p");
  append_real(out, p);
  out->append("}");
}

// The design-based tests of replicate weights: the Rao-Scott corrected chi-square and F.
void append_design_tests(std::string* out, const RaoScottTest& t) {
  if (!t.defined) {
    out->append("null");
    return;
  }
  out->append("{");
  key(out, "chi_square", true);
  out->append("{");
  key(out, "value", true);
  append_real(out, t.chi_square);
  key(out, "df");
  append_number(out, t.chi_square_df);
  key(out, "p");
  append_real(out, t.chi_square_p);
  out->append("}");
  key(out, "f");
  out->append("{");
  key(out, "value", true);
  append_real(out, t.f);
  key(out, "df");
  // F has two degrees of freedom, written as an array: numerator, then denominator.
  out->append("[");
  append_real(out, t.f_numerator_df);
  out->append(", ");
  append_real(out, t.f_denominator_df);
  out->append("]");
  key(out, "p");
  append_real(out, t.f_p);
  out->append("}");
  key(out, "pearson");
  append_real(out, t.pearson);
  key(out, "mean_design_effect");
  // The trace sums the design effects, one per degree of freedom. A defined test has at least 2
  // rows and 2 columns, so the divisor is at least 1.
  append_real(out, t.delta_trace / t.chi_square_df);
  out->append("}");
}

}  // namespace

void append_json_statistics(std::string* out, const TableStatistics& s,
                            const TableErrors* errors) {
  out->append("{");
  key(out, "chi_square", true);
  append_test(out, s, s.chi_square, s.chi_square_p);
  key(out, "likelihood_ratio");
  append_test(out, s, s.likelihood_ratio, s.likelihood_ratio_p);
  key(out, "cramers_v");
  if (s.has_df)
    append_real(out, s.cramers_v);
  else
    out->append("null");
  key(out, "min_expected");
  if (s.has_expected)
    append_real(out, s.min_expected);
  else
    out->append("null");
  key(out, "expected_below_5");
  append_number(out, s.expected_below_5);
  key(out, "from_weighted_counts");
  out->append(s.from_weighted ? "true" : "false");
  // A negative value means that no normalisation took place; 0 is still written.
  if (s.normalised_to >= 0) {
    key(out, "weights_normalised_to");
    append_number(out, s.normalised_to);
  }
  // No key without replicate weights, but null when they are there and the test is undefined.
  if (errors != nullptr) {
    key(out, "design_based");
    append_design_tests(out, errors->tests);
  }
  out->append("}");
}

}  // namespace keldo
