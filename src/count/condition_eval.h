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

// Whether the record passes the program `steps` (none: it does), as follow_condition follows
// it.
[[gnu::always_inline]] inline bool condition_holds(const std::vector<CodeCondition>& steps,
                                                   const char* record, int length) {
  // follow_condition's loop, written out so that the test is inlined: the next step, which the
  // processor runs ahead to before the test is done, is the likely way.
  const CodeCondition* const first = steps.data();
  const CodeCondition* const end = first + steps.size();
  for (const CodeCondition* step = first; step < end;) {
    if (code_test_holds(*step, read_code(step->field, record, length)) == step->next_if)
        [[likely]] {
      ++step;
    } else {
      if (step->other < 0) return step->other == kConditionHolds;
      step = first + step->other;
    }
  }
  return true;
}

}  // namespace keldo

#endif  // KELDO_CONDITION_EVAL_H_
