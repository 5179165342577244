// The filled button of the service, progress and statistics pages.
#pragma once

#include <QPushButton>
#include <QSize>
#include <QString>

#include <functional>

namespace cvgui {

class ButtonBuilder {
public:
    // A flat accent button of a fixed size. An unavailable button is drawn at
    // half opacity and ignores presses (it is disabled, so assistive
    // technology reports it as such).
    QPushButton* buildButton(std::function<void()> onPressed, const QString& text, QSize size,
                             const QString& objectName, bool available = true, QWidget* parent = nullptr) const;

    // Whether a button made here reacts to presses.
    static bool isAvailable(const QPushButton* button);
};

} // namespace cvgui
