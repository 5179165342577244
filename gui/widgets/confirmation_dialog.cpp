/*
 * Shows a message with one or two buttons and hands the answer to a callback. The show functions
 * build the box, open it without waiting and return; buttons and reject all lead to answer, which
 * closes the box, schedules its deletion and calls back. A pointer to the box is therefore good
 * only until control returns to the event loop after an answer. The animation drives scale_, from
 * which placePanel works out the panel's rectangle.
 */
#include "widgets/confirmation_dialog.h"

#include <QBoxLayout>
#include <QEasingCurve>
#include <QLabel>
#include <QPushButton>
#include <QVariantAnimation>

namespace cvgui {
namespace {

QPushButton* makeButton(const QString& text, int width, const QString& objectName)
{
    auto* b = new QPushButton(text);
    b->setObjectName(objectName);
    b->setAccessibleName(text);
    b->setFixedSize(width, 20);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 4px; "
                                    "padding: 0px; min-height: 0px; }")
                         .arg(Theme::cssColor(Colors::kAccent), Theme::cssColor(Colors::kLightText)));
    return b;
}

} // namespace

// Climbs from window to parent window until one has no parent: from a dialog opened over another
// dialog it passes both and ends at the main window. Null gives null.
QWidget* mainWindowOf(QWidget* widget)
{
    QWidget* w = widget ? widget->window() : nullptr;
    while (w && w->parentWidget()) w = w->parentWidget()->window();
    return w;
}

ConfirmationBox::ConfirmationBox(const QString& message, QWidget* context, ConfirmationOptions options,
                                 ConfirmationAnswer onAnswer)
    : ModalOverlay(mainWindowOf(context), context ? context->window() : nullptr), answer_(std::move(onAnswer))
{
    setObjectName(QStringLiteral("confirmationBox"));
    setAccessibleName(message);
    panel_ = new QWidget(this);
    panel_->setObjectName(QStringLiteral("confirmationPanel"));
    panel_->setAttribute(Qt::WA_StyledBackground);
    panel_->setStyleSheet(
        QStringLiteral("#confirmationPanel { background: %1; border: 1px solid %2; border-radius: 4px; }")
            .arg(Theme::cssColor(Colors::kBoxBackground), Theme::cssColor(Colors::kGrey)));
    auto* column = new QVBoxLayout(panel_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->setSizeConstraint(QLayout::SetFixedSize);

    message_ = new QLabel(message);
    message_->setObjectName(QStringLiteral("confirmationMessage"));
    // Messages may contain names or other outside text, so markup in them is shown as typed.
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setStyleSheet(QStringLiteral("QLabel { margin: 10px; }"));
    // The label's style has a margin of 10px on each side, so the text itself gets windowWidth:
    // 440 + 20 = 460.
    message_->setFixedWidth(options.windowWidth + 20);
    column->addWidget(message_);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(10);
    // This stretch and the equal one after the buttons keep them centred, be it one or two.
    row->addStretch(1);
    positive_ = makeButton(options.positiveButton, options.positiveButtonWidth, QStringLiteral("confirmationPositive"));
    connect(positive_, &QPushButton::clicked, this, [this] { answer(true); });
    row->addWidget(positive_);
    if (options.negativeButton) {
        negative_ = makeButton(*options.negativeButton, 84, QStringLiteral("confirmationNegative"));
        connect(negative_, &QPushButton::clicked, this, [this] { answer(false); });
        row->addWidget(negative_);
    }
    row->addStretch(1);
    column->addLayout(row);

    grow_ = new QVariantAnimation(this);
    grow_->setStartValue(0.0);
    grow_->setEndValue(1.0);
    grow_->setDuration(150);
    grow_->setEasingCurve(QEasingCurve::InOutCubic);
    connect(grow_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        scale_ = v.toReal();
        placePanel();
    });
}

void ConfirmationBox::startOpening()
{
    grow_->start();
}

void ConfirmationBox::placePanel()
{
    const QSize full = panel_->sizeHint();
    // At scale 0.5 a hint of 460 by 120 gives 230 by 60, placed at (285, 270) in a box of 800 by
    // 600. The lower bound of 1 avoids an empty rectangle at scale 0.
    const QSize now(qMax(1, qRound(full.width() * scale_)), qMax(1, qRound(full.height() * scale_)));
    panel_->setGeometry(QRect(QPoint((width() - now.width()) / 2, (height() - now.height()) / 2), now));
}

void ConfirmationBox::resizeEvent(QResizeEvent* event)
{
    ModalOverlay::resizeEvent(event);
    // The position depends on the box's size, so it is worked out again whenever that changes.
    placePanel();
}

void ConfirmationBox::answer(std::optional<bool> value)
{
    if (answered_) return;
    // Set before anything else, so a second click or an Escape during closing cannot bring a
    // second callback.
    answered_ = true;
    // The result code tells whether an answer was given, not which one: "Нет" is false but
    // present, so it gives Accepted, and only nullopt gives Rejected.
    done(value ? QDialog::Accepted : QDialog::Rejected);
    // The window beneath takes the keyboard back, so its Escape works again.
    if (QWidget* below = parentWidget()) below->window()->activateWindow();
    // Deletion waits for the event loop, so the box and the clicked button still exist while the
    // callback runs.
    deleteLater();
    if (answer_) answer_(value);
}

void ConfirmationBox::reject()
{
    // Replaces the dialog's plain closing, so a dismissal reaches the callback as well, as
    // nullopt.
    answer(std::nullopt);
}

ConfirmationBox* showConfirmationDialog(const QString& message, QWidget* context, ConfirmationAnswer answer,
                                        ConfirmationOptions options)
{
    auto* box = new ConfirmationBox(message, context, std::move(options), std::move(answer));
    box->open();
    box->activateWindow();
    box->positiveButton()->setFocus();
    // Comes after open, since placePanel centres the panel by the size of the box.
    box->startOpening();
    return box;
}

ConfirmationBox* showMessageDialog(const QString& message, QWidget* context,
                                   std::function<void(bool closedWithButton)> closed)
{
    ConfirmationOptions options;
    options.positiveButton = QStringLiteral("Закрыть");
    options.negativeButton = std::nullopt;
    ConfirmationAnswer answer;
    // The single button answers true and a dismissal gives nullopt, so has_value alone tells them
    // apart. Without `closed` the answer stays empty and the box skips the call.
    if (closed) answer = [closed = std::move(closed)](std::optional<bool> given) { closed(given.has_value()); };
    return showConfirmationDialog(message, context, std::move(answer), options);
}

} // namespace cvgui
