// Renders every registered screen offscreen and writes one PNG per screen.
// Usage: gui_screens [output-directory] [name-filter]
#include <QApplication>
#include <QDir>
#include <QLocale>
#include <QPainter>
#include <QTest>

#include <cstdio>

#include "screens/screen_registry.h"
#include "theme/theme.h"

namespace cvgui::screens {

// Keeps the list of screens and the helpers that turn widgets into pictures, and runs the program
// that saves them. Static initialisers made by CORVANE_GUI_SCREEN call add() before main starts;
// main then walks the list, renders each screen that passes the filter and writes its PNG. A
// failed screen does not stop the others but makes the exit code 1.
std::vector<Screen>& ScreenRegistry::all()
{
    // Created on first use, so registrations from other source files work in whatever order their
    // static initialisers run.
    static std::vector<Screen> screens;
    return screens;
}

bool ScreenRegistry::add(const QString& name, Render render)
{
    all().push_back(Screen{name, std::move(render)});
    // The result only gives the macro's static bool a value to be initialised with.
    return true;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    return QTest::qWaitFor(done, timeoutMs);
}

// Later entries in the list are painted over earlier ones. No widget is deleted, so the caller
// still owns them all.
QPixmap composite(QWidget* main, const QList<QWidget*>& above)
{
    QPixmap pm = main->grab();
    QPainter p(&pm);
    const QPoint origin = main->mapToGlobal(QPoint(0, 0));
    for (QWidget* w : above) p.drawPixmap(w->mapToGlobal(QPoint(0, 0)) - origin, w->grab());
    return pm;
}

QPixmap grabWidget(QWidget* widget, QSize size)
{
    widget->setAttribute(Qt::WA_DontShowOnScreen, false);
    // A size counts as empty when either side is zero or less; a widget without a valid size hint
    // then gets 40x20.
    if (size.isEmpty()) size = widget->sizeHint().expandedTo(QSize(40, 20));
    widget->resize(size);
    widget->show();
    (void)QTest::qWaitForWindowExposed(widget);
    QCoreApplication::processEvents();
    const QPixmap pm = widget->grab();
    delete widget;
    return pm;
}

QWidget* makeMainWindow(QSize size)
{
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("mainWindow"));
    w->setAutoFillBackground(true);
    w->resize(size);
    return w;
}

} // namespace cvgui::screens

int main(int argc, char** argv)
{
    // Must be set before QApplication is constructed, which is when Qt picks its platform plugin.
    // A value already in the environment is kept.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    QApplication app(argc, argv);
    cvgui::Theme::apply(app);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(CORVANE_GUI_SCREENS_DIR);
    const QString filter = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    if (!QDir().mkpath(out)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(out));
        return 1;
    }
    int failures = 0;
    for (const auto& screen : cvgui::screens::ScreenRegistry::all()) {
        // The filter matches any part of a name: "letters_table" also renders
        // "letters_table_outbox".
        if (!filter.isEmpty() && !screen.name.contains(filter)) continue;
        const QPixmap pm = screen.render();
        const QString path = QDir(out).filePath(screen.name + QStringLiteral(".png"));
        if (pm.isNull() || !pm.save(path)) {
            std::fprintf(stderr, "failed: %s\n", qPrintable(screen.name));
            ++failures;
            continue;
        }
        std::printf("%s (%dx%d)\n", qPrintable(path), pm.width(), pm.height());
    }
    return failures == 0 ? 0 : 1;
}
