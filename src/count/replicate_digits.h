// Replicate weights summed by their digits. A survey file's replicate weights lie side by side
// in one stretch of each record, and most records hold nothing there but digits. For such a
// record nothing is converted: each column of the stretch adds its digit into a 16-bit sum of
// its own, kept for each dense cell of a table, and a cell's replicate sums are made of those
// digit sums (each times its power of ten) only once in thousands of its cases, before a digit
// sum could wrap, and when its range is done. The adds are a few vector instructions for 32
// columns, whatever the number or width of the fields.
//
// The plan is made once per run and read-only after; each range's counter owns the digit sums
// of its cells. A field may begin with blanks, which add nothing; a record with anything else
// in its fields (a sign, a point, a blank after a digit, a field all blank), or that ends
// before the stretch does, has its weights read one by one, as any weight is.
#ifndef KELDO_COUNT_REPLICATE_DIGITS_H_
#define KELDO_COUNT_REPLICATE_DIGITS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "weight_field.h"

namespace keldo {

constexpr int kDigitGroup = 32;         // columns read at once
constexpr int kGroupSums = kDigitGroup;  // digit sums of a group: 16 of even, 16 of odd columns
// A digit sum takes at most this many digits (each at most 9) before its cell's are made into
// replicate sums: 9 x 7281 < 65536.
constexpr uint16_t kDigitCases = 7281;
constexpr int kMostDigitColumns = 4096;  // a longer stretch is read field by field

// Where the replicate weights lie and how a cell's digit sums make them.
struct DigitPlan {
  bool usable = false;   // the weights are read by their digits where they can be
  int first = 0;         // the stretch's first column (0-based)
  int end = 0;           // past its last column read: records at least this long qualify
  int groups = 0;        // groups of kDigitGroup columns; the last ends where the stretch does
  std::vector<int> offsets;  // by group: its first column, from `first`
  // By group, kDigitGroup bytes in the order of the record's: 0xF0 where a field's digit lies,
  // else 0 (a column outside every field is added but never read).
  std::vector<unsigned char> masks;
  // Leading blanks, which add nothing (a blank's low half is 0), may be allowed too: then by
  // group, kDigitGroup bytes for each of a field's columns, those of its columns after its
  // first, and its last columns (0xFF where they lie, else 0), one after another.
  bool blanks = false;
  std::vector<unsigned char> blank_masks;
  // Each replicate's digits: the digit sums to read and their powers of ten, replicate after
  // replicate (replicate w's at [digit_end[w - 1], digit_end[w]), from 0).
  struct Digit {
    uint32_t sum = 0;  // among the cell's groups x kGroupSums
    int power = 0;
  };
  std::vector<Digit> digits;
  std::vector<uint32_t> digit_end;
  std::vector<int> decimals;  // by replicate: its implied decimal places
  int places = 0;             // the most of them
  // By table of the run (before the replicates' copies): where its cells' digit sums begin,
  // in cells; `cells` in all.
  std::vector<int64_t> cell_first;
  int64_t cells = 0;
  size_t sums_per_cell() const { return static_cast<size_t>(groups) * kGroupSums; }
};

// The plan for `replicates` (the fields of the replicate weights, not the weight field), or
// one that is not usable. Its cells are set by plan_digit_cells.
DigitPlan plan_digits(const std::vector<WeightField>& replicates);

// Sets the plan's cells: table t's `sizes[t]` dense counts, one after another.
void plan_digit_cells(const std::vector<int64_t>& sizes, DigitPlan* plan);

// A range's digit sums: by dense cell of the run's tables, the plan's sums_per_cell() each, and
// the digits each cell's hold. Fresh zero pages: those of cells never met stay untouched.
struct DigitSums {
  struct Free {
    void operator()(uint16_t* memory) const;
  };
  std::unique_ptr<uint16_t[], Free> sums;
  std::unique_ptr<uint16_t[], Free> cases;
};

// Sizes *sums for the plan's cells, all 0 (none when the plan is not usable).
void size_digit_sums(const DigitPlan& plan, DigitSums* sums);

// The bytes a cell's digit sums take, with the count of the digits they hold.
inline int64_t digit_cell_bytes(const DigitPlan& plan) {
  return plan.usable ? static_cast<int64_t>(plan.sums_per_cell() * sizeof(uint16_t) + 2) : 0;
}

// Adds a cell's digit sums (`sums`, the plan's sums_per_cell()) into its replicate sums: those of
// replicate w at replicate_sums[firsts[w - 1] + within], in units of 10^-places (places no fewer
// than the plan's), modulo 2^128 as every weight sum is. Sets the digit sums to 0.
void add_digit_sums(const DigitPlan& plan, uint16_t* sums, const int64_t* firsts, int64_t within,
                    int places, WeightUnits* replicate_sums);

// 16 lanes of 16 bits: a group's 32 columns, two to a lane, in the record's byte order. (Only
// ever a local: a function that took or gave one would change the ABI by the target.)
typedef uint16_t DigitLanes __attribute__((vector_size(32)));

// True when every column of the replicate fields in `record` (of the plan's end at least)
// holds a digit.
[[gnu::always_inline]] inline bool replicate_digits_valid(const DigitPlan& plan,
                                                          const char* record) {
  const char* const stretch = record + plan.first;
  DigitLanes bad = {};
  for (int g = 0; g < plan.groups; ++g) {
    DigitLanes text, mask;
    std::memcpy(&text, stretch + plan.offsets[static_cast<size_t>(g)], sizeof text);
    std::memcpy(&mask, plan.masks.data() + static_cast<size_t>(g) * kDigitGroup, sizeof mask);
    // A digit is 0x30..0x39: its high half is 3, and still is with 6 added. A byte's carry
    // spoils only the check of the byte above it, and only when the byte itself is no digit.
    bad |= ((text ^ 0x3030) | ((text + 0x0606) ^ 0x3030)) & mask;
  }
  uint64_t words[4];
  std::memcpy(words, &bad, sizeof words);
  return (words[0] | words[1] | words[2] | words[3]) == 0;
}

// replicate_digits_valid, but each field may also begin with blanks (plan.blanks): a field
// holds blanks, then one digit or more.
bool replicate_digits_valid_with_blanks(const DigitPlan& plan, const char* record);

// Adds the digits of the replicate fields of `record` (replicate_digits_valid, or its blanks'
// variant) into a cell's digit sums.
[[gnu::always_inline]] inline void add_replicate_digits(const DigitPlan& plan, const char* record,
                                                        uint16_t* sums) {
  const char* const stretch = record + plan.first;
  for (int g = 0; g < plan.groups; ++g) {
    DigitLanes text, low, high;
    uint16_t* const at = sums + static_cast<size_t>(g) * kGroupSums;
    std::memcpy(&text, stretch + plan.offsets[static_cast<size_t>(g)], sizeof text);
    std::memcpy(&low, at, sizeof low);
    std::memcpy(&high, at + kGroupSums / 2, sizeof high);
    low += text & 0x0F;
    high += (text >> 8) & 0x0F;
    std::memcpy(at, &low, sizeof low);
    std::memcpy(at + kGroupSums / 2, &high, sizeof high);
  }
}

}  // namespace keldo

#endif  // KELDO_COUNT_REPLICATE_DIGITS_H_
