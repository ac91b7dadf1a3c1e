/*
 * Shows two files side by side and keeps a comparison of them current. A change to either byte
 * array reaches startComparison through changeCallback; it hands both arrays to the DiffThread,
 * and slotDiffResults shows the outcome. Meanwhile the views draw from plain line producers,
 * afterwards from comparison producers sharing one layout of the result. Code that changes a side
 * in several steps sets loading, restores its former value and then starts one comparison. The
 * candidate can also come from a patch applied to the reference on the same thread. Request
 * numbers tell the awaited answer from outdated ones.
 */
#include "diffdocument.h"

#include <algorithm>

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStatusBar>
#include <QToolBar>

#include "Asker.h"
#include "ByteloupePreferences.h"
#include "HexEditorCoreQT.h"
#include "KorHexEditor.h"
#include "LeftBehind.h"
#include "QKorvanithString.h"
#include "SignalBlocker.h"
#include "giofile.h"
#include "lineproducerdiff.h"
#include "lineproducersimple.h"
#include "rc.h"
#include "results.h"
#include "ui_ByteloupeDocument.h"
#include "ui_DiffDocument.h"

static const char TRACE_MODULE[] = "src/DiffDocumentQT/diffdocument";

// Widgets come first and setUpEngine last: it gives the views their arrays and producers and looks
// up the stored algorithm among the rows already in the combo box. The thread object is made in
// the initializer list because the font step below already asks whether it is busy.
DiffDocument::DiffDocument(QWidget *parent)
    : ByteloupeDocument(parent), diffUi(new Ui::DiffDocument), diffThread(new DiffThread)
{
    // The form brings its own central widget; the base form's pointers follow it.
    diffUi->setupUi(this);
    ui->centralWidget = diffUi->centralwidget;
    ui->verticalLayout = diffUi->verticalLayout;
    setWindowFilePath(QString());

    KorHexEditor *views[2] = {diffUi->hexViewReference, diffUi->hexViewCandidate};
    HexViewHeader *headers[2] = {diffUi->headerReference, diffUi->headerCandidate};
    QScrollBar *bars[2] = {diffUi->verticalScrollBarReference, diffUi->verticalScrollBarCandidate};
    for (int side = 0; side < 2; ++side) {
        // Both views take their bytes per line from the producers, which
        // this window keeps equal so that line n shows the same stretch.
        views[side]->hexEditorCoreQT()->setManagesBytesPerLine(false);
        headers[side]->setHexEditorCore(views[side]->hexEditorCoreQT());
        views[side]->disableEditing();
    }
    for (int side = 0; side < 2; ++side) {
        QScrollBar *other = bars[1 - side];
        // The bars drive each other. This ends by itself because a Qt slider emits valueChanged
        // only when its value really changes.
        connect(bars[side], &QScrollBar::valueChanged, other, &QScrollBar::setValue);
        connect(views[side], &KorHexEditor::positionChanged, views[1 - side], &KorHexEditor::slotSetPosition);
        views[side]->setVerticalScrollBar(bars[side]);
        connect(views[side], &KorHexEditor::sizeChanged, this, &DiffDocument::slotHexEditorSizeChanged);
    }

    diffUi->tableWidgetDiffOperations->hide();
    diffUi->frameMessages->hide();
    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    connect(preferences, &ByteloupePreferences::hexEditorFontChanged, this, &DiffDocument::slotFontChanged);
    // Applies the current font at once, since the signal reports only later changes. No line
    // producers exist yet, which the width step allows for by testing each one for null.
    slotFontChanged(preferences->hexEditorFont());
    // The views handle a new bytes-per-line setting first (connected when
    // they were built); the producers then take the width that follows.
    connect(preferences, &ByteloupePreferences::bytesPerLineChanged, this,
            [this] { slotHexEditorSizeChanged(QSize()); });

    connect(diffUi->pushButtonOpenReferenceFile, &QPushButton::clicked, this,
            &DiffDocument::slotOpenReferenceFileClicked);
    connect(diffUi->pushButtonOpenCandidateFile, &QPushButton::clicked, this,
            &DiffDocument::slotOpenCandidateFileClicked);
    connect(diffUi->lineEditDiffFileReference, &QLineEdit::editingFinished, this,
            &DiffDocument::slotReferenceFilePathChanged);
    connect(diffUi->lineEditDiffFileCandidate, &QLineEdit::editingFinished, this,
            &DiffDocument::slotCandidateFilePathChanged);
    connect(&watcher, &QFileSystemWatcher::fileChanged, this, &DiffDocument::slotFileChanged);

    setupMenus();
    const DIFF_ALGORITHM_INFO *rows = nullptr;
    uint32 rowCount = 0;
    // The row number in the box later serves as the index into this table in selectDiffAlgorithm,
    // so the names must be added in table order and without gaps.
    RC rc = DiffQueryAlgorithms(nullptr, &rows, &rowCount);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    for (uint32 row = 0; rc == RC_SUCCESS && row < rowCount; ++row)
        diffUi->comboBoxAlgorithm->addItem(QString::fromUtf8(rows[row].name));
    diffUi->toolBar->addWidget(diffUi->widgetAlgorithm);
    // Deleting a layout does not delete the widgets it arranged. The pointer is cleared because
    // the form object lives on until the destructor.
    delete diffUi->gridLayoutToolbarWidgets;
    diffUi->gridLayoutToolbarWidgets = nullptr;
    setContextMenuPolicy(Qt::NoContextMenu);
    // Connected only after the box is filled: adding the first item moves the current index from
    // -1 to 0 and would otherwise select an algorithm before the engine exists.
    connect(diffUi->comboBoxAlgorithm, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &DiffDocument::selectDiffAlgorithm);

    for (QLabel *&label : statistics) {
        label = new QLabel(this);
        diffUi->statusbar->addWidget(label);
    }
    progress = new QProgressBar(this);
    progress->setRange(0, 100);
    progress->hide();
    diffUi->statusbar->addPermanentWidget(progress);

    setUpEngine();
    updateTitle();
}

