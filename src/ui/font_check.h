// The check of a font file's bytes before Dear ImGui's TrueType reader sees them. That
// reader trusts every offset in a file: a file cut short or overwritten would make it read
// past the data and end the program before the player could send anything.
#pragma once

#include <cstddef>

// No TrueType font that can draw the window's texts is smaller; none in use is larger.
constexpr std::size_t kMinFontBytes = 1024;
constexpr std::size_t kMaxFontBytes = 64u << 20;

// True when the bytes are a single TrueType-outline font within the size bounds on which
// every read that Dear ImGui's reader can make, for any character, stays inside the bytes;
// which passes that reader's own font-info check; and which maps every character of the
// texts (all but blanks with an outline).
bool IsUsableFont(const unsigned char* data, std::size_t size, const char* const* texts,
                  std::size_t textCount);
