/*
 * Runs the DDI codebook reader on small XML texts held in the code and compares the outcome with
 * expected text: a line for each thing read, or the one-line message of the fatal error. The
 * tables of cases go through a shared checker that takes the reader as an argument, and other
 * tests call the reader directly to look at its skipped notes or at the message alone. Expected
 * columns are 0-based and inclusive, while the XML counts from 1. Line numbers in the expected
 * text count the line feeds written into the literals, so moving one changes the result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dictionary.h"
#include "dictionary_test_support.h"
#include "test_support.h"

namespace keldo {
namespace {

// Covers what the reader keeps and what it leaves out. StartPos 5 with width 10 ends at 5 + 10 - 1
// = 14, which is 4-13 in 0-based columns. NAME is a string variable and NOWHERE has no location,
// so neither appears in the expected text.
TEST(DdiCodebook, ReadsLocationsDecimalsCategoriesAndMissingValues) {
  // The labl of YEAR sits under var and not under catgry, so it is not collected. In the label of
  // SEX 2 the line feed becomes a blank and joins the two after it, hence three blanks in the
  // result. Category A is no number and is skipped. The range -3 to -1 is expanded into one
  // missing value per code, in rising order after the item 999.
  static const ReadCase kCases[] = {
      {"an IPUMS-style extract",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<codeBook xmlns=\"ddi:codebook:2_5\">\n"
       "<fileDscr><fileTxt><fileName> usa_00001.dat </fileName>\n"
       "<dimensns><recPrCas>1</recPrCas></dimensns><fileStrc type=\"rectangular\"/>"
       "</fileTxt></fileDscr>\n"
       "<dataDscr>\n"
       "<var name=\"YEAR\" dcml=\"0\"><location StartPos=\"1\" EndPos=\"4\"/>"
       "<labl>Census year</labl></var>\n"
       "<var name=\"PERWT\" dcml=\"2\"><location StartPos=\"5\" width=\"10\"/></var>\n"
       "<var name=\"SEX\"><location StartPos=\"15\" EndPos=\"15\"/>\n"
       "<catgry><catValu>1</catValu><labl>Male, &quot;M&quot; &amp; co</labl></catgry>\n"
       "<catgry><catValu>2</catValu><labl level=\"x\">F&#233;minin\n  (F)</labl></catgry>\n"
       "<catgry missing=\"Y\"><catValu>9</catValu><labl>N/A</labl></catgry>\n"
       "<catgry><catValu>A</catValu><labl>letter</labl></catgry>\n"
       "</var>\n"
       "<var name=\"NAME\"><location StartPos=\"16\" EndPos=\"30\"/>"
       "<varFormat type=\"character\"/></var>\n"
       "<var name=\"AGE\"><location StartPos=\"31\" EndPos=\"33\"/>"
       "<invalrng><item VALUE=\"999\"/><range min=\"-3\" max=\"-1\"/></invalrng></var>\n"
       "<var name=\"NOWHERE\"/>\n"
       "</dataDscr></codeBook>\n",
       "file usa_00001.dat @3\nvar year 0-3\nvar perwt 4-13 d2\nvar sex 14-14\nvar age 30-32\n"
       "label sex 1 Male, \"M\" & co\nlabel sex 2 Féminin   (F)\nlabel sex 9 N/A\n"
       "missing sex 9\nmissing age 999\nmissing age -3\nmissing age -2\nmissing age -1\n"},
      {"a namespace prefix",
       "<ddi:codeBook xmlns:ddi=\"x\"><ddi:dataDscr><ddi:var name=\"a\">"
       "<ddi:location StartPos=\"2\" EndPos=\"3\"/></ddi:var></ddi:dataDscr>"
       "</ddi:codeBook>",
       "var a 1-2\n"},
  };
  // The size is passed beside the array, so a new case needs no other change.
  check_reads(read_ddi_dictionary, kCases, std::size(kCases));
}

// Each fault must give its exact wording and line. Wording ending in "is not supported" marks a
// codebook that asks for something the reader does not handle; the others are errors in the
// codebook itself.
TEST(DdiCodebook, UnsupportedMalformedAndHostileFilesNameTheirLine) {
  // Many of these texts stop right after the fault and leave their elements open. That works
  // because a handler stores the first fault and stops the parser, and the reader throws the
  // stored fault before it looks at expat's own status. Only where no handler objected does the
  // message say malformed XML. For numbers, +000123456789012345678901.00 counts as too large
  // because its fraction is all zeros, while 1.5 is no number because its fraction is not.
  static const ReadCase kCases[] = {
      {"a file structure of another kind",
       "<codeBook>\n<fileDscr><fileTxt><fileStrc type=\"nested\"/>",
       "d line 2: DDI codebook: fileStrc type=\"nested\" (records of several kinds) is not "
       "supported"},
      {"two records per case", "<codeBook><fileDscr><fileTxt><dimensns>\n<recPrCas>2</recPrCas>",
       "d line 2: DDI codebook: recPrCas 2 (more than one record per case) is not supported"},
      {"a second record segment",
       "<codeBook><dataDscr>\n<var name=\"a\">\n<location StartPos=\"1\" EndPos=\"2\" "
       "RecSegNo=\"2\"/>",
       "d line 3: DDI codebook: var a in record segment 2 (more than one record per case) is not "
       "supported"},
      {"two data files", "<codeBook><fileDscr/>\n<fileDscr/></codeBook>",
       "d line 2: DDI codebook: a second fileDscr (more than one data file) is not supported"},
      {"an invalid range too long",
       "<codeBook><dataDscr><var name=\"a\"><location StartPos=\"1\" EndPos=\"4\"/>"
       "<invalrng><range min=\"1\" max=\"1000\"/></invalrng>\n</var></dataDscr></codeBook>",
       "d line 2: DDI codebook: var a: the invalid range 1 to 1000 of 1000 codes (at most 500) "
       "is not supported"},
      {"malformed", "<codeBook>\n<dataDscr>\n</codeBook>",
       "d line 3: DDI codebook: malformed XML: mismatched tag"},
      {"cut short", "<codeBook>\n<dataDscr>\n",
       "d line 3: DDI codebook: malformed XML: no element found"},
      {"not a codebook", "<html>\n</html>",
       "d line 1: DDI codebook: the document is a html, not "
       "a codeBook"},
      {"an undeclared entity", "<codeBook>\n<x>&xxe;</x></codeBook>",
       "d line 2: DDI codebook: malformed XML: undefined entity"},
      {"a location without an end",
       "<codeBook><dataDscr><var name=\"a\">\n<location StartPos=\"1\"/>",
       "d line 2: DDI codebook: var a: a location without an EndPos or width"},
      {"dcml out of range", "<codeBook><dataDscr>\n<var name=\"a\" dcml=\"12\">",
       "d line 2: DDI codebook: var a: dcml=\"12\" is not 0 to 9"},
      // A number past what a whole number holds is too large, not missing.
      {"a StartPos too large",
       "<codeBook><dataDscr><var name=\"a\">\n<location StartPos=\"99999999999999999999\" "
       "EndPos=\"2\"/>",
       "d line 2: DDI codebook: var a: StartPos=\"99999999999999999999\" is too large"},
      {"an EndPos too large",
       "<codeBook><dataDscr><var name=\"a\">\n<location StartPos=\"1\" "
       "EndPos=\"+000123456789012345678901.00\"/>",
       "d line 2: DDI codebook: var a: EndPos=\"+000123456789012345678901.00\" is too large"},
      {"a width too large",
       "<codeBook><dataDscr><var name=\"a\">\n<location StartPos=\"1\" "
       "width=\"99999999999999999999\"/>",
       "d line 2: DDI codebook: var a: width=\"99999999999999999999\" is too large"},
      {"a record segment too large",
       "<codeBook><dataDscr><var name=\"a\">\n<location StartPos=\"1\" EndPos=\"2\" "
       "RecSegNo=\"99999999999999999999\"/>",
       "d line 2: DDI codebook: var a: RecSegNo=\"99999999999999999999\" is too large"},
      {"records per case too large",
       "<codeBook><fileDscr><fileTxt><dimensns>\n<recPrCas>99999999999999999999</recPrCas>",
       "d line 2: DDI codebook: recPrCas 99999999999999999999 is too large"},
      {"a StartPos that is no number",
       "<codeBook><dataDscr><var name=\"a\">\n<location StartPos=\"1.5\" EndPos=\"2\"/>",
       "d line 2: DDI codebook: var a: StartPos=\"1.5\" is no number"},
      {"a width that is no number",
       "<codeBook><dataDscr><var name=\"a\">\n<location StartPos=\"1\" width=\"two\"/>",
       "d line 2: DDI codebook: var a: width=\"two\" is no number"},
      {"a location without a StartPos",
       "<codeBook><dataDscr><var name=\"a\">\n<location EndPos=\"2\"/>",
       "d line 2: DDI codebook: var a: a location without a StartPos"},
      // Missing values are never lost without a word: a range whose bounds are no field codes
      // may hold some, and a value too large, or a reversed range, is a fault of its line.
      {"an invalid range between codes",
       "<codeBook><dataDscr><var name=\"a\" dcml=\"1\"><location StartPos=\"1\" EndPos=\"4\"/>"
       "<invalrng>\n<item VALUE=\"0.5\"/><range min=\"0.05\" max=\"0.35\"/></invalrng></var>",
       "d line 2: DDI codebook: var a: the invalid range 0.05 to 0.35, whose bounds are not codes "
       "of its field (whole numbers of its units) is not supported"},
      {"an invalid range from no number",
       "<codeBook><dataDscr><var name=\"a\"><location StartPos=\"1\" EndPos=\"4\"/>"
       "<invalrng>\n<range min=\"LO\" max=\"3\"/></invalrng></var>",
       "d line 2: DDI codebook: var a: the invalid range LO to 3, whose bounds are not codes of "
       "its field (whole numbers of its units) is not supported"},
      {"a reversed invalid range",
       "<codeBook><dataDscr><var name=\"a\"><location StartPos=\"1\" EndPos=\"4\"/>"
       "<invalrng>\n<range min=\"9\" max=\"1\"/></invalrng></var>",
       "d line 2: DDI codebook: var a: the invalid range 9 to 1 has its min above its max"},
      {"an invalid value too large",
       "<codeBook><dataDscr><var name=\"a\"><location StartPos=\"1\" EndPos=\"4\"/>"
       "<invalrng>\n<item VALUE=\"99999999999999999999\"/></invalrng></var>",
       "d line 2: DDI codebook: var a: the value 99999999999999999999 is too large"},
      {"a missing category too large",
       "<codeBook><dataDscr><var name=\"a\"><location StartPos=\"1\" EndPos=\"4\"/>\n"
       "<catgry missing=\"Y\"><catValu>-99999999999999999999</catValu></catgry></var>",
       "d line 2: DDI codebook: var a: the value -99999999999999999999 is too large"},
      // Characters of the file that would break the message's line are shown as escapes.
      {"a name with a line feed and a tab",
       "<codeBook><dataDscr><var name=\"a&#10;b&#9;c\"><location StartPos=\"1\" "
       "EndPos=\"2\"/>\n</var></dataDscr></codeBook>",
       "d line 1: DDI codebook: 'a\\nb\\tc' is not a variable name"},
      {"a dcml with a control character",
       "<codeBook><dataDscr>\n<var name=\"a\" dcml=\"1&#127;\">",
       "d line 2: DDI codebook: var a: dcml=\"1\\x7f\" is not 0 to 9"},
  };
  check_reads(read_ddi_dictionary, kCases, std::size(kCases));
}

// A value that no field code holds is never a code of the data: it is skipped with a note, and
// the range beside it, whose bounds are codes with the field's decimals, is read.
// The hierarchical codebook of an extract of households and their persons, with `strc` in its
// fileStrc and `vars` in its dataDscr.
std::string hierarchical(const std::string& strc, const std::string& vars) {
  return "<codeBook><fileDscr><fileTxt>\n<fileStrc type=\"hierarchical\">" + strc +
         "</fileStrc></fileTxt></fileDscr>\n<dataDscr>\n" + vars + "</dataDscr></codeBook>\n";
}

// The reader gives each recGrp a bit in the order met, and each var a mask of the types its
// rectype names. The expected text shows these masks as the types' codes.
TEST(DdiCodebook, ReadsTheRecordTypesOfAHierarchicalFile) {
  // H comes first and gets bit 0, P gets bit 1. Both must name the same recidvar, since a file has
  // one record-type field. The reader does not look at keyvar.
  const std::string groups =
      "<recGrp rectype=\"H\" recidvar=\"RECTYPE\" keyvar=\"SERIAL\"/>"
      "<recGrp rectype=\"P\" recidvar=\"RECTYPE\" keyvar=\"SERIAL\"/>";
  // Being of type character, this var is left out of the variables, yet its columns must still be
  // kept as the record-type field.
  const std::string rectype =
      "<var name=\"RECTYPE\" rectype=\"H P\"><location StartPos=\"1\" EndPos=\"1\"/>"
      "<varFormat type=\"character\"/></var>\n";
  // Naming both types gives the mask 1 + 2 = 3, so the field is held by records of either type.
  const std::string serial =
      "<var name=\"SERIAL\" rectype=\"H P\"><location StartPos=\"2\" EndPos=\"6\"/></var>\n";
  // This field shares column 7 with SEX below. The two do not clash, because they belong to
  // records of different types.
  const std::string hhwt = "<var name=\"HHWT\" rectype=\"H\" dcml=\"2\">"
                           "<location StartPos=\"7\" EndPos=\"12\"/></var>\n";
  const std::string sex =
      "<var name=\"SEX\" rectype=\"P\"><location StartPos=\"7\" EndPos=\"7\"/></var>\n";
  // The code 02 is chosen for its leading zero: it becomes the number 2 when the record-type field
  // is numeric, and stays the text 02 when the field is a string.
  const std::string numbered =
      "<recGrp rectype=\"1\" recidvar=\"RT\"/><recGrp rectype=\"02\" recidvar=\"RT\"/>";
  // Without a rectype attribute a var belongs to every record type, so this one is expected under
  // both 1 and 02.
  const std::string rt = "<var name=\"RT\"><location StartPos=\"1\" EndPos=\"2\"/></var>\n";
  const std::string one =
      "<var name=\"A\" rectype=\"1\"><location StartPos=\"3\" EndPos=\"3\"/></var>\n";
  const std::string string_rt = "<var name=\"RT\"><location StartPos=\"1\" EndPos=\"2\"/>"
                                "<varFormat type=\"character\"/></var>\n";
  // The texts are built by joining strings at run time, so this case owns its text.
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"households and persons, a string record type skipped as a variable",
       hierarchical(groups, rectype + serial + hhwt + sex),
       "var serial 1-5\nvar hhwt 6-11 d2\nvar sex 6-6\ntypes @2 in 0-0 text: H P\n"
       "types of serial: H P\ntypes of hhwt: H\ntypes of sex: P\n"},
      {"a numeric record type, a variable of every type", hierarchical(numbered, rt + one),
       "var rt 0-1\nvar a 2-2\ntypes @2 in 0-1 numbers: 1=1 02=2\ntypes of rt: 1 02\n"
       "types of a: 1\n"},
      {"codes of a string record type are text", hierarchical(numbered, string_rt + one),
       "var a 2-2\ntypes @2 in 0-1 text: 1 02\ntypes of a: 1\n"},
      {"a recGrp without a rectype", hierarchical("<recGrp recidvar=\"RT\"/>", rt),
       "d line 2: DDI codebook: a recGrp without a rectype"},
      {"a recGrp without a recidvar", hierarchical("<recGrp rectype=\"H\"/>", rt),
       "d line 2: DDI codebook: recGrp H: no recidvar (the variable of the record type)"},
      {"two record-type variables",
       hierarchical("<recGrp rectype=\"H\" recidvar=\"A\"/><recGrp rectype=\"P\" recidvar=\"B\"/>",
                    rt),
       "d line 2: DDI codebook: recGrp P: a second recidvar B is not supported"},
      {"a type given twice", hierarchical(numbered + "<recGrp rectype=\"1\" recidvar=\"RT\"/>", rt),
       "d line 2: DDI codebook: recGrp 1 is given twice"},
      {"a var of no recGrp", hierarchical(numbered, rt + "<var name=\"B\" rectype=\"3\"/>"),
       "d line 5: DDI codebook: var B: rectype 3 is no recGrp of the fileStrc"},
      {"no recGrp", hierarchical("", rt),
       "d line 2: DDI codebook: a hierarchical fileStrc without a recGrp"},
      {"a record-type variable at column 0",
       hierarchical(numbered, "<var name=\"RT\"><location StartPos=\"0\" EndPos=\"1\"/></var>\n"),
       "d line 4: DDI codebook: var rt: columns 0-1 are not 1 to 32767, first to last"},
      {"a record-type variable without a location", hierarchical(numbered, one),
       "d line 2: DDI codebook: the record type's variable rt has no location"},
      {"a numeric record type whose code is no number",
       hierarchical("<recGrp rectype=\"H\" recidvar=\"RT\"/>", rt),
       "d line 2: DDI codebook: recGrp H: the record type's variable rt is numeric, and H is no "
       "number"},
  };
  for (const Case& c : cases) {
    // The pointer from c_str stays valid through the check because the cases outlive the loop.
    const ReadCase read{c.name, c.text.c_str(), c.want};
    check_reads(read_ddi_dictionary, &read, 1);
  }
}

// With one implied decimal, 0.55 is 5.5 units, which no field can hold, so dropping it cannot
// change a count. The bounds 0.10 and .2 are 1 and 2 units, so that range is read as the codes 1
// and 2.
TEST(DdiCodebook, AnInvalidValueNoFieldCodeHoldsIsSkippedWithANote) {
  const Dictionary d = read_ddi_dictionary(
      "<codeBook><dataDscr><var name=\"a\" dcml=\"1\"><location StartPos=\"1\" EndPos=\"4\"/>"
      "<invalrng>\n<item VALUE=\"0.55\"/>\n<range min=\"0.10\" max=\".2\"/></invalrng></var>"
      "</dataDscr></codeBook>",
      "d");
  EXPECT_EQ(describe(d), "var a 0-3 d1\nmissing a 1\nmissing a 2\n");
  // An assertion that ends the test here, because the next check indexes the first note and must
  // not run on an empty list.
  ASSERT_EQ(d.skipped.size(), 1u);
  EXPECT_EQ(d.skipped[0],
            "DDI codebook line 2: the invalid value 0.55 of a, which no field code holds");
}

// The entity is tried both as a file URL and as a plain path. The file really exists, so a reader
// that opened it would have text to show.
TEST(DdiCodebook, AnExternalEntityIsNeverRead) {
  const ScratchFile secret("the secret text of a local file\n");
  for (const std::string& system : {"file://" + secret.path(), secret.path()}) {
    SCOPED_TRACE(system);
    const std::string text =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE codeBook [\n<!ENTITY xxe SYSTEM \"" + system +
        "\">\n]>\n<codeBook><fileDscr><fileTxt><fileName>&xxe;" +
        "</fileName></fileTxt></fileDscr></codeBook>\n";
    const std::string line = fatal_line([&] { read_ddi_dictionary(text, "d"); });
    EXPECT_EQ(line, "d line 2: DDI codebook: a document type declaration (DOCTYPE) is not read");
    EXPECT_EQ(line.find("secret"), std::string::npos);
  }
}

// Each level refers ten times to the one below, starting from the two characters of l0, so l10
// would expand to 2 x 10^10 characters.
TEST(DdiCodebook, ABillionLaughsIsRefusedAtOnce) {
  std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE codeBook [\n<!ENTITY l0 \"ha\">\n";
  for (int i = 1; i <= 10; ++i)
    text += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      // Builds the body of level i: ten references to level i - 1.
      std::string ten;
      for (int k = 0; k < 10; ++k) ten += "&l" + std::to_string(i - 1) + ";";
      return ten;
    }() + "\">\n";
  text +=
      "]>\n<codeBook><fileDscr><fileTxt><fileName>&l10;</fileName></fileTxt></fileDscr>"
      "</codeBook>\n";
  const auto start = std::chrono::steady_clock::now();
  // The wording matters: it shows that the document type itself was refused. Had expat's
  // amplification limit ended the parse instead, the message would say malformed XML.
  EXPECT_EQ(fatal_line([&] { read_ddi_dictionary(text, "d"); }),
            "d line 2: DDI codebook: a document type declaration (DOCTYPE) is not read");
  // A generous bound on elapsed time, since the refusal needs no expansion at all. The steady
  // clock keeps a change of the system time from upsetting it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// The settings as the reports of every code and the classic ones see them.

}  // namespace
}  // namespace keldo