// Builds the chain in order of dependence: arrays, result, layout on the result, producers on
// arrays and layout. A handle that cannot be made is set to null so that the destructor passes
// over it. A failure returns with loading still set, which keeps startComparison idle in a window
// whose engine is incomplete.
void DiffDocument::setUpEngine()
{
    loading = true;
    connect(diffThread, &DiffThread::progress, this, &DiffDocument::slotDiffProgress);
    // Only the latest request's results are shown; the others are dropped.
    connect(diffThread, &DiffThread::diffResults, this, [this](bool failed, quint64 request) {
        // An outdated answer must still hide the progress bar when the thread is idle, because no
        // later delivery would do it.
        if (request == comparisonRequest)
            slotDiffResults(failed);
        else if (!diffThread->isBusy())
            progress->hide();
    });
    connect(diffThread, &DiffThread::patchRead, this, &DiffDocument::slotPatchRead);

    RC rc = ByteArrayCreate(&reference);
    if (rc != RC_SUCCESS) { reference = nullptr; REPORT_RC(rc); return; }
    rc = ByteArrayCreate(&candidate);
    if (rc != RC_SUCCESS) { candidate = nullptr; REPORT_RC(rc); return; }
    for (HBYTEARRAY array : {reference, candidate}) {
        // The callback holds a bare pointer to this window, so the destructor has to remove it
        // before the window's members go.
        rc = ByteArrayAddChangeCallback(array, changeCallback, this);
        if (rc == RC_SUCCESS) rc = ByteArraySetLog(array, log);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    }
    diffUi->hexViewReference->setByteArray(reference);
    diffUi->hexViewCandidate->setByteArray(candidate);
    rc = DiffCreate(&result, log);
    if (rc != RC_SUCCESS) { result = nullptr; REPORT_RC(rc); return; }
    rc = DiffLineCreate(&layout, result);
    if (rc != RC_SUCCESS) { layout = nullptr; REPORT_RC(rc); return; }
    const HBYTEARRAY arrays[2] = {reference, candidate};
    for (int side = 0; side < 2; ++side) {
        rc = LineProducerSimpleCreate(&plainProducers[side], arrays[side], stringFactory);
        if (rc != RC_SUCCESS) { plainProducers[side] = nullptr; REPORT_RC(rc); return; }
        rc = LineProducerDiffCreate(&comparisonProducers[side], arrays[side], stringFactory, layout, side);
        if (rc != RC_SUCCESS) { comparisonProducers[side] = nullptr; REPORT_RC(rc); return; }
    }
    showProducers(plainProducers);

    const QString stored = ByteloupePreferences::instance()->diffAlgorithm();
    // Row 0 is the fallback when the stored name is not in the box.
    int chosen = 0;
    for (int row = 0; row < diffUi->comboBoxAlgorithm->count(); ++row)
        if (diffUi->comboBoxAlgorithm->itemText(row) == stored) {
            chosen = row;
            break;
        }
    // loading is still set here, so choosing the algorithm starts no comparison.
    selectDiffAlgorithm(chosen);
    loading = false;
}

