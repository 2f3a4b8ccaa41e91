// The C run time's text mode, as the log is read.
#pragma once

#include <cstddef>

// Text mode's reading of bytes, in place: each CR LF pair becomes LF, a lone CR stays, and
// the text ends before the first Ctrl-Z. Returns the length of the text.
std::size_t FoldTextMode(char* bytes, std::size_t count);
