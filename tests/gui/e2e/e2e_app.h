// The program run in the test process: the same page registrations and the
// same runApplication as main, with the test's steps running inside its loop
// against the real bridge and service (LiveService).
//
//   cvtest::E2eApp app;
//   app.run([&](cvgui::MainWindow& window) { ...QTest clicks and waits... });
//
// After the steps the program ends whatever they left open; a second run is
// the program's next start on the same store.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <functional>

#include "api/contacts_api.h"
#include "api/corvane_api.h"
#include "app/application.h"
#include "app/main_window.h"
#include "app/program_pages.h"
#include "home/letter/letter_new_dialog.h"
#include "home/sidebar/sidebar.h"
#include "home/model/app_close_handler.h"
#include "home/model/home_parts.h"
#include "live_service.h"
#include "tools/log.h"
#include "tools/prefs.h"
#include "widgets/confirmation_dialog.h"
#include "widgets/icon_button.h"

namespace cvtest {

inline constexpr int kE2eWaitMs = 30000;

inline bool waitFor(const std::function<bool()>& done, int timeoutMs = kE2eWaitMs)
{
    return QTest::qWaitFor(done, timeoutMs);
}

// Until the contacts the service took from the VPN name the node.
inline bool waitForContact(quint32 id, const QString& name)
{
    return waitFor([&] {
        cvgui::ContactsApi::instance().load();
        return cvgui::ContactsApi::instance().getContact(id).name() == name;
    });
}

// Node A's receiving rounds come every second while it lives, as node B's do.
class ShortReceivingRounds {
public:
    ShortReceivingRounds() { ::setenv("CORVANE_TEST_API_RECEIVE_PERIOD_SECONDS", "1", 1); }
    ~ShortReceivingRounds() { ::unsetenv("CORVANE_TEST_API_RECEIVE_PERIOD_SECONDS"); }
    ShortReceivingRounds(const ShortReceivingRounds&) = delete;
    ShortReceivingRounds& operator=(const ShortReceivingRounds&) = delete;
};

// The other node of the LiveService network, 0000000B "Beta", for the program
// started next in this process: its own work, home and runtime directories
// and a short receiving round. Its service stops and the first node's
// settings come back when it goes.
class SecondNode {
public:
    explicit SecondNode(const LiveService& live) : root_(live.root() / "b")
    {
        std::filesystem::create_directories(root_ / "data");
        std::filesystem::create_directories(root_ / "home");
        std::filesystem::create_directory(root_ / "run");
        std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
        for (const char* name : kNames) saved_.push_back(std::getenv(name) ? std::getenv(name) : "");
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        ::setenv("CORVANE_VPN_NODE", "0000000B", 1);
        ::setenv("CORVANE_TEST_API_RECEIVE_PERIOD_SECONDS", "1", 1);
    }
    ~SecondNode()
    {
        cvgui::corvaneApi().stopCore();
        waitFor([&] { return serviceLog().find("CV API service has ended") != std::string::npos; });
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            if (saved_[i].empty()) {
                ::unsetenv(kNames[i]);
            } else {
                ::setenv(kNames[i], saved_[i].c_str(), 1);
            }
        }
    }
    SecondNode(const SecondNode&) = delete;
    SecondNode& operator=(const SecondNode&) = delete;

    std::string serviceLog() const
    {
        std::ifstream in(root_ / "data" / "Orvikon" / "TelvorCorvane" / "corvane.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    static constexpr const char* kNames[] = {"XDG_DATA_HOME", "HOME", "XDG_RUNTIME_DIR", "CORVANE_VPN_NODE",
                                             "CORVANE_TEST_API_RECEIVE_PERIOD_SECONDS"};
    std::filesystem::path root_;
    std::vector<std::string> saved_;
};

class E2eApp {
public:
    E2eApp() { resetProgramState(); }
    ~E2eApp() { resetProgramState(); }

    LiveService& live() { return live_; }

