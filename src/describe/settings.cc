#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include "block_scan.h"
#include "fatal.h"
#include "fields.h"
#include "text.h"

namespace keldo {

static uint32_t name_hash(std::string_view name) {
  return static_cast<uint32_t>(std::hash<std::string_view>{}(name));
}

// The slot of `name` in a name index that has slots: the one holding it, else the empty one
// where it belongs.
static size_t find_name_slot(const TabulationSettings& settings, std::string_view name,
                             uint32_t hash) {
  const std::vector<NameSlot>& slots = settings.names.slots;
  const size_t mask = slots.size() - 1;
  size_t i = hash & mask;
  while (slots[i].first >= 0 &&
         (slots[i].hash != hash || settings.variables[slots[i].first].name != name))
    i = (i + 1) & mask;
  return i;
}

// The slot of `name`, or nullptr when no variable has that name.
static const NameSlot* find_name(const TabulationSettings& settings, std::string_view name) {
  if (settings.names.slots.empty()) return nullptr;
  const NameSlot& slot = settings.names.slots[find_name_slot(settings, name, name_hash(name))];
  return slot.first < 0 ? nullptr : &slot;
}

int find_variable(const TabulationSettings& settings, std::string_view name) {
  const NameSlot* slot = find_name(settings, name);
  return slot == nullptr ? -1 : slot->first;
}

int find_last_variable(const TabulationSettings& settings, std::string_view name) {
  const NameSlot* slot = find_name(settings, name);
  return slot == nullptr ? -1 : slot->last;
}

bool is_missing(const TabulationSettings& settings, int variable, int16_t code) {
  for (int i = 0; i < settings.missing.count; ++i) {
    const MissingPair& pair = settings.missing.pairs[i];
    if (pair.variable >= 0 && pair.variable == variable && pair.code == code) return true;
  }
  return false;
}

double case_weight(const TabulationSettings& settings, int16_t code) {
  const double w = code >= 0 && code < kWeightCodes ? settings.weights.weights[code] : 0.0;
  return w > 0.0 && w <= 10.0 ? w : 1.0;
}

bool code_passes(ComparisonOp op, int64_t code, int64_t value) {
  switch (op) {
    case ComparisonOp::kEqual: return code == value;
    case ComparisonOp::kNotEqual: return code != value;
    case ComparisonOp::kLess: return code < value;
    case ComparisonOp::kGreater: return code > value;
    case ComparisonOp::kLessOrEqual: return code <= value;
    case ComparisonOp::kGreaterOrEqual: return code >= value;
    case ComparisonOp::kNone: break;
  }
  return false;
}

bool filter_passes(const CaseFilter& filter, int16_t code) {
  return code_passes(filter.op, code, filter.value);
}

// The entry of the label of (variable, code), or -1.
static int find_label_entry(const LabelTable& labels, int variable, int code) {
  if (variable < 0 || static_cast<size_t>(variable) >= labels.by_variable.size() || code < 0 ||
      code >= kLabelCodes || !labels.by_variable[variable].present[code])
    return -1;
  for (int e = labels.by_variable[variable].first_entry; e >= 0; e = labels.entries[e].next)
    if (labels.entries[e].code == code) return e;
  return -1;
}

const std::string* find_label(const TabulationSettings& settings, int variable, int code) {
  const int entry = find_label_entry(settings.labels, variable, code);
  return entry < 0 ? nullptr : &settings.labels.entries[entry].text;
}

static int find_written_entry(const LabelTable& labels, int variable, int64_t code) {
  if (variable < 0 || static_cast<size_t>(variable) >= labels.by_variable.size()) return -1;
  for (int e = labels.by_variable[variable].first_written; e >= 0; e = labels.written[e].next)
    if (labels.written[e].code == code) return e;
  return -1;
}

const std::string* find_written_label(const TabulationSettings& settings, int variable,
                                      int64_t code) {
  const int entry = find_written_entry(settings.labels, variable, code);
  return entry < 0 ? nullptr : &settings.labels.written[entry].text;
}

// Doubles the slots of the name index (to 16 at first) and puts each name back in its place.
static void grow_name_index(NameIndex* names) {
  std::vector<NameSlot> old(std::max(size_t{16}, 2 * names->slots.size()));
  old.swap(names->slots);
  const size_t mask = names->slots.size() - 1;
  // The names are distinct: each goes to the first empty slot from its own.
  for (const NameSlot& slot : old) {
    if (slot.first < 0) continue;
    size_t i = slot.hash & mask;
    while (names->slots[i].first >= 0) i = (i + 1) & mask;
    names->slots[i] = slot;
  }
}

int add_variable(VariableDef def, TabulationSettings* settings) {
  const int index = static_cast<int>(settings->variables.size());
  NameIndex& names = settings->names;
  if (2 * (names.used + 1) > names.slots.size()) grow_name_index(&names);
  const uint32_t hash = name_hash(def.name);
  NameSlot& slot = names.slots[find_name_slot(*settings, def.name, hash)];
  // A name defined again keeps its first variable and takes the new one as its last.
  if (slot.first < 0) {
    slot = {hash, index, index};
    ++names.used;
  } else {
    slot.last = index;
  }
  settings->variables.push_back(std::move(def));
  settings->labels.by_variable.emplace_back();
  return index;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

double read_weight(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\v' || text[i] == '\f'))
    ++i;
  const size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) ++digits;
  if (i < text.size() && text[i] == '.')
    for (++i; i < text.size() && is_digit(text[i]); ++i) ++digits;
  if (digits == 0) return 0.0;
  size_t end = i;
  // An exponent counts only with at least one digit.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && is_digit(text[j])) {
      while (j < text.size() && is_digit(text[j])) ++j;
      end = j;
    }
  }
  const std::string number(text.substr(start, end - start));
  return std::strtod(number.c_str(), nullptr);
}

