// Tap, double tap (two primary taps at most 300 ms apart, by the events' own
// timestamps) and secondary tap on a widget. The first tap acts at once.
#pragma once

#include <QObject>
#include <QPoint>
#include <QtGlobal>

#include <functional>
#include <limits>

class QWidget;

namespace cvgui {

class TapRule {
public:
    static constexpr qint64 kDoubleTapMs = 300;
    // Records a primary tap at time ms; true when it is a double tap.
    bool onPrimaryTap(qint64 ms)
    {
        const bool isDouble = ms - last_ <= kDoubleTapMs && ms >= last_;
        last_ = ms;
        return isDouble;
    }

private:
    qint64 last_ = std::numeric_limits<qint64>::min() / 2; // the distant past
};

class TapDetector : public QObject {
    Q_OBJECT
public:
    struct Handlers {
        std::function<void()> onTap;
        std::function<void()> onDoubleTap;
        std::function<void(const QPoint&)> onSecondaryTapDown; // position in the child
    };

    // Watches child; lives as long as it. Without onTap and onDoubleTap primary
    // taps pass through to the child and the controls around it.
    TapDetector(QWidget* child, Handlers handlers);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Handlers handlers_;
    TapRule rule_;
};

} // namespace cvgui
