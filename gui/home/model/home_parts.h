// Extension points of the home page: the sidebar and the page of each kind
// are made by factories that their folders register at start-up, so the home
// page does not depend on the screens it shows.
#pragma once

#include <QWidget>

#include <QStringList>

#include <functional>
#include <optional>

#include "api/letter.h"
#include "home/model/home_page_model.h"
#include "home/model/route.h"

namespace cvgui {

// What the home page hands to the controls inside it.
struct HomeContext {
    HomePageModel* pageModel = nullptr;
    ChangeWindow changeWindow;
    QWidget* mainWindow = nullptr; // parent of dialog windows
};

// The sidebar as the home page sees it: its width limits follow `expanded`.
class HomeSidebar : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual bool expanded() const = 0;

signals:
    void expandedChanged(bool expanded);
};

// The reading pane beside the letters list: shows the active letter (or none)
// with the search terms highlighted.
class LetterPane : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void showLetter(const std::optional<Letter>& letter, const std::shared_ptr<ItemHandlers>& handlers,
                            const QStringList& searchTerms) = 0;
};

using SidebarFactory = std::function<HomeSidebar*(const HomeContext&, QWidget* parent)>;
using HomePageFactory = std::function<QWidget*(const HomeContext&, QWidget* parent)>;
using LetterPaneFactory = std::function<LetterPane*(const HomeContext&, QWidget* parent)>;
// Opens the new-letter editor: empty for a new letter, else the stored draft.
using LetterEditorOpener = std::function<void(const HomeContext&, const std::optional<Letter>& draft)>;
// Opens a stored letter (not a draft) in the letter dialog.
using LetterDialogOpener = std::function<void(const HomeContext&, const Letter& letter)>;
// Shows the letter menu at a global position: the one-letter menu for one
// letter, the several-letters menu for more (in selection order).
using LetterMenuOpener = std::function<void(const HomeContext&, const QList<Letter>& letters,
                                            const std::shared_ptr<ItemHandlers>& handlers, const QPoint& globalPos)>;

class HomePageParts {
public:
    static void setSidebarFactory(SidebarFactory factory);
    static void setPageFactory(HomePageKind kind, HomePageFactory factory);
    static void setLetterPaneFactory(LetterPaneFactory factory);
    static void setLetterEditorOpener(LetterEditorOpener opener);
    static void setLetterDialogOpener(LetterDialogOpener opener);
    static void setLetterMenuOpener(LetterMenuOpener opener);
    static void clear();

    // Empty when nothing is registered; the home page then shows its own stand-in.
    static SidebarFactory sidebarFactory();
    static HomePageFactory pageFactory(HomePageKind kind);
    static LetterPaneFactory letterPaneFactory();
    static LetterEditorOpener letterEditorOpener();
    static LetterDialogOpener letterDialogOpener();
    static LetterMenuOpener letterMenuOpener();
};

} // namespace cvgui
