/*
 * Checks the text of chosen fields in each record and reports the first fault by throwing.
 * check_fields_strictly turns variable indices into a list of fields, and a StrictVisitor applies
 * that list to the records of a single-threaded scan, keeping the line number for the error.
 */
#include "strict_check.h"

#include <algorithm>

#include "fatal.h"
#include "scan.h"

namespace keldo {

namespace {

// Empty because the check has nothing to add up: its only result is the exception, or its absence.
struct StrictTally {};
[[maybe_unused]] void add_tally(StrictTally*, const StrictTally&) {}

struct CheckedField {
  const VariableDef* variable;
};

struct StrictVisitor {
  const std::vector<CheckedField>* fields;
  long line = 1;
  void operator()(const char* record, int length) {
    // The record's text, without the line feed that ends it.
    const int end = length > 0 && record[length - 1] == '\n' ? length - 1 : length;
    for (const CheckedField& field : *fields) {
      const VariableDef& v = *field.variable;
      if (v.last_column < v.first_column) continue;  // columns the wrong way round read as 0
      if (v.last_column >= end) {
        // Clamped so that a field starting beyond the record gives empty text, not a negative
        // length: with "1a" (end 2) and columns 3-4, from is 2.
        const int from = std::min(v.first_column, end);
        throw data_field_past_end(line, v.name, v.first_column + 1, v.last_column + 1,
                                  std::string_view(record + from, static_cast<size_t>(end - from)));
      }
      const std::string_view text(record + v.first_column,
                                  static_cast<size_t>(v.last_column - v.first_column + 1));
      if (!is_blank_or_number(text))
        throw bad_data_field(line, v.name, v.first_column + 1, v.last_column + 1, text);
    }
    // Counts line feeds, not records, so a line delivered in several pieces keeps one number.
    if (length > 0 && record[length - 1] == '\n') ++line;
  }
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool is_blank_or_number(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i == text.size()) return true;
  if (text[i] == '+' || text[i] == '-') ++i;
  const size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // A sign needs a digit straight after it, so "-" and "+ 1" both stop here.
  if (i == digits) return false;
  while (i < text.size() && is_blank(text[i])) ++i;
  return i == text.size();
}

void check_fields_strictly(const TabulationSettings& settings, const std::vector<int>& variables,
                           DataSource* source) {
  std::vector<CheckedField> fields;
  std::vector<int> seen;
  for (const int index : variables) {
    // A variable listed twice is checked once, at its first place in the list.
    if (std::find(seen.begin(), seen.end(), index) != seen.end()) continue;
    seen.push_back(index);
    fields.push_back({&settings.variables[index]});
  }
  ScanOptions serial;
  serial.threads = 1;
  StrictTally tally;
  scan_source(source, serial, [&](StrictTally*) { return StrictVisitor{&fields}; }, &tally);
}

}  // namespace keldo