// The order matters: signals are cut and the thread is told to stop, then the views let go of
// arrays and producers, then those are destroyed. What the thread may still be using, the result
// with its layout and comparison producers, goes last and only once the thread has ended.
DiffDocument::~DiffDocument()
{
    Q_EMIT sigDocumentClosed(this);
    // The thread compares snapshots: the byte arrays may go at once. It may
    // still write the result, and the line layout follows the result.
    disconnect(diffThread, nullptr, this, nullptr);
    diffThread->stop();
    disconnect(ByteloupePreferences::instance(), nullptr, this, nullptr);
    disconnect(&watcher, nullptr, this, nullptr);
    for (KorHexEditor *view : {diffUi->hexViewReference, diffUi->hexViewCandidate}) {
        disconnect(view, nullptr, this, nullptr);
        view->setByteArray(nullptr);
        view->hexEditorCoreQT()->setLineProducer(nullptr);
    }
    // Removed from both arrays before either is destroyed, so that no change can call back into a
    // window being taken apart.
    for (HBYTEARRAY array : {reference, candidate})
        if (array && ByteArrayRemoveChangeCallback(array, changeCallback, this) != RC_SUCCESS)
            REPORT_DESTROY("change callback", "ByteArrayRemoveChangeCallback");
    for (HLINEPRODUCER producer : plainProducers)
        if (producer && LineProducerDestroy(producer) != RC_SUCCESS)
            REPORT_DESTROY("line producer", "LineProducerDestroy");
    if (patchHandle && PatchDestroy(patchHandle) != RC_SUCCESS) REPORT_DESTROY("patch", "PatchDestroy");
    for (HBYTEARRAY array : {reference, candidate})
        if (array && ByteArrayDestroy(array) != RC_SUCCESS) REPORT_DESTROY("byte array", "ByteArrayDestroy");
    delete diffUi;
    diffUi = nullptr;

    // Copied into locals so that the release function captures the handles and not this window:
    // when the thread is left behind, it runs after the window is gone.
    HLINEPRODUCER producers[2] = {comparisonProducers[0], comparisonProducers[1]};
    HDIFFLINE lines = layout;
    HDIFF diff = result;
    auto release = [producers, lines, diff] {
        for (HLINEPRODUCER producer : producers)
            if (producer && LineProducerDestroy(producer) != RC_SUCCESS)
                REPORT_DESTROY("line producer", "LineProducerDestroy");
        if (lines && DiffLineDestroy(lines) != RC_SUCCESS) REPORT_DESTROY("line layout", "DiffLineDestroy");
        if (diff && DiffDestroy(diff) != RC_SUCCESS) REPORT_DESTROY("diff", "DiffDestroy");
    };
    // The wait has a limit so that closing a window cannot hang on a long comparison. If the
    // thread ends in time, it is deleted before the handles it worked on.
    if (diffThread->wait(closeWaitMilliseconds)) {
        delete diffThread;
        release();
    } else {
        // A comparison that does not stop is left behind with what it
        // still uses; both go when it ends.
        diffThread->releaseWhenDone(release);
        LeaveBehind(diffThread);
    }
    diffThread = nullptr;
}

// ---------------------------------------------------------------- comparing

RC DiffDocument::changeCallback(HBYTEARRAY, void *userData, bool before, BYTEARRAY_CHANGE, BYTEARRAY_OPERATION,
                                const BYTEARRAYRANGE *)
{
    // The call made before a change is ignored, as the array still holds the old bytes then.
    if (!before) static_cast<DiffDocument *>(userData)->startComparison();
    return RC_SUCCESS;
}

// Each change of a side or of the algorithm ends here. The views go back to the plain producers
// first, because the thread is about to rebuild the layout the comparison producers read. While
// loading is set nothing happens at all, so whoever set it must call this again after restoring
// it.
void DiffDocument::startComparison()
{
    if (loading || !result || !reference || !candidate) return;
    showProducers(plainProducers);
    const bool anyLoaded = sides[Reference] == SideLoaded || sides[Candidate] == SideLoaded;
    // One loaded side is enough to compare; the other is then taken as its array stands. A side
    // marked SideOut stops the comparison, and setting the request to 0 makes a late answer to the
    // cancelled one count as outdated.
    if (!anyLoaded || sides[Reference] == SideOut || sides[Candidate] == SideOut) {
        // A failed or half-made side is compared with nothing.
        diffThread->cancel(comparisonRequest);
        comparisonRequest = 0;
        // The progress bar is shared with patch reading and must stay visible while a patch is
        // awaited.
        if (!patchRequest) progress->hide();
        return;
    }
    progress->setValue(0);
    progress->show();
    // A patch still being read is superseded (the side it was for is loaded).
    patchRequest = 0;
    // A request number of 0 means that nothing was started, so no answer will come to hide the
    // bar.
    comparisonRequest = diffThread->DiffThreadRequest(result, algorithmInUse, reference, candidate);
    if (!comparisonRequest) progress->hide();
}

// Both views switch together; with one on plain and the other on comparison lines, equal line
// numbers would no longer mean matching stretches.
void DiffDocument::showProducers(const HLINEPRODUCER producers[2])
{
    diffUi->hexViewReference->hexEditorCoreQT()->setLineProducer(producers[Reference]);
    diffUi->hexViewCandidate->hexEditorCoreQT()->setLineProducer(producers[Candidate]);
}

