/*
 * Checks the condition parser and the jump program built from its tree against a second evaluator
 * that walks the tree directly. A text goes through `parsed`, and the result is answered twice for
 * the same codes, by `tree_holds` and by `program_holds`; both end in `test_holds`, so a
 * disagreement points at the jumps and not at the single test. Other tests pin down the exact
 * error offsets and messages, the caret display, the size limits and the joining of several
 * conditions.
 */
#include "condition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace keldo {
namespace {

// The codes of a case by variable name; a variable without one is blank or missing.
using Case = std::map<std::string, int64_t>;

// A failed parse is recorded but doesn't stop the test, so the caller goes on with whatever the
// parser left in the condition; the message shows the text and the offset where it went wrong.
Condition parsed(const std::string& text) {
  Condition condition;
  ConditionSyntaxError error;
  EXPECT_TRUE(parse_condition(text, &condition, &error))
      << text << ": " << error.what << " at " << error.at;
  return condition;
}

// Answers one leaf. The missing test has to come first, because it alone is true without a code.
// Comparisons and lists then fail on a blank, even `<>`, and a `not` above them makes that true:
// `not x = 1` holds for a blank x while `x <> 1` doesn't.
bool test_holds(const Condition& condition, const ConditionNode& node, const Case& codes) {
  const auto found = codes.find(node.name);
  if (node.kind == ConditionKind::kMissing) return found == codes.end();
  if (found == codes.end()) return false;
  // Compares with the full value, since `value` keeps just 16 bits: 70000 would be taken for 4464.
  if (node.kind == ConditionKind::kCompare)
    return code_passes(node.op, found->second, node.wide_value);
  // The spans of all lists share one vector and a node owns the run that starts at first_span.
  // Both ends count, so 5-9 takes 5 and 9 but not 10.
  for (int k = 0; k < node.span_count; ++k) {
    const CodeSpan& span = condition.spans[node.first_span + k];
    if (found->second >= span.low && found->second <= span.high) return true;
  }
  return false;
}

// The condition's answer worked out on its tree, apart from its program.
bool tree_holds(const Condition& condition, int node, const Case& codes) {
  // `node` must be an index into `nodes`; an empty condition has no node to start from, so callers
  // pass the root of a parsed or joined one.
  const ConditionNode& n = condition.nodes[node];
  switch (n.kind) {
    case ConditionKind::kNot:
      return !tree_holds(condition, n.left, codes);
    case ConditionKind::kAnd:
      return tree_holds(condition, n.left, codes) && tree_holds(condition, n.right, codes);
    case ConditionKind::kOr:
      return tree_holds(condition, n.left, codes) || tree_holds(condition, n.right, codes);
    default:
      return test_holds(condition, n, codes);
  }
}

// The condition's answer by its program, and the tests it made, in order.
bool program_holds(const Condition& condition, const Case& codes, std::vector<int>* made) {
  // Checks the shape of the whole program first, then runs it in two independent ways that must
  // agree. `made` is appended to and not cleared, so a caller that reuses it has to empty it.
  const std::vector<ConditionJump> steps = condition_jumps(condition);
  const int last = static_cast<int>(steps.size()) - 1;
  for (int i = 0; i <= last; ++i) {
    // Forward jumps are what bound the walk below: each move raises `at` or makes it negative, so
    // a program of n steps makes at most n tests.
    const ConditionJump& step = steps[i];
    // Forward jumps only: the program always ends.
    EXPECT_TRUE(step.if_true < 0 || step.if_true > i);
    EXPECT_TRUE(step.if_false < 0 || step.if_false > i);
    // One way leads on to the next step (past the last: the condition holds), the other way is
    // `other`.
    EXPECT_EQ(step.next_if ? step.if_true : step.if_false, i < last ? i + 1 : kConditionHolds);
    EXPECT_EQ(step.next_if ? step.if_false : step.if_true, step.other);
  }
  // By the two ways of each step, and as a count follows them.
  int at = steps.empty() ? kConditionHolds : 0;
  // A negative target is an outcome and not a step. An empty program starts at kConditionHolds and
  // never enters the loop.
  while (at >= 0) {
    const ConditionJump& step = steps[at];
    at = test_holds(condition, condition.nodes[step.test], codes) ? step.if_true : step.if_false;
  }
  // Only this second walk fills `made`; recording in the walk above too would list each test
  // twice.
  const bool holds = follow_condition(steps, [&](const ConditionJump& step) {
    made->push_back(step.test);
    return test_holds(condition, condition.nodes[step.test], codes);
  });
  EXPECT_EQ(holds, at == kConditionHolds);
  return holds;
}

// Each text comes with the codes that tell its likely misreadings apart. For `x = 1 or y = 1 and z
// = 1`, the case y = 1 alone is false, but would be false as well if `or` bound closer; x = 1
// alone is what separates the two readings.
TEST(ParseCondition, ReadsTestsJoinedByAndOrNotWithTheirPrecedence) {
  const struct {
    std::string text;
    std::vector<std::pair<Case, bool>> cases;
  } kCases[] = {
      // A comparison fails on a blank or missing code; not turns that round.
      {"x = 1", {{{{"x", 1}}, true}, {{{"x", 2}}, false}, {{}, false}}},
      {"not x = 1", {{{{"x", 1}}, false}, {{{"x", 2}}, true}, {{}, true}}},
      {"x <> 1", {{{{"x", 2}}, true}, {{}, false}}},
      {"x <> 1 or missing(x)", {{{{"x", 1}}, false}, {{{"x", 2}}, true}, {{}, true}}},
      {"missing(x)", {{{{"x", 0}}, false}, {{}, true}}},
      {"x in 1,3,5-9",
       {{{{"x", 3}}, true},
        {{{"x", 4}}, false},
        {{{"x", 9}}, true},
        {{{"x", 10}}, false},
        {{}, false}}},
      {"x in -3--1 , 7", {{{{"x", -2}}, true}, {{{"x", 0}}, false}, {{{"x", 7}}, true}}},
      {"x in 5 - 9", {{{{"x", 5}}, true}, {{{"x", 4}}, false}}},
      // not binds closest, then and, then or.
      {"x = 1 or y = 1 and z = 1",
       {{{{"x", 1}}, true}, {{{"y", 1}}, false}, {{{"y", 1}, {"z", 1}}, true}}},
      {"(x = 1 or y = 1) and z = 1",
       {{{{"x", 1}}, false}, {{{"x", 1}, {"z", 1}}, true}, {{{"y", 1}, {"z", 1}}, true}}},
      {"not x = 1 and y = 1", {{{{"y", 1}}, true}, {{{"x", 1}, {"y", 1}}, false}}},
      {"not (x = 1 and y = 1)", {{{{"x", 1}}, true}, {{{"x", 1}, {"y", 1}}, false}}},
      {"not not x = 1", {{{{"x", 1}}, true}, {{}, false}}},
      // Words in any letter case, written against parentheses; a word before an operator is a
      // variable, whatever it spells.
      {"NOT(x=1)AND(y>=2)", {{{{"y", 2}}, true}, {{{"x", 1}, {"y", 3}}, false}}},
      {"Missing( X ) Or X In 2", {{{{"x", 2}}, true}, {{}, true}, {{{"x", 3}}, false}}},
      {"in = 3 and not = 1 or missing = 2",
       {{{{"in", 3}, {"not", 1}}, true}, {{{"missing", 2}}, true}, {{{"in", 3}}, false}}},
      {"missing in 1", {{{{"missing", 1}}, true}, {{}, false}}},
      {"x = 1 and   y = 1", {{{{"x", 1}, {"y", 1}}, true}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const Condition condition = parsed(c.text);
    // An empty case `{}` means that every variable is blank, which is how the missing-code rules
    // are reached.
    for (const auto& [codes, want] : c.cases) {
      std::vector<int> made;
      EXPECT_EQ(program_holds(condition, codes, &made), want);
      EXPECT_EQ(tree_holds(condition, condition.root(), codes), want);
    }
  }
}

// A single comparison must give one node, with its name in lower case and outer blanks dropped.
// The narrow value is the low 16 bits of the wide one: 70000 - 65536 = 4464. A number past 64 bits
// stops at INT64_MAX, whose low 16 bits are all ones, hence -1.
TEST(ParseCondition, ReadsTodaysComparisonsAsBefore) {
  const struct {
    std::string text, name;
    ComparisonOp op;
    int16_t value;
    int64_t wide_value;
  } kCases[] = {
      {"age>=3", "age", ComparisonOp::kGreaterOrEqual, 3, 3},
      {"  Age  =<  -2  ", "age", ComparisonOp::kLessOrEqual, -2, -2},
      {"age => +7", "age", ComparisonOp::kGreaterOrEqual, 7, 7},
      {"a(b),c<>1", "a(b),c", ComparisonOp::kNotEqual, 1, 1},  // any name, alone
      {"n = 70000", "n", ComparisonOp::kEqual, 4464, 70000},   // 16 bits for the classic tables
      {"n < 99999999999999999999", "n", ComparisonOp::kLess, -1, INT64_MAX},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const Condition condition = parsed(c.text);
    // Fatal on failure, because the next line indexes the first node.
    ASSERT_EQ(condition.nodes.size(), 1u);
    const ConditionNode& node = condition.nodes[0];
    EXPECT_EQ(node.kind, ConditionKind::kCompare);
    EXPECT_EQ(node.name, c.name);
    EXPECT_EQ(node.op, c.op);
    EXPECT_EQ(node.value, c.value);
    EXPECT_EQ(node.wide_value, c.wide_value);
  }
  // A list's codes are reduced as a comparison's value is.
  const Condition list = parsed("n in 70000-70002");
  // Both ends of the range are reduced separately, 70002 - 65536 giving 4466, while low and high
  // keep the full codes.
  ASSERT_EQ(list.spans.size(), 1u);
  EXPECT_EQ(list.spans[0].low, 70000);
  EXPECT_EQ(list.spans[0].high, 70002);
  EXPECT_EQ(list.spans[0].narrow_low, 4464);
  EXPECT_EQ(list.spans[0].narrow_high, 4466);
}

// `at` is a byte offset from 0. It may equal the text's length when something is lacking at the
// end, as 4 for `flag`; otherwise it points at the start of the offending piece, as 8 for `sex` in
// `age = 1 sex = 2`.
TEST(ParseCondition, PointsAtWhereATextGoesWrong) {
  // One parenthesis more than allowed, so the fault lies on the last one, at offset
  // kMaxConditionDepth.
  const std::string deep(kMaxConditionDepth + 1, '(');
  // Holds exactly kMaxConditionTests tests: this one and those the loop adds from 1. Appending one
  // more puts the fault at its variable, four bytes on, past " or ".
  std::string many = "x = 1";
  for (int i = 1; i < kMaxConditionTests; ++i) many += " or x = 1";
  const struct {
    std::string text;
    size_t at;
    std::string what;
  } kCases[] = {
      {"", 0, "expected a test: VAR OP VALUE, VAR in LIST or missing(VAR)"},
      {"   ", 3, "expected a test: VAR OP VALUE, VAR in LIST or missing(VAR)"},
      {"flag", 4, "expected a comparison operator (=, <>, <, >, <=, >=) or 'in' after 'flag'"},
      {"flag >> 1", 5, "'>>' is not a comparison operator"},
      {"flag == 1", 5, "'==' is not a comparison operator"},
      {"age > x", 6, "expected a number: digits, with an optional sign"},
      {"age > 3x", 6, "expected a number: digits, with an optional sign"},
      {"age > - 3", 6, "expected a number: digits, with an optional sign"},
      {"age = 1 sex = 2", 8, "expected 'and', 'or' or the end of the condition"},
      {"age = 1 and", 11, "expected a test: VAR OP VALUE, VAR in LIST or missing(VAR)"},
      {"age = 1 or or sex = 1", 14,
       "expected a comparison operator (=, <>, <, >, <=, >=) or "
       "'in' after 'or'"},
      {"(age = 1 or sex = 2", 19, "expected ')' to close the '('"},
      {"age = 1)", 7, "')' without its '('"},
      {"()", 1, "expected a variable, 'not', 'missing(' or '('"},
      {", x = 1", 0, "expected a variable, 'not', 'missing(' or '('"},
      {"x in", 4, "expected a code: digits, with an optional sign"},
      {"x in 1,", 7, "expected a code: digits, with an optional sign"},
      {"x in 1,,2", 7, "expected a code: digits, with an optional sign"},
      {"x in 1, 9-3", 8, "a range is LOW-HIGH with LOW at most HIGH"},
      {"x in 1-", 7, "expected a code: digits, with an optional sign"},
      {"missing()", 8, "expected a variable"},
      {"missing(x", 9, "expected ')' after the variable"},
      {"missing(x y)", 10, "expected ')' after the variable"},
      {"x in 1 and not", 14, "expected a test: VAR OP VALUE, VAR in LIST or missing(VAR)"},
      {deep + "x = 1)", kMaxConditionDepth, "nested more than 100 deep"},
      {many + " or x = 1", many.size() + 4, "more than 256 tests"},
  };
  for (const auto& c : kCases) {
    // Cut to 40 characters so that the long generated texts don't flood a failure message.
    SCOPED_TRACE(c.text.substr(0, 40));
    Condition condition;
    ConditionSyntaxError error;
    ASSERT_FALSE(parse_condition(c.text, &condition, &error));
    EXPECT_EQ(error.at, c.at);
    EXPECT_EQ(error.what, c.what);
  }
  // As deep and as many as allowed.
  Condition condition;
  ConditionSyntaxError error;
  // Both limits are inclusive: what fails above with one more must parse here.
  EXPECT_TRUE(parse_condition(
      std::string(kMaxConditionDepth, '(') + "x = 1" + std::string(kMaxConditionDepth, ')'),
      &condition, &error));
  EXPECT_TRUE(parse_condition(many, &condition, &error));
}

// The caret line has the two-blank indent and then one column per character before the fault. In
// the é case the offset is 6 bytes but 4 characters, so six blanks come before the caret.
TEST(ParseCondition, ShowsTheTextWithACaretUnderTheFault) {
  const struct {
    std::string text;
    size_t at;
    std::string want;
  } kCases[] = {
      {"age >> 1", 4, "  age >> 1\n      ^"},
      {"age", 3, "  age\n     ^"},
      {"\tage\t>>", 5, "  \tage\t>>\n  \t   \t^"},                         // tabs keep their places
      {"\xC3\xA9t\xC3\xA9 >> 1", 6, "  \xC3\xA9t\xC3\xA9 >> 1\n      ^"},  // é takes one
      {"a\nb", 2, "  a?b\n    ^"},  // a control character shown as '?'
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(syntax_error_text(c.text, {c.at, "what"}), c.want);
  }
}

// Compares program and tree over every combination of five states for three variables, 5 * 5 * 5 =
// 125 cases a text, which covers each way through these small programs.
TEST(ConditionJumps, MakeEachTestOnceInOrderAndStopWhereTheAnswerIsKnown) {
  const char* const kTexts[] = {
      "a = 1 and b = 1 and c = 1",
      "a = 1 or b = 1 or c = 1",
      "not (a = 1 or not b in 1,2) and (c >= 2 or missing(a))",
      "(a = 1 and (b = 2 or c = 3)) or not (a in 0-1 and missing(c))",
      "not not not (a < 2 and b > 1 or c = 0 and not missing(b))",
  };
  // Every case of a, b and c in blank or 0..3.
  std::vector<Case> cases;
  for (int a = -1; a < 4; ++a)
    for (int b = -1; b < 4; ++b)
      for (int c = -1; c < 4; ++c) {
        // -1 leaves the variable out of the map, which is how a Case says blank.
        Case codes;
        if (a >= 0) codes["a"] = a;
        if (b >= 0) codes["b"] = b;
        if (c >= 0) codes["c"] = c;
        cases.push_back(codes);
      }
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    const Condition condition = parsed(text);
    // Leaves by ascending node index, the order in which the steps must make them.
    std::vector<int> tests;
    for (int i = 0; i < static_cast<int>(condition.nodes.size()); ++i)
      if (condition.nodes[i].is_test()) tests.push_back(i);
    const std::vector<ConditionJump> steps = condition_jumps(condition);
    // Equal sizes, and then equal entries, mean that no test is dropped or repeated; it is fatal
    // because the loop indexes both vectors.
    ASSERT_EQ(steps.size(), tests.size());
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].test, tests[i]);
    for (const Case& codes : cases) {
      std::vector<int> made;
      EXPECT_EQ(program_holds(condition, codes, &made),
                tree_holds(condition, condition.root(), codes));
      // Jumps may skip tests but never go back, so the node numbers made can only rise.
      EXPECT_TRUE(std::is_sorted(made.begin(), made.end()));
    }
  }
  // The first test that decides ends it.
  std::vector<int> made;
  // a is blank, so its comparison fails and settles the `and`; b = 1 would hold but isn't looked
  // at.
  EXPECT_FALSE(program_holds(parsed("a = 1 and b = 1"), {{"b", 1}}, &made));
  EXPECT_EQ(made, std::vector<int>{0});
  made.clear();
  EXPECT_TRUE(program_holds(parsed("a = 1 or b = 1"), {{"a", 1}}, &made));
  EXPECT_EQ(made, std::vector<int>{0});
  // No condition: every case.
  EXPECT_TRUE(
      follow_condition(condition_jumps(Condition{}), [](const ConditionJump&) { return false; }));
}

