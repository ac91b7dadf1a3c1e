// The comparison window: a reference and a candidate file side by side in
// two read-only hex views that scroll together, compared on the window's
// DiffThread whenever a side is loaded, changes on disk or the algorithm
// changes, coloured through the comparison line producers, with statistics
// in the status bar. Saving writes the comparison export.
//
// Each view shows its plain line producer from the start of a comparison
// until the thread has ended its last run; only then does the window read
// the result and put the comparison producers (over the shared line layout)
// into the views. The thread works on snapshots of the byte arrays, so the
// window changes them whenever it loads a side; results of any request but
// the latest are dropped. A comparison starts as soon as either side holds
// a file: a side not loaded yet is compared as empty. A side whose loading
// failed after it was cleared, or that waits for the bytes of a patch, stays
// empty with the error said and keeps the window from comparing until it is
// loaded.
//
// A bsdiff patch file opened as the window's document has its header checked
// when it is opened; once a reference file is loaded, the thread reads the
// patch against it into patch operations and applies them to a copy of the
// reference, with progress, and the candidate side then shows that copy,
// compared with the reference. A patch whose result would not fit in the
// memory the program may use is refused; one above a gigabyte is built only
// when the user agrees.
#ifndef DIFFDOCUMENTQT_DIFFDOCUMENT_H
#define DIFFDOCUMENTQT_DIFFDOCUMENT_H

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QFont>
#include <QSize>

#include "byteloupedocument.h"
#include "bytearray.h"
#include "diffthread.h"
#include "kodiff.h"
#include "kodiffline.h"
#include "kopatch.h"
#include "lineproducer.h"

class QLabel;
class QProgressBar;

namespace Ui {
class DiffDocument;
}

class DiffDocument : public ByteloupeDocument
{
    Q_OBJECT

public:
    enum Side { Reference = 0, Candidate = 1 };

    explicit DiffDocument(QWidget *parent = nullptr);
    ~DiffDocument() override;

    // Loads both sides (one comparison follows); true when both files were
    // read. A path that names no regular file leaves its side as it was.
    bool openFiles(const QString &referencePath, const QString &candidatePath);
    // Opens a bsdiff patch file as the window's document, in the document
    // controller's order: openFile, loadDocument, setWindowFilePath. False
    // (traced) when the file is no readable bsdiff patch.
    bool openPatchFile(const QString &path);

    // ByteloupeDocument.
    bool loadDocument(HSTRING path) override;
    void afterWrite() override;
    QString displayName() override;
    QList<QAction *> scriptsForMenu() override;

    // What the window holds, for its owner and its tests (borrowed).
    HDIFF diff() const { return result; }
    HDIFFLINE lineLayout() const { return layout; }
    HPATCH patch() const { return patchHandle; }
    HBYTEARRAY byteArray(Side side) const { return side == Reference ? reference : candidate; }
    HLINEPRODUCER plainProducer(Side side) const { return plainProducers[side]; }
    HLINEPRODUCER comparisonProducer(Side side) const { return comparisonProducers[side]; }
    DIFF_ALGORITHM algorithm() const { return algorithmInUse; }
    QFileInfo file(Side side) const { return side == Reference ? referenceFile : candidateFile; }
    bool isComparing() const { return diffThread->isBusy(); }
    // The thread's number of the comparison shown or awaited; 0: none.
    quint64 comparisonNumber() const { return comparisonRequest; }
    DiffThread *comparisonThread() { return diffThread; }
    // The patched file's length above which the user is asked first.
    static constexpr quint64 askAbovePatchBytes = quint64(1) << 30;
    // How long closing waits for the thread before leaving it behind.
    static constexpr int closeWaitMilliseconds = 500;
    Ui::DiffDocument *form() const { return diffUi; }
    QLabel *statisticsLabel(int index) const { return statistics[index]; }
    QProgressBar *progressBar() const { return progress; }

public Q_SLOTS:
    void slotReferenceFilePathChanged();
    void slotCandidateFilePathChanged();
    void slotOpenReferenceFileClicked();
    void slotOpenCandidateFileClicked();
    void slotHexEditorSizeChanged(const QSize &size);
    void slotFontChanged(QFont font);
    void slotDiffProgress(double percent);
    void slotDiffResults(bool failed);
    void slotPatchRead(int rc, quint64 request);
    void selectDiffAlgorithm(int row);
    void slotFileChanged(const QString &path);
    // File > Save: as the base's, but asks for a name while the document is a patch file.
    void slotSave();

protected:
    void setupMenus() override;
    QWidget *messagesPane() override;
    QString askSaveFileName(const QString &folder) override;
    QString documentKind() override;
    bool writeToStream(HGIO stream) override;

private:
    void setUpEngine();
    // Starts a comparison unless the window is loading, no side holds a
    // file or a side is out.
    void startComparison();
    void showProducers(const HLINEPRODUCER producers[2]);
    // The bytes per line both views should show; 0 while unknown.
    int wantedBytesPerLine();
    void setComparisonBytesPerLine();
    void openClicked(Side side);
    // Loads the file at the path into the side unless it is shown already
    // or is no regular file; true when the side now shows it.
    bool loadSide(Side side, const QString &path);
    // Replaces the side's bytes with the file's; false (after a message
    // box) when the file cannot be opened or read.
    bool loadIntoArray(Side side, const QString &path);
    // Empties the side and says why; nothing is compared until it is loaded.
    void showSideFailed(Side side, const QString &title, const QString &text);
    // Weighs the patch's result and hands the thread the reading of the
    // patch against the reference; the candidate side stays empty until the
    // patched bytes arrive.
    void applyPatch();
    // The side names of the comparison export: the two files' paths.
    void updateNames();
    static RC changeCallback(HBYTEARRAY array, void *userData, bool before, BYTEARRAY_CHANGE change,
                             BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE *range);

    Ui::DiffDocument *diffUi;
    DiffThread *diffThread;  // deleted when the window closes, or left behind while it still runs
    QFileInfo referenceFile;
    QFileInfo candidateFile;
    QFileSystemWatcher watcher;
    HBYTEARRAY reference = nullptr;
    HBYTEARRAY candidate = nullptr;
    HLINEPRODUCER plainProducers[2] = {nullptr, nullptr};
    HLINEPRODUCER comparisonProducers[2] = {nullptr, nullptr};
    HDIFF result = nullptr;
    HDIFFLINE layout = nullptr;
    DIFF_ALGORITHM algorithmInUse = 0;
    QLabel *statistics[6] = {};
    QProgressBar *progress = nullptr;
    HPATCH patchHandle = nullptr;
    QString patchPath;             // the bsdiff file the window was opened on; empty without one
    bool candidateFromPatch = false;  // the candidate side shows the patched reference
    bool loading = false;
    // Loaded: the side holds its file (or the patched reference). Empty:
    // nothing was loaded into it yet. Out: its loading failed or its
    // patched bytes are still being made; nothing is compared meanwhile.
    enum SideState { SideEmpty, SideLoaded, SideOut };
    SideState sides[2] = {SideEmpty, SideEmpty};
    quint64 comparisonRequest = 0;  // the thread's number of the comparison shown next; 0: none
    quint64 patchRequest = 0;       // the thread's number of the patch being read; 0: none
};

#endif
