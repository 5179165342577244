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
};

}  // namespace cvgui