// Reached from the combo box and from setUpEngine. Choosing the algorithm already in use returns
// early, without storing the preference or comparing again.
void DiffDocument::selectDiffAlgorithm(int row)
{
    const DIFF_ALGORITHM_INFO *rows = nullptr;
    uint32 rowCount = 0;
    RC rc = DiffQueryAlgorithms(result, &rows, &rowCount);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    if (row < 0 || (uint32)row >= rowCount) return;
    if (rows[row].algorithm == algorithmInUse) return;
    {
        // Moving the box's index would otherwise emit currentIndexChanged and enter this method a
        // second time.
        SignalBlocker blocker(diffUi->comboBoxAlgorithm);
        diffUi->comboBoxAlgorithm->setCurrentIndex(row);
    }
    algorithmInUse = rows[row].algorithm;
    ByteloupePreferences::instance()->setDiffAlgorithm(QString::fromUtf8(rows[row].name));
    startComparison();
}

void DiffDocument::slotDiffProgress(double percent)
{
    progress->setValue((int)percent);
}

// Runs only for the latest request. A failed comparison leaves the files readable through the
// plain producers.
void DiffDocument::slotDiffResults(bool failed)
{
    // A newer comparison runs: the result and its layout are its own until
    // it has ended, and its own delivery follows.
    if (diffThread->isBusy()) return;
    progress->hide();
    if (failed) {
        showProducers(plainProducers);
        return;
    }
    // Resizes during the run did not reach the comparison producers, so they take the current
    // width before the views switch to them.
    setComparisonBytesPerLine();
    showProducers(comparisonProducers);
    const DIFF_STATISTICS *counts = nullptr;
    RC rc = DiffQueryStatistics(result, &counts);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    statistics[0]->setText(QString::asprintf("Insertions: %lld  ", (long long)counts->insertions));
    statistics[1]->setText(QString::asprintf("Deletions: %lld  ", (long long)counts->deletions));
    statistics[2]->setText(QString::asprintf("Changes: %lld  ", (long long)counts->changes));
    statistics[3]->setText(QString::asprintf("Matched bytes: %lld  ", (long long)counts->matchedBytes));
    statistics[4]->setText(QString::asprintf("Unmatched bytes: %lld  ", (long long)counts->unmatchedBytes));
    // runTime is divided by 1000 for seconds: 1234 shows as 1.234 s.
    statistics[5]->setText(QString::asprintf("Time: %.3f s  ", counts->runTime / 1000.0));
}

// ---------------------------------------------------------------- layout

int DiffDocument::wantedBytesPerLine()
{
    HexEditorCoreQT *referenceCore = diffUi->hexViewReference->hexEditorCoreQT();
    HexEditorCoreQT *candidateCore = diffUi->hexViewCandidate->hexEditorCoreQT();
    // A fixed setting is read from the reference view alone and applied to both sides. Otherwise
    // the narrower view decides: if 32 bytes fit on one side and 24 on the other, both show 24, so
    // that neither line is cut off.
    if (referenceCore->isBytesPerLineFixed()) return referenceCore->lineProducerBytesPerLine();
    return std::min(referenceCore->fittingBytesPerLine(), candidateCore->fittingBytesPerLine());
}

// Call this only while the thread is idle, since the producers share the layout that the thread
// rebuilds; both callers check isBusy first. A width below 1 leaves the producers as they are.
void DiffDocument::setComparisonBytesPerLine()
{
    const int bytesPerLine = wantedBytesPerLine();
    if (bytesPerLine < 1) return;
    for (HLINEPRODUCER producer : comparisonProducers) {
        if (!producer) continue;
        RC rc = LineProducerSetBytesPerLine(producer, bytesPerLine);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    }
}

// The size argument is not used, which lets font and preference changes call this with an empty
// one. The plain producers do not depend on the layout and can take the new width even during a
// comparison.
void DiffDocument::slotHexEditorSizeChanged(const QSize &)
{
    const int bytesPerLine = wantedBytesPerLine();
    if (bytesPerLine < 1) return;
    for (HLINEPRODUCER producer : plainProducers) {
        if (!producer) continue;
        RC rc = LineProducerSetBytesPerLine(producer, bytesPerLine);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    }
    // While a comparison runs its thread rebuilds the shared layout; the
    // comparison producers take the width when the result arrives.
    if (!diffThread->isBusy()) setComparisonBytesPerLine();
}

void DiffDocument::slotFontChanged(QFont font)
{
    diffUi->hexViewReference->setHexEditorFont(font);
    diffUi->hexViewCandidate->setHexEditorFont(font);
    diffUi->headerReference->setHeaderFont(font);
    diffUi->headerCandidate->setHeaderFont(font);
    // Another character width fits another number of bytes.
    slotHexEditorSizeChanged(QSize());
}

// ---------------------------------------------------------------- loading the sides

