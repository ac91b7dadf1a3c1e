/*
 * Turns what the user types or picks on the tabs into a hex pattern or string settings, has the
 * worker search for it and lists the reported hits. A typed value is converted and written into
 * its tab's hex field, and that field's textChanged starts the search, so text set by code starts
 * one too. The conversions hang on textEdited, which Qt sends for typing but not for setText, so
 * two fields cannot set each other off in a loop. The master flags remember which field was filled
 * last and so which one a format change rewrites. A SignalBlocker covers changes that should start
 * nothing.
 */
#include "FindDialog.h"

#include <limits>

#include <QCloseEvent>
#include <QFocusEvent>
#include <QLineEdit>

#include "FindResultItemDelegate.h"
#include "QStringFactory.h"
#include "SearchResultsModel.h"
#include "SignalBlocker.h"
#include "trace.h"
#include "ui_FindDialog.h"

static const char TRACE_MODULE[] = "src/FindDialog/finddialog";

namespace {

// Tabs count from 0, so this is the fifth one.
const int STRINGS_TAB = 4;

// Works on its own copy, so the field or string it came from keeps its grouping blanks.
QString WithoutBlanks(QString text)
{
    text.remove(QLatin1Char(' '));
    return text;
}

}  // namespace

FindDialog::FindDialog(QWidget *parent)
    : QDialog(parent), form_(new Ui::FindDialog), resultsModel_(new SearchResultsModel),
      itemDelegate_(new FindResultItemDelegate)
{
    form_->setupUi(this);
    form_->tableViewSearchResults->setModel(resultsModel_);
    form_->tableViewSearchResults->horizontalHeader()->setStretchLastSection(true);
    form_->tableViewSearchResults->setItemDelegate(itemDelegate_);
    form_->progressBarFindProgress->setVisible(false);
    form_->labelSearchLimit->setVisible(false);

    // These fields lose their grouping blanks when they get the focus and regain them when they
    // lose it, see eventFilter. The mask's hex field is not among them, so focus leaves its text
    // as it is.
    for (QLineEdit *field : {form_->lineEditIntegerHex, form_->lineEditFloatHex, form_->lineEditTextHex,
                             form_->lineEditMaskHex, form_->lineEditMaskBinary})
        field->installEventFilter(this);

    connect(form_->lineEditTextValue, &QLineEdit::textEdited, this, &FindDialog::slotTextValueEdited);
    connect(form_->lineEditTextHex, &QLineEdit::textChanged, this, &FindDialog::slotTextHexChanged);
    connect(form_->lineEditTextHex, &QLineEdit::textEdited, this, &FindDialog::slotTextHexEdited);
    connect(form_->comboBoxTextEncoding, &QComboBox::currentTextChanged, this, &FindDialog::slotTextEncodingChanged);
    connect(form_->lineEditIntegerValue, &QLineEdit::textEdited, this, &FindDialog::slotIntegerValueEdited);
    connect(form_->comboBoxIntegerFormatBit, &QComboBox::currentTextChanged, this,
            &FindDialog::slotIntegerFormatBitChanged);
    connect(form_->comboBoxIntegerFormatSign, &QComboBox::currentTextChanged, this,
            &FindDialog::slotIntegerFormatSignChanged);
    connect(form_->comboBoxIntegerFormatEndianness, &QComboBox::currentTextChanged, this,
            &FindDialog::slotIntegerFormatEndiannessChanged);
    connect(form_->lineEditIntegerHex, &QLineEdit::textChanged, this, &FindDialog::slotIntegerHexChanged);
    connect(form_->lineEditIntegerHex, &QLineEdit::textEdited, this, &FindDialog::slotIntegerHexEdited);
    connect(form_->lineEditFloatValue, &QLineEdit::textEdited, this, &FindDialog::slotFloatValueEdited);
    connect(form_->comboBoxFloatFormatBit, &QComboBox::currentTextChanged, this,
            &FindDialog::slotFloatFormatBitChanged);
    connect(form_->comboBoxFloatFormatEndianness, &QComboBox::currentTextChanged, this,
            &FindDialog::slotFloatFormatEndiannessChanged);
    connect(form_->lineEditFloatHex, &QLineEdit::textChanged, this, &FindDialog::slotFloatHexChanged);
    connect(form_->lineEditFloatHex, &QLineEdit::textEdited, this, &FindDialog::slotFloatHexEdited);
    connect(form_->lineEditMaskHex, &QLineEdit::textChanged, this, &FindDialog::slotMaskHexChanged);
    connect(form_->lineEditMaskHex, &QLineEdit::textEdited, this, &FindDialog::slotMaskHexEdited);
    connect(form_->lineEditMaskBinary, &QLineEdit::textEdited, this, &FindDialog::slotMaskBinaryEdited);
    connect(form_->comboBoxStringsLength, &QComboBox::currentTextChanged, this,
            &FindDialog::slotStringsLengthChanged);
    connect(form_->checkBoxStringsAndLonger, &QCheckBox::toggled, this, &FindDialog::slotStringsAndLongerChanged);
    connect(form_->comboBoxStringsEncoding, &QComboBox::currentTextChanged, this,
            &FindDialog::slotStringsEncodingChanged);

    {
        // The lists are already connected here, and the first item added to an empty list becomes
        // current. Unblocked, that would start a strings search while the dialog is still being
        // built. Both lists get the same names in the same order, which setEncoding relies on when
        // it uses one index for both.
        SignalBlocker textBlocker(form_->comboBoxTextEncoding);
        SignalBlocker stringsBlocker(form_->comboBoxStringsEncoding);
        const QStringList names = QStringFactory().encodingNames();
        form_->comboBoxTextEncoding->addItems(names);
        form_->comboBoxStringsEncoding->addItems(names);
    }

    connect(form_->tableViewSearchResults, &QTableView::doubleClicked, this, &FindDialog::slotResultDoubleClicked);
    connect(&worker_, &FindWorker::sigFindProgress, this, &FindDialog::slotUpdateProgress);
    connect(&worker_, &FindWorker::sigResultCount, this, &FindDialog::slotUpdateResultCount);
    connect(&worker_, &FindWorker::sigFindResultsReady, this, &FindDialog::slotFindResultsReady);
    connect(form_->tabWidgetStrings, &QTabWidget::currentChanged, this, &FindDialog::slotCurrentTabChanged);
    connect(this, &FindDialog::sigShowInTableInterrupted, this, &FindDialog::slotShowInTableInterrupted);
}

