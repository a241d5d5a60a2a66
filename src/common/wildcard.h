// Matching of a file name against a pattern with the wildcards "*" (any run
// of bytes, also none) and "?" (any one byte). Every other byte matches only
// itself, case-sensitively.
#ifndef TALVOR_COMMON_WILDCARD_H_
#define TALVOR_COMMON_WILDCARD_H_

#include <string_view>

namespace talvor {

bool wildcardMatch(std::string_view pattern, std::string_view name) noexcept;

}  // namespace talvor

#endif  // TALVOR_COMMON_WILDCARD_H_
