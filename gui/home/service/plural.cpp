/*
 * Picks a Russian word form from the last two digits of a count and puts it after the number.
 */
#include "home/service/plural.h"

namespace cvgui {

NumeralInfo numeralOf(quint64 count)
{
    const quint64 hundreds = count % 100;
    // This range must be caught before the last digit is looked at: 111 leaves 11 and takes zero,
    // while 121 leaves 21, passes on, and its last digit 1 takes one.
    if (hundreds >= 5 && hundreds <= 20) return NumeralInfo::zero;
    const quint64 tens = count % 10;
    if (tens == 1) return NumeralInfo::one;
    if (tens >= 2 && tens <= 4) return NumeralInfo::two;
    return NumeralInfo::zero;
}

QString pluralText(quint64 count, const QString& one, const QString& two, const QString& zero)
{
    const QString number = QString::number(count) + QLatin1Char(' ');
    switch (numeralOf(count)) {
        case NumeralInfo::one: return number + one;
        case NumeralInfo::two: return number + two;
        case NumeralInfo::zero: break;
    }
    return number + zero;
}

QString FormatData::letterInfo(quint64 count)
{
    return pluralText(count, QStringLiteral("письмо"), QStringLiteral("письма"), QStringLiteral("писем"));
}

} // namespace cvgui