FindDialog::~FindDialog()
{
    // The search has to end before the model and the form go, since its reports end up in both.
    // The view then lets go of the model before that is deleted. Deleting form_ frees only the
    // struct of widget pointers; the widgets are children of the dialog and go with it.
    worker_.stopAndWait();
    form_->tableViewSearchResults->setModel(nullptr);
    delete resultsModel_;
    delete itemDelegate_;
    delete form_;
}

// ------------------------------------------------------ the document's calls

void FindDialog::bringToFront()
{
    raise();
    activateWindow();
    show();
}

void FindDialog::setByteArray(HBYTEARRAY array)
{
    // Worker and model get the same array, so the positions the search finds fit the bytes the
    // rows are shown from.
    worker_.setByteArray(array);
    resultsModel_->setByteArray(array);
}

void FindDialog::setEncoding(const QString &name)
{
    {
        // Blocked, because a change in the strings list would start a search and one in the text
        // list would convert the Text tab's fields.
        SignalBlocker textBlocker(form_->comboBoxTextEncoding);
        SignalBlocker stringsBlocker(form_->comboBoxStringsEncoding);
        const int index = form_->comboBoxStringsEncoding->findText(name);
        if (index >= 0) {
            form_->comboBoxStringsEncoding->setCurrentIndex(index);
            form_->comboBoxTextEncoding->setCurrentIndex(index);
        }
    }
    // The blocked lists do not run the slots that normally pass the encoding on, so the model is
    // told directly.
    resultsModel_->setEncoding(name.toLatin1());
}

HSORTCOL FindDialog::searchHits() const { return resultsModel_->searchHits(); }

void FindDialog::setSearchBytes(const uint8 *bytes, int32 length)
{
    // A null pointer or a negative length counts as no bytes and empties both text fields.
    if (!bytes || length < 0) length = 0;
    QString hex;
    hex.reserve(length * 2);
    // Two lower-case digits a byte, with a leading zero where needed: the bytes 10 and 255 give
    // "0aff".
    for (int32 i = 0; i < length; i++) hex += QString::asprintf("%02x", bytes[i]);
    // The bytes are what was asked for, so a later change of the encoding has to decode them anew
    // and leave the hex alone.
    textMaster_ = HEX;
    form_->lineEditTextHex->setText(hex);  // starts the text search
    updateTextValue(hex);
}

