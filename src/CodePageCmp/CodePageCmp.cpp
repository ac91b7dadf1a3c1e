/*
 * Keeps a text field and a hex field in step and compares their content across encodings, one
 * background run at a time. A change of the hex, whether typed or derived from the text, arrives
 * in slotHexChanged, which starts a run or, while one is active, cancels it and leaves a restart
 * pending. slotThreadFinished then publishes the rows through showResults or starts again with
 * what the fields hold by then. busy_, runActive_, cancel_ and restartPending_ carry this handover
 * between the threads. hexEditedLast_ decides which field is the source when the encoding changes.
 */
#include "CodePageCmp.h"

#include <QCloseEvent>
#include <QFocusEvent>
#include <QHeaderView>
#include <QHash>
#include <QtConcurrent/QtConcurrentRun>

#include "HexStrConverter.h"
#include "SignalBlocker.h"
#include "rc.h"
#include "ui_CodePageCmp.h"

static const char TRACE_MODULE[] = "src/CodePageCmp/CodePageCmp";

CodePageCmp::CodePageCmp(QWidget *parent) : QMainWindow(parent), ui_(new Ui::CodePageCmp)
{
    ui_->setupUi(this);
    ui_->lineEditHex->installEventFilter(this);
    qRegisterMetaType<QVector<int>>("QVector<int>");
    // textEdited reports only the user's typing, textChanged also a setText from code. So hex
    // written by slotTextEdited still reaches slotHexChanged, while text written by showText does
    // not come back as an edit.
    connect(ui_->lineEditText, &QLineEdit::textEdited, this, &CodePageCmp::slotTextEdited);
    connect(ui_->lineEditHex, &QLineEdit::textChanged, this, &CodePageCmp::slotHexChanged);
    connect(ui_->lineEditHex, &QLineEdit::textEdited, this, &CodePageCmp::slotHexEdited);
    connect(ui_->comboBoxEncoding, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int) { slotEncodingChanged(ui_->comboBoxEncoding->currentText()); });
    connect(&watcher_, &QFutureWatcher<void>::finished, this, &CodePageCmp::slotThreadFinished);

    RC rc = CharsetDetectorCreate(&detector_);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // Without a detector encodings_ and the table stay empty, and startWorker declines every
        // run.
        detector_ = nullptr;
    } else {
        encodings_ = factory_.encodingNames();
        QTableWidget *table = ui_->tableWidgetResults;
        // The first item added to an empty box becomes the current one; unblocked, that would run
        // slotEncodingChanged in the middle of the setup.
        SignalBlocker blocker(ui_->comboBoxEncoding);
        // With sorting on, setting a cell of the sorted column may move its row at once, and the
        // next index would hit the wrong row.
        table->setSortingEnabled(false);
        table->setRowCount(encodings_.size());
        for (int row = 0; row < encodings_.size(); row++) {
            ui_->comboBoxEncoding->addItem(encodings_[row]);
            table->setItem(row, 0, new QTableWidgetItem(encodings_[row]));
        }
        table->setSortingEnabled(true);
    }
    ui_->tableWidgetResults->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    ui_->tableWidgetResults->horizontalHeader()->setStretchLastSection(true);
}

CodePageCmp::~CodePageCmp()
{
    // The worker uses this object's members and the detector, so it has to be stopped and waited
    // for before anything is freed. The flag shortens the wait to the encoding in progress.
    cancel_ = true;
    future_.waitForFinished();
    if (detector_ && CharsetDetectorDestroy(detector_) != RC_SUCCESS)
        REPORT_DESTROY("detector", "CharsetDetectorDestroy");
    delete ui_;
}

void CodePageCmp::bringToFront()
{
    raise();
    activateWindow();
    show();
}

void CodePageCmp::setEncoding(const QString &encoding)
{
    const int index = ui_->comboBoxEncoding->findText(encoding);
    if (index >= 0)
        ui_->comboBoxEncoding->setCurrentIndex(index);
}

