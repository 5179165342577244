// Screens of the shared controls and the glyph sheet.
#include <QAbstractItemView>
#include <QApplication>
#include <QKeyEvent>
#include <QBoxLayout>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QTest>

#include "screens/screen_registry.h"
#include "theme/glyphs.h"
#include "widgets/attachment_widget.h"
#include "widgets/autocomplete_chips_input.h"
#include "widgets/bytes_formatter.h"
#include "widgets/confirmation_dialog.h"
#include "widgets/dividers.h"
#include "widgets/dynamic_table_view.h"
#include "widgets/icon_button.h"
#include "widgets/input_controls.h"
#include "widgets/popup_menu.h"
#include "widgets/selectable_list.h"
#include "widgets/split_view.h"
#include "widgets/text_ext.h"

using namespace cvgui;
using namespace cvgui::screens;

namespace {

// Stacks the samples from top to bottom. The stretch at the end takes up spare height, so the
// samples stay together at the top, and the layout makes the returned widget their parent.
QWidget* column(const QList<QWidget*>& children, int margin = 12, int spacing = 10)
{
    auto* w = new QWidget;
    w->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(spacing);
    for (QWidget* c : children) layout->addWidget(c);
    layout->addStretch(1);
    return w;
}

QLabel* caption(const QString& text)
{
    auto* l = new QLabel(text);
    // Plain text keeps a caption from being read as markup, whatever it contains.
    l->setTextFormat(Qt::PlainText);
    l->setStyleSheet(QStringLiteral("color: #808080;"));
    return l;
}

// Makes a coloured, labelled area. The text colour follows the lightness of the background:
// 0x2F3B48 gives about 60 and so white text, 0xE8EEF4 gives 238 and so dark text.
QWidget* pane(const QString& text, QRgb color)
{
    auto* l = new QLabel(text);
    l->setAlignment(Qt::AlignCenter);
    // Without this a child label does not paint its Window colour, and the palette set below would
    // have no visible effect.
    l->setAutoFillBackground(true);
    QPalette p = l->palette();
    // fromRgba() keeps the alpha byte, so colours must be passed with 0xFF in front; a plain
    // 0xE8EEF4 would be fully transparent.
    p.setColor(QPalette::Window, QColor::fromRgba(color));
    // Light text on a dark pane.
    p.setColor(QPalette::WindowText,
               QColor::fromRgba(color).lightness() < 128 ? QColor(Qt::white) : QColor(0x20, 0x20, 0x25));
    l->setPalette(p);
    return l;
}

// Gives dialogs a window to open over. It is shown and exposed on return, and the caller has to
// delete it.
QWidget* mainWithContent()
{
    QWidget* main = makeMainWindow();
    auto* layout = new QVBoxLayout(main);
    layout->addWidget(pane(QStringLiteral("Главное окно: список писем"), 0xFFE8EEF4));
    main->show();
    (void)QTest::qWaitForWindowExposed(main);
    return main;
}

// Adds just a body to DialogWindow. The inherited constructors let one screen use the default
// title bar and another pass its own title and colour.
class SampleDialog : public DialogWindow {
public:
    using DialogWindow::DialogWindow;

protected:
    QWidget* onBuild() override
    {
        return column({new QLabel(QStringLiteral("Имя папки")), new QLineEdit(QStringLiteral("Входящие 2026"))});
    }
};

// Shared path of the confirmation screens. The window gets its final size before the box is
// created, the box is given time to open, and the main window is deleted once both are in the
// pixmap.
QPixmap confirmation(const QString& message, ConfirmationOptions options, QSize size = QSize(900, 600))
{
    QWidget* main = mainWithContent();
    main->resize(size);
    auto* box = showConfirmationDialog(message, main, {}, options);
    waitFor([box] { return box->isOpened(); });
    QCoreApplication::processEvents();
    const QPixmap pm = composite(main, {box});
    delete main;
    return pm;
}

} // namespace

