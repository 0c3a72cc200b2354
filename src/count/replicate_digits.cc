#include "replicate_digits.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace keldo {

DigitPlan plan_digits(const std::vector<WeightField>& replicates) {
  DigitPlan plan;
  if (replicates.empty()) return plan;
  int first = replicates[0].first_column, last = replicates[0].last_column;
  int64_t columns = 0;  // the fields'
  for (const WeightField& field : replicates) {
    if (field.first_column < 0 || field.last_column < field.first_column) return plan;
    first = std::min(first, field.first_column);
    last = std::max(last, field.last_column);
    columns += field.last_column - field.first_column + 1;
  }
  const int span = std::max(last - first + 1, kDigitGroup);
  // Fields far apart are read one by one: their stretch would be mostly other columns.
  if (span > kMostDigitColumns || span > 8 * columns + kDigitGroup) return plan;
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
  const size_t group_bytes = plan.masks.size();
  plan.blank_masks.assign(3 * group_bytes, 0);
  // Blanks are looked for by the column before each: there must be one, and no column may be
  // of two fields.
  plan.blanks = first > 0;
  for (const WeightField& field : replicates) {
    for (int column = field.first_column; column <= field.last_column; ++column) {
      const int from = column - first;
      const int g = std::min(from / kDigitGroup, plan.groups - 1);
      const int byte = from - plan.offsets[static_cast<size_t>(g)];
      const size_t at = static_cast<size_t>(g * kDigitGroup + byte);
      if (plan.masks[at] != 0) plan.blanks = false;
      plan.masks[at] = 0xF0;
      plan.blank_masks[at] = 0xFF;
      if (column > field.first_column) plan.blank_masks[group_bytes + at] = 0xFF;
      if (column == field.last_column) plan.blank_masks[2 * group_bytes + at] = 0xFF;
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

bool replicate_digits_valid_with_blanks(const DigitPlan& plan, const char* record) {
  // Signed bytes, whose comparisons every vector unit has (a byte of 0x80 or more is below
  // '0'), 16 at a time, which every vector unit holds.
  constexpr int kHalf = kDigitGroup / 2;
  typedef signed char Bytes __attribute__((vector_size(kHalf)));
  const Bytes below_zero = Bytes{} + '/', above_nine = Bytes{} + ':', blank = Bytes{} + ' ';
  const char* const stretch = record + plan.first;
  const size_t group_bytes = plan.masks.size();
  Bytes bad = {};
  for (int h = 0; h < 2 * plan.groups; ++h) {
    const size_t at = static_cast<size_t>(h) * kHalf;
    const char* const text_at = stretch + plan.offsets[static_cast<size_t>(h / 2)] + h % 2 * kHalf;
    Bytes text, before, fields, inner, last;
    std::memcpy(&text, text_at, sizeof text);
    std::memcpy(&before, text_at - 1, sizeof before);
    std::memcpy(&fields, plan.blank_masks.data() + at, sizeof fields);
    std::memcpy(&inner, plan.blank_masks.data() + group_bytes + at, sizeof inner);
    std::memcpy(&last, plan.blank_masks.data() + 2 * group_bytes + at, sizeof last);
    const Bytes digit = (text > below_zero) & (text < above_nine);
    const Bytes blanks = text == blank;
    const Bytes digit_before = (before > below_zero) & (before < above_nine);
    // Neither digit nor blank; a blank after a digit of its field; a field that ends blank.
    bad |= (fields & ~(digit | blanks)) | (inner & blanks & digit_before) | (last & ~digit);
  }
  uint64_t words[kHalf / 8];
  std::memcpy(words, &bad, sizeof words);
  return (words[0] | words[1]) == 0;
}

void DigitSums::Free::operator()(uint16_t* memory) const { std::free(memory); }

namespace {

// `count` zeros in memory of malloc's: fresh pages for a large count.
uint16_t* zeroed_counts(size_t count) {
  void* memory = std::calloc(count, sizeof(uint16_t));
  if (memory == nullptr) throw std::bad_alloc();
  return static_cast<uint16_t*>(memory);
}

}  // namespace

void size_digit_sums(const DigitPlan& plan, DigitSums* sums) {
  if (!plan.usable || plan.cells == 0) return;
  const size_t cells = static_cast<size_t>(plan.cells);
  sums->sums.reset(zeroed_counts(cells * plan.sums_per_cell()));
  sums->cases.reset(zeroed_counts(cells));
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
