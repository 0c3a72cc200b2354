// Letter case as the program changes it: only the letters A to Z and a to z, so that names,
// labels and file names in any other script or encoding pass through unchanged.
#ifndef KELDO_TEXT_H_
#define KELDO_TEXT_H_

#include <string>
#include <string_view>

namespace keldo {

inline std::string upper_case(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

inline std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace keldo

#endif  // KELDO_TEXT_H_
