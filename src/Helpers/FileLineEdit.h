// A line edit for a file path: accepts a dropped file and, while it has the
// focus, shows green for an existing regular file and red otherwise.
#ifndef HELPERS_FILELINEEDIT_H
#define HELPERS_FILELINEEDIT_H

#include <QLineEdit>

class FileLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit FileLineEdit(QWidget *parent = nullptr);

public Q_SLOTS:
    void slotContentChanged(const QString &text);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void updateColour();

    bool hasFocus_ = false;
};

#endif
