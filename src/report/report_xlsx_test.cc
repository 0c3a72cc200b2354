#include "report_xlsx.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fatal.h"

namespace keldo {
namespace {

// A table is refused only past the room a worksheet is given for it: its codes one-way, its
// rows and columns with cases two-way.
TEST(CheckXlsxSize, RefusesOnlyWhatDoesNotFitOnASheet) {
  const struct {
    bool two_way;
    int64_t rows, columns;
    bool refused;
  } kCases[] = {{false, kXlsxMostCodes, 1, false},
                {false, kXlsxMostCodes + 1, 1, true},
                {false, 0, 0, false},
                {true, kXlsxMostRows, kXlsxMostColumns, false},
                {true, kXlsxMostRows + 1, 1, true},
                {true, 1, kXlsxMostColumns + 1, true},
                {true, 0, 0, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.two_way << " " << c.rows << " x " << c.columns);
    bool refused = false;
    try {
      check_xlsx_size("income by region", c.two_way, c.rows, c.columns);
    } catch (const FatalError& error) {
      refused = true;
      EXPECT_NE(error.line.find("income by region"), std::string::npos);
    }
    EXPECT_EQ(refused, c.refused);
  }
}

// A report without tables is a workbook of its About sheet: a zip archive, written whole, and
// no temporary file is left behind.
TEST(PrintXlsxReport, WritesAZipArchiveAndLeavesNoTemporaryFile) {
  char directory[] = "/tmp/keldo-xlsx-test-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", directory, 1);
  CodeReport report;
  report.command_line = {"keldo", "--output-format=xlsx", "a"};
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  print_xlsx_report(out, report);
  if (old != nullptr)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  std::fflush(out);
  std::rewind(out);
  char magic[4] = {};
  ASSERT_EQ(std::fread(magic, 1, 4, out), 4u);
  EXPECT_EQ(std::string(magic, 4), std::string("PK\x03\x04", 4));
  std::fclose(out);
  // The directory is empty again: rmdir removes only an empty one.
  EXPECT_EQ(rmdir(directory), 0);
}

}  // namespace
}  // namespace keldo
