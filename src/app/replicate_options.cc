/*
 * Turns the text of each replicate weight option into values, checking form and range but not
 * whether the variables exist. read_replicate_option sends an argument to the reader of its
 * option: the list reader appends to the items, the others each set their own part of the shared
 * ReplicateDesign. A design is written only after its argument has passed, so a refused one leaves
 * it as it was.
 */
#include "replicate_options.h"

#include <cstdlib>
#include <string>

#include "text.h"

namespace keldo {

namespace {

// A plain decimal number: digits with at most one decimal point, at least one digit. No sign,
// exponent, blank, "inf" or "nan": strtod would take all of those.
bool read_plain_number(std::string_view text, double* value) {
  // The limit of 40 characters counts the decimal point too.
  if (text.empty() || text.size() > 40) return false;
  int points = 0, digits = 0;
  for (const char c : text) {
    if (c == '.') {
      ++points;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  // "5." and ".5" pass; "." has no digit and "1.2.3" has two points, so both are refused.
  if (points > 1 || digits == 0) return false;
  *value = std::strtod(std::string(text).c_str(), nullptr);
  return true;
}

}  // namespace

bool read_replicate_list(std::string_view text, std::vector<std::string>* items,
                         std::string* fault) {
  std::string_view list = text;
  for (;;) {
    const size_t comma = list.find(',');
    // Without a comma left, find returns npos and substr takes the whole rest as the last item.
    const std::string_view item = list.substr(0, comma);
    const size_t star = item.find('*');
    // A star must be the last character and have something before it: "rep*" passes, while "*",
    // "r*p" and "rep**" do not.
    const bool prefix_ok = star == std::string_view::npos || (star > 0 && star + 1 == item.size());
    // Only the first hyphen is looked at, and it needs text on both sides. Whether the two ends
    // form a numbered range is left to replicate_names, which knows the settings.
    const size_t hyphen = item.find('-');
    const bool range_ok = hyphen == std::string_view::npos ||
                          (hyphen > 0 && hyphen + 1 < item.size() && star == std::string_view::npos);
    // An empty item comes from an empty argument, a doubled comma or a comma at the end.
    if (item.empty() || !prefix_ok || !range_ok) {
      *fault = "invalid replicate weights " + quoted(text) +
               ": write names, ranges NAME1-NAME9 or prefixes NAME*, separated by commas";
      return false;
    }
    // Items are added as they are read, so those before a faulty one remain in *items when the
    // call fails.
    items->emplace_back(item);
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

bool read_replicate_method(std::string_view text, ReplicateDesign* design, std::string* fault) {
  double rho = 0;
  if (text == "sdr") {
    design->method = ReplicateMethod::kSdr;
  } else if (text == "jk1") {
    design->method = ReplicateMethod::kJk1;
  } else if (text == "brr") {
    design->method = ReplicateMethod::kBrr;
  } else if (text == "bootstrap") {
    // No lower bound is tested because read_plain_number takes no sign: "fay=0" passes, "fay=1"
    // does not.
    design->method = ReplicateMethod::kBootstrap;
  } else if (text.starts_with("fay=") && read_plain_number(text.substr(4), &rho) && rho < 1) {
    design->method = ReplicateMethod::kFay;
    design->fay_rho = rho;
  } else {
    *fault = "invalid replicate method " + quoted(text) +
             ": write sdr, jk1, brr, fay=RHO (0 <= RHO < 1) or bootstrap";
    return false;
  }
  return true;
}

bool read_replicate_scale(std::string_view text, ReplicateDesign* design, std::string* fault) {
  const size_t slash = text.find('/');
  // The divisor stays 1 when there is no slash. "4/160" gives 4 / 160 = 0.025.
  double scale = 0, divisor = 1;
  // The split is at the first slash, so in "1/2/4" the divisor is "2/4", which read_plain_number
  // refuses.
  const bool read = slash == std::string_view::npos
                        ? read_plain_number(text, &scale)
                        : read_plain_number(text.substr(0, slash), &scale) &&
                              read_plain_number(text.substr(slash + 1), &divisor);
  // Both parts must be above 0, which also keeps the division below from dividing by zero.
  if (!read || !(scale > 0) || !(divisor > 0)) {
    *fault = "invalid replicate scale " + quoted(text) +
             ": write a number above 0, or a fraction such as 4/160";
    return false;
  }
  design->scale = scale / divisor;
  return true;
}

bool read_replicate_centre(std::string_view text, ReplicateDesign* design, std::string* fault) {
  if (text != "mean" && text != "full") {
    *fault = "invalid replicate centre " + quoted(text) + ": write mean or full";
    return false;
  }
  design->centre_on_mean = text == "mean";
  return true;
}

bool read_confidence(std::string_view text, ReplicateDesign* design, std::string* fault) {
  double confidence = 0;
  // Both limits are themselves accepted.
  if (!read_plain_number(text, &confidence) || confidence < kLowestConfidence ||
      confidence > kHighestConfidence) {
    *fault = "invalid confidence " + quoted(text) + ": write a percentage from 50 to 99.9";
    return false;
  }
  design->confidence = confidence;
  return true;
}

bool read_replicate_option(ReplicateOption option, std::string_view text,
                           std::vector<std::string>* items, ReplicateDesign* design,
                           std::string* fault) {
  switch (option) {
    case ReplicateOption::kWeights: return read_replicate_list(text, items, fault);
    case ReplicateOption::kMethod: return read_replicate_method(text, design, fault);
    case ReplicateOption::kScale: return read_replicate_scale(text, design, fault);
    case ReplicateOption::kCentre: return read_replicate_centre(text, design, fault);
    case ReplicateOption::kConfidence: return read_confidence(text, design, fault);
  }
  // Reached only for a value outside the enumeration; *fault is then left unset.
  return false;
}

}  // namespace keldo
