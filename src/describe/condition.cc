#include "condition.h"

#include <algorithm>
#include <iterator>

#include "fields.h"
#include "text.h"

namespace keldo {

namespace {

// Only the operators of the if line, whole: ">>" or "==" is a mistake, not ">" or "=".
bool is_operator(std::string_view text) {
  static constexpr std::string_view kOperators[] = {"=", "<>", "<", ">", "<=", ">=", "=<", "=>"};
  return std::find(std::begin(kOperators), std::end(kOperators), text) != std::end(kOperators);
}

// The comparison VAR OP VALUE alone, split at blanks or written together ("age>=3"), as -i has
// always read it: the variable's name is everything before the operator but blanks.
bool read_comparison(std::string_view text, ConditionNode* node) {
  const size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  text.remove_prefix(start);
  const size_t op_at = text.find_first_of("<>=");
  if (op_at == std::string_view::npos || op_at == 0) return false;
  std::string_view variable = text.substr(0, op_at);
  while (variable.ends_with(' ')) variable.remove_suffix(1);
  if (variable.find(' ') != std::string_view::npos) return false;
  std::string_view rest = text.substr(op_at);
  const size_t op_end = rest.find_first_not_of("<>=");
  if (op_end == std::string_view::npos) return false;
  const std::string_view op_text = rest.substr(0, op_end);
  if (!is_operator(op_text)) return false;
  rest.remove_prefix(op_end);
  const size_t digits = rest.find_first_not_of(' ');
  if (digits == std::string_view::npos) return false;
  rest.remove_prefix(digits);
  size_t end = rest[0] == '+' || rest[0] == '-' ? 1 : 0;
  if (end == rest.size() || rest[end] < '0' || rest[end] > '9') return false;
  while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
  if (rest.find_first_not_of(' ', end) != std::string_view::npos) return false;
  node->kind = ConditionKind::kCompare;
  node->name = lower_case(variable);
  node->op = comparison_op(op_text);
  node->value = read_decimal(rest.data(), end);
  node->wide_value = read_wide_decimal(rest.data(), end);
  return true;
}

// The text in single quotes.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  out.append(text);
  out.push_back('\'');
  return out;
}

// Blanks are spaces, as they are around a comparison alone.
bool is_blank(char c) { return c == ' '; }

// What ends a word: a blank, a parenthesis, a comma or an operator's character.
bool ends_word(char c) {
  return is_blank(c) || c == '(' || c == ')' || c == ',' || c == '<' || c == '>' || c == '=';
}

bool is_operator_char(char c) { return c == '<' || c == '>' || c == '='; }

// The reading of one text.
struct Reader {
  std::string_view text;
  size_t at = 0;
  Condition* out = nullptr;
  ConditionSyntaxError* error = nullptr;
  int depth = 0;
  int tests = 0;
};

bool fail(Reader* r, size_t at, std::string what) {
  r->error->at = at;
  r->error->what = std::move(what);
  return false;
}

// fail's for a function that gives a node: -1.
int fail_node(Reader* r, size_t at, std::string what) {
  fail(r, at, std::move(what));
  return -1;
}

void skip_blanks(Reader* r) {
  while (r->at < r->text.size() && is_blank(r->text[r->at])) ++r->at;
}

bool at_end(const Reader& r) { return r.at >= r.text.size(); }

// The word at the reader (after blanks), not taken: empty at the end or before a character
// that ends words.
std::string_view peek_word(Reader* r) {
  skip_blanks(r);
  size_t end = r->at;
  while (end < r->text.size() && !ends_word(r->text[end])) ++end;
  return r->text.substr(r->at, end - r->at);
}

bool is_keyword(std::string_view word, std::string_view keyword) {
  return word.size() == keyword.size() && lower_case(word) == keyword;
}

// The character after blanks, or 0 at the end.
char next_char(Reader* r) {
  skip_blanks(r);
  return at_end(*r) ? '\0' : r->text[r->at];
}

int add_node(Reader* r, ConditionNode node) {
  r->out->nodes.push_back(std::move(node));
  return r->out->root();
}

// A number: an optional sign and digits, ended by a blank, a parenthesis, a comma, the end or,
// in a list (`in_list`), the hyphen of a range.
bool read_number(Reader* r, bool in_list, int16_t* value, int64_t* wide_value) {
  skip_blanks(r);
  const size_t start = r->at;
  size_t end = start;
  if (end < r->text.size() && (r->text[end] == '+' || r->text[end] == '-')) ++end;
  const size_t digits = end;
  while (end < r->text.size() && r->text[end] >= '0' && r->text[end] <= '9') ++end;
  const bool ended =
      end == r->text.size() || ends_word(r->text[end]) || (in_list && r->text[end] == '-');
  if (end == digits || !ended)
    return fail(r, start,
                in_list ? "expected a code: digits, with an optional sign"
                        : "expected a number: digits, with an optional sign");
  *value = read_decimal(r->text.data() + start, end - start);
  *wide_value = read_wide_decimal(r->text.data() + start, end - start);
  r->at = end;
  return true;
}

bool count_test(Reader* r, size_t at) {
  if (++r->tests > kMaxConditionTests)
    return fail(r, at, "more than " + std::to_string(kMaxConditionTests) + " tests");
  return true;
}

// VAR in ITEM, ITEM...: the reader after "in".
bool read_list(Reader* r, ConditionNode* node) {
  Condition& out = *r->out;
  node->kind = ConditionKind::kIn;
  node->first_span = static_cast<int>(out.spans.size());
  for (;;) {
    skip_blanks(r);
    const size_t item = r->at;
    CodeSpan span;
    if (!read_number(r, true, &span.narrow_low, &span.low)) return false;
    span.high = span.low;
    span.narrow_high = span.narrow_low;
    if (next_char(r) == '-') {
      ++r->at;
      if (!read_number(r, true, &span.narrow_high, &span.high)) return false;
      if (span.high < span.low) return fail(r, item, "a range is LOW-HIGH with LOW at most HIGH");
    }
    if (out.spans.size() >= static_cast<size_t>(kMaxConditionSpans))
      return fail(r, item, "more than " + std::to_string(kMaxConditionSpans) + " list items");
    out.spans.push_back(span);
    ++node->span_count;
    if (next_char(r) != ',') return true;
    ++r->at;
  }
}

int read_condition_of(Reader* r);

// A test, a parenthesised condition or a not: its node, or -1 when it is none.
int read_unary(Reader* r) {
  skip_blanks(r);
  const size_t start = r->at;
  if (next_char(r) == '(') {
    if (++r->depth > kMaxConditionDepth)
      return fail_node(r, start,
                       "nested more than " + std::to_string(kMaxConditionDepth) + " deep");
    ++r->at;
    const int inner = read_condition_of(r);
    if (inner < 0) return -1;
    if (next_char(r) != ')') return fail_node(r, r->at, "expected ')' to close the '('");
    ++r->at;
    --r->depth;
    return inner;
  }
  const std::string_view word = peek_word(r);
  if (word.empty())
    return fail_node(r, start,
                     at_end(*r) ? "expected a test: VAR OP VALUE, VAR in LIST or missing(VAR)"
                                : "expected a variable, 'not', 'missing(' or '('");
  r->at += word.size();
  const char after = next_char(r);
  if (!is_operator_char(after)) {
    if (is_keyword(word, "not")) {
      if (++r->depth > kMaxConditionDepth)
        return fail_node(r, start,
                         "nested more than " + std::to_string(kMaxConditionDepth) + " deep");
      const int inner = read_unary(r);
      if (inner < 0) return -1;
      --r->depth;
      ConditionNode node;
      node.kind = ConditionKind::kNot;
      node.left = inner;
      return add_node(r, std::move(node));
    }
    if (is_keyword(word, "missing") && after == '(') {
      ++r->at;
      if (!count_test(r, start)) return -1;
      const std::string_view variable = peek_word(r);
      if (variable.empty()) return fail_node(r, r->at, "expected a variable");
      r->at += variable.size();
      if (next_char(r) != ')') return fail_node(r, r->at, "expected ')' after the variable");
      ++r->at;
      ConditionNode node;
      node.kind = ConditionKind::kMissing;
      node.name = lower_case(variable);
      return add_node(r, std::move(node));
    }
  }
  if (!count_test(r, start)) return -1;
  ConditionNode node;
  node.name = lower_case(word);
  if (is_operator_char(after)) {
    const size_t op_at = r->at;
    size_t op_end = op_at;
    while (op_end < r->text.size() && is_operator_char(r->text[op_end])) ++op_end;
    const std::string_view op_text = r->text.substr(op_at, op_end - op_at);
    if (!is_operator(op_text))
      return fail_node(r, op_at, quoted(op_text) + " is not a comparison operator");
    r->at = op_end;
    node.kind = ConditionKind::kCompare;
    node.op = comparison_op(op_text);
    if (!read_number(r, false, &node.value, &node.wide_value)) return -1;
    return add_node(r, std::move(node));
  }
  if (is_keyword(peek_word(r), "in")) {
    r->at += 2;
    if (!read_list(r, &node)) return -1;
    return add_node(r, std::move(node));
  }
  return fail_node(r, r->at,
                   "expected a comparison operator (=, <>, <, >, <=, >=) or 'in' after " +
                       quoted(word));
}

// Operands joined by `keyword` (and, or) as `kind`, each read by `read`: the node, or -1.
template <class Read>
int read_joined(Reader* r, std::string_view keyword, ConditionKind kind, const Read& read) {
  int left = read(r);
  while (left >= 0 && is_keyword(peek_word(r), keyword)) {
    r->at += keyword.size();
    const int right = read(r);
    if (right < 0) return -1;
    ConditionNode node;
    node.kind = kind;
    node.left = left;
    node.right = right;
    left = add_node(r, std::move(node));
  }
  return left;
}

int read_either(Reader* r) { return read_joined(r, "and", ConditionKind::kAnd, read_unary); }

int read_condition_of(Reader* r) { return read_joined(r, "or", ConditionKind::kOr, read_either); }

// The steps of node `node`, which go on to `if_true` or `if_false`, in *steps from the last:
// the index of its first step.
int add_jumps(const Condition& condition, int node, int if_true, int if_false,
              std::vector<ConditionJump>* steps) {
  const ConditionNode& n = condition.nodes[static_cast<size_t>(node)];
  switch (n.kind) {
    case ConditionKind::kNot:
      return add_jumps(condition, n.left, if_false, if_true, steps);
    case ConditionKind::kAnd: {
      const int right = add_jumps(condition, n.right, if_true, if_false, steps);
      return add_jumps(condition, n.left, right, if_false, steps);
    }
    case ConditionKind::kOr: {
      const int right = add_jumps(condition, n.right, if_true, if_false, steps);
      return add_jumps(condition, n.left, if_true, right, steps);
    }
    default:
      steps->push_back({node, if_true, if_false});
      return static_cast<int>(steps->size()) - 1;
  }
}

void add_required(const Condition& condition, int node, std::vector<int>* out) {
  const ConditionNode& n = condition.nodes[static_cast<size_t>(node)];
  if (n.kind == ConditionKind::kAnd) {
    add_required(condition, n.left, out);
    add_required(condition, n.right, out);
  } else if (n.kind == ConditionKind::kCompare) {
    out->push_back(node);
  }
}

}  // namespace

