/*
 * Feeds short pieces of SPSS syntax to read_spss_dictionary and checks through check_reads what
 * comes back. A row of a table holds a description, the syntax and the wanted text, which is
 * either a listing of the dictionary (file, var, label, missing and types lines) or one error that
 * begins with "d line" and its line number. Syntax counts columns from 1 and the listing from 0,
 * so YEAR 1-4 is wanted as 0-3. The first test covers accepted commands, the second the record
 * types of FILE TYPE with their errors, and the third unsupported or malformed input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictionary.h"
#include "dictionary_test_support.h"

namespace keldo {
namespace {

// Syntax the reader accepts, wanted as listings. Names come out in lower case, string variables
// such as NAME or s leave no var line, and "@2" after the file gives the line where it was named.
// Repeated commands are included because a second VALUE LABELS replaces a variable's labels, while
// ADD VALUE LABELS keeps them.
TEST(SpssSyntax, ReadsDataListLabelsAndMissingValues) {
  // Columns of a shared range are divided evenly: a b c over 1-6 get two each, wanted as 0-1, 2-3
  // and 4-5. Codes are counted in units of the last implied decimal, so with one decimal the label
  // of 1.5 is wanted at 15, while 1.55 would fall at 15.5 and is dropped. The row whose wanted
  // text is nullptr is completed below, before the check.
  static const ReadCase kCases[] = {
      {"one variable per range, single columns, decimals, a string skipped",
       "* comment with data list in it.\n"
       "DATA LIST FILE = 'usa_00001.dat' FIXED RECORDS=1 /\n"
       "  YEAR 1-4 SEX 5 PERWT 6-13 (2) NAME 14-20 (A) INC 21-26 (F,1).\n",
       "file usa_00001.dat @2\nvar year 0-3\nvar sex 4-4\nvar perwt 5-12 d2\nvar inc 20-25 d1\n"},
      {"several variables share one range", "data list /a b c 1-6 d 7.\n",
       "var a 0-1\nvar b 2-3\nvar c 4-5\nvar d 6-6\n"},
      {"formats with their widths: F8.2, A8, N4",
       "data list / a 1-8 (F8.2) s 9-16 (A8) n 17-20 (N4).\n", "var a 0-7 d2\nvar n 16-19\n"},
      {"an unquoted file handle, comments of both kinds",
       "data list file=rawdata /* the data */ / x 1-2.\ncomment a line.\n",
       "file rawdata @1\nvar x 0-1\n"},
      {"value labels: lists, TO, negative codes, joined and doubled quotes, replaced",
       "data list / a 1 b 2 c 3 d 4.\n"
       "value labels a 1 'old' /d 1 'old'.\n"
       "value labels a TO c 1 'Yes, it''s' 2 \"No \"\"really\"\"\" -1 'Ref' + 'used'\n"
       "  /d 9 'Ñandú'.\n"
       "add value labels a 3 'three'.\n",
       "var a 0-0\nvar b 1-1\nvar c 2-2\nvar d 3-3\n"
       "label a 1 Yes, it's\nlabel b 1 Yes, it's\nlabel c 1 Yes, it's\n"
       "label a 2 No \"really\"\nlabel b 2 No \"really\"\nlabel c 2 No \"really\"\n"
       "label a -1 Refused\nlabel b -1 Refused\nlabel c -1 Refused\nlabel d 9 Ñandú\n"
       "label a 3 three\n"},
      {"labels of implied decimals are scaled; those between codes are skipped",
       "data list / w 1-4 (1).\nvalue labels w 1.5 'one and a half' 1.55 'none'.\n",
       "var w 0-3 d1\nlabel w 15 one and a half\n"},
      {"missing values: single codes, commas, a THRU range, a string's",
       "data list / a 1-3 s 4-5 (a).\n"
       "missing values a (997, 998 999) /s ('x').\nmissing values a (1 thru 3, 9).\n",
       "var a 0-2\nmissing a 1\nmissing a 2\nmissing a 3\nmissing a 9\n"},
      {"a THRU range of the most codes", "data list / a 1-4.\nmissing values a (1 THRU 500).\n",
       nullptr},
      {"other commands are read past",
       "get file='x.sav'.\nformats a (f2.0).\ndata list / a 1.\nvariable labels a 'A'.\n"
       "execute.\n",
       "var a 0-0\n"},
  };
  // The static table is const, so its rows are copied to let the nullptr be replaced at run time.
  std::vector<ReadCase> cases(std::begin(kCases), std::end(kCases));
  // The wanted listing of (1 THRU 500) is built here, since it has a line for each of 500 codes.
  // That is the longest range accepted; 501 codes are refused in the third test.
  std::string range = "var a 0-3\n";
  for (int u = 1; u <= 500; ++u) range += "missing a " + std::to_string(u) + "\n";
  // Only the row with nullptr is filled in. This has to follow the loop above, because appending
  // to range may move its characters and leave an earlier c_str() dangling; range also has to
  // outlive the check.
  for (ReadCase& c : cases)
    if (c.want == nullptr) c.want = range.c_str();
  check_reads(read_spss_dictionary, cases.data(), cases.size());
}

