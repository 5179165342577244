#include "tools/log.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QStringList>

#include <cstdio>

namespace cvgui {
namespace {

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Verbose: return "verbose";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::Wtf: return "wtf";
    case LogLevel::Nothing: break;
  }
  return "nothing";
}

}  // namespace

Logger::Logger(QString className) : className_(std::move(className)) {}

void Logger::log(LogLevel level, const QString& message) const {
  if (level == LogLevel::Nothing) return;
  const QString time = QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz"));
  for (const QString& piece : message.split(QLatin1Char('\n'))) {
    const QString line = QStringLiteral("[%1] %2 %3: %4").arg(QLatin1String(LevelName(level)), time, className_, piece);
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
  }
}

void Logger::log(LogLevel level, const QJsonArray& list) const {
  log(level, QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Indented)).trimmed());
}

bool Log::init(const QString&) { return true; }

Logger Log::getByClassName(const QString& className) { return Logger(className); }

Logger Log::getByObj(const QObject* object) {
  return Logger(object ? QString::fromLatin1(object->metaObject()->className()) : QStringLiteral("QObject"));
}

}  // namespace cvgui
