// Decisions read from service parameters; every query and update is one
// service call, nothing is cached.
#pragma once

#include <QString>

#include "api/api_enums.h"

namespace cvgui {

// Holds only the two parameter names, so objects are cheap to create where needed and all objects
// with the same keys see the same service state. That is also why the update method can be const.
class MigrationStateInfo {
public:
    // The keys can be replaced by the caller; reading and writing use the same stored key, so a
    // replaced name applies to both.
    explicit MigrationStateInfo(QString stateKey = QStringLiteral("migration.state"),
                                QString skippedKey = QStringLiteral("migration.skipped"))
        : stateKey_(std::move(stateKey)), skippedKey_(std::move(skippedKey))
    {
    }

    DbMigrationRunState canMigrationPerformed() const;
    bool isMigrationSkipped() const;
    // The user declined the migration.
    void updateInitialMigrationState() const;

private:
    QString stateKey_;
    QString skippedKey_;
};

// Covers two independent flags under separate keys: whether letters are encrypted, and how far the
// mandatory encryption has come. Updating one leaves the other as it was.
class EncryptionStateInfo {
public:
    explicit EncryptionStateInfo(QString allLettersKey = QStringLiteral("encryption.all_letters"),
                                 QString mandatoryKey = QStringLiteral("encryption.mandatory_state"))
        : allLettersKey_(std::move(allLettersKey)), mandatoryKey_(std::move(mandatoryKey))
    {
    }

    bool isEncryptLetters() const;
    void updateEncryptLettersState(bool encrypt) const;
    bool isMandatoryEncryptionNotComplete() const;
    void updateMandatoryEncryptionState(MandatoryEncryptionState state) const;

private:
    QString allLettersKey_;
    QString mandatoryKey_;
};

} // namespace cvgui
