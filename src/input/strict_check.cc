/*
 * Tests fixed columns of each record and keeps, for each range, a count of lines and the first
 * fault found. check_record must get a range's records in order, because it numbers a fault by the
 * lines counted before it. Nothing is thrown until throw_first_fault walks the ranges in file
 * order and adds the earlier line counts to the fault's own.
 */
#include "strict_check.h"

#include <algorithm>

#include "fatal.h"

namespace keldo {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool is_blank_or_number(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i == text.size()) return true;
  if (text[i] == '+' || text[i] == '-') ++i;
  const size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // A sign alone stops here, and so does "+ 1", where a blank follows the sign.
  if (i == digits) return false;
  while (i < text.size() && is_blank(text[i])) ++i;
  return i == text.size();
}

void check_record(const std::vector<StrictField>& fields, const char* record, int length,
                  StrictRange* range) {
  // A line longer than a record is read as several records: lines are counted by line feeds.
  const bool ends_line = length > 0 && record[length - 1] == '\n';
  if (!range->faulty) {
    // The record's text, without the line feed that ends it.
    const int end = ends_line ? length - 1 : length;
    for (size_t k = 0; k < fields.size(); ++k) {
      const StrictField& f = fields[k];
      if (f.last_column < f.first_column) continue;  // columns the wrong way round read as 0
      std::string_view text;
      bool past_end = false;
      if (f.last_column >= end) {
        // A field that starts beyond the text gets an empty view at its end, not a negative size.
        const int from = std::min(f.first_column, end);
        text = std::string_view(record + from, static_cast<size_t>(end - from));
        past_end = true;
      } else {
        text = std::string_view(record + f.first_column,
                                static_cast<size_t>(f.last_column - f.first_column + 1));
        if (is_blank_or_number(text)) continue;
      }
      range->faulty = true;
      // The current line is not yet in `lines`, so each piece of a long line gets the same number.
      range->line = range->lines + 1;
      range->field = k;
      range->past_end = past_end;
      range->text = std::string(text);
      break;
    }
  }
  if (ends_line) ++range->lines;
}

void throw_first_fault(const std::vector<StrictField>& fields, const StrictRange* ranges,
                       size_t count) {
  int64_t before = 0;  // the lines of the ranges before
  for (size_t i = 0; i < count; ++i) {
    const StrictRange& range = ranges[i];
    if (range.faulty) {
      const StrictField& f = fields[range.field];
      const long line = static_cast<long>(before + range.line);
      if (range.past_end)
        throw data_field_past_end(line, f.name, f.first_column + 1, f.last_column + 1,
                                  range.text);
      throw bad_data_field(line, f.name, f.first_column + 1, f.last_column + 1, range.text);
    }
    before += range.lines;
  }
}

}  // namespace keldo
