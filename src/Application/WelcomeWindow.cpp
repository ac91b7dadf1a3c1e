/*
 * Turns clicks, the Return key, drops and closing into request objects sent through one signal,
 * and shows its own copy of the recent files in a two-column table. Each new list passes through
 * slotUpdateRecentFiles(), which rebuilds the rows, preselects some and sets the state of the Open
 * button. Opening reads the paths back from the second column, so that column must hold full
 * paths.
 */
#include "WelcomeWindow.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QItemSelection>
#include <QKeyEvent>
#include <QMimeData>

#include "ByteloupePreferences.h"
#include "ui_WelcomeWindow.h"

WelcomeWindow::WelcomeWindow(QWidget *parent) : QMainWindow(parent), ui(new Ui::WelcomeWindow)
{
    // Lets the shared pointer travel as a signal argument through queued connections too.
    qRegisterMetaType<QSharedPointer<GUIInfoDelegate>>();
    ui->setupUi(this);
    QTableWidget *table = ui->tableWidgetRecentFiles;
    table->setColumnWidth(0, fileColumnWidth);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Closing this window neither counts towards quitting on the last closed window nor deletes
    // the object, so it can be shown again.
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAcceptDrops(true);

    // Set before the wiring, so that loading writes nothing back.
    ui->checkBoxShowPanel->setChecked(ByteloupePreferences::instance()->showWelcomePanel());

    connect(ui->pushButtonOpenOther, &QPushButton::clicked, this, &WelcomeWindow::slotOpenOtherClicked);
    connect(ui->pushButtonNewFile, &QPushButton::clicked, this, &WelcomeWindow::slotNewFileClicked);
    connect(ui->pushButtonNewGrammar, &QPushButton::clicked, this, &WelcomeWindow::slotNewGrammarClicked);
    connect(ui->pushButtonNewDiff, &QPushButton::clicked, this, &WelcomeWindow::slotNewDiffClicked);
    connect(ui->pushButtonCancel, &QPushButton::clicked, this, &WelcomeWindow::slotCancelClicked);
    connect(ui->pushButtonEmpty, &QPushButton::clicked, this, &WelcomeWindow::slotEmptyClicked);
    connect(ui->pushButtonOpen, &QPushButton::clicked, this, &WelcomeWindow::slotOpenClicked);
    connect(ui->checkBoxShowPanel, &QCheckBox::toggled, this, &WelcomeWindow::slotShowDialogToggled);
    connect(table, &QTableWidget::itemSelectionChanged, this, &WelcomeWindow::slotEnableOpenButton);
    connect(table, &QTableWidget::cellDoubleClicked, this, &WelcomeWindow::slotCellDoubleClicked);

    // The table receives the key presses while it has the focus; the filter sees them first.
    table->installEventFilter(this);
}

WelcomeWindow::~WelcomeWindow()
{
    delete ui;
}

void WelcomeWindow::setRecentFiles(const QList<RecentFile> &files)
{
    recentFileList = files;
    slotUpdateRecentFiles();
}

void WelcomeWindow::showWindow()
{
    slotUpdateRecentFiles();
    raise();
    activateWindow();
    show();
}

void WelcomeWindow::request(int kind)
{
    // Directly connected slots run here, before the marks are cleared.
    Q_EMIT sigButtonClicked(QSharedPointer<GUIInfoDelegate>(new GUIInfoDelegate(kind)));
    clearOpenMarks();
}

void WelcomeWindow::clearOpenMarks()
{
    // RecentFiles::clearOpenMarks() emits no sigChanged, so the local copy is cleared here as
    // well; otherwise the next rebuild would select the old marks again.
    for (RecentFile &file : recentFileList) file.open = false;
    Q_EMIT sigClearOpenMarks();
}

void WelcomeWindow::slotOpenOtherClicked() { request(GUIInfoDelegate::WelcomeOpenOther); }
void WelcomeWindow::slotNewFileClicked() { request(GUIInfoDelegate::WelcomeNewFile); }
void WelcomeWindow::slotNewGrammarClicked() { request(GUIInfoDelegate::WelcomeNewGrammar); }
void WelcomeWindow::slotNewDiffClicked() { request(GUIInfoDelegate::WelcomeNewDiff); }

void WelcomeWindow::slotCancelClicked()
{
    // Bypasses request(), so the open marks survive quitting.
    Q_EMIT sigButtonClicked(QSharedPointer<GUIInfoDelegate>(new GUIInfoDelegate(GUIInfoDelegate::WelcomeQuit)));
}

