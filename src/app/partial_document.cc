// Partial documents as text: written, read back with their checksum, and their counts added up.
#include "partial.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "case_fields.h"
#include "fatal.h"
#include "json_text.h"
#include "number_text.h"
#include "fields.h"

namespace keldo {

namespace {

using Json = nlohmann::json;

// The writer and the checker share this exact spelling, space included. No string value can hold
// it, because put_string writes a quote inside a string as \", but a setting named checksum would
// be written just so.
constexpr std::string_view kChecksumKey = "\"checksum\": \"";

// FNV-1a, 64 bits: enough to tell a damaged document from the one written.
uint64_t checksum_of(std::string_view text) {
  // The hash starts at the FNV-1a offset basis, which is therefore the result for an empty text.
  // Arithmetic on uint64_t wraps modulo 2^64, as the algorithm requires.
  uint64_t hash = 0xcbf29ce484222325u;
  // Bytes are taken as unsigned: where char is signed, a byte such as 0xE9 would otherwise be
  // sign-extended and give another hash.
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3u;
  }
  return hash;
}

// A string of bytes as a JSON string in ASCII: each byte is one character, U+0000 to U+00FF,
// so that names and parameter files of any encoding come back byte for byte.
void put_string(std::string* out, std::string_view bytes) {
  out->push_back('"');
  // The unsigned type matters for the range test and for %04x below: a negative char would count
  // as a control character and print more than four digits.
  for (const unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '\t') {
      out->append("\\t");
    } else if (c < 0x20 || c >= 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out->append(escape);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

// `strings` as a JSON array of strings, each as put_string writes it.
void put_strings(std::string* out, const std::vector<std::string>& strings) {
  out->push_back('[');
  for (size_t i = 0; i < strings.size(); ++i) {
    if (i > 0) out->append(", ");
    put_string(out, strings[i]);
  }
  out->push_back(']');
}

// Thrown while a document is read; read_partial gives it the document's name.
struct Damage {
  // A phrase that bad_partial puts into its message after the document's name, such as "it has no
  // table".
  std::string what;
  bool checksum = false;  // its checksum does not match: `what` is not used
};

// The helpers below do not know the document's name, so they throw Damage and leave it to the
// public functions to turn it into an error that has one. Being noreturn, it lets a check stand as
// a plain statement before the code that relies on it.
[[noreturn]] void damaged(std::string what) { throw Damage{std::move(what)}; }

// The most replicate weights a partial's cells may sum.
constexpr int64_t kMostReplicates = 100000;

// Whether `text` ends in the checksum member of the bytes before it, in the one form written.
bool checksum_matches(std::string_view text) {
  // The last occurrence is the one that counts, since a setting's name may give the same text
  // earlier. The bytes before it are exactly those that write_partial hashed.
  const size_t at = text.rfind(kChecksumKey);
  if (at == std::string_view::npos) return false;
  std::string_view rest = text.substr(at + kChecksumKey.size());
  // Sixteen digits and a NUL: leading zeros are kept and the letters are lower case, so the
  // comparison below can be one of plain text.
  char want[24];
  std::snprintf(want, sizeof want, "%016" PRIx64, checksum_of(text.substr(0, at)));
  const std::string expected = std::string(want) + "\"}";
  // Nothing but one optional newline may follow the closing brace, so bytes appended to a document
  // are noticed although the hash does not cover them.
  return rest == expected || rest == expected + "\n";
}

const Json& member(const Json& object, const char* key) {
  // The reference returned points into the parsed document and is good only as long as that lives.
  const auto at = object.find(key);
  if (at == object.end()) damaged(std::string("it has no member '") + key + "'");
  return *at;
}

// The bytes of a string written by put_string, as the parser gives it (UTF-8).
std::string decoded_bytes(const std::string& text, const char* what) {
  // put_string's characters U+0080 to U+00FF come back from the parser as two UTF-8 bytes with the
  // lead 0xC2 or 0xC3, and are folded into one byte again here.
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bytes.push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      // The parser has checked the UTF-8: a continuation byte follows.
      const auto next = static_cast<unsigned char>(text[++i]);
      // The lead's low two bits become the top two bits of the byte. For C3 A9: 3 << 6 is 0xC0, A9
      // & 0x3F is 0x29, and together they give 0xE9.
      bytes.push_back(static_cast<char>((c & 0x03) << 6 | (next & 0x3F)));
    } else {
      // A lead above 0xC3 begins a character that no single byte stands for, so put_string cannot
      // have written it.
      damaged(std::string(what) + " holds a character past U+00FF");
    }
  }
  return bytes;
}

std::string bytes_of(const Json& value, const char* what) {
  if (!value.is_string()) damaged(std::string(what) + " is not a string");
  return decoded_bytes(value.get_ref<const std::string&>(), what);
}

// Reads an integer in [low, high], both ends included. A number with a fraction or an exponent,
// even 1.0, is refused, as the parser holds it as floating point.
int64_t integer_of(const Json& value, int64_t low, int64_t high, const char* what) {
  int64_t number = 0;
  // The unsigned test must come first, because is_number_integer is true of unsigned numbers too.
  // Then 9223372036854775808 is refused here instead of turning negative in the cast.
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) damaged(std::string(what) + " is out of range");
    number = static_cast<int64_t>(u);
  } else if (value.is_number_integer()) {
    number = value.get<int64_t>();
  } else {
    damaged(std::string(what) + " is not an integer");
  }
  if (number < low || number > high) damaged(std::string(what) + " is out of range");
  return number;
}

