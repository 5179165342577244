/*
 * Checks how the work directory is chosen. A given service directory is returned unchanged;
 * otherwise a private one is found or made under the base path, first under a plain name and then
 * under that name with the user id added. Each case arranges what already stands at those two
 * paths and compares the result. If neither can be used, the result is empty and a message is
 * printed.
 */
#include "tools/work_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include "stdout_capture.h"

namespace {

TEST(GuiWorkDirTest, ServiceDirectoryIsUsedAsGiven)
{
    EXPECT_EQ(cvgui::chooseWorkDirectory(QStringLiteral("/srv/x"), QStringLiteral("/nonexistent")),
              QStringLiteral("/srv/x"));
}

TEST(GuiWorkDirTest, FallbackIsAPrivateDirectoryOfOurs)
{
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const QString shared = base.path() + QStringLiteral("/corvane");
    // For user id 1000 this is the shared path followed by "-1000".
    const QString own = shared + QLatin1Char('-') + QString::number(::geteuid());
    const QByteArray sharedNative = shared.toLocal8Bit();
    struct Case {
        const char* name;
        std::function<void()> prepare;
        QString chosen;
    };
    const Case cases[] = {
        {"created", [] {}, shared},
        {"already ours", [&] { ::mkdir(sharedNative.constData(), 0700); }, shared},
        {"open to others",
         [&] {
             ::mkdir(sharedNative.constData(), 0700);
             ::chmod(sharedNative.constData(), 0777);
         },
         own},
        {"a link to a directory",
         [&] {
             // The target is a real directory, so the name is refused for being a link, not for
             // leading nowhere.
             QDir().mkpath(base.path() + QStringLiteral("/target"));
             QFile::link(base.path() + QStringLiteral("/target"), shared);
         },
         own},
        {"a file",
         [&] {
             QFile file(shared);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         },
         own},
        {"both taken",
         [&] {
             QFile::link(QStringLiteral("/"), shared);
             QFile::link(QStringLiteral("/"), own);
         },
         QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files and links go first, because removeRecursively on a link left by "both taken" would
        // work on the contents of the root directory it points to.
        QFile::remove(shared);
        QFile::remove(own);
        QDir(shared).removeRecursively();
        QDir(own).removeRecursively();
        QDir(base.path() + QStringLiteral("/target")).removeRecursively();
        c.prepare();
        cvtest::StdoutCapture out;
        EXPECT_EQ(cvgui::chooseWorkDirectory(QString(), base.path()), c.chosen);
        if (!c.chosen.isEmpty()) {
            struct stat info {};
            // lstat does not follow links, so a link to a directory would fail the type check
            // below.
            ASSERT_EQ(::lstat(c.chosen.toLocal8Bit().constData(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0700u);
        } else {
            EXPECT_NE(out.text().find("No safe work directory"), std::string::npos);
        }
    }
}

} // namespace