CORVANE_GUI_SCREEN("glyphs")
{
    constexpr int kCell = 72;
    constexpr int kColumns = 8;
    // Both ends of the range count, hence the + 1: there are 39 code points.
    const int count = 59430 - 59392 + 1;
    // The row count is rounded up: (39 + 7) / 8 gives 5 rows, so the sheet is 576 by 360 pixels
    // and its last cell stays empty.
    QPixmap pm(kColumns * kCell, (count + kColumns - 1) / kColumns * kCell);
    pm.fill(Qt::white);
    QPainter p(&pm);
    p.setFont(Theme::font(TextStyle::Body));
    for (int i = 0; i < count; ++i) {
        const int codePoint = 59392 + i;
        // Cells fill row by row. Index 10, for example, falls in column 2 of row 1, with its
        // corner at (144, 72).
        const QRect cell((i % kColumns) * kCell, (i / kColumns) * kCell, kCell, kCell);
        p.setPen(QColor(0xE0, 0xE0, 0xE0));
        // drawRect() with a one-pixel pen covers one pixel more than the given width and height,
        // so the rectangle is shrunk to stay inside its cell.
        p.drawRect(cell.adjusted(0, 0, -1, -1));
        // The 32-pixel glyph is centred, as (72 - 32) / 2 is 20, and ends 40 pixels down, which
        // leaves room for the number that starts at 44.
        Glyphs::paint(p, QRectF(cell.x() + 20, cell.y() + 8, 32, 32), codePoint, QColor::fromRgba(Colors::kAccent));
        // A code point with no known glyph gets its number in the error colour, so a gap in the
        // range stands out on the sheet.
        p.setPen(QColor::fromRgba(Glyphs::isKnown(codePoint) ? Colors::kText : Colors::kError));
        p.drawText(cell.adjusted(0, 44, 0, 0), Qt::AlignHCenter | Qt::AlignTop, QString::number(codePoint));
    }
    return pm;
}

CORVANE_GUI_SCREEN("dialog_window")
{
    QWidget* main = mainWithContent();
    auto* dialog = new SampleDialog(main);
    dialog->showDialog();
    (void)QTest::qWaitForWindowExposed(dialog);
    const QPixmap pm = composite(main, {dialog});
    delete main;
    return pm;
}

CORVANE_GUI_SCREEN("dialog_window_folder")
{
    QWidget* main = mainWithContent();
    // Same dialog body as in the screen above, but with the title and the bar colour passed in.
    auto* dialog = new SampleDialog(main, QStringLiteral("Создание папки"), Colors::kFolderTitleBar);
    dialog->showDialog();
    (void)QTest::qWaitForWindowExposed(dialog);
    const QPixmap pm = composite(main, {dialog});
    delete main;
    return pm;
}

CORVANE_GUI_SCREEN("confirmation_question")
{
    ConfirmationOptions o;
    o.windowWidth = 300;
    return confirmation(
        QStringLiteral("Вы действительно хотите удалить папку «Входящие 2026» вместе со всеми письмами?"), o);
}

CORVANE_GUI_SCREEN("confirmation_message")
{
    ConfirmationOptions o;
    o.positiveButton = QStringLiteral("Закрыть");
    // Clearing the default second button leaves a box with one button to close it.
    o.negativeButton.reset();
    return confirmation(QStringLiteral("Не удалось переместить письмо: папка назначения удалена."), o);
}

CORVANE_GUI_SCREEN("confirmation_migration_error")
{
    ConfirmationOptions o;
    o.positiveButton = QStringLiteral("Повторить перенос данных");
    o.positiveButtonWidth = 200;
    o.negativeButton = QStringLiteral("Закрыть");
    // The box is set to 600 pixels so that the long button and the two-sentence message have room
    // within the 900-pixel window.
    o.windowWidth = 600;
    return confirmation(QStringLiteral("При переносе данных произошла ошибка: база данных старой версии повреждена. "
                                       "Проверьте папку и повторите перенос данных или закройте окно."),
                        o, QSize(900, 400));
}

CORVANE_GUI_SCREEN("split_view")
{
    // The first pane asks for 0.2 of the width, which is 200 of 1000 pixels and less than its
    // minimum of 256, so the screen shows the limit at work. DBL_MAX leaves its upper side open.
    auto* split = new SplitView(SplitView::Dividers::Vertical,
                                {pane(QStringLiteral("Папки"), 0xFF2F3B48), pane(QStringLiteral("Письма"), 0xFFF4F4F4),
                                 pane(QStringLiteral("Просмотр письма"), 0xFFFFFFFF)},
                                {{0, 0.2}}, {{0, SizeLimit{256, DBL_MAX}}});
    return grabWidget(split, QSize(1000, 240));
}

CORVANE_GUI_SCREEN("split_view_horizontal")
{
    // The upper pane asks for 0.4 of the height, about 120 of the 300 pixels; no limits are given.
    auto* split = new SplitView(
        SplitView::Dividers::Horizontal,
        {pane(QStringLiteral("Список писем"), 0xFFF4F4F4), pane(QStringLiteral("Просмотр письма"), 0xFFE8EEF4)},
        {{0, 0.4}});
    return grabWidget(split, QSize(500, 300));
}

