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

// A step of the program: its field, which reads a blank field and a declared missing code of
// its variable as kBlankCode, the codes for which its test holds and the steps it goes on to.
// The codes are ranges apart and in order: a comparison's one or two, a list's, and for
// missing() kBlankCode alone, which no comparison or list holds.
struct CodeCondition {
  CodeField field;
  int64_t low = 1, high = 0;         // the first range (none: low above high)
  std::vector<int64_t> lows, highs;  // the others, by their lows and their highs
  bool next_if = true;               // the answer that goes on to the next step, as ConditionJump's
  int other = kConditionFails;
  std::vector<int16_t> table;  // storage of the field reader's table
};

// The program of `condition` (its variables resolved) for records read by the rule of whole
// lines (`lines`) or the classic one.
std::vector<CodeCondition> make_code_conditions(const Condition& condition,
                                                const TabulationSettings& settings, bool lines);

[[gnu::always_inline]] inline bool code_test_holds(const CodeCondition& step, int64_t code) {
  if (code >= step.low && code <= step.high) return true;
  if (step.lows.empty()) [[likely]]
    return false;
  // The last of the other ranges that begins at or below the code.
  const auto after = std::upper_bound(step.lows.begin(), step.lows.end(), code);
  return after != step.lows.begin() && code <= step.highs[after - step.lows.begin() - 1];
}

// Whether the record passes the program `steps` (none: it does).
[[gnu::always_inline]] inline bool condition_holds(const std::vector<CodeCondition>& steps,
                                                   const char* record, int length) {
  // The test is forced inline (a GNU attribute, as a lambda's operator takes no [[gnu::]] one
  // before C++23): a call for each step makes the count of a condition slower by a tenth.
  return follow_condition(
      steps, [&](const CodeCondition& step) __attribute__((always_inline)) {
        return code_test_holds(step, read_code(step.field, record, length));
      });
}

}  // namespace keldo

#endif  // KELDO_CONDITION_EVAL_H_
