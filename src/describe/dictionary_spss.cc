// SPSS syntax: DATA LIST (fixed columns, one record per case), VALUE LABELS, ADD VALUE LABELS
// and MISSING VALUES, and FILE TYPE NESTED or MIXED with a DATA LIST for each RECORD TYPE; every
// other command is read past. Commands end at a period that ends its line; comments are the
// commands that begin with '*' or COMMENT, and /* ... */.
#include <algorithm>

#include "dictionary.h"
#include "fatal.h"
#include "spss_tokens.h"
#include "text.h"

namespace keldo {

namespace {

using spss::Command;
using spss::is_punct;
using spss::is_word;
using spss::Reader;
using spss::take_integer;
using spss::take_label;
using spss::take_value;
using spss::Token;
using spss::TokenKind;

// Turns the commands of one SPSS syntax text into a Dictionary, one method per command, with the
// state that must last from one command to the next kept here. read_spss_dictionary sets both
// pointers to its own locals, then hands over each command as a list of tokens; the methods walk
// it with an index that the take_ functions move forward. Variables come from DATA LIST and go
// into `d`, and later VALUE LABELS and MISSING VALUES find them there by name, so the order of the
// commands matters. Input that cannot be represented either throws through the reader, which ends
// the reading, or leaves a note in `d->skipped`.
struct Spss {
  Reader* reader = nullptr;
  Dictionary* d = nullptr;
  // RECORD TYPE clears this so that each record type can have its own DATA LIST. END FILE TYPE
  // sets it, which refuses a later DATA LIST and satisfies the check at the end of the reading.
  bool data_list_read = false;
  // Between FILE TYPE and END FILE TYPE: the record type whose DATA LIST comes next (-1 for
  // RECORD TYPE OTHER, whose records are skipped), and whether it has had its DATA LIST.
  bool in_file_type = false;
  // An index into `d->record_types.types`, not the code written in the syntax. It is also the bit
  // number of the type in `d->variable_types`.
  int record_type = -1;
  bool record_type_named = false;
  // Their names are kept so that take_variables can pass over a known string variable quietly,
  // while a name that was never defined is noted in `d->skipped`.
  std::vector<std::string> strings;  // the string variables, skipped
  // By variable: whether labels or missing values of it may have been read, so that the codes
  // a later command replaces are looked for only when there can be some.
  std::vector<char> labelled, with_missing;

  // Marks the variables `vars` in `marks`; with `drop`, first removes from `codes` the codes
  // of those among them that were marked before.
  void replace_codes(const std::vector<int>& vars, bool drop, std::vector<char>* marks,
                     std::vector<DictionaryCode>* codes) const {
    // Variables may have been added since the last command of this kind, so the marks are grown
    // first; the new entries are 0, and the indexing below stays in range.
    marks->resize(d->variables.size());
    std::vector<char> dropped;
    for (const int v : vars) {
      if (v < 0) continue;
      // A variable marked before may own codes. `dropped` gets its size at the first such
      // variable, so it stays empty, and the pass over all the codes is saved, when nothing can
      // need removing.
      if (drop && (*marks)[v]) {
        dropped.resize(d->variables.size());
        dropped[v] = 1;
      }
      (*marks)[v] = 1;
    }
    if (!dropped.empty())
      std::erase_if(*codes, [&](const DictionaryCode& c) { return dropped[c.variable] != 0; });
  }

