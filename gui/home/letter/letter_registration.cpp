/*
 * Connects the letter screens to the hooks of LetterActions and HomePageParts. One call to
 * registerLetterScreens hands over five callbacks, and no screen is built until one of them is
 * invoked. The callbacks capture nothing: each works from the context, letters and handlers passed
 * to it.
 */
#include "home/letter/letter_registration.h"

#include "home/letter/letter_new_dialog.h"
#include "home/letter/letter_page.h"
#include "home/letter/letter_view_actions.h"
#include "home/letter_actions/letter_dialog.h"
#include "home/letter_actions/letter_actions.h"
#include "home/model/home_parts.h"
#include "home/sidebar/user_item_model.h"
#include "tools/log.h"

namespace cvgui {

void registerLetterScreens()
{
    // Moving letters chooses the folder in the sidebar's folder dialog.
    LetterActions::setDefaultMoveDialog([](QWidget* context, const MoveLettersRequest& request,
                                           std::function<void(const QString&)> done) {
        // The model lives on the stack for this one move, so its result must be taken before the
        // callback returns.
        UserItemModel model(request.itemHandlers);
        const MoveMode mode = request.isMoveSingleItem ? MoveMode::OneLetter : MoveMode::SelectedLetters;
        const std::optional<QString> message =
            model.moveItemViaDialogWindow(context, request.letterIds, request.folderType, mode, request.subjectName);
        // A missing message reaches done as an empty string, so the receiver cannot tell the two
        // apart.
        if (done) done(message.value_or(QString()));
    });
    HomePageParts::setLetterPaneFactory(
        [](const HomeContext&, QWidget* parent) -> LetterPane* { return new LetterPage(parent); });
    HomePageParts::setLetterEditorOpener([](const HomeContext& context, const std::optional<Letter>& draft) {
        // The editor needs a window to open over; without one the request is logged and dropped.
        QWidget* window = context.mainWindow;
        if (!window) {
            Log::getByClassName(QStringLiteral("LetterNewDialog"))
                .error(QStringLiteral("No window to open the letter editor over"));
            return;
        }
        LetterNewDialog::openEditor(window, draft, {});
    });
    // A stored letter opened from the list: its own window.
    HomePageParts::setLetterDialogOpener([](const HomeContext& context, const Letter& letter) {
        if (!context.mainWindow) return;
        auto* dialog = new LetterDialog(context.mainWindow, letter, actionsContextOf(context.mainWindow));
        dialog->showDialog();
    });
    // The list's context menu: one letter's menu, or the menu of several selected letters.
    HomePageParts::setLetterMenuOpener([](const HomeContext& context, const QList<Letter>& letters,
                                          const std::shared_ptr<ItemHandlers>& handlers, const QPoint& globalPos) {
        QWidget* window = context.mainWindow;
        // An empty selection must leave here, since first() below requires at least one letter.
        if (!window || letters.isEmpty()) return;
        if (letters.size() == 1) {
            // The actions object is held by a shared_ptr, so whoever keeps a copy keeps it alive
            // after this callback has returned.
            LetterMenu::showPopup(
                letters.first(),
                std::make_shared<LetterViewActions>(letters.first(), handlers, actionsContextOf(window)), window,
                globalPos);
            return;
        }
        LettersMenu::showPopup(std::make_shared<LettersActions>(letters, handlers, actionsContextOf(window)), window,
                               globalPos);
    });
}

} // namespace cvgui
