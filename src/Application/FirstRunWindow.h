// The window shown while no recent-files store exists yet. It only reports
// the user's choice through sigButtonClicked; the application acts on it.
// Hiding the window in any way (Cancel, the frame's close button)
// reports Cancelled.
#ifndef APPLICATION_FIRSTRUNWINDOW_H
#define APPLICATION_FIRSTRUNWINDOW_H

#include <QMainWindow>

class QAbstractButton;

namespace Ui {
class FirstRunWindow;
}

class FirstRunWindow : public QMainWindow
{
    Q_OBJECT

public:
    // The numbers sigButtonClicked reports.
    enum Button { NewGrammar = 0, NewDiff = 1, Cancelled = 2, OpenFile = 3 };

    explicit FirstRunWindow(QWidget *parent = nullptr);
    ~FirstRunWindow() override;

Q_SIGNALS:
    void sigButtonClicked(int button);

public Q_SLOTS:
    void dialogButtonClickedSlot(QAbstractButton *button);
    void reject();

protected:
    void hideEvent(QHideEvent *event) override;

private:
    Ui::FirstRunWindow *ui;
};

#endif