// Pairs are counted by position, so "414243" becomes "41 42 43 " and an odd "414" becomes "41 4".
// A blank in the input counts as a position too.
QString CodePageCmp::groupHex(const QString &hex)
{
    QString grouped;
    grouped.reserve(hex.size() + hex.size() / 2 + 1);
    for (int i = 0; i < hex.size(); i++) {
        grouped.append(hex[i]);
        if (i % 2 == 1)
            grouped.append(QLatin1Char(' '));
    }
    return grouped;
}

void CodePageCmp::setBytes(const uint8 *bytes, int count)
{
    // Makes slotHexChanged treat the hex as the source and derive the text from it, as if the user
    // were typing in that field.
    hexFocused_ = true;
    const QString hex = HexStrConverter::bytesToHex(bytes, count, true);
    ui_->lineEditHex->setText(hex);
    slotHexEdited(hex);
    // If the field already held this hex, setText emitted no signal; the direct call refreshes the
    // text and the comparison in that case too.
    slotHexChanged(ui_->lineEditHex->text());
    hexFocused_ = false;
}

namespace {

// Decodes with the same flag as the calls that fill the text field, so lengths and contents can be
// compared with the shown text.
QString DecodeShown(const QByteArray &bytes, const QString &encoding)
{
    return HexStrConverter::bytesToText((const uint8 *)bytes.constData(), bytes.size(), encoding, true);
}

// The most bytes from the start whose decoded text is at most `characters`
// long; its text grows with the bytes, so a halving search finds it.
int PrefixBytes(const QByteArray &bytes, int characters, const QString &encoding)
{
    int low = 0, high = bytes.size();
    while (low < high) {
        // Rounding up keeps the search moving: with low 2 and high 3, rounding down would give 2
        // again and never end. For three one-byte characters and a limit of 2, the probes are 2
        // (fits) and 3 (too long), so the result is 2.
        const int middle = (low + high + 1) / 2;
        if (DecodeShown(bytes.left(middle), encoding).size() <= characters)
            low = middle;
        else
            high = middle - 1;
    }
    return low;
}

// The fewest bytes from the end whose decoded text is at least `characters` long.
int SuffixStart(const QByteArray &bytes, int from, int characters, const QString &encoding)
{
    // Starting at from keeps the kept end from overlapping the kept start. For zero characters
    // every probe succeeds and the result is the end of the bytes, so nothing is kept there.
    int low = from, high = bytes.size();
    while (low < high) {
        const int middle = (low + high + 1) / 2;
        if (DecodeShown(bytes.mid(middle), encoding).size() >= characters)
            low = middle;
        else
            high = middle - 1;
    }
    return low;
}

}  // namespace

// The text field shows bytes without a visible character as blanks, so the
// shown text is no faithful copy of the bytes. An edit of it therefore
// re-encodes only the characters the user changed: the bytes behind the
// unchanged start and end of the text stay as they were.
QString CodePageCmp::editedHex(const QString &before, const QString &after, const QString &encoding) const
{
    const QByteArray bytes = HexStrConverter::hexToBytes(ui_->lineEditHex->text());
    // When encoding the old text gives exactly the present bytes, nothing was lost in showing
    // them, and the whole new text can simply be encoded.
    if (bytes.isEmpty() || before.isEmpty() ||
        HexStrConverter::textToHex(before, encoding) == HexStrConverter::bytesToHex((const uint8 *)bytes.constData(),
                                                                                    bytes.size(), false))
        return HexStrConverter::textToHex(after, encoding);
    int same = 0;
    const int shorter = std::min(before.size(), after.size());
    while (same < shorter && before[same] == after[same])
        same++;
    int sameEnd = 0;
    // The limit shorter - same stops a character from counting for both ends. From "aaa" to "aa"
    // the start takes 2 and the end 0, so just the third character is dropped.
    while (sameEnd < shorter - same && before[before.size() - 1 - sameEnd] == after[after.size() - 1 - sameEnd])
        sameEnd++;
    int head = PrefixBytes(bytes, same, encoding);
    // The unchanged start may not fall on a byte boundary, for instance when only half of a
    // surrogate pair is the same. Then no start is kept and those characters are encoded anew; the
    // end is treated likewise below.
    if (DecodeShown(bytes.left(head), encoding) != before.left(same)) {
        head = 0;
        same = 0;
    }
    int tail = SuffixStart(bytes, head, sameEnd, encoding);
    if (DecodeShown(bytes.mid(tail), encoding) != before.right(sameEnd)) {
        tail = bytes.size();
        sameEnd = 0;
    }
    // Example in a one-byte encoding: bytes 41 00 43 show as "A C", and the user appends D. The
    // start matches 3 characters, head and tail are both 3, "D" gives 44, and the result is 41 00
    // 43 44 with the zero byte intact.
    const QString typed = after.mid(same, after.size() - same - sameEnd);
    const QString typedHex = HexStrConverter::textToHex(typed, encoding);
    // A typed character the encoding cannot hold leaves no bytes at all, as before.
    if (!typed.isEmpty() && typedHex.isEmpty())
        return QString();
    return HexStrConverter::bytesToHex((const uint8 *)bytes.constData(), head, false) + typedHex +
           HexStrConverter::bytesToHex((const uint8 *)bytes.constData() + tail, bytes.size() - tail, false);
}

