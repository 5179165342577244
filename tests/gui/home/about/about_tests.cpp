// The about page and the error report: archive contents read back with
// libzip, the report's name, and the save flow with a recording chooser.
#include "home/about/about_page.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <functional>
#include <optional>

#include "api/contacts_api.h"
#include "fake_service.h"
#include "stdout_capture.h"
#include "widgets/confirmation_dialog.h"
#include "widgets/input_controls.h"

namespace cvgui {
namespace {

using cvtest::FakeService;

// One archive member as read back. The mode holds permission bits only and stays 0 for an entry
// that carries no Unix attributes, so a test comparing it with 0640 also proves that the archiver
// marks its entries as Unix ones.
struct Entry {
    std::string name;
    time_t mtime = 0;
    unsigned mode = 0;
    std::string data;
};

// Every entry of the archive, in its order.
std::vector<Entry> readArchive(const QString& path)
{
    std::vector<Entry> entries;
    int error = 0;
    // libzip takes the path as bytes, so the name goes through the file system encoding first; the
    // Cyrillic file name used further down depends on it. An archive that can't be opened gives an
    // empty vector, which the callers notice through their size checks.
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
    if (archive == nullptr) return entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_index(archive, i, 0, &st);
        Entry entry;
        // The name in the stat structure belongs to the open archive, so it is copied into the
        // entry before zip_close().
        entry.name = st.name;
        entry.mtime = st.mtime;
        zip_uint8_t os = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive, i, 0, &os, &attributes);
        // For Unix entries the upper 16 bits of the external attributes hold st_mode. The mask
        // drops the file type: 0100640 becomes 0640.
        entry.mode = os == ZIP_OPSYS_UNIX ? (attributes >> 16) & 07777 : 0;
        zip_file_t* file = zip_fopen_index(archive, i, 0);
        // The buffer gets the uncompressed size from the stat call, so a single read fetches the
        // whole entry.
        std::string data(st.size, '\0');
        zip_fread(file, data.data(), st.size);
        zip_fclose(file);
        entry.data = data;
        entries.push_back(entry);
    }
    zip_close(archive);
    return entries;
}

// A failed ASSERT in here ends only this helper, not the calling test, which goes on without the
// file. Empty permissions leave the file with the defaults of the process.
void writeFile(const QString& path, const QByteArray& data, QFile::Permissions permissions = {})
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
    file.close();
    if (permissions) file.setPermissions(permissions);
}

TEST(LogArchiverTest, NameCarriesTheLocalTimeAndWholeHoursOfItsOffset)
{
    struct Case {
        // Seconds east of UTC, the unit that QTimeZone takes.
        int offset;
        const char* suffix;
    };
    const Case cases[] = {
        {5 * 3600 + 1800, "2024-03-05_14-07-09+05.zip"},  {0, "2024-03-05_14-07-09+00.zip"},
        {-3 * 3600, "2024-03-05_14-07-09-03.zip"},        {-1800, "2024-03-05_14-07-09+00.zip"},
        {3 * 3600, "2024-03-05_14-07-09+03.zip"},         {-10 * 3600, "2024-03-05_14-07-09-10.zip"},
        {12 * 3600 + 2700, "2024-03-05_14-07-09+12.zip"},
    };
    for (const Case& c : cases) {
        // The clock time is given in the zone itself, so 14-07-09 stays the same in each case and
        // only the suffix varies. The expected hours are cut towards zero: 19800 seconds are 5.5
        // hours and give +05, while -1800 seconds give +00 and not -01.
        const QDateTime local(QDate(2024, 3, 5), QTime(14, 7, 9), QTimeZone(c.offset));
        EXPECT_EQ(LogArchiver::archiveName(local, c.offset),
                  QStringLiteral("report_telvorcorvane_1.3.0-289_") + QString::fromLatin1(c.suffix))
            << c.offset;
    }
}

