// The user interface of the messages: a LogModel in the form ":/LogView.ui"
// with an "Empty" button, a "Hide if successful" box and the choice of debug
// messages. The form widget goes into a document window's messages pane or
// into a LogViewWindow of its own.
#ifndef LOGMODEL_LOGVIEW_H
#define LOGMODEL_LOGVIEW_H

#include <QMainWindow>
#include <QModelIndex>
#include <QObject>
#include <QPointer>
#include <QTableView>
#include <QUiLoader>

#include "kortypes.h"

class LogModel;
class QCheckBox;
class QComboBox;
class QPushButton;

namespace Ui {
class LogViewWindow;
}

// The extra window that can hold the messages.
class LogViewWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit LogViewWindow(QWidget *parent = nullptr);
    ~LogViewWindow() override;
    // Puts the widget into the window's placeholder frame.
    void setContent(QWidget *widget);

private:
    Ui::LogViewWindow *ui;
};

// A table of messages whose context menu over the Position column switches
// the position format between hexadecimal and decimal.
class LogTableView : public QTableView
{
    Q_OBJECT

public:
    explicit LogTableView(QWidget *parent = nullptr);

public Q_SLOTS:
    void slotContextMenuReq(const QPoint &point);
};

// A form loader that also knows LogTableView.
class ByteloupeUiLoader : public QUiLoader
{
    Q_OBJECT

public:
    ByteloupeUiLoader();
    QWidget *createWidget(const QString &className, QWidget *parent = nullptr, const QString &name = QString()) override;
    QStringList availableWidgets() const;
};

class LogView : public QObject
{
    Q_OBJECT

public:
    // Throws std::runtime_error when the form cannot be loaded.
    explicit LogView(LogModel *model);
    ~LogView() override;

    // The widget tree of a form file; throws std::runtime_error ("Error
    // opening resource file: ..." or "UI load failed!").
    static QWidget *loadForm(const QString &path);

    QWidget *widget() const { return form; }
    QTableView *tableView() const { return table; }
    bool hideIfSuccessful() const { return hideWhenSuccessful; }
    void showInWindow();
    void hideWindow();
    LogViewWindow *extraWindow() const { return window; }
    // Fits the columns before the message text to their contents.
    void resizeColumns();
    unsigned long long severityMask() const;

Q_SIGNALS:
    void sigItemDoubleClicked(FILEPOS position);

public Q_SLOTS:
    void slotEmpty();
    void slotSetHideIfSuccessful(bool hide);
    void slotSetSeverity(int index);
    void slotDoubleClicked(const QModelIndex &index);
    void slotSelectMessage(int row);

private:
    LogViewWindow *window = nullptr;  // no parent; stays until the program ends
    QPointer<QWidget> form;           // no parent until a layout takes it; goes with its taker
    QTableView *table = nullptr;
    bool hideWhenSuccessful = true;
    LogModel *model;                  // not owned
    bool windowFilled = false;
};

#endif