  // The variables a list names: names, and "a TO b" for a and b and those defined between.
  // Names of no variable (string variables among them) give -1.
  std::vector<int> take_variables(const Command& c, size_t* i) {
    // The result holds indexes into `d->variables` in the order of the list. The -1 entries stay
    // in it, so that a list of string variables alone is not taken for a missing list and its
    // values are still read; callers must test for v < 0 before indexing.
    std::vector<int> out;
    while (*i < c.size() && c[*i].kind == TokenKind::kWord) {
      if (c[*i].text == "to" && !out.empty() && *i + 1 < c.size() &&
          c[*i + 1].kind == TokenKind::kWord) {
        // The variable before TO is already in `out`, so the run starts one after it: with a at
        // index 2 and b at index 5, "a TO b" adds 3, 4 and 5. An unknown name or a string variable
        // at either end gives -1 and is refused here, as is a run that goes backwards.
        const int from = out.back();
        const int to = find_dictionary_variable(*d, c[*i + 1].text);
        if (from < 0 || to < from)
          throw reader->bad(c[*i].line, "the list " + c[*i - 1].text + " TO " + c[*i + 1].text +
                                            " names no run of variables");
        for (int v = from + 1; v <= to; ++v) out.push_back(v);
        *i += 2;
        continue;
      }
      const int v = find_dictionary_variable(*d, c[*i].text);
      // A string variable was already noted when its DATA LIST was read, so it is not noted again
      // for each list that names it.
      if (v < 0 && std::find(strings.begin(), strings.end(), c[*i].text) == strings.end())
        d->skipped.push_back("SPSS syntax line " + std::to_string(c[*i].line) + ": values of " +
                             c[*i].text + ", which is no variable");
      out.push_back(v);
      ++*i;
    }
    return out;
  }

  // FILE TYPE NESTED or MIXED: RECORD= the record type's field ([name] columns [(A)]), FILE=;
  // its other subcommands (CASE=, WILD=, DUPLICATE=, MISSING=) change no count and are read
  // past.
  void file_type(const Command& c) {
    // `hierarchical` is not cleared by END FILE TYPE, so this also refuses a second FILE TYPE
    // after the first is closed.
    if (d->hierarchical || data_list_read)
      throw reader->unsupported(c[0].line, "a FILE TYPE after a DATA LIST or FILE TYPE");
    if (is_word(c, 2, "grouped"))
      throw reader->unsupported(c[0].line, "FILE TYPE GROUPED (several records per case)");
    if (!is_word(c, 2, "nested") && !is_word(c, 2, "mixed"))
      throw reader->bad(c[0].line, "FILE TYPE: NESTED or MIXED was expected");
    d->hierarchical = true;
    d->hierarchy_line = c[0].line;
    in_file_type = true;
    bool record_read = false;
    // Tokens 0 to 2 are FILE, TYPE and the kind just checked; the subcommands start at 3.
    size_t i = 3;
    while (i < c.size()) {
      if (is_punct(c, i, '/')) {
        ++i;
        continue;
      }
      const Token& t = c[i];
      const bool valued = is_punct(c, i + 1, '=');
      if (t.kind == TokenKind::kWord && t.text == "file" && valued && i + 2 < c.size()) {
        d->data_file = c[i + 2].text;
        d->data_file_line = c[i + 2].line;
        i += 3;
      } else if (t.kind == TokenKind::kWord && t.text == "record" && valued) {
        i += 2;
        // The name is optional: "RECORD=rectype 1-2" and "RECORD=1-2" give the same columns.
        if (i < c.size() && c[i].kind == TokenKind::kWord) ++i;  // the field's name
        long long first = 0, last = 0;
        if (!take_integer(c, &i, &first, *reader, "FILE TYPE: RECORD column "))
          throw reader->bad(t.line, "FILE TYPE: RECORD= needs the columns of the record type");
        // A single column is a field of width one unless a '-' and a second column follow.
        last = first;
        if (is_punct(c, i, '-')) {
          ++i;
          if (!take_integer(c, &i, &last, *reader, "FILE TYPE: RECORD column "))
            throw reader->bad(t.line, "FILE TYPE: RECORD=: a column after '-'");
        }
        if (first < 1 || last < first || last > kMaxColumn)
          throw reader->bad(t.line, "FILE TYPE: RECORD= columns " + std::to_string(first) + "-" +
                                        std::to_string(last) + " are not 1 to " +
                                        std::to_string(kMaxColumn) + ", first to last");
        // SPSS counts columns from 1 and the dictionary from 0, with both ends included: columns
        // 1-2 are stored as 0 and 1.
        d->record_types.first_column = static_cast<int>(first - 1);
        d->record_types.last_column = static_cast<int>(last - 1);
        if (is_punct(c, i, '(')) {
          // (A) makes the codes strings; another word in the parentheses leaves them numbers.
          // record_type_command holds every RECORD TYPE value to this choice.
          d->record_types.string_codes = is_word(c, i + 1, "a");
          if (!is_punct(c, i + 2, ')'))
            throw reader->bad(t.line, "FILE TYPE: RECORD=: (A) or (F) was expected");
          i += 3;
        }
        record_read = true;
      } else if (t.kind == TokenKind::kWord && valued) {
        i += 2;  // a subcommand's value, one token or a parenthesised list
        // A list is left with `i` on its ')' and a single value with `i` on that value, so the one
        // step after this passes either.
        if (is_punct(c, i, '(')) {
          while (i < c.size() && !is_punct(c, i, ')')) ++i;
        }
        ++i;
      } else {
        ++i;
      }
    }
    if (!record_read)
      throw reader->bad(c[0].line, "FILE TYPE: no RECORD= (the columns of the record type)");
  }