TEST(LogArchiverTest, ArchiveHoldsTheExistingFilesInOrderWithTimesAndModes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QDir d(dir.path());
    writeFile(d.filePath(QStringLiteral("shared_preferences.json")), R"({"corvane.PrefsKey.logLevel":1})",
              QFile::ReadOwner | QFile::WriteOwner);
    writeFile(d.filePath(QStringLiteral("corvane_ui.log")), "строка журнала\n",
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    // Must not turn up in the archive: the size check below expects two entries although the
    // directory holds three files.
    writeFile(d.filePath(QStringLiteral("unrelated.txt")), "x");
    // A known time, to see that it is kept.
    const QDateTime old(QDate(2023, 1, 2), QTime(3, 4, 6), Qt::UTC);
    {
        // The time is set after the content is written, since a later write would replace it, and
        // setFileTime() works only on an open file.
        QFile f(d.filePath(QStringLiteral("corvane_ui.log")));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
    }

    // The result is an error text, so an empty string means success.
    ASSERT_EQ(LogArchiver::writeArchive(dir.path(), QStringLiteral("a.zip")), QString());
    std::vector<Entry> entries = readArchive(d.filePath(QStringLiteral("a.zip")));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "corvane_ui.log");
    EXPECT_EQ(entries[0].data, "строка журнала\n");
    // Read and write for the owner plus read for the group, as given to writeFile() above. The
    // preferences file keeps its narrower 0600, so the modes are taken per file.
    EXPECT_EQ(entries[0].mode, 0640u);
    // The classic zip time field counts in steps of two seconds. The known time ends in the even
    // second 6, so it survives even that rounding.
    EXPECT_EQ(entries[0].mtime, old.toSecsSinceEpoch());
    EXPECT_EQ(entries[1].name, "shared_preferences.json");
    EXPECT_EQ(entries[1].mode, 0600u);

    // With every file present: the service, bridge, GUI and migration logs, then the preferences.
    for (const char* name : {"corvane_migration.log", "corvane.log", "corvane_api.log"}) {
        writeFile(d.filePath(QString::fromLatin1(name)), name);
    }
    // The earlier a.zip lies in the same directory and is not among the expected names either. The
    // expected order is not alphabetical, since the migration log follows the UI log, so a sorted
    // directory listing would fail here.
    ASSERT_EQ(LogArchiver::writeArchive(dir.path(), QStringLiteral("b.zip")), QString());
    entries = readArchive(d.filePath(QStringLiteral("b.zip")));
    std::vector<std::string> names;
    for (const Entry& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"corvane.log", "corvane_api.log", "corvane_ui.log",
                                               "corvane_migration.log", "shared_preferences.json"}));

    // An archive of that name already there is not overwritten.
    EXPECT_NE(LogArchiver::writeArchive(dir.path(), QStringLiteral("b.zip")), QString());
}

// Answers the save dialog when the test says so.
class RecordingChooser : public FileChooser {
public:
    // The report flow asks for a file, not a directory. This refuses and drops the callback.
    bool chooseDirectory(QWidget*, const QString&, std::function<void(const QString&)>) override { return false; }
    bool chooseSaveFile(QWidget*, const QString& title, const QString& suggestedName,
                        std::function<void(const QString&)> done) override
    {
        // Plays a dialog that can't be opened: the callback is dropped, and neither the counter
        // nor the pending question changes.
        if (!opens) return false;
        ++asked;
        this->title = title;
        this->suggestedName = suggestedName;
        // The callback is kept instead of being called, which holds the archiver in its busy state
        // until answer() runs.
        pending = std::move(done);
        return true;
    }
    // Needs a pending question, because dereferencing an empty optional is undefined. An empty
    // path plays the user's cancel.
    void answer(const QString& path)
    {
        // The callback is taken out and the slot emptied before the call, so a callback that asks
        // again can store a new question without having it wiped afterwards.
        auto done = std::move(*pending);
        pending.reset();
        done(path);
    }

    bool opens = true;
    int asked = 0;
    QString title;
    QString suggestedName;
    std::optional<std::function<void(const QString&)>> pending;
};

// Gives each test its own work directory with two logs, a separate target directory for saved
// reports and a chooser that answers on demand. A complete report therefore has exactly two
// entries, which is what the tests count.
class ReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        ASSERT_TRUE(target.isValid());
        // The service tells the archiver where to work, so the reports land in the temporary
        // directory and not in a real profile.
        fake.on("GetWorkDir", [this] {
            corvane_api::WorkDirResponse response;
            response.set_work_dir(work.path().toStdString());
            return response;
        });
        fake.answer("GetContacts", corvane_api::ContactList());
        fake.answer("GetSelfContact", corvane_api::Contact());
        writeFile(QDir(work.path()).filePath(QStringLiteral("corvane_ui.log")), "ui\n");
        writeFile(QDir(work.path()).filePath(QStringLiteral("corvane.log")), "service\n");
    }
    // Lists only files named like a report, so the logs beside them don't count.
    QStringList archivesInWorkDir() const
    {
        return QDir(work.path()).entryList({QStringLiteral("report_*.zip")}, QDir::Files);
    }

    FakeService fake;
    QTemporaryDir work;
    QTemporaryDir target;
    RecordingChooser chooser;
    QWidget context;
};

