// DDI Codebook 2.x XML, read with expat: the data file (fileDscr/fileTxt/fileName), each var's
// location, implied decimals (dcml) and categories (catgry: catValu and labl, missing="Y"), and
// invalid values (invalrng: item and range) as missing values.
//
// Nothing is ever fetched: a document type declaration is refused outright, so that no entity
// can be declared (no external entity, no expansion to bound), and expat itself opens no file
// and no connection. Its own limit on entity amplification stays set beneath that.
// expat.h declares the limits on entity amplification only under XML_DTD, which Debian's
// library is built with.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <algorithm>
#include <cstring>

#include "dictionary.h"
#include "fatal.h"
#include "text.h"

namespace keldo {

namespace {

constexpr size_t kMaxText = size_t{1} << 16;  // the longest file name, value or label kept

// An element's name without its namespace prefix.
std::string_view local_name(const XML_Char* name) {
  std::string_view n(name);
  const size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The value of the attribute `name` (compared without letter case), or nullptr.
const char* attribute(const XML_Char** attributes, std::string_view name) {
  for (size_t i = 0; attributes[i] != nullptr; i += 2)
    if (lower_case(local_name(attributes[i])) == lower_case(name)) return attributes[i + 1];
  return nullptr;
}

std::string trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(" \t\r\n") + 1 - begin));
}

// What the text of a whole number (an attribute's value, or an element's text) holds.
enum class Whole { kAbsent, kNone, kTooLarge, kRead };

Whole whole_number(const char* text, long long* value) {
  if (text == nullptr) return Whole::kAbsent;
  const std::string number = trimmed(text);
  if (dictionary_units(number, 0, value)) return Whole::kRead;
  // Digits, and zeros after a point, that are too many for dictionary_units to hold.
  const size_t begin = number.starts_with('+') || number.starts_with('-') ? 1 : 0;
  const size_t point = std::min(number.find('.', begin), number.size());
  const std::string_view digits = std::string_view(number).substr(begin, point - begin);
  const std::string_view fraction =
      std::string_view(number).substr(std::min(point + 1, number.size()));
  const bool too_large = !digits.empty() &&
                         digits.find_first_not_of("0123456789") == std::string_view::npos &&
                         fraction.find_first_not_of('0') == std::string_view::npos;
  return too_large ? Whole::kTooLarge : Whole::kNone;
}

struct Category {
  std::string value, label;
  bool missing = false;
  long line = 0;
};

// An invalrng's item (one value, `low`) or range (`low` to `high`), and its line.
struct Invalid {
  std::string low, high;
  bool range = false;
  long line = 0;
};

struct Ddi {
  XML_Parser parser = nullptr;
  std::string_view name;
  Dictionary* d = nullptr;
  std::vector<std::string> path;  // the local names of the open elements
  std::string text;               // of the element being collected
  bool collecting = false;
  // The var being read.
  bool in_var = false, var_skipped = false, var_located = false, var_string = false;
  DictionaryVariable var;
  long var_line = 0;
  std::vector<Category> categories;
  std::vector<Invalid> invalid;
  Category category;
  int files = 0;
  // A hierarchical file: the variable of the record type (lower case), whether its var was
  // met, and the types of the var being read.
  std::string record_field;
  bool record_field_found = false;
  uint32_t types_of_var = kEveryRecordType;
  // The first fault, raised once the parser has stopped.
  bool failed = false;
  FatalError fault{"", ""};

  long line() const { return static_cast<long>(XML_GetCurrentLineNumber(parser)); }
  ParameterLine where(long number) const { return {name, number}; }
  void stop(FatalError error) {
    if (failed) return;
    failed = true;
    fault = std::move(error);
    XML_StopParser(parser, XML_FALSE);
  }
  void bad(std::string_view what) { stop(bad_dictionary(where(line()), "DDI codebook", what)); }
  void unsupported(std::string_view what) {
    stop(unsupported_in_dictionary(where(line()), "DDI codebook", what));
  }

  bool under(std::string_view parent) const {
    return path.size() >= 2 && path[path.size() - 2] == parent;
  }

