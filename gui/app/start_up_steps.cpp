/*
 * Loads the Russian texts of Qt itself and starts a detached copy of the program; both log a
 * failure and report it as false, leaving the caller to go on.
 */
#include "app/start_up_steps.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QProcess>
#include <QTranslator>

#include "tools/log.h"

namespace cvgui {

bool installRussianTexts(QCoreApplication& app)
{
    // Installing does not transfer ownership, so the application is made the parent and keeps the
    // translator alive while it is in use.
    auto* translator = new QTranslator(&app);
    if (!translator->load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        Log::getByClassName(QStringLiteral("MyApp")).error(QStringLiteral("Failed to load qtbase_ru"));
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

bool relaunch(const QString& program, const QStringList& arguments)
{
    Log::getByClassName(QStringLiteral("MyApp")).debug(QStringLiteral("Start the application again: ") + program);
    // True means only that the process was started; it runs independently and its later result is
    // not known here.
    if (QProcess::startDetached(program, arguments)) return true;
    Log::getByClassName(QStringLiteral("MyApp")).error(QStringLiteral("Failed to start ") + program);
    return false;
}

} // namespace cvgui