std::string_view comparison_text(ComparisonOp op) {
  switch (op) {
    case ComparisonOp::kEqual: return "=";
    case ComparisonOp::kNotEqual: return "<>";
    case ComparisonOp::kLess: return "<";
    case ComparisonOp::kGreater: return ">";
    case ComparisonOp::kLessOrEqual: return "<=";
    case ComparisonOp::kGreaterOrEqual: return ">=";
    case ComparisonOp::kNone: break;
  }
  return "(no operator)";
}

ComparisonOp comparison_op(std::string_view token) {
  if (token.starts_with("<>")) return ComparisonOp::kNotEqual;
  if (token.starts_with("<=") || token.starts_with("=<")) return ComparisonOp::kLessOrEqual;
  if (token.starts_with(">=") || token.starts_with("=>")) return ComparisonOp::kGreaterOrEqual;
  if (token.starts_with('=')) return ComparisonOp::kEqual;
  if (token.starts_with('<')) return ComparisonOp::kLess;
  if (token.starts_with('>')) return ComparisonOp::kGreater;
  return ComparisonOp::kNone;
}

SectionCode classify_line(std::string_view line, SectionCode previous) {
  // Tried in this order, each over its own length only.
  static const struct {
    std::string_view keyword;
    SectionCode section;
  } kKeywords[] = {
      {"file", SectionCode::kFile},       {"if", SectionCode::kIf},
      {"labels", SectionCode::kLabels},   {"format", SectionCode::kFormat},
      {"weights", SectionCode::kWeights}, {"missing", SectionCode::kMissing},
  };
  for (const auto& k : kKeywords)
    if (line.starts_with(k.keyword)) return k.section;
  return previous;
}

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f";

std::string_view section_keyword(SectionCode section) {
  switch (section) {
    case SectionCode::kFormat: return "format";
    case SectionCode::kLabels: return "labels";
    case SectionCode::kWeights: return "weights";
    case SectionCode::kMissing: return "missing";
    default: return {};
  }
}