CORVANE_GUI_SCREEN("popup_menu")
{
    // Covers checked and unchecked boxes, two radio buttons that share group 1, dividers, and
    // plain entries. The last entry spells out its state and group just to reach the final
    // argument that disables it.
    PopupMenuEntries entries{
        makeMenuEntry(PopupMenuEntryType::CheckBox, QStringLiteral("Непрочитанные"), {}, PopupMenuEntryState::Selected),
        makeMenuEntry(PopupMenuEntryType::CheckBox, QStringLiteral("С вложениями")),
        makeMenuEntry(PopupMenuEntryType::Divider, QString()),
        makeMenuEntry(PopupMenuEntryType::RadioButton, QStringLiteral("По дате"), {}, PopupMenuEntryState::Selected, 1),
        makeMenuEntry(PopupMenuEntryType::RadioButton, QStringLiteral("По теме"), {}, PopupMenuEntryState::Unselected,
                      1),
        makeMenuEntry(PopupMenuEntryType::Divider, QString()),
        makeMenuEntry(PopupMenuEntryType::Button, QStringLiteral("Печать")),
        makeMenuEntry(PopupMenuEntryType::Button, QStringLiteral("Удалить (недоступно)"), {},
                      PopupMenuEntryState::Unselected, 0, false),
    };
    QWidget* main = makeMainWindow(QSize(300, 300));
    // The button shows the closed control. It has no layout around it, so its position is set by
    // hand.
    auto* button = new PopupMenu(entries, Glyph::kMenu, main);
    button->move(10, 10);
    main->show();
    (void)QTest::qWaitForWindowExposed(main);
    // The menu is opened directly and not through the button, which yields the pointer needed for
    // the grab. It starts 30 pixels below the button's top edge.
    QMenu* menu = PopupMenu::show(entries, main, main->mapToGlobal(QPoint(10, 40)));
    (void)QTest::qWaitForWindowExposed(menu);
    const QPixmap pm = composite(main, {menu});
    // The menu is closed while main still exists, since main was passed to it as its parent widget
    // and is deleted next.
    menu->close();
    delete main;
    return pm;
}

CORVANE_GUI_SCREEN("selectable_list")
{
    SelectableList::Options o;
    o.title = QStringLiteral("Адресная книга");
    // The names are unsorted and include two that differ just in case, one too long for the width,
    // and one in Latin letters, so that the order after the header click can be judged.
    o.items = {QStringLiteral("Петров Пётр"),
               QStringLiteral("иванов иван"),
               QStringLiteral("Иванов Иван"),
               QStringLiteral("Сидорова Анна"),
               QStringLiteral("Узел 1042 — отдел кадров с очень длинным названием"),
               QStringLiteral("Smith John")};
    o.columnHeader = QStringLiteral("Имя");
    o.buttonLabel = QStringLiteral("OK");
    o.buttonAction = [] {};
    o.onSelectionChanged = [](const QList<int>&) {};
    auto* list = new SelectableList(o);
    QWidget* header = list->header();
    // The header is clicked before any row is selected. From here on the order in the view may
    // differ from that of the items.
    QTest::mouseClick(header, Qt::LeftButton);
    QListView* view = list->view();
    // visualRect() depends on the view's geometry, so the view gets a size and pending events are
    // handled before the rows are clicked.
    view->resize(400, 300);
    QCoreApplication::processEvents();
    // Select two rows through the view, as a user would.
    for (int position : {0, 3}) {
        // Positions 0 and 3 refer to the order in o.items; rowOf() turns them into the rows the
        // view shows now.
        const QRect r = view->visualRect(view->model()->index(list->rowOf(position), 0));
        // The delay of 1000 ms keeps the two clicks from being taken as one double click.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, r.center(), 1000);
    }
    return grabWidget(list, QSize(420, 340));
}

CORVANE_GUI_SCREEN("selectable_list_dialog")
{
    QWidget* main = mainWithContent();
    // The helper builds the dialog and also shows it, so there is no showDialog() call before the
    // wait.
    DialogWindow* dialog = SelectableList::dialog(
        main, QStringLiteral("Выбор получателей"),
        {QStringLiteral("Петров Пётр"), QStringLiteral("Иванов Иван"), QStringLiteral("Сидорова Анна")},
        QStringLiteral("Получатель"), [](const QList<int>&) {});
    (void)QTest::qWaitForWindowExposed(dialog);
    const QPixmap pm = composite(main, {dialog});
    delete main;
    return pm;
}

