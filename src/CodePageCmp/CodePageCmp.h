// The encoding comparison window: a text typed in one encoding, or bytes
// typed as hex, shown in every encoding the engine knows, with the encoding
// detector's confidence. The table is computed on a pool thread; the worker
// only computes texts, and the GUI thread puts them into the table.
#ifndef CODEPAGECMP_CODEPAGECMP_H
#define CODEPAGECMP_CODEPAGECMP_H

#include <atomic>

#include <QFuture>
#include <QFutureWatcher>
#include <QMainWindow>
#include <QStringList>
#include <QVector>

#include "QStringFactory.h"
#include "kortypes.h"
#include "strutil.h"

namespace Ui { class CodePageCmp; }

class CodePageCmp : public QMainWindow
{
    Q_OBJECT

public:
    explicit CodePageCmp(QWidget *parent = nullptr);
    ~CodePageCmp() override;

    void bringToFront();
    // Makes the encoding the current one of the encoding box.
    void setEncoding(const QString &encoding);
    // Shows the bytes as hex and compares them in every encoding.
    void setBytes(const uint8 *bytes, int count);

    // Hex grouped in pairs, each followed by one blank.
    static QString groupHex(const QString &hex);
    // Worker runs started so far.
    int runsStarted() const { return runsStarted_; }
    // From the start of a run until the GUI thread took its end.
    bool isBusy() const { return busy_ || runActive_; }

Q_SIGNALS:
    // Not emitted: the end of a run arrives through the future watcher.
    void sigThreadFinished();

public Q_SLOTS:
    void slotTextEdited(const QString &text);
    void slotHexEdited(const QString &text);
    void slotHexChanged(const QString &hex);
    void slotEncodingChanged(const QString &encoding);
    // The worker's body (on a pool thread): fills the results, no widgets.
    void setCodepageCompare(const QString &text, const QString &hex);
    void slotThreadFinished();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    struct Row {
        QString text;         // the hex decoded in the row's encoding
        QString hex;          // the text encoded in the row's encoding, grouped
        QString confidence;   // empty when the detection failed
    };

    void startWorker(const QString &text, const QString &hex);
    // The hex for the text field's edit from before to after.
    QString editedHex(const QString &before, const QString &after, const QString &encoding) const;
    // Sets the text field from the program's side.
    void showText(const QString &text);
    void showResults();

    Ui::CodePageCmp *ui_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> restartPending_{false};
    std::atomic<bool> cancel_{false};
    // GUI thread only: a run was started and its end not yet handled. The
    // worker clears busy_ as it ends, before the GUI thread hears of it; a
    // change in between must still wait for that run instead of starting a
    // second one beside it.
    bool runActive_ = false;
    bool hexEditedLast_ = false;
    bool hexFocused_ = false;
    QString shownText_;   // the text field's text before the user's next edit
    QStringFactory factory_;
    QStringList encodings_;
    QByteArray detectionBuffer_;
    HCHARSETDETECTOR detector_ = nullptr;
    QFutureWatcher<void> watcher_;
    QFuture<void> future_;
    QVector<Row> results_;   // written by the worker, read after it ended
    int runsStarted_ = 0;
};

#endif