  void start(std::string_view element, const XML_Char** attributes) {
    if (path.empty() && element != "codeBook")
      return bad("the document is a " + std::string(element) + ", not a codeBook");
    path.emplace_back(element);
    if (element == "fileDscr" && ++files > 1)
      return unsupported("a second fileDscr (more than one data file)");
    if (element == "fileStrc") {
      const char* type = attribute(attributes, "type");
      if (type != nullptr && lower_case(type) == "hierarchical") {
        d->hierarchical = true;
        d->hierarchy_line = line();
      } else if (type != nullptr && lower_case(type) != "rectangular") {
        return unsupported("fileStrc type=\"" + std::string(type) +
                           "\" (records of several kinds)");
      }
    }
    if (element == "recGrp" && under("fileStrc") && d->hierarchical)
      return record_group(attributes);
    if (element == "fileName" && under("fileTxt") && d->data_file.empty()) {
      collecting = true;
      text.clear();
      d->data_file_line = line();
    }
    if (element == "recPrCas" || (element == "catValu" && in_var) ||
        (element == "labl" && under("catgry"))) {
      collecting = true;
      text.clear();
    }
    if (element == "var" && under("dataDscr")) return start_var(attributes);
    if (!in_var) return;
    if (element == "location") return location(attributes);
    if (element == "varFormat") {
      const char* type = attribute(attributes, "type");
      var_string = type != nullptr && lower_case(type) == "character";
    }
    if (element == "catgry") {
      category = {};
      category.line = line();
      const char* missing = attribute(attributes, "missing");
      category.missing = missing != nullptr && lower_case(missing) == "y";
    }
    if (element == "item" && under("invalrng")) {
      const char* value = attribute(attributes, "VALUE");
      if (value != nullptr) invalid.push_back({trimmed(value), trimmed(value), false, line()});
    }
    if (element == "range" && under("invalrng")) {
      const char* min = attribute(attributes, "min");
      const char* max = attribute(attributes, "max");
      if (min == nullptr || max == nullptr)
        return unsupported("an invalrng range without both min and max (an open range)");
      invalid.push_back({trimmed(min), trimmed(max), true, line()});
    }
  }

  // A record type of a hierarchical file: its code, and the variable whose field holds it.
  void record_group(const XML_Char** attributes) {
    const char* type = attribute(attributes, "rectype");
    const char* field = attribute(attributes, "recidvar");
    if (type == nullptr || trimmed(type).empty()) return bad("a recGrp without a rectype");
    if (field == nullptr || trimmed(field).empty())
      return bad("recGrp " + trimmed(type) + ": no recidvar (the variable of the record type)");
    if (!record_field.empty() && lower_case(trimmed(field)) != record_field)
      return unsupported("recGrp " + trimmed(type) + ": a second recidvar " + trimmed(field));
    record_field = lower_case(trimmed(field));
    std::vector<RecordType>& types = d->record_types.types;
    for (const RecordType& known : types)
      if (known.code == trimmed(type)) return bad("recGrp " + trimmed(type) + " is given twice");
    if (types.size() == static_cast<size_t>(kMaxRecordTypes))
      return unsupported("more than " + std::to_string(kMaxRecordTypes) + " record types");
    types.push_back({trimmed(type), 0, 1});
  }

  // The record types a var's rectype names: every type when it names none.
  uint32_t var_types(const XML_Char** attributes) {
    const char* names = attribute(attributes, "rectype");
    if (!d->hierarchical || names == nullptr || trimmed(names).empty()) return kEveryRecordType;
    uint32_t mask = 0;
    const std::string list = trimmed(names);
    for (size_t at = 0; at < list.size();) {
      const size_t end = std::min(list.find_first_of(" \t\r\n", at), list.size());
      const std::string code = list.substr(at, end - at);
      at = list.find_first_not_of(" \t\r\n", end);
      if (at == std::string::npos) at = list.size();
      const std::vector<RecordType>& types = d->record_types.types;
      size_t t = 0;
      while (t < types.size() && types[t].code != code) ++t;
      if (t == types.size()) {
        bad("var " + var.name + ": rectype " + code + " is no recGrp of the fileStrc");
        return 0;
      }
      mask |= uint32_t{1} << t;
    }
    return mask;
  }

  void start_var(const XML_Char** attributes) {
    in_var = true;
    var_skipped = var_located = var_string = false;
    var = {};
    var_line = line();
    categories.clear();
    invalid.clear();
    const char* var_name = attribute(attributes, "name");
    if (var_name == nullptr) return bad("a var without a name");
    var.name = trimmed(var_name);
    types_of_var = var_types(attributes);
    if (failed) return;
    long long decimals = 0;
    const char* dcml = attribute(attributes, "dcml");
    if (dcml != nullptr &&
        (whole_number(dcml, &decimals) != Whole::kRead || decimals > kMaxImpliedDecimals))
      return bad("var " + var.name + ": dcml=\"" + dcml + "\" is not 0 to " +
                 std::to_string(kMaxImpliedDecimals));
    var.decimals = static_cast<int>(decimals);
  }

  // The whole number of the location's attribute `attribute_name`: kAbsent or kRead, or else a
  // fault raised here, saying that its value is no number or too large.
  Whole location_number(const XML_Char** attributes, std::string_view attribute_name,
                        long long* value) {
    const char* value_text = attribute(attributes, attribute_name);
    const Whole read = whole_number(value_text, value);
    if (read == Whole::kNone || read == Whole::kTooLarge)
      bad("var " + var.name + ": " + std::string(attribute_name) + "=\"" + value_text + "\" is " +
          (read == Whole::kNone ? "no number" : "too large"));
    return read;
  }