// ----------------------------------------------------------------- Text tab

void FindDialog::updateTextHex(const QString &text)
{
    // The search starts inside this setText, with the text as converted. The regrouping after it
    // is silent and changes nothing but blanks, so it does not start a second search.
    form_->lineEditTextHex->setText(HexStrConverter::textToHex(text, form_->comboBoxTextEncoding->currentText()));
    regroup(form_->lineEditTextHex, 2);
}

void FindDialog::updateTextValue(const QString &hex)
{
    form_->lineEditTextValue->setText(HexStrConverter::hexToText(hex, form_->comboBoxTextEncoding->currentText(), true));
}

void FindDialog::slotTextValueEdited(const QString &text)
{
    textMaster_ = VALUE;
    updateTextHex(text);
}

void FindDialog::slotTextHexEdited(const QString &hex)
{
    textMaster_ = HEX;
    updateTextValue(hex);
}

void FindDialog::slotTextHexChanged(const QString &hex)
{
    startSearchDisplay();
    worker_.findText(hex);
}

// With the hex as master the bytes stay and only their reading as text changes, so no search
// starts. With the text as master its bytes are worked out anew, and a different result starts a
// search.
void FindDialog::slotTextEncodingChanged(const QString &name)
{
    resultsModel_->setEncoding(name.toLatin1());
    if (textMaster_ == HEX) updateTextValue(form_->lineEditTextHex->text());
    else updateTextHex(form_->lineEditTextValue->text());
}

// -------------------------------------------------------------- Integer tab

IntegerFormat FindDialog::integerFormat() const
{
    // In the order of the width list. With nothing selected the index is -1 and the width falls
    // back to 8.
    static const int32 widths[] = {8, 16, 32, 64};
    const int index = form_->comboBoxIntegerFormatBit->currentIndex();
    IntegerFormat format;
    format.width = index >= 0 && index < 4 ? widths[index] : 8;
    // The meaning hangs on the order of the list entries: the second sign entry is signed, the
    // first endianness entry is big-endian. Reordering them in the form changes the searched
    // bytes.
    format.isSigned = form_->comboBoxIntegerFormatSign->currentIndex() == 1;
    format.bigEndian = form_->comboBoxIntegerFormatEndianness->currentIndex() == 0;
    return format;
}

void FindDialog::updateIntegerHex(const QString &text)
{
    // Text that is no number converts as 0; an empty field stays empty.
    QString hex = HexStrConverter::integerToHex(text, integerFormat());
    if (hex.isEmpty() && !text.trimmed().isEmpty()) hex = HexStrConverter::integerToHex(QStringLiteral("0"), integerFormat());
    form_->lineEditIntegerHex->setText(hex);
    regroup(form_->lineEditIntegerHex, 2);
}

void FindDialog::updateIntegerValue(const QString &hex)
{
    // The field may hold blanks between the bytes, so they are taken out before converting.
    form_->lineEditIntegerValue->setText(HexStrConverter::hexToInteger(WithoutBlanks(hex), integerFormat()));
    adjustIntegerFormat();
}

