// Splitting of a raw Windows command line into arguments, in its bytes or in
// the UTF-16 code units that Windows keeps it in, by the same rules:
//
//  - any byte or code unit of value 0x20 or less separates arguments;
//  - a double quote opens a run that lasts to the next double quote or to the
//    end of the line; separators inside it belong to the argument, and the
//    quotes themselves are dropped (a"b c"d is the one argument ab cd); there
//    is no escape character;
//  - two double quotes at the very start of an argument are skipped, so an
//    empty quoted argument is no argument at all;
//  - arguments are counted up to the first one that comes out empty.
#ifndef TALVOR_COMMON_COMMAND_LINE_H_
#define TALVOR_COMMON_COMMAND_LINE_H_

#include <string>
#include <string_view>
#include <vector>

namespace talvor {

// The arguments of `commandLine`, without its first token (the program's own
// name).
std::vector<std::string> splitCommandLine(std::string_view commandLine);
std::vector<std::u16string> splitCommandLine(std::u16string_view commandLine);

}  // namespace talvor

#endif  // TALVOR_COMMON_COMMAND_LINE_H_
