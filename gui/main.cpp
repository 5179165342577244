#include <QApplication>
#include <QLocale>
#include <QMainWindow>

#include "api/start_up.h"
#include "home/letters_list/letters_page.h"

int main(int argc, char** argv) {
  QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
  QApplication app(argc, argv);
  cvgui::openLogAndPreferences();
  cvgui::registerLettersPage();

  QMainWindow window;
  window.setObjectName(QStringLiteral("mainWindow"));
  window.setWindowTitle(QStringLiteral("Telvor Corvane"));
  window.show();
  return app.exec();
}