// Files whose records are of several types. The "types" line is wanted with the columns of the
// type code, counted from 0, and the codes as text or numbers; a "types of" line then names the
// record types in which a variable stands.
TEST(SpssSyntax, ReadsTheRecordTypesOfFileType) {
  static const ReadCase kCases[] = {
      {"households and persons, a key in both, RECORD TYPE OTHER skipped",
       "FILE TYPE NESTED FILE='ext.dat' RECORD=#rectype 1 (A) CASE=serial 2-6.\n"
       "RECORD TYPE 'H'.\nDATA LIST /serial 2-6 hhwt 7-12 (2).\n"
       "RECORD TYPE 'P'.\nDATA LIST /serial 2-6 sex 7 name 8-10 (A).\n"
       "RECORD TYPE OTHER.\nDATA LIST /junk 2-3.\n"
       "END FILE TYPE.\nVALUE LABELS sex 1 'Male'.\n",
       "file ext.dat @1\nvar serial 1-5\nvar hhwt 6-11 d2\nvar sex 6-6\nlabel sex 1 Male\n"
       "types @1 in 0-0 text: H P\ntypes of serial: H P\ntypes of hhwt: H\ntypes of sex: P\n"},
      {"FILE TYPE MIXED, a numeric record type of two columns named as a variable",
       "file type mixed record=rt 1-2.\nrecord type 1.\ndata list / a 3.\n"
       "record type 02.\ndata list / b 3.\nend file type.\n",
       "var a 2-2\nvar b 2-2\ntypes @1 in 0-1 numbers: 1=1 02=2\ntypes of a: 1\ntypes of b: 02\n"},
      {"FILE TYPE without RECORD=", "file type nested.\n",
       "d line 1: SPSS syntax: FILE TYPE: no RECORD= (the columns of the record type)"},
      {"FILE TYPE of another kind", "file type other record=1.\n",
       "d line 1: SPSS syntax: FILE TYPE: NESTED or MIXED was expected"},
      {"RECORD TYPE outside FILE TYPE", "data list / a 1.\nrecord type 'H'.\n",
       "d line 2: SPSS syntax: RECORD TYPE outside FILE TYPE"},
      {"a DATA LIST before any RECORD TYPE", "file type nested record=1 (a).\ndata list / a 2.\n",
       "d line 2: SPSS syntax: DATA LIST in FILE TYPE before any RECORD TYPE"},
      {"two DATA LISTs of one type",
       "file type nested record=1 (a).\nrecord type 'H'.\ndata list / a 2.\ndata list / b 2.\n",
       "d line 4: SPSS syntax: a second DATA LIST of a RECORD TYPE is not supported"},
      {"a number where the codes are text",
       "file type nested record=1 (a).\nrecord type 1.\n",
       "d line 2: SPSS syntax: RECORD TYPE 1: the record type is a string (RECORD=)"},
      {"a type given twice",
       "file type nested record=1.\nrecord type 1.\nrecord type 01.\n",
       "d line 3: SPSS syntax: RECORD TYPE 01 is given twice"},
      {"several codes for one type",
       "file type nested record=1 (a).\nrecord type 'H' 'h'.\n",
       "d line 2: SPSS syntax: RECORD TYPE with several values is not supported"},
      {"one name for other columns in another type",
       "file type nested record=1 (a).\nrecord type 'H'.\ndata list / a 2.\n"
       "record type 'P'.\ndata list / a 3.\nend file type.\n",
       "d line 5: SPSS syntax: variable a is defined twice"},
      {"no END FILE TYPE", "file type nested record=1 (a).\nrecord type 'H'.\ndata list / a 2.\n",
       "d line 4: SPSS syntax: FILE TYPE without END FILE TYPE"},
      {"no RECORD TYPE", "file type nested record=1 (a).\nend file type.\n",
       "d line 2: SPSS syntax: FILE TYPE without a RECORD TYPE"},
      {"a DATA LIST before FILE TYPE", "data list / a 2.\nfile type nested record=1.\n",
       "d line 2: SPSS syntax: a FILE TYPE after a DATA LIST or FILE TYPE is not supported"},
  };
  check_reads(read_spss_dictionary, kCases, std::size(kCases));
}

