/*
 * Makes an error report in two stages. create() packs the report files into a new ZIP in the work
 * directory and opens the save dialog; the dialog's answer later reaches saved(), which copies the
 * archive to the chosen place and deletes the one in the work directory. busy_ spans both stages,
 * so one report is handled at a time, and a path that ends the report must clear it. writeArchive
 * and copyReplacing return an empty string for success and the error text otherwise.
 */
#include "home/about/log_archiver.h"

#include <zip.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>

#include <memory>

#include "api/corvane_api.h"
#include "tools/log.h"
#include "tools/work_dir.h"
#include "widgets/confirmation_dialog.h"
#include "widgets/input_controls.h"

namespace cvgui {
namespace {

Logger& logger()
{
    static Logger instance = Log::getByClassName(QStringLiteral("LogArchiver"));
    return instance;
}

QString zipError(zip_t* archive)
{
    return QString::fromLocal8Bit(zip_strerror(archive));
}

// Both paths name the same file (also through links), or the target does not
// exist yet but would be the source.
bool sameFile(const QString& a, const QString& b)
{
    // saved() depends on this answer: copying the archive onto itself and then deleting it would
    // lose the report. A path /link/r.zip matches /work/r.zip when /link points to /work.
    const QFileInfo left(a);
    const QFileInfo right(b);
    if (left.exists() && right.exists()) return left.canonicalFilePath() == right.canonicalFilePath();
    return QDir(left.absolutePath()).canonicalPath() == QDir(right.absolutePath()).canonicalPath() &&
           left.fileName() == right.fileName();
}

} // namespace

QStringList LogArchiver::reportFiles()
{
    return {QStringLiteral("corvane.log"), QStringLiteral("corvane_api.log"), QStringLiteral("corvane_ui.log"),
            QStringLiteral("corvane_migration.log"), QStringLiteral("shared_preferences.json")};
}

QString LogArchiver::archiveName(const QDateTime& localTime, int offsetSeconds)
{
    // 19800 s (+05:30) gives 5 and "+05"; -12600 s (-03:30) gives -3 and "-03". The sign is
    // written apart so that the zero padding applies to the digits alone.
    const int hours = offsetSeconds / 3600; // integer division cuts toward zero
    const QString offset = QStringLiteral("%1%2").arg(hours < 0 ? '-' : '+').arg(std::abs(hours), 2, 10, QChar('0'));
    return QStringLiteral("report_telvorcorvane_") + QLatin1String(kVersion) + QLatin1Char('_') +
           localTime.toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) + offset + QStringLiteral(".zip");
}

QString LogArchiver::writeArchive(const QString& workDir, const QString& name)
{
    const QString path = QDir(workDir).filePath(name);
    int error = 0;
    // ZIP_EXCL makes the call fail when the name is already taken, so a second report within the
    // same second ends with an error instead of changing the first.
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_EXCL, &error);
    if (archive == nullptr) {
        zip_error_t zerror;
        zip_error_init_with_code(&zerror, error);
        const QString text = QString::fromLocal8Bit(zip_error_strerror(&zerror));
        zip_error_fini(&zerror);
        return text;
    }
    for (const QString& file : reportFiles()) {
        const QString source = QDir(workDir).filePath(file);
        const QByteArray sourceName = QFile::encodeName(source);
        struct stat info {};
        // Missing files and anything but regular files are passed over, so a report may hold fewer
        // entries than the list.
        if (::stat(sourceName.constData(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        zip_source_t* data = zip_source_file(archive, sourceName.constData(), 0, -1);
        if (data == nullptr) {
            // The text is copied before zip_discard, which frees the archive that owns it.
            const QString text = zipError(archive);
            zip_discard(archive);
            QFile::remove(path);
            return text;
        }
        const zip_int64_t index = zip_file_add(archive, file.toUtf8().constData(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // A source belongs to the archive only after zip_file_add succeeds; on failure it must
            // be freed here.
            zip_source_free(data);
            const QString text = zipError(archive);
            zip_discard(archive);
            QFile::remove(path);
            return text;
        }
        const auto entry = static_cast<zip_uint64_t>(index);
        // The Unix mode goes into the upper 16 bits of the attributes: octal 0100644 is 0x81A4 and
        // becomes 0x81A40000.
        if (zip_file_set_mtime(archive, entry, info.st_mtime, 0) != 0 ||
            zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(info.st_mode) << 16) != 0) {
            const QString text = zipError(archive);
            zip_discard(archive);
            QFile::remove(path);
            return text;
        }
    }
    // libzip reads the sources and writes the file only here, so read errors or a full disk can
    // surface this late. A failed zip_close leaves the archive allocated, hence the discard.
    if (zip_close(archive) != 0) {
        const QString text = zipError(archive);
        zip_discard(archive);
        QFile::remove(path);
        return text;
    }
    // An archive without entries is not written by libzip; the report is still made.
    if (!QFile::exists(path)) {
        QFile empty(path);
        if (!empty.open(QIODevice::WriteOnly)) return empty.errorString();
        // The end-of-central-directory record of an archive without entries.
        empty.write(QByteArray::fromHex("504b0506000000000000000000000000000000000000"));
    }
    return QString();
}

QString LogArchiver::copyReplacing(const QString& source, const QString& target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) return in.errorString();
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly)) return out.errorString();
    char buffer[64 * 1024];
    for (;;) {
        // A 150000-byte file typically arrives as 65536, 65536 and 18928 bytes, then 0 for the
        // end; a negative count is a read error.
        const qint64 read = in.read(buffer, sizeof buffer);
        if (read < 0) {
            out.cancelWriting();
            return in.errorString();
        }
        if (read == 0) break;
        if (out.write(buffer, read) != read) {
            const QString error = out.errorString();
            out.cancelWriting();
            return error;
        }
    }
    if (!out.commit()) return out.errorString();
    return QString();
}

