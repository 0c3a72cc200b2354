/*
 * Runs the open, commit and discard calls on real files and checks both the target's text and the
 * number of directory entries, so that a leftover temporary file shows up as a wrong count. The
 * tests use relative names and exact counts, so each needs its ScratchDirectory to be an empty
 * current directory first.
 */
#include "output_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fatal.h"
#include "test_support.h"

namespace keldo {
namespace {

std::string file_text(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  // A file that is missing or empty gives "" here, with no error.
  text << in.rdbuf();
  return text.str();
}

// The names in the current directory.
int entries() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(".")) ++count;
  return count;
}

TEST(OutputFile, ACommittedReportReplacesTheFileAndADiscardedOneLeavesIt) {
  ScratchDirectory scratch;
  std::ofstream("report") << "earlier\n";
  {
    OutputFile output = open_output_file("report");
    std::fputs("half a report", output.file);
    // Without the flush the text could still sit in the stdio buffer, and the next check would
    // pass even if "report" itself were being written.
    std::fflush(output.file);
    EXPECT_EQ(file_text("report"), "earlier\n");  // written beside it, not into it
    // "report" and the temporary file.
    EXPECT_EQ(entries(), 2);
    discard_output_file(&output);
  }
  EXPECT_EQ(file_text("report"), "earlier\n");
  EXPECT_EQ(entries(), 1);

  OutputFile output = open_output_file("report");
  std::fputs("the whole report\n", output.file);
  commit_output_file(&output);
  EXPECT_EQ(file_text("report"), "the whole report\n");
  EXPECT_EQ(entries(), 1);
  EXPECT_EQ(output.file, nullptr);
}

TEST(OutputFile, ANewFileInADirectoryOfItsName) {
  ScratchDirectory scratch;
  std::filesystem::create_directory("out");
  OutputFile output = open_output_file("out/new.csv");
  std::fputs("a,b\n", output.file);
  commit_output_file(&output);
  EXPECT_EQ(file_text("out/new.csv"), "a,b\n");
}

TEST(OutputFile, WhatCannotBeOpenedIsSaidWithTheSystemsReason) {
  ScratchDirectory scratch;
  std::filesystem::create_directory("dir");
  const struct {
    const char* name;
    const char* want;
  } kCases[] = {
      {"nodir/report", "cannot open output file 'nodir/report': No such file or directory"},
      {"dir", "cannot open output file 'dir': Is a directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      open_output_file(c.name);
      // Not fatal, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const FatalError& error) {
      EXPECT_EQ(error.line, c.want);
    }
  }
  // Just "dir": neither failed open left a file behind.
  EXPECT_EQ(entries(), 1);
}

}  // namespace
}  // namespace keldo
