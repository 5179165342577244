// The progress layout of the long runs: a ring and "title\np/t" in the
// centre, a grey bar with "Отмена" at the bottom.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

#include "home/service/button_builder.h"

class QLabel;
class QPushButton;

namespace cvgui {

// A determinate round progress indicator.
class ProgressRing : public QWidget {
    Q_OBJECT
public:
    explicit ProgressRing(QWidget* parent = nullptr);
    void setFraction(double fraction);
    double fraction() const { return fraction_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double fraction_ = 0.0;
};

class ProgressView : public QWidget {
    Q_OBJECT
public:
    ProgressView(std::function<void()> onCancel, const ButtonBuilder& buttons, QWidget* parent = nullptr);

    // Without a total only the text shows.
    void setProgress(const QString& title, qint64 completed, qint64 total);

    ProgressRing* ring() const { return ring_; }
    QLabel* text() const { return text_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    ProgressRing* ring_;
    QLabel* text_;
    QPushButton* cancel_;
};

class ProgressWindowBuilder {
public:
    explicit ProgressWindowBuilder(ButtonBuilder buttons = {}) : buttons_(buttons) {}

    ProgressView* buildComponents(const QString& title, std::function<void()> onCancel, qint64 completed, qint64 total,
                                  QWidget* parent = nullptr) const;
    const ButtonBuilder& buttons() const { return buttons_; }

private:
    ButtonBuilder buttons_;
};

// A grey bar 72 pixels high with its buttons at the right end.
QWidget* buildBottomBar(const QList<QWidget*>& buttons, QWidget* parent = nullptr);

} // namespace cvgui
