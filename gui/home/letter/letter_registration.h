// Registers the reading pane and the letter editor with the home page, and
// the sidebar's folder dialog for moving letters.
#pragma once

namespace cvgui {

void registerLetterScreens();

} // namespace cvgui