void CodePageCmp::showText(const QString &text)
{
    // Has to follow each text set from code, since the next edit is compared with it to find what
    // the user changed.
    shownText_ = text;
    ui_->lineEditText->setText(text);
}

void CodePageCmp::slotTextEdited(const QString &text)
{
    hexEditedLast_ = false;
    // editedHex needs the text from before this edit together with the hex field still holding the
    // matching bytes, so both are read before the field is overwritten.
    const QString before = shownText_;
    shownText_ = text;
    ui_->lineEditHex->setText(editedHex(before, text, ui_->comboBoxEncoding->currentText()));
}

void CodePageCmp::slotHexEdited(const QString &text)
{
    hexEditedLast_ = true;
    QString cleaned;
    cleaned.reserve(text.size());
    for (QChar c : text)
        if ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
            (c >= QLatin1Char('A') && c <= QLatin1Char('F')))
            cleaned.append(c);
    // setText moves the cursor to the end, so its place is put back, limited to the cleaned
    // length, which shrinks when characters were dropped.
    const int cursor = ui_->lineEditHex->cursorPosition();
    ui_->lineEditHex->setText(cleaned);
    ui_->lineEditHex->setCursorPosition(std::min(cursor, (int)cleaned.size()));
    ui_->lineEditHex->setFocus();
}

void CodePageCmp::slotHexChanged(const QString &hex)
{
    // The line edit reports a typed text after slotHexEdited has already
    // replaced it by its cleaned form: only the field's present text counts.
    if (hex != ui_->lineEditHex->text())
        return;
    if (hexFocused_) {
        const QString text = HexStrConverter::hexToText(hex, ui_->comboBoxEncoding->currentText(), true);
        if (text != ui_->lineEditText->text())
            showText(text);
    } else {
        // Grouping changes only the look; unblocked, it would enter this slot again.
        SignalBlocker blocker(ui_->lineEditHex);
        ui_->lineEditHex->setText(groupHex(ui_->lineEditHex->text()));
    }
    // Several changes during one run merge into a single restart, because slotThreadFinished reads
    // the fields only when the run is over.
    if (busy_ || runActive_) {
        restartPending_ = true;
        cancel_ = true;
        return;
    }
    ui_->tableWidgetResults->hide();
    startWorker(ui_->lineEditText->text(), hex);
}

void CodePageCmp::slotEncodingChanged(const QString &encoding)
{
    // The field edited last keeps its content and the other is derived anew. With the hex as
    // source its text does not change, so no signal comes and slotHexChanged is called directly.
    if (hexEditedLast_) {
        showText(HexStrConverter::hexToText(ui_->lineEditHex->text(), encoding, true));
        slotHexChanged(ui_->lineEditHex->text());
    } else {
        ui_->lineEditHex->setText(HexStrConverter::textToHex(ui_->lineEditText->text(), encoding));
    }
}

