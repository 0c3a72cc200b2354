// The one error type of the program. A fatal condition is thrown where it is found, carrying
// its whole message byte for byte (leading line feed included); only main prints it and picks
// the exit status. Each message has one builder here.
#ifndef KELDO_FATAL_H_
#define KELDO_FATAL_H_

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "text.h"

namespace keldo {

struct FatalError : std::exception {
  explicit FatalError(std::string text) : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

inline FatalError cannot_allocate() {
  return FatalError("\ncannot allocate required memory -- aborting\n");
}
// `name` is shown in upper case.
inline FatalError cannot_open(std::string_view name) {
  std::string message = "\nCANNOT OPEN ";
  message.append(upper_case(name)).append(" -- KELDO ABORTING\n");
  return FatalError(std::move(message));
}
// `name` is shown as given (already lower case).
inline FatalError invalid_variable_name(std::string_view name) {
  std::string message = "\n";
  message.append(name).append(" is an invalid variable name -- aborting\n");
  return FatalError(std::move(message));
}
inline FatalError too_many_missing_values() {
  return FatalError("\nTOO MANY MISSING VALUES - STOREAGE EXCEEDED\n");
}
// `line_number` is the 1-based physical line; `text` the line as the reader sees it.
inline FatalError bad_parameter_line(long line_number, std::string_view text) {
  std::string message = "\nBAD PARAMETER LINE ";
  message.append(std::to_string(line_number)).append(": ").append(text);
  message.append(" -- KELDO ABORTING\n");
  return FatalError(std::move(message));
}
// `parameter_file` is shown in upper case.
inline FatalError no_data_file(std::string_view parameter_file) {
  std::string message = "\nNO DATA FILE NAMED IN ";
  message.append(upper_case(parameter_file)).append(" -- KELDO ABORTING\n");
  return FatalError(std::move(message));
}
inline FatalError cannot_write_output() {
  return FatalError("\nCANNOT WRITE OUTPUT -- KELDO ABORTING\n");
}

}  // namespace keldo

#endif  // KELDO_FATAL_H_
