// The batch driver: banner, usage line, the loop over the matching files, and
// the report that ends a run when an error escapes. It owns the console: it
// prints every line, the conversions below it print nothing.
#ifndef TALVOR_DRIVER_DRIVER_H_
#define TALVOR_DRIVER_DRIVER_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "common/errors.h"
#include "convert/convert.h"
#include "platform/file_system.h"

namespace talvor {

inline constexpr char kStatusOk[] = "  - Ok";
inline constexpr char kStatusWrongFormat[] = "  - Wrong format";
inline constexpr char kStatusUpToDate[] = "  - Up to date";

// The banner line: the title and the credit.
std::string bannerText();

// The text that ends a file's console line: "  - Ok" or "  - Wrong format".
std::string_view statusText(ConversionResult result);

// How a run goes, as its options choose.
struct RunSettings {
  unsigned workers = 1;
  bool quiet = false;  // no banner, and no line for a file that converts or is of the wrong format
  // A file that fails ends its own line with "  - Failed: <kind>: <message>",
  // and the run goes on; a line at the end counts them.
  bool keepGoing = false;
  // An output that is up to date is left as it is, its line ending in
  // "  - Up to date"; each output written takes its input's time.
  bool update = false;
  // Bytes that the conversions under way and the data that outputs hold
  // until their turn may take at once (MemoryBudget).
  std::uint64_t memoryLimit = MemoryBudget::kRunLimit;
  // A file and its image bigger than this together are converted streamed
  // (RunResources::wholeLimit).
  std::uint64_t wholeLimit = kWholeLimit;
};

// Runs the conversion for `args` (the pattern and the output directory;
// further arguments are ignored) over `files`, which every call on files
// and folders goes through (a Run, after the banner). The number of workers
// changes nothing but the speed.
// Errors escape to the caller; false where files failed and the run went
// on past them (keepGoing).
bool runConversion(const std::vector<std::string>& args, Console& console,
                   const RunSettings& settings, platform::FileSystem& files);

// The top-level report for an error that ended the run, without its final
// CR LF: "Exception <kind> in module <module> at <address>.\n<message>",
// with a "." added when the message is not empty and lacks one.
std::string formatErrorReport(std::string_view kind, std::string_view module, std::uint32_t address,
                              std::string_view message);

// The program: returns the exit status (0 after a normal run, 1 after an
// error ended it, 2 for an unknown option or a bad value, which converts
// nothing).
int runMain(int argc, char** argv);

}  // namespace talvor

#endif  // TALVOR_DRIVER_DRIVER_H_
