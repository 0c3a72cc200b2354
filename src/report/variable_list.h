// The variables of a parameter file or dictionary, listed for --list-variables: each name once,
// in the order of its first definition, with the columns, implied decimals, labels and missing
// values of the variable that a name on the command line means (its last definition).
#ifndef KELDO_VARIABLE_LIST_H_
#define KELDO_VARIABLE_LIST_H_

#include <string>
#include <string_view>

#include "settings.h"

namespace keldo {

// The list as `format` writes it: "json", "csv", "tsv", or a table for people (any other).
std::string variable_list(const TabulationSettings& settings, std::string_view format);

}  // namespace keldo

#endif  // KELDO_VARIABLE_LIST_H_
