// Add-on names, and text from outside made fit to show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace managerd {

// 1 to 64 characters of [A-Za-z0-9._+-], starting with neither '.' nor '-'.
bool valid_name (std::string_view name);

// @text made fit to show on a terminal or in a reply, as escape::append()
// quotes it: valid UTF-8, with control characters, invisible ones, line and
// paragraph separators, quotes and backslashes escaped, and cut once the
// result reaches @limit bytes (give or take one escape); @cut tells whether
// it was. The work is bounded by @limit, not by the length of @text, beyond
// one pass to find its end.
std::string printable (const char *text, std::size_t limit, bool &cut);

// Text taken from a caller, fit to be echoed in a message: printable, at
// most about 40 bytes, and quoted so that spaces and the empty string show.
std::string echo (const char *input);

// A problem found in a file, fit for a start-up message: GKeyFile quotes the
// offending line whole, and a damaged file may hold anything.
std::string clip (const std::string &problem);

// "invalid add-on name: \"...\"\n"
std::string invalid_name_message (const char *name);

} // namespace managerd
