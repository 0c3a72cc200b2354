// The tabulation settings: everything the parameter file says about the data, and the rules
// every table obeys. One TabulationSettings per run, written only while the parameter file is
// read (read_parameter_file), read-only afterwards; it owns the data file until the driver
// hands it to a tabulator.
#ifndef KELDO_SETTINGS_H_
#define KELDO_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hierarchy.h"
#include "source.h"

namespace keldo {

constexpr int kLabelCodes = 10;        // labels exist for codes 0..9
constexpr int kWeightCodes = 10;       // weights exist for codes 0..9
constexpr int kMissingCapacity = 100;  // reading the 100th missing-value entry is fatal
constexpr int kMaxColumn = 32767;      // largest column a format entry may name (1-based)

struct VariableDef {
  std::string name;      // lower case, no white space
  int first_column = 0;  // 0-based, 0..32766
  int last_column = 0;   // 0-based, inclusive; may be below first_column
  bool has_labels = false;
};

// The variables of the format sections in the order of their lines; a variable's index is its
// position. Only ever appended to; the same name may stand more than once.
using VariableTable = std::vector<VariableDef>;

// One name of a VariableTable: its first and its last variable.
struct NameSlot {
  uint32_t hash = 0;  // of the name, so that a search passes other names over unread
  int first = -1;     // -1: an empty slot
  int last = -1;
};

// Every name of a VariableTable, in a hash table with open addressing: the names themselves
// stay in the variables.
struct NameIndex {
  std::vector<NameSlot> slots;  // none, or a power of two of them, at most half in use
  size_t used = 0;
};

// Which codes 0..9 of one variable have a label, and where its labels are.
struct LabelSet {
  int first_entry = -1;  // in LabelTable::entries, -1 without labels
  int first_written = -1;  // in LabelTable::written, -1 without labels entries
  bool present[kLabelCodes] = {};
};

// One label; each variable's labels are chained from its LabelSet.
struct LabelEntry {
  std::string text;  // lower case, as read
  int code;          // 0..9
  int next;          // the variable's next entry, -1 after its last
};

// One label as its entry wrote it, for any code: the rest of the entry's line after the code,
// in its own letter case, blanks around it removed. The reports other than the classic ones
// show these.
struct WrittenLabel {
  std::string text;
  int64_t code;  // as the reports of every code read it: the number written, not reduced
  int next;  // the variable's next written label, -1 after its last
};

// The labels of the variables. Only the labels that entries gave are kept: most variables of a
// large parameter file have few or none.
struct LabelTable {
  std::vector<LabelSet> by_variable;  // one per variable, by variable index
  std::vector<LabelEntry> entries;    // one per labelled variable and code 0..9
  std::vector<WrittenLabel> written;  // one per variable and code that a labels entry named
};

struct WeightTable {
  long line = 0;               // the parameter-file line of that entry, for messages
  int variable = 0;            // the weighting variable: that of the last weights entry; -1 if undefined
  std::string variable_name;   // as written on that entry, for the invalid-name message
  double weights[kWeightCodes] = {};  // by code; a code without an entry keeps 0.0
  bool detected = false;       // a weights entry has been read
};

struct MissingPair {
  int variable;  // -1 when the entry named an undefined variable: it never matches
  int16_t code;  // as the classic tables read it: reduced into -32768..32767
  int64_t wide_code;  // as the tables of every code read it: the number written
};

// A parameter file holds fewer than kMissingCapacity entries; a dictionary may hold more (a
// range of codes becomes its codes).
struct MissingValueList {
  std::vector<MissingPair> pairs;
  int count = 0;  // pairs.size()
};

enum class ComparisonOp {
  kNone,  // the operator was not recognised: no code passes
  kEqual,
  kNotEqual,
  kLess,
  kGreater,
  kLessOrEqual,
  kGreaterOrEqual,
};

struct CaseFilter {
  long line = 0;              // the parameter-file line of the if line, for messages
  bool active = false;        // an if line has been read
  int variable = 0;           // the variable tested; -1 if undefined
  std::string variable_name;  // as written on the if line, for the invalid-name message
  ComparisonOp op = ComparisonOp::kNone;
  int16_t value = 0;       // as the classic tables compare it: reduced into -32768..32767
  int64_t wide_value = 0;  // as the tables of every code compare it: the number written
};

// A group of codes, LOW to HIGH, that a table counts as one code, with its label.
struct CodeGroup {
  int64_t low = 0, high = 0;
  std::string label;
};

// The groups of a variable: its tables count group k (from 1, in this order) for a code of the
// k-th group that holds it, the first that does, and count a code of no group as missing.
struct VariableGroups {
  int variable = -1;
  std::vector<CodeGroup> groups;
};

// The groups of variable `variable`, or null when it has none.
const VariableGroups* groups_of(const struct TabulationSettings& settings, int variable);

// The group code (1, 2, ...) of `code`, or 0 when no group holds it.
inline int64_t group_code(const VariableGroups& groups, int64_t code) {
  for (size_t k = 0; k < groups.groups.size(); ++k)
    if (code >= groups.groups[k].low && code <= groups.groups[k].high)
      return static_cast<int64_t>(k) + 1;
  return 0;
}

struct TabulationSettings {
  std::string parameter_file;  // its name as given, for messages
  VariableTable variables;
  NameIndex names;  // of `variables`, kept in step with them as format entries append them
  LabelTable labels;
  WeightTable weights;
  MissingValueList missing;
  CaseFilter filter;
  DataSource data_file;  // none until a file line opens one
  // By variable index: the implied decimal places of its field as a dictionary gives them
  // (0 to 9). Empty for a parameter file, which has no place for them.
  std::vector<int> implied_decimals;
  // The code groups given at run time (--group), of variables by index.
  std::vector<VariableGroups> code_groups;
  // A file of several record types (a dictionary's): its types, none for a rectangular file,
  // and by variable index the mask of the types whose records hold it (bit t: type t).
  RecordTypes record_types;
  std::vector<uint32_t> variable_types;
};

// The index of the first variable named `name`, or -1: the variable every entry of the
// parameter file means. Names are compared exactly.
int find_variable(const TabulationSettings& settings, std::string_view name);

// The index of the last variable named `name`, or -1: the variable a command-line name means.
int find_last_variable(const TabulationSettings& settings, std::string_view name);

// Whether (variable, code) is an entry of the missing-value list.
bool is_missing(const TabulationSettings& settings, int variable, int16_t code);

// The weight of a case whose weighting code is `code`: the weight given to a code 0..9 when it
// is greater than 0 and at most 10, else 1.0.
double case_weight(const TabulationSettings& settings, int16_t code);

// The comparison an operator token of an if line selects, by its first characters: "<>", "<="
// or "=<", ">=" or "=>", then "=", "<" or ">"; anything else is ComparisonOp::kNone.
ComparisonOp comparison_op(std::string_view token);

// The operator's text as the reports write it: "=", "<>", ..., or "(no operator)" for kNone.
std::string_view comparison_text(ComparisonOp op);

// Whether `code` satisfies `op` against `value` (never with ComparisonOp::kNone).
bool code_passes(ComparisonOp op, int64_t code, int64_t value);

// Whether `code` satisfies the case filter's comparison, as the classic tables compare it.
bool filter_passes(const CaseFilter& filter, int16_t code);

// The label of (variable, code), or nullptr when it has none: always for a code outside 0..9.
// Of two labels entries for the same variable and code, the later one holds.
const std::string* find_label(const TabulationSettings& settings, int variable, int code);

// The label of (variable, code) as its labels entry wrote it, for any code, or nullptr. Of two
// entries for the same variable and code, the later one holds.
const std::string* find_written_label(const TabulationSettings& settings, int variable,
                                      int64_t code);

// Appends a variable (name lower case, columns in range) with its place in the name index and
// its empty label set. Returns its index.
int add_variable(VariableDef def, TabulationSettings* settings);

// Gives (variable, code) the label `written` as a labels entry would: `written` is kept as the
// label of the reports of every code, and for a code 0..9 its first blank-separated word,
// lower-cased, becomes the classic label. `written` holds no control character, no leading or
// trailing blank and is not empty. A later label of the same code replaces the earlier one.
// The classic tables know `code` reduced into -32768..32767.
void add_label(int variable, int64_t code, std::string_view written,
               TabulationSettings* settings);

// Appends (variable, code) to the missing-value list, without the parameter file's capacity.
void add_missing_value(int variable, int64_t code, TabulationSettings* settings);

// `code` as a classic field code: reduced into -32768..32767.
inline int16_t classic_code(int64_t code) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(code) & 0xFFFFu));
}

