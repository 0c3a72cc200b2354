// Pieces of JSON text that the JSON report and the partial documents both write.
#ifndef KELDO_JSON_TEXT_H_
#define KELDO_JSON_TEXT_H_

#include <cmath>
#include <string>
#include <string_view>

#include "number_text.h"

namespace keldo {

// `before`, then `"name": `. Names are the program's own plain ones, with nothing to escape.
inline void append_json_member(std::string* out, std::string_view before, std::string_view name) {
  out->append(before);
  out->push_back('"');
  out->append(name);
  out->append("\": ");
}

// A number that is not finite has no JSON form: null.
inline void append_real(std::string* out, double value) {
  if (std::isfinite(value))
    append_number(out, value);
  else
    out->append("null");
}

// `"key": ` after a comma, unless it opens its object. The keys are the report's own plain
// names, with nothing to escape.
inline void key(std::string* out, std::string_view name, bool first = false) {
  append_json_member(out, first ? "" : ", ", name);
}

}  // namespace keldo

#endif  // KELDO_JSON_TEXT_H_
