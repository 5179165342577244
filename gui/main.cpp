#include <QApplication>
#include <QLocale>
#include <QMainWindow>

#include "api/api_enums.h"
#include "api/corvane_api.h"
#include "tools/log.h"
#include "tools/prefs.h"
#include "tools/work_dir.h"

int main(int argc, char** argv) {
  QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
  QApplication app(argc, argv);

  // Log and preferences live in the service's work directory.
  const QString workDir = cvgui::chooseWorkDirectory(cvgui::corvaneApi().getWorkDir());
  if (!workDir.isEmpty()) {
    cvgui::Log::init(workDir);
    cvgui::Prefs::instance().init(workDir);
  }
  const QString levelKey = QLatin1String(cvgui::Prefs::kLogLevelKey);
  if (!cvgui::Prefs::instance().getInt(levelKey)) cvgui::Prefs::instance().setInt(levelKey, 1);
  cvgui::corvaneApi().setLogLevel(cvgui::mappingLogLevel(cvgui::Prefs::instance().getInt(levelKey).value_or(1)));

  QMainWindow window;
  window.setObjectName(QStringLiteral("mainWindow"));
  window.setWindowTitle(QStringLiteral("Telvor Corvane"));
  window.show();
  return app.exec();
}
