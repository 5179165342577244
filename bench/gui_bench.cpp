// Timed tool: the letters page offscreen against the real service over a
// store of generated letters in the Inbox. Prints the time from pressing the
// folder to its first rows painted, and the GetLetters calls and memory while
// scrolling from the top to the bottom and back, for both layouts.
//
//   gui_bench [--letters N] [--presses N] [--no-scroll] [--store FILE]
//   (--store: the generated store is kept in FILE and reused by later runs)
#include <QApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QScrollBar>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "api/corvane_api.h"
#include "figure.h"
#include "home/letters_list/letters_page.h"
#include "fake_service.h"
#include "live_service.h"
#include "tools/prefs.h"

namespace {

using namespace cvgui;

// Resident memory in KiB. The second field of statm counts pages, so with 4096-byte pages a value
// of 25000 becomes 25000 * 4 = 100000. If the file can't be read, the result is 0.
long rssKb()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Finds a root folder by type rather than by id, since the ids belong to the store. With no match
// the caller gets a default-constructed folder, not an error.
MailFolder rootOfType(corvane_api::MailFolderType type)
{
    for (const auto& folder : corvaneApi().getMailFolders()) {
        if (folder.type() == type) return folder;
    }
    return MailFolder();
}

// Sorts its own copy, so the caller's list keeps its press order and front() is still the first
// press afterwards. An even count gives the upper middle value; an empty list gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Pairs the label used in the printed lines and figure names with the orientation written to the
// preferences.
struct Layout {
    const char* name;
    LettersOrientation orientation;
};

// Presses the Inbox (after another folder) until its first rows are painted; empty when no row came.
std::vector<double> pressTimes(HomePageModel& pages, LettersPage& page, const std::shared_ptr<ItemHandlers>& handlers,
                               const MailFolder& other, const MailFolder& inbox, int presses)
{
    std::vector<double> times;
    for (int n = 0; n < presses; ++n) {
        // The other folder is shown and painted before the timer starts, so each timed press is a
        // real change of folder and its cost leaves out the way back.
        pages.setActiveHomePage(std::make_shared<LettersPageType>(other, handlers));
        QApplication::processEvents();
        page.view()->viewport()->repaint();
        QElapsedTimer timer;
        timer.start();
        pages.setActiveHomePage(std::make_shared<LettersPageType>(inbox, handlers));
        QApplication::processEvents();
        // repaint() paints at once instead of queueing an update, so the painting falls inside the
        // measured time.
        page.view()->viewport()->repaint();
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        if (page.listModel()->lettersListData().letters().isEmpty()) {
            std::fprintf(stderr, "no rows were painted\n");
            // An empty result is the failure signal: main ends with 1 rather than report times for
            // a page that showed nothing. Earlier presses are dropped too.
            return {};
        }
    }
    return times;
}

// Makes a folder from an id and a type alone, without asking a service. The in-process part at the
// end uses it with ids that its own handlers know.
MailFolder folderOf(quint32 id, corvane_api::MailFolderType type)
{
    corvane_api::MailFolder message;
    message.set_id(id);
    message.set_type(type);
    return MailFolder(message);
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before the QApplication, which picks its platform plugin while it is constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    QApplication app(argc, argv);
    long letters = 100000;
    int presses = 9;
    bool scroll = true;
    std::string store;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--letters" && i + 1 < argc)
            letters = std::atol(argv[++i]);
        else if (arg == "--presses" && i + 1 < argc)
            presses = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--no-scroll")
            scroll = false;
        else if (arg == "--store" && i + 1 < argc)
            store = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--letters N] [--presses N] [--no-scroll] [--store FILE]\n", argv[0]);
            return 2;
        }
    }

    cvtest::LiveService live;
    if (!live.ok()) {
        std::fprintf(stderr, "service: %s\n", live.error().c_str());
        return 1;
    }
    std::filesystem::create_directories(live.workDir());
    // A kept store is made once and copied for each run.
    const std::filesystem::path made = store.empty() ? live.workDir() / "cv.db" : std::filesystem::path(store);
    // An existing file is used as it is, so --letters only takes effect when the store is
    // generated. The generator is looked up beside this executable.
    if (!std::filesystem::exists(made)) {
        const std::string filler = (std::filesystem::path(argv[0]).parent_path() / "gui_bench_store").string();
        const std::string command = "'" + filler + "' '" + made.string() + "' " + std::to_string(letters);
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "could not make the store\n");
            return 1;
        }
    }
    // Without --store the file was generated in the work directory already; with it, the run works
    // on a copy and the kept file stays unchanged for later runs.
    if (!store.empty()) std::filesystem::copy_file(made, live.workDir() / "cv.db");
    Prefs::instance().init(QString::fromStdString(live.root().string()));
    const MailFolder inbox = rootOfType(corvane_api::INBOX_FOLDER);
    const MailFolder drafts = rootOfType(corvane_api::DRAFTS_FOLDER);
    // The count comes from the service, not from --letters, because a reused store may hold a
    // different number. The figure names carry this real count.
    const quint32 total = corvaneApi().getLettersCount(inbox.id());
    std::printf("gui_bench: %u letters in the Inbox (asked %ld)\n", total, letters);
    const std::string size = std::to_string(total);

    for (const Layout layout :
         {Layout{"tiles", LettersOrientation::Vertical}, Layout{"table", LettersOrientation::Horizontal}}) {
        // Set before the page is constructed below, so that each layout starts with a new page and
        // its own orientation.
        Prefs::instance().setInt(QString::fromLatin1(Prefs::kLettersPageOrientationKey), int(layout.orientation));
        HomePageModel pages;
        auto handlers = std::make_shared<ItemHandlers>();
        pages.setActiveHomePage(std::make_shared<LettersPageType>(drafts, handlers));
        LettersPage page(HomeContext{&pages, {}, nullptr});
        page.resize(1100, 700);
        page.show();
        (void)QTest::qWaitForWindowExposed(&page);
        QApplication::processEvents();

        const std::vector<double> firstPaint = pressTimes(pages, page, handlers, drafts, inbox, presses);
        if (firstPaint.empty()) return 1;
        // The service's share of a press: the count and the first page it asks, each after another folder.
        std::vector<double> service;
        for (int n = 0; n < presses; ++n) {
            LettersFilter filter;
            // Asking about Drafts first, outside the timer, repeats the change of folder that a
            // press makes, so the timed calls don't follow a question about the Inbox.
            corvaneApi().getLettersCount(drafts.id(), filter);
            QElapsedTimer timer;
            timer.start();
            corvaneApi().getLettersCount(inbox.id(), filter);
            corvaneApi().getLetters(inbox.id(), 0, 30, filter);
            service.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        }
        std::printf("%s: the service's count and first page: median %.2f ms\n", layout.name, median(service));
        Figure("gui " + size + " letters " + layout.name + " service count+first page (median)", median(service), "ms");
        std::printf("%s: press Inbox -> first rows painted: first %.2f ms, median %.2f ms, max %.2f ms (%d presses)\n",
                    layout.name, firstPaint.front(), median(firstPaint),
                    *std::max_element(firstPaint.begin(), firstPaint.end()), presses);
        Figure("gui " + size + " letters " + layout.name + " press to first rows (first)", firstPaint.front(), "ms");
        Figure("gui " + size + " letters " + layout.name + " press to first rows (median)", median(firstPaint), "ms");

        // With --no-scroll the press and service figures above are still reported; only the
        // scrolling part is left out.
        if (!scroll) continue;
        auto& data = page.listModel()->lettersListData();
        QScrollBar* bar = page.view()->verticalScrollBar();
        // One screenful per step: pixels for the tiles, rows for the table.
        const int step = std::max(1, bar->pageStep());
        const long rssBefore = rssKb();
        long rssPeak = rssBefore;
        // The counter runs on from the presses above, so the calls made by scrolling are taken as
        // differences from this value.
        const int callsBefore = data.pageRequests();
        QElapsedTimer timer;
        timer.start();
        int steps = 0;
        // Moves one step at a time and stops once it has painted the end position. With maximum
        // 1000 and step 300, going down visits 300, 600, 900 and 1000. The maximum is read again
        // on each pass, so a change of range while scrolling is followed. A bar without range
        // still counts one step.
        auto walk = [&](bool down) {
            for (;;) {
                const int next =
                    down ? std::min(bar->maximum(), bar->value() + step) : std::max(0, bar->value() - step);
                bar->setValue(next);
                page.view()->viewport()->repaint();
                ++steps;
                // Memory is sampled every 200 steps to keep the file reads out of most steps; the
                // sample after both walks covers the remainder.
                if (steps % 200 == 0) rssPeak = std::max(rssPeak, rssKb());
                if (next == (down ? bar->maximum() : 0)) break;
            }
        };
        walk(true);
        const int callsDown = data.pageRequests() - callsBefore;
        walk(false);
        const int callsBoth = data.pageRequests() - callsBefore;
        const double seconds = static_cast<double>(timer.elapsed()) / 1000.0;
        rssPeak = std::max(rssPeak, rssKb());
        const long rssAfter = rssKb();
        // Division rounded up: 100000 letters give 100029 / 30 = 3334 pages, the yardstick for the
        // GetLetters counts printed beside it.
        const int pagesOfFolder = static_cast<int>((total + 29) / 30);
        std::printf("%s: scroll top->bottom->top in %d steps, %.1f s: GetLetters %d down + %d up (folder has %d "
                    "pages of 30), window %lld letters; RSS %ld -> peak %ld -> %ld KiB\n",
                    layout.name, steps, seconds, callsDown, callsBoth - callsDown, pagesOfFolder,
                    static_cast<long long>(data.letters().size()), rssBefore, rssPeak, rssAfter);
        Figure("gui " + size + " letters " + layout.name + " scroll GetLetters calls", callsBoth, "calls");
        // The peak starts from the reading before the scroll, so the growth can't be negative.
        // Dividing by 1024 turns KiB into MiB.
        Figure("gui " + size + " letters " + layout.name + " scroll RSS growth", (rssPeak - rssBefore) / 1024.0, "MiB");
    }
    // The real service is finished with before the fake one is created; total was read earlier, so
    // the fake Inbox has the same size as the stored one.
    live.stop();

    // The GUI alone: the same presses with the service's answers made in this process at once.
    cvtest::FakeService fake;
    fake.on("GetLettersCount", [total](const corvane_api::LettersFilterRequest& request) {
        corvane_api::LettersCountResponse response;
        // Folder 1 plays the Inbox and has all the letters; any other id counts as empty, which
        // makes folder 2 the empty folder to switch from.
        response.set_count(request.mail_folder_id() == 1 ? total : 0);
        return response;
    });
    fake.on("GetLetters", [total](const corvane_api::GetLettersRequest& request) {
        corvane_api::LetterList list;
        // Cuts the last page short: with 100000 letters, a request for 30 from 99990 gets 10. A
        // start at or past the total gives an empty list.
        const quint32 end = std::min(total, request.letters_start_number() + request.letters_count());
        for (quint32 i = request.letters_start_number(); i < end; ++i) {
            auto* letter = list.add_items();
            // Ids start at 1 while positions start at 0, so no letter has the id 0.
            letter->set_id(i + 1);
            letter->set_subject("Письмо " + std::to_string(i));
            letter->set_creation_date_time(1600000000u + i);
        }
        return list;
    });
    for (const Layout layout :
         {Layout{"tiles", LettersOrientation::Vertical}, Layout{"table", LettersOrientation::Horizontal}}) {
        Prefs::instance().setInt(QString::fromLatin1(Prefs::kLettersPageOrientationKey), int(layout.orientation));
        HomePageModel pages;
        auto handlers = std::make_shared<ItemHandlers>();
        const MailFolder other = folderOf(2, corvane_api::DRAFTS_FOLDER);
        pages.setActiveHomePage(std::make_shared<LettersPageType>(other, handlers));
        LettersPage page(HomeContext{&pages, {}, nullptr});
        page.resize(1100, 700);
        page.show();
        (void)QTest::qWaitForWindowExposed(&page);
        // Uses the same press routine, window size and count as the live part, so the two medians
        // can be compared; the difference is roughly what the real service adds.
        const auto times = pressTimes(pages, page, handlers, other, folderOf(1, corvane_api::INBOX_FOLDER), presses);
        if (times.empty()) return 1;
        std::printf("%s, GUI alone (answers made in process): press -> first rows painted: median %.2f ms\n",
                    layout.name, median(times));
        Figure("gui " + size + " letters " + layout.name + " GUI alone press to first rows (median)", median(times),
               "ms");
    }
    return 0;
}