bool parse_condition(std::string_view text, Condition* condition, ConditionSyntaxError* error) {
  *condition = Condition{};
  ConditionNode alone;
  if (read_comparison(text, &alone)) {
    condition->nodes.push_back(std::move(alone));
    return true;
  }
  Reader r;
  r.text = text;
  r.out = condition;
  r.error = error;
  const int root = read_condition_of(&r);
  if (root < 0) return false;
  if (!at_end(r)) {
    if (next_char(&r) == ')') return fail(&r, r.at, "')' without its '('");
    return fail(&r, r.at, "expected 'and', 'or' or the end of the condition");
  }
  return true;
}

void join_conditions(const Condition& more, Condition* into) {
  if (more.empty()) return;
  const int left = into->root();
  const int offset = static_cast<int>(into->nodes.size());
  const int span_offset = static_cast<int>(into->spans.size());
  for (ConditionNode node : more.nodes) {
    if (node.left >= 0) node.left += offset;
    if (node.right >= 0) node.right += offset;
    if (node.kind == ConditionKind::kIn) node.first_span += span_offset;
    into->nodes.push_back(std::move(node));
  }
  into->spans.insert(into->spans.end(), more.spans.begin(), more.spans.end());
  if (left < 0) return;
  ConditionNode both;
  both.kind = ConditionKind::kAnd;
  both.left = left;
  both.right = into->root();
  into->nodes.push_back(std::move(both));
}

