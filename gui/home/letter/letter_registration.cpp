#include "home/letter/letter_registration.h"

#include "home/letter/letter_new_dialog.h"
#include "home/letter/letter_page.h"
#include "home/model/home_parts.h"
#include "tools/log.h"

namespace cvgui {

void registerLetterScreens()
{
    HomePageParts::setLetterPaneFactory(
        [](const HomeContext&, QWidget* parent) -> LetterPane* { return new LetterPage(parent); });
    HomePageParts::setLetterEditorOpener([](const HomeContext& context, const std::optional<Letter>& draft) {
        QWidget* window = context.mainWindow;
        if (!window) {
            Log::getByClassName(QStringLiteral("LetterNewDialog"))
                .error(QStringLiteral("No window to open the letter editor over"));
            return;
        }
        LetterNewDialog::openEditor(window, draft, {});
    });
}

} // namespace cvgui