TEST_F(ReportTest, SavedReportIsCopiedAndRemovedFromTheWorkDirectory)
{
    LogArchiver archiver(chooser, &context);
    // Capturing starts before create(), because the creation message is printed during that call.
    cvtest::StdoutCapture out;
    archiver.create();
    ASSERT_TRUE(chooser.pending);
    EXPECT_EQ(chooser.title, QStringLiteral("Сохранить как"));
    EXPECT_TRUE(chooser.suggestedName.startsWith(QStringLiteral("report_telvorcorvane_1.3.0-289_")));
    // The archive is already complete in the work directory while the dialog waits, and the dialog
    // suggests that same file name.
    EXPECT_EQ(archivesInWorkDir(), QStringList{chooser.suggestedName});
    EXPECT_NE(out.text().find("Log archive created: " + work.path().toStdString() + "/report_telvorcorvane_"),
              std::string::npos);

    // A second press while the dialog is open only logs.
    archiver.create();
    EXPECT_EQ(chooser.asked, 1);
    EXPECT_NE(out.text().find("Archive creation is in progress"), std::string::npos);

    const QString chosen = QDir(target.path()).filePath(QStringLiteral("отчёт.zip"));
    chooser.answer(chosen);
    EXPECT_TRUE(archivesInWorkDir().isEmpty());
    EXPECT_FALSE(archiver.isBusy());
    const std::vector<Entry> entries = readArchive(chosen);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "corvane.log");
    EXPECT_EQ(entries[1].name, "corvane_ui.log");
}

TEST_F(ReportTest, CancelledDialogLeavesNoArchive)
{
    // Both ways of getting no target path are covered: a dialog answered with an empty path and a
    // dialog that does not open. Each must remove the archive and clear the busy state, or the
    // next press would be refused.
    LogArchiver archiver(chooser, &context);
    cvtest::StdoutCapture out;
    archiver.create();
    chooser.answer(QString());
    EXPECT_TRUE(archivesInWorkDir().isEmpty());
    EXPECT_NE(out.text().find("Archive movement cancelled"), std::string::npos);
    EXPECT_FALSE(archiver.isBusy());

    // Without a dialog at all: the archive goes too, and the next press works again.
    chooser.opens = false;
    archiver.create();
    EXPECT_TRUE(archivesInWorkDir().isEmpty());
    EXPECT_FALSE(archiver.isBusy());
}

TEST_F(ReportTest, SavingOntoTheArchiveItselfKeepsIt)
{
    LogArchiver archiver(chooser, &context);
    archiver.create();
    // Source and target are the same file here. Copying and then removing the source, as in the
    // other cases, would destroy the report just saved.
    const QString own = QDir(work.path()).filePath(chooser.suggestedName);
    chooser.answer(own);
    ASSERT_TRUE(QFile::exists(own));
    EXPECT_EQ(readArchive(own).size(), 2u);
}

TEST_F(ReportTest, AnExistingFileTheUserAgreedToReplaceIsReplaced)
{
    const QString chosen = QDir(target.path()).filePath(QStringLiteral("old.zip"));
    // The old file is far longer than the report. If its tail survived the replacement, the zip
    // directory would no longer be near the end of the file, readArchive() would return nothing
    // and the size check would fail.
    writeFile(chosen, QByteArray(100000, 'x'));
    LogArchiver archiver(chooser, &context);
    archiver.create();
    chooser.answer(chosen);
    EXPECT_EQ(readArchive(chosen).size(), 2u);
    // Nothing left beside it.
    EXPECT_EQ(QDir(target.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("old.zip")});
    EXPECT_TRUE(archivesInWorkDir().isEmpty());
}

