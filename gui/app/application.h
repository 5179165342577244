// The program's run after the toolkit is up: window, log and preferences,
// close handling, pages, first route and the loop; afterwards, when a
// restart was asked for, one new start of the program.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QApplication;

namespace cvgui {

using Relauncher = std::function<bool(const QString& program, const QStringList& arguments)>;

// Registers the pages of every screen folder; main passes its registrations.
using PageRegistrations = std::function<void()>;

int runApplication(QApplication& app, const PageRegistrations& registerPages, const Relauncher& relauncher);

} // namespace cvgui
