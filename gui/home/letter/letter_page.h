// The reading pane beside the letters list, and the fields every view of one
// letter is made of.
#pragma once

#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include "api/letter.h"
#include "home/letter_actions/letter_actions.h"
#include "home/model/home_parts.h"
#include "widgets/text_ext.h"

class QScrollArea;
class QVBoxLayout;

namespace cvgui {

class LetterViewActions;

// The white sheet a letter is read or written on: a column with the letter's margins.
QWidget* buildLetterSheet(const QString& objectName, int spacing);

// A button beside the subject: shown and usable only while wholly visible.
class HideableButton : public QPushButton {
    Q_OBJECT
public:
    HideableButton(std::optional<int> glyph, const QString& title, std::function<void()> onPressed,
                   QWidget* parent = nullptr);
    bool isWhollyVisible() const { return visible_; }
    // Evaluates the visibility now (also done at most every 100 ms on changes).
    void evaluate();
    // Squeezed by a narrow row rather than widening it.
    QSize minimumSizeHint() const override { return QSize(0, 20); }

protected:
    bool event(QEvent* event) override;

private:
    void setWhollyVisible(bool visible);

    bool visible_ = false;
    QTimer throttle_;
};

// Opens links of a letter's text; tests give their own.
struct LinkOpener {
    std::function<bool(const QUrl&)> canOpen;
    std::function<bool(const QUrl&)> open;
    static LinkOpener& current();
};

class LetterComponents {
public:
    LetterComponents(Letter letter, std::shared_ptr<ItemHandlers> handlers, QStringList searchTerms,
                     LetterActionsContext context);

    static QString dateFormat() { return QStringLiteral("dd.MM.yyyy HH:mm"); }

    QWidget* buildSubjectWithButtons(bool highlightSearch = false) const;
    QWidget* buildDeliveredDateField() const; // nullptr when never delivered
    QWidget* buildSenderWithRegNumAndDateFields(bool highlightSearch = false) const;
    QWidget* buildReceivers(bool highlightSearch = false) const;   // nullptr without receivers
    QWidget* buildAttachments(bool highlightSearch = false) const; // nullptr without attachments
    QWidget* buildKeyValueField(const QString& value, const QString& title = {}, const QString& valuePrefix = {},
                                std::optional<QFont> font = std::nullopt, bool multiline = false,
                                bool highlightSearch = false) const;
    QWidget* buildDateField(const QDateTime& time, const QString& title = {}, const QString& valuePrefix = {}) const;
    QWidget* buildBanner(const QString& text) const;
    QWidget* buildMessage() const;

private:
    SearchTermsSource termsSource(bool highlight) const;

    Letter letter_;
    std::shared_ptr<ItemHandlers> handlers_;
    QStringList terms_;
    LetterActionsContext context_;
    std::shared_ptr<LetterViewActions> actions_;
};

class LetterPage : public LetterPane, public LetterDialogPane {
    Q_OBJECT
public:
    explicit LetterPage(QWidget* parent = nullptr);

    // Applies from the next letter shown. Outside the dialog the operations
    // open over the window the page sits in.
    void prepareForDialog(const LetterActionsContext& context) override;

    void showLetter(const std::optional<Letter>& letter, const std::shared_ptr<ItemHandlers>& handlers,
                    const QStringList& searchTerms) override;
    QScrollArea* scrollArea() const { return scroll_; }
    const std::optional<Letter>& shownLetter() const { return letter_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildLetter(const Letter& letter);

    QScrollArea* scroll_;
    QTimer visibility_; // the buttons beside the subject look again at most every 100 ms
    std::optional<Letter> letter_;
    std::string shownBytes_;
    std::optional<LetterActionsContext> dialogContext_;
    QStringList terms_;
};

} // namespace cvgui
