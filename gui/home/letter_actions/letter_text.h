// How a letter's texts are shown: a tab is one blank everywhere.
#pragma once

#include <QString>

namespace cvgui {

QString tabsToBlanks(QString text);

} // namespace cvgui