  void location(const XML_Char** attributes) {
    long long first = 0, last = 0, width = 0, segment = 1;
    const Whole record = location_number(attributes, "RecSegNo", &segment);
    if (failed) return;
    if (record == Whole::kRead && segment != 1)
      return unsupported("var " + var.name + " in record segment " + std::to_string(segment) +
                         " (more than one record per case)");
    const Whole start = location_number(attributes, "StartPos", &first);
    const Whole end = location_number(attributes, "EndPos", &last);
    const Whole wide =
        end == Whole::kAbsent ? location_number(attributes, "width", &width) : Whole::kAbsent;
    if (failed) return;
    if (start == Whole::kAbsent) return bad("var " + var.name + ": a location without a StartPos");
    if (end == Whole::kAbsent) {
      if (wide == Whole::kAbsent)
        return bad("var " + var.name + ": a location without an EndPos or width");
      last = first + width - 1;
    }
    var.first_column = static_cast<int>(std::clamp<long long>(first - 1, -1, kMaxColumn));
    var.last_column = static_cast<int>(std::clamp<long long>(last - 1, -1, kMaxColumn));
    var_located = true;
  }

  void end(std::string_view element) {
    if (collecting && (element == "fileName" || element == "recPrCas" || element == "catValu" ||
                       element == "labl")) {
      collecting = false;
      if (element == "fileName" && d->data_file.empty()) d->data_file = trimmed(text);
      if (element == "recPrCas") {
        long long records = 0;
        const Whole read = whole_number(text.c_str(), &records);
        if (read == Whole::kTooLarge) return bad("recPrCas " + trimmed(text) + " is too large");
        if (read == Whole::kRead && records != 1)
          return unsupported("recPrCas " + std::to_string(records) +
                             " (more than one record per case)");
      }
      if (element == "catValu") category.value = trimmed(text);
      if (element == "labl" && category.label.empty()) category.label = clean_label(text);
    }
    if (element == "catgry" && in_var) categories.push_back(category);
    if (element == "var" && in_var) end_var();
    if (!path.empty()) path.pop_back();
  }

  void end_var() {
    in_var = false;
    const std::string shown = lower_case(var.name);
    if (d->hierarchical && shown == record_field && var_located && !record_field_found) {
      if (var.first_column < 0 || var.last_column < var.first_column ||
          var.last_column >= kMaxColumn)
        throw bad_dictionary(where(var_line), "DDI codebook",
                             "var " + shown + ": columns " + std::to_string(var.first_column + 1) +
                                 "-" + std::to_string(var.last_column + 1) + " are not 1 to " +
                                 std::to_string(kMaxColumn) + ", first to last");
      record_field_found = true;
      d->record_types.first_column = var.first_column;
      d->record_types.last_column = var.last_column;
      d->record_types.string_codes = var_string;
    }
    if (!var_located || var_string) {
      d->skipped.push_back("DDI codebook line " + std::to_string(var_line) + ": " +
                           (var_string ? "string variable " : "variable without a location ") +
                           shown);
      return;
    }
    const int v = add_dictionary_variable(var, where(var_line), d);
    if (v < 0) return;
    d->variable_types.push_back(types_of_var);
    const int decimals = d->variables[v].decimals;
    const auto too_large = [&](const std::string& value, long line) {
      if (dictionary_units_too_large(value, decimals))
        throw bad_dictionary(where(line), "DDI codebook",
                             "var " + shown + ": the value " + value + " is too large");
    };
    for (const Category& c : categories) {
      int64_t code = 0;
      if (!dictionary_code(c.value, decimals, &code)) {
        too_large(c.value, c.line);
        d->skipped.push_back("DDI codebook line " + std::to_string(c.line) + ": the category " +
                             c.value + " of " + shown + ", which no field code holds");
        continue;
      }
      if (!c.label.empty()) d->labels.push_back({v, code, c.label});
      if (c.missing) d->missing.push_back({v, code, {}});
    }
    // A value that no field code holds can never be missing, and is skipped as such a category
    // is; but a range whose bounds are not field codes may still hold some, which would be
    // counted if it were skipped.
    for (const Invalid& entry : invalid) {
      const std::string& low = entry.low;
      const std::string& high = entry.high;
      long long from = 0, to = 0;
      if (!dictionary_units(low, decimals, &from) || !dictionary_units(high, decimals, &to)) {
        too_large(low, entry.line);
        too_large(high, entry.line);
        if (entry.range)
          throw unsupported_in_dictionary(
              where(entry.line), "DDI codebook",
              "var " + shown + ": the invalid range " + low + " to " + high +
                  ", whose bounds are not codes of its field (whole numbers of its units)");
        d->skipped.push_back("DDI codebook line " + std::to_string(entry.line) +
                             ": the invalid value " + low + " of " + shown +
                             ", which no field code holds");
        continue;
      }
      if (to < from)
        throw bad_dictionary(where(entry.line), "DDI codebook",
                             "var " + shown + ": the invalid range " + low + " to " + high +
                                 " has its min above its max");
      if (to - from + 1 > kMaxRangeCodes)
        return unsupported("var " + shown + ": the invalid range " + low + " to " + high + " of " +
                           std::to_string(to - from + 1) + " codes (at most " +
                           std::to_string(kMaxRangeCodes) + ")");
      for (long long u = from; u <= to; ++u) d->missing.push_back({v, u, {}});
    }
  }
};

