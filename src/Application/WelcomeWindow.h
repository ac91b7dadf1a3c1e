// The window shown when no document is open, with the list of recent files.
// It only reports what the user chose, through sigButtonClicked; the
// application acts on it. The list is handed in with setRecentFiles by its
// owner, which also carries out the two requests on the store
// (sigClearOpenMarks, sigEmptyRecentFiles) and hands the new list back.
#ifndef APPLICATION_WELCOMEWINDOW_H
#define APPLICATION_WELCOMEWINDOW_H

#include <QList>
#include <QMainWindow>
#include <QSharedPointer>
#include <QString>

#include "GUIInfoDelegate.h"

namespace Ui {
class WelcomeWindow;
}

class WelcomeWindow : public QMainWindow
{
    Q_OBJECT

public:
    // One file of the recent-files store; open marks a file that was open
    // when the program last ended.
    struct RecentFile {
        QString path;
        bool open = false;
    };

    explicit WelcomeWindow(QWidget *parent = nullptr);
    ~WelcomeWindow() override;

    // The recent files, most recent first; refreshes the list.
    void setRecentFiles(const QList<RecentFile> &files);
    QList<RecentFile> recentFiles() const { return recentFileList; }

    // Refreshes the list, then raises, activates and shows the window.
    void showWindow();

Q_SIGNALS:
    void sigButtonClicked(QSharedPointer<GUIInfoDelegate> request);
    // The open marks of all recent files are to be cleared.
    void sigClearOpenMarks();
    // The recent-files store is to be emptied.
    void sigEmptyRecentFiles();

public Q_SLOTS:
    void slotOpenOtherClicked();
    void slotNewFileClicked();
    void slotNewGrammarClicked();
    void slotNewDiffClicked();
    void slotCancelClicked();
    void slotEmptyClicked();
    void slotOpenClicked();
    void slotEnableOpenButton();
    void slotCellDoubleClicked(int row, int column);
    void slotShowDialogToggled(bool on);
    void slotUpdateRecentFiles();

protected:
    bool eventFilter(QObject *object, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    // Emits a request of the kind, then asks for the open marks to be cleared.
    void request(int kind);
    void clearOpenMarks();

    Ui::WelcomeWindow *ui;
    QList<RecentFile> recentFileList;
    int fileColumnWidth = 200;
    bool updating = false;
};

#endif
