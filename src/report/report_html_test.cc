#include "report_html.h"

#include <gtest/gtest.h>

#include <string>

#include "html_chart.h"
#include "html_text.h"

namespace keldo {
namespace {

size_t occurrences(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++count;
  return count;
}

// Any bytes make valid UTF-8 on one line: a byte that is not UTF-8 is Latin-1, and control
// characters, C1 ones too, are spaces; then the markup's characters are escaped.
TEST(AppendHtml, MakesAnyBytesValidEscapedTextOnOneLine) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"<b>&\"x\"</b> 'y'", "&lt;b&gt;&amp;&quot;x&quot;&lt;/b&gt; &#39;y&#39;"},
      {"a\tb\nc\rd\x7f" "e", "a b c d e"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                // UTF-8 as it is
      {"caf\xe9", "caf\xc3\xa9"},                    // Latin-1 e acute
      {"\x85|\xc2\x85|\xc2\xa0", " | |\xc2\xa0"},    // C1 controls, then a no-break space
      {"\xe2\x82", "\xc3\xa2 "},                     // a cut sequence: its bytes as Latin-1
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0 "},  // a surrogate is no UTF-8
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : kCases) {
    std::string out;
    append_html(&out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(CutText, KeepsWholeCharactersAndEndsInAnEllipsis) {
  EXPECT_EQ(cut_text("abcdef", 6), "abcdef");
  EXPECT_EQ(cut_text("abcdef", 4), "abc\xe2\x80\xa6");
  EXPECT_EQ(cut_text("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xe2\x80\xa6");
}

TEST(Grouped, PutsCommasInTheWholePartOnly) {
  EXPECT_EQ(grouped("0"), "0");
  EXPECT_EQ(grouped("999"), "999");
  EXPECT_EQ(grouped("1234567.2500"), "1,234,567.2500");
  EXPECT_EQ(grouped("-1000.5"), "-1,000.5");
  EXPECT_EQ(grouped("-100"), "-100");
}

CodeTable one_way_of(int codes) {
  CodeTable table;
  table.row.name = "q";
  for (int i = 0; i < codes; ++i) {
    CodeCount c;
    c.code = i;
    c.cases = 1;
    c.weighted = 1;
    table.rows.push_back(c);
  }
  table.counted = codes;
  table.weighted_total = codes;
  table.records = codes;
  return table;
}

// A chart has a bar per code up to kChartMostBars; past that a line says there is none.
TEST(AppendChart, DrawsABarPerCodeUpToTheMostBars) {
  for (const size_t codes : {size_t{1}, kChartMostBars, kChartMostBars + 1}) {
    std::string out;
    append_chart(&out, one_way_of(static_cast<int>(codes)), 1);
    const bool drawn = codes <= kChartMostBars;
    EXPECT_EQ(occurrences(out, "<svg"), drawn ? 1u : 0u) << codes;
    EXPECT_EQ(occurrences(out, "<rect class=\"bar"), drawn ? codes : 0u) << codes;
    EXPECT_EQ(occurrences(out, "No chart"), drawn ? 0u : 1u) << codes;
  }
  std::string out;
  append_chart(&out, one_way_of(0), 1);
  EXPECT_NE(out.find("No chart: the table has no cases."), std::string::npos);
}

// The page loads nothing: no script, no link, no image, no address.
TEST(HtmlReport, IsOnePageThatLoadsNothing) {
  CodeReport report;
  report.parameter_file = "a.par";
  report.data_file.push_back('-');  // standard input
  report.tables.push_back(one_way_of(3));
  const std::string page = html_report(report, PrettyPercents());
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n"));
  for (const char* piece : {"<script", "<link", "<img", "src=", "href=", "url(", "http"})
    EXPECT_EQ(page.find(piece), std::string::npos) << piece;
  EXPECT_NE(page.find("<h1>Tables of standard input</h1>"), std::string::npos);
  EXPECT_NE(page.find("@media print"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</html>\n"));
}

}  // namespace
}  // namespace keldo
