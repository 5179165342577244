// Replies, replies to all and forwards as the editor gets them; banners and
// the size limit of all attachments.
#include <gtest/gtest.h>

#include "home/letter/letter_prepare.h"
#include "letter_test_util.h"

namespace {

using namespace cvgui;
using namespace cvgui::letter_prep;
using corvane_api::RECEIVER_COPY;
using corvane_api::RECEIVER_HIDDEN;
using corvane_api::RECEIVER_TO;

// Checks the functions that turn a received letter into the draft of a reply, a reply to all or a
// forward: subject prefixes, receivers, the quoted block and the cut to a maximum length. The
// prepare functions combine these parts, so the receiver and length rules are tested both on the
// helpers and on the finished letters. nameOf() serves as the address book: it is passed in as a
// callback and gives an empty name for an unknown id. The total size of attachments and the banner
// texts are tested separately, without a pane.
QString nameOf(quint32 id)
{
    switch (id) {
        case 10: return QStringLiteral("Alpha");
        case 11: return QStringLiteral("Beta");
        case 12: return QStringLiteral("Gamma");
        case 13: return QStringLiteral("Delta");
        default: return QString();
    }
}

TEST(LetterPrepare, SubjectPrefixes)
{
    // A prefix is left out only if the subject already starts with exactly that prefix, blank and
    // letter case included. So "Re: Отчёт" stays as it is, while "RE: Отчёт" and "Re:x" get
    // another "Re: " in front. Reply and forward look only at their own prefix: "Fw: a" becomes
    // "Re: Fw: a" in a reply.
    const struct {
        const char* subject;
        const char* reply;
        const char* forward;
    } cases[] = {
        {"Отчёт", "Re: Отчёт", "Fw: Отчёт"},
        {"Re: Отчёт", "Re: Отчёт", "Fw: Re: Отчёт"},
        {"RE: Отчёт", "Re: RE: Отчёт", "Fw: RE: Отчёт"},
        {"Re:x", "Re: Re:x", "Fw: Re:x"},
        {"Fw: a", "Re: Fw: a", "Fw: a"},
        {"FW: a", "Re: FW: a", "Fw: FW: a"},
        {"Re:\ta", "Re: a", "Fw: Re: a"}, // a tab becomes a blank first
        {"", "Re: ", "Fw: "},
    };
    for (const auto& c : cases) {
        const QString subject = QString::fromUtf8(c.subject);
        EXPECT_EQ(makeSubjectReply(subject), QString::fromUtf8(c.reply)) << c.subject;
        EXPECT_EQ(makeSubjectForward(subject), QString::fromUtf8(c.forward)) << c.subject;
    }
}

TEST(LetterPrepare, ReplyAllReceivers)
{
    const quint32 self = 10;
    // In the first case the sender 11 comes first, own node 10 is dropped from the receivers and
    // 12 and 13 follow; 11 is then dropped from the copies because it is already a main receiver,
    // which leaves 14. In the second case sender 12 is already listed, so the order 11, 12 is
    // kept. In the third the sender is the own node and is not added at all.
    const struct {
        const char* name;
        quint32 sender;
        QList<quint32> to, copy, hidden;
        QList<quint32> wantTo, wantCopy;
    } cases[] = {
        {"own node and two others, sender in copy", 11, {10, 12, 13}, {11, 14}, {}, {11, 12, 13}, {14}},
        {"sender already among the receivers", 12, {11, 12}, {}, {}, {11, 12}, {}},
        {"a letter the own node sent", 10, {11, 12}, {10, 13}, {}, {11, 12}, {13}},
        {"hidden receivers are never taken", 11, {10}, {}, {15}, {11}, {}},
        {"only the own node received it", 11, {10}, {10}, {}, {11}, {}},
    };
    for (const auto& c : cases) {
        corvane_api::Letter m;
        m.set_sender_id(c.sender);
        Letter letter(m);
        letter.setReceiverIds(RECEIVER_TO, c.to);
        letter.setReceiverIds(RECEIVER_COPY, c.copy);
        letter.setReceiverIds(RECEIVER_HIDDEN, c.hidden);
        const ReceiverIds ids = replyAllReceivers(letter, self);
        EXPECT_EQ(ids.to, c.wantTo) << c.name;
        EXPECT_EQ(ids.copy, c.wantCopy) << c.name;
        // The prepared letter must carry the same lists as the helper returned. That shows the
        // preparation neither adds receivers of its own nor loses some on the way.
        const Letter prepared = prepareReplyAll(letter, self, nameOf, 100000);
        EXPECT_EQ(prepared.getReceiverIds(RECEIVER_TO), c.wantTo) << c.name;
        EXPECT_EQ(prepared.getReceiverIds(RECEIVER_COPY), c.wantCopy) << c.name;
        EXPECT_TRUE(prepared.getReceiverIds(RECEIVER_HIDDEN).isEmpty()) << c.name;
        // RECEIVER_ANY asks for the receivers of all kinds together, so this one line covers the
        // own node everywhere.
        EXPECT_FALSE(prepared.getReceiverIds(corvane_api::RECEIVER_ANY).contains(self)) << c.name;
    }
    corvane_api::Letter m;
    m.set_sender_id(11);
    Letter letter(m);
    letter.setReceiverIds(RECEIVER_TO, {10, 12});
    // A plain reply goes to the sender alone, even though the letter had 10 and 12 as receivers. A
    // forward starts with no receivers.
    const Letter reply = prepareReply(letter, nameOf, 100000);
    EXPECT_EQ(reply.getReceiverIds(corvane_api::RECEIVER_ANY), QList<quint32>({11}));
    EXPECT_EQ(reply.id(), 0u);
    EXPECT_TRUE(prepareForward(letter, nameOf, 100000).getReceiverIds(corvane_api::RECEIVER_ANY).isEmpty());
}

TEST(LetterPrepare, QuotedBlock)
{
    corvane_api::Letter m;
    m.set_sender_id(11);
    m.set_sending_date_time(1700000000); // 14.11.2023 22:13:20 UTC
    m.set_subject("План\tработ");
    m.set_reg_number("№\t7");
    m.set_message("Строка 1\nстрока\t2");
    Letter letter(m);
    letter.setReceiverIds(RECEIVER_TO, {10, 12});
    // Id 99 is unknown to nameOf but still takes its place in the list, which is why the copy line
    // ends in "Delta; ". The hidden receivers get no line in the quote. Tabs in the subject,
    // number and message become blanks, while the line break inside the message is kept.
    letter.setReceiverIds(RECEIVER_COPY, {13, 99});
    letter.setReceiverIds(RECEIVER_HIDDEN, {12});
    EXPECT_EQ(makeMessageReply(letter, nameOf), QStringLiteral("\n"
                                                               "________________________________\n"
                                                               "От: Beta\n"
                                                               "Кому: Alpha; Gamma\n"
                                                               "Копия: Delta; \n"
                                                               "Отправлено: 14.11.2023 22:13\n"
                                                               "Тема: План работ\n"
                                                               "Номер: № 7\n"
                                                               "\n"
                                                               "Строка 1\nстрока 2\n"));
    // Without receivers of a kind its line is left out; an unknown sender has no name.
    corvane_api::Letter bare;
    bare.set_sender_id(77);
    // The lines for sender, date, subject and number stay even when their values are empty; an
    // unset sending time gives an empty date, not one from 1970.
    EXPECT_EQ(makeMessageReply(Letter(bare), nameOf),
              QStringLiteral("\n________________________________\nОт: \nОтправлено: \nТема: \nНомер: \n\n\n"));
}

TEST(LetterPrepare, PreparedMessagesAreCutBelowTheMaximum)
{
    corvane_api::Letter m;
    m.set_sender_id(11);
    m.set_message(std::string(120000, 'x'));
    const Letter long_(m);
    // With a maximum of 100000 the result is 99000 characters long: 98997 of text and the three
    // dots. The limit applies to the quote header and the message together, so it does not matter
    // that the header lengths could differ.
    for (const Letter& prepared : {prepareReply(long_, nameOf, 100000), prepareReplyAll(long_, 10, nameOf, 100000),
                                   prepareForward(long_, nameOf, 100000)}) {
        EXPECT_EQ(prepared.message().size(), 99000);
        EXPECT_TRUE(prepared.message().endsWith(QStringLiteral("x...")));
    }
    m.set_message("short");
    const QString whole = prepareReply(Letter(m), nameOf, 100000).message();
    EXPECT_TRUE(whole.endsWith(QStringLiteral("\nshort\n")));
    // The border itself: 99000 characters pass unchanged, and one more makes the text be cut and
    // end in dots.
    EXPECT_EQ(cutPrepared(QString(99000, QLatin1Char('y')), 100000), QString(99000, QLatin1Char('y')));
    EXPECT_EQ(cutPrepared(QString(99001, QLatin1Char('y')), 100000).right(4), QStringLiteral("y..."));
}

TEST(LetterPrepare, SizeLimitSumsInSixtyFourBits)
{
    // Makes attachments that have only a size, as the sum needs nothing else.
    const auto sizes = [](std::initializer_list<quint32> list) {
        QList<Attachment> attachments;
        for (quint32 size : list) {
            corvane_api::Attachment a;
            a.set_size(size);
            attachments.append(Attachment(a));
        }
        return attachments;
    };
    // The limit is 2000000000 bytes inclusive, so one byte more is too much. The large cases guard
    // the width of the sum: in 32 bits 4294967295 + 1 would wrap to 0 and pass as small. No
    // attachments sum to 0 and are within the limit.
    const struct {
        QList<Attachment> attachments;
        bool within;
    } cases[] = {
        {sizes({2000000000u}), true},
        {sizes({1999999999u, 1u}), true},
        {sizes({2000000000u, 1u}), false},
        {sizes({1500000000u, 1500000000u, 1500000000u}), false}, // 4.5e9 wraps to 205 MB in 32 bits
        {sizes({4294967295u, 1u}), false},
        {sizes({}), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(withinSizeLimit(totalSize(c.attachments)), c.within) << totalSize(c.attachments);
    EXPECT_EQ(totalSize(sizes({1500000000u, 1500000000u, 1500000000u})), 4500000000ULL);
}

TEST(LetterPrepare, BannersByFlags)
{
    const QString inAttachment = QStringLiteral("Полный текст письма см. во вложении");
    const QString packedText = QStringLiteral("Невозможно отобразить текст письма, т.к. оно было сжато отправителем.");
    // The last letter is added as a character code because the Latin e looks just like the
    // Cyrillic one on screen, and the comparison would fail with the wrong one.
    const QString packedOne = QStringLiteral("Невозможно отобразить вложени") + QChar(0x65) +
                              QStringLiteral(" к письму, т.к. оно было сжато отправителем.");
    const QString packedMany =
        QStringLiteral("Невозможно отобразить вложения к письму, т.к. они были сжаты отправителем.");
    // The number of attachments is passed in next to the letter and picks the wording: 0 and 1
    // take the singular text, 2 the plural. Several flags give several banners in a fixed order,
    // first the text in an attachment, then the packed text, then the packed attachments.
    // Encryption alone gives none, nor does the attachment flag on an audit letter.
    const struct {
        corvane_api::LetterType type;
        quint32 flags;
        int attachments;
        QStringList banners;
    } cases[] = {
        {corvane_api::LETTER_INCOMING, 0, 0, {}},
        {corvane_api::LETTER_INCOMING, Letter::kEncrypted, 2, {}},
        {corvane_api::LETTER_INCOMING, Letter::kMessageInAttachment, 1, {inAttachment}},
        {corvane_api::LETTER_INCOMING_AUDIT, Letter::kMessageInAttachment, 1, {}},
        {corvane_api::LETTER_INCOMING, Letter::kPackedMessage, 0, {packedText}},
        {corvane_api::LETTER_INCOMING, Letter::kPackedAttachments, 0, {packedOne}},
        {corvane_api::LETTER_INCOMING, Letter::kPackedAttachments, 1, {packedOne}},
        {corvane_api::LETTER_INCOMING, Letter::kPackedAttachments, 2, {packedMany}},
        {corvane_api::LETTER_INCOMING, 1 | 4 | 8, 3, {inAttachment, packedText, packedMany}},
    };
    for (const auto& c : cases) {
        corvane_api::Letter m;
        m.set_type(c.type);
        m.set_flags(c.flags);
        EXPECT_EQ(bannerTexts(Letter(m), c.attachments), c.banners) << c.type << " " << c.flags << " " << c.attachments;
    }
    // The singular text carries a Latin e as the last letter of its fifth word.
    EXPECT_EQ(packedOne.split(QLatin1Char(' ')).at(2).back(), QChar(0x65));
}

} // namespace