// Fits the format to the number in the value field: a negative number switches to signed, and the
// width grows to the smallest one that holds it. It does not go back to unsigned or to a smaller
// width, so a choice of the user that is wide enough stays.
void FindDialog::adjustIntegerFormat()
{
    const QString text = form_->lineEditIntegerValue->text().trimmed();
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    // Text that is no number, or one outside the signed 64-bit range, counts as 0 here. The
    // unsigned branch below parses the text again, so that numbers from 2^63 up to 2^64 - 1 still
    // get 64 bits.
    const qint64 v = ok ? value : 0;
    IntegerFormat format = integerFormat();
    // The width change stays silent: slotIntegerValueEdited converts with the new width itself
    // once this returns.
    SignalBlocker blocker(form_->comboBoxIntegerFormatBit);
    if (v < 0 && !format.isSigned) {
        // The slot runs at once, still with the old width. For a typed -200 at 8 bits unsigned it
        // converts as 8 bits signed first; then the width grows and the caller converts again with
        // 16 bits.
        form_->comboBoxIntegerFormatSign->setCurrentIndex(1);  // announced: its slot converts
        format.isSigned = true;
    }
    // Widths only grow. Values beyond 32 bits get 64, so that they are
    // searched whole instead of cut to 32 bits.
    int32 needed = 8;
    // Unsigned, 200 fits 8 bits, 300 needs 16 and 70000 needs 32.
    if (!format.isSigned) {
        const quint64 u = text.toULongLong(&ok);
        const quint64 unsignedValue = ok ? u : 0;
        if (unsignedValue > 0xFFFFFFFFull) needed = 64;
        else if (unsignedValue > 65535) needed = 32;
        else if (unsignedValue > 255) needed = 16;
    } else {
        // Signed, half of each range is negative, so 200 already needs 16 bits, being above 127.
        // So does -200, being below -128 but not below -32768.
        if (v > std::numeric_limits<int32>::max() || v < std::numeric_limits<int32>::min()) needed = 64;
        else if (v > 32767 || v < -32768) needed = 32;
        else if (v > 127 || v < -128) needed = 16;
    }
    if (needed > format.width)  // list index 1 is 16 bits, 2 is 32, 3 is 64
        form_->comboBoxIntegerFormatBit->setCurrentIndex(needed == 16 ? 1 : needed == 32 ? 2 : 3);
}

void FindDialog::slotIntegerValueEdited(const QString &text)
{
    // Set before the format is adjusted, because a switch to signed runs a slot that reads the
    // master. The hex comes last, since updateIntegerHex reads the format from the lists.
    integerMaster_ = VALUE;
    adjustIntegerFormat();
    updateIntegerHex(text);
}

void FindDialog::slotIntegerHexEdited(const QString &hex)
{
    integerMaster_ = HEX;
    updateIntegerValue(hex);
}

// Also serves the sign and endianness lists, as each of them calls for the same conversion. With
// 16 bits and the value 1 as master, a switch from big to little-endian turns the bytes 00 01 into
// 01 00 and searches for those. With the hex as master 00 01 stays, the value becomes 256 and no
// search starts.
void FindDialog::slotIntegerFormatBitChanged(const QString &)
{
    if (integerMaster_ == VALUE) updateIntegerHex(form_->lineEditIntegerValue->text());
    else updateIntegerValue(form_->lineEditIntegerHex->text());
}

void FindDialog::slotIntegerFormatSignChanged(const QString &text) { slotIntegerFormatBitChanged(text); }

void FindDialog::slotIntegerFormatEndiannessChanged(const QString &text) { slotIntegerFormatBitChanged(text); }

void FindDialog::slotIntegerHexChanged(const QString &hex)
{
    startSearchDisplay();
    worker_.findInteger(hex);
}

// ---------------------------------------------------------------- Float tab

FloatFormat FindDialog::floatFormat() const
{
    // In the order of the width list; with nothing selected the width is 32.
    static const int32 widths[] = {16, 32, 64};
    const int index = form_->comboBoxFloatFormatBit->currentIndex();
    FloatFormat format;
    format.width = index >= 0 && index < 3 ? widths[index] : 32;
    format.bigEndian = form_->comboBoxFloatFormatEndianness->currentIndex() == 0;
    return format;
}

void FindDialog::updateFloatHex(const QString &text)
{
    QString hex = HexStrConverter::floatToHex(text, floatFormat());
    // The same rule as on the Integer tab: text that does not convert is searched as 0, an empty
    // field stays empty. The width stays as chosen, as nothing here fits it to the number.
    if (hex.isEmpty() && !text.trimmed().isEmpty()) hex = HexStrConverter::floatToHex(QStringLiteral("0"), floatFormat());
    form_->lineEditFloatHex->setText(hex);
    regroup(form_->lineEditFloatHex, 2);
}

void FindDialog::updateFloatValue(const QString &hex)
{
    form_->lineEditFloatValue->setText(HexStrConverter::hexToFloat(WithoutBlanks(hex), floatFormat()));
}

void FindDialog::slotFloatValueEdited(const QString &text)
{
    floatMaster_ = VALUE;
    updateFloatHex(text);
}

void FindDialog::slotFloatHexEdited(const QString &hex)
{
    floatMaster_ = HEX;
    updateFloatValue(hex);
}

