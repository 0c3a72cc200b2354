// The json report: one UTF-8 document per run holding every table of it (see the manual page
// for its keys). Strings are escaped as JSON wants; bytes of a label or file name that are not
// valid UTF-8 are read as Latin-1 (each becomes \u0080 .. \u00ff), so the document is always
// valid JSON and no byte is lost. The renderer only prints what the table values hold.
#ifndef KELDO_REPORT_JSON_H_
#define KELDO_REPORT_JSON_H_

#include <cstdio>
#include <string>
#include <string_view>

#include "report_model.h"

namespace keldo {

// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string* out, std::string_view text);

// Puts `text` as a JSON string, quotes included, at `at`, where there is room for 6 bytes a
// byte of it and 2; returns the end.
char* put_json_string(char* at, std::string_view text);

// The document of a run.
std::string json_report(const CodeReport& report);

void print_json_report(FILE* out, const CodeReport& report);

}  // namespace keldo

#endif  // KELDO_REPORT_JSON_H_
