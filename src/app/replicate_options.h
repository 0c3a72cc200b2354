// The arguments of the options of replicate weights (--replicate-weights, --replicate-method,
// --replicate-scale, --replicate-centre, --confidence), read into the command line's values.
// Each reader returns false on an argument that is not one, with the usage error (without
// "keldo: ") in *fault.
#ifndef KELDO_REPLICATE_OPTIONS_H_
#define KELDO_REPLICATE_OPTIONS_H_

#include <string>
#include <string_view>
#include <vector>

#include "replicate_estimates.h"

namespace keldo {

// The options, in this order, and their names.
enum class ReplicateOption { kWeights, kMethod, kScale, kCentre, kConfidence };
constexpr const char* kReplicateOptionNames[] = {"--replicate-weights", "--replicate-method",
                                                 "--replicate-scale", "--replicate-centre",
                                                 "--confidence"};

// The argument `text` of `option`: the items of --replicate-weights added to *items, the rest
// into *design, as the readers below read them.
bool read_replicate_option(ReplicateOption option, std::string_view text,
                           std::vector<std::string>* items, ReplicateDesign* design,
                           std::string* fault);

// --replicate-weights=LIST: items separated by commas, each a variable's name, a range of
// names NAME1-NAME9 or a prefix NAME*, added as written to *items (resolved once the settings
// are read: see resolve_replicate_weights).
bool read_replicate_list(std::string_view text, std::vector<std::string>* items,
                         std::string* fault);

// --replicate-method=sdr|jk1|brr|fay=RHO|bootstrap, RHO a number with 0 <= RHO < 1.
bool read_replicate_method(std::string_view text, ReplicateDesign* design, std::string* fault);

// --replicate-scale=S: a number above 0, or a fraction A/B of two ("4/160").
bool read_replicate_scale(std::string_view text, ReplicateDesign* design, std::string* fault);

// --replicate-centre=mean|full: deviations from the replicates' mean or from the full sample.
bool read_replicate_centre(std::string_view text, ReplicateDesign* design, std::string* fault);

// --confidence=PERCENT: kLowestConfidence to kHighestConfidence.
bool read_confidence(std::string_view text, ReplicateDesign* design, std::string* fault);

}  // namespace keldo

#endif  // KELDO_REPLICATE_OPTIONS_H_
