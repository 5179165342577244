// Pure preparation of the letters the editor opens with: replies, replies to
// all and forwards (subjects, receivers, the quoted block), the banners of the
// reading pane and the size limit of all attachments.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include "api/attachment.h"
#include "api/letter.h"
#include "home/letter_actions/letter_text.h"

namespace cvgui {

namespace letter_prep {

// A prepared message is cut this far below the maximum message length.
inline constexpr int kPreparedMessageReserve = 1000;

using ::cvgui::tabsToBlanks;
// "Re: " before the subject unless it already begins with exactly "Re: ".
QString makeSubjectReply(const QString& subject);
// "Fw: " before the subject unless it already begins with exactly "Fw: ".
QString makeSubjectForward(const QString& subject);

using NameOf = std::function<QString(quint32 nodeId)>;
// The quoted block: every line ends with a newline.
QString makeMessageReply(const Letter& letter, const NameOf& nameOf);
// Longer than maxLen - 1000: cut to that length, the last three characters "...".
QString cutPrepared(const QString& text, int maxMessageLength);

struct ReceiverIds {
    QList<quint32> to;
    QList<quint32> copy;
};
ReceiverIds replyReceivers(const Letter& letter);
// Never the own node among them; hidden receivers are never taken over.
ReceiverIds replyAllReceivers(const Letter& letter, quint32 selfId);

Letter prepareReply(const Letter& letter, const NameOf& nameOf, int maxMessageLength);
Letter prepareReplyAll(const Letter& letter, quint32 selfId, const NameOf& nameOf, int maxMessageLength);
// Without receivers; the attachments are duplicated by the caller.
Letter prepareForward(const Letter& letter, const NameOf& nameOf, int maxMessageLength);

// Summed in 64 bits.
quint64 totalSize(const QList<Attachment>& attachments);
bool withinSizeLimit(quint64 total);

// The grey banners of the reading pane, in their order.
QStringList bannerTexts(const Letter& letter, int attachmentCount);

} // namespace letter_prep

} // namespace cvgui
