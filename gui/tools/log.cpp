#include "tools/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTime>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tools/prefs.h"

namespace cvgui {
namespace {

const char* LevelName(LogLevel level)
{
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

// The file sink is looked up on every write, so a logger made before init
// writes to the file once init has opened it.
struct Sink {
    std::mutex mutex;
    std::FILE* file = nullptr;
    bool inited = false;

    ~Sink()
    {
        if (file != nullptr) std::fclose(file);
    }
};

Sink& TheSink()
{
    static Sink sink;
    return sink;
}

QString ScalarJson(const QJsonValue& value)
{
    // QJsonDocument holds only arrays and objects: encode the value inside one.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

void Encode(const QJsonValue& value, const QString& indent, QString& out)
{
    const QString inner = indent + QStringLiteral("  ");
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        if (array.isEmpty()) {
            out += QStringLiteral("[]");
            return;
        }
        out += QStringLiteral("[\n");
        for (qsizetype i = 0; i < array.size(); ++i) {
            out += inner;
            Encode(array.at(i), inner, out);
            out += i + 1 < array.size() ? QStringLiteral(",\n") : QStringLiteral("\n");
        }
        out += indent + QStringLiteral("]");
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        if (object.isEmpty()) {
            out += QStringLiteral("{}");
            return;
        }
        out += QStringLiteral("{\n");
        qsizetype i = 0;
        for (auto it = object.begin(); it != object.end(); ++it, ++i) {
            out += inner + ScalarJson(it.key()) + QStringLiteral(": ");
            Encode(it.value(), inner, out);
            out += i + 1 < object.size() ? QStringLiteral(",\n") : QStringLiteral("\n");
        }
        out += indent + QStringLiteral("}");
    } else {
        out += ScalarJson(value);
    }
}

void Write(const QStringList& lines)
{
    Sink& sink = TheSink();
    std::lock_guard lock(sink.mutex);
    for (const QString& line : lines) {
        const QByteArray bytes = line.toUtf8();
        if (sink.file != nullptr) {
            std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), sink.file);
            std::fputc('\n', sink.file);
        }
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        std::fputc('\n', stdout);
    }
}

} // namespace

Logger::Logger(QString className) : className_(std::move(className)) {}

void Logger::log(LogLevel level, const QString& message) const
{
    if (level == LogLevel::Nothing || !Log::passes(level)) return;
    const QString time = QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz"));
    Write(Log::format(level, time, className_, message));
}

void Logger::log(LogLevel level, const QJsonArray& list) const
{
    if (level == LogLevel::Nothing || !Log::passes(level)) return;
    log(level, Log::encodeList(list));
}

QStringList Log::format(LogLevel level, const QString& time, const QString& className, const QString& message)
{
    QStringList lines;
    const QString prefix = QStringLiteral("[%1] %2 %3: ").arg(QLatin1String(LevelName(level)), time, className);
    for (const QString& piece : message.split(QLatin1Char('\n'))) lines.append(prefix + piece);
    return lines;
}

QString Log::encodeList(const QJsonArray& list)
{
    QString out;
    Encode(list, QString(), out);
    return out;
}

bool Log::passes(LogLevel level)
{
    const std::optional<int> threshold = Prefs::instance().getInt(QString::fromLatin1(Prefs::kLogLevelKey));
    return !threshold || static_cast<int>(level) >= *threshold;
}

bool Log::init(const QString& workDirectory)
{
    {
        Sink& sink = TheSink();
        std::lock_guard lock(sink.mutex);
        if (!sink.inited) {
            const QByteArray path = QDir(workDirectory).filePath(QLatin1String(kFileName)).toLocal8Bit();
            // Never through a link: the directory may be shared.
            const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            std::FILE* file = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
            if (file == nullptr) {
                if (fd >= 0) ::close(fd);
                const QString text =
                    QStringLiteral("Failed to open log file %1: %2")
                        .arg(QString::fromLocal8Bit(path), QString::fromLocal8Bit(std::strerror(errno)));
                std::fputs(text.toUtf8().constData(), stdout);
                std::fputc('\n', stdout);
                return false;
            }
            sink.file = file;
            sink.inited = true;
            return true;
        }
    }
    getByClassName(QStringLiteral("Log")).error(QStringLiteral("Logger is inited already"));
    return false;
}

bool Log::isInited()
{
    Sink& sink = TheSink();
    std::lock_guard lock(sink.mutex);
    return sink.inited;
}

void Log::flush()
{
    Sink& sink = TheSink();
    std::lock_guard lock(sink.mutex);
    if (sink.file != nullptr) std::fflush(sink.file);
    std::fflush(stdout);
}

void Log::resetForTesting()
{
    Sink& sink = TheSink();
    std::lock_guard lock(sink.mutex);
    if (sink.file != nullptr) std::fclose(sink.file);
    sink.file = nullptr;
    sink.inited = false;
}

Logger Log::getByClassName(const QString& className)
{
    return Logger(className);
}

Logger Log::getByObj(const QObject* object)
{
    if (object == nullptr) return Logger(QStringLiteral("QObject"));
    // The class's own name, without its namespace.
    const QString name = QString::fromLatin1(object->metaObject()->className());
    return Logger(name.mid(name.lastIndexOf(QLatin1Char(':')) + 1));
}

} // namespace cvgui