bool DiffDocument::openFiles(const QString &referencePath, const QString &candidatePath)
{
    // Both sides load under one loading flag, so two new files lead to one comparison instead of
    // two.
    const bool outer = loading;
    loading = true;
    bool changed = loadSide(Reference, referencePath);
    // The call stands before the || because the operator would skip it if changed came first and
    // was already true.
    changed = loadSide(Candidate, candidatePath) || changed;
    loading = outer;
    if (changed) startComparison();
    const QString referenceShown = QFileInfo(referenceFile.filePath()).canonicalFilePath();
    const QString candidateShown = QFileInfo(candidateFile.filePath()).canonicalFilePath();
    // Tells whether both files are now shown, not whether they were loaded by this call: files
    // already open count as success. A missing file has an empty canonical path, and the isEmpty
    // tests keep two such paths from matching.
    return !referenceShown.isEmpty() && referenceShown == QFileInfo(referencePath).canonicalFilePath() &&
           !candidateShown.isEmpty() && candidateShown == QFileInfo(candidatePath).canonicalFilePath() &&
           !candidateFromPatch;
}

bool DiffDocument::loadSide(Side side, const QString &path)
{
    // Returns true only if the side received new contents. An empty path, the file already shown
    // or something that is not an existing regular file changes nothing and gives no message.
    if (path.isEmpty()) return false;
    QFileInfo &current = side == Reference ? referenceFile : candidateFile;
    const QFileInfo next(path);
    // Canonical paths are compared so that a relative path or a symbolic link to the open file is
    // recognised as the same file.
    const bool sameFile = !current.filePath().isEmpty() &&
                          QFileInfo(current.filePath()).canonicalFilePath() == next.canonicalFilePath();
    if (sameFile && !(side == Candidate && candidateFromPatch)) return false;
    if (!next.exists() || !next.isFile()) return false;

    const bool outer = loading;
    loading = true;
    bool loaded = loadIntoArray(side, next.absoluteFilePath());
    if (loaded) {
        QLineEdit *field = side == Reference ? diffUi->lineEditDiffFileReference : diffUi->lineEditDiffFileCandidate;
        field->setText(path);
        // The watch moves along with the side, so that changes to the file shown before no longer
        // trigger a reload.
        if (!current.filePath().isEmpty()) watcher.removePath(current.filePath());
        current = QFileInfo(next.absoluteFilePath());
        watcher.addPath(current.filePath());
        if (side == Candidate) candidateFromPatch = false;
        // A patch shows what it makes of the reference until a candidate file is chosen.
        if (side == Reference && !patchPath.isEmpty() && (candidateFromPatch || candidateFile.filePath().isEmpty()))
            applyPatch();
        // Comes after applyPatch, which may change where the candidate's name is taken from, and
        // before startComparison, because the names travel with the next comparison.
        updateNames();
    }
    loading = outer;
    if (loaded)
        startComparison();
    else if (!diffThread->isBusy())
        progress->hide();
    return loaded;
}

bool DiffDocument::loadIntoArray(Side side, const QString &path)
{
    // Both callers set loading beforehand; otherwise clearing and appending would each set off a
    // comparison through the change callback. The file is opened before the array is touched, so
    // one that cannot be opened leaves the side as it was.
    HBYTEARRAY array = side == Reference ? reference : candidate;
    if (!array) return false;
    HGIO stream = nullptr;
    RC rc = GioCreateFile(&stream);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return false; }
    QKorvanithString name(path);
    rc = GioOpen(stream, GIO_OPEN_READ, name.toHString());
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (GioDestroy(stream) != RC_SUCCESS) REPORT_DESTROY("file", "GioDestroy");
        Asker::current().detailedMessage(this, tr("Error opening file."), tr("Error opening file '%1'").arg(path));
        return false;
    }
    // The thread compares snapshots; the comparison producers must not
    // describe the bytes while they change.
    showProducers(plainProducers);
    if (side == Candidate) {
        // A file replaces what a patch would make.
        diffThread->cancel(patchRequest);
        patchRequest = 0;
    }
    HBYTESTORAGE storage = nullptr;
    rc = ByteArrayClear(array);
    const bool cleared = rc == RC_SUCCESS;
    if (rc == RC_SUCCESS) rc = ByteStorageCreateFromFile(&storage, stream);
    if (rc == RC_SUCCESS) rc = ByteArrayAppend(array, storage);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (storage && ByteStorageDestroy(storage) != RC_SUCCESS) REPORT_DESTROY("storage", "ByteStorageDestroy");
    if (GioDestroy(stream) != RC_SUCCESS) REPORT_DESTROY("file", "GioDestroy");
    if (rc != RC_SUCCESS) {
        // Once the array is cleared the old bytes are gone and the side must be marked as failed.
        // If the clearing itself failed, the side keeps its former state.
        if (cleared)
            showSideFailed(side, tr("Error reading file."), tr("Error reading file '%1'").arg(path));
        return false;
    }
    sides[side] = SideLoaded;
    return true;
}