void XMLCALL on_start(void* data, const XML_Char* element, const XML_Char** attributes) {
  Ddi* ddi = static_cast<Ddi*>(data);
  if (ddi->failed) return;
  try {
    ddi->start(local_name(element), attributes);
  } catch (const FatalError& error) {
    ddi->stop(error);
  }
}

void XMLCALL on_end(void* data, const XML_Char* element) {
  Ddi* ddi = static_cast<Ddi*>(data);
  if (ddi->failed) return;
  try {
    ddi->end(local_name(element));
  } catch (const FatalError& error) {
    ddi->stop(error);
  }
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  Ddi* ddi = static_cast<Ddi*>(data);
  if (!ddi->collecting || ddi->text.size() >= kMaxText) return;
  ddi->text.append(text, std::min(static_cast<size_t>(length), kMaxText - ddi->text.size()));
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Ddi*>(data)->bad("a document type declaration (DOCTYPE) is not read");
}

void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Ddi*>(data)->bad("an entity declaration is not read");
}

// The record types of a hierarchical codebook, once it is read: at least one, with the field
// of their codes located, and numbers for codes of a numeric field.
void finish_record_types(const Ddi& ddi, Dictionary* d) {
  const ParameterLine at{ddi.name, d->hierarchy_line};
  if (d->record_types.types.empty())
    throw bad_dictionary(at, "DDI codebook", "a hierarchical fileStrc without a recGrp");
  if (!ddi.record_field_found)
    throw bad_dictionary(at, "DDI codebook",
                         "the record type's variable " + ddi.record_field + " has no location");
  if (d->record_types.string_codes) return;
  for (RecordType& type : d->record_types.types) {
    long long number = 0;
    if (!dictionary_units(type.code, 0, &number))
      throw bad_dictionary(at, "DDI codebook",
                           "recGrp " + type.code + ": the record type's variable " +
                               ddi.record_field + " is numeric, and " + type.code +
                               " is no number");
    type.number = number;
  }
}

}  // namespace

Dictionary read_ddi_dictionary(std::string_view text, std::string_view name) {
  Dictionary d;
  d.format = DictionaryFormat::kDdi;
  // expat reads UTF-16 by its byte-order mark or its first '<', but no UTF-32.
  const TextEncoding encoding = text_encoding(text);
  if (encoding == TextEncoding::kUtf32Le || encoding == TextEncoding::kUtf32Be)
    throw bad_dictionary(
        {name, 1}, "DDI codebook",
        std::string(encoding_name(encoding)) + " text is not read: convert it to UTF-8 or UTF-16");
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) throw cannot_allocate();
  Ddi ddi;
  ddi.parser = parser;
  ddi.name = name;
  ddi.d = &d;
  XML_SetUserData(parser, &ddi);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  XML_SetStartDoctypeDeclHandler(parser, on_doctype);
  XML_SetEntityDeclHandler(parser, on_entity);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, 10.0f);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, 1u << 20);
  // One call with the whole text: expat takes an int length, so a larger text goes in pieces.
  XML_Status status = XML_STATUS_OK;
  size_t at = 0;
  do {
    const size_t piece = std::min(text.size() - at, size_t{1} << 30);
    const bool last = at + piece == text.size();
    status = XML_Parse(parser, text.data() + at, static_cast<int>(piece), last);
    at += piece;
  } while (status == XML_STATUS_OK && at < text.size());
  if (ddi.failed) {
    XML_ParserFree(parser);
    throw ddi.fault;
  }
  if (status != XML_STATUS_OK) {
    const std::string what =
        std::string("malformed XML: ") + XML_ErrorString(XML_GetErrorCode(parser));
    const long line = static_cast<long>(XML_GetCurrentLineNumber(parser));
    XML_ParserFree(parser);
    throw bad_dictionary({name, line}, "DDI codebook", what);
  }
  XML_ParserFree(parser);
  if (d.hierarchical) finish_record_types(ddi, &d);
  return d;
}

}  // namespace keldo
