// The receivers report: which receipt fills which column, groups kept across
// a refresh, receivers the address book does not hold, row shading.
#include <gtest/gtest.h>

#include <QLabel>
#include <QToolButton>

#include "home/letter_actions/receivers_report.h"
#include "mail_fake.h"
#include "widgets/dynamic_table_view.h"

namespace {

using namespace cvgui;

// Offsets from it show up as minutes in the expected rows: kT0 + 120 reads 09:07 and kT0 + 180
// reads 09:08.
constexpr quint32 kT0 = 1709283900; // 01.03.2024 09:05 UTC

// The letter id is always 42, the id that letter() gives and the key used in state.receipts. The
// sender is the node that issued the receipt, so for delivered and read receipts it is the
// letter's receiver.
corvane_api::Receipt receipt(corvane_api::ReceiptType type, quint32 sender, quint32 receiver, quint32 time)
{
    corvane_api::Receipt r;
    r.set_type(type);
    r.set_sender_id(sender);
    r.set_receiver_id(receiver);
    r.set_creation_date_time(time);
    r.set_letter_id(42);
    return r;
}

// Makes a missing time visible as "-", so an empty column can't be overlooked in a joined row.
QString text(const QDateTime& time)
{
    return time.isValid() ? time.toString(QStringLiteral("dd.MM.yyyy HH:mm")) : QStringLiteral("-");
}

class ReceiversReportTest : public ::testing::Test {
protected:
    void SetUp() override { cvtest::installMail(fake, state); }

    // An outgoing letter from 0x0A with the given receivers in the given order. The same node may
    // appear twice under different kinds.
    Letter letter(std::vector<std::pair<quint32, corvane_api::ReceiverType>> receivers)
    {
        corvane_api::Letter proto;
        proto.set_id(42);
        proto.set_sender_id(0x0A);
        proto.set_type(corvane_api::LETTER_OUTGOING);
        for (auto [id, kind] : receivers) {
            auto* r = proto.add_receivers();
            r->set_id(id);
            r->set_type(kind);
        }
        return Letter(proto);
    }
    // Each row as "name|sent|delivered|read", a group row as "[title]".
    static std::vector<std::string> rows(const LetterReceiversStatsModel& model)
    {
        // Flattens the model to strings, so that order, grouping and all columns are compared at
        // once and a mismatch prints readably.
        std::vector<std::string> out;
        for (const ReceiversReportRow& row : model.rows()) {
            if (row.isGroup) {
                out.push_back("[" + LetterReceiversStatsModel::kindTitle(row.kind).toStdString() + "]");
            } else {
                out.push_back((row.stats.name + "|" + text(row.stats.sent) + "|" + text(row.stats.delivered) + "|" +
                               text(row.stats.read))
                                  .toStdString());
            }
        }
        return out;
    }