// The implied decimal places of a variable's field: those a dictionary gave it, else 0.
int implied_decimals(const TabulationSettings& settings, int variable);

// Reads a weight: leading blanks skipped, an optional sign, digits with an optional point and
// fraction (at least one digit), an optional exponent. The longest prefix that is a number
// counts; no number gives 0.0.
double read_weight(std::string_view text);

// Sections of the parameter file; kNone before the first keyword line.
enum class SectionCode {
  kNone,
  kFile,
  kIf,
  kFormat,
  kLabels,
  kWeights,
  kMissing,
};

// The section of a lower-cased line: that of the keyword it begins with, else `previous`.
SectionCode classify_line(std::string_view line, SectionCode previous);

// How a parameter file is read.
struct ParameterFileOptions {
  std::string name = "tabparm.dat";  // as given: shown in messages
  bool open_data_file = true;  // false: file lines are read but name no file to open
  std::string data_directory;  // a relative data-file name is taken from here; empty: as named
};

// Reads the whole parameter file into `settings` (which must be in its starting state) and
// closes it. Opens the data file named by its last file line, unless told not to. A byte-order
// mark at its start is skipped; blank lines and lines whose first non-blank character is '#'
// are ignored. Throws FatalError on a bad entry, an unopenable data file, too many missing
// values or a read that fails.
void read_parameter_file(int fd, TabulationSettings* settings,
                         const ParameterFileOptions& options = {});

// The same for a parameter file held in memory.
void read_parameter_text(std::string_view text, TabulationSettings* settings,
                         const ParameterFileOptions& options = {});

}  // namespace keldo

#endif  // KELDO_SETTINGS_H_
