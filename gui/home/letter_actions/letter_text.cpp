/*
 * Replaces each tab by one blank, working on a copy.
 */
#include "home/letter_actions/letter_text.h"

namespace cvgui {

QString tabsToBlanks(QString text)
{
    return text.replace(QLatin1Char('\t'), QLatin1Char(' '));
}

} // namespace cvgui
