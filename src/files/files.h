// The run's files: the inputs it reads and the outputs it saves, with the
// rules that keep a user's files safe, written once over the FileSystem
// interface for every platform: the output folders (folder.h), the record
// of the run's files (output_record.h), an input (input_file.h), an
// output (output_file.h) and how the outputs' volumes keep times
// (stored_times.h).
#ifndef TALVOR_FILES_FILES_H_
#define TALVOR_FILES_FILES_H_

#include "files/folder.h"
#include "files/input_file.h"
#include "files/output_file.h"
#include "files/output_record.h"
#include "files/stored_times.h"

#endif  // TALVOR_FILES_FILES_H_