// A weight sum written by decimal_text: an optional minus sign and digits, within 128 bits.
WeightSum sum_of(const Json& value) {
  // Weight sums travel as strings because the parser holds integers in 64 bits at most and would
  // round a longer one to floating point.
  const std::string text = bytes_of(value, "a cell's weight");
  const bool negative = !text.empty() && text[0] == '-';
  const size_t first = negative ? 1 : 0;
  // This refuses an empty text and a lone minus sign. 2^127 has 39 digits, so a longer text is
  // refused without being added up.
  if (first == text.size() || text.size() - first > 39)
    damaged("a cell's weight is not a whole number of units");
  // The largest magnitude allowed: 2^127 - 1 for a positive sum and 2^127 for a negative one, as
  // two's complement reaches one further below zero.
  const WeightUnits limit = (WeightUnits{1} << 127) - (negative ? 0 : 1);
  WeightUnits units = 0;
  for (size_t i = first; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') damaged("a cell's weight is not a whole number of units");
    const WeightUnits digit = static_cast<WeightUnits>(text[i] - '0');
    // Tested before multiplying, so that units * 10 + digit never passes the limit. With a limit
    // of 127, the digit 8 gives (127 - 8) / 10 = 11, so 12 followed by 8 is refused, while 12
    // followed by 7 makes exactly 127 and passes.
    if (units > (limit - digit) / 10) damaged("a cell's weight is out of range");
    units = units * 10 + digit;
  }
  // The sign is applied in WeightUnits, before the cast, so that the magnitude 2^127 never has to
  // exist as a positive WeightSum.
  return static_cast<WeightSum>(negative ? WeightUnits{0} - units : units);
}

bool boolean_of(const Json& value, const char* what) {
  if (!value.is_boolean()) damaged(std::string(what) + " is not true or false");
  return value.get<bool>();
}

// Hands back the reference it was given, not a copy, so a range-for may loop over the result
// directly.
const Json& array_of(const Json& value, const char* what) {
  if (!value.is_array()) damaged(std::string(what) + " is not an array");
  return value;
}

// Adds two counts, or throws Damage when the sum does not fit 64 bits. Callers must be inside a
// try that catches Damage and names the partial.
int64_t checked_sum(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) damaged("its counts add up past 9223372036854775807");
  return sum;
}

}  // namespace

