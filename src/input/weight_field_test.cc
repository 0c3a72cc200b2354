#include "weight_field.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace keldo {
namespace {

struct WeightCase {
  std::string record;
  int first, last, decimals;
  bool valid;
  std::string value;  // the weight as an exact decimal, when valid
};

// Each field is read where the quick path reads it (a field of up to 16 columns inside the
// record, ending at column 8 or later) and, placed at the start of the record, where it does
// not, so both readings are checked against one answer.
TEST(ReadFieldWeight, ReadsEveryFormOfNumberAndRejectsTheRest) {
  const WeightCase cases[] = {
      {"00012345", 0, 7, 2, true, "123.45"},
      {"   12345", 0, 7, 2, true, "123.45"},
      {"12345   ", 0, 7, 0, true, "12345"},
      {"   -12.5", 0, 7, 2, true, "-0.125"},
      {"  +0.50 ", 0, 7, 0, true, "0.50"},
      {"      .5", 0, 7, 0, true, "0.5"},
      {"      5.", 0, 7, 0, true, "5"},
      {"00000000", 0, 7, 3, true, "0.000"},
      {"      -0", 0, 7, 0, true, "0"},
      {"9999999999999999999", 0, 18, 0, true, "9999999999999999999"},
      {"0000000001234567890", 0, 18, 9, true, "1.234567890"},
      {"       12", 0, 8, 0, true, "12"},
      {"         ", 0, 8, 0, false, ""},
      {"        ", 0, 7, 0, false, ""},
      {"  12 3  ", 0, 7, 0, false, ""},
      {"  1.2.3 ", 0, 7, 0, false, ""},
      {"   - 12 ", 0, 7, 0, false, ""},
      {"      --", 0, 7, 0, false, ""},
      {"       .", 0, 7, 0, false, ""},
      {"   12a  ", 0, 7, 0, false, ""},
      {"1234x678", 0, 7, 0, false, ""},
      {"12345678901234567", 0, 16, 0, true, "12345678901234567"},
      {" 234567890123456 ", 0, 16, 0, true, "234567890123456"},
      {"  x4567890123456 ", 0, 16, 0, false, ""},
  };
  for (const WeightCase& c : cases) {
    for (const int shift : {0, 20}) {
      const std::string record = std::string(static_cast<size_t>(shift), 'z') + c.record + "\n";
      WeightField field;
      field.first_column = c.first + shift;
      field.last_column = c.last + shift;
      field.decimals = c.decimals;
      FieldWeight weight;
      const int length = static_cast<int>(record.size()) - 1;
      const bool valid = read_field_weight(record.data(), length, field, &weight);
      SCOPED_TRACE("'" + c.record + "' at column " + std::to_string(shift));
      ASSERT_EQ(valid, c.valid);
      if (!valid) continue;
      const WeightUnits units = weight_units(weight, weight.places);
      EXPECT_EQ(decimal_text(static_cast<WeightSum>(units), weight.places), c.value);
    }
  }
}

// The quick reading of a field and the general one agree on any characters, at any width.
TEST(ReadFieldWeight, QuickAndGeneralReadingsAgree) {
  std::mt19937 random(7);
  const std::string characters = "   0123456789000+-.x";
  for (int i = 0; i < 200000; ++i) {
    const int width = 1 + static_cast<int>(random() % kMaxWeightColumns);
    std::string record(40, 'z');
    const int first = 18 - width + 1 + static_cast<int>(random() % 3);
    for (int k = 0; k < width; ++k)
      record[static_cast<size_t>(first + k)] = characters[random() % characters.size()];
    WeightField field;
    field.first_column = first;
    field.last_column = first + width - 1;
    field.decimals = static_cast<int>(random() % 10);
    FieldWeight quick, general;
    const bool quick_valid = read_field_weight(record.data(), 40, field, &quick);
    const bool general_valid = read_any_field_weight(record.data(), 40, field, &general);
    ASSERT_EQ(quick_valid, general_valid) << record.substr(static_cast<size_t>(first), width);
    if (!quick_valid) continue;
    EXPECT_EQ(quick.magnitude, general.magnitude);
    EXPECT_EQ(quick.places, general.places);
    EXPECT_EQ(quick.negative, general.negative);
  }
}

TEST(ReadFieldWeight, ColumnsPastTheRecordAreNotPartOfTheField) {
  WeightField field;
  field.first_column = 2;
  field.last_column = 9;
  FieldWeight weight;
  ASSERT_TRUE(read_field_weight("ab123", 5, field, &weight));
  EXPECT_EQ(weight.magnitude, 123u);
  EXPECT_FALSE(read_field_weight("ab", 2, field, &weight));
  field.last_column = 1;  // the wrong way round: no columns
  EXPECT_FALSE(read_field_weight("ab123", 5, field, &weight));
  // A field that reaches the end of its line ends with the line's text: the line feed is not
  // part of it, whatever the field's width.
  for (const int last : {5, 6, 9, 12}) {
    field.first_column = 1;
    field.last_column = last;
    SCOPED_TRACE(last);
    ASSERT_TRUE(read_field_weight("1  1\n", 5, field, &weight));
    EXPECT_EQ(weight.magnitude, 1u);
    ASSERT_TRUE(read_field_weight("1 1.5\n", 6, field, &weight));
    EXPECT_EQ(weight.magnitude, 15u);
  }
}

TEST(DecimalText, WritesExactlyAndRoundsHalvesToEven) {
  struct Case {
    WeightSum sum;
    int places, precision;
    std::string exact, rounded;
  };
  const WeightSum big = static_cast<WeightSum>(power_of_ten(38)) - 1;
  const Case cases[] = {
      {12345, 2, 1, "123.45", "123.4"},
      {12355, 2, 1, "123.55", "123.6"},
      {12351, 2, 1, "123.51", "123.5"},
      {-5, 1, 0, "-0.5", "-0"},
      {15, 1, 0, "1.5", "2"},
      {25, 1, 0, "2.5", "2"},
      {7, 0, 2, "7", "7.00"},
      {-7, 3, 1, "-0.007", "-0.0"},
      {0, 4, 0, "0.0000", "0"},
      {big, 0, 0, "99999999999999999999999999999999999999",
       "99999999999999999999999999999999999999"},
      {-big, 20, 3, "-999999999999999999.99999999999999999999", "-1000000000000000000.000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decimal_text(c.sum, c.places), c.exact);
    EXPECT_EQ(rounded_decimal_text(c.sum, c.places, c.precision), c.rounded) << c.exact;
  }
  EXPECT_EQ(truncated_units(-12399, 2), -123);
  EXPECT_EQ(truncated_units(12399, 2), 123);
  EXPECT_EQ(decimal_to_double(12345, 2), 123.45);
}

TEST(SumsStayExact, HoldsUpToTheBoundOfTheFieldAndNoFurther) {
  WeightField field;
  field.first_column = 0;
  field.last_column = 7;  // 8 digits
  field.decimals = 2;
  EXPECT_TRUE(sums_stay_exact(field, 2, int64_t{1} << 62));
  field.last_column = 18;  // 19 digits, weights of 18 places more than the implied ones
  EXPECT_TRUE(sums_stay_exact(field, 20, 17));
  EXPECT_FALSE(sums_stay_exact(field, 20, 18));
  EXPECT_TRUE(sums_stay_exact(field, 20, 0));
}

}  // namespace
}  // namespace keldo
