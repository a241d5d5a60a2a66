// The command line's options, which come before the two positional
// arguments, GNU style: "-j 4", "-j4", "--jobs=4" or "--jobs 4"; short
// flags may be grouped ("-qj4"); "--" ends the options, so that a pattern
// that begins with "-" is still one; the first argument that is not an
// option ends them too, and whatever follows the second positional one is
// ignored, whatever it looks like.
#ifndef TALVOR_DRIVER_OPTIONS_H_
#define TALVOR_DRIVER_OPTIONS_H_

#include <string>
#include <vector>

namespace talvor {

struct Options {
  unsigned jobs = 0;                    // at most this many workers; 0 for one per processor
  bool keepGoing = false;               // a file that fails is reported, and the run goes on
  bool update = false;                  // an output that is up to date is not converted again
  bool quiet = false;                   // no banner, no line for a file that converts
  bool help = false;                    // the banner, the usage line and the options
  bool version = false;                 // the banner alone
  std::vector<std::string> positional;  // the pattern, the output folder, and what follows
};

// The options of `args` (the program's arguments, without its name), or
// false with a one-line message that names the unknown option or the bad
// value in `error`.
bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

// One line for each option, as the help shows them.
std::vector<std::string> optionsHelp();

}  // namespace talvor

#endif  // TALVOR_DRIVER_OPTIONS_H_
