// Lines that do not fit the window's width, broken at word boundaries. Whatever font the
// player's machine ends up with, no text runs past the window's right edge.
#pragma once

#include <string>

#include <imgui.h>

// The text with a line feed put in before each word that would end past width (in pixels,
// measured with the font at size as Dear ImGui measures text); blanks that would end past it
// are a break as well. The blanks at a break are dropped; blanks that begin a line of the
// text are kept as far as they fit. A word wider than width on its own is cut between two
// characters. A text whose lines all fit comes back unchanged.
std::string WrapText(ImFont* font, float size, const char* text, float width);