// Whether `c` is one of `set`, by a plain loop: the sets are of a few characters, and the
// reader asks this of every character of the parameter file.
bool is_one_of(char c, std::string_view set) {
  for (const char s : set)
    if (c == s) return true;
  return false;
}

bool is_blank(std::string_view line) {
  for (const char c : line)
    if (!is_one_of(c, kWhiteSpace)) return false;
  return true;
}

// Takes the next token of `line` from *pos: separators before it are skipped, and it runs up to
// the next separator, which is consumed with it. False when only separators are left.
bool take_token(std::string_view line, size_t* pos, std::string_view separators,
                std::string_view* token) {
  size_t p = *pos;
  while (p < line.size() && is_one_of(line[p], separators)) ++p;
  if (p == line.size()) {
    *pos = p;
    return false;
  }
  size_t q = p;
  while (q < line.size() && !is_one_of(line[q], separators)) ++q;
  *token = line.substr(p, q - p);
  *pos = q < line.size() ? q + 1 : q;
  return true;
}

// Reads white space and an integer as scanf's %d would: an optional sign and at least one
// digit. The value is not wrapped; a huge number saturates so that it stays out of range.
bool scan_integer(std::string_view line, size_t* pos, long* value) {
  size_t p = *pos;
  while (p < line.size() && is_one_of(line[p], kWhiteSpace)) ++p;
  bool negative = false;
  if (p < line.size() && (line[p] == '+' || line[p] == '-')) negative = line[p++] == '-';
  if (p == line.size() || !is_digit(line[p])) return false;
  long v = 0;
  for (; p < line.size() && is_digit(line[p]); ++p) v = v > 1000000 ? v : v * 10 + (line[p] - '0');
  *value = negative ? -v : v;
  *pos = p;
  return true;
}


int16_t read_code(std::string_view token) { return read_decimal(token.data(), token.size()); }
int64_t read_wide_code(std::string_view token) {
  return read_wide_decimal(token.data(), token.size());
}

struct LineContext {
  std::string_view line;   // lower-cased
  std::string_view written;  // as read: the same characters in their own letter case
  std::string_view shown;  // as the messages show it: without its line feed
  const ParameterFileOptions* options;
  ParameterLine where;
  FatalError bad() const { return bad_parameter_line(where, shown); }
};

void read_file_line(const LineContext& c, TabulationSettings* settings) {
  size_t pos = 0;
  std::string_view word, name;
  take_token(c.line, &pos, " ", &word);
  if (!take_token(c.line, &pos, " \n", &name)) throw c.bad();
  if (!c.options->open_data_file) return;
  std::string path(name);
  if (!c.options->data_directory.empty() && !path.starts_with('/'))
    path = c.options->data_directory + "/" + path;
  const int fd = open_text_file(path);
  if (fd < 0) throw cannot_open_data_file(path, errno, &c.where);
  // A later file line replaces the data file; the earlier one is never read.
  settings->data_file = DataSource(fd, path);
}

void read_if_line(const LineContext& c, TabulationSettings* settings) {
  size_t pos = 0;
  std::string_view word, name, op, value;
  take_token(c.line, &pos, " ", &word);
  std::string_view rest = c.line.substr(pos);
  rest = rest.substr(0, rest.find('\n'));
  size_t at = 0;
  if (!take_token(rest, &at, " ", &name) || !take_token(rest, &at, " ", &op) ||
      !take_token(rest, &at, " ", &value))
    throw c.bad();
  CaseFilter& filter = settings->filter;
  filter.active = true;
  filter.line = c.where.number;
  filter.variable = find_variable(*settings, name);
  filter.variable_name = std::string(name);
  filter.op = comparison_op(op);
  filter.value = read_code(value);
  filter.wide_value = read_wide_code(value);
}

