// Text from outside the program (an update server, a file, a device) made safe to show on a
// terminal: nothing in it can move the cursor, clear the screen, set the window title or
// reach the clipboard.
#pragma once

#include <string>
#include <string_view>

// Every control character (C0, DEL and C1, raw or encoded as UTF-8, and the line and paragraph
// separators U+2028, U+2029) and every byte that is not part of well-formed UTF-8 becomes '?';
// well-formed UTF-8 text stays as it is. keep_layout
// keeps line feeds and tabs, for whole messages whose lines the program itself laid out.
std::string SafeText(std::string_view text, bool keep_layout = false);
