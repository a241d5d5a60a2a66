// UTF-16 text, as Windows hands it over (the command line, file names, the
// module's path), in the program's 8-bit strings, and back.
//
// The 8-bit form is WTF-8: valid UTF-16 becomes plain UTF-8, and a surrogate
// code unit without its partner (a Windows file name may hold one) becomes
// the three bytes that UTF-8 would give its code point, so that every UTF-16
// string converts to 8 bits and back unchanged. No byte of a multi-byte
// sequence is below 0x80, so "\", ":", "/" and "." are always characters of
// their own and the path rules work on these strings character by character.
#ifndef TALVOR_COMMON_UTF16_H_
#define TALVOR_COMMON_UTF16_H_

#include <string>
#include <string_view>

namespace talvor {

// The WTF-8 form of `text`.
std::string toWtf8(std::u16string_view text);

// The UTF-16 that `text` stands for. The three-byte forms of a high and a
// low surrogate in a row, which joining two strings can give, are that pair.
// A byte that starts no WTF-8 sequence (the program never makes one) stands
// for U+FFFD, so that the conversion cannot fail.
std::u16string toUtf16(std::string_view text);

}  // namespace talvor

#endif  // TALVOR_COMMON_UTF16_H_
