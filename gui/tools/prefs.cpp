/*
 * Serves integer preferences from memory and mirrors them to a JSON file. Prefs::init must come
 * first: it creates store_ and copies the file's whole numbers into values_ with the name prefix
 * cut off. After that getInt reads only values_, while setInt changes values_ and passes the
 * prefixed key down to SharedPrefsFile. That class keeps its own copy of the whole JSON object, so
 * members that Prefs skips are written back with each save.
 */
#include "tools/prefs.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>

#include "tools/log.h"

#include <climits>
#include <cmath>

namespace cvgui {
namespace {

// The length of kPrefix, "corvane.", so the two must change together: "corvane.PrefsKey.logLevel"
// becomes "PrefsKey.logLevel" in memory.
constexpr qsizetype kPrefixLength = 8;

Logger PrefsLog()
{
    return Log::getByClassName(QStringLiteral("Prefs"));
}

} // namespace

SharedPrefsFile::SharedPrefsFile(QString path) : path_(std::move(path)) {}

const QJsonObject& SharedPrefsFile::getAll()
{
    if (cache_) return *cache_;
    // Set before the read, so a missing, empty or unreadable file counts as an empty object and is
    // not tried again. Once this method returns, cache_ holds a value, which setValue, remove and
    // save rely on.
    cache_ = QJsonObject();
    QFile file(path_);
    if (!file.exists()) return *cache_;
    if (!file.open(QIODevice::ReadOnly)) {
        PrefsLog().error(QStringLiteral("Error reading preferences from disk: ") + file.errorString());
        return *cache_;
    }
    const QByteArray content = file.readAll();
    if (content.isEmpty()) return *cache_;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    if (document.isObject()) {
        cache_ = document.object();
    } else {
        // Replaced by the next successful save.
        PrefsLog().error(
            QStringLiteral("Error reading preferences from disk: ") +
            (error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("not a JSON object")));
    }
    return *cache_;
}

bool SharedPrefsFile::setValue(const QString& prefixedKey, int value)
{
    getAll();
    cache_->insert(prefixedKey, value);
    return save();
}

bool SharedPrefsFile::remove(const QString& prefixedKey)
{
    getAll();
    cache_->remove(prefixedKey);
    return save();
}

bool SharedPrefsFile::save()
{
    QSaveFile file(path_);
    QString problem;
    if (!file.open(QIODevice::WriteOnly)) {
        problem = file.errorString();
    } else {
        const QByteArray bytes = QJsonDocument(*cache_).toJson(QJsonDocument::Compact);
        // The new content replaces the old file only at commit; after a short write commit is not
        // reached and the old file stays.
        if (file.write(bytes) != bytes.size() || !file.commit()) problem = file.errorString();
    }
    if (problem.isEmpty()) return true;
    PrefsLog().error(QStringLiteral("Error saving preferences to disk: ") + problem);
    return false;
}

QString Prefs::mailFolderOrderKey(quint32 folderId)
{
    return QStringLiteral("PrefsKey.mailFolderOrder_") + QString::number(folderId);
}

QString Prefs::mailFolderOrderByKey(quint32 folderId)
{
    return QStringLiteral("PrefsKey.mailFolderOrderBy_") + QString::number(folderId);
}

Prefs& Prefs::instance()
{
    static Prefs prefs;
    return prefs;
}

void Prefs::init(const QString& workDirectory)
{
    store_ = std::make_unique<SharedPrefsFile>(QDir(workDirectory).filePath(QLatin1String(kFileName)));
    values_.clear();
    const QJsonObject all = store_->getAll();
    for (auto it = all.begin(); it != all.end(); ++it) {
        // Only whole numbers are preferences of ours; anything else stays in the
        // file untouched.
        const double number = it.value().toDouble();
        // The range is checked before the cast, because converting a double outside int is
        // undefined. 3.0 is loaded as 3, while 2.5, 1e10 and "3" in quotes are skipped.
        if (!it.value().isDouble() || number < INT_MIN || number > INT_MAX || number != std::floor(number)) continue;
        values_.insert(it.key().mid(kPrefixLength), static_cast<int>(number));
    }
}

std::optional<int> Prefs::getInt(const QString& key) const
{
    const auto it = values_.constFind(key);
    // An absent key differs from a stored 0, so the caller picks the default.
    if (it == values_.constEnd()) return std::nullopt;
    return *it;
}

void Prefs::setInt(const QString& key, int value)
{
    values_.insert(key, value);
    // Before init there is no store: the value lives in memory only, and init then clears it.
    if (store_) store_->setValue(QLatin1String(kPrefix) + key, value);
}

void Prefs::resetForTesting()
{
    values_.clear();
    store_.reset();
}

} // namespace cvgui