CORVANE_GUI_SCREEN("dynamic_table_view")
{
    const QStringList subjects{QStringLiteral("Отчёт за декабрь"), QStringLiteral("Re: совещание"),
                               QStringLiteral("План работ на 2027 год"), QStringLiteral("(без темы)")};
    DynamicTableView::Options o;
    for (const QString& h : {QStringLiteral("Тема"), QStringLiteral("Отправитель"), QStringLiteral("Дата")}) {
        auto* cell = new QLabel(h);
        cell->setFont(Theme::font(TextStyle::SmallTitle));
        cell->setContentsMargins(6, 2, 6, 2);
        o.headerCells.append(cell);
    }
    // Columns 0 and 1 take 0.5 and 0.3 of the width. The remaining 0.2 is 128 of 640 pixels, which
    // lies within the 100 to 200 allowed for column 2.
    o.initialShares = {{0, 0.5}, {1, 0.3}};
    o.limits = {{2, SizeLimit{100, 200}}};
    o.rowCount = int(subjects.size());
    o.rowHeight = 28;
    // The lambda holds its own copy of subjects, so it stays valid wherever the table keeps it.
    // Indexing by row is in range because rowCount is the size of the same list. Row 2 gets node
    // 1002 and the time 18:12.
    o.rowCells = [subjects](int row, const QVariant&) {
        QList<QWidget*> cells;
        for (const QString& t : {subjects[row], QStringLiteral("Узел %1").arg(1000 + row),
                                 QStringLiteral("17.12.2026 18:%1").arg(10 + row)}) {
            auto* l = new QLabel(t);
            l->setTextFormat(Qt::PlainText);
            l->setContentsMargins(6, 0, 6, 0);
            cells.append(l);
        }
        return cells;
    };
    // line() supplies the row with its cells, and the builder then colours it: rows 0 and 2 get
    // the stripe, rows 1 and 3 are white. The background shows because auto fill is switched on.
    o.rowBuilder = [](int row, const DynamicTableView::RowLine& line) {
        QWidget* w = line(QVariant());
        w->setAutoFillBackground(true);
        QPalette p = w->palette();
        p.setColor(QPalette::Window, row % 2 == 0 ? QColor::fromRgba(Colors::kStripedRow) : QColor(Qt::white));
        w->setPalette(p);
        return w;
    };
    return grabWidget(new DynamicTableView(o), QSize(640, 170));
}

CORVANE_GUI_SCREEN("search_field")
{
    auto* empty = new SearchField(QString(), [](const QString&) {});
    auto* filled = new SearchField(QStringLiteral("совещание"), [](const QString&) {});
    return grabWidget(
        column({caption(QStringLiteral("Пустое поле")), empty, caption(QStringLiteral("С текстом")), filled}),
        QSize(320, 140));
}

CORVANE_GUI_SCREEN("select_directory_field")
{
    class NoChooser : public FileChooser {
    public:
        bool chooseDirectory(QWidget*, const QString&, std::function<void(const QString&)> done) override
        {
            // In spite of the class name a folder is chosen: the path is passed back at once,
            // inside the call, and no native dialog opens.
            done(QStringLiteral("/home/user/Документы/старая почта"));
            return true;
        }
        bool chooseSaveFile(QWidget*, const QString&, const QString&, std::function<void(const QString&)>) override
        {
            return false;
        }
    };
    // The fields are given a pointer to the chooser, so it is static and lives longer than both of
    // them.
    static NoChooser chooser;
    auto* empty = new SelectDirectoryField([](const QString&) {}, &chooser);
    auto* chosen = new SelectDirectoryField([](const QString&) {}, &chooser);
    // Just this field is clicked, so the other one keeps its empty look although both use the same
    // chooser.
    chosen->folderButton()->click();
    return grabWidget(
        column({caption(QStringLiteral("Папка не выбрана")), empty, caption(QStringLiteral("Папка выбрана")), chosen}),
        QSize(420, 150));
}

CORVANE_GUI_SCREEN("drop_down_widget")
{
    // Makes the same widget in either state. Both builders ignore the callback they receive,
    // because the screen sets the state through the flag and never switches it.
    auto make = [](bool expanded) {
        return new DropDownWidget(
            [](std::function<void()>) { return new QLabel(QStringLiteral("▸ Отправитель: Петров Пётр")); },
            [](std::function<void()>) {
                return new QLabel(
                    QStringLiteral("▾ Отправитель: Петров Пётр\n   Рег. номер: 1042-17/12\n   Дата: 17.12.2026 18:24"));
            },
            expanded);
    };
    return grabWidget(
        column({caption(QStringLiteral("Свёрнуто")), make(false), caption(QStringLiteral("Развёрнуто")), make(true)}),
        QSize(320, 170));
}

