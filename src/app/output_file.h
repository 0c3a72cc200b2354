// The report file of -o FILE. A report is written to a temporary file in FILE's directory and
// renamed onto FILE only once all of it was written, flushed and synced: a run that fails, or
// is interrupted, leaves FILE as it was and no temporary file. One OutputFile per run, owned
// by the run that opened it.
#ifndef KELDO_OUTPUT_FILE_H_
#define KELDO_OUTPUT_FILE_H_

#include <cstdio>
#include <string>

namespace keldo {

struct OutputFile {
  std::string name;       // FILE, as given
  std::string temporary;  // the file written, beside FILE; empty when FILE is written itself
  FILE* file = nullptr;   // open for writing until committed or discarded
};

// Opens the temporary file of `name`, with the permissions `name` has or, for a new file,
// those of a new file. A FILE that exists and is not a regular file (a device, a FIFO) cannot
// be replaced: it is opened and written itself. Throws the cannot-open-output-file message.
OutputFile open_output_file(const std::string& name);

// Flushes, syncs and closes the file and renames it onto FILE. Throws FILE's write error
// (after removing the temporary file) when any of that fails.
void commit_output_file(OutputFile* output);

// Closes the file and removes the temporary file; FILE is left as it was.
void discard_output_file(OutputFile* output);

}  // namespace keldo

#endif  // KELDO_OUTPUT_FILE_H_
