/*
 * Holds the state of one letters page and keeps it in step with the service. update() installs a
 * folder and filter and builds a new paged list; after that, API events arriving in onApiEvent
 * refresh a row, rebuild the list, move the active letter on or add an error text. Views learn of
 * it through signals: dataReplaced when the list object is new, rowChanged for one position, and
 * changed once the state is settled. Error texts sit in a process-wide holder, so all models share
 * them.
 */
#include "home/letters_list/letters_list_model.h"

#include "api/corvane_api.h"
#include "api/event_types.h"
#include "tools/log.h"

namespace cvgui {
namespace {

const Logger& logger()
{
    static const Logger log = Log::getByClassName(QStringLiteral("LettersListModel"));
    return log;
}

} // namespace

EncryptionErrorsHolder& EncryptionErrorsHolder::instance()
{
    static EncryptionErrorsHolder holder;
    return holder;
}

void EncryptionErrorsHolder::addErrorMessage(const QString& text)
{
    logger().debug(QStringLiteral("Detected error message=") + text);
    // A repeated failure adds nothing while its text is still held; once the user closes it, the
    // next failure shows it again.
    if (!messages_.contains(text)) messages_.append(text);
}

bool EncryptionErrorsHolder::removeErrorMessage()
{
    if (messages_.isEmpty()) return false;
    const QString text = messages_.takeLast();
    logger().debug(QStringLiteral("[USER] Close error (message=") + text + QStringLiteral(")"));
    return true;
}

// data_ starts as an empty list rather than null, because lettersListData() and lettersCount()
// dereference it unchecked.
LettersListModel::LettersListModel(QObject* parent)
    : QObject(parent), filterData_(std::make_shared<LettersFilterData>()), data_(LettersListData::empty())
{
    corvaneApi().subscribeToEvents(this, [this](int type, int value) { onApiEvent(type, value); });
}

LettersListModel::~LettersListModel()
{
    // The subscribed callback captures this, so it must be gone before the model is.
    corvaneApi().unsubscribeFromEvents(this);
}

void LettersListModel::update(const MailFolder& folder, std::shared_ptr<LettersFilterData> filter, bool dragAllowed)
{
    mailFolder_ = folder;
    filterData_ = filter ? std::move(filter) : std::make_shared<LettersFilterData>();
    // Needs mailFolder_ and filterData_ already set, as the new list is built from both.
    replaceData();
    activeLetter_.reset();
    pushDraggableState(dragAllowed ? DraggableState::Allow : DraggableState::Deny);
    emit changed();
}

// Building the new list calls the service for its count. References obtained from
// lettersListData() are dead afterwards, so users must fetch them again. The signal goes out last,
// when list and selection already agree.
void LettersListModel::replaceData()
{
    data_ = std::make_unique<LettersListData>(mailFolder_ ? static_cast<int>(mailFolder_->id()) : 0, filterData_);
    selected_.clear();
    emit dataReplaced();
}

void LettersListModel::setActiveLetter(const Letter& letter)
{
    activeLetter_ = letter;
    const int place = data_->getIndexByLetterId(letter.id());
    // Converts a window place into a list position: start 20 and place 5 give 25. A letter that is
    // not loaded gets -1, which makes the LETTER_MOVED handler ignore it.
    activeLetterIndex_ = place >= 0 ? static_cast<int>(data_->start() + place) : -1;
    Letter shared = letter;
    if (shared.markAsRead()) {
        // The service stores it and announces the update, which refreshes the row.
        corvaneApi().markLetterAsRead(letter.id(), true);
    }
    emit changed();
}

bool LettersListModel::isSelected(quint32 letterId) const
{
    return std::any_of(selected_.begin(), selected_.end(), [letterId](const Letter& l) { return l.id() == letterId; });
}

void LettersListModel::selectLetter(const Letter& letter)
{
    // The selection keeps the order of selecting and holds each id once.
    if (!isSelected(letter.id())) selected_.append(letter);
}

void LettersListModel::clearSelectedLetters()
{
    selected_.clear();
}

Letter LettersListModel::getLetterWithMessage(const Letter& letter) const
{
    return corvaneApi().getLetter(letter.id());
}

void LettersListModel::removeEncryptionErrorMessage()
{
    if (EncryptionErrorsHolder::instance().removeErrorMessage()) emit changed();
}

void LettersListModel::pushDraggableState(DraggableState state)
{
    draggableState_ = state;
    emit draggableStateChanged(state);
}

void LettersListModel::onApiEvent(int type, int value)
{
    const QString id = QString::number(value);
    switch (type) {
        case event::LETTER_UPDATED: {
            logger().debug(QStringLiteral("[API EVENT] Letter(id=") + id + QStringLiteral(") updated"));
            const int place = data_->getIndexByLetterId(static_cast<quint32>(value));
            // A letter outside the loaded window has no row to refresh, so nothing is fetched.
            if (place == -1) return;
            const Letter fetched = corvaneApi().getLetter(static_cast<quint32>(value));
            data_->replaceAt(place, fetched);
            if (activeLetter_ && activeLetter_->id() == static_cast<quint32>(value)) {
                activeLetter_ = fetched;
                activeLetterIndex_ = static_cast<int>(data_->start() + place);
            }
            emit rowChanged(static_cast<int>(data_->start() + place));
            emit changed();
            return;
        }
        case event::MAIL_FOLDER_UPDATED:
            logger().debug(QStringLiteral("[API EVENT] Mail folder(id=") + id + QStringLiteral(") updated"));
            if (!mailFolder_ || mailFolder_->id() != static_cast<quint32>(value)) return;
            // Unlike update(), this keeps the active letter and the drag state; the selection is
            // still emptied by replaceData.
            replaceData();
            emit changed();
            return;
        case event::LETTER_MOVED: {
            logger().debug(QStringLiteral("[API EVENT] Letter(id=") + id + QStringLiteral(") moved"));
            if (!activeLetter_ || activeLetter_->id() != static_cast<quint32>(value) || activeLetterIndex_ == -1)
                return;
            // The letter now at the old position takes over. If the last one left, the position is
            // clamped: 9 in a list of 9 becomes 8. An empty list gives -1, and the active letter
            // is cleared.
            if (activeLetterIndex_ >= data_->count()) activeLetterIndex_ = data_->count() - 1;
            const auto next = activeLetterIndex_ >= 0 ? data_->getLetterByIndex(activeLetterIndex_) : std::nullopt;
            // The pane shows the next letter whole, but it stays unread: the user has not opened it.
            if (next)
                activeLetter_ = getLetterWithMessage(*next);
            else
                activeLetter_.reset();
            emit changed();
            return;
        }
        case event::LETTER_ENCRYPTION_FAILED:
            logger().debug(QStringLiteral("[API EVENT] Message encryption error detection (letter id=") + id +
                           QStringLiteral(")"));
            // Letter and attachment failures share one text per direction, so several failures in
            // a row produce a single banner entry.
            EncryptionErrorsHolder::instance().addErrorMessage(kEncryptionErrorText);
            emit changed();
            return;
        case event::LETTER_DECRYPTION_FAILED:
            logger().debug(QStringLiteral("[API EVENT] Message decryption error detection (letter id=") + id +
                           QStringLiteral(")"));
            EncryptionErrorsHolder::instance().addErrorMessage(kDecryptionErrorText);
            emit changed();
            return;
        case event::ATTACHMENT_ENCRYPTION_FAILED:
            logger().debug(QStringLiteral("[API EVENT] Attachment encryption error detection (attachment id=") + id +
                           QStringLiteral(")"));
            EncryptionErrorsHolder::instance().addErrorMessage(kEncryptionErrorText);
            emit changed();
            return;
        case event::ATTACHMENT_DECRYPTION_FAILED:
            logger().debug(QStringLiteral("[API EVENT] Attachment decryption error detection (attachment id=") + id +
                           QStringLiteral(")"));
            EncryptionErrorsHolder::instance().addErrorMessage(kDecryptionErrorText);
            emit changed();
            return;
        default: return;
    }
}

} // namespace cvgui