void read_format_entry(const LineContext& c, TabulationSettings* settings) {
  size_t pos = 0;
  while (pos < c.line.size() && is_one_of(c.line[pos], kWhiteSpace)) ++pos;
  const size_t name_start = pos;
  while (pos < c.line.size() && !is_one_of(c.line[pos], kWhiteSpace)) ++pos;
  const size_t name_end = pos;
  long first = 0, last = 0;
  if (name_end == name_start || !scan_integer(c.line, &pos, &first) ||
      !scan_integer(c.line, &pos, &last) || first < 1 || first > kMaxColumn || last < 1 ||
      last > kMaxColumn)
    throw c.bad();
  VariableDef def;
  def.name = std::string(c.line.substr(name_start, name_end - name_start));
  def.first_column = static_cast<int>(first - 1);
  def.last_column = static_cast<int>(last - 1);
  add_variable(std::move(def), settings);
}

// Gives (variable, code) its labels: `written` for the reports of every code, `classic` (the
// first word, lower-cased) for those of codes 0..9.
void store_label(int variable, int16_t code, int64_t wide_code, std::string_view classic,
                 std::string_view written, TabulationSettings* settings) {
  LabelTable& labels = settings->labels;
  if (const int entry = find_written_entry(labels, variable, wide_code); entry >= 0) {
    labels.written[entry].text = written;
  } else {
    LabelSet& set = labels.by_variable[variable];
    labels.written.push_back({std::string(written), wide_code, set.first_written});
    set.first_written = static_cast<int>(labels.written.size() - 1);
  }
  // The classic reports have labels only for codes 0..9 of defined variables.
  if (code < 0 || code >= kLabelCodes) return;
  settings->variables[variable].has_labels = true;
  // A later entry for the same code replaces the text.
  if (const int entry = find_label_entry(labels, variable, code); entry >= 0) {
    labels.entries[entry].text = classic;
    return;
  }
  LabelSet& set = labels.by_variable[variable];
  labels.entries.push_back({std::string(classic), code, set.first_entry});
  set.first_entry = static_cast<int>(labels.entries.size() - 1);
  set.present[code] = true;
}

void read_labels_entry(const LineContext& c, TabulationSettings* settings) {
  size_t pos = 0;
  std::string_view name, code_text, label;
  if (!take_token(c.line, &pos, " ", &name) || !take_token(c.line, &pos, " ", &code_text) ||
      !take_token(c.line, &pos, " \n", &label))
    throw c.bad();
  const int variable = find_variable(*settings, name);
  const int16_t code = read_code(code_text);
  if (variable < 0) return;
  // The label as written: the rest of the line after the code's separator. Lower-casing
  // changes no character's place, so the lower-cased line's positions hold here too.
  const size_t rest = static_cast<size_t>(code_text.data() + code_text.size() - c.line.data());
  std::string_view text = c.written.substr(std::min(rest + 1, c.written.size()));
  const size_t begin = text.find_first_not_of(kWhiteSpace);
  text = begin == std::string_view::npos ? std::string_view() : text.substr(begin);
  text = text.substr(0, text.find_last_not_of(kWhiteSpace) + 1);
  store_label(variable, code, read_wide_code(code_text), label, text, settings);
}

void read_weights_entry(const LineContext& c, TabulationSettings* settings) {
  size_t pos = 0;
  std::string_view name, code_text, weight;
  if (!take_token(c.line, &pos, " ", &name) || !take_token(c.line, &pos, " ", &code_text) ||
      !take_token(c.line, &pos, " \n", &weight))
    throw c.bad();
  const int16_t code = read_code(code_text);
  if (code < 0 || code >= kWeightCodes) return;  // ignored entirely
  WeightTable& weights = settings->weights;
  weights.detected = true;
  weights.line = c.where.number;
  weights.variable = find_variable(*settings, name);
  weights.variable_name = std::string(name);
  weights.weights[code] = read_weight(weight);
}