std::string syntax_error_text(std::string_view text, const ConditionSyntaxError& error) {
  std::string shown = "  ", caret = "  ";
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    shown.push_back(c == '\t' || (c >= 0x20 && c != 0x7f) ? static_cast<char>(c) : '?');
    // A tab keeps its place; a character of several bytes takes one place.
    if (i < error.at && (c & 0xC0) != 0x80) caret.push_back(c == '\t' ? '\t' : ' ');
  }
  return shown + "\n" + caret + "^";
}

std::vector<int> required_comparisons(const Condition& condition) {
  std::vector<int> out;
  if (!condition.empty()) add_required(condition, condition.root(), &out);
  return out;
}

std::vector<ConditionJump> condition_jumps(const Condition& condition) {
  std::vector<ConditionJump> steps;
  if (condition.empty()) return steps;
  add_jumps(condition, condition.root(), kConditionHolds, kConditionFails, &steps);
  // Made from the last step to the first: turned round, they jump forward.
  std::reverse(steps.begin(), steps.end());
  const int last = static_cast<int>(steps.size()) - 1;
  for (int i = 0; i <= last; ++i) {
    ConditionJump& step = steps[static_cast<size_t>(i)];
    if (step.if_true >= 0) step.if_true = last - step.if_true;
    if (step.if_false >= 0) step.if_false = last - step.if_false;
    // A test before the last leads to the next one way: the first test of the operand that
    // follows its own in the and or the or above it. The last ends the condition either way.
    const int next = i < last ? i + 1 : kConditionHolds;
    step.next_if = step.if_true == next;
    step.other = step.next_if ? step.if_false : step.if_true;
  }
  return steps;
}

}  // namespace keldo
