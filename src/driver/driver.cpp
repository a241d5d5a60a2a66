#include "driver/driver.h"

#include <cstdio>
#include <new>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "convert/convert.h"
#include "driver/conversion_queue.h"
#include "driver/options.h"
#include "driver/run.h"
#include "platform/platform.h"

// Made by CMake, in the build tree, from common/version.h.in.
#include "common/version.h"

namespace talvor {

std::string bannerText() {
  return std::string("Talvor to BMP. ") + kCredit;
}

std::string_view statusText(ConversionResult result) {
  switch (result) {
    case ConversionResult::kConverted:
      return kStatusOk;
    case ConversionResult::kWrongFormat:
      return kStatusWrongFormat;
    case ConversionResult::kUpToDate:
      return kStatusUpToDate;
  }
  return {};
}

namespace {

constexpr char kUsage[] = "usage filename save_path";
// The exit status of a command line that names an unknown option or gives
// a bad value.
constexpr int kBadOptionStatus = 2;

}  // namespace

bool runConversion(const std::vector<std::string>& args, Console& console,
                   const RunSettings& settings, platform::FileSystem& files) {
  if (!settings.quiet) {
    console.writeLine(bannerText());
  }
  if (args.size() < 2) {
    console.writeLine(kUsage);
    return true;
  }
  const PathStyle& style = platform::pathStyle();
  return Run(args[0], withTrailingSeparator(args[1], style), console, settings, files).go();
}

std::string formatErrorReport(std::string_view kind, std::string_view module, std::uint32_t address,
                              std::string_view message) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(address));
  std::string report = "Exception ";
  report += kind;
  report += " in module ";
  report += module;
  report += " at ";
  report += hex;
  report += ".\n";
  report += message;
  if (!message.empty() && message.back() != '.') {
    report += '.';
  }
  return report;
}

namespace {

// Writes the report for an error that escaped. Output still pending is
// flushed first; when standard output itself is what failed, the report
// goes to standard error instead, so the cause is not lost.
void reportUncaughtError(Console& console, const char* argv0, std::string_view kind,
                         const void* address, std::string_view message) {
  // The message may hold a file name (or the module's name a strange byte).
  const std::string report =
      formatErrorReport(kind, console.shownName(platform::moduleName(argv0)),
                        platform::reportedCodeAddress(address), console.shownName(message)) +
      "\r\n";
  try {
    console.flush();
    console.write(report);
    console.flush();
  } catch (const Exception&) {
    platform::writeStandardError(report.data(), report.size());
  }
}

}  // namespace

int runMain(int argc, char** argv) {
  platform::initializeProcess();
  Console console(&platform::writeStandardOutput, platform::standardOutputIsTerminal(),
                  &platform::writeStandardOutputText);
  // A signal that ends the run writes out what waits for the console.
  struct Watched {
    explicit Watched(Console& console) { platform::writeOutOnSignal(&console.pending()); }
    ~Watched() { platform::writeOutOnSignal(nullptr); }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
  } watched(console);
  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  try {
    Options options;
    std::string error;
    if (!parseOptions(platform::commandLineArguments(argc, argv), options, error)) {
      // Nothing is converted: the message and the usage on standard error.
      const std::string text = console.shownName(platform::moduleName(argv0)) + ": " +
                               console.shownName(error) + "\r\n" + kUsage + "\r\n";
      platform::writeStandardError(text.data(), text.size());
      return kBadOptionStatus;
    }
    if (options.help || options.version) {
      console.writeLine(bannerText());
      if (options.help) {
        console.writeLine(kUsage);
        for (const std::string& line : optionsHelp()) {
          console.writeLine(line);
        }
      }
      console.flush();
      return 0;
    }
    RunSettings settings;
    settings.workers = options.jobs == 0 ? ConversionQueue::workersForThisMachine()
                                         : std::min(options.jobs, ConversionQueue::kMaxWorkers);
    settings.quiet = options.quiet;
    settings.keepGoing = options.keepGoing;
    settings.update = options.update;
    const bool allDone =
        runConversion(options.positional, console, settings, platform::systemFileSystem());
    console.flush();
    return allDone ? 0 : 1;
  } catch (const Exception& e) {
    reportUncaughtError(console, argv0, e.kindName(), e.address(), e.message());
  } catch (const std::bad_alloc&) {
    // The general allocator's own failure, reported as every other
    // allocation that fails.
    const EOutOfMemory e = outOfMemory();
    reportUncaughtError(console, argv0, e.kindName(), e.address(), e.message());
  } catch (const std::exception& e) {
    reportUncaughtError(console, argv0, "Exception", nullptr, e.what());
  }
  return 1;
}

}  // namespace talvor