// The joined parts cover each reason for leaving a comparison out of the required ones: b and c
// stand under an `or`, d is a list, e is under a `not`. Only a, f and g must hold whenever the
// whole does.
TEST(JoinConditions, JoinsByAndAndKeepsTheComparisonsThatMustHold) {
  Condition joined;
  join_conditions(parsed("a = 1 and (b in 7 or c = 3)"), &joined);
  join_conditions(parsed("d in 1,2"), &joined);
  join_conditions(parsed("not e = 5"), &joined);
  join_conditions(parsed("f >= 6 and g < 7"), &joined);
  EXPECT_TRUE(
      tree_holds(joined, joined.root(), {{"a", 1}, {"c", 3}, {"d", 2}, {"f", 6}, {"g", 0}}));
  // Differs from the case above by e = 5 alone, so just `not e = 5` can turn the answer; there e
  // was blank, and the `not` held.
  EXPECT_FALSE(tree_holds(joined, joined.root(),
                          {{"a", 1}, {"c", 3}, {"d", 2}, {"e", 5}, {"f", 6}, {"g", 0}}));
  std::vector<std::string> names;
  for (const int node : required_comparisons(joined)) names.push_back(joined.nodes[node].name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "f", "g"}));
  // The spans of a later condition stay its own.
  const ConditionNode& d = joined.nodes[5];
  // The first condition takes nodes 0 to 4, three tests and two joins, so d is expected at 5.
  ASSERT_EQ(d.name, "d");
  ASSERT_EQ(d.span_count, 2);
  // The list of b brought a span before these, so d's first_span has to be shifted when its
  // condition is appended; unshifted, it would read 7 here.
  EXPECT_EQ(joined.spans[d.first_span].low, 1);
  EXPECT_EQ(joined.spans[d.first_span + 1].low, 2);
}

}  // namespace
}  // namespace keldo
