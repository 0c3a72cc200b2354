// The text of --help, its formats' lines to be filled in where it says {FORMATS}.
#ifndef KELDO_COMMAND_HELP_H_
#define KELDO_COMMAND_HELP_H_

namespace keldo {

extern const char kHelpTemplate[];

}  // namespace keldo

#endif  // KELDO_COMMAND_HELP_H_
