// Progress and statistics of mass encryption and migration; a failed call
// gives a record whose numbers are all 0.
#pragma once

#include <memory>

#include "encryption.pb.h"
#include "migration.pb.h"

namespace cvgui {

// A read-only view of one progress message. Copies share the same heap message, so copying a
// record costs a reference count and not a protobuf copy, and no member here can change the
// message once it is stored.
class EncryptionStageData {
public:
    // Called without an argument it stores an empty message, so message_ is set after construction
    // and the getters dereference it unchecked. A moved-from record has a null pointer and must be
    // assigned again before it is read.
    explicit EncryptionStageData(corvane_api::MassEncryptionProcessInfoResponse message = {})
        : message_(std::make_shared<corvane_api::MassEncryptionProcessInfoResponse>(std::move(message)))
    {
    }
    quint32 totalSteps() const { return message_->total_steps(); }
    // May be 0 together with totalSteps(), so a caller that works out a percentage has to test the
    // total before dividing.
    quint32 completedSteps() const { return message_->completed_steps(); }
    const corvane_api::MassEncryptionProcessInfoResponse& proto() const { return *message_; }

private:
    std::shared_ptr<corvane_api::MassEncryptionProcessInfoResponse> message_;
};

// Works like EncryptionStageData, with shared immutable content, but holds the result counts and
// not the running progress.
class EncryptionStatistics {
public:
    explicit EncryptionStatistics(corvane_api::MassEncryptionStatisticsResponse message = {})
        : message_(std::make_shared<corvane_api::MassEncryptionStatisticsResponse>(std::move(message)))
    {
    }
    quint32 successfullyProcessedLetters() const { return message_->successfully_processed_letters(); }
    const corvane_api::MassEncryptionStatisticsResponse& proto() const { return *message_; }

private:
    std::shared_ptr<corvane_api::MassEncryptionStatisticsResponse> message_;
};

// Progress of a migration: the step counts plus a tag for the current stage, all read from one
// message, so the three values belong to the same answer.
class MigrationStageData {
public:
    explicit MigrationStageData(corvane_api::MigrationStageInfoResponse message = {})
        : message_(std::make_shared<corvane_api::MigrationStageInfoResponse>(std::move(message)))
    {
    }
    // Passed on as a plain signed number; no range check or mapping to an enum takes place here.
    qint32 stageTag() const { return message_->stage_tag(); }
    quint32 totalSteps() const { return message_->total_steps(); }
    quint32 completedSteps() const { return message_->completed_steps(); }
    const corvane_api::MigrationStageInfoResponse& proto() const { return *message_; }

private:
    std::shared_ptr<corvane_api::MigrationStageInfoResponse> message_;
};

class MigrationStatistics {
public:
    explicit MigrationStatistics(corvane_api::MigrationStatisticsResponse message = {})
        : message_(std::make_shared<corvane_api::MigrationStatisticsResponse>(std::move(message)))
    {
    }
    // The four counters are read one by one from the message; nothing here checks that the partial
    // counts add up to this total.
    quint32 totalLetters() const { return message_->total_letters(); }
    quint32 drafts() const { return message_->drafts(); }
    quint32 encryptedSkipped() const { return message_->encrypted_skipped(); }
    quint32 skippedFromOmittedFolders() const { return message_->skipped_from_omitted_folders(); }
    const corvane_api::MigrationStatisticsResponse& proto() const { return *message_; }

private:
    std::shared_ptr<corvane_api::MigrationStatisticsResponse> message_;
};

} // namespace cvgui
