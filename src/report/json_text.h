// Pieces of JSON text that the JSON report and the partial documents both write.
#ifndef KELDO_JSON_TEXT_H_
#define KELDO_JSON_TEXT_H_

#include <string>
#include <string_view>

namespace keldo {

// `before`, then `"name": `. Names are the program's own plain ones, with nothing to escape.
inline void append_json_member(std::string* out, std::string_view before, std::string_view name) {
  out->append(before);
  out->push_back('"');
  out->append(name);
  out->append("\": ");
}

}  // namespace keldo

#endif  // KELDO_JSON_TEXT_H_