TEST(SpssSyntax, UnsupportedAndMalformedConstructsNameTheirLine) {
  // Several rows sit just past a limit: 501 codes where 500 are allowed, column 32768 after 32767,
  // 10 decimals after 9. Three columns do not divide among two variables. In the row for two
  // decimals, 1000000000000000000 times 100 exceeds a signed 64-bit integer, so the error names a;
  // b has no decimals and is not named.
  static const ReadCase kCases[] = {
      {"records", "data list file='a'\n records=2 / x 1.\n",
       "d line 2: SPSS syntax: RECORDS=2 (more than one record per case) is not supported"},
      {"a second record", "data list / x 1\n /2 y 1.\n",
       "d line 2: SPSS syntax: record /2 (more than one record per case) is not supported"},
      {"a second bare slash", "data list / x 1\n / y 1.\n",
       "d line 2: SPSS syntax: record /2 (more than one record per case) is not supported"},
      {"free", "data list free / x y.\n",
       "d line 1: SPSS syntax: DATA LIST FREE (fields between delimiters, not in columns) is not "
       "supported"},
      {"skip", "data list skip=1 / x 1.\n",
       "d line 1: SPSS syntax: SKIP=1 (records skipped before the cases) is not supported"},
      {"fortran formats", "data list /\n x y (2F3.0).\n",
       "d line 2: SPSS syntax: a FORTRAN-like format list for x (write its columns) is not "
       "supported"},
      {"a second data list", "data list / x 1.\n\ndata list / y 2.\n",
       "d line 3: SPSS syntax: a second DATA LIST is not supported"},
      {"file type grouped", "file type grouped record=1.\ndata list / x 1.\n",
       "d line 1: SPSS syntax: FILE TYPE GROUPED (several records per case) is not supported"},
      {"a THRU range too long", "data list / x 1-4.\nmissing values x\n (1 thru 501).\n",
       "d line 3: SPSS syntax: MISSING VALUES x (1 THRU 501), a range of 501 codes (at most 500) "
       "is not supported"},
      {"an open range", "data list / x 1-4.\nmissing values x (lo thru 0).\n",
       "d line 2: SPSS syntax: MISSING VALUES with an open range (LO or HI) is not supported"},
      {"an open range up", "data list / x 1-4.\nmissing values x (-1 thru hi).\n",
       "d line 2: SPSS syntax: MISSING VALUES with an open range (LO or HI) is not supported"},
      {"no data list", "value labels x 1 'a'.\n", "d line 2: SPSS syntax: no DATA LIST"},
      {"columns that do not divide", "data list / a b 1-3.\n",
       "d line 1: SPSS syntax: DATA LIST: columns 1-3 do not divide among 2 variable(s)"},
      {"reversed columns", "data list / a 5-3.\n",
       "d line 1: SPSS syntax: DATA LIST: columns 5-3 do not divide among 1 variable(s)"},
      {"past the last column", "data list / a 32767-32768.\n",
       "d line 1: SPSS syntax: variable a: columns 32767-32768 are not 1 to 32767, first to last"},
      {"a name twice", "data list / a 1 A 2.\n",
       "d line 1: SPSS syntax: variable a is defined twice"},
      {"too many decimals", "data list / a 1-12 (10).\n",
       "d line 1: SPSS syntax: variable a: 10 implied decimals (at most 9)"},
      {"a string not closed", "data list / a 1.\nvalue labels a 1 'x\n",
       "d line 2: SPSS syntax: a string is not closed"},
      {"a value without a label", "data list / a 1.\nvalue labels a 1 2 'x'.\n",
       "d line 2: SPSS syntax: VALUE LABELS: a value and its label were expected"},
      // A number past what a whole number holds is too large, never a missing part or a code
      // that no field holds; a code is too large by the implied decimals of its variable.
      {"a column too large", "data list file=d fixed / a 99999999999999999999.\n",
       "d line 1: SPSS syntax: DATA LIST: a: the column 99999999999999999999 is too large"},
      {"a last column too large", "data list /\n a 1-99999999999999999999.\n",
       "d line 2: SPSS syntax: DATA LIST: a: the column 99999999999999999999 is too large"},
      {"records too large", "data list records=99999999999999999999 / a 1.\n",
       "d line 1: SPSS syntax: DATA LIST: RECORDS=99999999999999999999 is too large"},
      {"a record too large", "data list /99999999999999999999 a 1.\n",
       "d line 1: SPSS syntax: DATA LIST: record /99999999999999999999 is too large"},
      {"decimals too large", "data list / a 1-4 (99999999999999999999).\n",
       "d line 1: SPSS syntax: DATA LIST: a: the number of decimals 99999999999999999999 is too "
       "large"},
      {"a format's decimals too large", "data list / a 1-4 (f4.99999999999999999999).\n",
       "d line 1: SPSS syntax: DATA LIST: a: the number of decimals of the format "
       "F4.99999999999999999999 is too large"},
      {"a labelled value too large for two decimals",
       "data list / a 1-4 (2) b 5-8.\nvalue labels a b 1000000000000000000 'x'.\n",
       "d line 2: SPSS syntax: VALUE LABELS a: the value 1000000000000000000 is too large"},
      {"a missing value too large",
       "data list / a 1-4.\nmissing values a\n (1 thru -99999999999999999999).\n",
       "d line 3: SPSS syntax: MISSING VALUES a: the value -99999999999999999999 is too large"},
  };
  check_reads(read_spss_dictionary, kCases, std::size(kCases));
}

}  // namespace
}  // namespace keldo
