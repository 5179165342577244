// The operations on one shown letter and on several selected letters, and the
// menus that offer them.
#pragma once

#include <QList>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "api/attachment.h"
#include "api/letter.h"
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

class LetterActions {
public:
    // context: a widget of the window the dialogs open over.
    LetterActions(Letter letter, std::shared_ptr<ItemHandlers> handlers, QWidget* context);

    const Letter& letter() const { return letter_; }

    void onSend();
    void onReply();
    void onReplyAll();
    void onForward();
    void onMove();
    void onRemove();
    void onMarkAsRead(bool read);
    void onPrint();
    void onEncryption();
    void onDecryption();
    void onReceiversReport();
    void downloadAttachments(const QList<Attachment>& attachments);
    void downloadAttachment(const Attachment& attachment);

    LetterMenuActions menuActions(const std::shared_ptr<LetterActions>& self) const;

private:
    QWidget* mainWindow() const;
    void openEditor(const Letter& prepared, const QList<Attachment>& forwarded);

    Letter letter_;
    std::shared_ptr<ItemHandlers> handlers_;
    QPointer<QWidget> context_;
};

class LettersActions {
public:
    LettersActions(QList<Letter> selected, std::shared_ptr<ItemHandlers> handlers);
    void onMove();

private:
    QList<Letter> selected_;
    std::shared_ptr<ItemHandlers> handlers_;
};

// The menu button of one letter; also opens the same menu at a point.
class LetterMenu : public PopupMenu {
    Q_OBJECT
public:
    LetterMenu(const Letter& letter, std::shared_ptr<LetterActions> actions, QWidget* parent = nullptr);
    // Nothing opens for a menu without entries.
    static QMenu* showPopup(const Letter& letter, std::shared_ptr<LetterActions> actions, QWidget* context,
                            const QPoint& globalPos);

private:
    std::shared_ptr<LetterActions> actions_;
};

class LettersMenu : public PopupMenu {
    Q_OBJECT
public:
    explicit LettersMenu(std::shared_ptr<LettersActions> actions, QWidget* parent = nullptr);
    static QMenu* showPopup(std::shared_ptr<LettersActions> actions, QWidget* context, const QPoint& globalPos);

private:
    std::shared_ptr<LettersActions> actions_;
};

} // namespace cvgui