// Appends the members in a fixed order and hashes the text last. The caller must supply a table
// spec for each table of counts, and `replicates` replicate sums for each cell, since both are
// indexed without a check.
std::string write_partial(const PartialDocument& document) {
  std::string out = "{";
  append_json_member(&out, "", "keldo_partial");
  append_number(&out, document.format);
  append_json_member(&out, ",\n", "keldo_version");
  put_string(&out, document.keldo_version);
  append_json_member(&out, ",\n", "parameter_file");
  put_string(&out, document.parameter_file);
  append_json_member(&out, ",\n", "parameter_text");
  put_string(&out, document.parameter_text);
  append_json_member(&out, ",\n", "data_file");
  put_string(&out, document.data.name);
  append_json_member(&out, ",\n", "data");
  // The second argument is the text put before the member's name: "{" opens the nested object
  // here, and the "},\n" before "tables" closes it.
  append_json_member(&out, "{", "range");
  out.append(document.data.is_range ? "true" : "false");
  if (document.data.is_range) {
    append_json_member(&out, ", ", "size");
    append_number(&out, document.data.size);
    append_json_member(&out, ", ", "begin");
    append_number(&out, document.data.begin);
    append_json_member(&out, ", ", "end");
    append_number(&out, document.data.end);
  }
  append_json_member(&out, ", ", "ended_at_ctrl_z");
  out.append(document.data.ended_at_ctrl_z ? "true" : "false");
  append_json_member(&out, "},\n", "tables");
  out.append("[");
  for (size_t i = 0; i < document.tables.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append("[");
    put_string(&out, document.tables[i].row);
    // The names are told apart by position only: row, column, then layers. A table with layers
    // must therefore have a column, or its first layer would be read back as the column.
    if (document.tables[i].column) {
      out.append(", ");
      put_string(&out, *document.tables[i].column);
    }
    for (const std::string& layer : document.tables[i].layers) {
      out.append(", ");
      put_string(&out, layer);
    }
    out.append("]");
  }
  out.append("]");
  append_json_member(&out, ",\n", "conditions");
  put_strings(&out, document.conditions);
  // Missing values given at run time: a member only where there are some, so that the
  // partials of other runs stay as they were.
  if (!document.missing_values.empty()) {
    append_json_member(&out, ",\n", "missing");
    put_strings(&out, document.missing_values);
  }
  // So are the groups, and --include-missing. (A reader that passed over them would find the
  // settings of the partial other than those it works out, and refuse it.)
  if (!document.code_groups.empty()) {
    append_json_member(&out, ",\n", "groups");
    put_strings(&out, document.code_groups);
  }
  if (document.include_missing) {
    append_json_member(&out, ",\n", "include_missing");
    out.append("true");
  }
  append_json_member(&out, ",\n", "weighting");
  put_string(&out, document.weighted ? "weighted" : "unweighted");
  append_json_member(&out, ",\n", "weight_field");
  if (document.weight_field) {
    append_json_member(&out, "{", "variable");
    put_string(&out, *document.weight_field);
    append_json_member(&out, ", ", "decimals");
    append_number(&out, document.weight_decimals);
    append_json_member(&out, ", ", "places");
    // Cell weights are written below as whole numbers without a decimal point, so the scale they
    // were summed at has to go with them.
    append_number(&out, document.counts.scale.places);
    if (!document.replicate_weights.empty()) {
      // Each cell's sums of the replicate weights follow its other numbers.
      append_json_member(&out, ", ", "replicate_weights");
      put_strings(&out, document.replicate_weights);
      append_json_member(&out, ", ", "replicates");
      // The reader works out the length of each cell from this number, not from the length of the
      // list before it.
      append_number(&out, document.counts.replicates);
    }
    out.append("}");
  } else {
    out.append("null");
  }
  // Of several record types only: the partials of other runs stay as they were.
  if (document.unit) {
    append_json_member(&out, ",\n", "unit");
    put_string(&out, *document.unit);
    append_json_member(&out, ",\n", "other_record_types");
    // A negative count is written as 0, since the reader refuses one below 0.
    append_number(&out, std::max<int64_t>(document.counts.other_record_types, 0));
  }
  append_json_member(&out, ",\n", "settings");
  out.append("{");
  // By name, as a reader's object holds them.
  CountingSettings settings = document.settings;
  // Sorts a copy, as the document is const. The order makes the text, and so its checksum,
  // independent of the order in which the settings were gathered.
  std::sort(settings.begin(), settings.end());
  for (size_t i = 0; i < settings.size(); ++i) {
    // A setting's name is written as any string is, escaped, whatever it holds.
    out.append(i > 0 ? ",\n  " : "\n  ");
    put_string(&out, settings[i].first);
    out.append(": ");
    put_string(&out, settings[i].second);
  }
  append_json_member(&out, "},\n", "counts");
  out.append("[");
  for (size_t t = 0; t < document.counts.tables.size(); ++t) {
    const TableCounts& table = document.counts.tables[t];
    out.append(t > 0 ? ",\n" : "\n");
    append_json_member(&out, "{", "missing");
    append_number(&out, table.missing);
    append_json_member(&out, ", ", "filtered");
    append_number(&out, table.filtered);
    append_json_member(&out, ", ", "invalid_weight");
    append_number(&out, table.invalid_weight);
    // Decided by the table's spec, not by whether any layer was counted: the reader makes the same
    // test to know whether to expect the member and the extra number in each cell.
    const bool layered = !document.tables[t].layers.empty();
    if (layered) {
      // Each layer's codes; a cell's layer is its index among them, after the cell's cases
      // (and weight).
      append_json_member(&out, ", ", "layers");
      out.append("[");
      for (size_t k = 0; k < table.layers.size(); ++k) {
        out.append(k > 0 ? ", [" : "[");
        for (size_t j = 0; j < table.layers[k].size(); ++j) {
          if (j > 0) out.append(", ");
          append_number(&out, table.layers[k][j]);
        }
        out.append("]");
      }
      out.append("]");
    }
    append_json_member(&out, ", ", "cells");
    out.append("[");
    for (size_t i = 0; i < table.cells.size(); ++i) {
      const CellTally& cell = table.cells[i];
      out.append(i > 0 ? ",\n  [" : "\n  [");
      append_number(&out, cell.row);
      out.append(", ");
      append_number(&out, cell.column);
      out.append(", ");
      append_number(&out, cell.slot);
      out.append(", ");
      append_number(&out, cell.cases);
      if (document.weight_field) {
        out.append(", ");
        put_string(&out, decimal_text(cell.weight, 0));
      }
      if (layered) {
        out.append(", ");
        append_number(&out, cell.layer);
      }
      // This must be 0 unless the replicate weights were written above, or the cells would be
      // longer than the reader expects.
      const size_t replicates = static_cast<size_t>(document.counts.replicates);
      for (size_t r = 0; r < replicates; ++r) {
        out.append(", ");
        // The sums of all cells lie in one flat array, cell after cell. With 3 replicates, those
        // of cell 2 are at indexes 6 to 8.
        put_string(&out, decimal_text(table.replicate_sums[i * replicates + r], 0));
      }
      out.append("]");
    }
    out.append("]}");
  }
  out.append("],\n");
  char sum[24];
  // Everything so far is hashed, the comma and newline after the counts included. Nothing may be
  // added to the text between this and the checksum key.
  std::snprintf(sum, sizeof sum, "%016" PRIx64, checksum_of(out));
  out.append(kChecksumKey).append(sum).append("\"}\n");
  return out;
}

