// Registers the reading pane and the letter editor with the home page.
#pragma once

namespace cvgui {

void registerLetterScreens();

} // namespace cvgui