// Empties the side and marks it SideOut so that startComparison cancels instead of comparing.
// loading is held only around the clearing, whose callback would otherwise start that step early.
// The message box comes last, when the state is already settled.
void DiffDocument::showSideFailed(Side side, const QString &title, const QString &text)
{
    HBYTEARRAY array = side == Reference ? reference : candidate;
    sides[side] = SideOut;
    const bool outer = loading;
    loading = true;
    RC rc = ByteArrayClear(array);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    loading = outer;
    startComparison();  // stops what compares the side's old bytes
    if (!diffThread->isBusy()) progress->hide();
    statusBar()->showMessage(text);
    Asker::warning(this, title, text);
}

// While the candidate is made from a patch there is no candidate file, so the patch's path serves
// as its name.
void DiffDocument::updateNames()
{
    const QByteArray referenceName = referenceFile.filePath().toUtf8();
    const QByteArray candidateName = (candidateFromPatch ? patchPath : candidateFile.filePath()).toUtf8();
    // The thread owns the result while it compares: the names go with the
    // next comparison, which every change of a side starts.
    diffThread->setNames(referenceName, candidateName);
}

// editingFinished also comes when the field merely loses focus; loadSide then finds the same file
// and does nothing.
void DiffDocument::slotReferenceFilePathChanged()
{
    loadSide(Reference, diffUi->lineEditDiffFileReference->text());
}

void DiffDocument::slotCandidateFilePathChanged()
{
    // The field names the patch while the side shows the patched reference.
    if (candidateFromPatch && diffUi->lineEditDiffFileCandidate->text() == patchPath) return;
    loadSide(Candidate, diffUi->lineEditDiffFileCandidate->text());
}

void DiffDocument::slotOpenReferenceFileClicked()
{
    openClicked(Reference);
}

void DiffDocument::slotOpenCandidateFileClicked()
{
    openClicked(Candidate);
}

// The first file chosen goes to the side whose button was clicked and the second to the other;
// further ones are ignored. Cancelling the dialog gives an empty list and changes nothing.
void DiffDocument::openClicked(Side side)
{
    const QStringList files = Asker::current().openFileNames(this, tr("Open file"), QString(), tr("All files (*)"));
    if (files.isEmpty()) return;
    if (files.size() == 1) {
        loadSide(side, files[0]);
        return;
    }
    // Two files: the second goes to the other side, and one comparison follows.
    const bool outer = loading;
    loading = true;
    bool changed = loadSide(side == Reference ? Candidate : Reference, files[1]);
    changed = loadSide(side, files[0]) || changed;
    loading = outer;
    if (changed) startComparison();
}

void DiffDocument::slotFileChanged(const QString &path)
{
    // The canonical path is empty when the file has just been deleted or is being replaced, so
    // matches compares the path as written first.
    const QString changed = QFileInfo(path).canonicalFilePath();
    auto matches = [&](const QFileInfo &file) {
        if (file.filePath().isEmpty()) return false;
        if (file.filePath() == path) return true;
        return !changed.isEmpty() && QFileInfo(file.filePath()).canonicalFilePath() == changed;
    };
    Side side;
    if (matches(referenceFile))
        side = Reference;
    else if (matches(candidateFile) && !candidateFromPatch)
        side = Candidate;
    else
        return;
    const QString file = side == Reference ? referenceFile.filePath() : candidateFile.filePath();
    const bool outer = loading;
    loading = true;
    // loadSide would return early here, because the path is the one already shown. If the
    // reference changed under a patch, the patch is applied anew, as its outcome depends on those
    // bytes.
    const bool loaded = loadIntoArray(side, file);
    if (loaded && side == Reference && candidateFromPatch) applyPatch();
    loading = outer;
    // An editor that saves by replacing the file ends the watch on it.
    if (!watcher.files().contains(file) && QFileInfo::exists(file)) watcher.addPath(file);
    if (loaded) startComparison();
}

// ---------------------------------------------------------------- bsdiff patches

bool DiffDocument::openPatchFile(const QString &path)
{
    QKorvanithString name(path);
    if (!openFile(name.toHString())) return false;
    if (!loadDocument(name.toHString())) return false;
    setWindowFilePath(path);
    return true;
}

