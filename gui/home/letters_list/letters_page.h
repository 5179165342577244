// The letters page: the letters of the pressed folder in tiles (reading pane
// on the right) or a table (reading pane below), with the folder header,
// filter, order and search controls, the error banner and the reading pane.
#pragma once

#include <QMimeData>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

#include "home/letters_filter/letters_filter_model.h"
#include "home/letters_list/letters_list_model.h"
#include "home/letters_list/letters_table_model.h"
#include "home/model/home_parts.h"
#include "widgets/tap_detector.h"

#include <QAbstractItemView>

#include <QLabel>

#include <QStackedWidget>

namespace cvgui {

enum class LettersOrientation { Horizontal = 0, Vertical = 1 };

// The layout of the page, kept in the preferences.
class LettersListOrientationModel : public QObject {
    Q_OBJECT
public:
    explicit LettersListOrientationModel(QObject* parent = nullptr);
    LettersOrientation orientation() const { return orientation_; }
    void setOrientation(LettersOrientation orientation);

signals:
    void changed();

private:
    LettersOrientation orientation_ = LettersOrientation::Vertical;
};

class LettersPage : public QWidget {
    Q_OBJECT
public:
    LettersPage(HomeContext context, QWidget* parent = nullptr);
    ~LettersPage() override;

    LettersFilterModel* filterModel() const { return filter_; }
    LettersListModel* listModel() const { return list_; }
    LettersTableModel* tableModel() const { return table_; }
    LettersListOrientationModel* orientationModel() const { return orientation_; }
    // The view of the current layout (a list of tiles or a table).
    QAbstractItemView* view() const { return view_; }
    LetterPane* pane() const { return pane_; }

    // What the mouse does on a row (also reached by the views' input filter).
    void clickRow(int row, bool control);
    void openRow(int row);
    void rightClickRow(int row, const QPoint& globalPos);
    // The ids a drag from this row carries: the selection, else the row's letter.
    QList<int> dragPayload(int row) const;
    // What a drag from this row carries to a folder; none unless the row is selected.
    std::unique_ptr<QMimeData> dragMimeData(int row) const;
    void startDrag(int row);
    bool isDragging() const { return dragging_; }
    // While letters are dragged, a re-activation of the shown folder only carries the drag state.
    void setDragInProgress(bool dragging) { dragging_ = dragging; }

private:
    void proxyUpdate();
    void rebuild();
    QWidget* buildList();
    QWidget* buildHeaderVertical();
    QWidget* buildHeaderHorizontal();
    QWidget* buildBanner();
    QWidget* buildLayoutMenu();
    QLabel* buildFolderName();
    void refreshBanner();
    void refreshEmpty();
    void refreshPane();
    void refreshSortIndicator();
    QString folderName() const;

    HomeContext context_;
    LettersListOrientationModel* orientation_;
    LettersFilterModel* filter_;
    LettersListModel* list_;
    LettersTableModel* table_;
    QPointer<QWidget> content_;
    QPointer<QAbstractItemView> view_;
    QPointer<QStackedWidget> stack_;
    QPointer<QWidget> banner_;
    QPointer<QLabel> bannerText_;
    QPointer<QLabel> folderLabel_;
    QPointer<LetterPane> pane_;
    std::shared_ptr<corvane_api::Letter> shownLetter_;
    bool paneShowsNothing_ = true;
    bool dragging_ = false;
    int folderNameShown_ = -1;
};

// Makes the letters page for the letters kind of the home page.
void registerLettersPage();

} // namespace cvgui
