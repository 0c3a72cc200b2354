// The check of --strict: every field that a run reads (a table's variables, a condition's, the
// if line's and, when weighted, the weighting variable's) must be blank or a number (blanks,
// an optional sign, digits, blanks) and lie wholly inside its record. The data is read once
// more for it, front to back, before it is counted, so that the first fault is named by its
// data line.
#ifndef KELDO_STRICT_CHECK_H_
#define KELDO_STRICT_CHECK_H_

#include <string_view>
#include <vector>

#include "settings.h"
#include "source.h"

namespace keldo {

// Whether a field's text is blank or a number: blanks (spaces or tabs), an optional sign,
// at least one digit, blanks.
bool is_blank_or_number(std::string_view text);

// Reads every record of `source` (scanned on one thread; not closed here) and throws the
// FatalError of the first record whose field of one of `variables` (indices in the settings) is
// neither blank nor a number, or lies past the record's end.
void check_fields_strictly(const TabulationSettings& settings, const std::vector<int>& variables,
                           DataSource* source);

}  // namespace keldo

#endif  // KELDO_STRICT_CHECK_H_