  // RECORD TYPE: the code of the type whose DATA LIST follows, or OTHER.
  void record_type_command(const Command& c) {
    if (!in_file_type) throw reader->bad(c[0].line, "RECORD TYPE outside FILE TYPE");
    // OTHER adds no entry to the types. It still counts as a named type and still allows one DATA
    // LIST, which data_list then leaves unread.
    if (is_word(c, 2, "other")) {
      record_type = -1;
      record_type_named = true;
      data_list_read = false;
      return;
    }
    std::string code;
    bool is_string = false;
    size_t i = 2;
    if (!take_value(c, &i, &code, &is_string))
      throw reader->bad(c[0].line, "RECORD TYPE: a value was expected");
    // Each entry of the types holds one code, so a further token before a slash is refused instead
    // of being dropped.
    if (i < c.size() && !is_punct(c, i, '/'))
      throw reader->unsupported(c[0].line, "RECORD TYPE with several values");
    std::vector<RecordType>& types = d->record_types.types;
    if (is_string != d->record_types.string_codes)
      throw reader->bad(c[0].line, "RECORD TYPE " + code + ": the record type is " +
                                       (d->record_types.string_codes ? "a string" : "a number") +
                                       " (RECORD=)");
    // String codes keep the number 0 given here; for numeric codes it is replaced below by the
    // value read with no decimals.
    RecordType type{code, 0, 1};
    if (!is_string) {
      long long number = 0;
      if (!dictionary_units(code, 0, &number))
        throw reader->bad(c[0].line, "RECORD TYPE " + code + " is no whole number");
      type.number = number;
    }
    // Numeric codes are compared as numbers, so two spellings of one number count as the same
    // type; string codes are compared as text.
    for (const RecordType& known : types)
      if (is_string ? known.code == type.code : known.number == type.number)
        throw reader->bad(c[0].line, "RECORD TYPE " + code + " is given twice");
    // The index of a type is used by `variables` as a shift of a 32-bit one, so the limit must
    // keep every index below 32.
    if (types.size() == static_cast<size_t>(kMaxRecordTypes))
      throw reader->unsupported(c[0].line,
                                "more than " + std::to_string(kMaxRecordTypes) + " record types");
    types.push_back(std::move(type));
    // The first type gets index 0, the third index 2. From here until the next RECORD TYPE, a DATA
    // LIST describes this type.
    record_type = static_cast<int>(types.size()) - 1;
    record_type_named = true;
    data_list_read = false;
  }

  void end_file_type(const Command& c) {
    if (!in_file_type) throw reader->bad(c[0].line, "END FILE TYPE without FILE TYPE");
    in_file_type = false;
    // RECORD TYPE OTHER adds no type, so a FILE TYPE that holds nothing else is refused here as
    // well.
    if (d->record_types.types.empty())
      throw reader->bad(c[0].line, "FILE TYPE without a RECORD TYPE");
    data_list_read = true;
  }

