// Small helpers for the controls' offscreen tests.
#pragma once

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>

#include <string>

namespace cvgui::test {

// Types text as key presses that carry it (also Cyrillic, which QTest::keyClicks refuses).
inline void typeText(QWidget* w, const QString& text)
{
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &release);
    }
}

// A press of a mouse button at a given event time, in milliseconds.
inline void pressAt(QWidget* w, ulong timestamp, Qt::MouseButton button = Qt::LeftButton, QPoint pos = {5, 5})
{
    QMouseEvent press(QEvent::MouseButtonPress, pos, w->mapToGlobal(pos), button, button, Qt::NoModifier);
    press.setTimestamp(timestamp);
    QApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, pos, w->mapToGlobal(pos), button, Qt::NoButton, Qt::NoModifier);
    release.setTimestamp(timestamp + 1);
    QApplication::sendEvent(w, &release);
}

// Number of lines of out that contain needle.
inline int countLines(const std::string& out, const std::string& needle)
{
    int n = 0;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        if (out.substr(start, end - start).find(needle) != std::string::npos) ++n;
        start = end + 1;
    }
    return n;
}

} // namespace cvgui::test
