/*
 * Runs read_stata_dictionary over tables of Stata texts and compares what comes back with an
 * expected string. One test holds texts that are read in full, the other texts that must fail, and
 * both go through check_reads: the expected string is a listing of file, variables, labels and
 * missing values in the first, and the one-line error in the second. Columns are written from 1 in
 * the Stata texts and from 0 in the listings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictionary.h"
#include "dictionary_test_support.h"

namespace keldo {
namespace {

TEST(StataDictionary, ReadsInfixAndInfileDictionariesWithTheirLabels) {
  // A replace counts as implied decimals only for a power of ten: perwt / 100 gives "d2", while
  // year / 3 leaves year as it was. The third entry is only a placeholder with a null expected
  // string, and its position matters because the code below fills it in by index.
  static const ReadCase kCases[] = {
      {"infix: types, single columns, a line prefix, a string skipped",
       "* An extract.\n"
       "infix dictionary using \"usa_00001.dat\" {\n"
       "  1 lines\n"
       "  int year 1-4\n"
       "  sex 5   // a comment\n"
       "  1: long perwt 6-13\n"
       "  str10 name 14-23 /* block\n comment */\n"
       "  _id 24-25\n"
       "}\n",
       "file usa_00001.dat @2\nvar year 0-3\nvar sex 4-4\nvar perwt 5-12\nvar _id 23-24\n"},
      {"infile: columns by widths, _column, _skip, implied decimals, labels by :name",
       "dictionary using survey.raw {\n"
       "  _column(3) byte age :agel %2f \"Age\"\n"
       "  _skip(2) float wt %6.2f\n"
       "  str5 town %5s\n"
       "  code %-3g\n"
       "}\n"
       "label define agel 1 `\"young, \"new\"\"' 2 `\"old\"'\n",
       "file survey.raw @1\nvar age 2-3\nvar wt 6-11 d2\nvar code 17-19\n"
       "label age 1 young, \"new\"\nlabel age 2 old\n"},
      {"label define and values after the dictionary, add, a list, /// joined, mvdecode",
       "infix dictionary {\n a 1 b 2 \n}\n", nullptr},
      {"an IPUMS-style do-file: the infix command, replace for implied decimals",
       "* NOTE: You need to set the Stata working directory to the path\n"
       "set more off\n"
       "clear\n"
       "quietly infix                ///\n"
       "  int     year      1-4      ///\n"
       "  double  perwt     5-14     ///\n"
       "  byte    sex       15-15    ///\n"
       "  str     name      16-20    ///\n"
       "  using `\"usa_00001.dat\"'\n"
       "replace perwt     = perwt     / 100\n"
       "replace year = year / 3\n"
       "format perwt     %10.2f\n"
       "label var sex `\"Sex\"'\n"
       "label define sex_lbl 1 `\"Male\"'\n"
       "label define sex_lbl 2 `\"Female\"', add\n"
       "label values sex sex_lbl\n",
       "file usa_00001.dat @4\nvar year 0-3\nvar perwt 4-13 d2\nvar sex 14-14\n"
       "label sex 1 Male\nlabel sex 2 Female\n"},
      {"compound quotes around the file", "infix dictionary using `\"my data.dat\"' {\n x 1\n}\n",
       "file my data.dat @1\nvar x 0-0\n"},
  };
  // The table is const, so the placeholder is completed in a copy. Index 2 must keep pointing at
  // it: a case added above it in the table shifts the index, and the null expected string would
  // then reach check_reads.
  std::vector<ReadCase> cases(std::begin(kCases), std::end(kCases));
  // One label set, yn, serves both a and b, and its third code comes from a later define with add.
  // The /// joins the define of sc with the next line, and a-b in mvdecode stands for every
  // variable from a to b.
  cases[2].text =
      "infix dictionary {\n a 1\n b 2\n c 3\n}\n"
      "label define yn 1 \"Yes\" 2 \"No\"\n"
      "label define yn 9 `\"Ñ, \"q\"\"', add\n"
      "label define sc -1 \"Refused\" 1 \"Low\" ///\n  2 \"High\"\n"
      "label values a b yn\n"
      "label values c sc\n"
      "mvdecode a-b c, mv(9 \\ 7/8 = .a)\n";
  // No file line is expected, since this dictionary has no using. The missing values come rule by
  // rule, then variable by variable, then code by code: 9 for a, b and c first, then 7 and 8 for
  // a, for b and for c. The ".a" leaves no trace in the listing.
  cases[2].want =
      "var a 0-0\nvar b 1-1\nvar c 2-2\n"
      "label a 1 Yes\nlabel a 2 No\nlabel a 9 Ñ, \"q\"\n"
      "label b 1 Yes\nlabel b 2 No\nlabel b 9 Ñ, \"q\"\n"
      "label c -1 Refused\nlabel c 1 Low\nlabel c 2 High\n"
      "missing a 9\nmissing b 9\nmissing c 9\nmissing a 7\nmissing a 8\nmissing b 7\n"
      "missing b 8\nmissing c 7\nmissing c 8\n";
  // Passes the completed copy, not kCases, whose third entry still has no expected string.
  check_reads(read_stata_dictionary, cases.data(), cases.size());
}

