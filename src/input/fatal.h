// The one error type of the program. A fatal condition is thrown where it is found and carries
// its message in both forms: the classic bytes (leading line feed included), and the one-line
// form of option mode (what went wrong and where, with file names as given, the parameter-file
// line and the system's reason). Only main prints it and picks the exit status. Each message
// has one builder here.
#ifndef KELDO_FATAL_H_
#define KELDO_FATAL_H_

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text.h"

namespace keldo {

struct FatalError : std::exception {
  FatalError(std::string classic_text, std::string line_text)
      : message(std::move(classic_text)), line(std::move(line_text)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;  // classic mode, byte for byte
  std::string line;     // option mode, without "keldo: " and the line feed
};

// Where in the parameter file a condition was met: its name as given and the 1-based line.
struct ParameterLine {
  std::string_view file;
  long number = 0;
};

// The option-mode text for `errno_value`: ": No such file or directory", or nothing for 0.
std::string system_reason(int errno_value);

FatalError cannot_allocate();
// The parameter file named `name` cannot be opened (classic: the name in upper case).
FatalError cannot_open_parameter_file(std::string_view name, int errno_value);
// The data file `name` cannot be opened; `where` is its file line, or none for --data.
FatalError cannot_open_data_file(std::string_view name, int errno_value,
                                 const ParameterLine* where);
// `name` (lower case) names no variable; `where` is the line that named it, or none for the
// command line. A name of the command line is not a variable of `file` (the parameter file or
// dictionary, when given), whose names `nearest` (if any) come closest to it.
FatalError invalid_variable_name(std::string_view name, const ParameterLine* where = nullptr,
                                 std::string_view file = {},
                                 const std::vector<std::string>& nearest = {});
FatalError too_many_missing_values(const ParameterLine& where);
// `text` is the line as the reader sees it, lower-cased, without its line feed.
FatalError bad_parameter_line(const ParameterLine& where, std::string_view text);
FatalError no_data_file(std::string_view parameter_file);
// --weighted, with a parameter file that defines no weights.
FatalError no_weights(std::string_view parameter_file);
// -o: the output file `name` (as given), or a temporary file in its directory, cannot be
// opened.
FatalError cannot_open_output_file(std::string_view name, int errno_value);
// `output` ("standard output", or the file of -o) cannot be written; `errno_value` is the failed write's.
FatalError cannot_write_output(std::string_view output, int errno_value);
// --strict: the field of `variable` (columns first..last, from 1) on data line `line` holds
// `text`, which is neither blank nor a number.
FatalError bad_data_field(long line, std::string_view variable, int first, int last,
                          std::string_view text);
// --strict: that field runs past the end of its record, whose text from the field on is `text`.
FatalError data_field_past_end(long line, std::string_view variable, int first, int last,
                               std::string_view text);
// A file of several record types: data line `line` is a record of type `type` before any record
// of the top type `top` (a person before any household).
FatalError record_before_top(long line, std::string_view type, std::string_view top);
// A file of several record types: `what` (a variable of a record type below the unit of the
// run, say) cannot be counted with --unit=`unit`.
FatalError below_the_unit(std::string_view what, std::string_view unit);

// --weight-field: the weights read could make a sum too large to be kept exact.
FatalError weight_sums_too_large(std::string_view weight_field);
// A table or condition of the reports of every code reads `variable`, whose field of `columns`
// columns is wider than a code may be.
FatalError field_too_wide(std::string_view variable, int columns);
// The layer variables of table `table` ("a by b by c") yield more combinations of codes than
// a cell's key can hold.
FatalError layers_too_wide(std::string_view table);
// --weight-field names a variable wider than a weight field may be.
FatalError weight_field_too_wide(std::string_view weight_field, int columns);
// --replicate-weights names the variable `name` (lower case) more than once.
FatalError replicate_weight_repeated(std::string_view name);
// --replicate-weights names one field: a spread needs 2 at least.
FatalError too_few_replicate_weights();
// Option mode: line `where` of a dictionary of kind `kind` ("DDI codebook", "SPSS syntax",
// "Stata dictionary") cannot be read: `what` says why (malformed XML, a command without its
// parts).
FatalError bad_dictionary(const ParameterLine& where, std::string_view kind,
                          std::string_view what);
// Option mode: the dictionary holds `construct`, which would change the counts if it were
// skipped (a second record per case, a range of too many codes).
FatalError unsupported_in_dictionary(const ParameterLine& where, std::string_view kind,
                                     std::string_view construct);
// --range with data that is not an uncompressed regular file (a stream, compressed data).
FatalError range_needs_a_file(std::string_view data_file);
// --merge: the partial document `name` cannot be opened.
FatalError cannot_open_partial(std::string_view name, int errno_value);
// --merge: `name` is not a partial document this program reads; `what` says why.
FatalError bad_partial(std::string_view name, std::string_view what);
// --merge: the partial `name` counted whole lines for the reports of every code (`lines`), or
// the classic records, and the merge prints the other kind of report.
FatalError partial_of_other_reports(std::string_view name, bool lines);
// --merge: the checksum of the partial document `name` is not that of its text: it was changed
// or cut short after it was written.
FatalError partial_checksum_mismatch(std::string_view name);
// --merge: the partials `first` and `second` were made with different `what` ("tables",
// "if line", ...).
FatalError partials_differ(std::string_view first, std::string_view second,
                           std::string_view what);
// --merge: the ranges of the partials `first` and `second` both hold bytes from..to
// (inclusive) of the data file `data`.
FatalError partials_overlap(std::string_view first, std::string_view second,
                            std::string_view data, int64_t from, int64_t to);
// --merge: no partial of ranges of the data file `data` holds bytes from..to (inclusive).
FatalError partials_leave_a_gap(std::string_view data, int64_t from, int64_t to);
// --pretty: the two-way table `table` ("income by region") has `rows` rows and `columns`
// columns with cases, more than `most_cells` cells together (classic mode prints no such table).
FatalError too_large_for_pretty(std::string_view table, int64_t rows, int64_t columns,
                                int64_t most_cells);
// --zeros: the grid of the two-way table `table`, of `rows` rows and `columns` columns with
// cases, would hold more than `most_cells` cells.
FatalError too_large_for_zeros(std::string_view table, int64_t rows, int64_t columns,
                               int64_t most_cells);
// --output-format=xlsx: the table `table` has `rows` rows and `columns` columns with cases
// (a one-way table: its codes, and one column), more than a worksheet is given room for:
// `most_rows` and `most_columns`.
FatalError too_large_for_xlsx(std::string_view table, int64_t rows, int64_t columns,
                              int64_t most_rows, int64_t most_columns);
// --output-format=xlsx: the workbook cannot be made in the temporary directory `directory`;
// `reason` says why (": " and the system's or the workbook library's words, or nothing).
FatalError cannot_make_workbook(std::string_view directory, std::string_view reason);

// What is wrong with a compressed data file: damaged data, data that ends inside a stream, or
// bytes after its last stream that begin no other one.
enum class CompressedFault { kCorrupt, kTruncated, kTrailingGarbage };
// The compressed data file `name` (as given; classic: in upper case) cannot be read whole;
// `format` names its compression and `reason` what its decoder found (may be empty).
FatalError corrupt_compressed_data(std::string_view name, std::string_view format,
                                   CompressedFault fault, std::string_view reason);

// A read of the file `name` (as given, may be empty; classic: in upper case) failed with
// `errno_value`: its data (or the compressed data it holds, or the parameter file) cannot be
// read whole.
FatalError cannot_read_file(std::string_view name, int errno_value);
// The regular file `name` ended before the size it had when it was opened: it was cut short
// while it was read.
FatalError file_changed_while_read(std::string_view name);

}  // namespace keldo

#endif  // KELDO_FATAL_H_
