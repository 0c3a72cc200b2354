// libxlsxwriter, loaded when the first workbook is made rather than when the program starts: it
// and the libraries it loads in turn (a zip writer and a cryptography library) would cost every
// run their mapping, page faults and symbol lookups, a workbook or not.
#ifndef KELDO_XLSX_LIBRARY_H_
#define KELDO_XLSX_LIBRARY_H_

#include <xlsxwriter.h>

#include <string_view>

namespace keldo::xlsx {

// The library's functions that the report calls.
struct Library {
  decltype(&::workbook_new_opt) workbook_new_opt;
  decltype(&::workbook_set_properties) workbook_set_properties;
  decltype(&::workbook_add_format) workbook_add_format;
  decltype(&::workbook_add_worksheet) workbook_add_worksheet;
  decltype(&::workbook_close) workbook_close;
  decltype(&::lxw_workbook_free) lxw_workbook_free;
  decltype(&::lxw_strerror) lxw_strerror;
  decltype(&::format_set_num_format) format_set_num_format;
  decltype(&::format_set_bold) format_set_bold;
  decltype(&::format_set_align) format_set_align;
  decltype(&::format_set_font_size) format_set_font_size;
  decltype(&::format_set_bottom) format_set_bottom;
  decltype(&::format_set_text_wrap) format_set_text_wrap;
  decltype(&::worksheet_write_string) worksheet_write_string;
  decltype(&::worksheet_write_number) worksheet_write_number;
  decltype(&::worksheet_write_blank) worksheet_write_blank;
  decltype(&::worksheet_set_column) worksheet_set_column;
  decltype(&::worksheet_freeze_panes) worksheet_freeze_panes;
};

// Loads the library, once for the run, for a workbook made in `directory`. Throws
// cannot_make_workbook when it cannot be loaded.
void load_library(std::string_view directory);

// The library's functions, once load_library has loaded it.
const Library& library();

}  // namespace keldo::xlsx

#endif  // KELDO_XLSX_LIBRARY_H_
