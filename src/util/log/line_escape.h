// How a log line shows text that could break it or pass for something else: control characters
// (C0, DEL and the C1 range, whose NEXT LINE ends a line and whose CSI starts a terminal's escape
// sequence), the line and paragraph separators, and bytes that are not UTF-8. The logger escapes
// every message with it; escape_for_log() (util/text) also doubles a peer text's backslashes.
// Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace nv {

// True when append_line_escaped() would change `text`, backslashes aside.
bool needs_line_escape(std::string_view text);

// Appends `text` with LF, CR and TAB as \n, \r and \t, the other C0 controls and DEL as \xNN,
// each byte of an ill-formed UTF-8 sequence as \xNN (upper-case hex), and the C1 controls and
// U+2028, U+2029 as \u{..} (the code point in lower-case hex, as error debug texts write them).
// Backslashes are doubled when `double_backslashes`, so that an escape cannot be forged.
void append_line_escaped(std::string& out, std::string_view text, bool double_backslashes);

}  // namespace nv
