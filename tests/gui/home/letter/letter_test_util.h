// A small address book and attachment store on the fake service, and helpers
// to find and answer the boxes the letter screens open.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <map>

#include "api/contacts_api.h"
#include "fake_service.h"
#include "widgets/confirmation_dialog.h"

namespace lettertest {

// 10 Alpha is the own node.
inline corvane_api::ContactList addressBook()
{
    return cvtest::contactList({{10, "Alpha"}, {11, "Beta"}, {12, "Gamma"}, {13, "Delta"}});
}

// The fake service with contacts, attachments and parameters.
class Service {
public:
    // The handlers hold this, so the object must stay where it was built. They are set before
    // load(), which already asks the service for the contacts.
    Service()
    {
        fake.on("GetContacts", [this] { return contacts; });
        fake.on("GetSelfContact", [] { return cvtest::contact(10, "Alpha"); });
        fake.on("GetAttachment",
                [this](const corvane_api::GetByIdRequest& r) -> std::optional<corvane_api::Attachment> {
                    // An unknown id gives no attachment at all, unlike an attachment with id 0.
                    auto it = attachments.find(r.id());
                    if (it == attachments.end()) return std::nullopt;
                    return it->second;
                });
        fake.on("GetParameterValue", [this](const corvane_api::ParameterValueRequest&) {
            corvane_api::ParameterValueResponse response;
            // Every parameter gets this same answer, whichever one the request asks for.
            response.set_data(encryptAll ? 1 : 0);
            return response;
        });
        fake.on("GetMaxLenLetterMessage", [] {
            corvane_api::LetterMessageLenResponse response;
            response.set_max_message_len(100000);
            return response;
        });
        // Records the id and leaves the attachment in the map, so it can still be fetched. Tests
        // check removal through removed, not through attachments.
        fake.on("RemoveAttachment", [this](const corvane_api::GetByIdRequest& r) {
            removed.push_back(r.id());
            return true;
        });
        contacts = addressBook();
        cvgui::ContactsApi::instance().load();
    }

    // Adding an id a second time replaces the earlier attachment.
    void addAttachment(quint32 id, const char* name, quint32 size)
    {
        corvane_api::Attachment a;
        a.set_id(id);
        a.set_name(name);
        a.set_size(size);
        attachments[id] = a;
    }

    cvtest::FakeService fake;
    corvane_api::ContactList contacts;
    std::map<quint32, corvane_api::Attachment> attachments;
    std::vector<quint32> removed;
    // Read at each request, so a test can change it between two editors.
    bool encryptAll = false;
};

// The open message or question box whose text is `text` (null when none).
inline cvgui::ConfirmationBox* box(const QString& text = {})
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* b = qobject_cast<cvgui::ConfirmationBox*>(w);
        // Hidden boxes are passed over because an answered box can linger until its deferred
        // deletion runs. An empty text matches any visible box.
        if (b && b->isVisible() && (text.isEmpty() || b->messageLabel()->text() == text)) return b;
    }
    return nullptr;
}

// Returns a list of its own, so a caller can close the boxes while going through it.
inline QList<cvgui::ConfirmationBox*> boxes()
{
    QList<cvgui::ConfirmationBox*> all;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* b = qobject_cast<cvgui::ConfirmationBox*>(w);
        if (b && b->isVisible()) all.append(b);
    }
    return all;
}

// Runs posted events and deferred deletions.
inline void settle()
{
    // Several rounds, since handling one event can post another or schedule a deletion. Deferred
    // deletions are sent explicitly because processEvents() alone does not run them outside an
    // event loop.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// The id is fixed at 5, so two letters made here count as the same letter wherever ids are
// compared.
inline cvgui::Letter letterWith(corvane_api::LetterType type, quint32 sender, std::initializer_list<quint32> to,
                                std::initializer_list<quint32> copy = {}, quint32 flags = 0)
{
    corvane_api::Letter m;
    m.set_id(5);
    m.set_type(type);
    m.set_sender_id(sender);
    m.set_flags(flags);
    m.set_subject("Тема");
    cvgui::Letter letter(m);
    letter.setReceiverIds(corvane_api::RECEIVER_TO, QList<quint32>(to));
    letter.setReceiverIds(corvane_api::RECEIVER_COPY, QList<quint32>(copy));
    return letter;
}

} // namespace lettertest
