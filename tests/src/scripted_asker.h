// An Asker for tests: answers from queues filled by the test and records
// every question, so that no dialog ever opens. An unexpected question (an
// empty queue) is recorded and answered with Cancel / an empty text.
#ifndef TESTS_SCRIPTED_ASKER_H
#define TESTS_SCRIPTED_ASKER_H

#include <deque>

#include "Asker.h"

class ScriptedAsker : public Asker
{
public:
    struct Asked {
        Kind kind;
        QString title;
        QString text;
    };

    ScriptedAsker() { Asker::setCurrent(this); }
    ~ScriptedAsker() override { Asker::setCurrent(nullptr); }

    std::deque<QMessageBox::StandardButton> buttons; // answers to message boxes, in order
    std::deque<QString> files;                       // answers to file dialogs and text prompts
    std::vector<Asked> asked;                        // every message box shown, in order
    int fileDialogs = 0;
    std::deque<QColor> colors;                       // answers to colour dialogs (none: cancelled)
    int colorDialogs = 0;
    std::deque<QFont> fonts;                         // answers to font dialogs (none: cancelled)
    int fontDialogs = 0;

    QMessageBox::StandardButton message(Kind kind, QWidget *, const QString &title, const QString &text,
                                        QMessageBox::StandardButtons, QMessageBox::StandardButton) override
    {
        asked.push_back({kind, title, text});
        if (buttons.empty())
            return kind == Question ? QMessageBox::Cancel : QMessageBox::Ok;
        QMessageBox::StandardButton answer = buttons.front();
        buttons.pop_front();
        return answer;
    }
    // Recorded as kind Plain, the text as title and the informative text as text.
    void detailedMessage(QWidget *, const QString &text, const QString &informativeText) override
    {
        asked.push_back({Plain, text, informativeText});
    }
    QString openFileName(QWidget *, const QString &, const QString &, const QString &) override { return nextFile(); }
    QStringList openFileNames(QWidget *, const QString &, const QString &, const QString &) override
    {
        QString file = nextFile();
        return file.isEmpty() ? QStringList() : QStringList{file};
    }
    QString saveFileName(QWidget *, const QString &, const QString &, const QString &) override { return nextFile(); }
    QString existingDirectory(QWidget *, const QString &, const QString &) override { return nextFile(); }
    QString text(QWidget *, const QString &, const QString &, const QString &, bool *ok) override
    {
        QString answer = nextFile();
        if (ok)
            *ok = !answer.isEmpty();
        return answer;
    }

    QColor color(QWidget *, const QColor &, const QString &) override
    {
        ++colorDialogs;
        if (colors.empty())
            return QColor();
        QColor answer = colors.front();
        colors.pop_front();
        return answer;
    }

    QFont font(QWidget *, const QFont &initial, bool *ok) override
    {
        ++fontDialogs;
        const bool chosen = !fonts.empty();
        if (ok)
            *ok = chosen;
        if (!chosen)
            return initial;
        QFont answer = fonts.front();
        fonts.pop_front();
        return answer;
    }

private:
    QString nextFile()
    {
        ++fileDialogs;
        if (files.empty())
            return QString();
        QString answer = files.front();
        files.pop_front();
        return answer;
    }
};

#endif
