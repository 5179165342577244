// The GUI's preferences: integers by key, kept in memory and in
// "shared_preferences.json" in the work directory, whose member names carry
// the prefix "corvane.".
#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>

#include <memory>
#include <optional>

namespace cvgui {

// The file behind the preferences. Reads the file once and then works on its
// cached copy; every change rewrites the whole file atomically.
class SharedPrefsFile {
public:
    explicit SharedPrefsFile(QString path);

    const QString& path() const { return path_; }
    // Every member of the file, prefixed names as keys (read on first use).
    const QJsonObject& getAll();
    bool setValue(const QString& prefixedKey, int value);
    bool remove(const QString& prefixedKey);

private:
    bool save();

    QString path_;
    std::optional<QJsonObject> cache_;
};

class Prefs {
public:
    static constexpr const char* kFileName = "shared_preferences.json";
    static constexpr const char* kPrefix = "corvane.";
    static constexpr const char* kLogLevelKey = "PrefsKey.logLevel";
    static constexpr const char* kLetterRegNumExpandedKey = "PrefsKey.letterRegNumExpanded";
    static constexpr const char* kLettersPageOrientationKey = "PrefsKey.lettersPageOrientation";
    static QString mailFolderOrderKey(quint32 folderId);
    static QString mailFolderOrderByKey(quint32 folderId);

    static Prefs& instance();

    // Uses the file in the work directory and loads its entries into memory.
    void init(const QString& workDirectory);
    std::optional<int> getInt(const QString& key) const;
    // Changes the value in memory at once, then rewrites the file; a failed
    // write is logged and the value stays in memory.
    void setInt(const QString& key, int value);

    // Forgets the file and every value, so a test can init again.
    void resetForTesting();

private:
    Prefs() = default;

    QMap<QString, int> values_;
    std::unique_ptr<SharedPrefsFile> store_;
};

} // namespace cvgui
