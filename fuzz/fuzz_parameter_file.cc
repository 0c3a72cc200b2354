// Fuzz target: the parameter-file reader on arbitrary bytes.
//
// The input is the whole parameter file ('/' is read as '_', so that a file line can only name a
// file of the scratch directory: survey.dat and d exist there, dir is a directory). It is read
// twice, from memory (read_parameter_text) and from a memory file descriptor
// (read_parameter_file): both must end the same way, with the same settings or the same fatal
// message, and the settings must keep the promises of their header. A fatal message is a valid
// outcome; a crash, a sanitizer report, a leak or a difference is a finding.
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fatal.h"
#include "fuzz_support.h"
#include "settings.h"
#include "source.h"

namespace {

using keldo::TabulationSettings;
using keldo_fuzz::fail;

bool set_up() {
  keldo_fuzz::enter_scratch_directory();
  keldo_fuzz::write_file("survey.dat", "3512\n2821\n 9 3\n");
  keldo_fuzz::write_file("d", "1\n2\n");
  if (::mkdir("dir", 0755) != 0) fail("cannot make dir");
  return true;
}

void put_number(std::string* out, long long value) {
  out->append(std::to_string(value)).push_back(';');
}
void put_text(std::string* out, const std::string& text) {
  put_number(out, static_cast<long long>(text.size()));
  out->append(text);
}

// Everything the settings hold, as one string, checking on the way what their header promises.
std::string describe(const TabulationSettings& s) {
  std::string out;
  const long long variables = static_cast<long long>(s.variables.size());
  put_number(&out, variables);
  for (const keldo::VariableDef& v : s.variables) {
    for (const char c : v.name)
      if ((c >= 'A' && c <= 'Z') || c == ' ' || (c >= '\t' && c <= '\f'))
        fail("variable name \"%s\" holds a capital letter or white space", v.name.c_str());
    if (v.name.empty()) fail("empty variable name");
    if (v.first_column < 0 || v.first_column > keldo::kMaxColumn - 1 || v.last_column < 0 ||
        v.last_column > keldo::kMaxColumn - 1)
      fail("columns %d..%d out of range", v.first_column, v.last_column);
    put_text(&out, v.name);
    put_number(&out, v.first_column);
    put_number(&out, v.last_column);
    put_number(&out, v.has_labels);
  }
  // The name index against a search of every variable.
  for (int v = 0; v < static_cast<int>(variables); ++v) {
    const std::string& name = s.variables[v].name;
    int first = -1, last = -1;
    for (int w = 0; w < static_cast<int>(variables); ++w) {
      if (s.variables[w].name != name) continue;
      if (first < 0) first = w;
      last = w;
    }
    if (keldo::find_variable(s, name) != first || keldo::find_last_variable(s, name) != last)
      fail("\"%s\": variables %d and %d found, %d and %d defined", name.c_str(),
           keldo::find_variable(s, name), keldo::find_last_variable(s, name), first, last);
  }
  if (s.labels.by_variable.size() != s.variables.size())
    fail("%zu label sets for %zu variables", s.labels.by_variable.size(), s.variables.size());
  for (int v = 0; v < static_cast<int>(variables); ++v) {
    bool any = false;
    for (int code = 0; code < keldo::kLabelCodes; ++code) {
      const std::string* label = keldo::find_label(s, v, code);
      if ((label != nullptr) != s.labels.by_variable[v].present[code])
        fail("find_label disagrees with the label set");
      any = any || label != nullptr;
      if (label != nullptr) {
        put_number(&out, code);
        put_text(&out, *label);
      }
    }
    if (any && !s.variables[v].has_labels) fail("variable %d has labels but no flag", v);
    if (keldo::find_label(s, v, -1) != nullptr || keldo::find_label(s, v, keldo::kLabelCodes))
      fail("a label outside the codes 0..9");
  }
  const keldo::WeightTable& w = s.weights;
  if (w.detected && (w.variable < -1 || w.variable >= variables))
    fail("weighting variable %d", w.variable);
  put_number(&out, w.detected);
  put_number(&out, w.variable);
  put_text(&out, w.variable_name);
  for (int code = -2; code <= keldo::kWeightCodes + 1; ++code) {
    const double weight = keldo::case_weight(s, static_cast<int16_t>(code));
    if (!(weight > 0.0 && weight <= 10.0)) fail("case weight %g for code %d", weight, code);
  }
  for (const double weight : w.weights) {
    uint64_t bits;
    std::memcpy(&bits, &weight, sizeof bits);
    put_number(&out, static_cast<long long>(bits));
  }
  const keldo::MissingValueList& m = s.missing;
  if (m.count < 0 || m.count >= keldo::kMissingCapacity) fail("%d missing values", m.count);
  put_number(&out, m.count);
  for (int i = 0; i < m.count; ++i) {
    const keldo::MissingPair& pair = m.pairs[i];
    if (pair.variable < -1 || pair.variable >= variables)
      fail("missing value of %d", pair.variable);
    if (pair.variable >= 0 && !keldo::is_missing(s, pair.variable, pair.code))
      fail("is_missing misses entry %d", i);
    put_number(&out, pair.variable);
    put_number(&out, pair.code);
  }
  const keldo::CaseFilter& f = s.filter;
  if (f.active && (f.variable < -1 || f.variable >= variables))
    fail("filter variable %d", f.variable);
  const int op = static_cast<int>(f.op);
  if (f.op < keldo::ComparisonOp::kNone || f.op > keldo::ComparisonOp::kGreaterOrEqual)
    fail("operator %d", op);
  put_number(&out, f.active);
  put_number(&out, f.variable);
  put_text(&out, f.variable_name);
  put_number(&out, op);
  put_number(&out, f.value);
  for (const int code : {-32768, -1, 0, 1, 9, 32767})
    if (f.op == keldo::ComparisonOp::kNone && keldo::filter_passes(f, static_cast<int16_t>(code)))
      fail("a code passes an unrecognised comparison");
  // The data file: the same file however the parameter file was read.
  struct stat st;
  if (keldo::is_open(s.data_file)) {
    if (::fstat(s.data_file.fd, &st) != 0) fail("the data file descriptor is not open");
    if (S_ISDIR(st.st_mode)) fail("a directory was opened as the data file");
    if (s.data_file.size != (S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1))
      fail("the data file's size is %lld", static_cast<long long>(s.data_file.size));
    put_number(&out, static_cast<long long>(st.st_ino));
  } else {
    put_number(&out, -1);
  }
  return out;
}

template <class Read>
std::string outcome(Read read) {
  TabulationSettings settings;
  try {
    read(&settings);
  } catch (const keldo::FatalError& error) {
    if (error.message.empty() || error.message.front() != '\n' || error.message.back() != '\n')
      fail("fatal message not framed by line feeds: \"%s\"", error.message.c_str());
    return "fatal:" + error.message;
  }
  return "settings:" + describe(settings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = set_up();
  (void)ready;
  // An exact-size copy: a read past the end of the text is an AddressSanitizer report.
  std::unique_ptr<char[]> copy(new char[size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  for (size_t i = 0; i < size; ++i)
    if (copy[i] == '/') copy[i] = '_';
  const std::string_view text(copy.get(), size);

  const std::string from_memory =
      outcome([&](TabulationSettings* s) { keldo::read_parameter_text(text, s); });

  const int fd = ::memfd_create("keldo-parameters", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create failed");
  if (size > 0 && ::write(fd, text.data(), size) != static_cast<ssize_t>(size))
    fail("cannot fill the parameter memory file");
  if (::lseek(fd, 0, SEEK_SET) != 0) fail("cannot rewind the parameter memory file");
  // read_parameter_file owns and closes the descriptor.
  const std::string from_file =
      outcome([&](TabulationSettings* s) { keldo::read_parameter_file(fd, s); });

  if (from_memory != from_file)
    fail("text and file readings differ:\n  text: %s\n  file: %s", from_memory.c_str(),
         from_file.c_str());
  keldo_fuzz::check_descriptors("fuzz_parameter_file");
  return 0;
}
