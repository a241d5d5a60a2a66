#include "driver/options.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

namespace talvor {
namespace {

// One option: its letter, its long name, whether it takes a value, and what
// it sets; the help's line for it.
struct Option {
  char letter;
  std::string_view name;
  std::string_view value;  // the value's name in the help, empty for a flag
  std::string_view help;
  // Sets the option from `value` (empty for a flag); false where the value
  // is not one the option takes.
  bool (*set)(Options& options, std::string_view value);
};

// The most workers a run may be asked for: as many as it would ever take.
constexpr unsigned kMostJobs = 1024;

bool setJobs(Options& options, std::string_view value) {
  unsigned jobs = 0;
  const auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), jobs);
  if (failure != std::errc() || end != value.data() + value.size() || jobs == 0 ||
      jobs > kMostJobs) {
    return false;
  }
  options.jobs = jobs;
  return true;
}

// A flag: sets its member of the options.
template <bool Options::*kFlag>
bool setFlag(Options& options, std::string_view) {
  options.*kFlag = true;
  return true;
}

const Option kOptions[] = {
    {'j', "jobs", "N", "convert at most N files at once (default: one per processor)", setJobs},
    {'k', "keep-going", "", "report a file that fails and go on; exit 1 at the end",
     setFlag<&Options::keepGoing>},
    {'u', "update", "", "leave an output that is up to date as it is", setFlag<&Options::update>},
    {'q', "quiet", "",
     "print no banner, and no line for a file that converts or is of the wrong format",
     setFlag<&Options::quiet>},
    {'h', "help", "", "print this help", setFlag<&Options::help>},
    {'V', "version", "", "print the version", setFlag<&Options::version>},
};

const Option* byLetter(char letter) {
  for (const Option& option : kOptions) {
    if (option.letter == letter) {
      return &option;
    }
  }
  return nullptr;
}

const Option* byName(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.name == name) {
      return &option;
    }
  }
  return nullptr;
}

std::string badValue(std::string_view shown, std::string_view value) {
  return "invalid value '" + std::string(value) + "' for " + std::string(shown);
}

}  // namespace

bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
  std::size_t i = 0;
  // Sets an option that takes a value from the value in its own argument,
  // where there is one, or from the next argument.
  const auto setWithValue = [&](const Option& option, const std::string& shown,
                                std::optional<std::string_view> attached) {
    std::string_view value;
    if (attached) {
      value = *attached;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      error = "option " + shown + " needs a value";
      return false;
    }
    if (!option.set(options, value)) {
      error = badValue(shown, value);
      return false;
    }
    return true;
  };
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      break;  // the pattern ("-" alone is one too)
    }
    if (arg[1] == '-') {
      // --name or --name=value; a value may also be the next argument.
      const std::size_t equals = arg.find('=');
      const std::string_view name =
          arg.substr(2, equals == std::string_view::npos ? arg.npos : equals - 2);
      const Option* option = byName(name);
      if (option == nullptr) {
        error = "unknown option '" + std::string(arg.substr(0, equals)) + "'";
        return false;
      }
      const std::string shown = "--" + std::string(option->name);
      if (option->value.empty()) {
        if (equals != std::string_view::npos) {
          error = "option " + shown + " takes no value";
          return false;
        }
        option->set(options, {});
        continue;
      }
      if (!setWithValue(*option, shown,
                        equals != std::string_view::npos
                            ? std::optional<std::string_view>(arg.substr(equals + 1))
                            : std::nullopt)) {
        return false;
      }
      continue;
    }
    // Short options, grouped; one that takes a value takes the rest of the
    // argument, or the next one.
    for (std::size_t at = 1; at < arg.size(); ++at) {
      const Option* option = byLetter(arg[at]);
      const std::string shown = std::string("-") + arg[at];
      if (option == nullptr) {
        error = "unknown option '" + shown + "'";
        return false;
      }
      if (option->value.empty()) {
        option->set(options, {});
        continue;
      }
      if (!setWithValue(*option, shown,
                        at + 1 < arg.size() ? std::optional<std::string_view>(arg.substr(at + 1))
                                            : std::nullopt)) {
        return false;
      }
      break;
    }
  }
  options.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return true;
}

std::vector<std::string> optionsHelp() {
  std::vector<std::string> lines;
  for (const Option& option : kOptions) {
    std::string line = "  -";
    line += option.letter;
    if (!option.value.empty()) {
      line.append(" ").append(option.value);
    }
    line.append(", --").append(option.name);
    if (!option.value.empty()) {
      line.append("=").append(option.value);
    }
    line.resize(std::max<std::size_t>(line.size() + 2, 22), ' ');
    line += option.help;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace talvor