CORVANE_GUI_SCREEN("text_underlined_on_hover")
{
    auto* plain = new TextUnderlinedOnHover(QStringLiteral("Политика конфиденциальности"), [] {});
    auto* focused = new TextUnderlinedOnHover(QStringLiteral("Кому"), [] {});
    QWidget* w = column({caption(QStringLiteral("Обычный")), plain, caption(QStringLiteral("С фокусом")), focused});
    w->resize(300, 130);
    w->show();
    (void)QTest::qWaitForWindowExposed(w);
    // The focus is set after the window is exposed, since a widget gets keyboard focus only in a
    // window that is on screen and active.
    focused->setFocus();
    return grabWidget(w, QSize(300, 130));
}

CORVANE_GUI_SCREEN("text_ext")
{
    TextExt::Options one;
    one.oneLine = true;
    TextExt::Options high;
    high.highlightSearch = true;
    // The first term is in lower case while the text below has it capitalised, so the picture also
    // shows how case is treated.
    high.searchTerms = [] { return QStringList{QStringLiteral("отчёт"), QStringLiteral("2026")}; };
    TextExt::Options links;
    links.onLinkTap = [](const QString&) {};
    // One text serves both the search and the link sample. It has a link without a scheme, one
    // with a query and a full stop right after it, a mail link, and tags that should appear as
    // written.
    const QString body =
        QStringLiteral("Отчёт за 2026 год: см. www.example.ru/reports и https://portal.example.ru/a?b=1. "
                       "Вопросы: mailto:office@example.ru или <b>не жирный</b> текст.");
    return grabWidget(
        column({caption(QStringLiteral("Обычный текст")),
                new TextExt(QStringLiteral("Тема письма с <b>разметкой</b>, показанной как есть")),
                caption(QStringLiteral("Одна строка с многоточием")),
                new TextExt(
                    QStringLiteral("Очень длинная тема письма, которая не помещается в одну строку и обрезается"), one),
                caption(QStringLiteral("Подсветка поиска")), new TextExt(body, high), caption(QStringLiteral("Ссылки")),
                new TextExt(body, links)}),
        QSize(420, 330));
}

CORVANE_GUI_SCREEN("attachment_widget")
{
    AttachmentWidget::Options download;
    download.onDownload = [] {};
    download.encrypted = true;
    AttachmentWidget::Options remove;
    remove.onDelete = [] {};
    AttachmentWidget::Options high;
    high.highlightSearch = true;
    high.searchTerms = [] { return QStringList{QStringLiteral("отчёт")}; };
    high.onDownload = [] {};
    // The four rows differ in their buttons: download, delete, download with highlighting, and
    // none, as the last gets empty options. The sizes run from 0 to 4294967295, the largest 32-bit
    // value.
    return grabWidget(column({new AttachmentWidget(QStringLiteral("Договор поставки №17.pdf"), 1536, download),
                              new AttachmentWidget(QStringLiteral("Фото.jpg"), 999999, remove),
                              new AttachmentWidget(QStringLiteral("Годовой отчёт с очень длинным названием файла.docx"),
                                                   4294967295ULL, high),
                              new AttachmentWidget(QStringLiteral("без кнопок.txt"), 0, {})},
                             12, 4),
                      QSize(330, 290));
}

CORVANE_GUI_SCREEN("bytes_formatter")
{
    QStringList lines;
    // The values sit on both sides of each power of 1000, such as 999 and 1000, where the unit may
    // change. 1536 is 1.5 times 1024 and would give away a binary step.
    for (quint64 v :
         {0ULL, 999ULL, 1000ULL, 1536ULL, 999999ULL, 1000000ULL, 999999999ULL, 1000000000ULL, 4294967295ULL}) {
        lines << QStringLiteral("%1 → %2").arg(v).arg(BytesFormatter::format(v));
    }
    auto* l = new QLabel(lines.join(QLatin1Char('\n')));
    l->setTextFormat(Qt::PlainText);
    return grabWidget(column({l}), QSize(300, 190));
}

