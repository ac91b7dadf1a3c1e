/*
 * Shows Qt's own dialogs by default and lets another Asker take their place. The static shorthands
 * fix the kind and, apart from question(), the buttons, then call the virtual message() on
 * whatever current() returns, so replacing message() redirects all four. The dialogs outside
 * message() have no shorthand here and are reached through current(). The installed pointer is
 * plain shared state without a lock.
 */
#include "Asker.h"

#include <QColorDialog>
#include <QFontDialog>
#include <QFileDialog>
#include <QInputDialog>

namespace {
// Serves whenever nothing is installed, so current() can return a reference without a null case.
Asker defaultAsker;
Asker *installedAsker = nullptr;
}

Asker::~Asker() = default;

QMessageBox::StandardButton Asker::message(Kind kind, QWidget *parent, const QString &title, const QString &text,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton)
{
    // Critical, Plain and a value outside the enum all leave the switch for the critical box below
    // it, so each path returns an answer.
    switch (kind) {
    case Question:
        return QMessageBox::question(parent, title, text, buttons, defaultButton);
    case Information:
        return QMessageBox::information(parent, title, text, buttons, defaultButton);
    case Warning:
        return QMessageBox::warning(parent, title, text, buttons, defaultButton);
    case Critical:
    case Plain:
        break;
    }
    return QMessageBox::critical(parent, title, text, buttons, defaultButton);
}

// Builds its box directly instead of calling message(), so an Asker that replaces only message()
// would still open a blocking window here.
void Asker::detailedMessage(QWidget *parent, const QString &text, const QString &informativeText)
{
    QMessageBox box(parent);
    box.setText(text);
    box.setInformativeText(informativeText);
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    // Blocks until the user closes the box; the box lives on the stack and is gone when this
    // returns.
    box.exec();
}

QString Asker::openFileName(QWidget *parent, const QString &caption, const QString &dir, const QString &filter)
{
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QStringList Asker::openFileNames(QWidget *parent, const QString &caption, const QString &dir, const QString &filter)
{
    return QFileDialog::getOpenFileNames(parent, caption, dir, filter);
}

QString Asker::saveFileName(QWidget *parent, const QString &caption, const QString &dir, const QString &filter)
{
    return QFileDialog::getSaveFileName(parent, caption, dir, filter);
}

QString Asker::existingDirectory(QWidget *parent, const QString &caption, const QString &dir)
{
    return QFileDialog::getExistingDirectory(parent, caption, dir);
}

QString Asker::text(QWidget *parent, const QString &title, const QString &label, const QString &initial, bool *ok)
{
    return QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial, ok);
}

QColor Asker::color(QWidget *parent, const QColor &initial, const QString &title)
{
    return QColorDialog::getColor(initial, parent, title);
}

QFont Asker::font(QWidget *parent, const QFont &initial, bool *ok)
{
    return QFontDialog::getFont(ok, initial, parent);
}

QMessageBox::StandardButton Asker::question(QWidget *parent, const QString &title, const QString &text,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton defaultButton)
{
    return current().message(Question, parent, title, text, buttons, defaultButton);
}

void Asker::information(QWidget *parent, const QString &title, const QString &text)
{
    // NoButton names no default, which leaves the choice to Qt; the answer is dropped since OK is
    // the only button.
    current().message(Information, parent, title, text, QMessageBox::Ok, QMessageBox::NoButton);
}

void Asker::warning(QWidget *parent, const QString &title, const QString &text)
{
    current().message(Warning, parent, title, text, QMessageBox::Ok, QMessageBox::NoButton);
}

void Asker::critical(QWidget *parent, const QString &title, const QString &text)
{
    current().message(Critical, parent, title, text, QMessageBox::Ok, QMessageBox::NoButton);
}

Asker &Asker::current()
{
    // Looked up again on each call, so a change through setCurrent takes effect with the next
    // dialog.
    return installedAsker ? *installedAsker : defaultAsker;
}

void Asker::setCurrent(Asker *asker)
{
    // Only the pointer is kept: the caller must keep the object alive until it installs another
    // one or nullptr.
    installedAsker = asker;
}