    // One start of the program; returns runApplication's code.
    int run(const std::function<void(cvgui::MainWindow&)>& steps)
    {
        resetProgramState();
        QTimer::singleShot(0, [&] {
            if (cvgui::MainWindow* window = mainWindow()) {
                steps(*window);
            } else {
                ADD_FAILURE() << "no main window";
            }
            if (cvgui::MainWindow* window = mainWindow()) window->allowClose();
            QCoreApplication::exit(0);
        });
        const int code =
            cvgui::runApplication(*qApp, cvgui::registerProgramPages, [this](const QString&, const QStringList&) {
                ++relaunches_;
                return true;
            });
        cvgui::ManagerRoute::clearRegistrations();
        cvgui::HomePageParts::clear();
        return code;
    }
    int relaunches() const { return relaunches_; }

    static cvgui::MainWindow* mainWindow()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* window = qobject_cast<cvgui::MainWindow*>(widget)) return window;
        }
        return nullptr;
    }
    // The page the shell shows now.
    static QWidget* page(cvgui::MainWindow& window) { return window.shell() ? window.shell()->page() : nullptr; }
    static bool waitForPage(cvgui::MainWindow& window, const QString& objectName)
    {
        return waitFor([&] {
            QWidget* shown = page(window);
            return shown != nullptr && shown->objectName() == objectName;
        });
    }

    // The open confirmation box with this message, or null.
    static cvgui::ConfirmationBox* box(const QString& message)
    {
        for (QWidget* widget : QApplication::allWidgets()) {
            auto* found = qobject_cast<cvgui::ConfirmationBox*>(widget);
            if (found && found->isVisible() && found->messageLabel()->text() == message) return found;
        }
        return nullptr;
    }
    static cvgui::ConfirmationBox* waitForBox(const QString& message)
    {
        cvgui::ConfirmationBox* found = nullptr;
        waitFor([&] { return (found = box(message)) != nullptr; });
        return found;
    }

    // The sidebar's folder entries from top to bottom.
    static QList<cvgui::SidebarItemWidget*> folderEntries(QWidget& window)
    {
        QList<cvgui::SidebarItemWidget*> entries;
        for (auto* entry : window.findChildren<cvgui::SidebarItemWidget*>()) {
            if (entry->isVisible() && entry->objectName().startsWith(QStringLiteral("sidebarFolder_"))) {
                entries.append(entry);
            }
        }
        std::sort(entries.begin(), entries.end(), [&](QWidget* a, QWidget* b) {
            return a->mapTo(&window, QPoint()).y() < b->mapTo(&window, QPoint()).y();
        });
        return entries;
    }
    static QStringList folderTitles(QWidget& window)
    {
        QStringList titles;
        for (auto* entry : folderEntries(window)) titles.append(entry->item().title);
        return titles;
    }
    static cvgui::SidebarItemWidget* folderEntry(QWidget& window, const QString& title)
    {
        for (auto* entry : folderEntries(window)) {
            if (entry->item().title == title) return entry;
        }
        return nullptr;
    }
    static cvgui::SidebarItemWidget* waitForFolder(QWidget& window, const QString& title)
    {
        cvgui::SidebarItemWidget* found = nullptr;
        waitFor([&] { return (found = folderEntry(window, title)) != nullptr; });
        return found;
    }

    // Drags data over an entry and drops it there, as the platform's drag does: the action the
    // entry took, or none when it refused.
    static Qt::DropAction dropOn(QWidget* entry, const QMimeData& data)
    {
        const QPoint at = entry->rect().center();
        QDragEnterEvent enter(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(entry, &enter);
        if (!enter.isAccepted()) return Qt::IgnoreAction;
        QDragMoveEvent move(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(entry, &move);
        if (!move.isAccepted()) return Qt::IgnoreAction;
        QDropEvent drop(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(entry, &drop);
        return drop.isAccepted() ? drop.dropAction() : Qt::IgnoreAction;
    }

    // Shows the sub-folders of an entry once it has some.
    static bool openFolder(QWidget& window, const QString& title)
    {
        return waitFor([&] {
            cvgui::SidebarItemWidget* entry = folderEntry(window, title);
            if (entry == nullptr || entry->arrow() == nullptr) return false;
            if (!entry->childrenOpen()) QTest::mouseClick(entry->arrow(), Qt::LeftButton);
            entry = folderEntry(window, title);
            return entry != nullptr && entry->childrenOpen();
        });
    }

    // Opens an entry's folder menu with the right button and picks an entry by its title.
    static bool pickFromFolderMenu(QWidget& window, const QString& folder, const QString& action)
    {
        cvgui::SidebarItemWidget* entry = waitForFolder(window, folder);
        if (entry == nullptr) return false;
        QTest::mouseClick(entry, Qt::RightButton);
        return pickFromShownMenu(window, action);
    }

    // Picks an enabled entry of the menu shown now, as a click on it.
    static bool pickFromShownMenu(QWidget& window, const QString& action)
    {
        QPointer<QMenu> menu;
        // Menus closed earlier may still wait for their deletion: the shown one.
        if (!waitFor([&] {
                for (QMenu* shown : window.findChildren<QMenu*>(QStringLiteral("popupMenu"))) {
                    if (shown->isVisible()) menu = shown;
                }
                return menu != nullptr;
            })) {
            return false;
        }
        for (QAction* item : menu->actions()) {
            if (item->text() == action && item->isEnabled()) {
                // The menu goes with its owner when the owner is rebuilt meanwhile.
                if (!waitFor([&] {
                        return menu == nullptr || (menu->windowHandle() && menu->windowHandle()->isExposed());
                    }) ||
                    menu == nullptr) {
                    return false;
                }
                QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
                return true;
            }
        }
        menu->close();
        return false;
    }

    // Types text key by key, letters of any alphabet included.
    static void type(QWidget* widget, const QString& text)
    {
        for (const QChar ch : text) {
            if (ch.unicode() < 0x80) {
                QTest::keyClick(widget, char(ch.unicode()));
            } else {
                QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
            }
        }
    }

    // Answers the program's file chooser, once it shows, as a person would: opens `directory`,
    // selects `selected` (a file in it, or the directory itself) and accepts.
    static bool answerChooser(QWidget& window, const QString& directory, const QString& selected)
    {
        QFileDialog* chooser = nullptr;
        if (!waitFor([&] {
                chooser = window.findChild<QFileDialog*>(QStringLiteral("fileChooser"));
                return chooser != nullptr && chooser->isVisible();
            })) {
            return false;
        }
        chooser->setDirectory(directory);
        chooser->selectFile(selected);
        QMetaObject::invokeMethod(chooser, "accept");
        return true;
    }

    // The editor's attach button, the file chosen in the program's chooser: one more attachment.
    static bool attachThroughChooser(QWidget& window, cvgui::LetterNewDialog* editor, const std::filesystem::path& file)
    {
        const auto before = editor->model()->newAttachments().size();
        QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("letterNewAttach")), Qt::LeftButton);
        return answerChooser(window, QString::fromStdString(file.parent_path().string()),
                             QString::fromStdString(file.string())) &&
               waitFor([&] { return editor->model()->newAttachments().size() == before + 1; });
    }

    // The editor of a new letter, opened from the sidebar.
    static cvgui::LetterNewDialog* openNewLetter(QWidget& window)
    {
        auto* entry = window.findChild<cvgui::SidebarItemWidget*>(QStringLiteral("sidebarNewLetter"));
        if (entry == nullptr) return nullptr;
        QTest::mouseClick(entry, Qt::LeftButton);
        return waitForDialog<cvgui::LetterNewDialog>(window);
    }

    template <typename T>
    static T* waitForDialog(QWidget& window)
    {
        T* found = nullptr;
        waitFor([&] {
            found = window.findChild<T*>();
            return found != nullptr && found->isVisible();
        });
        return found;
    }

private:
    static void resetProgramState()
    {
        cvgui::ManagerRoute::clearRegistrations();
        cvgui::HomePageParts::clear();
        cvgui::Log::resetForTesting();
        cvgui::Prefs::instance().resetForTesting();
    }

    LiveService live_;
    int relaunches_ = 0;
};

} // namespace cvtest
