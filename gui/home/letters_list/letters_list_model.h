// The model behind a letters page: the paged list of the shown folder, the
// active letter (shown in the reading pane), the ordered selection, the
// folder's operations, the drag state and the encryption-error banner texts.
#pragma once

#include <QList>
#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

#include "api/letter.h"
#include "api/mail_folder.h"
#include "home/letters_filter/letters_filter_model.h"
#include "home/letters_list/letters_list_data.h"
#include "home/model/home_page_model.h"

namespace cvgui {

enum class DraggableState { Allow, Deny };

// Banner texts of the whole run, oldest first, each once.
class EncryptionErrorsHolder {
public:
    static EncryptionErrorsHolder& instance();
    void addErrorMessage(const QString& text);
    // Removes the newest text; false when there was none.
    bool removeErrorMessage();
    const QStringList& messages() const { return messages_; }
    void clearForTesting() { messages_.clear(); }

private:
    QStringList messages_;
};

inline const QString kEncryptionErrorText =
    QStringLiteral("Не удалось сохранить письма из-за ошибки шифрования. Обратитесь к администратору.");
inline const QString kDecryptionErrorText =
    QStringLiteral("Ошибка при попытке расшифровать письмо. Обратитесь к администратору.");

class LettersListModel : public QObject {
    Q_OBJECT
public:
    explicit LettersListModel(QObject* parent = nullptr);
    ~LettersListModel() override;

    // A new paged list for the folder and filter; the active letter goes,
    // and so does the selection, whose letters may no longer be listed.
    void update(const MailFolder& folder, std::shared_ptr<LettersFilterData> filter, bool dragAllowed);

    const std::optional<MailFolder>& mailFolder() const { return mailFolder_; }
    const std::shared_ptr<LettersFilterData>& filterData() const { return filterData_; }
    LettersListData& lettersListData() { return *data_; }
    int lettersCount() const { return data_->count(); }

    int activeLetterIndex() const { return activeLetterIndex_; }
    const std::optional<Letter>& activeLetter() const { return activeLetter_; }
    // Makes the letter active and marks it read (the user opened it).
    void setActiveLetter(const Letter& letter);

    const QList<Letter>& selectedLetters() const { return selected_; }
    bool isSelected(quint32 letterId) const;
    void selectLetter(const Letter& letter);
    void clearSelectedLetters();

    Letter getLetterWithMessage(const Letter& letter) const;

    const std::shared_ptr<ItemHandlers>& itemHandlers() const { return itemHandlers_; }
    void setItemHandlers(std::shared_ptr<ItemHandlers> handlers) { itemHandlers_ = std::move(handlers); }

    QStringList encryptionErrorsMessages() const { return EncryptionErrorsHolder::instance().messages(); }
    void removeEncryptionErrorMessage();

    DraggableState draggableState() const { return draggableState_; }
    void pushDraggableState(DraggableState state);

signals:
    void changed();
    // The paged list was replaced: every row may differ.
    void dataReplaced();
    // The letter at a list position was fetched again.
    void rowChanged(int position);
    void draggableStateChanged(DraggableState state);

private:
    void onApiEvent(int type, int value);
    void replaceData();

    std::optional<MailFolder> mailFolder_;
    std::shared_ptr<LettersFilterData> filterData_;
    std::unique_ptr<LettersListData> data_;
    int activeLetterIndex_ = -1;
    std::optional<Letter> activeLetter_;
    QList<Letter> selected_;
    std::shared_ptr<ItemHandlers> itemHandlers_;
    DraggableState draggableState_ = DraggableState::Deny;
};

} // namespace cvgui
