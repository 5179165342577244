// What the controls of a shown letter run: the letter operations, plus reply,
// reply to all and forward, which open the editor; and the menus that offer
// them.
#pragma once

#include <QList>
#include <QPoint>
#include <QWidget>

#include <functional>
#include <memory>

#include "api/letter.h"
#include "home/letter_actions/letter_actions.h"
#include "home/model/home_page_model.h"
#include "widgets/popup_menu.h"

namespace cvgui {

// What the entries of a letter's menu run.
struct LetterMenuActions {
    std::function<void()> onSend;
    std::function<void()> onReply;
    std::function<void()> onReplyAll;
    std::function<void()> onForward;
    std::function<void()> onMove;
    std::function<void()> onEncryption;
    std::function<void()> onDecryption;
    std::function<void(bool read)> onMarkAsRead;
    std::function<void()> onReceiversReport;
    std::function<void()> onPrint;
    std::function<void()> onRemove;
};

// The entries of one letter's menu by its kind.
PopupMenuEntries makeLetterMenuEntries(const Letter& letter, const LetterMenuActions& actions);
PopupMenuEntries makeLettersMenuEntries(const std::function<void()>& onMove);

class LetterViewActions : public LetterActions {
public:
    // context: a widget of the window the dialogs open over.
    LetterViewActions(Letter letter, std::shared_ptr<ItemHandlers> handlers, QWidget* context);
    LetterViewActions(Letter letter, std::shared_ptr<ItemHandlers> handlers, LetterActionsContext context);

    void onReply();
    void onReplyAll();
    void onForward();

    LetterMenuActions menuActions(const std::shared_ptr<LetterViewActions>& self) const;

private:
    void openEditor(const Letter& prepared, const QList<Attachment>& forwarded);
};

// The menu button of one letter; also opens the same menu at a point.
class LetterMenu : public PopupMenu {
    Q_OBJECT
public:
    LetterMenu(const Letter& letter, std::shared_ptr<LetterViewActions> actions, QWidget* parent = nullptr);
    // Nothing opens for a menu without entries.
    static QMenu* showPopup(const Letter& letter, std::shared_ptr<LetterViewActions> actions, QWidget* context,
                            const QPoint& globalPos);

private:
    std::shared_ptr<LetterViewActions> actions_;
};

// The menu of several selected letters.
class LettersMenu : public PopupMenu {
    Q_OBJECT
public:
    explicit LettersMenu(std::shared_ptr<LettersActions> actions, QWidget* parent = nullptr);
    static QMenu* showPopup(std::shared_ptr<LettersActions> actions, QWidget* context, const QPoint& globalPos);

private:
    std::shared_ptr<LettersActions> actions_;
};

} // namespace cvgui
