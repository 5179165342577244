// Russian plural classes of a count and the wording of a count of letters.
#pragma once

#include <QString>

namespace cvgui {

// zero: "писем" (0, 5-20, 25, 111); one: "письмо" (1, 21, 101); two: "письма" (2-4, 22, 104).
enum class NumeralInfo { zero, one, two };

NumeralInfo numeralOf(quint64 count);

// The count in decimal, a blank and the form of its class.
QString pluralText(quint64 count, const QString& one, const QString& two, const QString& zero);

class FormatData {
public:
    // "1 письмо", "3 письма", "11 писем".
    static QString letterInfo(quint64 count);
};

} // namespace cvgui
