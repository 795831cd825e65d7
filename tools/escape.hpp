// Text from outside made fit to show: the one way addonctl and
// addon-managerd escape what a service, a caller or a file gave them.
//
// A terminal acts on some characters rather than showing them (escape
// sequences retitle or clear it, a backspace or a carriage return writes
// over what came before), bidirectional overrides show text in another
// order than its bytes have it, and invisible characters make one name look
// like another. Each of those is written as an escape a person can read:
//
//   \a \b \t \n \v \f \r \e   BEL, BS, TAB, LF, VT, FF, CR and ESC
//   \u{9B} \u{202E}           any other such character, as its code point
//                             in upper-case hex, in braces so that the
//                             digits after it cannot be read as its own
//   \x{FF}                    a byte that is not part of valid UTF-8
//   \" \\                     the quote and the backslash, in quoted text
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace escape {

// Whether @c is shown escaped: the controls (C0, DEL, C1), the format
// characters (bidirectional embeddings, overrides, isolates and marks,
// zero-width characters), the unassigned code points, and the line and
// paragraph separators.
bool needs_escape (gunichar c);

enum class Layout
{
  text,   // a text of several lines: tab and newline stay as they are
  line,   // one line of a message: tab stays, newline and carriage return become spaces
  quoted, // text between quotes: every control is escaped, and so are '"' and '\'
};

// Appends @text to @out with every character that needs_escape() escaped as
// @layout says, and the bytes that are not UTF-8 as "\x{HH}". Stops before
// a character once @out has grown by @limit bytes or more, so an escape is
// never split and the work is bounded by @limit; returns whether it stopped
// before the end of @text.
bool append (std::string &out, std::string_view text, Layout layout, std::size_t limit = SIZE_MAX);

} // namespace escape