TEST_F(ReportTest, FailedCopyIsLoggedAndShownAndTheArchiveStillGoes)
{
    context.resize(600, 400);
    context.show();
    LogArchiver archiver(chooser, &context);
    archiver.create();
    const QString archive = QDir(work.path()).filePath(chooser.suggestedName);
    // The parent directories don't exist, so the copy is certain to fail whatever rights the test
    // runs with.
    const QString chosen = QDir(target.path()).filePath(QStringLiteral("missing/dir/r.zip"));
    cvtest::StdoutCapture out;
    chooser.answer(chosen);
    EXPECT_NE(out.text().find(("Failed to copy file " + archive + " -> " + chosen + ": ").toStdString()),
              std::string::npos)
        << out.text();
    // The box is looked up below the top-level window of the context widget.
    auto* box = context.window()->findChild<ConfirmationBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->messageLabel()->text(), QStringLiteral("Не удалось сохранить отчет об ошибке. Проверьте наличие "
                                                          "свободного места на диске и права доступа"));
    EXPECT_EQ(box->positiveButton()->text(), QStringLiteral("Закрыть"));
    // There is nothing to decide after a failure, so the box has a single button.
    EXPECT_EQ(box->negativeButton(), nullptr);
    EXPECT_TRUE(archivesInWorkDir().isEmpty());
    EXPECT_FALSE(archiver.isBusy());
    // Closes the box before the fixture's widgets are destroyed.
    box->reject();
}

TEST_F(ReportTest, ArchiverGoneBeforeTheDialogAnswersStillRemovesTheArchive)
{
    auto archiver = std::make_unique<LogArchiver>(chooser, &context);
    archiver->create();
    // The chooser still holds the callback after the archiver is destroyed. Answering must not
    // touch the dead object, yet it has to remove the archive, and it must not copy it to the
    // chosen path.
    archiver.reset();
    chooser.answer(QDir(target.path()).filePath(QStringLiteral("r.zip")));
    EXPECT_TRUE(archivesInWorkDir().isEmpty());
    EXPECT_FALSE(QFile::exists(QDir(target.path()).filePath(QStringLiteral("r.zip"))));
}

TEST_F(ReportTest, AboutPageShowsTheUserAndOpensTheMakersLinks)
{
    corvane_api::Contact self;
    self.set_id(10);
    self.set_name("Бухгалтерия");
    fake.answer("GetSelfContact", self);
    // Loaded before the page is built, so that the page finds the name at once.
    ContactsApi::instance().load();
    std::vector<QUrl> opened;
    bool canOpen = true;
    // The opener is injected, so no browser or mail program starts. It reads canOpen by reference,
    // which lets the test turn the same page to failing launches later on.
    AboutPage page(chooser, [&](const QUrl& url) {
        opened.push_back(url);
        return canOpen;
    });
    EXPECT_EQ(page.userLabel()->text(), QStringLiteral("Пользователь:  Бухгалтерия"));
    EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("aboutVersion"))->text(), QStringLiteral("Версия:  1.3.0-289"));

    // Keys gone: the own name is empty; the line is redrawn.
    ASSERT_TRUE(fake.emitEvent(8, 32));
    ASSERT_TRUE(fake.waitForDeliveries(1));
    EXPECT_EQ(page.userLabel()->text(), QStringLiteral("Пользователь:  "));

    auto* mail = page.findChild<QAbstractButton*>(QStringLiteral("aboutLink1"));
    ASSERT_NE(mail, nullptr);
    QTest::mouseClick(mail, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString(), QStringLiteral("mailto:") + AboutPage::makerLinks()[1].value);
    canOpen = false;
    cvtest::StdoutCapture out;
    QTest::mouseClick(page.findChild<QAbstractButton*>(QStringLiteral("aboutLink0")), Qt::LeftButton);
    EXPECT_NE(out.text().find("Failed to launch https://" + AboutPage::makerLinks()[0].value.toStdString()),
              std::string::npos)
        << out.text();

    QTest::mouseClick(page.reportButton(), Qt::LeftButton);
    // Busy because the recording chooser has not answered yet. The empty answer at the end lets
    // the archiver clean up before the page goes.
    EXPECT_TRUE(page.archiver().isBusy());
    EXPECT_EQ(page.reportButton()->accessibleName(), QStringLiteral("Создать отчет об ошибке"));
    chooser.answer(QString());
}

} // namespace
} // namespace cvgui
