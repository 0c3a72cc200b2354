#include "condition_eval.h"

#include <utility>

namespace keldo {

std::vector<CodeCondition> make_code_conditions(const Condition& condition,
                                                const TabulationSettings& settings, bool lines) {
  const std::vector<ConditionJump> jumps = condition_jumps(condition);
  std::vector<CodeCondition> steps(jumps.size());
  for (size_t i = 0; i < jumps.size(); ++i) {
    const ConditionNode& node = condition.nodes[static_cast<size_t>(jumps[i].test)];
    const VariableDef& def = settings.variables[static_cast<size_t>(node.variable)];
    CodeCondition& step = steps[i];
    make_code_field(def.first_column, def.last_column, lines, node.variable, settings, &step.table,
                    &step.field);
    step.kind = node.kind;
    step.op = node.op;
    step.value = lines ? node.wide_value : int64_t{node.value};
    step.if_true = jumps[i].if_true;
    step.if_false = jumps[i].if_false;
    if (node.kind != ConditionKind::kIn) continue;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (int k = 0; k < node.span_count; ++k) {
      const CodeSpan& span = condition.spans[static_cast<size_t>(node.first_span + k)];
      if (lines) {
        ranges.emplace_back(span.low, span.high);
      } else if (span.narrow_low <= span.narrow_high) {  // reduced to 16 bits, it may hold none
        ranges.emplace_back(span.narrow_low, span.narrow_high);
      }
    }
    std::sort(ranges.begin(), ranges.end());
    for (const auto& [low, high] : ranges) {
      if (!step.highs.empty() && low <= step.highs.back()) {
        step.highs.back() = std::max(step.highs.back(), high);
      } else {
        step.lows.push_back(low);
        step.highs.push_back(high);
      }
    }
  }
  return steps;
}

}  // namespace keldo
