/*
 * Packs dragged letters and folders into mime data, reads them back, and checks that data of
 * another kind or a damaged payload gives no result.
 */
#include "home/model/drag_mime.h"

#include <gtest/gtest.h>

namespace cvgui {
namespace {

TEST(DragMimeTest, LettersAndFoldersRoundTripAndForeignOrBrokenDataIsNothing)
{
    // The mime data is a temporary that dies with this statement, so the result must own its
    // values.
    const auto letters = draggedLetters(lettersMimeData({{3, 5, 8}, 12, 5}).get());
    ASSERT_TRUE(letters);
    EXPECT_EQ(letters->letterIds, (QList<int>{3, 5, 8}));
    EXPECT_EQ(letters->sourceFolderId, 12);
    EXPECT_EQ(letters->sourceFolderType, 5);

    const auto folder = draggedFolder(folderMimeData({7, 5}).get());
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->folderId, 7);

    // A folder is no letters, text is neither, and a cut payload parses to nothing.
    EXPECT_FALSE(draggedLetters(folderMimeData({7, 5}).get()));
    QMimeData text;
    text.setText(QStringLiteral("3,5,8"));
    EXPECT_FALSE(draggedLetters(&text));
    EXPECT_FALSE(draggedFolder(&text));
    auto cut = lettersMimeData({{3, 5, 8}, 12, 5});
    // Keeps 14 bytes, which cuts the payload off inside the letter data.
    cut->setData(kLettersMimeType, cut->data(kLettersMimeType).left(14));
    EXPECT_FALSE(draggedLetters(cut.get()));
    QMimeData huge;
    // The last word is very large and nothing follows it, so the reader must give up on it.
    huge.setData(kLettersMimeType, QByteArray::fromHex("0000000c00000005 7fffffff"));
    EXPECT_FALSE(draggedLetters(&huge));
}

} // namespace
} // namespace cvgui
