/*
 * Keeps one process-wide set of factories and openers that screens register and the home page
 * later asks for. Each setter replaces what was stored before. The getters return copies, so one
 * fetched earlier still works after clear(), while an empty slot comes back as a function that
 * tests false.
 */
#include "home/model/home_parts.h"

#include <map>

namespace cvgui {
namespace {

struct Registry {
    SidebarFactory sidebar;
    std::map<HomePageKind, HomePageFactory> pages;
    LetterPaneFactory letterPane;
    LetterEditorOpener letterEditor;
    LetterDialogOpener letterDialog;
    LetterMenuOpener letterMenu;
};

Registry& registry()
{
    // Created on the first call, so registration works even from another file's static
    // initialiser.
    static Registry instance;
    return instance;
}

} // namespace

void HomePageParts::setSidebarFactory(SidebarFactory factory)
{
    registry().sidebar = std::move(factory);
}

void HomePageParts::setPageFactory(HomePageKind kind, HomePageFactory factory)
{
    registry().pages[kind] = std::move(factory);
}

void HomePageParts::setLetterPaneFactory(LetterPaneFactory factory)
{
    registry().letterPane = std::move(factory);
}

void HomePageParts::setLetterEditorOpener(LetterEditorOpener opener)
{
    registry().letterEditor = std::move(opener);
}

LetterPaneFactory HomePageParts::letterPaneFactory()
{
    return registry().letterPane;
}

LetterEditorOpener HomePageParts::letterEditorOpener()
{
    return registry().letterEditor;
}

void HomePageParts::setLetterDialogOpener(LetterDialogOpener opener)
{
    registry().letterDialog = std::move(opener);
}

void HomePageParts::setLetterMenuOpener(LetterMenuOpener opener)
{
    registry().letterMenu = std::move(opener);
}

LetterDialogOpener HomePageParts::letterDialogOpener()
{
    return registry().letterDialog;
}

LetterMenuOpener HomePageParts::letterMenuOpener()
{
    return registry().letterMenu;
}

void HomePageParts::clear()
{
    // Assigning a fresh Registry resets every slot and the page map together; a field added later
    // is covered too.
    registry() = Registry{};
}

SidebarFactory HomePageParts::sidebarFactory()
{
    return registry().sidebar;
}

HomePageFactory HomePageParts::pageFactory(HomePageKind kind)
{
    const auto it = registry().pages.find(kind);
    // Looking up with find() avoids the empty entry that operator[] would insert for an
    // unregistered kind.
    return it == registry().pages.end() ? HomePageFactory{} : it->second;
}

} // namespace cvgui