  void data_list(const Command& c) {
    if (in_file_type && !record_type_named)
      throw reader->bad(c[0].line, "DATA LIST in FILE TYPE before any RECORD TYPE");
    if (data_list_read)
      throw reader->unsupported(c[0].line, in_file_type ? "a second DATA LIST of a RECORD TYPE"
                                                        : "a second DATA LIST");
    data_list_read = true;
    // This comes after `data_list_read` is set, so a second DATA LIST for OTHER is still refused.
    // Nothing in the command is looked at, its FILE= included.
    if (in_file_type && record_type < 0) return;  // RECORD TYPE OTHER: its records are skipped
    size_t i = 2;
    // The options, up to the first record's slash or variable.
    while (i < c.size() && !is_punct(c, i, '/')) {
      const Token& t = c[i];
      if (t.kind != TokenKind::kWord) throw reader->bad(t.line, "DATA LIST: '" + t.text + "'");
      const bool valued = is_punct(c, i + 1, '=');
      if (t.text == "file" && valued && i + 2 < c.size()) {
        d->data_file = c[i + 2].text;
        d->data_file_line = c[i + 2].line;
        i += 3;
      } else if (t.text == "records" && valued) {
        size_t j = i + 2;
        long long n = 0;
        if (!take_integer(c, &j, &n, *reader, "DATA LIST: RECORDS="))
          throw reader->bad(t.line, "DATA LIST: RECORDS needs a number");
        // The dictionary describes one record per case, so another count is refused instead of
        // being read with the wrong columns.
        if (n != 1)
          throw reader->unsupported(
              t.line, "RECORDS=" + std::to_string(n) + " (more than one record per case)");
        i = j;
      } else if (t.text == "skip" && valued) {
        size_t j = i + 2;
        long long n = 0;
        if (!take_integer(c, &j, &n, *reader, "DATA LIST: SKIP="))
          throw reader->bad(t.line, "DATA LIST: SKIP needs a number");
        if (n != 0)
          throw reader->unsupported(
              t.line, "SKIP=" + std::to_string(n) + " (records skipped before the cases)");
        i = j;
      } else if ((t.text == "encoding" || t.text == "end") && valued) {
        // The keyword, the '=' and one value are passed; the loop's own test covers a step that
        // goes beyond the end.
        i += 3;
      } else if (t.text == "fixed" || t.text == "table" || t.text == "notable") {
        ++i;
      } else if (t.text == "free" || t.text == "list") {
        throw reader->unsupported(t.line, "DATA LIST " + upper_case(t.text) +
                                              " (fields between delimiters, not in columns)");
      } else {
        break;  // the first variable, before any slash
      }
    }
    // Becomes true at the first slash or the first variable. It tells the slash that opens record
    // 1 from one that would begin record 2: "/ a 1-2" is accepted, while in "a 1-2 / b 3" the
    // slash counts as record 2 and is refused. An explicit "/1" overrides the count.
    bool record_read = false;
    while (i < c.size()) {
      if (is_punct(c, i, '/')) {
        // A bare slash begins the next record; "/2" names one.
        long long record = record_read ? 2 : 1;
        size_t j = i + 1;
        if (j < c.size() && c[j].kind == TokenKind::kNumber)
          take_integer(c, &j, &record, *reader, "DATA LIST: record /");
        if (record != 1)
          throw reader->unsupported(
              c[i].line, "record /" + std::to_string(record) + " (more than one record per case)");
        record_read = true;
        i = j;
        continue;
      }
      // Each call uses up at least one token or throws, so this loop must come to an end.
      variables(c, &i);
      record_read = true;
    }
  }

