// The first steps of start-up: find the work directory through the service,
// open the GUI log and the preferences there, and tell the service the log
// level the preferences hold.
#pragma once

#include <QString>

namespace cvgui {

// Returns the work directory used; empty when none could be used (the log
// then goes to standard output only and preferences stay in memory).
QString openLogAndPreferences(const QString& fallbackBase = QStringLiteral("/tmp"));

} // namespace cvgui
