// Search, filter and order of the letters page against the real service's index.
#include <QTemporaryDir>
#include <QTest>

#include <fstream>

#include <gtest/gtest.h>

#include "api/corvane_api.h"
#include "fake_letters.h"
#include "home/letters_list/letters_page.h"
#include "live_service.h"

namespace cvgui {
namespace {

// Gives the first folder of the type. If there is none, a default MailFolder comes back, which the
// caller recognises by id 0.
MailFolder rootOfType(corvane_api::MailFolderType type)
{
    for (const auto& folder : corvaneApi().getMailFolders()) {
        if (folder.type() == type) return folder;
    }
    return MailFolder();
}

// Walks all positions and so loads the pages as well. A letter that cannot be had becomes "?",
// which keeps the result as long as the count and makes a comparison fail visibly.
QStringList subjects(LettersListData& data)
{
    QStringList out;
    for (int i = 0; i < data.count(); ++i) {
        const auto letter = data.getLetterByIndex(i);
        out.append(letter ? letter->subject() : QStringLiteral("?"));
    }
    return out;
}

TEST(LettersLiveTest, SearchFilterAndOrderReachTheServiceIndex)
{
    // Private preferences keep orders saved elsewhere from deciding how the list starts. Declared
    // first, they outlast the service and the page.
    testing::ScopedPrefs prefs;
    cvtest::LiveService live;
    ASSERT_TRUE(live.ok()) << live.error();
    const MailFolder drafts = rootOfType(corvane_api::DRAFTS_FOLDER);
    ASSERT_NE(drafts.id(), 0u);

    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("смета_котельной.pdf"));
    // The stream is a temporary that closes at the end of the statement, so the content is written
    // out before the attachment is created from the path.
    std::ofstream(path.toStdString()) << "pdf";
    const Attachment attachment = corvaneApi().createAttachment(path);
    ASSERT_NE(attachment.id(), 0u);
    const struct {
        const char* subject;
        const char* message;
        bool withAttachment;
    } letters[] = {
        {"Бета: план работ", "Замена турбины на котельной", false},
        {"Альфа отчёт", "Итоги квартала", false},
        {"Гамма отчёт", "Сверка", true},
    };
    for (const auto& l : letters) {
        corvane_api::Letter m;
        m.set_type(corvane_api::LETTER_OUTGOING_DRAFT);
        m.set_subject(l.subject);
        m.set_message(l.message);
        if (l.withAttachment) m.add_attachment_ids(attachment.id());
        ASSERT_TRUE(corvaneApi().saveLetter(Letter(m)));
    }

    HomePageModel pages;
    pages.setActiveHomePage(std::make_shared<LettersPageType>(drafts, std::make_shared<ItemHandlers>()));
    // Built after the letters are saved, so its first count already finds all three.
    LettersPage page(HomeContext{&pages, {}, nullptr});
    auto* filter = page.filterModel();
    auto& list = *page.listModel();
    EXPECT_EQ(list.lettersCount(), 3);

    filter->setOrder(corvane_api::ORDER_BY_SUBJECT, corvane_api::ORDER_ASCENDING);
    // The list follows the filter model without further calls. lettersListData() is asked again
    // after each change, because a change replaces the data.
    EXPECT_EQ(subjects(list.lettersListData()), (QStringList{"Альфа отчёт", "Бета: план работ", "Гамма отчёт"}));
    filter->setOrder(corvane_api::ORDER_BY_SUBJECT, corvane_api::ORDER_DESCENDING);
    EXPECT_EQ(subjects(list.lettersListData()).first(), QStringLiteral("Гамма отчёт"));

    // The phrase is matched in every indexed field: subject, body, attachment names.
    const struct {
        const char* phrase;
        QStringList found;
    } searches[] = {
        {"отчёт", {"Гамма отчёт", "Альфа отчёт"}},
        {"турбины", {"Бета: план работ"}},
        {"смета_котельной", {"Гамма отчёт"}},
        {"нет-такого-слова", {}},
    };
    // The descending order set above still applies, which is why "Гамма" stands before "Альфа".
    // The file name does not match on one half alone: "Бета", whose body has only "котельной", is
    // not returned.
    for (const auto& s : searches) {
        filter->setSearchPhrase(QString::fromUtf8(s.phrase));
        EXPECT_EQ(subjects(list.lettersListData()), s.found) << s.phrase;
    }
    filter->setSearchPhrase(QString());
    EXPECT_EQ(list.lettersCount(), 3);

    // Only the third letter carries the attachment; taking the bit off again brings all three back
    // on the same page object.
    filter->addFilter(filter_bits::kWithAttachments);
    EXPECT_EQ(subjects(list.lettersListData()), QStringList{"Гамма отчёт"});
    filter->delFilter(filter_bits::kWithAttachments);
    EXPECT_EQ(list.lettersCount(), 3);
}

} // namespace
} // namespace cvgui
