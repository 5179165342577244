// Start-up steps of the program that main runs in order.
#pragma once

#include <QString>
#include <QStringList>

class QCoreApplication;

namespace cvgui {

// Qt's own Russian texts for its dialogs and controls (qtbase_ru). False when
// the translations are not installed.
bool installRussianTexts(QCoreApplication& app);

// Starts the program again, detached; called once, after the old window is gone.
bool relaunch(const QString& program, const QStringList& arguments);

} // namespace cvgui