TEST(StataDictionary, UnsupportedAndMalformedConstructsNameTheirLine) {
  // The expected string is the whole error, so a change of wording in the reader has to be made
  // here too. In the last case ten skips of almost 10^18 add up to almost 10^19, more than a
  // signed 64-bit integer holds; the sum has to stop at 32768, one past the last column, for the
  // message to come out as written.
  static const ReadCase kCases[] = {
      {"two lines", "infix dictionary {\n2 lines\n a 1\n}\n",
       "d line 2: Stata dictionary: 2 lines (more than one record per case) is not supported"},
      {"a second line", "infix dictionary {\n a 1\n 2: b 1\n}\n",
       "d line 3: Stata dictionary: line 2: (more than one record per case) is not supported"},
      {"_newline", "dictionary {\n a %1f\n _newline\n b %1f\n}\n",
       "d line 3: Stata dictionary: _newline (more than one record per case) is not supported"},
      {"_line", "dictionary {\n _line(2) b %1f\n}\n",
       "d line 2: Stata dictionary: _line (more than one record per case) is not supported"},
      {"_firstlineoffile", "dictionary {\n_firstlineoffile(3)\n a %1f\n}\n",
       "d line 2: Stata dictionary: _firstlineoffile (lines skipped before the cases) is not "
       "supported"},
      {"a mvdecode range too long", "infix dictionary {\n a 1-4\n}\nmvdecode a, mv(1/600)\n",
       "d line 4: Stata dictionary: mvdecode a, mv(1/600), a range of 600 codes (at most 500) is "
       "not supported"},
      {"no width", "dictionary {\n a\n}\n",
       "d line 2: Stata dictionary: a has no %format, so no width"},
      {"no closing brace", "infix dictionary {\n a 1\n",
       "d line 3: Stata dictionary: the "
       "dictionary has no closing '}'"},
      {"a name twice", "infix dictionary {\n a 1\n A 2\n}\n",
       "d line 3: Stata dictionary: variable a is defined twice"},
      {"an infix command without using", "infix byte a 1-2 b 3\n",
       "d line 1: Stata dictionary: infix without using FILE"},
      {"an infix command of two records", "infix 2 lines 1: a 1-2 2: b 3 using x\n",
       "d line 1: Stata dictionary: 2 lines (more than one record per case) is not supported"},
      {"no columns", "infix dictionary {\n a\n}\n",
       "d line 2: Stata dictionary: a's columns needs a whole number"},
      // Implied decimals are given once: a second scaling would divide the field again.
      {"a second replace of one variable",
       "infix dictionary {\n wt 1-6\n}\nreplace wt = wt / 100\nreplace wt = wt / 10\n",
       "d line 5: Stata dictionary: replace wt = wt / 10 after the implied decimals of line 4 (a "
       "second scaling) is not supported"},
      {"a replace after the decimals of a format",
       "dictionary {\n float wt %6.2f\n}\nreplace wt = wt / 100\n",
       "d line 4: Stata dictionary: replace wt = wt / 100 after the implied decimals of line 2 (a "
       "second scaling) is not supported"},
      // A number past what a whole number holds is too large, never a missing part or a code
      // that no field holds.
      {"_column too large", "dictionary {\n _column(99999999999999999999) a %1f\n}\n",
       "d line 2: Stata dictionary: _column: 99999999999999999999 is too large"},
      {"a column too large", "infix dictionary {\n a 99999999999999999999\n}\n",
       "d line 2: Stata dictionary: a's columns: 99999999999999999999 is too large"},
      {"a last column too large", "infix byte a 1-99999999999999999999 using x\n",
       "d line 1: Stata dictionary: a's last column: 99999999999999999999 is too large"},
      {"lines too large", "infix dictionary {\n99999999999999999999 lines\n a 1\n}\n",
       "d line 2: Stata dictionary: lines: 99999999999999999999 is too large"},
      {"a width too large", "dictionary {\n a %99999999999999999999f\n}\n",
       "d line 2: Stata dictionary: a: the width of the format %99999999999999999999f is too "
       "large"},
      {"decimals too large", "dictionary {\n a %4.99999999999999999999f\n}\n",
       "d line 2: Stata dictionary: a: the number of decimals of the format "
       "%4.99999999999999999999f is too large"},
      {"a missing value too large",
       "infix dictionary {\n a 1-4\n}\nmvdecode a, mv(1/99999999999999999999)\n",
       "d line 4: Stata dictionary: mvdecode a: the value 99999999999999999999 is too large"},
      {"a labelled value too large",
       "infix dictionary {\n a 1-4\n}\nlabel define big -99999999999999999999 \"x\"\n"
       "label values a big\n",
       "d line 4: Stata dictionary: label define big: the value -99999999999999999999 of a is too "
       "large"},
      // Skips that together pass every column leave the column past the last, not overflowed.
      {"skips past every column",
       "dictionary {\n"
       "_skip(999999999999999999) _skip(999999999999999999) _skip(999999999999999999)\n"
       "_skip(999999999999999999) _skip(999999999999999999) _skip(999999999999999999)\n"
       "_skip(999999999999999999) _skip(999999999999999999) _skip(999999999999999999)\n"
       "_skip(999999999999999999) a %1f\n}\n",
       "d line 5: Stata dictionary: variable a: columns 32768-32768 are not 1 to 32767, first to "
       "last"},
  };
  check_reads(read_stata_dictionary, kCases, std::size(kCases));
}

}  // namespace
}  // namespace keldo
