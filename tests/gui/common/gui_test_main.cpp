// GoogleTest main for GUI tests: one QApplication for the whole executable,
// offscreen and in UTC unless the environment says otherwise.
#include <QApplication>
#include <QLocale>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <unistd.h>

// An executable that defines this as true ends without the exit handlers in
// sanitizer builds (see tests/gui/support/live_service.cpp).
extern "C" __attribute__((weak)) const bool corvane_gui_test_skip_exit_handlers;

int main(int argc, char** argv)
{
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qgetenv("TZ").isEmpty()) qputenv("TZ", "UTC");
    tzset();
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
    if (&corvane_gui_test_skip_exit_handlers != nullptr && corvane_gui_test_skip_exit_handlers) {
        std::fflush(nullptr);
        _exit(result);
    }
#endif
    return result;
}
