/*
 * Builds the errors that end a run, each a FatalError of two texts: a classic message set between
 * newlines, and a plain sentence with the details. The functions only return the error, so
 * throwing it is left to the caller, and they check no limits themselves: the caller has already
 * decided that the condition holds. Small helpers supply the shared parts, such as the place in a
 * parameter file, the upper-case classic frame and the system's reason. A failed system call's
 * errno comes in as an argument, so nothing done while the texts are built can change it.
 */
#include "fatal.h"

#include <cstring>

namespace keldo {

namespace {

// "tabparm.dat line 6: ", the place of a parameter-file condition.
std::string at_line(const ParameterLine& where) {
  std::string out(where.file);
  out.append(" line ").append(std::to_string(where.number)).append(": ");
  return out;
}

// The classic text of a condition about something named: "\nBEFORE NAME AFTER -- KELDO
// ABORTING\n", the name in upper case.
std::string classic_about(std::string_view before, std::string_view name,
                          std::string_view after = "") {
  // Only the name is put in upper case, so `before` and `after` must come in capitals and bring
  // their own spaces: "WEIGHT FIELD ", "wt" and " TOO WIDE" give "\nWEIGHT FIELD WT TOO WIDE --
  // KELDO ABORTING\n".
  std::string message = "\n";
  message.append(before).append(upper_case(name)).append(after);
  message.append(" -- KELDO ABORTING\n");
  return message;
}

// The classic text of a fault of data line `line`.
std::string classic_bad_data_line(long line) {
  // Bad fields and misplaced records share this text, which tells only the line; what is wrong
  // with it is told in the second text alone.
  std::string message = "\nBAD DATA LINE ";
  message.append(std::to_string(line)).append(" -- KELDO ABORTING\n");
  return message;
}

}  // namespace

// The result brings its own ": ", so callers append it straight to a finished sentence. With 0 it
// is empty and the sentence stands as it is.
std::string system_reason(int errno_value) {
  // strerror has a text for 0 too, which would read as a reason where there is none.
  if (errno_value == 0) return {};
  return std::string(": ") + std::strerror(errno_value);
}

FatalError cannot_allocate() {
  return FatalError("\ncannot allocate required memory -- aborting\n",
                    "cannot allocate required memory");
}

FatalError cannot_open_parameter_file(std::string_view name, int errno_value) {
  return FatalError(classic_about("CANNOT OPEN ", name),
                    "cannot open parameter file " + quoted(name) + system_reason(errno_value));
}

// `where` may be null, for a name that no parameter line gave.
FatalError cannot_open_data_file(std::string_view name, int errno_value,
                                 const ParameterLine* where) {
  std::string line = "cannot open data file " + quoted(name);
  if (where != nullptr)
    line.append(" (").append(where->file).append(" line ").append(std::to_string(where->number))
        .append(")");
  return FatalError(classic_about("CANNOT OPEN ", name), line + system_reason(errno_value));
}

// The classic text keeps the name's case as given, unlike those made by classic_about. `where` may
// be null, and `file` and `nearest` empty; each then leaves out its part of the second text. The
// suggestions are listed in the order they are passed.
FatalError invalid_variable_name(std::string_view name, const ParameterLine* where,
                                 std::string_view file, const std::vector<std::string>& nearest) {
  std::string message = "\n";
  message.append(name).append(" is an invalid variable name -- aborting\n");
  std::string line = where != nullptr ? at_line(*where) : std::string();
  line.append(quoted(name)).append(" is not a variable");
  if (!file.empty()) line.append(" of ").append(file);
  for (size_t i = 0; i < nearest.size(); ++i) {
    // The test for the first name comes before the test for the last, since a single suggestion is
    // both and must open the question. Three names give "; did you mean A, B or C", two give ";
    // did you mean A or B".
    line.append(i == 0 ? "; did you mean " : i + 1 == nearest.size() ? " or " : ", ");
    line.append(quoted(nearest[i]));
  }
  // The question mark belongs to the suggestions: without them the sentence is a plain statement.
  if (!nearest.empty()) line.append("?");
  return FatalError(std::move(message), std::move(line));
}

// The 99 is only wording here, so it has to be kept equal to the limit the caller applies.
FatalError too_many_missing_values(const ParameterLine& where) {
  return FatalError("\nTOO MANY MISSING VALUES - STOREAGE EXCEEDED\n",
                    at_line(where) + "too many missing values (at most 99)");
}

// `text` enters both messages unchanged, so it must hold no line break if the second is to stay
// one line. The classic text gives only the line's number; the file is named in the second,
// through at_line.
FatalError bad_parameter_line(const ParameterLine& where, std::string_view text) {
  std::string message = "\nBAD PARAMETER LINE ";
  message.append(std::to_string(where.number)).append(": ").append(text);
  message.append(" -- KELDO ABORTING\n");
  std::string line = at_line(where) + "bad parameter line: ";
  line.append(text);
  return FatalError(std::move(message), std::move(line));
}

FatalError no_data_file(std::string_view parameter_file) {
  return FatalError(classic_about("NO DATA FILE NAMED IN ", parameter_file),
                    quoted(parameter_file) + " names no data file (no file line; see --data)");
}

FatalError no_weights(std::string_view parameter_file) {
  return FatalError(classic_about("NO WEIGHTS DEFINED IN ", parameter_file),
                    "--weighted: " + quoted(parameter_file) + " defines no weights");
}

FatalError cannot_open_output_file(std::string_view name, int errno_value) {
  return FatalError(classic_about("CANNOT OPEN ", name),
                    "cannot open output file " + quoted(name) + system_reason(errno_value));
}

// The classic text does not say which output failed. `output` opens the second text without
// quotes, so it may be a description as well as a file name.
FatalError cannot_write_output(std::string_view output, int errno_value) {
  std::string line(output);
  line.append(": write error").append(system_reason(errno_value));
  return FatalError("\nCANNOT WRITE OUTPUT -- KELDO ABORTING\n", std::move(line));
}

static std::string field_place(long line, std::string_view variable, int first, int last) {
  std::string out = "data line " + std::to_string(line) + ": " + std::string(variable) +
                    " (columns " + std::to_string(first) + "-" + std::to_string(last) + ")";
  return out;
}

FatalError bad_data_field(long line, std::string_view variable, int first, int last,
                          std::string_view text) {
  return FatalError(classic_bad_data_line(line), field_place(line, variable, first, last) +
                                                     " holds " + quoted(text) +
                                                     ", which is not a number");
}

// `text` is what stands from column `first` on, since the message gives that column as its place.
FatalError data_field_past_end(long line, std::string_view variable, int first, int last,
                               std::string_view text) {
  return FatalError(classic_bad_data_line(line), field_place(line, variable, first, last) +
                                                     " runs past the end of the record (" +
                                                     quoted(text) + " from column " +
                                                     std::to_string(first) + ")");
}

FatalError record_before_top(long line, std::string_view type, std::string_view top) {
  return FatalError(classic_bad_data_line(line), "data line " + std::to_string(line) +
                                                     ": a record of type " + quoted(type) +
                                                     " before any record of type " + quoted(top));
}

// `what` is made a std::string first so that the literals after it can be added one by one; two
// literals cannot be added to each other. The unit appears only in the second text.
FatalError below_the_unit(std::string_view what, std::string_view unit) {
  return FatalError(classic_about("CANNOT COUNT ", what),
                    std::string(what) + " belongs to a record type below " +
                        "the records counted (--unit=" + std::string(unit) + ")");
}

// The wording is "could": the error speaks of what the weights might add up to, not of a sum that
// has already overflowed.
FatalError weight_sums_too_large(std::string_view weight_field) {
  return FatalError(classic_about("WEIGHTED SUMS OF ", weight_field, " TOO LARGE"),
                    "the weights of " + quoted(weight_field) +
                        " could make a weighted sum too large to be kept exact (more than "
                        "1.7e38 units of its smallest decimal place)");
}

FatalError weight_field_too_wide(std::string_view weight_field, int columns) {
  return FatalError(classic_about("WEIGHT FIELD ", weight_field, " TOO WIDE"),
                    "the weight field " + quoted(weight_field) + " is " + std::to_string(columns) +
                        " columns wide; a weight field has at most 19");
}

FatalError replicate_weight_repeated(std::string_view name) {
  return FatalError(classic_about("REPLICATE WEIGHT ", name, " REPEATED"),
                    "the replicate weight " + quoted(name) + " is named more than once");
}

FatalError too_few_replicate_weights() {
  return FatalError("\nTOO FEW REPLICATE WEIGHTS -- KELDO ABORTING\n",
                    "--replicate-weights names one weight field; give at least 2");
}

// A code's limit is one digit below a weight field's: 19 columns are allowed for a weight but too
// wide here. Both limits are written into the texts and must follow the callers' checks.
FatalError field_too_wide(std::string_view variable, int columns) {
  return FatalError(classic_about("FIELD ", variable, " TOO WIDE"),
                    "the variable " + quoted(variable) + " is " + std::to_string(columns) +
                        " columns wide; a code has at most 18 digits");
}

FatalError layers_too_wide(std::string_view table) {
  return FatalError(classic_about("TABLE ", table, " TOO WIDE"),
                    "table " + std::string(table) +
                        " has too many combinations of layer codes to count: its layer "
                        "variables' fields are too wide together");
}

static std::string classic_bad_dictionary(const ParameterLine& where) {
  std::string message = "\nBAD DICTIONARY LINE ";
  message.append(std::to_string(where.number)).append(" IN ").append(upper_case(where.file));
  message.append(" -- KELDO ABORTING\n");
  return message;
}

// `what` goes through on_one_line before it joins the second text, while `kind` is added as given.
FatalError bad_dictionary(const ParameterLine& where, std::string_view kind,
                          std::string_view what) {
  std::string line = at_line(where);
  line.append(kind).append(": ").append(on_one_line(what));
  return FatalError(classic_bad_dictionary(where), std::move(line));
}

// `construct` must be a noun phrase, as " is not supported" is added after it.
FatalError unsupported_in_dictionary(const ParameterLine& where, std::string_view kind,
                                     std::string_view construct) {
  std::string line = at_line(where);
  line.append(kind).append(": ").append(on_one_line(construct)).append(" is not supported");
  return FatalError(classic_bad_dictionary(where), std::move(line));
}

FatalError range_needs_a_file(std::string_view data_file) {
  return FatalError(classic_about("CANNOT READ A RANGE OF ", data_file),
                    "--range reads a part of a file, which " + quoted(data_file) +
                        " cannot be read as: give an uncompressed regular file");
}

// The classic text is the same as for a parameter, data or output file that cannot be opened; only
// the second text tells that it was a partial.
FatalError cannot_open_partial(std::string_view name, int errno_value) {
  return FatalError(classic_about("CANNOT OPEN ", name),
                    "cannot open partial " + quoted(name) + system_reason(errno_value));
}

FatalError bad_partial(std::string_view name, std::string_view what) {
  std::string message = classic_about("BAD PARTIAL ", name);
  std::string line = "partial " + quoted(name) + " cannot be read: ";
  line.append(what);
  return FatalError(std::move(message), std::move(line));
}

// `lines` tells what the partial was made for, not what the merge asks for, so the advice names
// the options that suit the partial: true leads to --pretty, --csv, --tsv or --json, false to
// --output-format=classic.
FatalError partial_of_other_reports(std::string_view name, bool lines) {
  std::string message = classic_about("BAD PARTIAL ", name);
  std::string line = "partial " + quoted(name);
  line.append(lines ? " was made for the reports of every code, whose records are whole lines: "
                      "merge it with --pretty, --csv, --tsv or --json, or make it again with "
                      "--output-format=classic"
                    : " was made for the classic reports, whose records are cut at 256 "
                      "characters: merge it with --output-format=classic");
  return FatalError(std::move(message), std::move(line));
}

FatalError partial_checksum_mismatch(std::string_view name) {
  return FatalError(classic_about("BAD PARTIAL ", name),
                    "checksum error in partial " + quoted(name) +
                        ": it was changed or cut short after it was written");
}

// `what` finishes the phrase "they differ in their ", so it must be a noun without an article. The
// classic text is put together here because classic_about takes only one name.
FatalError partials_differ(std::string_view first, std::string_view second,
                           std::string_view what) {
  std::string message = "\nPARTIALS ";
  message.append(upper_case(first)).append(" AND ").append(upper_case(second));
  message.append(" DIFFER -- KELDO ABORTING\n");
  std::string line = "cannot merge " + quoted(first) + " and " + quoted(second) +
                     ": they differ in their ";
  line.append(what);
  return FatalError(std::move(message), std::move(line));
}

// The offsets are printed as passed: 100 and 199 give "both hold bytes 100 to 199". Whether `to`
// is the last shared byte is up to the caller.
FatalError partials_overlap(std::string_view first, std::string_view second,
                            std::string_view data, int64_t from, int64_t to) {
  std::string message = "\nPARTIALS ";
  message.append(upper_case(first)).append(" AND ").append(upper_case(second));
  message.append(" OVERLAP -- KELDO ABORTING\n");
  return FatalError(std::move(message),
                    "cannot merge " + quoted(first) + " and " + quoted(second) +
                        ": both hold bytes " + std::to_string(from) + " to " +
                        std::to_string(to) + " of " + quoted(data));
}

// Names the data file and no partial, since the missing bytes belong to none of them.
FatalError partials_leave_a_gap(std::string_view data, int64_t from, int64_t to) {
  return FatalError(classic_about("PARTIALS OF ", data, " LEAVE A GAP"),
                    "cannot merge: no partial holds bytes " + std::to_string(from) + " to " +
                        std::to_string(to) + " of " + quoted(data));
}

namespace {

// A two-way table whose grid for `option` would be too large.
inline FatalError too_large(std::string_view table, std::string_view option, int64_t rows,
                            int64_t columns, int64_t most_cells, std::string_view advice) {
  // `most_cells` is only printed. The product of rows and columns is neither formed nor compared
  // here, so the caller must have found it above the limit: 3000 rows and 500 columns make 1500000
  // cells, too many for a limit of 1000000.
  std::string message = classic_about("TABLE ", table, " TOO LARGE TO PRINT");
  std::string line = "table " + std::string(table) + " is too large for " +
                     std::string(option) + ": its " + std::to_string(rows) + " rows and " +
                     std::to_string(columns) + " columns with cases make more than " +
                     std::to_string(most_cells) + " cells";
  // The advice brings its own "; ", so an empty one leaves the sentence ending at "cells".
  line.append(advice);
  return FatalError(std::move(message), std::move(line));
}

}  // namespace

FatalError too_large_for_pretty(std::string_view table, int64_t rows, int64_t columns,
                                int64_t most_cells) {
  return too_large(table, "--pretty", rows, columns, most_cells, "; give --csv or --json");
}

FatalError too_large_for_zeros(std::string_view table, int64_t rows, int64_t columns,
                               int64_t most_cells) {
  return too_large(table, "--zeros", rows, columns, most_cells, "");
}

// A worksheet is bounded in rows and in columns separately, not in cells, so too_large does not
// serve here. Passing either bound is enough, and both are printed whichever was passed.
FatalError too_large_for_xlsx(std::string_view table, int64_t rows, int64_t columns,
                              int64_t most_rows, int64_t most_columns) {
  return FatalError(classic_about("TABLE ", table, " TOO LARGE TO PRINT"),
                    "table " + std::string(table) + " is too large for an xlsx worksheet: its " +
                        std::to_string(rows) + " rows and " + std::to_string(columns) +
                        " columns with cases are more than " + std::to_string(most_rows) +
                        " rows or " + std::to_string(most_columns) +
                        " columns; give --csv or --json");
}

// `reason` is joined on directly and must bring its own separator, as the result of system_reason
// does. The classic text is that of cannot_write_output.
FatalError cannot_make_workbook(std::string_view directory, std::string_view reason) {
  return FatalError("\nCANNOT WRITE OUTPUT -- KELDO ABORTING\n",
                    "cannot make the xlsx workbook in the temporary directory " +
                        quoted(directory) + std::string(reason));
}

// `name` and `reason` may be empty, and each then goes with its separator. With both given, a file
// cut short reads "NAME: truncated gzip data: REASON".
FatalError corrupt_compressed_data(std::string_view name, std::string_view format,
                                   CompressedFault fault, std::string_view reason) {
  std::string message = "\nCORRUPT COMPRESSED DATA";
  if (!name.empty()) message.append(" IN ").append(upper_case(name));
  message.append(" -- KELDO ABORTING\n");
  std::string line(name);
  if (!line.empty()) line.append(": ");
  // There is no default case, so a compiler that checks switches over enumerations can point out a
  // fault added later without a text.
  switch (fault) {
    case CompressedFault::kCorrupt: line.append("corrupt ").append(format).append(" data"); break;
    case CompressedFault::kTruncated:
      line.append("truncated ").append(format).append(" data");
      break;
    case CompressedFault::kTrailingGarbage:
      line.append("trailing garbage after ").append(format).append(" data");
      break;
  }
  if (!reason.empty()) line.append(": ").append(reason);
  return FatalError(std::move(message), std::move(line));
}

// "NAME: ", or nothing for a file without a name.
static std::string file_place(std::string_view name) {
  std::string out(name);
  if (!out.empty()) out.append(": ");
  return out;
}

// For input without a name, the classic text closes up to "CANNOT READ -- KELDO ABORTING": the
// space before the name is added only together with it.
FatalError cannot_read_file(std::string_view name, int errno_value) {
  std::string message = "\nCANNOT READ";
  if (!name.empty()) message.append(" ").append(upper_case(name));
  message.append(" -- KELDO ABORTING\n");
  return FatalError(std::move(message),
                    file_place(name) + "read error" + system_reason(errno_value));
}

FatalError file_changed_while_read(std::string_view name) {
  std::string message = "\n";
  // This sentence needs a subject, so a file without a name is called "DATA FILE" instead of being
  // left out; the second text simply begins with "file changed".
  message.append(name.empty() ? "DATA FILE" : upper_case(name));
  message.append(" CHANGED WHILE IT WAS READ -- KELDO ABORTING\n");
  return FatalError(std::move(message), file_place(name) + "file changed while it was read");
}

}  // namespace keldo
