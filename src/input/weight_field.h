// Survey weights read from a field of each case (--weight-field), summed exactly. A weight is
// a decimal number: optional blanks, an optional sign, digits with at most one decimal point,
// optional blanks; the field's digits may carry implied decimal places (--weight-decimals). It
// is read as a whole number of units of 10^-places, and the sums are kept in 128-bit integers
// of the smallest unit of any weight read, so no sum is ever rounded, whatever the order of
// addition or the number of threads.
//
// Limits: a weight field is at most kMaxWeightColumns columns wide, so a weight has at most 19
// digits, and at most 18 + 9 decimal places. The sums are added modulo 2^128, which gives the
// exact sum whenever the exact sum fits in a signed 128-bit integer; that is made sure for
// every table by checking, once the count is done, that its cases times the largest weight the
// field can hold (in the run's unit) stay below 2^127, about 1.7 x 10^38 units: for a field of
// 8 digits with 2 implied decimal places, more than 10^30 cases; for one of 10 digits whose
// weights have up to 4 places more than the implied ones, more than 10^24. A run beyond that
// bound stops with an error instead of giving a sum that could have wrapped.
#ifndef KELDO_WEIGHT_FIELD_H_
#define KELDO_WEIGHT_FIELD_H_

#include <cstdint>
#include <cstring>
#include <string>

namespace keldo {

__extension__ typedef __int128 WeightSum;            // an exact sum, in units of 10^-places
__extension__ typedef unsigned __int128 WeightUnits;  // the same, added modulo 2^128

constexpr int kMaxWeightColumns = 19;
constexpr int kMaxWeightDecimals = 9;  // --weight-decimals: 0 to 9
constexpr int kMaxWeightPlaces = kMaxWeightColumns - 1 + kMaxWeightDecimals;

// The weight field of a run.
struct WeightField {
  std::string name;      // the variable, lower case
  int first_column = 0;  // 0-based
  int last_column = 0;   // 0-based, inclusive
  int decimals = 0;      // implied decimal places of the field's digits
};

// One weight as read: magnitude x 10^-places, negative when it had a minus sign.
struct FieldWeight {
  uint64_t magnitude = 0;
  int places = 0;
  bool negative = false;
};

// Reads the weight in columns first..last of a record of `length` characters (columns at or
// past its end are not part of the field). False when the field is blank or not a number.
bool read_any_field_weight(const char* record, int length, const WeightField& field,
                           FieldWeight* weight);

namespace weight_digits {

constexpr uint64_t kEach(uint64_t byte) { return byte * 0x0101010101010101ULL; }

// The 8 bytes at `at`, the first in the lowest byte.
inline uint64_t load(const char* at) {
  uint64_t x;
  std::memcpy(&x, at, sizeof x);
  return x;
}

// Full-byte mask of the bytes of x that are blanks.
inline uint64_t blanks(uint64_t x) {
  const uint64_t t = x ^ kEach(' ');
  const uint64_t nonzero = (((t & kEach(0x7F)) + kEach(0x7F)) | t) & kEach(0x80);
  return ((~nonzero & kEach(0x80)) >> 7) * 0xFF;
}

inline bool all_digits(uint64_t x) {
  return (x & kEach(0xF0)) == kEach(0x30) && ((x + kEach(0x06)) & kEach(0xF0)) == kEach(0x30);
}

// The number of 8 digit characters, the first the most significant.
inline uint64_t value_of(uint64_t x) {
  x -= kEach('0');
  x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFULL;
  x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFULL;
  return (x * 10000 + (x >> 32)) & 0xFFFFFFFFULL;
}

// The bytes of x that are the field's last `width` (1..8) columns, ending with its highest
// byte; those below them, and the field's leading blanks when `leading` allows them, become
// zeros. False unless every byte then is a digit; *all_blank when there was nothing but blanks.
inline bool chunk(uint64_t x, int width, bool leading, uint64_t* value, bool* all_blank) {
  const uint64_t below = width == 8 ? 0 : (uint64_t{1} << (8 * (8 - width))) - 1;
  const uint64_t zeros = (x & ~below) | (kEach('0') & below);
  *all_blank = false;
  if (all_digits(zeros)) [[likely]] {  // zero-padded: no blanks to look for
    *value = value_of(zeros);
    return true;
  }
  if (!leading) return false;
  const uint64_t run = below | blanks(x);
  // Only the blanks next to the bytes below, the field's leading ones.
  const uint64_t filled = (run & ~(run + 1)) | below;
  *all_blank = filled == ~uint64_t{0};
  x = (x & ~filled) | (kEach('0') & filled);
  if (!all_digits(x)) return false;
  *value = value_of(x);
  return true;
}

}  // namespace weight_digits

// read_any_field_weight, quicker for a field of 1 to 16 columns of digits with leading blanks
// inside the record, as weight fields nearly always are.
[[gnu::always_inline]] inline bool read_field_weight(const char* record, int length,
                                                     const WeightField& field,
                                                     FieldWeight* weight) {
  using namespace weight_digits;
  const int last = field.last_column;
  const int width = last - field.first_column + 1;
  if (last < length && width >= 1 && width <= 8 && last >= 7) {
    uint64_t value = 0;
    bool all_blank = false;
    if (chunk(load(record + last - 7), width, true, &value, &all_blank) && !all_blank) {
      weight->magnitude = value;
      weight->places = field.decimals;
      weight->negative = false;
      return true;
    }
  } else if (last < length && width > 8 && width <= 16 && last >= 15) {
    uint64_t high = 0, low = 0;
    bool high_blank = false, low_blank = false;
    if (chunk(load(record + last - 15), width - 8, true, &high, &high_blank) &&
        chunk(load(record + last - 7), 8, high_blank, &low, &low_blank) && !low_blank) {
      weight->magnitude = high * 100000000 + low;
      weight->places = field.decimals;
      weight->negative = false;
      return true;
    }
  }
  // Kept apart, so that *weight can stay in registers on the quick path.
  FieldWeight any;
  if (!read_any_field_weight(record, length, field, &any)) return false;
  *weight = any;
  return true;
}

// The unit of a run's sums: the most decimal places of any weight read (never fewer than the
// field's implied ones).
struct WeightScale {
  int places = 0;
};

// 10^n for n in 0..38 (modulo 2^128 beyond).
WeightUnits power_of_ten(int n);

// A weight in units of 10^-places (places >= weight.places), modulo 2^128.
inline WeightUnits weight_units(const FieldWeight& weight, int places) {
  WeightUnits units = weight.magnitude;
  if (places != weight.places) [[unlikely]] units *= power_of_ten(places - weight.places);
  return weight.negative ? WeightUnits{0} - units : units;
}

// True when `cases` cases weighted by `field`, in units of 10^-places, cannot give a sum that
// wraps: when cases x (10^width - 1) x 10^(places - decimals) < 2^127, as a weight of a field
// of `width` columns has at most `width` digits and at least `decimals` places.
bool sums_stay_exact(const WeightField& field, int places, int64_t cases);

// The exact text of sum x 10^-places: "-12.50", "0.05", "7" (places 0).
std::string decimal_text(WeightSum sum, int places);

// The text of sum x 10^-places rounded to `precision` places, halves to even, as printf's %.Nf
// rounds an exact number.
std::string rounded_decimal_text(WeightSum sum, int places, int precision);

// sum x 10^-places truncated toward zero.
WeightSum truncated_units(WeightSum sum, int places);

// The double nearest to sum x 10^-places.
double decimal_to_double(WeightSum sum, int places);

}  // namespace keldo

#endif  // KELDO_WEIGHT_FIELD_H_
