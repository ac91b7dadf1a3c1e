/*
 * Turns dropped files into path text and colours the field by what the path names. Typing, setText
 * and a drop all reach updateColour through textChanged, and the focus handlers call it too, so
 * the colour follows both text and focus.
 */
#include "FileLineEdit.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

FileLineEdit::FileLineEdit(QWidget *parent) : QLineEdit(parent)
{
    setAcceptDrops(true);
    connect(this, SIGNAL(textChanged(const QString &)), this, SLOT(slotContentChanged(const QString &)));
}

void FileLineEdit::slotContentChanged(const QString &)
{
    updateColour();
}

void FileLineEdit::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasFormat(QStringLiteral("text/uri-list"))) event->acceptProposedAction();
}

void FileLineEdit::dropEvent(QDropEvent *event)
{
    const QMimeData *data = event->mimeData();
    if (data->hasUrls()) {
        const QString path = data->urls().first().toLocalFile();
        const QFileInfo info(path);
        // A URL that is not local gives an empty path; that, a folder or a missing file leaves the
        // text as it was.
        if (!path.isEmpty() && info.exists() && info.isFile()) setText(path);
    }
    event->acceptProposedAction();
}

void FileLineEdit::focusInEvent(QFocusEvent *event)
{
    // Set before updateColour, which reads this flag to choose the colour.
    hasFocus_ = true;
    updateColour();
    QLineEdit::focusInEvent(event);
}

void FileLineEdit::focusOutEvent(QFocusEvent *event)
{
    hasFocus_ = false;
    updateColour();
    QLineEdit::focusOutEvent(event);
}

void FileLineEdit::updateColour()
{
    if (!hasFocus_) {
        // An empty rule removes the earlier background.
        setStyleSheet(QStringLiteral("QLineEdit { }"));
        return;
    }
    const QFileInfo info(text());
    if (info.exists() && info.isFile())
        setStyleSheet(QStringLiteral("QLineEdit { background: rgb(102, 255, 102); }"));
    else
        setStyleSheet(QStringLiteral("QLineEdit { background: rgb(255, 102, 102); }"));
}