LogArchiver::LogArchiver(FileChooser& chooser, QWidget* context) : chooser_(chooser), context_(context) {}

void LogArchiver::create()
{
    if (busy_) {
        logger().debug(QStringLiteral("Archive creation is in progress"));
        return;
    }
    busy_ = true;
    QString workDir = corvaneApi().getWorkDir();
    // The service's directory wins, then the fallback; chooseWorkDirectory is asked only when both
    // are empty. If it yields nothing too, the report ends with an error below.
    if (workDir.isEmpty()) workDir = fallbackWorkDir_.isEmpty() ? chooseWorkDirectory(QString()) : fallbackWorkDir_;
    const QDateTime now = QDateTime::currentDateTime();
    const QString name = archiveName(now, now.offsetFromUtc());
    const QString archive = QDir(workDir).filePath(name);
    if (const QString error = workDir.isEmpty() ? QStringLiteral("no work directory") : writeArchive(workDir, name);
        !error.isEmpty()) {
        logger().error(QStringLiteral("Failed to create zip archive: ") + error);
        busy_ = false;
        return;
    }
    logger().debug(QStringLiteral("Log archive created: ") + archive);
    const bool opened =
        chooser_.chooseSaveFile(context_, QStringLiteral("Сохранить как"), name,
                                [this, alive = std::weak_ptr<bool>(alive_), archive](const QString& chosen) {
                                    // The captured this may be used only while alive_ still
                                    // exists. After that removeArchive, being static, can still
                                    // delete the archive.
                                    if (alive.lock()) {
                                        saved(archive, chosen);
                                    } else {
                                        removeArchive(archive);
                                    }
                                });
    // No answer is awaited from a dialog that did not open, so the cleanup of saved() is done
    // here.
    if (!opened) {
        logger().error(QStringLiteral("Failed to open the save dialog"));
        removeArchive(archive);
        busy_ = false;
    }
}

void LogArchiver::saved(const QString& archive, const QString& chosen)
{
    if (chosen.isEmpty()) {
        logger().debug(QStringLiteral("Archive movement cancelled"));
    } else if (sameFile(archive, chosen)) {
        // Saved onto itself: the archive is where the user wants it.
        busy_ = false;
        return;
    } else if (const QString error = copyReplacing(archive, chosen); !error.isEmpty()) {
        logger().error(QStringLiteral("Failed to copy file ") + archive + QStringLiteral(" -> ") + chosen +
                       QStringLiteral(": ") + error);
        ConfirmationOptions options;
        options.positiveButton = QStringLiteral("Закрыть");
        options.negativeButton = std::nullopt;
        if (context_)
            showConfirmationDialog(QStringLiteral("Не удалось сохранить отчет об ошибке. Проверьте наличие свободного "
                                                  "места на диске и права доступа"),
                                   context_, {}, options);
    }
    // Reached after a cancel, a failed copy and a successful one alike, so the archive is meant to
    // stay in the work directory only when it was saved onto itself.
    removeArchive(archive);
    busy_ = false;
}

void LogArchiver::removeArchive(const QString& archive)
{
    QFile file(archive);
    if (!file.remove()) {
        logger().error(QStringLiteral("Failed to delete file ") + archive + QStringLiteral(": ") + file.errorString());
    }
}

} // namespace cvgui
