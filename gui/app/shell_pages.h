// The pages of the application shell: the home page, the restriction page,
// and the about and address-book pages inside the home page.
#pragma once

namespace cvgui {

class FileChooser;

// chooser: the about page's save dialog (the standard one when null).
void registerShellPages(FileChooser* chooser = nullptr);

} // namespace cvgui