// Checks that the patch header can be read before the path is accepted; on failure patchPath keeps
// its former value. The patch is applied now only if a reference is open and no candidate file was
// chosen. Without a reference it waits until loadSide loads one.
bool DiffDocument::loadDocument(HSTRING path)
{
    HGIO stream = nullptr;
    RC rc = GioCreateFile(&stream);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return false; }
    rc = GioOpen(stream, GIO_OPEN_READ, path);
    if (rc == RC_SUCCESS) {
        if (patchHandle && PatchDestroy(patchHandle) != RC_SUCCESS) REPORT_DESTROY("patch", "PatchDestroy");
        patchHandle = nullptr;
        rc = PatchCreate(&patchHandle, log);
        if (rc != RC_SUCCESS) patchHandle = nullptr;
    }
    // Only the header is checked here: the blocks are read on the thread,
    // against the reference, once one is loaded.
    uint64 resultLength = 0;
    if (rc == RC_SUCCESS) rc = PatchQueryResultLength(patchHandle, stream, &resultLength);
    if (GioDestroy(stream) != RC_SUCCESS) REPORT_DESTROY("file", "GioDestroy");
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return false;
    }
    patchPath = QKorvanithString(path);
    diffUi->lineEditDiffFileCandidate->setText(patchPath);
    if (!referenceFile.filePath().isEmpty() && (candidateFromPatch || candidateFile.filePath().isEmpty())) {
        const bool outer = loading;
        loading = true;
        applyPatch();
        updateNames();
        loading = outer;
        // The candidate is out until the patch has been read, so this call stops an old
        // comparison; slotPatchRead starts the new one.
        startComparison();
    }
    return ByteloupeDocument::loadDocument(path);
}

// Starts turning the reference into the candidate and returns before the patched bytes exist;
// slotPatchRead puts them in place later. The candidate file is forgotten and no longer watched.
// Its callers hold loading meanwhile and call startComparison afterwards, which then finds the
// side out and cancels the old comparison.
void DiffDocument::applyPatch()
{
    if (patchPath.isEmpty() || !reference || !candidate) return;
    if (!candidateFile.filePath().isEmpty()) watcher.removePath(candidateFile.filePath());
    candidateFile = QFileInfo();
    candidateFromPatch = true;
    diffUi->lineEditDiffFileCandidate->setText(patchPath);
    // From here an answer to an earlier patch read no longer matches and is dropped by
    // slotPatchRead.
    patchRequest = 0;

    // The header says how long the patched file is: weigh it before
    // anything is decompressed.
    HPATCH header = nullptr;  // says what is wrong in the window's log
    HGIO stream = nullptr;
    uint64 length = 0;
    // A temporary handle reads the header, so that patchHandle stays in place until the new patch
    // has been read completely.
    RC rc = PatchCreate(&header, log);
    if (rc != RC_SUCCESS) header = nullptr;
    if (rc == RC_SUCCESS) rc = GioCreateFile(&stream);
    if (rc != RC_SUCCESS) stream = nullptr;
    QKorvanithString name(patchPath);
    if (rc == RC_SUCCESS) rc = GioOpen(stream, GIO_OPEN_READ, name.toHString());
    if (rc == RC_SUCCESS) rc = PatchQueryResultLength(header, stream, &length);
    if (stream && GioDestroy(stream) != RC_SUCCESS) REPORT_DESTROY("file", "GioDestroy");
    if (header && PatchDestroy(header) != RC_SUCCESS) REPORT_DESTROY("patch", "PatchDestroy");
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        showSideFailed(Candidate, tr("Error applying patch."), tr("The patch '%1' cannot be read.").arg(patchPath));
        return;
    }
    // The check halves the usable memory instead of doubling the length, because the length comes
    // from the file and twice a 64-bit number could wrap. With 8 GiB usable, a result above 4 GiB
    // is refused.
    uint64 usable = 0;
    rc = ResultsQueryUsableMemory(&usable);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    // The read patch holds the patched bytes once more beside the side's own.
    if (length > usable / 2) {
        showSideFailed(Candidate, tr("Patch too large."),
                       tr("The patch '%1' makes a file of %2 bytes; holding it needs twice that, more than the "
                          "%3 bytes this program may use. The patch is not applied.")
                           .arg(patchPath)
                           .arg(length)
                           .arg(usable));
        return;
    }
    // Asked before any work is done; any answer but Yes leaves the candidate empty and marked as
    // failed. A length of 3221225472 is shown as 3.0 GiB.
    if (length > askAbovePatchBytes &&
        Asker::question(this, tr("Large patch"),
                        tr("The patch '%1' makes a file of %2 bytes (%3 GiB). Apply it?")
                            .arg(patchPath)
                            .arg(length)
                            .arg(double(length) / double(quint64(1) << 30), 0, 'f', 1)) != QMessageBox::Yes) {
        showSideFailed(Candidate, tr("Patch not applied."),
                       tr("The patch '%1' was not applied.").arg(patchPath));
        return;
    }

    sides[Candidate] = SideOut;  // until the patched bytes arrive
    {
        const bool outer = loading;
        loading = true;
        rc = ByteArrayClear(candidate);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        loading = outer;
    }
    startComparison();  // stops what compares the old candidate
    // The number is kept so that slotPatchRead can recognise the answer; 0 means that the read did
    // not start.
    patchRequest = diffThread->patchRequest(patchPath, reference);
    if (!patchRequest) {
        showSideFailed(Candidate, tr("Error applying patch."), tr("The patch '%1' cannot be read.").arg(patchPath));
        return;
    }
    progress->setValue(0);
    progress->show();
    statusBar()->showMessage(tr("Reading the patch '%1'...").arg(patchPath));
}

