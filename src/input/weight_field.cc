#include "weight_field.h"

#include <algorithm>
#include <cstdlib>

namespace keldo {

bool read_any_field_weight(const char* record, int length, const WeightField& field,
                           FieldWeight* weight) {
  // The field ends where the record's text does: a line feed is not part of it.
  const int text_end = length > 0 && record[length - 1] == '\n' ? length - 1 : length;
  const int end = std::min(field.last_column + 1, text_end);
  int i = field.first_column;
  while (i < end && record[i] == ' ') ++i;
  if (i >= end) return false;
  bool negative = false;
  if (record[i] == '+' || record[i] == '-') negative = record[i++] == '-';
  uint64_t magnitude = 0;
  int digits = 0, after_point = 0;
  bool point = false;
  for (; i < end; ++i) {
    const unsigned digit = static_cast<unsigned char>(record[i]) - unsigned{'0'};
    if (digit < 10) {
      // At most 19 columns: never more than 19 digits, which fit.
      magnitude = magnitude * 10 + digit;
      ++digits;
      after_point += point;
    } else if (record[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  for (; i < end; ++i)
    if (record[i] != ' ') return false;
  weight->magnitude = magnitude;
  weight->places = after_point + field.decimals;
  weight->negative = negative && magnitude != 0;
  return true;
}

WeightUnits power_of_ten(int n) {
  static const auto powers = [] {
    struct Table {
      WeightUnits value[39];
    } table{};
    table.value[0] = 1;
    for (int i = 1; i < 39; ++i) table.value[i] = table.value[i - 1] * 10;
    return table;
  }();
  return n >= 0 && n < 39 ? powers.value[n] : WeightUnits{0};
}

bool sums_stay_exact(const WeightField& field, int places, int64_t cases) {
  const int width = field.last_column - field.first_column + 1;
  if (cases == 0 || width < 1) return true;
  const int shift = places - field.decimals;
  if (width + shift > 38) return false;
  const WeightUnits largest = (power_of_ten(width) - 1) * power_of_ten(shift);
  WeightUnits bound = 0;
  return !__builtin_mul_overflow(largest, static_cast<WeightUnits>(cases), &bound) &&
         bound < (WeightUnits{1} << 127);
}

namespace {

WeightUnits magnitude_of(WeightSum sum) {
  return sum < 0 ? WeightUnits{0} - static_cast<WeightUnits>(sum) : static_cast<WeightUnits>(sum);
}

// The digits of `magnitude` with a point before its last `places`, and the sign.
std::string fixed_text(bool negative, WeightUnits magnitude, int places) {
  char text[96];  // 39 digits, as many zeros before them, a point and a sign
  char* at = text + sizeof text;
  int written = 0;
  do {
    if (written == places && places > 0) *--at = '.';
    *--at = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
    ++written;
  } while (magnitude != 0 || written <= places);
  if (negative) *--at = '-';
  return std::string(at, text + sizeof text);
}

}  // namespace

std::string decimal_text(WeightSum sum, int places) {
  return fixed_text(sum < 0, magnitude_of(sum), places);
}

std::string rounded_decimal_text(WeightSum sum, int places, int precision) {
  WeightUnits magnitude = magnitude_of(sum);
  if (precision >= places) {
    std::string text = fixed_text(sum < 0, magnitude, places);
    if (places == 0 && precision > 0) text += '.';
    text.append(static_cast<size_t>(precision - places), '0');
    return text;
  }
  const WeightUnits unit = power_of_ten(places - precision);
  WeightUnits kept = magnitude / unit;
  const WeightUnits rest = magnitude % unit;
  const WeightUnits half = unit / 2;  // unit is even: a power of ten above 1
  if (rest > half || (rest == half && kept % 2 == 1)) ++kept;
  // printf keeps the sign of a negative number that rounds to zero ("-0").
  return fixed_text(sum < 0, kept, precision);
}

WeightSum truncated_units(WeightSum sum, int places) {
  const WeightUnits whole = magnitude_of(sum) / power_of_ten(places);
  return sum < 0 ? -static_cast<WeightSum>(whole) : static_cast<WeightSum>(whole);
}

double decimal_to_double(WeightSum sum, int places) {
  // strtod rounds correctly; the text of an exact decimal is what it reads best.
  return std::strtod(decimal_text(sum, places).c_str(), nullptr);
}

}  // namespace keldo
