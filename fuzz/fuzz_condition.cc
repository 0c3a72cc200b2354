// Fuzz target: a condition of -i.
//
// Input: the text of one condition.
//
// parse_condition must end every text: with a fault that points inside the text (or just past
// its end), whose caret line stands under it; or with a tree whose nodes join only nodes before
// them, the whole last, and whose lists lie inside its spans. Its program (condition_jumps)
// must make each test once, in the order of the text, jumping forward only, and give the
// tree's own answer for every case of a few codes; joined to itself by and, it must give the
// same answers again.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "condition.h"
#include "fuzz_support.h"

namespace {

using keldo::Condition;
using keldo::ConditionKind;
using keldo::ConditionNode;
using keldo_fuzz::fail;

// A case: for each test node, the code of its variable (the same for every test of one name),
// or none (blank or missing).
struct Case {
  std::vector<std::string> names;
  std::vector<int64_t> codes;  // by name; INT64_MIN: none
  int64_t code(const std::string& name) const {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return codes[i];
    return INT64_MIN;
  }
};

bool test_holds(const Condition& condition, const ConditionNode& node, const Case& c) {
  const int64_t code = c.code(node.name);
  if (node.kind == ConditionKind::kMissing) return code == INT64_MIN;
  if (code == INT64_MIN) return false;
  if (node.kind == ConditionKind::kCompare)
    return keldo::code_passes(node.op, code, node.wide_value);
  for (int k = 0; k < node.span_count; ++k) {
    const keldo::CodeSpan& span = condition.spans[static_cast<size_t>(node.first_span + k)];
    if (code >= span.low && code <= span.high) return true;
  }
  return false;
}

bool tree_holds(const Condition& condition, int node, const Case& c) {
  const ConditionNode& n = condition.nodes[static_cast<size_t>(node)];
  switch (n.kind) {
    case ConditionKind::kNot:
      return !tree_holds(condition, n.left, c);
    case ConditionKind::kAnd:
      return tree_holds(condition, n.left, c) && tree_holds(condition, n.right, c);
    case ConditionKind::kOr:
      return tree_holds(condition, n.left, c) || tree_holds(condition, n.right, c);
    default:
      return test_holds(condition, n, c);
  }
}

bool program_holds(const Condition& condition, const Case& c) {
  return keldo::follow_condition(
      keldo::condition_jumps(condition), [&](const keldo::ConditionJump& step) {
        return test_holds(condition, condition.nodes[static_cast<size_t>(step.test)], c);
      });
}

void check_tree(const Condition& condition) {
  if (condition.empty()) fail("a condition read to no node");
  for (size_t i = 0; i < condition.nodes.size(); ++i) {
    const ConditionNode& node = condition.nodes[i];
    const int at = static_cast<int>(i);
    const bool joins = node.kind == ConditionKind::kAnd || node.kind == ConditionKind::kOr;
    if (node.is_test() != (node.left < 0) || (joins != (node.right >= 0)))
      fail("node %zu: operands %d %d for its kind %d", i, node.left, node.right,
           static_cast<int>(node.kind));
    if (node.left >= at || node.right >= at) fail("node %zu joins a later node", i);
    if (node.is_test() && node.name.empty()) fail("node %zu: a test without a variable", i);
    if (node.kind == ConditionKind::kIn &&
        (node.span_count < 1 || node.first_span < 0 ||
         static_cast<size_t>(node.first_span + node.span_count) > condition.spans.size()))
      fail("node %zu: spans %d+%d of %zu", i, node.first_span, node.span_count,
           condition.spans.size());
  }
  for (const keldo::CodeSpan& span : condition.spans)
    if (span.high < span.low)
      fail("a span from %lld down to %lld", static_cast<long long>(span.low),
           static_cast<long long>(span.high));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Condition condition;
  keldo::ConditionSyntaxError error;
  if (!keldo::parse_condition(text, &condition, &error)) {
    if (error.at > text.size() || error.what.empty())
      fail("a fault at %zu of %zu: '%s'", error.at, text.size(), error.what.c_str());
    const std::string shown = keldo::syntax_error_text(text, error);
    if (!shown.ends_with("^") || shown.find('\n') != 2 + text.size())
      fail("the caret lines of a fault at %zu: '%s'", error.at, shown.c_str());
    return 0;
  }
  check_tree(condition);
  const std::vector<keldo::ConditionJump> steps = keldo::condition_jumps(condition);
  std::vector<int> tests;
  for (size_t i = 0; i < condition.nodes.size(); ++i)
    if (condition.nodes[i].is_test()) tests.push_back(static_cast<int>(i));
  if (steps.size() != tests.size()) fail("%zu steps for %zu tests", steps.size(), tests.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    const int here = static_cast<int>(i);
    if (steps[i].test != tests[i])
      fail("step %zu tests node %d, not %d", i, steps[i].test, tests[i]);
    for (const int to : {steps[i].if_true, steps[i].if_false})
      if (to != keldo::kConditionHolds && to != keldo::kConditionFails &&
          (to <= here || to >= static_cast<int>(steps.size())))
        fail("step %zu jumps to %d", i, to);
    // One way goes on to the next step, past the last one where the condition holds.
    const int next = i + 1 < steps.size() ? here + 1 : keldo::kConditionHolds;
    const keldo::ConditionJump& step = steps[i];
    if ((step.next_if ? step.if_true : step.if_false) != next ||
        (step.next_if ? step.if_false : step.if_true) != step.other)
      fail("step %zu: next_if %d, other %d for %d and %d", i, step.next_if, step.other,
           step.if_true, step.if_false);
  }

  // Cases of the names' codes: none, and the values the tests compare with and beside them.
  Case c;
  std::vector<int64_t> values = {INT64_MIN, 0};
  for (const ConditionNode& node : condition.nodes) {
    if (!node.is_test()) continue;
    bool known = false;
    for (const std::string& name : c.names) known = known || name == node.name;
    if (!known) c.names.push_back(node.name);
    if (node.kind == ConditionKind::kCompare && values.size() < 12) {
      values.push_back(node.wide_value);
      if (node.wide_value < INT64_MAX) values.push_back(node.wide_value + 1);
    }
  }
  Condition twice = condition;
  keldo::join_conditions(condition, &twice);
  c.codes.resize(c.names.size());
  for (uint32_t round = 0; round < 64; ++round) {
    for (size_t k = 0; k < c.codes.size(); ++k)
      c.codes[k] = values[(round * 7 + k * 13 + (round >> 3) * k) % values.size()];
    const bool want = tree_holds(condition, condition.root(), c);
    if (program_holds(condition, c) != want) fail("the program's answer is not the tree's");
    if (program_holds(twice, c) != want) fail("joined to itself, another answer");
  }
  return 0;
}
