// --write-parameters: the parameter file a dictionary stands for. What a parameter file cannot
// hold goes on comment lines, which its reader ignores: lines whose first non-blank character
// is '#'.
#include <algorithm>
#include <set>
#include <utility>

#include "dictionary.h"
#include "records.h"

namespace keldo {

namespace {

// The longest line the parameter-file reader takes whole: it cuts longer ones into pieces of
// kRecordCapacity characters, line feed included, and reads each as a line.
constexpr size_t kMaxLine = kRecordCapacity - 1;

// Whether the parameter-file reader would read an entry that begins with `name` as an entry:
// not when the name begins with a section keyword (the line would begin that section) or with
// '#' (a comment).
bool writable_name(std::string_view name) {
  if (name.starts_with('#')) return false;
  for (const std::string_view keyword : {"file", "if", "labels", "format", "weights", "missing"})
    if (name.starts_with(keyword)) return false;
  return true;
}

// `text` cut to at most `size` bytes, not inside a UTF-8 character.
std::string_view cut(std::string_view text, size_t size) {
  if (text.size() <= size) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

// A comment line of `text`, its control characters as blanks, cut to fit a line.
void put_comment(std::string* out, std::string_view text) {
  std::string line(cut(text, kMaxLine - 2));
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  out->append("# ").append(line).append("\n");
}

// An entry line, or, when the reader would cut it, a comment saying so and what it held.
void put_entry(std::string* out, const std::string& line) {
  if (line.size() <= kMaxLine) {
    out->append(line).append("\n");
    return;
  }
  put_comment(out, "too long for a parameter file line, not read:");
  put_comment(out, line);
}

}  // namespace

std::string write_parameters(const Dictionary& dictionary, std::string_view name,
                             std::string_view data_file) {
  std::string out;
  put_comment(&out, "KELDO parameters written from " + std::string(name) + " (" +
                        std::string(dictionary_kind(dictionary.format)) + ").");
  std::vector<bool> writable;
  for (const DictionaryVariable& v : dictionary.variables)
    writable.push_back(writable_name(v.name) && v.name.size() < kMaxLine / 2);
  if (data_file.empty())
    put_comment(&out, "The dictionary names no data file: give one with --data, or a file line.");
  for (const std::string& note : dictionary.skipped) put_comment(&out, "skipped: " + note);
  bool any_decimals = false;
  for (const DictionaryVariable& v : dictionary.variables) any_decimals |= v.decimals > 0;
  if (any_decimals) {
    put_comment(&out,
                "Implied decimals, which a parameter file cannot hold (give --weight-decimals");
    put_comment(&out, "with --weight-field for a weight field):");
    for (const DictionaryVariable& v : dictionary.variables)
      if (v.decimals > 0) put_comment(&out, "  " + v.name + " " + std::to_string(v.decimals));
  }
  out.append("\n");
  // A file line's name ends at its first blank.
  const std::string file_line = "file " + std::string(data_file);
  if (data_file.empty()) {
  } else if (clean_label(data_file) == data_file && data_file.find(' ') == std::string::npos &&
             file_line.size() <= kMaxLine) {
    out.append(file_line).append("\n\n");
  } else {
    put_comment(&out, "The data file's name is one a file line cannot hold: give it with --data:");
    put_comment(&out, data_file);
    out.append("\n");
  }

  out.append("format\n");
  for (size_t i = 0; i < dictionary.variables.size(); ++i) {
    const DictionaryVariable& v = dictionary.variables[i];
    const std::string entry =
        v.name + " " + std::to_string(v.first_column + 1) + " " + std::to_string(v.last_column + 1);
    if (writable[i]) {
      out.append(entry).append("\n");
    } else {
      put_comment(&out, "not read from a parameter file, whose reader takes this name for a");
      put_comment(&out, "keyword or a comment, or cuts its line:");
      put_comment(&out, entry);
    }
  }

  // The last label of each code, in the order the codes were last labelled: of codes that the
  // classic reports read as one, the label read back last is then the one given last, as when
  // the dictionary itself is read.
  std::vector<std::vector<std::pair<int64_t, std::string>>> labels(dictionary.variables.size());
  std::set<std::pair<int, int64_t>> labelled;
  for (auto l = dictionary.labels.rbegin(); l != dictionary.labels.rend(); ++l)
    if (labelled.insert({l->variable, l->code}).second)
      labels[l->variable].emplace_back(l->code, l->label);
  for (auto& list : labels) std::reverse(list.begin(), list.end());
  bool section = false;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!writable[i]) continue;
    for (const auto& [code, text] : labels[i]) {
      if (!section) out.append("\nlabels\n");
      section = true;
      put_entry(&out, dictionary.variables[i].name + " " + std::to_string(code) + " " + text);
    }
  }

  section = false;
  int written = 0;
  for (const DictionaryCode& m : dictionary.missing) {
    if (!writable[m.variable]) continue;
    if (!section) out.append("\nmissing\n");
    section = true;
    const std::string entry = dictionary.variables[m.variable].name + " " + std::to_string(m.code);
    // The reader stops at its capacity: the rest are comments.
    if (written == kMissingCapacity - 1)
      put_comment(&out, "A parameter file holds at most " + std::to_string(kMissingCapacity - 1) +
                            " missing values; these are not read:");
    if (written >= kMissingCapacity - 1)
      put_comment(&out, entry);
    else
      out.append(entry).append("\n");
    ++written;
  }
  return out;
}

}  // namespace keldo
