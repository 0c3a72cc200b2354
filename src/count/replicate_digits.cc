#include "replicate_digits.h"

#include <algorithm>

namespace keldo {

DigitPlan plan_digits(const std::vector<WeightField>& replicates) {
  DigitPlan plan;
  if (replicates.empty()) return plan;
  int first = replicates[0].first_column, last = replicates[0].last_column;
  for (const WeightField& field : replicates) {
    if (field.first_column < 0 || field.last_column < field.first_column) return plan;
    first = std::min(first, field.first_column);
    last = std::max(last, field.last_column);
  }
  const int span = std::max(last - first + 1, kDigitGroup);
  if (span > kMostDigitColumns) return plan;
  plan.usable = true;
  plan.first = first;
  plan.end = first + span;
  plan.groups = (span + kDigitGroup - 1) / kDigitGroup;
  for (int g = 0; g < plan.groups; ++g)
    plan.offsets.push_back(std::min(g * kDigitGroup, span - kDigitGroup));
  plan.masks.assign(static_cast<size_t>(plan.groups) * kDigitGroup, 0);
  // A column is read in the group that begins at or before it last; the last group, moved back
  // to end with the stretch, reads only the columns past the group before it.
  const bool little = std::endian::native == std::endian::little;
  for (const WeightField& field : replicates) {
    for (int column = field.first_column; column <= field.last_column; ++column) {
      const int from = column - first;
      const int g = std::min(from / kDigitGroup, plan.groups - 1);
      const int byte = from - plan.offsets[static_cast<size_t>(g)];
      plan.masks[static_cast<size_t>(g * kDigitGroup + byte)] = 0xF0;
      // A lane holds two columns: the first in its low byte where the low byte comes first.
      const bool low = (byte % 2 == 0) == little;
      const int sum = g * kGroupSums + (low ? 0 : kGroupSums / 2) + byte / 2;
      plan.digits.push_back({static_cast<uint32_t>(sum), field.last_column - column});
    }
    plan.digit_end.push_back(static_cast<uint32_t>(plan.digits.size()));
    plan.decimals.push_back(field.decimals);
    plan.places = std::max(plan.places, field.decimals);
  }
  return plan;
}

void plan_digit_cells(const std::vector<int64_t>& sizes, DigitPlan* plan) {
  plan->cell_first.clear();
  plan->cells = 0;
  for (const int64_t size : sizes) {
    plan->cell_first.push_back(plan->cells);
    plan->cells += size;
  }
}

void add_digit_sums(const DigitPlan& plan, uint16_t* sums, const int64_t* firsts, int64_t within,
                    int places, WeightUnits* replicate_sums) {
  uint32_t begin = 0;
  for (size_t w = 0; w < plan.digit_end.size(); ++w) {
    WeightUnits value = 0;
    for (uint32_t d = begin; d < plan.digit_end[w]; ++d)
      value += WeightUnits{sums[plan.digits[d].sum]} * power_of_ten(plan.digits[d].power);
    begin = plan.digit_end[w];
    replicate_sums[firsts[w] + within] += value * power_of_ten(places - plan.decimals[w]);
  }
  std::fill_n(sums, plan.sums_per_cell(), uint16_t{0});
}

}  // namespace keldo
