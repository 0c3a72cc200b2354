// Dictionaries: the descriptions of a fixed-column data file that survey extracts and data
// archives ship with it, read in option mode wherever a parameter file is: a DDI codebook
// (XML), SPSS DATA LIST syntax, or a Stata dictionary. Each reader turns its format into one
// Dictionary value, which fills a TabulationSettings as a parameter file would; the format is
// told by the file's content, never by its name. What a dictionary holds that the settings have
// no place for (variable labels, display formats, string variables) is skipped; what would
// change the counts if it were skipped is a FatalError naming it and its line.
#ifndef KELDO_DICTIONARY_H_
#define KELDO_DICTIONARY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fatal.h"
#include "settings.h"

namespace keldo {

constexpr int kMaxRangeCodes = 500;  // a missing-value range of more codes is an error
constexpr int kMaxImpliedDecimals = 9;

enum class DictionaryFormat { kParameterFile, kDdi, kSpss, kStata };

struct DictionaryVariable {
  std::string name;      // lower case, no white space, not empty
  int first_column = 0;  // 0-based, 0..kMaxColumn - 1
  int last_column = 0;   // 0-based, inclusive, first_column..kMaxColumn - 1
  int decimals = 0;      // implied decimal places, 0..kMaxImpliedDecimals
  long line = 0;         // of the dictionary, where the variable is defined
};

// A code of one variable with its label (labels) or without (missing values).
struct DictionaryCode {
  int variable = 0;   // index in Dictionary::variables
  int64_t code = 0;   // the field's code, the number written (the classic tables reduce it)
  std::string label;  // labels only: no control character, trimmed, not empty
};

struct Dictionary {
  DictionaryFormat format = DictionaryFormat::kParameterFile;
  std::string data_file;    // as the dictionary names it; empty when it names none
  long data_file_line = 0;  // where it names it
  std::vector<DictionaryVariable> variables;  // in the order the dictionary defines them
  std::unordered_map<std::string, int> names;  // each variable's index, by its name
  std::vector<DictionaryCode> labels;         // in the order read; a later one of a code wins
  std::vector<DictionaryCode> missing;        // in the order read
  std::vector<std::string> skipped;           // what was read and left out, one line of text each
  // A file of several record types (a hierarchical fileStrc, FILE TYPE NESTED or MIXED): the
  // record-type field and the types' codes, from the top type down (their lengths are worked
  // out from the variables), and by variable the mask of the types whose records hold it.
  bool hierarchical = false;
  long hierarchy_line = 0;  // where the dictionary says so
  RecordTypes record_types;
  std::vector<uint32_t> variable_types;  // by variable, once hierarchical
};

// The mask of every record type.
constexpr uint32_t kEveryRecordType = ~uint32_t{0};

// The encoding of a file's text: UTF-16 or UTF-32, in either byte order, when it begins with
// that encoding's byte-order mark or with a '<' in it (as an XML document without a mark
// does); else kUtf8, which stands for every text of single bytes and UTF-8.
enum class TextEncoding { kUtf8, kUtf16Le, kUtf16Be, kUtf32Le, kUtf32Be };
TextEncoding text_encoding(std::string_view text);

// The encoding's name as messages show it: "UTF-16LE", "UTF-32BE", ...
std::string_view encoding_name(TextEncoding encoding);

// The format of a parameter or dictionary file's text: a DDI codebook when its first character
// after blanks (and a byte-order mark) is '<' and it holds a codeBook element; SPSS syntax when
// a line begins with the words DATA LIST followed by FILE, FIXED, RECORDS, a '/' or the line's
// end; a Stata dictionary when a line begins with "dictionary" or "infix dictionary" followed
// by "using" or '{', or with the infix command ("[quietly] infix" followed by a storage type,
// "///" or "# lines"); else a parameter file. A text in UTF-16 or UTF-32 is told by its
// characters, as the same text in UTF-8 would be.
DictionaryFormat detect_dictionary(std::string_view text);

// The words messages use for a format: "DDI codebook", "SPSS syntax", "Stata dictionary".
std::string_view dictionary_kind(DictionaryFormat format);

// The readers. `name` is the file's name as given, for messages. Each throws FatalError
// (bad_dictionary, unsupported_in_dictionary) at the first fault. The DDI reader takes UTF-8,
// single-byte encodings its XML declaration names, and UTF-16; UTF-32 is a bad_dictionary.
Dictionary read_ddi_dictionary(std::string_view text, std::string_view name);
Dictionary read_spss_dictionary(std::string_view text, std::string_view name);
Dictionary read_stata_dictionary(std::string_view text, std::string_view name);

// What the readers share. The index of the variable named `name` (lower case), or -1; looked up
// in `names`, so that a dictionary of many variables is read in time linear in their number.
int find_dictionary_variable(const Dictionary& dictionary, std::string_view name);

// Appends `variable` (its name lower-cased here) to the variables and their names, and returns
// its index. Throws bad_dictionary
// at `where` when its name is empty, holds white space or is defined already, its columns are
// outside 1..kMaxColumn (as 0-based first and last) or reversed, or its implied decimals are
// outside 0..kMaxImpliedDecimals.
int add_dictionary_variable(DictionaryVariable variable, const ParameterLine& where,
                            Dictionary* dictionary);

// The file a dictionary's data-file name means: `path` itself when it exists, else the first of
// path.gz, path.bz2, path.xz and path.zst that exists, else `path`.
std::string find_data_file(const std::string& path);

// The value written as `text` in a field with `decimals` implied decimal places, in the field's
// units: an optional sign, digits with at most one decimal point, times 10^decimals. False when
// the text is not such a number, the value is not a whole number of units, or its magnitude
// passes kMaxDictionaryUnits.
constexpr long long kMaxDictionaryUnits = 100000000000000000LL;  // 10^17
bool dictionary_units(std::string_view text, int decimals, long long* units);

// Whether dictionary_units fails on `text` only because the value's magnitude passes
// kMaxDictionaryUnits: a number too large to be read, which the readers report as such rather
// than as no number.
bool dictionary_units_too_large(std::string_view text, int decimals);

// The code a value written in a dictionary stands for in a field with `decimals` implied
// decimal places: an optional sign, digits with at most one decimal point, times 10^decimals,
// as the tables of every code read it (the classic tables reduce it into -32768..32767, as
// they do field codes). False when the text is not such a number or the value is not a whole
// number of the field's units.
bool dictionary_code(std::string_view text, int decimals, int64_t* code);

// A label as a dictionary wrote it, as the settings keep it: control characters as blanks,
// leading and trailing blanks removed.
std::string clean_label(std::string_view text);

// Fills `settings` (in its starting state) from `dictionary`: its variables, their implied
// decimals, labels and missing values, and opens its data file (found by find_data_file in
// options.data_directory) unless told not to.
void settings_from_dictionary(const Dictionary& dictionary, const ParameterFileOptions& options,
                              TabulationSettings* settings);

// By its content, reads `text` as a parameter file (read_parameter_text, exactly) or as a
// dictionary into `settings`, as read_settings_file reads a file's text. Only a DDI codebook
// may be in UTF-16 (expat reads it); any other text in UTF-16 or UTF-32 is a bad_dictionary
// at line 1 naming the encoding.
DictionaryFormat read_settings_text(std::string_view text, const ParameterFileOptions& options,
                                    TabulationSettings* settings, Dictionary* dictionary);

// Reads the whole file `fd` (closed here) and, by its content, reads it as a parameter file
// (read_parameter_text, exactly) or as a dictionary into `settings`. Returns what was read;
// `dictionary` (may be null) receives the dictionary when it was one.
DictionaryFormat read_settings_file(int fd, const ParameterFileOptions& options,
                                    TabulationSettings* settings, Dictionary* dictionary);

// The parameter file equivalent to `dictionary` as read from `name`: a comment line saying so,
// the file line (`data_file`, as the parameter file would name it), the format section, labels
// of every code and the missing values, with comment lines for what a parameter file cannot
// hold (implied decimals, names it would misread, missing values past its capacity).
std::string write_parameters(const Dictionary& dictionary, std::string_view name,
                             std::string_view data_file);

}  // namespace keldo

#endif  // KELDO_DICTIONARY_H_
