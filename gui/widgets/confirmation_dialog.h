// The one message and question box: a text and one or two buttons; the answer
// comes back once, through a callback (true, false, or nothing).
#pragma once

#include <QString>

#include <functional>
#include <optional>

#include "widgets/dialog_window.h"

class QLabel;
class QPushButton;
class QVariantAnimation;

namespace cvgui {

struct ConfirmationOptions {
    QString positiveButton = QStringLiteral("Да");
    std::optional<QString> negativeButton = QStringLiteral("Нет"); // nullopt: one button
    int positiveButtonWidth = 84;
    int windowWidth = 440;
};

using ConfirmationAnswer = std::function<void(std::optional<bool>)>;

class ConfirmationBox : public ModalOverlay {
    Q_OBJECT
public:
    ConfirmationBox(const QString& message, QWidget* context, ConfirmationOptions options, ConfirmationAnswer onAnswer);

    QPushButton* positiveButton() const { return positive_; }
    QPushButton* negativeButton() const { return negative_; }
    QLabel* messageLabel() const { return message_; }
    QWidget* panel() const { return panel_; }
    // True once the growing animation has reached full size.
    bool isOpened() const { return scale_ >= 1.0; }

    void reject() override;
    // Grows the panel from the centre to its full size.
    void startOpening();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void answer(std::optional<bool> value);
    void placePanel();

    QWidget* panel_;
    QLabel* message_;
    QPushButton* positive_;
    QPushButton* negative_ = nullptr;
    QVariantAnimation* grow_;
    qreal scale_ = 0.0;
    ConfirmationAnswer answer_;
    bool answered_ = false;
};

// Opens the box modal over the whole main window that context belongs to.
ConfirmationBox* showConfirmationDialog(const QString& message, QWidget* context, ConfirmationAnswer answer,
                                        ConfirmationOptions options = {});

// A message with the one button "Закрыть"; `closed` learns whether the button
// (not Escape or a click outside) closed it.
ConfirmationBox* showMessageDialog(const QString& message, QWidget* context,
                                   std::function<void(bool closedWithButton)> closed = {});

// The main window above a widget, through any dialog windows.
QWidget* mainWindowOf(QWidget* widget);

} // namespace cvgui