void CodePageCmp::startWorker(const QString &text, const QString &hex)
{
    if (!detector_)
        return;
    // Both flags are set before the run starts. Set afterwards, busy_ could overwrite the clearing
    // by a quick worker, and slotThreadFinished would return without ending the run.
    busy_ = true;
    runActive_ = true;
    runsStarted_++;
    future_ = QtConcurrent::run([this, text, hex] { setCodepageCompare(text, hex); });
    watcher_.setFuture(future_);
}

void CodePageCmp::setCodepageCompare(const QString &text, const QString &hex)
{
    const QStringList encodings = encodings_;
    QVector<Row> rows(encodings.size());
    // The detection does not depend on the row: it runs once over the bytes
    // and each row asks for its encoding's confidence.
    const QByteArray bytes = HexStrConverter::hexToBytes(hex);
    detectionBuffer_.reserve((bytes.size() + 255) / 256 * 256);
    detectionBuffer_ = bytes;
    RC detected = CharsetDetectorDetect(detector_, detectionBuffer_.constData(), detectionBuffer_.size());
    if (detected != RC_SUCCESS)
        REPORT_RC(detected);
    // Cancelling takes effect between two encodings; the remaining rows stay empty, and
    // slotThreadFinished does not show them.
    for (int row = 0; row < encodings.size() && !cancel_; row++) {
        rows[row].text = HexStrConverter::hexToText(hex, encodings[row], true);
        rows[row].hex = groupHex(HexStrConverter::textToHex(text, encodings[row]));
        if (detected != RC_SUCCESS)
            continue;
        float confidence = 0;
        RC rc = CharsetDetectorQueryConfidence(detector_, encodings[row].toUtf8().constData(), &confidence);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
        else
            rows[row].confidence = QString::number(confidence, 'g', 6);
    }
    // The results are stored before busy_ is cleared, so a cleared flag means they are complete.
    results_ = rows;
    busy_ = false;
}

void CodePageCmp::slotThreadFinished()
{
    if (busy_)
        return;
    runActive_ = false;
    const bool cancelled = cancel_;
    // Cleared before a restart, or the new worker would leave its loop at the first row.
    cancel_ = false;
    if (!restartPending_) {
        if (!cancelled)
            showResults();
        ui_->tableWidgetResults->show();
        return;
    }
    restartPending_ = false;
    startWorker(ui_->lineEditText->text(), ui_->lineEditHex->text());
}

// Rows are found by their encoding, whatever order the user sorted them in.
void CodePageCmp::showResults()
{
    QTableWidget *table = ui_->tableWidgetResults;
    const bool sorting = table->isSortingEnabled();
    // A cell set in the sorted column could move rows and make the rowOf map wrong halfway
    // through.
    table->setSortingEnabled(false);
    QHash<QString, int> rowOf;
    for (int row = 0; row < table->rowCount(); row++)
        rowOf.insert(table->item(row, 0)->text(), row);
    for (int i = 0; i < results_.size() && i < encodings_.size(); i++) {
        const int row = rowOf.value(encodings_[i], -1);
        if (row < 0)
            continue;
        if (!results_[i].confidence.isEmpty())
            table->setItem(row, 1, new QTableWidgetItem(results_[i].confidence));
        table->setItem(row, 2, new QTableWidgetItem(results_[i].text));
        table->setItem(row, 3, new QTableWidgetItem(results_[i].hex));
    }
    table->setSortingEnabled(sorting);
}

bool CodePageCmp::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui_->lineEditHex) {
        if (event->type() == QEvent::FocusIn) {
            hexFocused_ = true;
            // Removing the blanks for editing is no change of the bytes, so it must not start a
            // comparison.
            SignalBlocker blocker(ui_->lineEditHex);
            ui_->lineEditHex->setText(ui_->lineEditHex->text().remove(QLatin1Char(' ')));
        } else if (event->type() == QEvent::FocusOut) {
            hexFocused_ = false;
            SignalBlocker blocker(ui_->lineEditHex);
            ui_->lineEditHex->setText(groupHex(ui_->lineEditHex->text()));
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void CodePageCmp::closeEvent(QCloseEvent *event)
{
    event->accept();
}