  // One group of a DATA LIST: names, then their columns and an optional (format).
  void variables(const Command& c, size_t* i) {
    // These point into the command's tokens, which stay unchanged while the group is read.
    std::vector<const Token*> names;
    while (*i < c.size() && c[*i].kind == TokenKind::kWord) {
      if (c[*i].text == "to")
        throw reader->unsupported(c[*i].line, "TO in the names of a DATA LIST");
      names.push_back(&c[(*i)++]);
    }
    if (names.empty())
      throw reader->bad(*i < c.size() ? c[*i].line : c.back().line,
                        "DATA LIST: a variable name was expected, not '" +
                            (*i < c.size() ? c[*i].text : std::string("the end")) + "'");
    const long line = names.front()->line;
    // A parenthesis straight after the names, with no columns between, starts a format list that
    // would place the fields by itself.
    if (is_punct(c, *i, '('))
      throw reader->unsupported(
          line, "a FORTRAN-like format list for " + names.front()->text + " (write its columns)");
    long long first = 0, last = 0;
    const std::string column = "DATA LIST: " + names.front()->text + ": the column ";
    if (*i >= c.size() || c[*i].kind != TokenKind::kNumber ||
        !take_integer(c, i, &first, *reader, column))
      throw reader->bad(line, "DATA LIST: " + names.front()->text + " has no columns");
    last = first;
    if (is_punct(c, *i, '-')) {
      ++*i;
      if (!take_integer(c, i, &last, *reader, column))
        throw reader->bad(line, "DATA LIST: " + names.front()->text + ": a column after '-'");
    }
    bool is_string = false;
    int decimals = 0;
    if (is_punct(c, *i, '(')) {
      size_t j = *i + 1;
      if (j < c.size() && c[j].kind == TokenKind::kWord) {
        // A format: its letters, then its width and decimals as "F8.2" writes them, or ",2".
        const std::string& format = c[j].text;
        // For "f8.2" the letters are "f" and the part after the point is "2", giving 2 decimals;
        // the width 8 is not used, as the columns set it. Without a digit, `letters` is npos and
        // the whole word is the kind.
        const size_t letters = format.find_first_of("0123456789");
        const std::string kind = format.substr(0, letters);
        is_string = kind == "a" || kind == "ahex";
        const size_t point = format.find('.');
        if (point != std::string::npos && !is_string) {
          long long n = 0;
          if (dictionary_units_too_large(format.substr(point + 1), 0))
            throw reader->bad(line, "DATA LIST: " + names.front()->text +
                                        ": the number of decimals of the format " +
                                        upper_case(format) + " is too large");
          if (!dictionary_units(format.substr(point + 1), 0, &n))
            throw reader->bad(line, "DATA LIST: " + names.front()->text + ": the format " +
                                        upper_case(format) + " has no number of decimals");
          // The cap keeps the conversion to int from overflowing.
          decimals = static_cast<int>(std::min<long long>(n, 1000));
        }
        ++j;
        if (is_punct(c, j, ',')) ++j;
      }
      // Reads the count in "(2)", where it stands alone, and in "(F,2)", where it follows the
      // letters and the comma.
      if (j < c.size() && c[j].kind == TokenKind::kNumber) {
        long long n = 0;
        if (!take_integer(c, &j, &n, *reader,
                          "DATA LIST: " + names.front()->text + ": the number of decimals "))
          throw reader->bad(line, "DATA LIST: " + names.front()->text + ": a number of decimals");
        decimals = static_cast<int>(std::min<long long>(n, 1000));
      }
      if (!is_punct(c, j, ')'))
        throw reader->bad(line, "DATA LIST: " + names.front()->text + ": a format is not closed");
      *i = j + 1;
    }
    // Both ends are included, so 1-6 is six columns wide. Columns given backwards make the width
    // zero or less, which the test against `count` refuses, since there is at least one name.
    const long long width = last - first + 1;
    const long long count = static_cast<long long>(names.size());
    if (first < 1 || width < count || width % count != 0)
      throw reader->bad(line, "DATA LIST: columns " + std::to_string(first) + "-" +
                                  std::to_string(last) + " do not divide among " +
                                  std::to_string(count) + " variable(s)");
    // The names share the columns equally: three names over 1-6 get 1-2, 3-4 and 5-6. For the
    // second, `from` is 3, and its zero-based columns are 2 and 3.
    const long long each = width / count;
    for (long long k = 0; k < count; ++k) {
      const long long from = first + k * each;
      if (is_string) {
        strings.push_back(names[k]->text);
        d->skipped.push_back("SPSS syntax line " + std::to_string(line) + ": string variable " +
                             names[k]->text + " (columns " + std::to_string(from) + "-" +
                             std::to_string(from + each - 1) + ")");
        continue;
      }
      DictionaryVariable v;
      v.name = names[k]->text;
      // Clamped before the narrowing to int, so that a huge column cannot wrap round to a small
      // one.
      v.first_column = static_cast<int>(std::min<long long>(from - 1, kMaxColumn));
      v.last_column = static_cast<int>(std::min<long long>(from + each - 2, kMaxColumn));
      v.decimals = decimals;
      // One bit per record type: index 0 gives 1, index 2 gives 4. Outside FILE TYPE the variable
      // belongs to every type.
      const uint32_t types = in_file_type ? uint32_t{1} << record_type : kEveryRecordType;
      // The same variable in the records of another type (the key of a household, say).
      const int known = in_file_type ? find_dictionary_variable(*d, lower_case(v.name)) : -1;
      // With the same name, columns and decimals it is one variable, and just its set of types
      // grows: in types 0 and 2 the bits become 1 | 4 = 5. With a different layout it goes on to
      // add_dictionary_variable.
      if (known >= 0 && d->variables[known].first_column == v.first_column &&
          d->variables[known].last_column == v.last_column &&
          d->variables[known].decimals == v.decimals) {
        d->variable_types[known] |= types;
        continue;
      }
      add_dictionary_variable(std::move(v), reader->where(line), d);
      // `variable_types` runs parallel to `variables`, index for index, so each variable added
      // needs its entry here.
      d->variable_types.push_back(types);
    }
  }