// Works from the outside in: JSON text, format, checksum, then the members, each checked as it is
// read. Some bounds come from members read before, so the order of the steps matters.
PartialDocument read_partial(std::string_view text, std::string_view name, bool check_sum) {
  PartialDocument document;
  try {
    // A document changed or cut short is a checksum error, even where the change leaves no
    // JSON text; but one of another format is told by its format, which may sum otherwise.
    const bool sum_matches = !check_sum || checksum_matches(text);
    Json root;
    try {
      root = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {
      // A failed parse counts as a checksum error only where the text still has a checksum member;
      // otherwise the parser's own message is given. Both are thrown as Damage, which the outer
      // try catches.
      if (!sum_matches && text.find(kChecksumKey) != std::string_view::npos)
        throw Damage{"", true};
      damaged(std::string("it is not a JSON text: ") + error.what());
    }
    if (!root.is_object()) damaged("it is not a JSON object");
    const auto format = root.find("keldo_partial");
    if (format == root.end()) damaged("it has no member 'keldo_partial': it is no partial");
    document.format = static_cast<int>(integer_of(*format, 0, INT32_MAX, "keldo_partial"));
    if (document.format != kPartialFormat)
      damaged("it is of format " + std::to_string(document.format) +
              ", and this keldo reads format " + std::to_string(kPartialFormat));
    // Held back until the format is known, so that a document of another format is reported as
    // such and not as a damaged one.
    if (!sum_matches) throw Damage{"", true};
    document.keldo_version = bytes_of(member(root, "keldo_version"), "keldo_version");
    document.parameter_file = bytes_of(member(root, "parameter_file"), "parameter_file");
    document.parameter_text = bytes_of(member(root, "parameter_text"), "parameter_text");
    document.data.name = bytes_of(member(root, "data_file"), "data_file");
    const Json& data = member(root, "data");
    if (!data.is_object()) damaged("data is not an object");
    document.data.is_range = boolean_of(member(data, "range"), "data.range");
    if (document.data.is_range) {
      document.data.size = integer_of(member(data, "size"), 0, INT64_MAX, "data.size");
      // Each bound rests on the value read before it. With size 100 and begin 40, end may be 40 to
      // 100; an end equal to begin is an empty range and is accepted.
      document.data.begin =
          integer_of(member(data, "begin"), 0, document.data.size, "data.begin");
      document.data.end =
          integer_of(member(data, "end"), document.data.begin, document.data.size, "data.end");
    }
    document.data.ended_at_ctrl_z =
        boolean_of(member(data, "ended_at_ctrl_z"), "data.ended_at_ctrl_z");
    for (const Json& table : array_of(member(root, "tables"), "tables")) {
      if (!table.is_array() || table.empty() || table.size() > 2 + kMostLayers)
        damaged("a table is not an array of one to " + std::to_string(2 + kMostLayers) +
                " names");
      TableSpec named{bytes_of(table[0], "a table's variable"), std::nullopt, {}};
      if (table.size() >= 2) named.column = bytes_of(table[1], "a table's variable");
      for (size_t k = 2; k < table.size(); ++k)
        named.layers.push_back(bytes_of(table[k], "a table's variable"));
      document.tables.push_back(std::move(named));
    }
    if (document.tables.empty()) damaged("it has no table");
    for (const Json& condition : array_of(member(root, "conditions"), "conditions"))
      document.conditions.push_back(bytes_of(condition, "a condition"));
    // This member and the two after it are written only where they say something, so their absence
    // is no damage and leaves the document's defaults.
    if (root.contains("missing"))
      for (const Json& list : array_of(root["missing"], "missing"))
        document.missing_values.push_back(bytes_of(list, "a list of missing values"));
    if (root.contains("groups"))
      for (const Json& list : array_of(root["groups"], "groups"))
        document.code_groups.push_back(bytes_of(list, "a list of groups"));
    if (root.contains("include_missing"))
      document.include_missing = boolean_of(root["include_missing"], "include_missing");
    const std::string weighting = bytes_of(member(root, "weighting"), "weighting");
    if (weighting != "weighted" && weighting != "unweighted")
      damaged("weighting is neither 'weighted' nor 'unweighted'");
    document.weighted = weighting == "weighted";
    if (root.contains("unit")) {
      document.unit = bytes_of(root["unit"], "unit");
      document.counts.other_record_types = integer_of(member(root, "other_record_types"), 0,
                                                      INT64_MAX, "other_record_types");
    }
    const Json& field = member(root, "weight_field");
    if (!field.is_null()) {
      if (!field.is_object()) damaged("weight_field is neither null nor an object");
      document.weight_field = bytes_of(member(field, "variable"), "weight_field.variable");
      // The decimals are read first because they are the lower bound of the places: with 2
      // decimals, fewer than 2 places are refused.
      document.weight_decimals = static_cast<int>(
          integer_of(member(field, "decimals"), 0, kMaxWeightDecimals, "weight_field.decimals"));
      document.counts.scale.places =
          static_cast<int>(integer_of(member(field, "places"), document.weight_decimals,
                                      kMaxWeightPlaces, "weight_field.places"));
      if (document.weighted) damaged("it is weighted both by weights and by a weight field");
      if (field.contains("replicate_weights")) {
        for (const Json& item : array_of(field["replicate_weights"], "replicate_weights"))
          document.replicate_weights.push_back(bytes_of(item, "a replicate weight"));
        // Once the list is there its count is required too. The upper bound keeps a damaged number
        // from making the cell length below absurd.
        document.counts.replicates = static_cast<int>(integer_of(
            member(field, "replicates"), 2, kMostReplicates, "weight_field.replicates"));
      }
    }
    const Json& settings = member(root, "settings");
    if (!settings.is_object()) damaged("settings is not an object");
    for (const auto& [key, value] : settings.items())
      document.settings.emplace_back(decoded_bytes(key, "a setting's name"),
                                     bytes_of(value, "a setting"));
    const Json& counts = array_of(member(root, "counts"), "counts");
    // From here on one index serves both lists, so document.tables[t] describes counts[t].
    if (counts.size() != document.tables.size())
      damaged("it has " + std::to_string(counts.size()) + " tables of counts for " +
              std::to_string(document.tables.size()) + " tables");
    for (size_t t = 0; t < counts.size(); ++t) {
      const Json& table = counts[t];
      if (!table.is_object()) damaged("a table of counts is not an object");
      TableCounts out;
      const size_t layer_count = document.tables[t].layers.size();
      // The layers are read before the cells because a cell's layer is checked against their
      // number.
      if (layer_count > 0) {
        for (const Json& layer : array_of(member(table, "layers"), "layers")) {
          if (!layer.is_array() || layer.size() != layer_count)
            damaged("a layer is not an array of " + std::to_string(layer_count) + " codes");
          std::vector<int64_t>& codes = out.layers.emplace_back();
          for (const Json& code : layer)
            codes.push_back(integer_of(code, INT64_MIN + 1, INT64_MAX, "a layer's code"));
          // Code lists compare lexicographically and must strictly increase: after {1, 3}, {1, 4}
          // is accepted, while a second {1, 3} is refused. So no layer is listed twice.
          if (out.layers.size() > 1 && out.layers[out.layers.size() - 2] >= codes)
            damaged("its layers are not in order");
        }
      }
      const size_t replicates = static_cast<size_t>(document.counts.replicates);
      // Row, column, slot and cases, then the weight, the layer and the replicate sums where the
      // run has them. With a weight field, layers and 3 replicates that is 5 + 1 + 3 = 9: the
      // layer is at index 9 - 1 - 3 = 5 and the sums are at 6 to 8.
      const size_t cell_size =
          (document.weight_field ? 5 : 4) + (layer_count > 0 ? 1 : 0) + replicates;
      out.missing = integer_of(member(table, "missing"), 0, INT64_MAX, "missing");
      out.filtered = integer_of(member(table, "filtered"), 0, INT64_MAX, "filtered");
      out.invalid_weight =
          integer_of(member(table, "invalid_weight"), 0, INT64_MAX, "invalid_weight");
      // The running number of the table's records. It is kept only for its overflow check, which
      // refuses a partial whose counts could not come from one run.
      int64_t records = checked_sum(checked_sum(out.missing, out.filtered), out.invalid_weight);
      for (const Json& cell : array_of(member(table, "cells"), "cells")) {
        if (!cell.is_array() || cell.size() != cell_size)
          damaged(std::string("a cell is not an array of row, column, slot") +
                  (document.weight_field ? ", cases and weight" : " and cases") +
                  (layer_count > 0 ? " then its layer" : "") +
                  (replicates > 0 ? " then its replicate sums" : ""));
        CellTally c;
        c.row = integer_of(cell[0], INT64_MIN + 1, INT64_MAX, "a cell's row");
        c.column = integer_of(cell[1], INT64_MIN + 1, INT64_MAX, "a cell's column");
        c.slot = static_cast<uint8_t>(integer_of(cell[2], 0, kWeightSlots - 1, "a cell's slot"));
        // A cell stands for at least one case; one of 0 cases is damage.
        c.cases = integer_of(cell[3], 1, INT64_MAX, "a cell's cases");
        if (document.weight_field) c.weight = sum_of(cell[4]);
        // If the table lists no layers the upper bound is -1, so any cell in it is refused.
        if (layer_count > 0)
          c.layer = static_cast<int32_t>(integer_of(
              cell[cell_size - 1 - replicates], 0, static_cast<int64_t>(out.layers.size()) - 1,
              "a cell's layer"));
        // Appending in cell order rebuilds the flat array that write_partial indexes.
        for (size_t r = 0; r < replicates; ++r)
          out.replicate_sums.push_back(sum_of(cell[cell_size - replicates + r]));
        // Cells must strictly increase by layer, row, column and slot, which also rules out
        // duplicates. The layer compares first although it comes after the cases in the text.
        if (!out.cells.empty() &&
            std::tie(out.cells.back().layer, out.cells.back().row, out.cells.back().column,
                     out.cells.back().slot) >= std::tie(c.layer, c.row, c.column, c.slot))
          damaged("its cells are not in order");
        records = checked_sum(records, c.cases);
        out.cells.push_back(c);
      }
      document.counts.tables.push_back(std::move(out));
    }
  } catch (const Damage& damage) {
    // The one place where Damage gains the document's name and becomes an error for callers.
    if (damage.checksum) throw partial_checksum_mismatch(name);
    throw bad_partial(name, damage.what);
  } catch (const Json::exception& error) {
    throw bad_partial(name, error.what());
  }
  return document;
}


RunCounts add_partial_counts(const std::vector<PartialDocument>& documents,
                             const std::vector<size_t>& order,
                             const std::vector<std::string>& names) {
  // `order` must not be empty, and each partial in it must have at least as many tables as the
  // first, whose number sets the size of the total.
  RunCounts total;
  total.tables.resize(documents[order.front()].counts.tables.size());
  // Every count of a table is at most its records, so records that stay below 2^63 keep every
  // sum exact.
  std::vector<int64_t> records(total.tables.size());
  for (const size_t k : order) {
    const RunCounts& counts = documents[k].counts;
    try {
      for (size_t t = 0; t < total.tables.size(); ++t) {
        const TableCounts& from = counts.tables[t];
        // The whole partial is checked before any of it is added, so the total never takes in
        // counts that would overflow it.
        records[t] = checked_sum(records[t], from.missing);
        records[t] = checked_sum(records[t], from.filtered);
        records[t] = checked_sum(records[t], from.invalid_weight);
        for (const CellTally& cell : from.cells) records[t] = checked_sum(records[t], cell.cases);
      }
    } catch (const Damage& damage) {
      // Names the partial at which the limit was passed; its own counts may be well below it.
      throw bad_partial(names[k], damage.what + " with those before it");
    }
    add_counts(&total, counts);
    // The test follows the addition, so the partial that ended at the Ctrl-Z is still counted,
    // while those after it are neither added nor checked.
    if (documents[k].data.ended_at_ctrl_z) break;
  }
  return total;
}

}  // namespace keldo