void read_missing_entry(const LineContext& c, TabulationSettings* settings) {
  size_t pos = 0;
  std::string_view name, code_text;
  if (!take_token(c.line, &pos, " ", &name) || !take_token(c.line, &pos, " \n", &code_text))
    throw c.bad();
  MissingValueList& missing = settings->missing;
  missing.pairs.push_back(
      {find_variable(*settings, name), read_code(code_text), read_wide_code(code_text)});
  if (++missing.count == kMissingCapacity) throw too_many_missing_values(c.where);
}

bool is_comment(std::string_view line) {
  for (const char c : line)
    if (!is_one_of(c, kWhiteSpace)) return c == '#';
  return false;
}

// Handles one line (or 256-character piece) of the parameter file, as read: it is lower-cased
// here. `section` is the current section, updated.
void read_parameter_line(std::string_view piece, const ParameterFileOptions& options,
                         long line_number, SectionCode* section, TabulationSettings* settings) {
  const std::string line = lower_case(piece);
  // Blank lines and comments are ignored in every section and leave the section as it was.
  if (is_blank(line) || is_comment(line)) return;
  std::string_view shown = line;
  if (shown.ends_with('\n')) shown.remove_suffix(1);
  const LineContext c{line, piece, shown, &options, {options.name, line_number}};
  *section = classify_line(line, *section);
  switch (*section) {
    case SectionCode::kNone: return;
    case SectionCode::kFile: return read_file_line(c, settings);
    case SectionCode::kIf: return read_if_line(c, settings);
    default: break;
  }
  // The keyword line of a section carries nothing.
  if (c.line.starts_with(section_keyword(*section))) return;
  switch (*section) {
    case SectionCode::kFormat: return read_format_entry(c, settings);
    case SectionCode::kLabels: return read_labels_entry(c, settings);
    case SectionCode::kWeights: return read_weights_entry(c, settings);
    case SectionCode::kMissing: return read_missing_entry(c, settings);
    default: return;
  }
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Hands each line piece of the parameter file to read_parameter_line with its line number.
struct ParameterLineVisitor {
  const ParameterFileOptions* options;
  TabulationSettings* settings;
  long line_number = 1;
  bool first = true;
  SectionCode section = SectionCode::kNone;
  void operator()(const char* text, int length) {
    std::string_view piece(text, static_cast<size_t>(length));
    if (first && piece.starts_with(kByteOrderMark)) piece.remove_prefix(kByteOrderMark.size());
    first = false;
    read_parameter_line(piece, *options, line_number, &section, settings);
    if (text[length - 1] == '\n') ++line_number;
  }
};

}  // namespace

void add_label(int variable, int64_t code, std::string_view written,
               TabulationSettings* settings) {
  const std::string lower = lower_case(written);
  const std::string_view classic = std::string_view(lower).substr(0, lower.find(' '));
  store_label(variable, classic_code(code), code, classic, written, settings);
}

void add_missing_value(int variable, int64_t code, TabulationSettings* settings) {
  settings->missing.pairs.push_back({variable, classic_code(code), code});
  ++settings->missing.count;
}

const VariableGroups* groups_of(const TabulationSettings& settings, int variable) {
  for (const VariableGroups& groups : settings.code_groups)
    if (groups.variable == variable) return &groups;
  return nullptr;
}

int implied_decimals(const TabulationSettings& settings, int variable) {
  if (variable < 0 || static_cast<size_t>(variable) >= settings.implied_decimals.size()) return 0;
  return settings.implied_decimals[variable];
}

void read_parameter_text(std::string_view text, TabulationSettings* settings,
                         const ParameterFileOptions& options) {
  settings->parameter_file = options.name;
  ParameterLineVisitor visit{&options, settings};
  scan_memory(text, visit);
}

void read_parameter_file(int fd, TabulationSettings* settings,
                         const ParameterFileOptions& options) {
  DataSource parameter_file(fd, options.name);  // closed however the reading ends
  settings->parameter_file = options.name;
  ParameterLineVisitor visit{&options, settings};
  scan_stream(&parameter_file, visit, size_t{64} << 10);
}

}  // namespace keldo
