/*
 * Turns a parsed condition into the flat program that is followed for each record. The jumps of
 * the condition give the order of the tests; each test becomes a step with its field reader and
 * the codes it accepts. Those codes are first listed as raw ranges, then made non-empty, sorted
 * and disjoint, the form that the binary search of code_test_holds relies on.
 */
#include "condition_eval.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace keldo {

namespace {

// The codes for which a test holds, as ranges in any order, perhaps empty or overlapping.
std::vector<std::pair<int64_t, int64_t>> test_ranges(const Condition& condition,
                                                     const ConditionNode& node, bool lines) {
  // No code but a blank field reads as kBlankCode.
  constexpr int64_t kLeast = kBlankCode + 1, kMost = INT64_MAX;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  if (node.kind == ConditionKind::kMissing) {
    ranges.emplace_back(kBlankCode, kBlankCode);
  } else if (node.kind == ConditionKind::kIn) {
    for (int k = 0; k < node.span_count; ++k) {
      const CodeSpan& span = condition.spans[static_cast<size_t>(node.first_span + k)];
      // Reduced to 16 bits, a range may hold no code.
      ranges.emplace_back(lines ? span.low : span.narrow_low, lines ? span.high : span.narrow_high);
    }
  } else {
    // Read from whole lines, a value is never kBlankCode (at least -INT64_MAX).
    const int64_t value = lines ? node.wide_value : int64_t{node.value};
    // Open ranges start at kLeast, not at kBlankCode, so a blank or declared missing code fails
    // every comparison, even "not equal": for 5 the ranges are kLeast..4 and 6..kMost.
    switch (node.op) {
      case ComparisonOp::kEqual: ranges.emplace_back(value, value); break;
      case ComparisonOp::kNotEqual:
        ranges.emplace_back(kLeast, value - 1);
        // At kMost no code is greater, and value + 1 would overflow.
        if (value < kMost) ranges.emplace_back(value + 1, kMost);
        break;
      case ComparisonOp::kLess: ranges.emplace_back(kLeast, value - 1); break;
      case ComparisonOp::kGreater:
        if (value < kMost) ranges.emplace_back(value + 1, kMost);
        break;
      case ComparisonOp::kLessOrEqual: ranges.emplace_back(kLeast, value); break;
      case ComparisonOp::kGreaterOrEqual: ranges.emplace_back(value, kMost); break;
      case ComparisonOp::kNone: break;
    }
  }
  return ranges;
}

}  // namespace

std::vector<CodeCondition> make_code_conditions(const Condition& condition,
                                                const TabulationSettings& settings, bool lines) {
  const std::vector<ConditionJump> jumps = condition_jumps(condition);
  std::vector<CodeCondition> steps(jumps.size());
  for (size_t i = 0; i < jumps.size(); ++i) {
    const ConditionNode& node = condition.nodes[static_cast<size_t>(jumps[i].test)];
    const VariableDef& def = settings.variables[static_cast<size_t>(node.variable)];
    CodeCondition& step = steps[i];
    // The reader's table is stored in the step itself, so it must live as long as the field is
    // read.
    make_code_field(def.first_column, def.last_column, lines, node.variable, settings, &step.table,
                    &step.field);
    step.next_if = jumps[i].next_if;
    step.other = jumps[i].other;
    std::vector<std::pair<int64_t, int64_t>> ranges = test_ranges(condition, node, lines);
    std::erase_if(ranges, [](const auto& range) { return range.first > range.second; });
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<int64_t, int64_t>> apart;
    // Sorted by low, a range can only overlap the last one kept: 1..3, 2..6, 5..9, 12..12 become
    // 1..9 and 12..12. Ranges that merely touch stay separate, which gives the same answers.
    for (const auto& [low, high] : ranges) {
      if (!apart.empty() && low <= apart.back().second)
        apart.back().second = std::max(apart.back().second, high);
      else
        apart.emplace_back(low, high);
    }
    // The first range is held in the step, tested without a search. With no range left, the step
    // keeps low above high and its test holds for no code.
    for (size_t k = 0; k < apart.size(); ++k) {
      if (k == 0) {
        step.low = apart[0].first;
        step.high = apart[0].second;
      } else {
        step.lows.push_back(apart[k].first);
        step.highs.push_back(apart[k].second);
      }
    }
  }
  return steps;
}

}  // namespace keldo