void WelcomeWindow::slotEmptyClicked()
{
    Q_EMIT sigEmptyRecentFiles();
    // RecentFiles::clear() emits no sigChanged either, so the table is emptied from here.
    recentFileList.clear();
    slotUpdateRecentFiles();
}

void WelcomeWindow::slotOpenClicked()
{
    QSharedPointer<DlgtOpenFileInfo> info(new DlgtOpenFileInfo);
    QTableWidget *table = ui->tableWidgetRecentFiles;
    // Column 1 holds the full path, column 0 only the file name. fromLocalFile() keeps characters
    // such as '#' as part of the path instead of starting a fragment.
    for (const QModelIndex &index : table->selectionModel()->selectedRows(1))
        info->urls.append(QUrl::fromLocalFile(table->item(index.row(), 1)->text()));
    clearOpenMarks();
    // The paths were copied before this point, since opening a file can reorder the store and
    // rebuild the table. With an empty list the application leaves this window shown.
    Q_EMIT sigButtonClicked(info);
}

void WelcomeWindow::slotEnableOpenButton()
{
    const bool selected = ui->tableWidgetRecentFiles->selectionModel()->hasSelection();
    ui->pushButtonOpen->setEnabled(selected);
    // Qt lets a default button react to Return only in dialogs; in this main window eventFilter()
    // does that work.
    ui->pushButtonOpen->setDefault(selected);
}

void WelcomeWindow::slotCellDoubleClicked(int, int)
{
    // The cell's position is not used: whatever is selected gets opened.
    slotOpenClicked();
}

void WelcomeWindow::slotShowDialogToggled(bool on)
{
    ByteloupePreferences::instance()->setShowWelcomePanel(on);
}

void WelcomeWindow::slotUpdateRecentFiles()
{
    // A call that arrives while the rows are being filled returns at once.
    if (updating) return;
    updating = true;
    QTableWidget *table = ui->tableWidgetRecentFiles;
    table->clearSelection();
    // Surplus rows go together with their items, and setItem() below deletes the item it replaces,
    // so nothing is freed by hand.
    table->setRowCount(recentFileList.size());
    if (recentFileList.isEmpty()) {
        ui->pushButtonEmpty->setEnabled(false);
    } else {
        int firstOpen = -1;
        int lastOpen = -1;
        for (int row = 0; row < recentFileList.size(); ++row) {
            const RecentFile &file = recentFileList[row];
            table->setItem(row, 0, new QTableWidgetItem(QFileInfo(file.path).fileName()));
            table->setItem(row, 1, new QTableWidgetItem(file.path));
            if (file.open) {
                if (firstOpen < 0) firstOpen = row;
                lastOpen = row;
            }
        }
        // Selects one block from the first to the last marked row: marks on rows 1 and 3 select
        // rows 1 to 3. Without marks the top row is selected, so Return opens the most recent
        // file.
        if (firstOpen >= 0)
            table->setRangeSelected(QTableWidgetSelectionRange(firstOpen, 0, lastOpen, 1), true);
        else
            table->selectRow(0);
        ui->pushButtonEmpty->setEnabled(true);
    }
    // Called directly because an empty list may change no selection and so send no signal; the
    // button must still be disabled.
    slotEnableOpenButton();
    updating = false;
}

bool WelcomeWindow::eventFilter(QObject *object, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        QKeyEvent *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return && ui->pushButtonOpen->isEnabled()) slotOpenClicked();
    }
    // The key press is not consumed and still reaches the table.
    return QMainWindow::eventFilter(object, event);
}

void WelcomeWindow::closeEvent(QCloseEvent *event)
{
    // Only a real close comes through here. When the application hides the window after a request,
    // no quit is sent.
    hide();
    event->accept();
    Q_EMIT sigButtonClicked(QSharedPointer<GUIInfoDelegate>(new GUIInfoDelegate(GUIInfoDelegate::WelcomeQuit)));
}

void WelcomeWindow::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void WelcomeWindow::dragMoveEvent(QDragMoveEvent *event)
{
    // Moves need accepting as well as the entry, or the drop may be refused.
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void WelcomeWindow::dropEvent(QDropEvent *event)
{
    if (!event->mimeData()->hasUrls()) return;
    // Dropped addresses pass on unchanged, local or not; open marks stay.
    QSharedPointer<DlgtOpenFileInfo> info(new DlgtOpenFileInfo);
    info->urls = event->mimeData()->urls();
    Q_EMIT sigButtonClicked(info);
    event->acceptProposedAction();
}