// Takes over what applyPatch asked for. On success it makes the patched bytes the candidate and
// starts the comparison; on failure or cancellation it marks the side as failed.
void DiffDocument::slotPatchRead(int rc, quint64 request)
{
    // A patch read for a reference or a candidate since replaced is dropped.
    if (request != patchRequest) {
        // The bar stays if another patch is awaited or the thread still works, as it then belongs
        // to that request.
        if (!diffThread->isBusy() && !patchRequest) progress->hide();
        return;
    }
    patchRequest = 0;
    statusBar()->clearMessage();
    HPATCH read = nullptr;
    HBYTEARRAY patched = nullptr;
    // takePatch is tried only after a successful read. From then on both handles belong to this
    // window: read becomes patchHandle, and patched is destroyed once its contents are inserted.
    if (rc != RC_SUCCESS || !diffThread->takePatch(request, &read, &patched)) {
        showSideFailed(Candidate, tr("Error applying patch."),
                       rc == RC_CANCELED ? tr("Reading the patch '%1' was stopped.").arg(patchPath)
                                         : tr("The patch '%1' cannot be applied to '%2'.")
                                               .arg(patchPath, referenceFile.filePath()));
        return;
    }
    if (patchHandle && PatchDestroy(patchHandle) != RC_SUCCESS) REPORT_DESTROY("patch", "PatchDestroy");
    patchHandle = read;
    const bool outer = loading;
    // Clearing and inserting are two changes; with loading set they lead to the single comparison
    // started at the end.
    loading = true;
    // The patched copy shares its storages: no byte is copied here.
    RC changed = ByteArrayClear(candidate);
    if (changed == RC_SUCCESS) changed = ByteArrayInsertByteArray(candidate, 0, patched);
    loading = outer;
    if (ByteArrayDestroy(patched) != RC_SUCCESS) REPORT_DESTROY("patched", "ByteArrayDestroy");
    if (changed != RC_SUCCESS) {
        REPORT_RC(changed);
        showSideFailed(Candidate, tr("Error applying patch."),
                       tr("The patch '%1' cannot be applied to '%2'.").arg(patchPath, referenceFile.filePath()));
        return;
    }
    // Must be set before startComparison, which would cancel instead of compare while the
    // candidate is marked SideOut.
    sides[Candidate] = SideLoaded;
    updateNames();
    startComparison();
}

// ---------------------------------------------------------------- document operations

void DiffDocument::afterWrite()
{
}

QString DiffDocument::displayName()
{
    return tr("Unsaved Diff");
}

QList<QAction *> DiffDocument::scriptsForMenu()
{
    return {};
}

void DiffDocument::setupMenus()
{
    ByteloupeDocument::setupMenus();
    // The base class has already connected the action to its own slot; leaving that in place would
    // save twice.
    disconnect(ui->actionSave, &QAction::triggered, this, &ByteloupeDocument::slotMenuFileSave);
    connect(ui->actionSave, &QAction::triggered, this, &DiffDocument::slotSave);
}

void DiffDocument::slotSave()
{
    // Saving writes the comparison export: never over the patch the window
    // was opened on.
    if (!patchPath.isEmpty() && QFileInfo(filePath()).canonicalFilePath() == QFileInfo(patchPath).canonicalFilePath())
        slotMenuFileSaveAs();
    else
        slotMenuFileSave();
}

QWidget *DiffDocument::messagesPane()
{
    // The destructor sets diffUi to null once the form is deleted, so there is no pane to give
    // after that.
    if (!diffUi) return nullptr;
    // The pane takes the messages view: it must be usable and may grow.
    diffUi->frameMessages->setEnabled(true);
    diffUi->frameMessages->setMaximumHeight(QWIDGETSIZE_MAX);
    return diffUi->frameMessages;
}

QString DiffDocument::askSaveFileName(const QString &folder)
{
    return Asker::current().saveFileName(this, tr("Save diff..."), folder, tr("All files (*)"));
}

QString DiffDocument::documentKind()
{
    return QStringLiteral("diff");
}

// Writes the comparison result as XML and leaves the stream open for the caller. It refuses while
// the thread is busy, because the result would be read while it is still being changed; the notice
// stays in the status bar for five seconds.
bool DiffDocument::writeToStream(HGIO stream)
{
    if (diffThread->isBusy()) {
        // The thread is still writing the result.
        REPORT_RC(RC_INCONSISTENT_STATE);
        statusBar()->showMessage(tr("The comparison is still running; save it when it has ended."), 5000);
        return false;
    }
    RC rc = DiffWriteXml(result, stream);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return false;
    }
    return true;
}