// Also serves the endianness list. As on the Integer tab, a typed value keeps its number and gets
// new bytes, while typed hex keeps its bytes and gets a new number.
void FindDialog::slotFloatFormatBitChanged(const QString &)
{
    if (floatMaster_ == VALUE) updateFloatHex(form_->lineEditFloatValue->text());
    else updateFloatValue(form_->lineEditFloatHex->text());
}

void FindDialog::slotFloatFormatEndiannessChanged(const QString &text) { slotFloatFormatBitChanged(text); }

void FindDialog::slotFloatHexChanged(const QString &hex)
{
    startSearchDisplay();
    worker_.findFloat(hex);
}

// ----------------------------------------------------------------- Mask tab

void FindDialog::slotMaskHexChanged(const QString &hex)
{
    startSearchDisplay();
    worker_.findMask(hex);
    // The binary digits are grouped by eight, one group a byte. This is silent and leaves the
    // pattern alone.
    regroup(form_->lineEditMaskBinary, 8);
}

void FindDialog::slotMaskHexEdited(const QString &hex)
{
    // The binary field has no textChanged connection, so filling it starts nothing and does not
    // write back into the hex.
    form_->lineEditMaskBinary->setText(HexStrConverter::hexToBinary(hex));
}

void FindDialog::slotMaskBinaryEdited(const QString &binary)
{
    // A binary pattern is searched by way of the hex field, whose change starts the search. The
    // lower case matches the digits setSearchBytes writes.
    form_->lineEditMaskHex->setText(HexStrConverter::binaryToHex(binary).toLower());
}

// -------------------------------------------------------------- Strings tab

FindWorker::stringsSettings FindDialog::stringsSettings() const
{
    FindWorker::stringsSettings settings;
    // The length is read from the shown text, not from the list index; text that is no number
    // gives 0.
    settings.minimumLength = (int32)form_->comboBoxStringsLength->currentText().toUInt();
    settings.andLonger = form_->checkBoxStringsAndLonger->isChecked();
    settings.encoding = form_->comboBoxStringsEncoding->currentText();
    return settings;
}

void FindDialog::startStringsSearch()
{
    const FindWorker::stringsSettings settings = stringsSettings();
    // The model has one encoding for the rows of both tabs, and the Text tab may have set another
    // since, so it is set again for each strings search.
    resultsModel_->setEncoding(settings.encoding.toLatin1());
    startSearchDisplay();
    worker_.findStrings(settings);
}

void FindDialog::slotStringsLengthChanged(const QString &) { startStringsSearch(); }

void FindDialog::slotStringsAndLongerChanged(bool) { startStringsSearch(); }

void FindDialog::slotStringsEncodingChanged(const QString &name)
{
    resultsModel_->setEncoding(name.toLatin1());
    startStringsSearch();
}

void FindDialog::slotCurrentTabChanged(int index)
{
    // The Strings tab has no pattern field whose change could start a search, so opening it does,
    // with the settings as they stand.
    if (index == STRINGS_TAB) startStringsSearch();
}

// ----------------------------------------------------- progress and results

void FindDialog::slotUpdateProgress(int percent)
{
    if (!worker_.isRunning()) return;  // late news of a search that ended
    // startSearchDisplay hid the bar; it comes back with the first report of the running search.
    if (form_->progressBarFindProgress->isHidden()) form_->progressBarFindProgress->setVisible(true);
    form_->progressBarFindProgress->setValue(percent);
}

void FindDialog::slotUpdateResultCount(qint64 count)
{
    if (!worker_.isRunning()) return;  // late news of a search that ended or was stopped
    // A count may arrive before any progress. The bar then starts at 0, while one already shown
    // keeps its value.
    if (form_->progressBarFindProgress->isHidden()) {
        form_->progressBarFindProgress->setValue(0);
        form_->progressBarFindProgress->setVisible(true);
    }
    form_->labelSearchResultsCount->setText(QString::number(count));
}

// Without hits only the bar goes and the type changes; the rows and count already listed stay.
void FindDialog::slotFindResultsReady(HSORTCOL hits, FIND_TYPE findType)
{
    form_->progressBarFindProgress->setVisible(false);
    resultsModel_->setFindType(findType);
    if (hits) showResults(hits);
}

