// The error report: the log files of the service, the bridge and the GUI and
// the GUI's preferences packed into one ZIP archive in the work directory,
// copied where the user chooses and then removed from the work directory.
#pragma once

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

namespace cvgui {

class FileChooser;

class LogArchiver {
public:
    static constexpr const char* kVersion = "1.3.0-289";
    // The files of the report, in the archive's order.
    static QStringList reportFiles();
    // "report_telvorcorvane_<version>_<yyyy-MM-dd_HH-mm-ss><+hh>.zip": the local
    // time and its offset from UTC in whole hours, cut toward zero.
    static QString archiveName(const QDateTime& localTime, int offsetSeconds);
    // Packs the files of the list that exist in workDir into workDir/name.
    // Empty on success, else the error.
    static QString writeArchive(const QString& workDir, const QString& name);
    // Copies source onto target; an existing target is replaced whole (the
    // copy goes to a temporary name beside it and is renamed). Empty on
    // success, else the error.
    static QString copyReplacing(const QString& source, const QString& target);

    // chooser: the save dialog; context: the page (parent of the dialogs).
    LogArchiver(FileChooser& chooser, QWidget* context);

    // Makes the report and offers to save it; returns at once.
    void create();
    bool isBusy() const { return busy_; }

    // The work directory used when the service names none.
    void setFallbackWorkDir(QString dir) { fallbackWorkDir_ = std::move(dir); }

private:
    void saved(const QString& archive, const QString& chosen);
    static void removeArchive(const QString& archive);

    FileChooser& chooser_;
    QPointer<QWidget> context_;
    QString fallbackWorkDir_;
    bool busy_ = false;
    // The save dialog may answer after the archiver is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace cvgui