    cvtest::FakeService fake;
    cvtest::MailState state;
};

TEST_F(ReceiversReportTest, EachReceiptTypeFillsItsColumn)
{
    // A sent receipt finds its row by the receipt's receiver, a delivered or read one by its
    // sender. For example, LETTER_DELIVERED from 0x0B to 0x0A fills the row of 0x0B, Beta. The not
    // delivered and unsent types fill no column.
    struct Case {
        corvane_api::ReceiptType type;
        quint32 sender;
        quint32 receiver;
        std::string row;
    } cases[] = {
        {corvane_api::LETTER_SENT, 0x0A, 0x0B, "Beta|01.03.2024 09:05|-|-"},
        {corvane_api::LETTER_DELIVERED, 0x0B, 0x0A, "Beta|-|01.03.2024 09:05|-"},
        {corvane_api::LETTER_READ, 0x0B, 0x0A, "Beta|-|-|01.03.2024 09:05"},
        {corvane_api::LETTER_NOT_DELIVERED, 0x0B, 0x0A, "Beta|-|-|-"},
        {corvane_api::LETTER_UNSENT, 0x0A, 0x0B, "Beta|-|-|-"},
        // Receipts of a node that is not a receiver are ignored.
        {corvane_api::LETTER_DELIVERED, 0x0C, 0x0A, "Beta|-|-|-"},
        {corvane_api::LETTER_SENT, 0x0A, 0x0C, "Beta|-|-|-"},
    };
    for (const Case& c : cases) {
        // Four cases expect the same row, so the type is added to tell them apart.
        SCOPED_TRACE(c.row + " type " + std::to_string(c.type));
        // state lives through the whole loop; without this the second case would still show the
        // sent time of the first.
        state.receipts[42].Clear();
        *state.receipts[42].add_items() = receipt(c.type, c.sender, c.receiver, kT0);
        // Built after the receipts are set, because the rows are checked without any refresh.
        LetterReceiversStatsModel model(letter({{0x0B, corvane_api::RECEIVER_TO}}));
        EXPECT_EQ(rows(model), (std::vector<std::string>{"[Кому]", c.row}));
    }
}

TEST_F(ReceiversReportTest, UnknownReceiversKeepRowsOfTheirOwnAndLaterReceiptsWin)
{
    // 0x0D and 0x0E are not in the address book.
    auto* list = &state.receipts[42];
    *list->add_items() = receipt(corvane_api::LETTER_SENT, 0x0A, 0x0D, kT0);
    *list->add_items() = receipt(corvane_api::LETTER_DELIVERED, 0x0E, 0x0A, kT0 + 60);
    *list->add_items() = receipt(corvane_api::LETTER_DELIVERED, 0x0E, 0x0A, kT0 + 120);
    *list->add_items() = receipt(corvane_api::LETTER_READ, 0x0C, 0x0A, kT0 + 180);
    // The hidden receiver stands between the two direct ones to show that rows are gathered by
    // kind: 0x0D and 0x0E share the first group although they are not neighbours here.
    LetterReceiversStatsModel model(letter(
        {{0x0D, corvane_api::RECEIVER_TO}, {0x0C, corvane_api::RECEIVER_HIDDEN}, {0x0E, corvane_api::RECEIVER_TO}}));
    // Nodes without a contact are named by their id as eight hex digits. 0x0E has delivered
    // receipts for 09:06 and 09:07, and the second one is shown. No copy group appears, since no
    // receiver has that kind.
    EXPECT_EQ(rows(model),
              (std::vector<std::string>{"[Кому]", "0000000D|01.03.2024 09:05|-|-", "0000000E|-|01.03.2024 09:07|-",
                                        "[СК]", "Gamma|-|-|01.03.2024 09:08"}));
    // Row 0 is the first group, rows 1 and 2 its receivers, so the second group starts at row 3.
    EXPECT_EQ(model.receiverTypeRowIndexes(), (QList<int>{0, 3}));
}

TEST_F(ReceiversReportTest, GroupsKeepTheirStateAcrossARefresh)
{
    cvtest::EventFeed feed(fake);
    // 0x0B is both a direct and a copy receiver, which matters for where its receipt lands below.
    LetterReceiversStatsModel model(letter({{0x0A, corvane_api::RECEIVER_TO},
                                            {0x0B, corvane_api::RECEIVER_TO},
                                            {0x0C, corvane_api::RECEIVER_TO},
                                            {0x0B, corvane_api::RECEIVER_COPY}}));
    // With three receivers under a group, the first and third rows are grey.
    EXPECT_EQ(rows(model).size(), 6u);
    std::vector<bool> shaded;
    for (int i = 0; i < 6; ++i) shaded.push_back(model.isShaded(i));
    // Rows 0 and 4 are the group rows and stay unshaded.
    EXPECT_EQ(shaded, (std::vector<bool>{false, true, false, true, false, true}));

    // Collapses the group: its title row stays and its three receivers leave rows().
    model.toggle(corvane_api::RECEIVER_TO);
    EXPECT_EQ(rows(model), (std::vector<std::string>{"[Кому]", "[Копия]", "Beta|-|-|-"}));

    int notified = 0;
    // Connected after the toggle, so only changes caused by the events are counted.
    QObject::connect(&model, &LetterReceiversStatsModel::changed, [&notified] { ++notified; });
    *state.receipts[42].add_items() = receipt(corvane_api::LETTER_DELIVERED, 0x0B, 0x0A, kT0);
    // The model has already read the receipts once, so the check compares with this count rather
    // than with zero.
    const std::size_t reads = fake.count("GetLetterReceipts");
    ASSERT_TRUE(feed(event::LETTER_UPDATED, 43)); // another letter
    // An event for another letter must not cost a request to the service.
    EXPECT_EQ(fake.count("GetLetterReceipts"), reads);
    ASSERT_TRUE(feed(event::LETTER_UPDATED, 42));
    // The refresh signals exactly once, and the event for letter 43 has added nothing.
    EXPECT_EQ(notified, 1);
    // The new receipt is shown while the first group is still collapsed, so the refresh replaced
    // the data but kept the group's state.
    EXPECT_EQ(rows(model), (std::vector<std::string>{"[Кому]", "[Копия]", "Beta|-|01.03.2024 09:05|-"}));
    // Opens the group again to see what the refresh put into the hidden rows.
    model.toggle(corvane_api::RECEIVER_TO);
    // A node that is a receiver of two kinds gets its receipts under the later kind.
    EXPECT_EQ(rows(model), (std::vector<std::string>{"[Кому]", "Alpha|-|-|-", "Beta|-|-|-", "Gamma|-|-|-", "[Копия]",
                                                     "Beta|-|01.03.2024 09:05|-"}));
}

TEST_F(ReceiversReportTest, DialogShowsTheTableAndTogglesAGroupOnTap)
{
    QWidget main;
    main.resize(900, 600);
    main.show();
    *state.receipts[42].add_items() = receipt(corvane_api::LETTER_SENT, 0x0A, 0x0B, kT0);
    auto* dialog = new LetterReceiversStatsDialog(
        &main, letter({{0x0B, corvane_api::RECEIVER_TO}, {0x0C, corvane_api::RECEIVER_COPY}}));
    dialog->showDialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    auto* title = dialog->findChild<QLabel*>(QStringLiteral("receiversTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("Получатели"));
    QStringList header;
    for (auto* cell : dialog->table()->header()->findChildren<QLabel*>(QStringLiteral("receiversHeaderCell"))) {
        header << cell->accessibleName();
    }
    // Compared as a list, so the order of the columns counts as well.
    EXPECT_EQ(header, LetterReceiversStatsModel::headerRow());
    // Two groups with one receiver each make rows 0 to 3: title, Beta, title, Gamma. Row 4 must
    // not exist.
    ASSERT_NE(dialog->table()->row(3), nullptr);
    EXPECT_EQ(dialog->table()->row(4), nullptr);
    QStringList beta;
    for (auto* label : dialog->table()->row(1)->findChildren<QLabel*>()) beta << label->accessibleName();
    // In the table a missing time is an empty accessible name; the "-" seen in other tests comes
    // from text() above.
    EXPECT_EQ(beta, (QStringList{QStringLiteral("Beta"), QStringLiteral("01.03.2024 09:05"), QString(), QString()}));

    auto* group = dialog->findChild<QToolButton*>(QStringLiteral("receiverGroup_0"));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->accessibleName(), QStringLiteral("Кому"));
    QTest::mouseClick(group, Qt::LeftButton);
    // Closing the first group takes Beta away, which leaves three rows, so row 3 vanishes and
    // Gamma moves up to row 2. It is polled because the table may be rebuilt after the click has
    // returned.
    ASSERT_TRUE(QTest::qWaitFor([dialog] { return dialog->table()->row(3) == nullptr; }));
    EXPECT_NE(dialog->table()->row(2), nullptr);
    delete dialog;
}

} // namespace
