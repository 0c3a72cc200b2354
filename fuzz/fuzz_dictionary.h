// What the three dictionary fuzz targets share: the input is the whole dictionary, read from
// memory by its reader. A FatalError is a valid outcome; a dictionary read must keep the
// promises of dictionary.h, and the parameter file --write-parameters makes of it must read
// back (read_parameter_text) to the same variables, labels and missing values wherever a
// parameter file can hold them.
#ifndef KELDO_FUZZ_DICTIONARY_H_
#define KELDO_FUZZ_DICTIONARY_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary.h"
#include "fatal.h"
#include "fuzz_support.h"
#include "hierarchy.h"
#include "records.h"
#include "settings.h"

namespace keldo_fuzz {

using DictionaryReader = keldo::Dictionary (*)(std::string_view, std::string_view);

inline bool is_clean(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

inline void check_dictionary(const keldo::Dictionary& d) {
  const int variables = static_cast<int>(d.variables.size());
  for (const keldo::DictionaryVariable& v : d.variables) {
    if (v.name.empty()) fail("an empty variable name");
    for (const char c : v.name)
      if ((c >= 'A' && c <= 'Z') || c == ' ' || (c >= '\t' && c <= '\r'))
        fail("variable name \"%s\" holds a capital letter or white space", v.name.c_str());
    if (v.first_column < 0 || v.last_column < v.first_column ||
        v.last_column > keldo::kMaxColumn - 1)
      fail("%s: columns %d..%d", v.name.c_str(), v.first_column, v.last_column);
    if (v.decimals < 0 || v.decimals > keldo::kMaxImpliedDecimals)
      fail("%s: %d implied decimals", v.name.c_str(), v.decimals);
    if (keldo::find_dictionary_variable(d, v.name) != &v - d.variables.data())
      fail("%s is defined twice", v.name.c_str());
  }
  for (const keldo::DictionaryCode& l : d.labels) {
    if (l.variable < 0 || l.variable >= variables) fail("a label of variable %d", l.variable);
    if (!is_clean(l.label)) fail("label \"%s\" is not clean", l.label.c_str());
  }
  for (const keldo::DictionaryCode& m : d.missing)
    if (m.variable < 0 || m.variable >= variables)
      fail("a missing value of variable %d", m.variable);
  if (!d.hierarchical) return;
  const keldo::RecordTypes& types = d.record_types;
  const size_t count = types.types.size();
  if (count == 0 || count > static_cast<size_t>(keldo::kMaxRecordTypes))
    fail("%zu record types", count);
  if (types.first_column < 0 || types.last_column < types.first_column ||
      types.last_column >= keldo::kMaxColumn)
    fail("the record type in columns %d..%d", types.first_column, types.last_column);
  if (d.variable_types.size() != d.variables.size())
    fail("%zu variables with record types, of %d", d.variable_types.size(), variables);
  const uint32_t every = count == 32 ? ~uint32_t{0} : (uint32_t{1} << count) - 1;
  for (size_t v = 0; v < d.variable_types.size(); ++v)
    if ((d.variable_types[v] & every) == 0)
      fail("%s belongs to no record type", d.variables[v].name.c_str());
  for (size_t t = 0; t < count; ++t)
    for (size_t u = 0; u < t; ++u)
      if (types.string_codes ? types.types[t].code == types.types[u].code
                             : types.types[t].number == types.types[u].number)
        fail("record type %s given twice", types.types[t].code.c_str());
}

// The settings of a dictionary of several record types: each type as long as the last column
// any of its variables reads, and the composite record of each unit as wide as its types.
inline void check_record_types(const keldo::Dictionary& d) {
  keldo::ParameterFileOptions options;
  options.open_data_file = false;
  keldo::TabulationSettings settings;
  keldo::settings_from_dictionary(d, options, &settings);
  const std::vector<keldo::RecordType>& types = settings.record_types.types;
  for (size_t v = 0; v < settings.variables.size(); ++v)
    for (size_t t = 0; t < types.size(); ++t)
      if ((settings.variable_types[v] >> t & 1) != 0 &&
          settings.variables[v].last_column >= types[t].length)
        fail("%s reads past its type %s", settings.variables[v].name.c_str(),
             types[t].code.c_str());
  int width = 0;
  for (size_t unit = 0; unit < types.size(); ++unit) {
    width += types[unit].length;
    const keldo::HierarchyScan scan =
        keldo::make_hierarchy_scan(settings.record_types, static_cast<int>(unit));
    if (scan.width != width) fail("unit %zu: a composite of %d, not %d", unit, scan.width, width);
  }
}

// The parameter file written from `d`, read back, against the settings `d` makes.
inline void check_written_parameters(const keldo::Dictionary& d) {
  keldo::ParameterFileOptions options;
  options.open_data_file = false;
  keldo::TabulationSettings direct, back;
  keldo::settings_from_dictionary(d, options, &direct);
  const std::string text = keldo::write_parameters(d, "dictionary", d.data_file);
  try {
    keldo::read_parameter_text(text, &back, options);
  } catch (const keldo::FatalError& error) {
    fail("the written parameters do not read back: %s\n%s", error.line.c_str(), text.c_str());
  }
  if (back.missing.count >= keldo::kMissingCapacity) fail("too many missing values written");
  const bool all_missing = direct.missing.count < keldo::kMissingCapacity;
  for (int v = 0; v < static_cast<int>(direct.variables.size()); ++v) {
    const keldo::VariableDef& def = direct.variables[v];
    const int w = keldo::find_variable(back, def.name);
    if (w < 0) continue;  // a name a parameter file cannot hold: written as a comment
    const keldo::VariableDef& got = back.variables[w];
    if (got.first_column != def.first_column || got.last_column != def.last_column)
      fail("%s: columns %d..%d read back as %d..%d", def.name.c_str(), def.first_column,
           def.last_column, got.first_column, got.last_column);
    // A label too long for a line is written as a comment: neither it nor the classic label
    // of the codes that the classic reports read as its code is read back.
    const auto too_long = [&](const keldo::DictionaryCode& l) {
      const std::string* label = keldo::find_written_label(direct, v, l.code);
      return label != nullptr && def.name.size() + std::to_string(l.code).size() + label->size() +
                                         2 >= keldo::kRecordCapacity;
    };
    std::set<int> commented;  // classic codes with a label written as a comment
    for (const keldo::DictionaryCode& l : d.labels)
      if (l.variable == v && too_long(l)) commented.insert(keldo::classic_code(l.code));
    for (const keldo::DictionaryCode& l : d.labels) {
      if (l.variable != v) continue;
      const std::string* want = keldo::find_written_label(direct, v, l.code);
      const std::string* have = keldo::find_written_label(back, w, l.code);
      if (too_long(l)) continue;
      if (want == nullptr || have == nullptr || *want != *have)
        fail("%s %lld: label \"%s\" read back as \"%s\"", def.name.c_str(),
             static_cast<long long>(l.code),
             want ? want->c_str() : "(none)", have ? have->c_str() : "(none)");
      const int classic = keldo::classic_code(l.code);
      if (commented.count(classic) != 0) continue;
      const std::string* classic_want = keldo::find_label(direct, v, classic);
      const std::string* classic_have = keldo::find_label(back, w, classic);
      if ((classic_want == nullptr) != (classic_have == nullptr) ||
          (classic_want != nullptr && *classic_want != *classic_have))
        fail("%s %lld: the classic label differs", def.name.c_str(),
             static_cast<long long>(l.code));
    }
    if (!all_missing) continue;
    for (const keldo::DictionaryCode& m : d.missing)
      if (m.variable == v && !keldo::is_missing(back, w, keldo::classic_code(m.code)))
        fail("%s %lld: no longer missing", def.name.c_str(), static_cast<long long>(m.code));
  }
}

inline int run_dictionary_target(DictionaryReader read, const uint8_t* data, size_t size) {
  // An exact-size copy: a read past the end of the text is an AddressSanitizer report.
  std::unique_ptr<char[]> copy(new char[size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view text(copy.get(), size);
  keldo::Dictionary d;
  try {
    d = read(text, "dictionary");
  } catch (const keldo::FatalError& error) {
    if (error.message.empty() || error.message.front() != '\n' || error.message.back() != '\n')
      fail("fatal message not framed by line feeds: \"%s\"", error.message.c_str());
    if (error.line.empty() || error.line.find('\n') != std::string::npos)
      fail("the option-mode message is not one line: \"%s\"", error.line.c_str());
    return 0;
  }
  check_dictionary(d);
  // A parameter file cannot describe several record types: --write-parameters refuses them.
  if (d.hierarchical)
    check_record_types(d);
  else
    check_written_parameters(d);
  return 0;
}

}  // namespace keldo_fuzz

#endif  // KELDO_FUZZ_DICTIONARY_H_
