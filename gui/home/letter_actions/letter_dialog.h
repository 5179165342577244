// A letter in a window of its own: follows the letter's changes in the
// service (LETTER_UPDATED) and stays open after a move or a delete.
#pragma once

#include <QObject>
#include <QPointer>

#include "api/letter.h"
#include "home/letter_actions/letter_actions.h"
#include "home/model/home_parts.h"
#include "widgets/dialog_window.h"

class QVBoxLayout;

namespace cvgui {

class LetterDialogModel : public QObject {
    Q_OBJECT
public:
    explicit LetterDialogModel(Letter letter, QObject* parent = nullptr);
    ~LetterDialogModel() override;

    const Letter& letter() const { return letter_; }

signals:
    void changed();

private:
    void onApiEvent(int type, int value);

    Letter letter_;
};

class LetterDialog : public DialogWindow {
    Q_OBJECT
public:
    LetterDialog(QWidget* mainWindow, Letter letter, LetterActionsContext context = {});

    LetterDialogModel* model() const { return model_; }
    // The registered reading pane, or null when the stand-in shows the letter.
    LetterPane* pane() const { return pane_; }
    QWidget* content() const { return content_; }

protected:
    QWidget* onBuild() override;

private:
    void showLetter();
    QWidget* buildStandIn(const Letter& letter);

    Letter opened_;
    LetterActionsContext context_;
    LetterDialogModel* model_ = nullptr;
    QPointer<LetterPane> pane_;
    QVBoxLayout* layout_ = nullptr;
    QPointer<QWidget> content_;
};

} // namespace cvgui