  // `i` is the first token after the command's own words. Each group between slashes is a list of
  // variables, then pairs of value and label that apply to all of them.
  void value_labels(const Command& c, size_t i, bool add) {
    while (i < c.size()) {
      if (is_punct(c, i, '/')) {
        ++i;
        continue;
      }
      const std::vector<int> vars = take_variables(c, &i);
      if (vars.empty()) throw reader->bad(c[i].line, "VALUE LABELS: a variable name was expected");
      // Must come before the pairs are read, or the new labels would be removed with the old. ADD
      // VALUE LABELS removes nothing but still marks the variables, so that a later VALUE LABELS
      // finds their labels.
      replace_codes(vars, /*drop=*/!add, &labelled, &d->labels);
      std::string value, label;
      bool is_string = false;
      while (i < c.size() && !is_punct(c, i, '/')) {
        const long line = c[i].line;
        if (!take_value(c, &i, &value, &is_string) || !take_label(c, &i, &label))
          throw reader->bad(line, "VALUE LABELS: a value and its label were expected");
        const std::string text = clean_label(label);
        for (const int v : vars) {
          // The pair has been taken from the command by now, so skipping it for a string variable
          // or a string value does not upset the reading of the next pair.
          if (v < 0 || is_string) continue;
          int64_t code = 0;
          if (text.empty()) continue;
          // The code depends on the decimals of the variable, so one value is converted afresh for
          // each variable in the list. A value too large is an error; one that the field cannot
          // hold is noted and its label left out.
          if (!dictionary_code(value, d->variables[v].decimals, &code)) {
            if (dictionary_units_too_large(value, d->variables[v].decimals))
              throw reader->bad(line, "VALUE LABELS " + d->variables[v].name + ": the value " +
                                          value + " is too large");
            d->skipped.push_back("SPSS syntax line " + std::to_string(line) + ": the label of " +
                                 value + " of " + d->variables[v].name +
                                 ", which no field code holds");
            continue;
          }
          d->labels.push_back({v, code, text});
        }
      }
    }
  }

