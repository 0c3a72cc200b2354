/*
 * Tests what the dictionary readers share: telling a text's format and encoding from its content,
 * turning a written value into a code, wording errors, finding the data file, and reading settings
 * from a file or from text. The later tests build on the earlier ones, since read_settings_file
 * and read_settings_text first detect the format, then fill a TabulationSettings and, for a
 * dictionary, a Dictionary. Failures arrive as a FatalError whose line is compared whole. The last
 * test bounds the time taken by very large dictionaries in three formats.
 */
#include "dictionary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dictionary_test_support.h"
#include "fatal.h"
#include "test_support.h"

namespace keldo {
namespace {

// A parameter file is the answer whenever nothing else fits, the empty text included. Its reader
// ignores lines before the first section keyword, so a free description may open it; that is why
// "Data list of the 2020 wave", "dictionary of the survey" and "infix notation, 2020" must not be
// taken for SPSS or Stata commands that begin with the same words.
TEST(DetectDictionary, TellsEachFormatByItsContent) {
  static const struct {
    const char* name;
    const char* text;
    DictionaryFormat want;
  } kCases[] = {
      {"parameter file", "file survey.dat\nformat\nsex 6 6\n", DictionaryFormat::kParameterFile},
      {"empty", "", DictionaryFormat::kParameterFile},
      {"ddi", "<?xml version=\"1.0\"?>\n<codeBook>", DictionaryFormat::kDdi},
      {"ddi after a byte-order mark and blanks", "\xEF\xBB\xBF \n<codeBook/>",
       DictionaryFormat::kDdi},
      {"xml that is no codebook", "<html></html>\nformat\n", DictionaryFormat::kParameterFile},
      {"codeBook not first", "file x\n<codeBook>", DictionaryFormat::kParameterFile},
      {"spss", "* x.\nDATA LIST FILE='a' / x 1-2.\n", DictionaryFormat::kSpss},
      {"spss lower case, slash", "  data   list /x 1.\n", DictionaryFormat::kSpss},
      {"spss at the line's end", "data list\n / x 1.\n", DictionaryFormat::kSpss},
      {"spss free, for its message", "data list free / x.\n", DictionaryFormat::kSpss},
      {"a description line", "Data list of the 2020 wave\nfile s.dat\n",
       DictionaryFormat::kParameterFile},
      {"stata infix", "infix dictionary using a.dat {\n", DictionaryFormat::kStata},
      {"stata infile", "dictionary {\n", DictionaryFormat::kStata},
      {"stata infile word", "infile dictionary using \"a b.raw\"\n{\n", DictionaryFormat::kStata},
      {"a description of a dictionary", "dictionary of the survey\nfile s.dat\n",
       DictionaryFormat::kParameterFile},
      {"stata infix command", "quietly infix                ///\n  int year 1-4 ///\n",
       DictionaryFormat::kStata},
      {"stata infix command on one line", "infix byte sex 1 using x.dat\n",
       DictionaryFormat::kStata},
      {"stata infix command of two records", "infix 2 lines 1: a 1-2 2: b 3 using x\n",
       DictionaryFormat::kStata},
      {"a description of infix", "infix notation, 2020\nfile s.dat\n",
       DictionaryFormat::kParameterFile},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // An unsupported form such as "data list free" still counts as SPSS, so that its reader can
    // refuse it with a fitting message instead of having it read as a parameter file.
    EXPECT_EQ(detect_dictionary(c.text), c.want);
  }
}

// Every text is tried in each of the four encodings. The UTF-32LE mark, FF FE 00 00, begins with
// the UTF-16LE mark, FF FE, so the longer one has to be ruled out first or UTF-32LE would be taken
// for UTF-16LE.
TEST(DetectDictionary, SeesThroughTheByteOrderMarkOfUtf16AndUtf32) {
  static const struct {
    const char* name;
    const char* text;
    DictionaryFormat want;
  } kTexts[] = {
      {"ddi", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<codeBook>", DictionaryFormat::kDdi},
      {"ddi after blanks", " \n<codeBook/>", DictionaryFormat::kDdi},
      {"spss", "* Fé.\nDATA LIST FILE='a' / x 1-2.\n", DictionaryFormat::kSpss},
      {"stata", "infix dictionary using a.dat {\n", DictionaryFormat::kStata},
      {"parameter file", "file survey.dat\nformat\nsex 6 6\n", DictionaryFormat::kParameterFile},
  };
  static const struct {
    const char* name;
    TextEncoding encoding;
  } kEncodings[] = {
      {"UTF-16LE", TextEncoding::kUtf16Le},
      {"UTF-16BE", TextEncoding::kUtf16Be},
      {"UTF-32LE", TextEncoding::kUtf32Le},
      {"UTF-32BE", TextEncoding::kUtf32Be},
  };
  for (const auto& e : kEncodings) {
    for (const auto& t : kTexts) {
      SCOPED_TRACE(std::string(e.name) + ", " + t.name);
      // The three bytes are the byte-order mark in UTF-8; converting them along with the text
      // yields the mark of the target encoding.
      const std::string marked = encoded(std::string("\xEF\xBB\xBF") + t.text, e.name);
      // The bytes decide, not the XML declaration: the first text says UTF-16 in all four
      // encodings, and UTF-32 is still expected for the UTF-32 ones.
      EXPECT_EQ(text_encoding(marked), e.encoding);
      EXPECT_EQ(detect_dictionary(marked), t.want);
      // Without a mark, only an XML document is told by its first '<'.
      const std::string unmarked = encoded(t.text, e.name);
      // Only the first text qualifies. "ddi after blanks" starts with a space, so it is checked
      // with a mark only.
      if (t.text[0] == '<') {
        EXPECT_EQ(text_encoding(unmarked), e.encoding);
        EXPECT_EQ(detect_dictionary(unmarked), t.want);
      }
    }
    EXPECT_EQ(encoding_name(e.encoding), e.name);
  }
  EXPECT_EQ(text_encoding("\xEF\xBB\xBF<codeBook/>"), TextEncoding::kUtf8);
  EXPECT_EQ(text_encoding("file s.dat\n"), TextEncoding::kUtf8);
}

// The decimals shift the number: "1.5" with 1 gives 15 and "2" with 2 gives 200. Extra decimals
// are accepted only when they are zeros, so "1.50" with 1 is 15 but "1.55" with 1 fails.
// Exponents, a second point, a lone sign, empty text and numbers past 64 bits fail as well. Values
// outside 16 bits, such as 65536 and -32769, come back whole.
TEST(DictionaryCode, ScalesByImpliedDecimalsAndWrapsAsFieldCodes) {
  static const struct {
    const char* text;
    int decimals;
    bool ok;
    int64_t want;  // the number written, not reduced
  } kCases[] = {
      {"9", 0, true, 9},      {"-1", 0, true, -1},        {"+7", 0, true, 7},
      {"1.5", 1, true, 15},   {"1.50", 1, true, 15},      {"1.55", 1, false, 0},
      {"1.5", 0, false, 0},   {"2", 2, true, 200},        {"9.0", 0, true, 9},
      {"65536", 0, true, 65536},  {"32768", 0, true, 32768}, {"-32769", 0, true, -32769},
      {"", 0, false, 0},      {"-", 0, false, 0},         {"1e3", 0, false, 0},
      {"1.2.3", 2, false, 0}, {".5", 1, true, 5},         {"99999999999999999999", 0, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " d" + std::to_string(c.decimals));
    // Starts from a value no case expects, so a call that reports success without storing a code
    // is caught.
    int64_t code = 12345;
    EXPECT_EQ(dictionary_code(c.text, c.decimals, &code), c.ok);
    if (c.ok) {
      EXPECT_EQ(code, c.want);
    }
  }
}

TEST(DictionaryErrors, BothFormsName) {
  const FatalError bad = bad_dictionary({"usa.xml", 7}, "DDI codebook", "malformed XML: x");
  // The message is in capitals, file name included, and carries no reason; the line keeps the
  // letter case and gives the reason.
  EXPECT_EQ(bad.message, "\nBAD DICTIONARY LINE 7 IN USA.XML -- KELDO ABORTING\n");
  EXPECT_EQ(bad.line, "usa.xml line 7: DDI codebook: malformed XML: x");
  const FatalError unsupported =
      unsupported_in_dictionary({"a.sps", 3}, "SPSS syntax", "RECORDS=2");
  EXPECT_EQ(unsupported.message, "\nBAD DICTIONARY LINE 3 IN A.SPS -- KELDO ABORTING\n");
  // The caller passes only the construct, here "RECORDS=2"; " is not supported" is added to it.
  EXPECT_EQ(unsupported.line, "a.sps line 3: SPSS syntax: RECORDS=2 is not supported");
}

TEST(FindDataFile, TakesACompressedSiblingOnlyWhenTheNamedFileIsMissing) {
  const ScratchDirectory dir;
  const std::string plain = dir.path + "/a.dat";
  // With no candidate on disk the name comes back unchanged, so a later failure to open it names
  // the file the user wrote.
  EXPECT_EQ(find_data_file(plain), plain);
  write_file(plain + ".xz", "x");
  write_file(plain + ".zst", "x");
  // Two siblings exist here, so this also fixes their order: .xz is taken before .zst, and below
  // .gz before both.
  EXPECT_EQ(find_data_file(plain), plain + ".xz");
  write_file(plain + ".gz", "x");
  EXPECT_EQ(find_data_file(plain), plain + ".gz");
  write_file(plain, "x");
  // The plain file wins as soon as it exists, even with three compressed siblings beside it.
  EXPECT_EQ(find_data_file(plain), plain);
}

TEST(ReadSettingsFile, ReadsAParameterFileExactlyAndADictionaryWithItsDecimals) {
  const ScratchDirectory dir;
  // The content need not be real bzip2, because the test checks only which file is chosen and
  // reads no cases from it.
  write_file(dir.path + "/x.dat.bz2", "not really bzip2");
  const ScratchFile parameters("file x.dat\nformat\nsex 6 6\n");
  ParameterFileOptions options;
  // Keeps the parameter file's "file x.dat" from being opened: that name is relative, no data
  // directory is set yet, and a failed open would end the reading with an error.
  options.open_data_file = false;
  TabulationSettings a;
  // A parameter file fills only the settings, so no Dictionary is needed and nullptr is passed.
  EXPECT_EQ(read_settings_file(open_text_file(parameters.path()), options, &a, nullptr),
            DictionaryFormat::kParameterFile);
  EXPECT_EQ(a.variables.size(), 1u);
  EXPECT_TRUE(a.implied_decimals.empty());

  write_file(dir.path + "/x.sps", "data list file='x.dat' / id 1-4 wt 5-10 (2).\n");
  options.open_data_file = true;
  options.name = dir.path + "/x.sps";
  // Relative data file names are looked up in this directory. The syntax names x.dat, which is not
  // there, so the sibling x.dat.bz2 is opened and its name is the one recorded.
  options.data_directory = dir.path;
  TabulationSettings b;
  Dictionary d;
  EXPECT_EQ(read_settings_file(open_text_file(options.name), options, &b, &d),
            DictionaryFormat::kSpss);
  EXPECT_EQ(b.data_file.name, dir.path + "/x.dat.bz2");
  EXPECT_EQ(implied_decimals(b, find_variable(b, "wt")), 2);
  EXPECT_EQ(implied_decimals(b, find_variable(b, "id")), 0);
  // find_variable gives -1 for an unknown name, and implied_decimals answers 0 for it, so the two
  // calls can be chained without a check between them.
  EXPECT_EQ(implied_decimals(b, -1), 0);

  write_file(dir.path + "/y.sps", "data list\n file='nosuch.dat' / id 1-4.\n");
  options.name = dir.path + "/y.sps";
  TabulationSettings c;
  EXPECT_EQ(fatal_line([&] { read_settings_file(open_text_file(options.name), options, &c, &d); }),
            "cannot open data file '" + dir.path + "/nosuch.dat' (" + options.name +
                " line 2): No such file or directory");
}

TEST(ReadSettingsText, ReadsAUtf16CodebookAndRefusesEveryOtherTextInUtf16OrUtf32) {
  const std::string codebook =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<codeBook><fileDscr><fileTxt><fileName>s.dat</fileName></fileTxt></fileDscr>\n"
      "<dataDscr><var name=\"SEX\"><location StartPos=\"3\" EndPos=\"3\"/>\n"
      "<catgry><catValu>2</catValu><labl>Féminin</labl></catgry>\n"
      "<catgry missing=\"Y\"><catValu>9</catValu></catgry></var></dataDscr></codeBook>\n";
  // The accented letter shows that the label was really converted to UTF-8. The category with
  // missing="Y" has no label text, so it yields a missing value and no label.
  const std::string read = "file s.dat @2\nvar sex 2-2\nlabel sex 2 Féminin\nmissing sex 9\n";
  const std::string mark = "\xEF\xBB\xBF";
  const std::string spss = "DATA LIST FILE='s.dat' / sex 3.\n";
  const std::string stata = "infix dictionary using s.dat {\n sex 3\n}\n";
  const std::string parameters = "file s.dat\nformat\nsex 3 3\n";
  const struct {
    const char* name;
    std::string text;
    std::string want;  // describe(), or the fatal line
  } kCases[] = {
      {"a codebook in UTF-16LE", encoded(mark + codebook, "UTF-16LE"), read},
      {"a codebook in UTF-16BE", encoded(mark + codebook, "UTF-16BE"), read},
      {"a codebook in UTF-16BE without a mark", encoded(codebook, "UTF-16BE"), read},
      {"a codebook in UTF-32LE", encoded(mark + codebook, "UTF-32LE"),
       "d line 1: DDI codebook: UTF-32LE text is not read: convert it to UTF-8 or UTF-16"},
      {"a codebook in UTF-32BE without a mark", encoded(codebook, "UTF-32BE"),
       "d line 1: DDI codebook: UTF-32BE text is not read: convert it to UTF-8 or UTF-16"},
      {"SPSS syntax in UTF-16LE", encoded(mark + spss, "UTF-16LE"),
       "d line 1: SPSS syntax: UTF-16LE text is not read: convert it to UTF-8"},
      {"a Stata dictionary in UTF-32BE", encoded(mark + stata, "UTF-32BE"),
       "d line 1: Stata dictionary: UTF-32BE text is not read: convert it to UTF-8"},
      {"a parameter file in UTF-16BE", encoded(mark + parameters, "UTF-16BE"),
       "d line 1: parameter file: UTF-16BE text is not read: convert it to UTF-8"},
  };
  ParameterFileOptions options;
  options.name = "d";
  options.open_data_file = false;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TabulationSettings settings;
    Dictionary d;
    std::string got;
    try {
      // The format is compared only when the reading returns, which is meant to happen for the
      // codebooks in UTF-16 alone; a refused text throws before the comparison. If such a text
      // were read after all, its listing would differ from the expected error.
      EXPECT_EQ(read_settings_text(c.text, options, &settings, &d), DictionaryFormat::kDdi);
      got = describe(d);
      // Checks the settings beside the Dictionary, since one reading fills both.
      EXPECT_EQ(find_variable(settings, "sex"), 0);
    } catch (const FatalError& error) {
      got = error.line;
    }
    EXPECT_EQ(got, c.want);
  }
}

// How many times slower a sanitized build runs the readers, at most.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in an #if of its own because a preprocessor without __has_feature could
// not parse the call, even behind a defined() in the same condition.
constexpr int kSlowdown = 10;
#else
constexpr int kSlowdown = 1;
#endif
#else
constexpr int kSlowdown = 1;
#endif

// 200,000 variables, each with labels and a missing value, in each format: each is read in a
// fraction of a second, as a parameter file of as many variables is, where a search of the
// variables for each name, and of the codes for each variable's, took 18 to 90 s. The bound
// leaves room for slow machines, and more for sanitized builds.
TEST(ReadSettingsText, ManyVariablesAreReadInTimeLinearInTheirNumber) {
  constexpr int kVariables = 200000;
  // Columns must stay within 1 to kMaxColumn, so they wrap and many variables share one. With
  // 32767 as the limit, v32766 gets column 32767 and v32767 gets column 1 again.
  const auto column = [](int v) { return std::to_string(v % kMaxColumn + 1); };
  std::string ddi = "<codeBook><dataDscr>\n", spss = "DATA LIST FILE='s.dat' /\n",
              stata = "infix dictionary using s.dat {\n";
  // Labels and missing values are gathered apart because they belong to commands that follow the
  // variable list; they are joined to it after the loop.
  std::string spss_labels = "VALUE LABELS\n", spss_missing = "MISSING VALUES\n",
              stata_after = "label define yn 1 \"yes\" 2 \"no\"\n";
  for (int v = 0; v < kVariables; ++v) {
    const std::string name = std::string("v").append(std::to_string(v)), at = column(v);
    ddi += "<var name=\"" + name + "\"><location StartPos=\"" + at + "\" EndPos=\"" + at +
           "\"/><catgry><catValu>1</catValu><labl>yes</labl></catgry><catgry missing=\"Y\">"
           "<catValu>9</catValu></catgry></var>\n";
    spss += " " + name + " " + at + "\n";
    spss_labels += " /" + name + " 1 'yes' 2 'no'\n";
    spss_missing += " " + name + " (9)\n";
    stata += " " + name + " " + at + "\n";
    // Every variable has two commands of its own, so the reader must look up 400,000 names; a
    // search through the variables for each would show in the time.
    stata_after += "label values " + name + " yn\nmvdecode " + name + ", mv(9)\n";
  }
  ddi += "</dataDscr></codeBook>\n";
  spss += ".\n" + spss_labels + ".\n" + spss_missing + ".\n";
  stata += "}\n" + stata_after;
  ParameterFileOptions options;
  options.name = "d";
  options.open_data_file = false;
  for (const std::string* text : {&ddi, &spss, &stata}) {
    TabulationSettings settings;
    Dictionary d;
    // Building the texts is not timed, and a steady clock is not moved by changes to the system
    // time.
    const auto start = std::chrono::steady_clock::now();
    const DictionaryFormat format = read_settings_text(*text, options, &settings, &d);
    const auto took = std::chrono::steady_clock::now() - start;
    SCOPED_TRACE(std::string(dictionary_kind(format)));
    // Guards against a text taken for a parameter file, which would not exercise the dictionary
    // readers at all.
    EXPECT_NE(format, DictionaryFormat::kParameterFile);
    EXPECT_EQ(d.variables.size(), size_t{kVariables});
    // The names are distinct and keep their order, so the last one must have the last index. The
    // name index stays at most half full, which keeps such a lookup short however many variables
    // there are.
    EXPECT_EQ(find_variable(settings, "v199999"), kVariables - 1);
    EXPECT_EQ(d.missing.size(), size_t{kVariables});
    // A lower bound, because the codebook gives each variable one label while the SPSS and Stata
    // texts give two.
    EXPECT_GE(d.labels.size(), size_t{kVariables});
    EXPECT_LT(took, std::chrono::seconds(10 * kSlowdown));
  }
}

}  // namespace
}  // namespace keldo
