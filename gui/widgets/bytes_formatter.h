// Sizes of files in decimal units with two decimals and a point.
#pragma once

#include <QString>
#include <QtGlobal>

namespace cvgui {

class BytesFormatter {
public:
    explicit BytesFormatter(quint64 value) : value_(value) {}
    QString toString() const { return format(value_); }
    static QString format(quint64 value);

private:
    quint64 value_;
};

} // namespace cvgui
