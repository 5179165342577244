// Two real nodes on one vpnsim network: this process's service (node
// 0000000A, through the bridge) sends a letter to node 0000000B, which the
// peer program runs; the receivers report fills as the receipts come back.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProcess>
#include <QTest>

#include <cstdlib>

#include "api/corvane_api.h"
#include "home/letter_actions/receivers_report.h"
#include "live_service.h"
#include "widgets/dynamic_table_view.h"

namespace {

using namespace cvgui;

// Reads the peer's next output line, running the loop meanwhile.
QString nextLine(QProcess& peer, int timeoutMs)
{
    if (!QTest::qWaitFor([&] { return peer.canReadLine() || peer.state() == QProcess::NotRunning; }, timeoutMs)) {
        return {};
    }
    return QString::fromUtf8(peer.readLine()).trimmed();
}

TEST(LetterActionsLiveTest, ReceiversReportFillsWhenTheOtherNodeReadsTheLetter)
{
    cvtest::LiveService live;
    ASSERT_TRUE(live.ok()) << live.error();
    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(QStringLiteral(CORVANE_GUI_PEER_NODE), {QString::fromStdString((live.root() / "peer").string())});
    ASSERT_TRUE(peer.waitForStarted(10000));
    // However the test ends, the peer stops its service.
    struct StopPeer {
        QProcess& peer;
        ~StopPeer()
        {
            if (peer.state() == QProcess::NotRunning) return;
            peer.write("stop\n");
            peer.closeWriteChannel();
            peer.waitForFinished(60000);
        }
    } stopPeer{peer};
    const QString ready = nextLine(peer, 90000);
    ASSERT_TRUE(ready.startsWith(QStringLiteral("ready "))) << ready.toStdString();
    // Both services share the peer's network; ours starts with the first call.
    ::setenv("CORVANE_VPN_NETWORK", ready.mid(6).toLocal8Bit().constData(), 1);
    ::setenv("CORVANE_TEST_API_RECEIVE_PERIOD_SECONDS", "1", 1);

    ASSERT_TRUE(corvaneApi().updateParameterValue(QStringLiteral("migration.skipped"), 1));
    // The report follows the service's events: let their stream stand first.
    int owner = 0;
    corvaneApi().subscribeToEvents(&owner, [](int, int) {});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return live.serviceLog().find("Event reactor for handler") != std::string::npos; }, 30000))
        << live.serviceLog();
    quint32 outbox = 0;
    for (const MailFolder& folder : corvaneApi().getMailFolders()) {
        if (folder.type() == corvane_api::OUTBOX_FOLDER) outbox = folder.id();
    }
    ASSERT_NE(outbox, 0u);
    Letter letter;
    letter.setSubject(QStringLiteral("Смета на май"));
    letter.setMessage(QStringLiteral("Прошу согласовать."));
    letter.setReceiverIds(corvane_api::RECEIVER_TO, {0x0000000B});
    ASSERT_TRUE(corvaneApi().sendLetter(letter));
    quint32 sentId = 0;
    LettersFilter uncached;
    uncached.cacheResults = false;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QList<Letter> sent = corvaneApi().getLetters(outbox, 0, 10, uncached);
            if (!sent.isEmpty()) sentId = sent.first().id();
            return sentId != 0;
        },
        30000));

    QWidget main;
    main.resize(900, 600);
    main.show();
    auto* dialog = new LetterReceiversStatsDialog(&main, corvaneApi().getLetter(sentId));
    dialog->showDialog();
    LetterReceiversStatsModel* model = dialog->model();
    ASSERT_EQ(model->rows().size(), 2);
    const auto stats = [model] { return model->rows().at(1).stats; };
    EXPECT_EQ(stats().nodeId, 0x0000000Bu);

    peer.write("read\n");
    const QString read = nextLine(peer, 120000);
    EXPECT_TRUE(read.startsWith(QStringLiteral("read "))) << read.toStdString();
    // The receipts arrive and the report refreshes itself on LETTER_UPDATED.
    EXPECT_TRUE(QTest::qWaitFor([&] { return stats().delivered.isValid() && stats().read.isValid(); }, 90000))
        << live.serviceLog();
    EXPECT_TRUE(stats().sent.isValid());
    QStringList cells;
    for (auto* label : dialog->table()->row(1)->findChildren<QLabel*>()) cells << label->accessibleName();
    ASSERT_EQ(cells.size(), 4);
    for (int column = 1; column < 4; ++column) {
        EXPECT_FALSE(cells[column].isEmpty()) << column;
    }

    delete dialog;
    corvaneApi().unsubscribeFromEvents(&owner);
    peer.write("stop\n");
    ASSERT_TRUE(peer.waitForFinished(60000));
    EXPECT_EQ(peer.exitCode(), 0);
}

} // namespace
