// A condition of -i: comparisons, lists of codes and tests for a missing code, joined by and,
// or and not with parentheses, read from its text (parse_condition) into a small tree of
// value nodes, and turned into a flat program of tests with jumps (condition_jumps) that a
// count follows for each record without allocating.
//
//   condition := either ('or' either)*
//   either    := unary ('and' unary)*
//   unary     := 'not' unary | '(' condition ')' | test
//   test      := VAR OP NUMBER | VAR 'in' ITEM (',' ITEM)* | 'missing' '(' VAR ')'
//   ITEM      := NUMBER | NUMBER '-' NUMBER
//
// The words are in any letter case; a word before a comparison operator is always a variable
// (so "in = 3" compares the variable "in"). A comparison or a list fails on a blank field and on
// a missing value of its variable; missing(VAR) holds exactly there; not turns a test's answer
// round, so that "not x = 1" holds for a missing x.
#ifndef KELDO_CONDITION_H_
#define KELDO_CONDITION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"

namespace keldo {

enum class ConditionKind : uint8_t { kCompare, kIn, kMissing, kNot, kAnd, kOr };

// The codes LOW..HIGH of a list: as the tables of every code compare them, and as the classic
// tables do (each reduced into 16 bits, as a comparison's value is).
struct CodeSpan {
  int64_t low = 0, high = 0;
  int16_t narrow_low = 0, narrow_high = 0;
};

struct ConditionNode {
  ConditionKind kind = ConditionKind::kCompare;
  // A test's variable: its name as written, lower case, and its index in the VariableTable
  // once the settings are read (-1 before).
  std::string name;
  int variable = -1;
  ComparisonOp op = ComparisonOp::kNone;  // kCompare: VAR OP value
  int16_t value = 0;                      // as the classic tables compare it
  int64_t wide_value = 0;                 // as the tables of every code compare it
  int first_span = 0, span_count = 0;     // kIn: the condition's spans[first_span...]
  int left = -1, right = -1;              // kNot: left; kAnd, kOr: left and right
  bool is_test() const { return kind <= ConditionKind::kMissing; }
};

// Nodes after the nodes they join, the whole condition last; no nodes: every case passes.
// Tests are in the order of the text.
struct Condition {
  std::vector<ConditionNode> nodes;
  std::vector<CodeSpan> spans;
  bool empty() const { return nodes.empty(); }
  int root() const { return static_cast<int>(nodes.size()) - 1; }
};

// Where a text is no condition: the byte it goes wrong at, and what is wrong there.
struct ConditionSyntaxError {
  size_t at = 0;
  std::string what;
};

constexpr int kMaxConditionDepth = 100;   // parentheses and nots, one inside another
constexpr int kMaxConditionTests = 256;   // tests in one text
constexpr int kMaxConditionSpans = 1000;  // items of the lists of one text

// Reads `text` into *condition. False, with *error, when it is none.
bool parse_condition(std::string_view text, Condition* condition, ConditionSyntaxError* error);

// `more` joined to *into by and (into empty: `more` alone).
void join_conditions(const Condition& more, Condition* into);

// The text, then a line with a caret under the byte `error` points at, each indented by two
// spaces; after what is wrong, as a message of the command line shows it.
std::string syntax_error_text(std::string_view text, const ConditionSyntaxError& error);

// The nodes of the comparisons that must hold for `condition` to hold: those it joins by and
// at its top, in the order of the text.
std::vector<int> required_comparisons(const Condition& condition);

// One step of a condition's program: the test of node `test`, then step if_true or if_false,
// or the end, kConditionHolds or kConditionFails. Steps jump forward only, from the first.
//
// One of a step's two ways always leads to the next step (past the last one: the end where the
// condition holds), so that a count can go on to it without reading where the step goes: when
// the test's answer is `next_if`, the next step; otherwise `other`.
constexpr int kConditionHolds = -1;
constexpr int kConditionFails = -2;
struct ConditionJump {
  int test = 0;
  int if_true = kConditionHolds, if_false = kConditionFails;
  bool next_if = true;
  int other = kConditionFails;
};

// The program of `condition`: each test once, in the order of the text, and no step past
// the one that decides.
std::vector<ConditionJump> condition_jumps(const Condition& condition);

// Follows `steps` (each with next_if and other, as ConditionJump's) from the first: `holds(step)`
// says whether a step's test holds. No steps: the condition holds.
template <class Step, class Holds>
[[gnu::always_inline]] inline bool follow_condition(const std::vector<Step>& steps,
                                                    const Holds& holds) {
  const Step* const first = steps.data();
  const Step* const end = first + steps.size();
  for (const Step* step = first; step < end;) {
    if (holds(*step) == step->next_if) [[likely]] {
      ++step;
    } else {
      if (step->other < 0) return step->other == kConditionHolds;
      step = first + step->other;
    }
  }
  return true;
}

}  // namespace keldo

#endif  // KELDO_CONDITION_H_
