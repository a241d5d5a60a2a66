// What the executable prints, as the end-to-end tests expect it: the error
// report with its code address masked, and the module name it carries.
#ifndef TALVOR_TESTS_SUPPORT_TRANSCRIPT_H_
#define TALVOR_TESTS_SUPPORT_TRANSCRIPT_H_

#include <string>
#include <vector>

namespace talvor::test {

// The executable's file name as the report shows it.
#ifdef _WIN32
inline const std::string kModule = "talvor2bmp.exe";
#else
inline const std::string kModule = "talvor2bmp";
#endif

// `out` with the report's code address, which depends on the build, replaced
// by the mark ADDRESS.
std::string maskAddress(const std::string& out);

// The report for an error of `kind` with `message` (its final "." included),
// with the address masked.
std::string report(const std::string& kind, const std::string& message);

// The names in `folder`, sorted.
std::vector<std::string> sortedNamesIn(const std::string& folder);

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_TRANSCRIPT_H_
