// Named screen renderers for gui_screens; each source file registers its own.
#pragma once

#include <QList>
#include <QPixmap>
#include <QString>

#include <functional>
#include <vector>

class QWidget;

namespace cvgui::screens {

using Render = std::function<QPixmap()>;

struct Screen {
    QString name; // the PNG's file name without ".png"
    Render render;
};

class ScreenRegistry {
public:
    static bool add(const QString& name, Render render);
    static std::vector<Screen>& all();
};

// Shows a widget offscreen at the given size (its size hint when empty),
// lets it lay out and paint, and grabs it. The widget is deleted.
QPixmap grabWidget(QWidget* widget, QSize size = {});

// Paints a main window and the top-level windows above it into one picture.
QPixmap composite(QWidget* main, const QList<QWidget*>& above);

// A plain main window to place dialogs over.
QWidget* makeMainWindow(QSize size = QSize(900, 600));

// Waits, running the loop, until done() holds or the timeout passes.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 3000);

} // namespace cvgui::screens

#define CORVANE_GUI_SCREEN_CAT2(a, b) a##b
#define CORVANE_GUI_SCREEN_CAT(a, b) CORVANE_GUI_SCREEN_CAT2(a, b)
// CORVANE_GUI_SCREEN("name") { ...; return pixmap; }
#define CORVANE_GUI_SCREEN(name)                                                                                       \
    static QPixmap CORVANE_GUI_SCREEN_CAT(renderScreen_, __LINE__)();                                                  \
    static const bool CORVANE_GUI_SCREEN_CAT(screenRegistered_, __LINE__) =                                            \
        ::cvgui::screens::ScreenRegistry::add(QStringLiteral(name), &CORVANE_GUI_SCREEN_CAT(renderScreen_, __LINE__)); \
    static QPixmap CORVANE_GUI_SCREEN_CAT(renderScreen_, __LINE__)()