  void missing_values(const Command& c, size_t i) {
    while (i < c.size()) {
      if (is_punct(c, i, '/')) {
        ++i;
        continue;
      }
      const std::vector<int> vars = take_variables(c, &i);
      if (vars.empty() || !is_punct(c, i, '('))
        throw reader->bad(
            c[std::min(i, c.size() - 1)].line,
            "MISSING VALUES: variables and their values in parentheses were expected");
      const long line = c[i].line;
      ++i;
      // Each MISSING VALUES replaces what the variables had before, so empty parentheses clear
      // their missing values.
      replace_codes(vars, /*drop=*/true, &with_missing, &d->missing);
      while (i < c.size() && !is_punct(c, i, ')')) {
        if (is_punct(c, i, ',')) {
          ++i;
          continue;
        }
        // An open end cannot be written out code by code, as ranges are below. The last test is
        // for a negative start, where '-' is a token of its own and moves THRU and HI one place
        // further on.
        if (is_word(c, i, "lo") || is_word(c, i, "lowest") || is_word(c, i, "hi") ||
            is_word(c, i, "highest") ||
            (is_word(c, i + 1, "thru") &&
             (is_word(c, i + 2, "hi") || is_word(c, i + 2, "highest"))) ||
            (i + 2 < c.size() && is_punct(c, i, '-') && is_word(c, i + 2, "thru") &&
             (is_word(c, i + 3, "hi") || is_word(c, i + 3, "highest"))))
          throw reader->unsupported(c[i].line, "MISSING VALUES with an open range (LO or HI)");
        std::string low, high;
        bool is_string = false;
        if (!take_value(c, &i, &low, &is_string))
          throw reader->bad(c[i].line, "MISSING VALUES: '" + c[i].text + "' is not a value");
        // A single value is treated as a range that starts and ends on itself.
        high = low;
        if (is_word(c, i, "thru")) {
          ++i;
          bool high_string = false;
          if (!take_value(c, &i, &high, &high_string) || high_string)
            throw reader->bad(line, "MISSING VALUES: THRU needs a number after it");
        }
        if (is_string) continue;
        for (const int v : vars) {
          if (v < 0) continue;
          const int decimals = d->variables[v].decimals;
          long long from = 0, to = 0;
          // Both ends are converted with the variable's own decimals. If either fails, the whole
          // range is left out for this variable and noted, unless a bound is too large, which is
          // an error.
          if (!dictionary_units(low, decimals, &from) || !dictionary_units(high, decimals, &to)) {
            for (const std::string* bound : {&low, &high})
              if (dictionary_units_too_large(*bound, decimals))
                throw reader->bad(line, "MISSING VALUES " + d->variables[v].name +
                                            ": the value " + *bound + " is too large");
            d->skipped.push_back("SPSS syntax line " + std::to_string(line) +
                                 ": a missing value of " + d->variables[v].name +
                                 " that no field code holds");
            continue;
          }
          // Every code of a range is stored singly, so its length is limited first. With no
          // decimals, 7 THRU 9 is 9 - 7 + 1 = 3 codes: 7, 8 and 9.
          if (to - from + 1 > kMaxRangeCodes)
            throw reader->unsupported(line, "MISSING VALUES " + d->variables[v].name + " (" + low +
                                                " THRU " + high + "), a range of " +
                                                std::to_string(to - from + 1) + " codes (at most " +
                                                std::to_string(kMaxRangeCodes) + ")");
          for (long long u = from; u <= to; ++u) d->missing.push_back({v, u, {}});
        }
      }
      if (!is_punct(c, i, ')')) throw reader->bad(line, "MISSING VALUES: ')' was expected");
      ++i;
    }
  }
};

}  // namespace

// Reads the commands in one pass and returns the dictionary, or throws at the first one that
// cannot be used. The reader and the Spss state both point at the local `d` and are not used after
// the return.
Dictionary read_spss_dictionary(std::string_view text, std::string_view name) {
  Dictionary d;
  d.format = DictionaryFormat::kSpss;
  Reader reader{text, name, 0, 1, &d};
  Spss spss;
  spss.reader = &reader;
  spss.d = &d;
  Command c;
  while (reader.next_command(&c)) {
    if (c[0].kind != TokenKind::kWord || c[0].text == "comment") continue;
    // Refers into `c`, so it holds until the next command is read.
    const std::string& w = c[0].text;
    if (w == "data" && is_word(c, 1, "list")) {
      spss.data_list(c);
    } else if (w == "value" && is_word(c, 1, "labels")) {
      spss.value_labels(c, 2, /*add=*/false);
    } else if (w == "add" && is_word(c, 1, "value") && is_word(c, 2, "labels")) {
      spss.value_labels(c, 3, /*add=*/true);
    } else if (w == "missing" && is_word(c, 1, "values")) {
      spss.missing_values(c, 2);
    } else if (w == "file" && is_word(c, 1, "type")) {
      spss.file_type(c);
    } else if (w == "record" && is_word(c, 1, "type")) {
      spss.record_type_command(c);
    } else if (w == "end" && is_word(c, 1, "file") && is_word(c, 2, "type")) {
      spss.end_file_type(c);
    } else if (w == "repeating" && is_word(c, 1, "data")) {
      // Refused instead of being passed over like other unhandled commands, because a record would
      // then stand for several cases.
      throw reader.unsupported(c[0].line, "REPEATING DATA (several cases per record)");
    }
  }
  // Tested first, since a DATA LIST inside an unclosed FILE TYPE may already have set
  // `data_list_read`.
  if (spss.in_file_type) throw reader.bad(reader.line, "FILE TYPE without END FILE TYPE");
  if (!spss.data_list_read) throw reader.bad(reader.line, "no DATA LIST");
  return d;
}

}  // namespace keldo
