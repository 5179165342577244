/*
 * Turns integer service parameters into decisions and writes the flags back. Each call goes to the
 * service again, so two calls in a row may give different answers if the parameter changed in
 * between.
 */
#include "api/state_infos.h"

#include "api/corvane_api.h"

namespace cvgui {

DbMigrationRunState MigrationStateInfo::canMigrationPerformed() const
{
    // States 0, 1 and 3 depend on the store: state 1 with no user folders but 3 letters gives
    // CanNotBePerformed, and with no letters CanBePerformed. State 2 gives Emergency without any
    // count being asked for.
    switch (corvaneApi().getParameterValue(stateKey_)) {
        case 0:
        case 1:
        case 3:
            // Only an empty store can take the old edition's mail.
            if (corvaneApi().getUserDefinedMailFoldersCount() > 0) return DbMigrationRunState::CanNotBePerformed;
            if (corvaneApi().getAllLettersCount() > 0) return DbMigrationRunState::CanNotBePerformed;
            return DbMigrationRunState::CanBePerformed;
        case 2: return DbMigrationRunState::Emergency;
        case 4:
        case 5: return DbMigrationRunState::CanNotBePerformed;
        default: return DbMigrationRunState::CanBePerformed;
    }
}

bool MigrationStateInfo::isMigrationSkipped() const
{
    // Only the exact value 1 means skipped; any other value reads as not skipped.
    return corvaneApi().getParameterValue(skippedKey_) == 1;
}

void MigrationStateInfo::updateInitialMigrationState() const
{
    corvaneApi().updateParameterValue(skippedKey_, 1);
}

bool EncryptionStateInfo::isEncryptLetters() const
{
    return corvaneApi().getParameterValue(allLettersKey_) == 1;
}

void EncryptionStateInfo::updateEncryptLettersState(bool encrypt) const
{
    corvaneApi().updateParameterValue(allLettersKey_, encrypt ? 1 : 0);
}

// Compares with the raw number 1, while the update below stores the numeric value of the enum, so
// renumbering MandatoryEncryptionState would change what this test finds.
bool EncryptionStateInfo::isMandatoryEncryptionNotComplete() const
{
    return corvaneApi().getParameterValue(mandatoryKey_) == 1;
}

void EncryptionStateInfo::updateMandatoryEncryptionState(MandatoryEncryptionState state) const
{
    corvaneApi().updateParameterValue(mandatoryKey_, static_cast<int>(state));
}

} // namespace cvgui