CORVANE_GUI_SCREEN("icon_buttons")
{
    QList<QWidget*> buttons;
    for (int g : {Glyph::kClose, Glyph::kDownload, Glyph::kLock, Glyph::kTrash, Glyph::kPrint}) {
        buttons.append(new IconButtonStrictSize(g, QStringLiteral("Кнопка"), [] {}));
    }
    // This button gets no action, unlike the five before it, and the caption marks it as the
    // unavailable one.
    buttons.append(new IconButtonStrictSize(Glyph::kClose, QStringLiteral("Недоступна")));
    // Dividers are passed as a function that makes them, because one widget cannot stand in
    // several places of a layout.
    auto* row = new RowDivided([] { return makeDividerLine(Qt::Vertical, Colors::kGrey); }, buttons);
    row->layout()->setSpacing(6);
    return grabWidget(column({caption(QStringLiteral("16 × 16, последняя недоступна")), row}), QSize(260, 80));
}

CORVANE_GUI_SCREEN("dividers")
{
    auto* row = new RowDivided([] { return makeDividerLine(Qt::Vertical, Colors::kGrey); },
                               {new QLabel(QStringLiteral(" Входящие ")), new QLabel(QStringLiteral(" Исходящие ")),
                                new QLabel(QStringLiteral(" Черновики "))});
    auto* col =
        new ColumnDivided([] { return makeDividerLine(Qt::Horizontal, Colors::kGrey); },
                          {new QLabel(QStringLiteral("Первая строка")), new QLabel(QStringLiteral("Вторая строка")),
                           new QLabel(QStringLiteral("Третья строка"))});
    auto* padded = new ScrollPadding(pane(QStringLiteral("ScrollPadding: 16 px справа"), 0xFFE8EEF4));
    return grabWidget(column({caption(QStringLiteral("RowDivided")), row, caption(QStringLiteral("ColumnDivided")), col,
                              caption(QStringLiteral("ScrollPadding")), padded}),
                      QSize(320, 240));
}

CORVANE_GUI_SCREEN("autocomplete_chips_input")
{
    const QStringList contacts{QStringLiteral("Петров Пётр"), QStringLiteral("Петренко Ольга"),
                               QStringLiteral("Иванов Иван"), QStringLiteral("Сидорова Анна")};
    AutocompleteChipsInput::Options o;
    o.hintText = QStringLiteral("Кому");
    o.chips = {QStringLiteral("Иванов Иван"), QStringLiteral("Сидорова Анна")};
    // Matches anywhere in the name and ignores case. Typing the three letters used below leaves
    // two of the four contacts, while an empty text matches all of them.
    o.optionsBuilder = [contacts](const QString& text) {
        QList<QVariant> out;
        for (const QString& c : contacts) {
            if (c.contains(text, Qt::CaseInsensitive)) out.append(c);
        }
        return out;
    };
    // Reuses the builder and the hint but leaves the chips empty. The fields are given by
    // position, so this line depends on the order in which Options declares them.
    auto* empty =
        new AutocompleteChipsInput(AutocompleteChipsInput::Options{o.optionsBuilder, {}, o.hintText, {}, {}, {}});
    auto* chips = new AutocompleteChipsInput(o);
    QWidget* w = column({caption(QStringLiteral("Без получателей")), empty,
                         caption(QStringLiteral("Два получателя, ввод «Пет»")), chips});
    w->resize(420, 180);
    w->show();
    (void)QTest::qWaitForWindowExposed(w);
    chips->input()->setFocus();
    // The letters arrive as key presses, one by one, so they take the same way as real typing,
    // which is what opens a completer's list. The key code is 0 because the text carries the
    // character.
    for (QChar ch : QStringLiteral("Пет")) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(chips->input(), &press);
    }
    QAbstractItemView* popup = chips->completer()->popup();
    // The result is ignored; if the list does not open, the visibility test below leaves it out
    // and the picture shows the fields alone.
    waitFor([popup] { return popup->isVisible(); });
    QCoreApplication::processEvents();
    // The widget is 180 pixels high, so 150 more are kept below it for the list. A new pixmap has
    // undefined content and must be filled first.
    QPixmap pm(420, 330);
    pm.fill(Qt::white);
    {
        // The list is a window of its own and not part of w->grab(), so it is painted separately
        // at its offset from w. The block ends the painter before pm is returned.
        QPainter p(&pm);
        p.drawPixmap(0, 0, w->grab());
        if (popup->isVisible())
            p.drawPixmap(popup->mapToGlobal(QPoint(0, 0)) - w->mapToGlobal(QPoint(0, 0)), popup->grab());
    }
    delete w;
    return pm;
}
