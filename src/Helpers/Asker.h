// Every message box and file dialog of the program goes through the current
// Asker, so that tests can answer them without a window that blocks.
// The default Asker shows the real Qt dialogs; a test installs its own with
// Asker::setCurrent and restores the default with Asker::setCurrent(nullptr).
#ifndef HELPERS_ASKER_H
#define HELPERS_ASKER_H

#include <QColor>
#include <QFont>
#include <QMessageBox>
#include <QString>
#include <QStringList>

class QWidget;

class Asker
{
public:
    enum Kind { Question, Information, Warning, Critical, Plain };

    virtual ~Asker();

    // A message box of the kind; the answer is one of the buttons.
    virtual QMessageBox::StandardButton message(Kind kind, QWidget *parent, const QString &title,
                                                const QString &text, QMessageBox::StandardButtons buttons,
                                                QMessageBox::StandardButton defaultButton);
    // A box without title and icon: the text, the informative text below it,
    // and an OK button (kind Plain).
    virtual void detailedMessage(QWidget *parent, const QString &text, const QString &informativeText);
    // File dialogs: an empty answer means the user cancelled.
    virtual QString openFileName(QWidget *parent, const QString &caption, const QString &dir,
                                 const QString &filter);
    virtual QStringList openFileNames(QWidget *parent, const QString &caption, const QString &dir,
                                      const QString &filter);
    virtual QString saveFileName(QWidget *parent, const QString &caption, const QString &dir,
                                 const QString &filter);
    virtual QString existingDirectory(QWidget *parent, const QString &caption, const QString &dir);
    // A line of text; *ok is false when the user cancelled.
    virtual QString text(QWidget *parent, const QString &title, const QString &label,
                         const QString &initial, bool *ok);
    // A colour chosen from the standard colour dialog; invalid when the user cancelled.
    virtual QColor color(QWidget *parent, const QColor &initial, const QString &title);
    // A font from the standard font dialog; *ok is false when the user
    // cancelled, and the initial font comes back then.
    virtual QFont font(QWidget *parent, const QFont &initial, bool *ok);

    // Shorthands over message().
    static QMessageBox::StandardButton question(QWidget *parent, const QString &title, const QString &text,
                                                QMessageBox::StandardButtons buttons =
                                                    QMessageBox::Yes | QMessageBox::No,
                                                QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    static void information(QWidget *parent, const QString &title, const QString &text);
    static void warning(QWidget *parent, const QString &title, const QString &text);
    static void critical(QWidget *parent, const QString &title, const QString &text);

    // The Asker in use; never null.
    static Asker &current();
    // Installs an Asker (not owned); nullptr brings back the default.
    static void setCurrent(Asker *asker);
};

#endif
