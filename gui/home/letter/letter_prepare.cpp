/*
 * Builds the subject, receivers and quoted text of a reply or forward from an existing letter, and
 * works out the banner texts and the attachment size check. The three prepare functions share
 * newLetterFrom, which quotes the letter through makeMessageReply and shortens the result with
 * cutPrepared; they differ in the subject prefix and in the receivers they set afterwards.
 * Everything is computed from the arguments: names come through the NameOf callback, and no state
 * is kept between calls.
 */
#include "home/letter/letter_prepare.h"

#include "api/date_time.h"
#include "home/letter_actions/letter_actions.h"

namespace cvgui {

namespace letter_prep {

namespace {

// The check is case-sensitive and looks for this one prefix: "RE: x" becomes "Re: RE: x", and
// forwarding "Re: x" gives "Fw: Re: x".
QString prefixed(const QString& subject, const QString& prefix)
{
    const QString text = tabsToBlanks(subject);
    return text.startsWith(prefix) ? text : prefix + text;
}

QString namesOf(const QList<quint32>& ids, const NameOf& nameOf)
{
    QStringList names;
    for (quint32 id : ids) names.append(nameOf(id));
    return names.join(QStringLiteral("; "));
}

// Starts from an empty Letter, so nothing but the subject and the quoted text is carried over;
// receivers are left to the caller.
Letter newLetterFrom(const Letter& letter, const QString& subject, const NameOf& nameOf, int maxMessageLength)
{
    Letter prepared;
    prepared.setSubject(subject);
    prepared.setMessage(cutPrepared(makeMessageReply(letter, nameOf), maxMessageLength));
    return prepared;
}

} // namespace

QString makeSubjectReply(const QString& subject)
{
    return prefixed(subject, QStringLiteral("Re: "));
}

QString makeSubjectForward(const QString& subject)
{
    return prefixed(subject, QStringLiteral("Fw: "));
}

// Calls nameOf for the sender and every listed receiver, so it must hold a function: an empty
// std::function throws when called.
QString makeMessageReply(const Letter& letter, const NameOf& nameOf)
{
    QStringList lines;
    lines << QString() << QString(32, QLatin1Char('_'));
    lines << QStringLiteral("От: ") + nameOf(letter.senderId());
    // Just the TO and COPY receivers are asked for, so hidden ones are not revealed in the quote.
    // A kind without receivers gets no line at all.
    const QList<quint32> to = letter.getReceiverIds(corvane_api::RECEIVER_TO);
    if (!to.isEmpty()) lines << QStringLiteral("Кому: ") + namesOf(to, nameOf);
    const QList<quint32> copy = letter.getReceiverIds(corvane_api::RECEIVER_COPY);
    if (!copy.isEmpty()) lines << QStringLiteral("Копия: ") + namesOf(copy, nameOf);
    // Zero means no sending time: the label stays with nothing after it instead of showing a date
    // from 1970.
    const quint32 sent = letter.proto().sending_date_time();
    lines << QStringLiteral("Отправлено: ") +
                 (sent == 0 ? QString() : localDateTime(sent).toString(QStringLiteral("dd.MM.yyyy HH:mm")));
    lines << QStringLiteral("Тема: ") + tabsToBlanks(letter.subject());
    lines << QStringLiteral("Номер: ") + letter.regNumber();
    lines << QString() << tabsToBlanks(letter.message());
    QString text;
    for (const QString& line : lines) text += line + QLatin1Char('\n');
    return text;
}

QString cutPrepared(const QString& text, int maxMessageLength)
{
    // With a maximum of 5000 the limit is 4000: 4000 characters pass unchanged, 4001 become 3997
    // plus the dots. The floor of 3 keeps limit - 3 from going negative, because QString::left
    // would then return the whole text.
    const int limit = qMax(3, maxMessageLength - kPreparedMessageReserve);
    if (text.size() <= limit) return text;
    return text.left(limit - 3) + QStringLiteral("...");
}

ReceiverIds replyReceivers(const Letter& letter)
{
    return ReceiverIds{{letter.senderId()}, {}};
}

ReceiverIds replyAllReceivers(const Letter& letter, quint32 selfId)
{
    ReceiverIds ids;
    const quint32 sender = letter.senderId();
    for (quint32 id : letter.getReceiverIds(corvane_api::RECEIVER_TO)) {
        if (id != selfId && !ids.to.contains(id)) ids.to.append(id);
    }
    // Sender 7, self 3, TO {3, 5, 5} gives {5} from the loop and {7, 5} here. A sender already
    // among the receivers keeps their place. The list stays empty when the own node is both sender
    // and sole receiver.
    if (sender != selfId && !ids.to.contains(sender)) ids.to.prepend(sender);
    for (quint32 id : letter.getReceiverIds(corvane_api::RECEIVER_COPY)) {
        // The sender is skipped here because TO already covers them.
        if (id != selfId && id != sender && !ids.copy.contains(id)) ids.copy.append(id);
    }
    return ids;
}

Letter prepareReply(const Letter& letter, const NameOf& nameOf, int maxMessageLength)
{
    Letter prepared = newLetterFrom(letter, makeSubjectReply(letter.subject()), nameOf, maxMessageLength);
    prepared.setReceiverIds(corvane_api::RECEIVER_TO, replyReceivers(letter).to);
    return prepared;
}

Letter prepareReplyAll(const Letter& letter, quint32 selfId, const NameOf& nameOf, int maxMessageLength)
{
    Letter prepared = newLetterFrom(letter, makeSubjectReply(letter.subject()), nameOf, maxMessageLength);
    const ReceiverIds ids = replyAllReceivers(letter, selfId);
    prepared.setReceiverIds(corvane_api::RECEIVER_TO, ids.to);
    prepared.setReceiverIds(corvane_api::RECEIVER_COPY, ids.copy);
    return prepared;
}

Letter prepareForward(const Letter& letter, const NameOf& nameOf, int maxMessageLength)
{
    return newLetterFrom(letter, makeSubjectForward(letter.subject()), nameOf, maxMessageLength);
}

quint64 totalSize(const QList<Attachment>& attachments)
{
    quint64 total = 0;
    for (const Attachment& attachment : attachments) total += static_cast<quint64>(attachment.size());
    return total;
}

bool withinSizeLimit(quint64 total)
{
    // A total exactly at the limit still passes.
    return total <= kMaxAllAttachmentsSize;
}

QStringList bannerTexts(const Letter& letter, int attachmentCount)
{
    // The three checks are independent, so several banners can appear together, and the list is
    // empty when none applies. Being in audit holds back the first banner alone.
    QStringList banners;
    if (letter.hasLetterMessageInAttachment() && !letter.isInAudit()) {
        banners << QStringLiteral("Полный текст письма см. во вложении");
    }
    if (letter.hasPackedMessage()) {
        banners << QStringLiteral("Невозможно отобразить текст письма, т.к. оно было сжато отправителем.");
    }
    if (letter.hasPackedAttachment()) {
        // The fifth word ends in a Latin "e", as the users know the text.
        banners << (attachmentCount <= 1
                        ? QStringLiteral("Невозможно отобразить вложени") + QLatin1Char('e') +
                              QStringLiteral(" к письму, т.к. оно было сжато отправителем.")
                        : QStringLiteral("Невозможно отобразить вложения к письму, т.к. они были сжаты отправителем."));
    }
    return banners;
}

} // namespace letter_prep

} // namespace cvgui
