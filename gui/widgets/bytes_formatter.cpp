#include "widgets/bytes_formatter.h"

namespace cvgui {

QString BytesFormatter::format(quint64 n)
{
    // QString::number never uses the locale, so the separator stays a point.
    if (n < 1000ULL) return QString::number(n) + QStringLiteral(" байт");
    if (n < 1000000ULL) return QString::number(double(n) / 1e3, 'f', 2) + QStringLiteral(" Кбайт");
    if (n < 1000000000ULL) return QString::number(double(n) / 1e6, 'f', 2) + QStringLiteral(" Мбайт");
    return QString::number(double(n) / 1e9, 'f', 2) + QStringLiteral(" Гбайт");
}

} // namespace cvgui
