/*
 * Chooses the work directory, opens the log and preferences in it, then passes the stored log
 * level to the service.
 */
#include "api/start_up.h"

#include "api/api_enums.h"
#include "api/corvane_api.h"
#include "tools/log.h"
#include "tools/prefs.h"
#include "tools/work_dir.h"

namespace cvgui {

QString openLogAndPreferences(const QString& fallbackBase)
{
    const QString workDir = chooseWorkDirectory(corvaneApi().getWorkDir(), fallbackBase);
    Prefs& prefs = Prefs::instance();
    if (!workDir.isEmpty()) {
        Log::init(workDir);
        prefs.init(workDir);
    }
    const QString levelKey = QLatin1String(Prefs::kLogLevelKey);
    // Only a missing level is replaced by Debug; a stored 0 counts as present and is kept.
    if (!prefs.getInt(levelKey)) prefs.setInt(levelKey, static_cast<int>(LogLevel::Debug));
    corvaneApi().setLogLevel(mappingLogLevel(prefs.getInt(levelKey).value_or(static_cast<int>(LogLevel::Debug))));
    return workDir;
}

} // namespace cvgui
