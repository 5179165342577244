// Every page of the program registered with the routes and the home page:
// what main runs before the first window, and what tests of the whole program
// run too.
#pragma once

namespace cvgui {

void registerProgramPages();

} // namespace cvgui
