#include <gtest/gtest.h>

#include <string>

#include "dictionary.h"
#include "settings.h"

namespace keldo {
namespace {

// The settings as the reports of every code and the classic ones see them.
std::string describe_settings(const TabulationSettings& s) {
  std::string out;
  for (int v = 0; v < static_cast<int>(s.variables.size()); ++v) {
    const VariableDef& def = s.variables[v];
    out += "var " + def.name + " " + std::to_string(def.first_column) + " " +
           std::to_string(def.last_column) + (def.has_labels ? " labelled" : "") + "\n";
    for (int code = -40; code <= 1100; ++code) {
      if (const std::string* l = find_written_label(s, v, static_cast<int16_t>(code)))
        out += "  " + std::to_string(code) + " " + *l + "\n";
      if (const std::string* l = find_label(s, v, code))
        out += "  classic " + std::to_string(code) + " " + *l + "\n";
      if (is_missing(s, v, static_cast<int16_t>(code)))
        out += "  missing " + std::to_string(code) + "\n";
    }
  }
  return out;
}

TEST(WriteParameters, ReadsBackToTheSameSettings) {
  const std::string spss =
      "data list file='x.dat' / a 1 b 2-3 (1) ifs 4 c 5-7.\n"
      "value labels a 1 'Yes, it''s \"so\"' 2 'Ñandú  (bird)' 0 '#hash'\n"
      " /b 1.5 'b one' /ifs 1 'skipped with its variable' /c -3 'minus three' 1000 'big'.\n"
      "missing values a (9) c (-30 thru -21) ifs (1).\n";
  Dictionary d = read_spss_dictionary(spss, "x.sps");
  ParameterFileOptions options;
  options.open_data_file = false;
  TabulationSettings from_dictionary;
  settings_from_dictionary(d, options, &from_dictionary);
  const std::string parameters = write_parameters(d, "x.sps", "x.dat.gz");
  EXPECT_NE(parameters.find("\nfile x.dat.gz\n"), std::string::npos) << parameters;
  EXPECT_NE(parameters.find("\n#   b 1\n"), std::string::npos) << parameters;
  EXPECT_NE(parameters.find("\n# ifs 4 4\n"), std::string::npos) << parameters;
  TabulationSettings from_parameters;
  read_parameter_text(parameters, &from_parameters, options);
  // The variable whose name the parameter file would misread is left out, and only it.
  std::string want = describe_settings(from_dictionary);
  const size_t ifs = want.find("var ifs");
  want.erase(ifs, want.find("var c") - ifs);
  EXPECT_EQ(describe_settings(from_parameters), want);
  EXPECT_NE(want.find("  classic 1 yes,\n"), std::string::npos) << want;
  EXPECT_NE(want.find("  2 Ñandú  (bird)\n"), std::string::npos) << want;
}

TEST(WriteParameters, CodesTheClassicReportsReadAsOneKeepTheLabelGivenLast) {
  // 65539 and 3 are one code to the classic reports: the label given last is theirs, after the
  // parameters are read back as when the dictionary is read.
  const struct {
    const char* labels;
    const char* classic;
  } kCases[] = {{"3 'three' 65539 'wide' 3 'again'", "again"},
                {"65539 'wide' 3 'three' 65539 'wider'", "wider"},
                {"3 'three' 65539 'wide'", "wide"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.labels);
    const Dictionary d = read_spss_dictionary(
        std::string("data list / a 1-6.\nvalue labels a ") + c.labels + ".\n", "x.sps");
    ParameterFileOptions options;
    options.open_data_file = false;
    TabulationSettings from_dictionary, from_parameters;
    settings_from_dictionary(d, options, &from_dictionary);
    read_parameter_text(write_parameters(d, "x.sps", ""), &from_parameters, options);
    for (const TabulationSettings* s : {&from_dictionary, &from_parameters}) {
      const std::string* classic = find_label(*s, 0, 3);
      ASSERT_NE(classic, nullptr);
      EXPECT_EQ(*classic, c.classic);
      EXPECT_NE(find_written_label(*s, 0, 65539), nullptr);
    }
  }
}

TEST(WriteParameters, MissingValuesPastTheParameterFileCapacityBecomeComments) {
  const Dictionary d =
      read_spss_dictionary("data list / a 1-3.\nmissing values a (1 thru 150).\n", "x.sps");
  const std::string parameters = write_parameters(d, "x.sps", "");
  EXPECT_NE(parameters.find("# The dictionary names no data file"), std::string::npos);
  TabulationSettings settings;
  ParameterFileOptions options;
  options.open_data_file = false;
  read_parameter_text(parameters, &settings, options);
  EXPECT_EQ(settings.missing.count, kMissingCapacity - 1);
  EXPECT_NE(parameters.find("\n# a 150\n"), std::string::npos);
  TabulationSettings all;
  settings_from_dictionary(d, options, &all);
  EXPECT_EQ(all.missing.count, 150);
  EXPECT_TRUE(is_missing(all, 0, 150));
}

}  // namespace
}  // namespace keldo
