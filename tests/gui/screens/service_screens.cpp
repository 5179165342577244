// Screens of the service page, the mass-run pages and the migration pages,
// each over a FakeService that holds the state shown.
#include <QPainter>
#include <QTest>

#include "home/service/encryption_pages.h"
#include "home/service/service_page.h"
#include "home/service/statistics_pages.h"
#include "migration_db/migration_pages.h"
#include "screens/screen_registry.h"
#include "service_fake.h"
#include "widgets/icon_button.h"
#include "widgets/input_controls.h"

using namespace cvgui;
using namespace cvgui::screens;

namespace {

// Pages take a routing callback; this one drops the options, so a page that asks to move on
// changes nothing before it is grabbed.
void noRoute(const RouteOptions&) {}

QPixmap page(QWidget* widget, QSize size = QSize(900, 600))
{
    return grabWidget(widget, size);
}

// The page with its open box painted over it.
QPixmap pageWithBox(QWidget* widget, QSize size = QSize(900, 600))
{
    // The wait that follows needs exactly one visible box. Its result is ignored, so if the box
    // never comes the function falls through and returns the bare page, and the missing box shows
    // up in the picture itself.
    widget->resize(size);
    widget->show();
    (void)QTest::qWaitForWindowExposed(widget);
    (void)waitFor([] { return cvtest::visibleBoxes().size() == 1; });
    QPixmap pm = widget->grab();
    const auto boxes = cvtest::visibleBoxes();
    if (!boxes.empty()) {
        ConfirmationBox* box = boxes[0];
        (void)waitFor([box] { return box->isOpened(); });
        QCoreApplication::processEvents();
        QPainter painter(&pm);
        // The box is grabbed apart from the page and placed by the difference of global positions:
        // a box at (300, 250) over a page at (100, 50) is painted at (200, 200).
        painter.drawPixmap(box->mapToGlobal(QPoint(0, 0)) - widget->mapToGlobal(QPoint(0, 0)), box->grab());
    }
    // The function owns the widget it was given. Both grabs are already in pm, and the painter
    // ended with its block, so the page can go before the pixmap is returned.
    delete widget;
    cvtest::settle();
    return pm;
}

// Ties a fake service to the state it answers from. A screen declares it first, then changes
// state, then builds its page, so the page finds the wanted values at its first request and the
// service outlives the grab.
struct Service {
    Service() { cvtest::installService(fake, state); }
    cvtest::FakeService fake;
    cvtest::ServiceState state;
};

QPixmap servicePage(quint32 letters, bool encryptAll)
{
    Service service;
    service.state.allLetters = letters;
    // The flag is stored as a number in the parameter map, 1 for true and 0 for false. The two
    // screens below use the pairs 0 letters with true and 12 letters with false.
    service.state.parameters["encryption.all_letters"] = encryptAll ? 1 : 0;
    return page(new ServicePage(noRoute));
}

} // namespace

CORVANE_GUI_SCREEN("service_page_migration_possible")
{
    return servicePage(0, true);
}

CORVANE_GUI_SCREEN("service_page_migration_unavailable")
{
    return servicePage(12, false);
}

CORVANE_GUI_SCREEN("encryption_progress")
{
    Service service;
    auto* widget = new EncryptionLettersPage(noRoute, ProgressWindowBuilder(), InitialEncryptionRunState::Service);
    widget->resize(900, 600);
    widget->show();
    // Events are fed after the page exists and is shown, since events sent earlier would have no
    // page to update. page() then grabs that same widget with the progress already in it.
    cvtest::EventFeed feed(service.fake);
    feed(22, 120);
    feed(23, 50);
    return page(widget);
}

CORVANE_GUI_SCREEN("migration_progress")
{
    Service service;
    auto* widget = new MigrationDbStartPage(noRoute, ProgressWindowBuilder(), QStringLiteral("/home/user/old"));
    widget->resize(900, 600);
    widget->show();
    cvtest::EventFeed feed(service.fake);
    feed(13, 3);
    feed(14, 250);
    feed(15, 200);
    return page(widget);
}

CORVANE_GUI_SCREEN("encryption_statistics")
{
    Service service;
    service.state.processedLetters = 21;
    return page(new EncryptionStatisticsPage(noRoute));
}

CORVANE_GUI_SCREEN("decryption_statistics")
{
    Service service;
    service.state.processedLetters = 3;
    return page(new DecryptionStatisticsPage(noRoute));
}

CORVANE_GUI_SCREEN("hybrid_statistics")
{
    Service service;
    // The figures come from two places, the migration statistics message and processedLetters.
    // Both have to be filled before the page is constructed.
    service.state.migrationStatistics.set_total_letters(112);
    service.state.migrationStatistics.set_drafts(1);
    service.state.migrationStatistics.set_encrypted_skipped(3);
    service.state.migrationStatistics.set_skipped_from_omitted_folders(21);
    service.state.processedLetters = 113;
    return page(new HybridStatisticsPage(noRoute));
}

CORVANE_GUI_SCREEN("migration_home")
{
    Service service;
    return page(new MigrationDbHomePage(noRoute));
}

CORVANE_GUI_SCREEN("migration_select_directory")
{
    Service service;
    struct Chooser : FileChooser {
        bool chooseDirectory(QWidget*, const QString&, std::function<void(const QString&)> done) override
        {
            // The callback runs inside the call, before true is returned, so no native dialog
            // opens and the click below needs no wait.
            done(QStringLiteral("/home/user/Документы/Corvane Windows"));
            return true;
        }
        bool chooseSaveFile(QWidget*, const QString&, const QString&, std::function<void(const QString&)>) override
        {
            return false;
        }
    } chooser;
    auto* widget = new MigrationDbSelectDirectory(noRoute, &chooser);
    widget->directoryField()->folderButton()->click();
    return page(widget);
}

CORVANE_GUI_SCREEN("migration_error_box")
{
    Service service;
    // The refusal must be in place before the page is built, because pageWithBox() merely waits
    // for the box and does nothing to start the migration.
    service.state.migrationStartAnswer = corvane_api::INPUT_STORAGE_IS_IN_REMOVABLE_LOCATION;
    return pageWithBox(new MigrationDbStartPage(noRoute, ProgressWindowBuilder(), QStringLiteral("/media/usb/old")));
}

CORVANE_GUI_SCREEN("migration_error_box_critical")
{
    Service service;
    service.state.migrationStartAnswer = corvane_api::FILE_SYSTEM_ERROR_OCCURRED;
    return pageWithBox(new MigrationDbStartPage(noRoute, ProgressWindowBuilder(), QStringLiteral("/home/user/old")));
}

CORVANE_GUI_SCREEN("encryption_error_box")
{
    Service service;
    service.state.startAnswer = corvane_api::MASS_ENCRYPTION_IS_RUNNING_NOW;
    return pageWithBox(new EncryptionLettersPage(noRoute, ProgressWindowBuilder(), InitialEncryptionRunState::Service));
}