void FindDialog::showResults(HSORTCOL hits)
{
    int32 count = 0;
    RC rc = SortColQueryCount(hits, &count);
    // The failure is traced, and the rows, count and note of the earlier search stay together as
    // they were.
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    form_->labelSearchResultsCount->setText(QString::number(count));
    resultsModel_->setResults(hits);
    const bool limited = worker_.hitLimitReached();
    form_->labelSearchLimit->setText(
        limited ? tr("(the search stopped here: at most %1 hits are listed)").arg(FindWorker::maximumHits)
                : QString());
    form_->labelSearchLimit->setVisible(limited);
    // The count's queued emissions may still arrive and show the bar.
    QMetaObject::invokeMethod(form_->progressBarFindProgress, "setVisible", Qt::QueuedConnection, Q_ARG(bool, false));
    // Sent last, once the model has the new hits, because a listener reads them through
    // searchHits.
    Q_EMIT sigSearchResultsChanged();
}

void FindDialog::slotShowInTableInterrupted() { slotFindResultsReady(nullptr, 0); }

void FindDialog::stopSearch()
{
    // With no search running the listed hits belong to a finished one and stay.
    if (!worker_.isRunning()) return;
    worker_.stopAndWait();
    // The listed rows belong to an earlier pattern and the stopped search's
    // hits never come: nothing is listed, and the window says why.
    form_->progressBarFindProgress->setVisible(false);
    form_->labelSearchResultsCount->setText(QStringLiteral("0"));
    form_->labelSearchLimit->setText(tr("(the search was stopped: the bytes changed)"));
    form_->labelSearchLimit->setVisible(true);
    // An empty list does not change, so nobody needs to be told.
    if (resultsModel_->rowCount() == 0) return;
    resultsModel_->setResults(nullptr);
    Q_EMIT sigSearchResultsChanged();
}

// The rows and count of the last finished search stay until the new one
// reports; its progress starts from nothing, and no earlier note stays.
void FindDialog::startSearchDisplay()
{
    form_->progressBarFindProgress->setVisible(false);
    form_->progressBarFindProgress->setValue(0);
    form_->labelSearchLimit->setVisible(false);
}

void FindDialog::slotResultDoubleClicked(const QModelIndex &index)
{
    if (!index.isValid()) return;
    // Only the row counts, so a double click in any column goes to the same hit.
    Q_EMIT sigHexEditorGotoPosition((FILEPOS)resultsModel_->positionAt(index.row()));
}

// ------------------------------------------------------------ fields, window

QString FindDialog::groupDigits(const QString &text, int groupSize)
{
    // Blanks already there are skipped and not counted, so grouping a grouped text again gives the
    // same text. With groups of 2, "1234 5" becomes "12 34 5": a blank goes in before the third
    // and the fifth digit, and the last group may be short. The group size must not be 0, as it is
    // a divisor; the calls here pass 2 or 8.
    QString grouped;
    int digits = 0;
    for (QChar c : text) {
        if (c == QLatin1Char(' ')) continue;
        if (digits > 0 && digits % groupSize == 0) grouped += QLatin1Char(' ');
        grouped += c;
        digits++;
    }
    return grouped;
}

void FindDialog::regroup(QObject *field, int groupSize)
{
    QLineEdit *edit = qobject_cast<QLineEdit *>(field);
    if (!edit) return;
    // Only the blanks change. Unblocked, the hex fields would take that for a new pattern and
    // search again.
    SignalBlocker blocker(edit);
    edit->setText(groupDigits(edit->text(), groupSize));
}

bool FindDialog::eventFilter(QObject *watched, QEvent *event)
{
    QLineEdit *edit = qobject_cast<QLineEdit *>(watched);
    // While a field has the focus the user edits bare digits. Both changes are silent, so moving
    // through the fields starts no search.
    if (edit && event->type() == QEvent::FocusIn) {
        SignalBlocker blocker(edit);
        edit->setText(WithoutBlanks(edit->text()));
    } else if (edit && event->type() == QEvent::FocusOut) {
        regroup(edit, edit == form_->lineEditMaskBinary ? 8 : 2);
    }
    // The event goes on in either case, as the field needs it for its own focus handling.
    return QDialog::eventFilter(watched, event);
}

void FindDialog::closeEvent(QCloseEvent *event)
{
    // The dialog outlives its closing, so a search left running would go on for a hidden window.
    worker_.stopAndWait();
    QDialog::closeEvent(event);
}

void FindDialog::reject()
{
    // Escape hides the window without a close event: stop the search as well.
    worker_.stopAndWait();
    QDialog::reject();
}
