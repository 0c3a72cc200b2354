// What the dictionary readers' unit tests share: a dictionary described a line per fact, the
// option-mode line of a FatalError, and a table of texts read and what each must give.
#ifndef KELDO_DICTIONARY_TEST_SUPPORT_H_
#define KELDO_DICTIONARY_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <iconv.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "dictionary.h"
#include "fatal.h"

namespace keldo {

// Everything a dictionary holds, a line per fact.
inline std::string describe(const Dictionary& d) {
  std::string out;
  if (!d.data_file.empty())
    out += "file " + d.data_file + " @" + std::to_string(d.data_file_line) + "\n";
  for (const DictionaryVariable& v : d.variables)
    out += "var " + v.name + " " + std::to_string(v.first_column) + "-" +
           std::to_string(v.last_column) + (v.decimals ? " d" + std::to_string(v.decimals) : "") +
           "\n";
  for (const DictionaryCode& l : d.labels)
    out += "label " + d.variables[l.variable].name + " " + std::to_string(l.code) + " " + l.label +
           "\n";
  for (const DictionaryCode& m : d.missing)
    out += "missing " + d.variables[m.variable].name + " " + std::to_string(m.code) + "\n";
  if (!d.hierarchical) return out;
  // Appended a piece at a time: g++ 12 warns falsely of overlapping copies in a chain of +.
  const RecordTypes& types = d.record_types;
  out.append("types @").append(std::to_string(d.hierarchy_line)).append(" in ");
  out.append(std::to_string(types.first_column)).append("-");
  out.append(std::to_string(types.last_column)).append(types.string_codes ? " text:" : " numbers:");
  for (const RecordType& type : types.types) {
    out.append(" ").append(type.code);
    if (!types.string_codes) out.append("=").append(std::to_string(type.number));
  }
  out.append("\n");
  for (size_t v = 0; v < d.variables.size(); ++v) {
    out.append("types of ").append(d.variables[v].name).append(":");
    for (size_t t = 0; t < types.types.size(); ++t)
      if ((d.variable_types[v] >> t & 1) != 0) out.append(" ").append(types.types[t].code);
    out.append("\n");
  }
  return out;
}

// The option-mode line of the FatalError that `call` throws, or "no error".
inline std::string fatal_line(const std::function<void()>& call) {
  try {
    call();
  } catch (const FatalError& error) {
    return error.line;
  }
  return "no error";
}

using Reader = Dictionary (*)(std::string_view, std::string_view);

struct ReadCase {
  const char* name;
  const char* text;
  const char* want;  // describe(), or the fatal line
};

inline void check_reads(Reader read, const ReadCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const ReadCase& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      got = describe(read(c.text, "d"));
    } catch (const FatalError& error) {
      got = error.line;
    }
    EXPECT_EQ(got, c.want);
  }
}

// `utf8` in `encoding` ("UTF-16LE", "UTF-32BE", ...: no byte-order mark is written unless
// `utf8` begins with one), by the C library's iconv.
inline std::string encoded(std::string_view utf8, const char* encoding) {
  const iconv_t converter = iconv_open(encoding, "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no iconv");
  std::string in(utf8), out(4 * utf8.size(), '\0');
  char* from = in.data();
  char* to = out.data();
  size_t from_left = in.size(), to_left = out.size();
  const size_t done = iconv(converter, &from, &from_left, &to, &to_left);
  iconv_close(converter);
  if (done == static_cast<size_t>(-1) || from_left != 0) throw std::runtime_error("iconv");
  out.resize(out.size() - to_left);
  return out;
}

}  // namespace keldo

#endif  // KELDO_DICTIONARY_TEST_SUPPORT_H_
