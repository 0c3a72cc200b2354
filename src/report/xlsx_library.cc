/*
 * Opens libxlsxwriter at run time and fills a table of function pointers from its symbols. The
 * outcome, table or error, is kept in a static for the rest of the run. load_library turns a kept
 * error into an exception, while library() hands out the table without looking at the error, so
 * load_library must have succeeded first.
 */
#include "xlsx_library.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "fatal.h"

namespace keldo::xlsx {

namespace {

struct Loaded {
  Library functions = {};
  std::string error;  // why it could not be loaded; empty once it was
};

// Sets *function to the library's symbol `name`; false when it has none.
template <class Function>
bool bind(void* handle, const char* name, Function* function) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) return false;
  static_assert(sizeof symbol == sizeof *function);
  // dlsym gives an object pointer; copying its bytes avoids a direct cast to a function pointer.
  std::memcpy(function, &symbol, sizeof *function);
  return true;
}

Loaded load() {
  Loaded loaded;
  // RTLD_NOW makes unresolved functions fail here rather than at a later call. The handle is not
  // closed, as the pointers need the library to stay mapped.
  void* handle = ::dlopen(KELDO_XLSXWRITER_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    loaded.error = reason != nullptr ? reason : "cannot load " KELDO_XLSXWRITER_SONAME;
    return loaded;
  }
  Library& f = loaded.functions;
  const char* missing = nullptr;
  const auto need = [&](const char* name, auto* function) {
    // Keeps the first missing name and looks up nothing after it.
    if (missing == nullptr && !bind(handle, name, function)) missing = name;
  };
  need("workbook_new_opt", &f.workbook_new_opt);
  need("workbook_set_properties", &f.workbook_set_properties);
  need("workbook_add_format", &f.workbook_add_format);
  need("workbook_add_worksheet", &f.workbook_add_worksheet);
  need("workbook_close", &f.workbook_close);
  need("lxw_workbook_free", &f.lxw_workbook_free);
  need("lxw_strerror", &f.lxw_strerror);
  need("format_set_num_format", &f.format_set_num_format);
  need("format_set_bold", &f.format_set_bold);
  need("format_set_align", &f.format_set_align);
  need("format_set_font_size", &f.format_set_font_size);
  need("format_set_bottom", &f.format_set_bottom);
  need("format_set_text_wrap", &f.format_set_text_wrap);
  need("worksheet_write_string", &f.worksheet_write_string);
  need("worksheet_write_number", &f.worksheet_write_number);
  need("worksheet_write_blank", &f.worksheet_write_blank);
  need("worksheet_set_column", &f.worksheet_set_column);
  need("worksheet_freeze_panes", &f.worksheet_freeze_panes);
  if (missing != nullptr) loaded.error = std::string(KELDO_XLSXWRITER_SONAME " has no ") + missing;
  return loaded;
}

const Loaded& loaded_library() {
  static const Loaded loaded = load();
  return loaded;
}

}  // namespace

void load_library(std::string_view directory) {
  const Loaded& loaded = loaded_library();
  if (!loaded.error.empty()) throw cannot_make_workbook(directory, ": " + loaded.error);
}

const Library& library() { return loaded_library().functions; }

}  // namespace keldo::xlsx
