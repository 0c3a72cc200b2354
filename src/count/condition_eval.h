// A condition of -i as the tables of every code test it, record by record: the steps of its
// program (see condition_jumps), each a test of a field among the record's codes, followed
// without allocating.
#ifndef KELDO_CONDITION_EVAL_H_
#define KELDO_CONDITION_EVAL_H_

#include <algorithm>
#include <cstdint>
#include <vector>

#include "case_fields.h"
#include "condition.h"
#include "settings.h"

namespace keldo {

// A step of the program: its test of a field, which reads a blank field and a declared missing
// code of its variable as kBlankCode, and the steps it goes on to.
struct CodeCondition {
  CodeField field;
  ConditionKind kind = ConditionKind::kCompare;  // kCompare, kIn or kMissing
  ComparisonOp op = ComparisonOp::kNone;
  int64_t value = 0;
  // kIn: the codes listed, as ranges apart and in order, by their lows and their highs.
  std::vector<int64_t> lows, highs;
  int if_true = kConditionHolds, if_false = kConditionFails;
  std::vector<int16_t> table;  // storage of the field reader's table
};

// The program of `condition` (its variables resolved) for records read by the rule of whole
// lines (`lines`) or the classic one.
std::vector<CodeCondition> make_code_conditions(const Condition& condition,
                                                const TabulationSettings& settings, bool lines);

[[gnu::always_inline]] inline bool code_test_holds(const CodeCondition& step, int64_t code) {
  if (step.kind == ConditionKind::kMissing) return code == kBlankCode;
  if (code == kBlankCode) return false;
  if (step.kind == ConditionKind::kCompare) return code_passes(step.op, code, step.value);
  // The last range that begins at or below the code.
  const auto after = std::upper_bound(step.lows.begin(), step.lows.end(), code);
  return after != step.lows.begin() && code <= step.highs[after - step.lows.begin() - 1];
}

// Whether the record passes the program `steps` (none: it does).
[[gnu::always_inline]] inline bool condition_holds(const std::vector<CodeCondition>& steps,
                                                   const char* record, int length) {
  return follow_condition(steps, [&](const CodeCondition& step) {
    return code_test_holds(step, read_code(step.field, record, length));
  });
}

}  // namespace keldo

#endif  // KELDO_CONDITION_EVAL_H_
