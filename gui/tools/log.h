// The GUI's logger: one Logger per class, lines to "corvane_ui.log" in the
// work directory and to standard output.
#pragma once

#include <QJsonArray>
#include <QObject>
#include <QString>

namespace cvgui {

enum class LogLevel : int { Verbose = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, Wtf = 5, Nothing = 6 };

class Logger {
public:
    explicit Logger(QString className);

    void log(LogLevel level, const QString& message) const;
    // A list is written as JSON indented by two blanks, one log line per line.
    void log(LogLevel level, const QJsonArray& list) const;

    void verbose(const QString& message) const { log(LogLevel::Verbose, message); }
    void debug(const QString& message) const { log(LogLevel::Debug, message); }
    void info(const QString& message) const { log(LogLevel::Info, message); }
    void warning(const QString& message) const { log(LogLevel::Warning, message); }
    void error(const QString& message) const { log(LogLevel::Error, message); }
    void wtf(const QString& message) const { log(LogLevel::Wtf, message); }
    void verbose(const QJsonArray& list) const { log(LogLevel::Verbose, list); }
    void debug(const QJsonArray& list) const { log(LogLevel::Debug, list); }
    void info(const QJsonArray& list) const { log(LogLevel::Info, list); }
    void warning(const QJsonArray& list) const { log(LogLevel::Warning, list); }
    void error(const QJsonArray& list) const { log(LogLevel::Error, list); }
    void wtf(const QJsonArray& list) const { log(LogLevel::Wtf, list); }

    const QString& className() const { return className_; }

private:
    QString className_;
};

class Log {
public:
    // Opens the log file in the work directory; a second call fails.
    static bool init(const QString& workDirectory);
    static Logger getByClassName(const QString& className);
    static Logger getByObj(const QObject* object);

    static constexpr const char* kFileName = "corvane_ui.log";
    // The lines of one entry, as they are written (without newlines).
    static QStringList format(LogLevel level, const QString& time, const QString& className, const QString& message);
    // A list as JSON indented by two blanks per level.
    static QString encodeList(const QJsonArray& list);
    // Whether an entry of this level passes the "PrefsKey.logLevel" threshold.
    static bool passes(LogLevel level);
    static bool isInited();
    // Writes buffered lines to the file.
    static void flush();
    // Closes the file and forgets the init, so a test can init again.
    static void resetForTesting();
};

} // namespace cvgui
