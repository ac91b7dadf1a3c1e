#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QSet>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include "ElementTreeItem.h"
#include "FieldCommits.h"
#include "FixedValuesDialog.h"
#include "GrammarDocument.h"
#include "GrammarFolder.h"
#include "GrammarTreeModel.h"
#include "PropertyPanels.h"
#include "QKorvanithString.h"
#include "StructureTreeItem.h"
#include "model_checker.h"
#include "giomem.h"
#include "resultsexport.h"
#include "../../Ostravel-It/c/memorymapping.h"
#include "qt_test_support.h"
#include "scripted_asker.h"
#include "elementoffset.h"
#include "structure.h"
#include "ui_GrammarDocument.h"

namespace {

QString Fixture(const char *name)
{
    return QString(BYTELOUPE_TEST_DATA "/grammars/") + name;
}

QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The file with its ids renumbered in order of first appearance: ids come
// from the grammar manager's one counter, so a grammar read again gets others.
QString NumberedInOrder(const QByteArray &xml)
{
    QString text = QString::fromUtf8(xml);
    QRegularExpression id(QStringLiteral("(id=\"|id:)(\\d+)"));
    QMap<QString, int> numbers;
    QString result;
    int last = 0;
    for (auto match = id.globalMatch(text); match.hasNext();) {
        const QRegularExpressionMatch found = match.next();
        if (!numbers.contains(found.captured(2))) numbers.insert(found.captured(2), numbers.size() + 1);
        result += text.mid(last, found.capturedStart(2) - last) + QString::number(numbers[found.captured(2)]);
        last = found.capturedEnd(2);
    }
    return result + text.mid(last);
}

QString Queried(RC (*query)(HGRAMMAR, HSTRING *), HGRAMMAR grammar)
{
    HSTRING text = nullptr;
    if (query(grammar, &text) != RC_SUCCESS) return QStringLiteral("<failed>");
    return QKorvanithString(text);
}

QString StartName(HGRAMMAR grammar)
{
    HSTRUCTURE start = nullptr;
    HSTRING name = nullptr;
    if (GrammarQueryStartNode(grammar, &start) != RC_SUCCESS || !start) return QString();
    StructureQueryName(start, &name);
    return QKorvanithString(name);
}

// A window as the controller opens a grammar file, with every request it
// sends recorded together with the modified mark at that moment.
struct Window {
    GrammarDocument *document;
    std::vector<QSharedPointer<DocumentDelegate>> requests;

    explicit Window(GrammarDocument *d) : document(d)
    {
        document->setAttribute(Qt::WA_DeleteOnClose, false);
        QObject::connect(document, &ByteloupeDocument::sigApplicationDelegate,
                         [this](QSharedPointer<DocumentDelegate> r) { requests.push_back(r); });
    }
    ~Window() { delete document; }
    int count(int kind) const
    {
        return int(std::count_if(requests.begin(), requests.end(),
                                 [kind](const QSharedPointer<DocumentDelegate> &r) { return r->kind == kind; }));
    }
    bool open(const QString &path)
    {
        QKorvanithString text(path);
        if (!document->openFile(text.toHString())) return false;
        const bool loaded = document->loadDocument(text.toHString());
        if (loaded) document->setWindowFilePath(path);
        return loaded;
    }
    QModelIndex find(const QString &name, const QModelIndex &parent = QModelIndex())
    {
        GrammarTreeModel *model = document->treeModel();
        for (int row = 0; row < model->rowCount(parent); row++) {
            QModelIndex index = model->index(row, 0, parent);
            if (index.data().toString() == name) return index;
        }
        return QModelIndex();
    }
    void select(const QModelIndex &index)
    {
        document->treeView()->selectionModel()->setCurrentIndex(
            index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
};

GrammarDocument *OpenedWindow()
{
    return new GrammarDocument(nullptr, HGRAMMAR(nullptr));
}

struct GrammarWindow : public ::testing::Test {
    ScriptedAsker asker;
    QTemporaryDir temp;
    QString file(const char *name) const { return temp.filePath(name); }
    // The png fixture copied under name, with the version text replaced.
    QString copyOfPng(const char *name, const char *version = "version=\"1.17\"")
    {
        QByteArray bytes = ReadAll(Fixture("png.grammar"));
        bytes.replace("version=\"1.17\"", version);
        WriteAll(file(name), bytes);
        return file(name);
    }
};

TEST_F(GrammarWindow, NewGrammarTakesItsHeaderFromTheExtensionAndTheUser)
{
    struct Case {
        const char *extension;
        const char *user;  // null: USER unset
        const char *name, *description, *start, *author;
    };
    const Case cases[] = {
        {"png", "alice", "PNG grammar", "Grammar for PNG files", "PNG file", "alice"},
        {"", "bob", "New grammar", "", "<File>", "bob"},
        {"tar.gz", nullptr, "TAR.GZ grammar", "Grammar for TAR.GZ files", "TAR.GZ file", ""},
    };
    const QByteArray savedUser = qgetenv("USER");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extension);
        if (c.user)
            qputenv("USER", c.user);
        else
            qunsetenv("USER");
        Window window(new GrammarDocument(nullptr, QString(c.extension)));
        HGRAMMAR grammar = window.document->grammar();
        ASSERT_NE(nullptr, grammar);
        EXPECT_EQ(c.name, window.document->grammarName());
        EXPECT_EQ(c.description, Queried(GrammarQueryDescription, grammar));
        EXPECT_EQ(c.extension, Queried(GrammarQueryFileExtension, grammar));
        EXPECT_EQ(c.author, Queried(GrammarQueryAuthor, grammar));
        EXPECT_EQ(c.start, StartName(grammar));
        EXPECT_FALSE(window.document->isModified());
        EXPECT_TRUE(window.requests.empty());
        EXPECT_EQ("Unsaved Grammar", window.document->displayName());
        EXPECT_TRUE(window.document->installAction()->isEnabled());
        // The tree shows the start structure, expanded and selected.
        ASSERT_EQ(1, window.document->treeModel()->rowCount());
        EXPECT_EQ(c.start, window.document->treeModel()->index(0, 0).data().toString());
    }
    qputenv("USER", savedUser);
}

TEST_F(GrammarWindow, LoadEditSaveReadsBackEqualAndWritesTheFormatWithIds)
{
    Window window(OpenedWindow());
    ASSERT_TRUE(window.open(Fixture("png.grammar")));
    ModelChecker checker(window.document->treeModel());
    EXPECT_FALSE(window.document->isModified());
    EXPECT_EQ("1.17", window.document->loadedVersion());
    EXPECT_EQ("png.grammar", window.document->displayName());
    EXPECT_EQ(3, window.document->treeModel()->rowCount());
    EXPECT_TRUE(asker.asked.empty());
    // The first structure is the current row, and the panels show it.
    const QModelIndex first = window.document->treeModel()->index(0, 0);
    EXPECT_EQ(first, window.document->treeView()->currentIndex());
    EXPECT_EQ(window.document->treeModel()->itemForIndex(first), window.document->currentItem());
    EXPECT_EQ(first.data().toString(), window.document->form()->lineEditName->text());

    // An edit in the Structure panel: one request, sent after the change.
    const QModelIndex chunk = window.find("Chunk");
    window.select(chunk);
    auto *alignment =
        window.document->propertyPanels()->widgets(PropertyPanels::Structure)->get<QLineEdit>("lineEditAlignment");
    ASSERT_NE(nullptr, alignment);
    HSTRUCTURE structure = static_cast<StructureTreeItem *>(window.document->currentItem())->structure();
    uint64 seen = 0;
    QObject::connect(window.document, &ByteloupeDocument::sigApplicationDelegate,
                     [&](QSharedPointer<DocumentDelegate>) { StructureQueryAlignment(structure, &seen); });
    alignment->setText("4");
    alignment->setModified(true);
    Q_EMIT alignment->editingFinished();
    ASSERT_EQ(1u, window.requests.size());
    EXPECT_EQ(DocumentDelegate::GrammarChanged, window.requests[0]->kind);
    EXPECT_EQ(window.document, window.requests[0]->sender);
    EXPECT_EQ(4u, seen);
    EXPECT_TRUE(window.document->isModified());
    EXPECT_EQ(window.document->currentItem(), window.document->treeModel()->itemForIndex(chunk));

    const QString saved = file("saved.grammar");
    ASSERT_TRUE(window.document->saveToFile(saved));
    EXPECT_FALSE(window.document->isModified());
    EXPECT_EQ(saved, window.document->filePath());
    const QByteArray xml = ReadAll(saved);
    EXPECT_TRUE(xml.contains("version=\"1.17\""));
    // The settings the file gave the structure stay its own.
    EXPECT_TRUE(NumberedInOrder(xml).contains(
        "<structure name=\"PNG file\" id=\"1\" encoding=\"ISO_8859-1:1987\" endian=\"big\" signed=\"no\">"));
    EXPECT_TRUE(xml.contains("structure=\"id:"));

    // Reading the file validates it; written again it is the same file.
    Window again(OpenedWindow());
    ASSERT_TRUE(again.open(saved));
    ASSERT_TRUE(again.document->saveToFile(file("again.grammar")));
    EXPECT_EQ(NumberedInOrder(xml), NumberedInOrder(ReadAll(file("again.grammar"))));
    EXPECT_TRUE(asker.asked.empty());
    EXPECT_EQ("", checker.report());
}

// A structure that extends a base holding an offset linked to the base's
// elements: looking at every row changes nothing, and the grammar saves the
// same again once read back.
TEST_F(GrammarWindow, ADerivedOffsetLinkedToBaseElementsIsNoChangeAndSavesTheSameAgain)
{
    const QByteArray grammar =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n"
        "<grammar name=\"G\" start=\"id:2\">\n"
        "<structure name=\"Base\" id=\"20\"><number name=\"Size\" id=\"22\" type=\"integer\" length=\"1\"/>\n"
        "<offset name=\"Pointer\" id=\"10\" length=\"4\" references=\"id:2\" referenced-size=\"id:22\" "
        "relative-to=\"id:22\"/></structure>\n"
        "<structure name=\"Block\" id=\"2\" extends=\"id:20\">"
        "<number name=\"Size\" id=\"21\" type=\"integer\" length=\"2\"/></structure>\n"
        "</grammar>\n</rero>\n";
    ASSERT_TRUE(WriteAll(file("derived.grammar"), grammar));
    Window window(OpenedWindow());
    ASSERT_TRUE(window.open(file("derived.grammar")));
    ModelChecker checker(window.document->treeModel());
    GrammarTreeModel *model = window.document->treeModel();
    std::function<void(const QModelIndex &)> selectAll = [&](const QModelIndex &parent) {
        for (int row = 0; row < model->rowCount(parent); row++) {
            const QModelIndex index = model->index(row, 0, parent);
            window.select(index);
            selectAll(index);
        }
    };
    selectAll(QModelIndex());
    EXPECT_FALSE(window.document->isModified());
    EXPECT_TRUE(window.requests.empty());

    ASSERT_TRUE(window.document->saveToFile(file("first.grammar")));
    Window again(OpenedWindow());
    ASSERT_TRUE(again.open(file("first.grammar")));
    EXPECT_FALSE(again.document->isModified());
    ASSERT_TRUE(again.document->saveToFile(file("second.grammar")));
    EXPECT_EQ(NumberedInOrder(ReadAll(file("first.grammar"))).toStdString(),
              NumberedInOrder(ReadAll(file("second.grammar"))).toStdString());
    EXPECT_TRUE(asker.asked.empty());
    EXPECT_EQ("", checker.report());
}

TEST_F(GrammarWindow, ANewerFormatVersionWarnsAndStaysOpen)
{
    struct Case {
        const char *attribute;
        bool warns;
    };
    const Case cases[] = {
        {"version=\"1.17\"", false}, {"version=\"1.9\"", false}, {"", false},
        {"version=\"1.18\"", true},  {"version=\"2.0\"", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attribute);
        asker.asked.clear();
        Window window(OpenedWindow());
        ASSERT_TRUE(window.open(copyOfPng("versioned.grammar", c.attribute)));
        ASSERT_EQ(c.warns ? 1u : 0u, asker.asked.size());
        if (c.warns) {
            EXPECT_EQ("Version mismatch", asker.asked[0].title);
            EXPECT_TRUE(asker.asked[0].text.startsWith("The opened grammar was created with a newer version"));
        }
        EXPECT_EQ(3, window.document->treeModel()->rowCount());
        EXPECT_FALSE(window.document->isModified());
    }
}

TEST_F(GrammarWindow, AFailedReloadKeepsTheGrammarAndTreeItShows)
{
    Window window(OpenedWindow());
    ASSERT_TRUE(window.open(Fixture("png.grammar")));
    HGRAMMAR before = window.document->grammar();
    GrammarTreeModel *model = window.document->treeModel();
    for (const QByteArray &bad : {QByteArray("<rero version=\"1.17\"><grammar"), QByteArray("not xml")}) {
        SCOPED_TRACE(bad.constData());
        WriteAll(file("bad.grammar"), bad);
        QKorvanithString path(file("bad.grammar"));
        EXPECT_FALSE(window.document->loadDocument(path.toHString()));
        EXPECT_EQ(before, window.document->grammar());
        EXPECT_EQ(model, window.document->treeModel());
    }
    // The old tree still works over a living grammar.
    window.select(window.find("IHDR"));
    EXPECT_EQ("IHDR", window.document->form()->lineEditName->text());
    EXPECT_EQ("PNG images", window.document->grammarName());
    EXPECT_EQ(3, model->rowCount());
    // A missing file also leaves everything as it was.
    QKorvanithString missing(file("missing.grammar"));
    EXPECT_FALSE(window.document->loadDocument(missing.toHString()));
    EXPECT_EQ(before, window.document->grammar());
}

// A grammar the reader refuses says why: the reader's first message, with
// its line where it has one. (What the schema finds is logged, and the
// grammar opens.)
TEST_F(GrammarWindow, ARefusedGrammarGivesTheReadersReason)
{
    const QByteArray head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n<grammar name=\"G\" start=\"A\">\n";
    const QByteArray tail = "</grammar>\n</rero>\n";
    QByteArray chain;
    for (int i = 0; i <= 257; i++)
        chain += "<structure name=\"" + (i ? "S" + QByteArray::number(i) : QByteArray("A")) + "\"" +
                 (i < 257 ? " extends=\"S" + QByteArray::number(i + 1) + "\"" : QByteArray()) +
                 "><binary name=\"b\" length=\"1\"/></structure>\n";
    QByteArray copies = "<structure name=\"A\"><binary name=\"a\" length=\"1\"/></structure>\n<structure name=\"B\">";
    for (int i = 0; i < 1001; i++) copies += "<binary name=\"e" + QByteArray::number(i) + "\" length=\"1\"/>";
    copies += "</structure>\n";
    for (int i = 0; i < 100; i++) copies += "<structure name=\"D" + QByteArray::number(i) + "\" extends=\"B\"/>\n";
    struct Case {
        const char *name;
        QByteArray body;
        const char *reason;
        bool line;
    };
    const Case cases[] = {
        {"257 links", chain, "extends a chain of more than 256 base structures", false},
        {"past the copy bound", copies, "copies", true},
        {"xml syntax", "<structure name=\"A\">\n<number name=\"n\" length=\"1\">\n</structure>\n",
         "Opening and ending tag mismatch", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteAll(file("refused.grammar"), head + c.body + tail));
        Window window(OpenedWindow());
        EXPECT_FALSE(window.open(file("refused.grammar")));
        const QString reason = window.document->loadFailure();
        EXPECT_TRUE(reason.contains(QString::fromLatin1(c.reason))) << reason.toStdString();
        EXPECT_EQ(c.line, reason.startsWith("Line ")) << reason.toStdString();
        EXPECT_EQ(nullptr, window.document->grammar());
    }
    // A file that is not there says so too; a later good load clears the reason.
    Window window(OpenedWindow());
    EXPECT_FALSE(window.open(file("missing.grammar")));
    EXPECT_TRUE(window.document->loadFailure().contains("missing.grammar")) << window.document->loadFailure().toStdString();
    EXPECT_TRUE(window.open(Fixture("png.grammar")));
    EXPECT_EQ("", window.document->loadFailure().toStdString());
}

TEST_F(GrammarWindow, SaveDialogAppendsTheSuffixCaseSensitively)
{
    struct Case {
        const char *answer, *result;
    };
    const Case cases[] = {{"/x/mine", "/x/mine.grammar"},
                          {"/x/mine.grammar", "/x/mine.grammar"},
                          {"/x/mine.GRAMMAR", "/x/mine.GRAMMAR.grammar"},
                          {"", ""}};
    struct Exposed : GrammarDocument {
        using GrammarDocument::GrammarDocument;
        using GrammarDocument::askSaveFileName;
    };
    Exposed document(nullptr, QString("png"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        asker.files.push_back(c.answer);
        EXPECT_EQ(c.result, document.askSaveFileName("/x"));
    }
}

TEST_F(GrammarWindow, SavingOverAGrammarAnotherProgramReplacedAsksFirst)
{
    enum class OnDisk { Unchanged, ReplacedByRename, Overwritten };
    struct Case {
        const char *name;
        OnDisk change;
        QMessageBox::StandardButton answer;  // NoButton: no question expected
    };
    const Case cases[] = {
        {"replaced by rename, cancelled", OnDisk::ReplacedByRename, QMessageBox::Cancel},
        {"replaced by rename, saved anyway", OnDisk::ReplacedByRename, QMessageBox::Save},
        {"overwritten, cancelled", OnDisk::Overwritten, QMessageBox::Cancel},
        {"overwritten, saved anyway", OnDisk::Overwritten, QMessageBox::Save},
        {"unchanged", OnDisk::Unchanged, QMessageBox::NoButton},
    };
    const QByteArray other = "<?xml version=\"1.0\"?>\n<!-- another program's grammar -->\n<rero version=\"1.17\"/>\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        asker.asked.clear();
        const QString path = copyOfPng("mine.grammar");
        {
            // An hour back, so that any later write shows in the modification time.
            QFile handle(path);
            ASSERT_TRUE(handle.open(QIODevice::ReadWrite));
            ASSERT_TRUE(handle.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                                           QFileDevice::FileModificationTime));
        }
        Window window(OpenedWindow());
        ASSERT_TRUE(window.open(path));
        window.document->setModified();
        switch (c.change) {
        case OnDisk::Unchanged:
            break;
        case OnDisk::ReplacedByRename:
            ASSERT_TRUE(WriteAll(file("beside.grammar"), other));
            ASSERT_EQ(0, ::rename(QFile::encodeName(file("beside.grammar")).constData(),
                                  QFile::encodeName(path).constData()));
            break;
        case OnDisk::Overwritten:
            ASSERT_TRUE(WriteAll(path, other));
            break;
        }
        const QByteArray onDisk = ReadAll(path);

        if (c.answer != QMessageBox::NoButton) asker.buttons.push_back(c.answer);
        window.document->slotMenuFileSave();

        const bool asks = c.answer != QMessageBox::NoButton;
        const bool saved = !asks || c.answer == QMessageBox::Save;
        if (asks) {
            ASSERT_EQ(1u, asker.asked.size());
            EXPECT_EQ("File changed on disk", asker.asked[0].title);
            EXPECT_EQ("'" + window.document->filePath() +
                          "' was changed by another program since it was opened. "
                          "Save anyway and overwrite the changes?",
                      asker.asked[0].text);
        } else {
            EXPECT_TRUE(asker.asked.empty());
        }
        EXPECT_EQ(!saved, window.document->isModified());
        if (saved) {
            EXPECT_TRUE(ReadAll(path).contains("<structure name=\"PNG file\""));
            // The window knows the file it wrote: saving again asks nothing.
            asker.asked.clear();
            window.document->slotMenuFileSave();
            EXPECT_TRUE(asker.asked.empty());
        } else {
            EXPECT_EQ(onDisk, ReadAll(path));
            EXPECT_EQ(other, onDisk);
        }
    }
}

// A grammar whose state its file cannot hold (a base linked through the
// model alone, without the copies a reading gives): the save is refused
// with the structure's name, the window stays modified, and the file and
// its folder are as they were.
TEST_F(GrammarWindow, ASaveThatWouldReadBackOtherwiseIsRefusedNamingTheStructure)
{
    const QString path = copyOfPng("kept.grammar");
    Window window(OpenedWindow());
    ASSERT_TRUE(window.open(path));
    const QByteArray before = ReadAll(path);
    HGRAMMAR grammar = window.document->grammar();
    HSTRUCTURE png = nullptr, chunk = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryNodeByName(grammar, QKorvanithString(QString("PNG file")).toHString(), &png, nullptr));
    ASSERT_EQ(RC_SUCCESS, GrammarQueryNodeByName(grammar, QKorvanithString(QString("Chunk")).toHString(), &chunk, nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureLinkParent(png, chunk));
    window.document->setModified();
    asker.asked.clear();
    window.document->slotMenuFileSave();
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_EQ("Error saving file", asker.asked[0].title);
    EXPECT_TRUE(asker.asked[0].text.contains("Structure 'PNG file' would not read back as it is"))
        << asker.asked[0].text.toStdString();
    EXPECT_TRUE(window.document->isModified());
    EXPECT_EQ(before, ReadAll(path));
    EXPECT_EQ(QStringList{"kept.grammar"}, QDir(temp.path()).entryList(QDir::Files | QDir::Hidden));
    ASSERT_EQ(RC_SUCCESS, StructureLinkParent(png, nullptr));
}

struct Install : public GrammarWindow {
    QDir folder = GrammarFolder::grammarsFolder();
    void SetUp() override
    {
        ASSERT_TRUE(folder.exists());
        ASSERT_TRUE(folder.absolutePath().startsWith(TestHome()));
        for (const QString &name : folder.entryList(QDir::Files)) folder.remove(name);
    }
};

TEST_F(Install, CopiesIntoTheGrammarFolderKeepingADottedNameAndSwitchesToIt)
{
    Window window(OpenedWindow());
    ASSERT_TRUE(window.open(copyOfPng("a.b.grammar")));
    window.document->slotMenuGrammarAboutToShow();
    EXPECT_TRUE(window.document->installAction()->isEnabled());
    window.document->installAction()->trigger();
    const QString installed = folder.absoluteFilePath("a.b.grammar");
    EXPECT_TRUE(QFile::exists(installed));
    EXPECT_EQ(QFileInfo(installed).canonicalFilePath(), window.document->filePath());
    EXPECT_FALSE(window.document->installAction()->isEnabled());
    window.document->slotMenuGrammarAboutToShow();
    EXPECT_FALSE(window.document->installAction()->isEnabled());
    EXPECT_EQ(1, window.count(DocumentDelegate::GrammarChanged));
    EXPECT_TRUE(asker.asked.empty());
    EXPECT_EQ(0, asker.fileDialogs);

    // The engine's manager finds the installed file in the grammar folder.
    HGRAMMAR found = nullptr;
    QKorvanithString name("a.b.grammar");
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarByFileName(GrammarFolder::engineGrammarManager(),
                                                               name.toHString(), nullptr, &found));
    ASSERT_NE(nullptr, found);
    EXPECT_EQ("PNG images", Queried(GrammarQueryName, found));
    EXPECT_EQ(RC_SUCCESS, GrammarDestroy(found, nullptr));
}

TEST_F(Install, AnotherGrammarOfThatNameIsReplacedOnlyWhenTheUserAgrees)
{
    const QString installed = folder.absoluteFilePath("png.grammar");
    WriteAll(installed, "someone else's grammar");
    Window window(OpenedWindow());
    ASSERT_TRUE(window.open(copyOfPng("png.grammar")));
    const QString own = window.document->filePath();

    asker.buttons.push_back(QMessageBox::No);
    window.document->slotMenuGrammarInstall();
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_EQ(ScriptedAsker::Question, asker.asked[0].kind);
    EXPECT_EQ("someone else's grammar", ReadAll(installed));
    EXPECT_EQ(own, window.document->filePath());
    EXPECT_EQ(0, window.count(DocumentDelegate::GrammarChanged));

    asker.buttons.push_back(QMessageBox::Yes);
    window.document->slotMenuGrammarInstall();
    EXPECT_EQ(2u, asker.asked.size());
    EXPECT_TRUE(ReadAll(installed).contains("PNG images"));
    EXPECT_EQ(QFileInfo(installed).canonicalFilePath(), window.document->filePath());
    EXPECT_EQ(1, window.count(DocumentDelegate::GrammarChanged));
}

TEST_F(Install, ANewGrammarAsksForANameInTheGrammarFolder)
{
    Window window(new GrammarDocument(nullptr, QString("png")));
    window.document->slotMenuGrammarInstall();  // cancelled
    EXPECT_EQ(1, asker.fileDialogs);
    EXPECT_TRUE(folder.entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(window.document->filePath().isEmpty());

    asker.files.push_back(folder.absoluteFilePath("mine"));
    window.document->slotMenuGrammarInstall();
    EXPECT_EQ(QStringList{"mine.grammar"}, folder.entryList(QDir::Files));
    EXPECT_EQ("mine.grammar", window.document->displayName());
    EXPECT_FALSE(window.document->installAction()->isEnabled());
    EXPECT_FALSE(window.document->isModified());
}

TEST_F(GrammarWindow, ExportsAGraphThatDotRenders)
{
    Window window(OpenedWindow());
    ASSERT_TRUE(window.open(Fixture("png.grammar")));
    window.document->exportGraphVizAction()->trigger();  // cancelled
    EXPECT_EQ(1, asker.fileDialogs);
    EXPECT_TRUE(QDir(temp.path()).entryList(QDir::Files).isEmpty());

    const QString graph = file("png graph");  // the name is kept as chosen
    asker.files.push_back(graph);
    window.document->exportGraphVizAction()->trigger();
    ASSERT_TRUE(QFile::exists(graph));
    EXPECT_EQ(QStringList{"png graph"}, QDir(temp.path()).entryList(QDir::Files));

    QProcess dot;
    dot.start("dot", {"-Tsvg", graph, "-o", file("png.svg")});
    ASSERT_TRUE(dot.waitForFinished(30000));
    EXPECT_EQ(0, dot.exitCode()) << dot.readAllStandardError().constData();
    const QByteArray svg = ReadAll(file("png.svg"));
    EXPECT_TRUE(svg.contains("<svg"));
    for (const char *name : {"PNG file", "Chunk", "IHDR"}) EXPECT_TRUE(svg.contains(name)) << name;
    // The export is in the File menu.
    EXPECT_TRUE(window.document->findChildren<QMenu *>().size() > 0);
}

// ---------------------------------------------------------------- text still being typed

// The window shown and active over a copy of the png fixture, so that a
// field can hold the keyboard focus while the user types into it.
struct Typing : public GrammarWindow {
    std::unique_ptr<Window> window;
    QString path;

    // A copy of the png fixture, or of another fixture file.
    void open(const char *fixture = nullptr)
    {
        path = copyOfPng("typed.grammar");
        if (fixture) WriteAll(path, ReadAll(Fixture(fixture)));
        window.reset(new Window(OpenedWindow()));
        ASSERT_TRUE(window->open(path));
        window->document->show();
        QApplication::setActiveWindow(window->document);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window->document));
    }
    QWidget *panelField(PropertyPanels::Panel panel, const char *name)
    {
        return window->document->propertyPanels()->widgets(panel)->widget(QString::fromLatin1(name));
    }
    // Replaces the field's text by typing, the focus staying in the field.
    void type(QWidget *field, const QString &text)
    {
        ASSERT_NE(nullptr, field);
        field->setFocus();
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(field, text);
        ASSERT_TRUE(field->hasFocus());
    }
};

TEST_F(Typing, TextStillInItsFieldIsWrittenBySaveSaveAsInstallAndClose)
{
    struct Field {
        const char *structure, *element;  // the row; no element: the structure's own row
        std::function<QWidget *(Typing *)> widget;
        const char *typed, *written;
    };
    const Field fields[] = {
        {"Chunk", nullptr, [](Typing *t) { return t->window->document->form()->textEditDescription; }, "Chunk notes",
         "<description>Chunk notes</description>"},
        {"Chunk", "Length", [](Typing *t) { return t->window->document->form()->textEditDescription; },
         "Length notes", "<description>Length notes</description>"},
        {"Chunk", nullptr, [](Typing *t) { return t->window->document->form()->lineEditName; }, "Piece",
         "<structure name=\"Piece\""},
        {"Chunk", nullptr,
         [](Typing *t) {
             return static_cast<QWidget *>(
                 static_cast<QComboBox *>(t->panelField(PropertyPanels::Structure, "comboBoxMin"))->lineEdit());
         },
         "2", "repeatmin=\"2\""},
        {"Chunk", nullptr,
         [](Typing *t) {
             return static_cast<QWidget *>(
                 static_cast<QComboBox *>(t->panelField(PropertyPanels::Structure, "comboBoxMax"))->lineEdit());
         },
         "3", "repeatmax=\"3\""},
        {"Chunk", "Length", [](Typing *t) { return t->panelField(PropertyPanels::Repeat, "lineEditRepeatMax"); }, "5",
         "repeatmax=\"5\""},
        {"Chunk", "Length", [](Typing *t) { return t->panelField(PropertyPanels::Number, "lineEditNumberMinValue"); },
         "7", "minval=\"7\""},
        {"Chunk", "Type", [](Typing *t) { return t->panelField(PropertyPanels::String, "lineEditStringLength"); },
         "6", "length=\"6\""},
    };
    enum class Action { Save, SaveAs, Install, Close };
    for (Action action : {Action::Save, Action::SaveAs, Action::Install, Action::Close}) {
        for (const Field &f : fields) {
            SCOPED_TRACE(std::string(f.typed) + " / action " + std::to_string(int(action)));
            open();
            const QModelIndex structure = window->find(f.structure);
            window->select(f.element ? window->find(f.element, structure) : structure);
            type(f.widget(this), QString::fromUtf8(f.typed));
            QString target = path;
            switch (action) {
            case Action::Save:
                window->document->slotMenuFileSave();
                break;
            case Action::SaveAs:
                target = file("other.grammar");
                asker.files = {target};
                window->document->slotMenuFileSaveAs();
                break;
            case Action::Install:
                target = GrammarFolder::grammarsFolder().absoluteFilePath("typed.grammar");
                QFile::remove(target);
                window->document->installAction()->trigger();
                break;
            case Action::Close:
                asker.buttons = {QMessageBox::Yes};
                asker.asked.clear();
                EXPECT_TRUE(window->document->close());
                EXPECT_EQ(1u, asker.asked.size());
                break;
            }
            EXPECT_FALSE(window->document->isModified());
            EXPECT_TRUE(ReadAll(target).contains(f.written)) << ReadAll(target).constData();
            window.reset();
        }
    }
}

TEST_F(Typing, LeavingAFieldAfterSaveMarksNothing)
{
    struct Field {
        const char *fixture;  // null: the png fixture
        const char *structure, *element;
        std::function<QWidget *(Typing *)> widget;
        const char *typed;
        bool returnKey;  // a text edit takes Return as a new line
    };
    auto name = [](Typing *t) -> QWidget * { return t->window->document->form()->lineEditName; };
    auto description = [](Typing *t) -> QWidget * { return t->window->document->form()->textEditDescription; };
    auto structure = [](const char *n) {
        return [n](Typing *t) { return t->panelField(PropertyPanels::Structure, n); };
    };
    auto structureList = [](const char *n) {
        return [n](Typing *t) -> QWidget * {
            return static_cast<QComboBox *>(t->panelField(PropertyPanels::Structure, n))->lineEdit();
        };
    };
    auto in = [](PropertyPanels::Panel panel, const char *n) {
        return [panel, n](Typing *t) { return t->panelField(panel, n); };
    };
    const Field fields[] = {
        {nullptr, "Chunk", nullptr, name, "Piece", true},
        {nullptr, "Chunk", nullptr, description, "Chunk notes", false},
        {nullptr, "Chunk", nullptr, structure("lineEditLength"), "Length + 16", true},
        {nullptr, "Chunk", nullptr, structure("lineEditAlignment"), "4", true},
        {nullptr, "Chunk", nullptr, structure("lineEditValue"), "Type", true},
        {nullptr, "Chunk", nullptr, structureList("comboBoxMin"), "2", true},
        {nullptr, "Chunk", nullptr, structureList("comboBoxMax"), "3", true},
        {nullptr, "Chunk", "Length", name, "Size", true},
        {nullptr, "Chunk", "Length", description, "Length notes", false},
        {nullptr, "Chunk", "Length", in(PropertyPanels::Repeat, "lineEditRepeatMin"), "0", true},
        {nullptr, "Chunk", "Length", in(PropertyPanels::Repeat, "lineEditRepeatMax"), "5", true},
        {nullptr, "Chunk", "Length", in(PropertyPanels::Number, "lineEditNumberMinValue"), "7", true},
        {nullptr, "Chunk", "Length", in(PropertyPanels::Number, "lineEditNumberMaxValue"), "70", true},
        {nullptr, "Chunk", "Type", in(PropertyPanels::String, "lineEditStringLength"), "6", true},
        {"every-attribute.grammar", "Main", "Label", in(PropertyPanels::String, "lineEditStringDelimiter"), "0a", true},
        {"every-attribute.grammar", "Main", "Pointer", in(PropertyPanels::Offset, "lineEditOffsetAdditional"), "16",
         true},
        {"every-attribute.grammar", "Main", "Embedded", in(PropertyPanels::GrammarRef, "lineEditGrammarRefFileName"),
         "gif.grammar", true},
        {"every-attribute.grammar", "Main", "Embedded", in(PropertyPanels::GrammarRef, "lineEditGrammarRefUTI"),
         "com.example.gif", true},
        {"every-attribute.grammar", "Main", "Embedded", in(PropertyPanels::GrammarRef, "lineEditGrammarRefExtension"),
         "gif", true},
    };
    for (const Field &f : fields) {
        SCOPED_TRACE(std::string(f.element ? f.element : f.structure) + " / " + f.typed);
        open(f.fixture);
        const QModelIndex structureIndex = window->find(f.structure);
        const QModelIndex row = f.element ? window->find(f.element, structureIndex) : structureIndex;
        ASSERT_TRUE(row.isValid());
        window->select(row);
        QWidget *field = f.widget(this);
        type(field, QString::fromUtf8(f.typed));
        if (f.returnKey) QTest::keyClick(field, Qt::Key_Return);
        QTest::keyClick(field, Qt::Key_S, Qt::ControlModifier);
        ASSERT_FALSE(window->document->isModified());
        const QByteArray saved = ReadAll(path);
        const size_t requests = window->requests.size();
        // Another row, clicked: the field loses the focus and its panel goes.
        const QModelIndex other = window->find(f.element ? f.structure : "PNG file");
        const QModelIndex target = other.isValid() ? other : window->document->treeModel()->index(0, 0);
        QTreeView *tree = window->document->treeView();
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, tree->visualRect(target).center());
        EXPECT_EQ(target, tree->currentIndex());
        EXPECT_FALSE(window->document->isModified());
        EXPECT_EQ(requests, window->requests.size());
        // Back to the row: the field shows what was saved, and leaving it again changes nothing.
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, tree->visualRect(row).center());
        field = f.widget(this);
        field->setFocus();
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, tree->visualRect(target).center());
        EXPECT_FALSE(window->document->isModified());
        asker.asked.clear();
        EXPECT_TRUE(window->document->close());
        EXPECT_TRUE(asker.asked.empty());
        EXPECT_EQ(saved, ReadAll(path));
        window.reset();
    }
}

TEST_F(Typing, RetypingTheShownTextMarksNothing)
{
    open();
    window->select(window->find("Type", window->find("Chunk")));
    QWidget *length = panelField(PropertyPanels::String, "lineEditStringLength");
    type(length, "4");
    QTest::keyClick(length, Qt::Key_Return);
    EXPECT_FALSE(window->document->isModified());
    EXPECT_TRUE(window->requests.empty());
    // Typed and typed back: still the element's value.
    QTest::keyClick(length, Qt::Key_Backspace);
    QTest::keyClicks(length, "4");
    window->select(window->find("Chunk"));
    EXPECT_FALSE(window->document->isModified());
    EXPECT_TRUE(window->requests.empty());
}

// The windows made meanwhile check their modified mark as soon as the event
// loop is free, instead of after a pause in the typing.
struct ImmediateModifiedCheck {
    const int delay = GrammarDocument::modifiedCheckDelayMs;
    ImmediateModifiedCheck() { GrammarDocument::modifiedCheckDelayMs = 0; }
    ~ImmediateModifiedCheck() { GrammarDocument::modifiedCheckDelayMs = delay; }
};

// The first line that differs, as "before -> after"; empty when none does.
std::string FirstChangedLine(const QByteArray &before, const QByteArray &after)
{
    const QList<QByteArray> was = before.split('\n'), now = after.split('\n');
    for (int line = 0; line < std::max(was.size(), now.size()); line++) {
        const QByteArray a = line < was.size() ? was[line].trimmed() : QByteArray();
        const QByteArray b = line < now.size() ? now[line].trimmed() : QByteArray();
        if (a != b) return (a + " -> " + b).toStdString();
    }
    return std::string();
}

// Every field of every panel, reached on a row of the fixture that uses
// every attribute, the window checking its mark at once.
struct PanelFields : public Typing {
    static constexpr const char *fixture = "every-attribute.grammar";
    ImmediateModifiedCheck immediate;
    std::vector<QStringList> rows;  // depth first, by their path of names

    struct Field {
        PropertyPanels::Panel panel;  // PanelCount: the window's form
        QString name;
    };
    // The named widgets of each panel's bundle that pass the test, and those
    // of the window's form given.
    std::vector<Field> fields(const std::function<bool(QWidget *)> &take, const QStringList &formFields = {})
    {
        std::vector<Field> found;
        for (const QString &name : formFields) found.push_back({PropertyPanels::PanelCount, name});
        for (int panel = 0; panel < PropertyPanels::PanelCount; panel++)
            for (const OptionsPanelWidgets::Entry &entry :
                 window->document->propertyPanels()->widgets(PropertyPanels::Panel(panel))->entries)
                if (entry.widget && take(entry.widget)) found.push_back({PropertyPanels::Panel(panel), entry.name});
        return found;
    }
    QWidget *widgetOf(const Field &f)
    {
        if (f.panel != PropertyPanels::PanelCount) return panelField(f.panel, f.name.toLatin1().constData());
        return window->document->findChild<QWidget *>(f.name);
    }
    void openFixture()
    {
        open(fixture);
        rows.clear();
        // The path by value: the rows it refers to grow meanwhile.
        std::function<void(const QModelIndex &, QStringList)> walk = [&](const QModelIndex &parent, QStringList path) {
            GrammarTreeModel *model = window->document->treeModel();
            for (int row = 0; row < model->rowCount(parent); row++) {
                const QModelIndex index = model->index(row, 0, parent);
                rows.push_back(path + QStringList{index.data().toString()});
                walk(index, rows.back());
            }
        };
        walk(QModelIndex(), {});
    }
    bool selectPath(const QStringList &path)
    {
        QModelIndex index;
        for (const QString &name : path) index = window->find(name, index);
        window->select(index);
        return index.isValid();
    }
    // The tab that holds the widget comes to the front, as the user clicks it.
    void showTabOf(QWidget *widget)
    {
        QTabWidget *tabs = window->document->form()->tabWidget;
        for (QWidget *ancestor = widget; ancestor; ancestor = ancestor->parentWidget())
            if (tabs->indexOf(ancestor) >= 0) tabs->setCurrentWidget(ancestor);
    }
    // The first row that shows the widget ready for the user (empty: hidden
    // wherever it is, as the value expressions are).
    QStringList rowFor(const std::function<QWidget *()> &widget)
    {
        for (const QStringList &path : rows) {
            selectPath(path);
            QWidget *shown = widget();
            showTabOf(shown);
            if (shown && shown->isVisible() && shown->isEnabled() && !shown->property("readOnly").toBool())
                return path;
        }
        return {};
    }
    // Once the window has settled its mark: the mark, and what a save writes
    // differently from before (empty: nothing).
    std::string settleAndSave(const QByteArray &before, bool *modified)
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window->document->modifiedCheckPending(); }, 30000));
        *modified = window->document->isModified();
        EXPECT_EQ(0, window->document->undo()->count());
        window->document->slotMenuFileSave();
        return FirstChangedLine(before, ReadAll(path));
    }
};

// Every text field of every property panel, and the name and description,
// typed key by key and committed with Return and the focus leaving it: the
// window is marked modified exactly when a save would write other bytes,
// whatever the field wrote on the way. The text it shows, a text typed and
// then put back and a text the field refuses leave it unmodified; a
// different value marks it.
TEST_F(PanelFields, TheModifiedMarkFollowsWhatASaveWouldWriteWhateverIsTyped)
{
    openFixture();
    const std::vector<Field> texts = fields(
        [](QWidget *widget) {
            auto *list = qobject_cast<QComboBox *>(widget);
            return qobject_cast<QLineEdit *>(widget) || qobject_cast<QTextEdit *>(widget) || (list && list->isEditable());
        },
        {QStringLiteral("lineEditName"), QStringLiteral("textEditDescription")});
    // The widget that takes the keys: a line edit (an editable list's own) or a text edit.
    auto keysOf = [&](const Field &f) -> QWidget * {
        QWidget *widget = widgetOf(f);
        if (auto *list = qobject_cast<QComboBox *>(widget)) return list->lineEdit();
        return widget;
    };
    auto textOf = [](QWidget *field) {
        if (auto *text = qobject_cast<QTextEdit *>(field)) return text->toPlainText();
        return static_cast<QLineEdit *>(field)->text();
    };
    // Replaces the field's text key by key (an empty text: the old one deleted).
    auto retype = [&](QWidget *field, const QString &text) {
        type(field, QString());
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, text);
    };
    // The name of another row under the same parent (a name taken there).
    auto siblingOf = [&](const QStringList &row) {
        for (const QStringList &other : rows)
            if (other.size() == row.size() && other.mid(0, other.size() - 1) == row.mid(0, row.size() - 1) &&
                other.back() != row.back())
                return other.back();
        return QStringLiteral("Count");
    };

    enum class Input { Shown, PutBack, Remaining, Actual, SiblingName, Different };
    struct Case {
        Input input;
        const char *what;
    };
    const Case cases[] = {
        {Input::Shown, "the text shown"},
        {Input::PutBack, "a text typed and put back"},
        {Input::Remaining, "remaining"},
        {Input::Actual, "actual"},
        {Input::SiblingName, "a sibling's name"},
        {Input::Different, "a different value"},
    };
    std::set<int> panelsWithFields, panelsTyped;
    for (const Field &f : texts) {
        panelsWithFields.insert(f.panel);
        openFixture();
        const QStringList row = rowFor([&] { return keysOf(f); });
        if (row.isEmpty()) continue;
        panelsTyped.insert(f.panel);
        for (const Case &c : cases) {
            SCOPED_TRACE((f.name + " of " + row.join('/') + ": " + c.what).toStdString());
            openFixture();
            window->document->slotMenuFileSave();
            ASSERT_FALSE(window->document->isModified());
            const QByteArray before = ReadAll(path);
            ASSERT_TRUE(selectPath(row));
            QWidget *field = keysOf(f);
            ASSERT_NE(nullptr, field);
            showTabOf(field);
            const QString shown = textOf(field);
            const QString different = shown == QLatin1String("7") ? QStringLiteral("6") : QStringLiteral("7");
            switch (c.input) {
            case Input::Shown: retype(field, shown); break;
            case Input::PutBack:
                retype(field, different);
                retype(field, shown);
                break;
            case Input::Remaining: retype(field, QStringLiteral("remaining")); break;
            case Input::Actual: retype(field, QStringLiteral("actual")); break;
            case Input::SiblingName: retype(field, siblingOf(row)); break;
            case Input::Different: retype(field, different); break;
            }
            // A text edit takes Return as a new line; the focus leaving it ends its editing.
            if (qobject_cast<QLineEdit *>(field)) QTest::keyClick(field, Qt::Key_Return);
            window->document->treeView()->setFocus();
            bool modified = false;
            const std::string change = settleAndSave(before, &modified);
            EXPECT_EQ(!change.empty(), modified) << change;
            if (c.input == Input::Shown || c.input == Input::PutBack) {
                EXPECT_EQ("", change);
            } else if (c.input == Input::Different) {
                EXPECT_NE("", change);
            }
        }
    }
    // The fixture has a row for each panel with text fields.
    EXPECT_EQ(panelsWithFields, panelsTyped);
}

// Every check box and list of every property panel, and the colour boxes,
// changed with the mouse or the keys, and changed back: the mark follows
// what a save would write.
TEST_F(PanelFields, TheModifiedMarkFollowsWhatASaveWouldWriteWhateverIsChosen)
{
    openFixture();
    const std::vector<Field> choices = fields(
        [](QWidget *widget) {
            auto *list = qobject_cast<QComboBox *>(widget);
            return qobject_cast<QCheckBox *>(widget) || (list && !list->isEditable());
        },
        {QStringLiteral("checkBoxStrokeColorDerived"), QStringLiteral("checkBoxFillColorDerived")});
    // One step to another entry or state, the key or click it took kept for
    // the step back.
    auto step = [](QWidget *widget, Qt::Key *key) {
        if (auto *box = qobject_cast<QCheckBox *>(widget)) {
            QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(box->height() / 2, box->height() / 2));
            return;
        }
        auto *list = static_cast<QComboBox *>(widget);
        list->setFocus();
        if (*key == Qt::Key_unknown)
            *key = list->currentIndex() < list->count() - 1 ? Qt::Key_Down : Qt::Key_Up;
        else
            *key = *key == Qt::Key_Down ? Qt::Key_Up : Qt::Key_Down;
        QTest::keyClick(list, *key);
    };
    std::set<int> panelsWithChoices, panelsChosen;
    for (const Field &f : choices) {
        panelsWithChoices.insert(f.panel);
        openFixture();
        const QStringList row = rowFor([&]() -> QWidget * {
            QWidget *widget = widgetOf(f);
            auto *list = qobject_cast<QComboBox *>(widget);
            return list && list->count() < 2 ? nullptr : widget;
        });
        if (row.isEmpty()) continue;
        panelsChosen.insert(f.panel);
        for (bool putBack : {true, false}) {
            SCOPED_TRACE((f.name + " of " + row.join('/') + (putBack ? ": changed and put back" : ": changed"))
                             .toStdString());
            openFixture();
            window->document->slotMenuFileSave();
            ASSERT_FALSE(window->document->isModified());
            const QByteArray before = ReadAll(path);
            ASSERT_TRUE(selectPath(row));
            QWidget *widget = widgetOf(f);
            ASSERT_NE(nullptr, widget);
            showTabOf(widget);
            Qt::Key key = Qt::Key_unknown;
            step(widget, &key);
            if (putBack) step(widget, &key);
            bool modified = false;
            const std::string change = settleAndSave(before, &modified);
            // A choice put back need not give back what it replaced (a derived
            // box ticked and unticked takes the inherited value as its own).
            EXPECT_EQ(!change.empty(), modified) << change;
        }
    }
    EXPECT_EQ(panelsWithChoices, panelsChosen);
}

// The mark compares with what the file holds after the last save, not
// with what the window first read.
TEST_F(Typing, AfterASaveTheValueReadFirstIsAChange)
{
    ImmediateModifiedCheck immediate;
    open();
    window->select(window->find("Chunk"));
    QWidget *alignment = panelField(PropertyPanels::Structure, "lineEditAlignment");
    ASSERT_NE(nullptr, alignment);
    const QString read = static_cast<QLineEdit *>(alignment)->text();
    auto enter = [&](const QString &text) {
        type(alignment, text);
        QTest::keyClick(alignment, Qt::Key_Return);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window->document->modifiedCheckPending(); }, 30000));
        return window->document->isModified();
    };
    EXPECT_TRUE(enter(QStringLiteral("8")));
    window->document->slotMenuFileSave();
    ASSERT_FALSE(window->document->isModified());
    EXPECT_TRUE(enter(read));
    EXPECT_FALSE(enter(QStringLiteral("8")));
    asker.asked.clear();
    EXPECT_TRUE(window->document->close());
    EXPECT_TRUE(asker.asked.empty());
}

// Closed before the typing pauses: the keys of a refused word changed
// nothing the file would hold, and the window asks nothing.
TEST_F(Typing, ClosingRightAfterARefusedWordAsksNothing)
{
    open("every-attribute.grammar");
    const QByteArray before = ReadAll(path);
    window->select(window->find("Ratio", window->find("Main")));
    auto *length = static_cast<QComboBox *>(panelField(PropertyPanels::Number, "comboBoxNumberLenSize"));
    ASSERT_NE(nullptr, length);
    type(length->lineEdit(), QStringLiteral("remaining"));
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_EQ("Length", asker.asked[0].title);
    asker.asked.clear();
    EXPECT_TRUE(window->document->close());
    EXPECT_TRUE(asker.asked.empty());
    EXPECT_EQ(before, ReadAll(path));
}

TEST_F(Typing, AModifiedWindowAsksBeforeItCloses)
{
    struct Case {
        QMessageBox::StandardButton answer;
        bool closed, saved;
    };
    const Case cases[] = {
        {QMessageBox::Cancel, false, false},
        {QMessageBox::No, true, false},
        {QMessageBox::Yes, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        open();
        const QByteArray before = ReadAll(path);
        window->select(window->find("Chunk"));
        type(panelField(PropertyPanels::Structure, "lineEditAlignment"), "4");
        QTest::keyClick(panelField(PropertyPanels::Structure, "lineEditAlignment"), Qt::Key_Return);
        ASSERT_TRUE(window->document->isModified());
        asker.asked.clear();
        asker.buttons = {c.answer};
        EXPECT_EQ(c.closed, window->document->close());
        ASSERT_EQ(1u, asker.asked.size());
        EXPECT_EQ(ScriptedAsker::Question, asker.asked[0].kind);
        EXPECT_EQ("Save file?", asker.asked[0].title);
        EXPECT_EQ(QString("Save grammar file %1?").arg(window->document->filePath()), asker.asked[0].text);
        EXPECT_EQ(c.closed, !window->document->isVisible());
        EXPECT_EQ(c.saved, ReadAll(path) != before);
        EXPECT_EQ(c.saved, ReadAll(path).contains("alignment=\"4\""));
        // Closing unchanged asks nothing.
        if (!c.closed) {
            window->document->resetModified();
            asker.asked.clear();
            EXPECT_TRUE(window->document->close());
            EXPECT_TRUE(asker.asked.empty());
        }
        window.reset();
    }
}

// ---------------------------------------------------------------- tree commands and panels

struct Commands : public GrammarWindow {
    Window window{OpenedWindow()};
    void SetUp() override { ASSERT_TRUE(window.open(Fixture("png.grammar"))); }
    QStackedWidget *properties() { return window.document->form()->stackedPropertiesWidget; }
    QWidget *panel(PropertyPanels::Panel kind) { return window.document->propertyPanels()->panel(kind); }
    QWidget *kindPanel() { return window.document->propertyPanels()->stackedElementPropertiesWidget()->currentWidget(); }
};

TEST_F(Commands, SelectingARowShowsItsPanelAndSetsTheDeleteCommands)
{
    ModelChecker checker(window.document->treeModel());
    const QModelIndex start = window.find("PNG file");
    const QModelIndex chunk = window.find("Chunk");
    struct Case {
        QModelIndex index;
        QWidget *page, *kind;
        bool deleteStructure, deleteElement;
    };
    const Case cases[] = {
        {start, panel(PropertyPanels::Structure), nullptr, false, false},
        {chunk, panel(PropertyPanels::Structure), nullptr, true, false},
        {window.find("Length", chunk), panel(PropertyPanels::Repeat), panel(PropertyPanels::Number), false, true},
        {window.find("Type", chunk), panel(PropertyPanels::Repeat), panel(PropertyPanels::String), false, true},
        {window.find("Data", chunk), panel(PropertyPanels::Repeat), panel(PropertyPanels::Binary), false, true},
        {window.find("Signature", start), panel(PropertyPanels::Repeat), panel(PropertyPanels::Binary), false, true},
        {window.find("Chunks", start), panel(PropertyPanels::Repeat), panel(PropertyPanels::StructRef), false, true},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(c.index.isValid());
        SCOPED_TRACE(c.index.data().toString().toStdString());
        window.select(c.index);
        EXPECT_EQ(window.document->treeModel()->itemForIndex(c.index), window.document->currentItem());
        EXPECT_EQ(c.index.data().toString(), window.document->form()->lineEditName->text());
        EXPECT_EQ(c.page, properties()->currentWidget());
        if (c.kind) {
            EXPECT_EQ(c.kind, kindPanel());
        }
        EXPECT_EQ(c.deleteStructure, window.document->form()->actionDeleteStructure->isEnabled());
        EXPECT_EQ(c.deleteElement, window.document->form()->actionDeleteElement->isEnabled());
    }
    EXPECT_TRUE(window.requests.empty());
    EXPECT_FALSE(window.document->isModified());
    EXPECT_EQ("", checker.report());
}

TEST_F(Commands, TheStartStructureCannotBeDeleted)
{
    window.select(window.find("PNG file"));
    GrammarTreeView::ActionElem remove;
    remove.action = GrammarTreeModel::RemoveItem;
    window.document->slotHexTreeContextMenuAction(&remove);
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_EQ(ScriptedAsker::Warning, asker.asked[0].kind);
    EXPECT_EQ("Error deleting structure", asker.asked[0].title);
    EXPECT_EQ("The start structure can't be deleted.", asker.asked[0].text);
    EXPECT_EQ(3, window.document->treeModel()->rowCount());
    EXPECT_TRUE(window.requests.empty());

    GrammarTreeView::ActionElem unknown;
    unknown.action = 7;
    ClearTraceLines();
    window.document->slotHexTreeContextMenuAction(&unknown);
    EXPECT_EQ(1, CountTraceLines("Unknown right click menu action."));
    EXPECT_EQ(3, window.document->treeModel()->rowCount());
    EXPECT_TRUE(window.requests.empty());
}

TEST_F(Commands, DeletingAndAddingSendOneRequestAndMoveTheCurrentRow)
{
    ModelChecker checker(window.document->treeModel());
    GrammarTreeModel *model = window.document->treeModel();
    // A structure: the row above becomes current, then the start structure
    // (change 14). Its one user, the Header reference, goes first.
    window.select(window.find("Header", window.find("PNG file")));
    window.document->form()->actionDeleteElement->trigger();
    EXPECT_EQ(1, window.count(DocumentDelegate::GrammarChanged));
    window.requests.clear();
    window.select(window.find("IHDR"));
    window.document->form()->actionDeleteStructure->trigger();
    EXPECT_TRUE(asker.asked.empty());
    EXPECT_EQ(2, model->rowCount());
    EXPECT_FALSE(window.find("IHDR").isValid());
    EXPECT_EQ(1, window.count(DocumentDelegate::GrammarChanged));
    EXPECT_EQ("PNG file", window.document->form()->lineEditName->text());
    EXPECT_TRUE(window.document->isModified());

    // An element.
    const QModelIndex chunk = window.find("Chunk");
    window.select(window.find("CRC", chunk));
    window.document->form()->actionDeleteElement->trigger();
    EXPECT_EQ(3, model->rowCount(window.find("Chunk")));
    EXPECT_EQ(2, window.count(DocumentDelegate::GrammarChanged));

    // An element appended from the context menu becomes current and is edited.
    window.select(window.find("Type", window.find("Chunk")));
    GrammarTreeView::ActionElem add;
    add.action = GrammarTreeModel::AddElement;
    add.kind = ELEMENT_NUMBER;
    window.document->slotHexTreeContextMenuAction(&add);
    EXPECT_EQ(3, window.count(DocumentDelegate::GrammarChanged));
    const QModelIndex current = window.document->treeView()->currentIndex();
    EXPECT_EQ(2, current.row());
    EXPECT_EQ(window.find("Chunk"), current.parent());
    EXPECT_EQ(window.document->treeModel()->itemForIndex(current), window.document->currentItem());
    EXPECT_NE(nullptr, window.document->treeView()->indexWidget(current));
    EXPECT_EQ(panel(PropertyPanels::Number), kindPanel());
    EXPECT_EQ("", checker.report());
}

// The new structure joins the file whether or not it is named: the window
// is marked at once, and the rename sends the request.
TEST_F(Commands, AnAddedStructureLeftUnnamedMarksTheWindowAndSendsNoRequest)
{
    window.document->form()->actionAddStructure->trigger();
    EXPECT_EQ(4, window.document->treeModel()->rowCount());
    const QModelIndex added = window.document->treeModel()->index(3, 0);
    EXPECT_EQ("<structure>", added.data().toString());
    EXPECT_EQ(added, window.document->treeView()->currentIndex());
    QWidget *editor = window.document->treeView()->indexWidget(added);
    ASSERT_NE(nullptr, editor);
    QTest::keyClick(editor, Qt::Key_Escape);
    EXPECT_EQ("<structure>", window.document->treeModel()->index(3, 0).data().toString());
    EXPECT_TRUE(window.document->isModified());
    EXPECT_TRUE(window.requests.empty());
}

TEST_F(Commands, GrammarInfoWritesUtf8AndARenameIsRequested)
{
    auto info = QSharedPointer<GrammarInfoDelegate>::create();
    info->name = QString::fromUtf8("Bilder äöü ✓");
    info->fileExtension = "png";
    info->complete = true;
    window.document->slotGrammarInfoSet(info);
    EXPECT_EQ(QString::fromUtf8("Bilder äöü ✓"), window.document->grammarName());
    // One request per header field that changed (e-mail and complete stay as they were).
    EXPECT_EQ(5, window.count(DocumentDelegate::GrammarChanged));

    window.document->slotGrammarNameChanged(window.document->grammar(), "Pictures");
    ASSERT_EQ(1, window.count(DocumentDelegate::GrammarRenamed));
    EXPECT_EQ("Pictures", window.requests.back()->data.toString());
    EXPECT_EQ(window.document, window.requests.back()->sender);
}

TEST_F(Commands, ClosingReleasesTheGrammar)
{
    HGRAMMAR held = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarCreateReference(&held, window.document->grammar(), "test", nullptr));
    QSignalSpy closed(window.document, &ByteloupeDocument::sigDocumentClosed);
    delete window.document;
    window.document = nullptr;
    EXPECT_EQ(1, closed.count());
    // Only the test's reference is left; the window's listener is gone.
    EXPECT_EQ(RC_SUCCESS, GrammarSetName(held, QKorvanithString("after").toHString()));
    EXPECT_EQ(RC_SUCCESS, GrammarDestroy(held, nullptr));
}

// ---------------------------------------------------------------- links between structures

// A window over a copy of a grammar whose structures and elements point at
// each other by every kind of link.
struct Links : public GrammarWindow {
    Window window{OpenedWindow()};
    void SetUp() override
    {
        ASSERT_TRUE(WriteAll(file("links.grammar"), ReadAll(Fixture("references.grammar"))));
        ASSERT_TRUE(window.open(file("links.grammar")));
    }
    GrammarTreeModel *model() { return window.document->treeModel(); }
    QModelIndex at(std::initializer_list<const char *> path)
    {
        QModelIndex index;
        for (const char *name : path) index = window.find(name, index);
        return index;
    }
    // The tree as the window shows it, one row a line, indented by depth.
    static QStringList Rows(QAbstractItemModel *model, const QModelIndex &parent = QModelIndex(), int depth = 0)
    {
        QStringList rows;
        for (int row = 0; row < model->rowCount(parent); row++) {
            const QModelIndex index = model->index(row, 0, parent);
            rows << QString(depth * 2, QLatin1Char(' ')) + index.data().toString();
            rows << Rows(model, index, depth + 1);
        }
        return rows;
    }
    // The window's grammar saved, the saved file read into another window
    // and saved again: the trees and both files agree, and every id the file
    // links to is in the file.
    void expectSavedFileAgrees(const char *name)
    {
        SCOPED_TRACE(name);
        const QString saved = file((std::string(name) + ".grammar").c_str());
        ASSERT_TRUE(window.document->saveToFile(saved));
        const QByteArray xml = ReadAll(saved);
        Window again(OpenedWindow());
        ASSERT_TRUE(again.open(saved));
        EXPECT_EQ(Rows(model()).join("\n").toStdString(), Rows(again.document->treeModel()).join("\n").toStdString());
        ASSERT_TRUE(again.document->saveToFile(file("again.grammar")));
        EXPECT_EQ(NumberedInOrder(xml).toStdString(), NumberedInOrder(ReadAll(file("again.grammar"))).toStdString());
        QSet<QString> ids;
        QRegularExpression defined(QStringLiteral(" id=\"(\\d+)\""));
        for (auto match = defined.globalMatch(QString::fromUtf8(xml)); match.hasNext();) ids << match.next().captured(1);
        QRegularExpression linked(QStringLiteral("(\\w[\\w-]*)=\"id:(\\d+)\""));
        for (auto match = linked.globalMatch(QString::fromUtf8(xml)); match.hasNext();) {
            const QRegularExpressionMatch link = match.next();
            EXPECT_TRUE(ids.contains(link.captured(2))) << link.captured(0).toStdString();
        }
    }
    // Drags the rows onto parent at row as the tree view does; false when the drop is refused.
    bool drag(const QModelIndexList &rows, Qt::DropAction action, int row, const QModelIndex &parent)
    {
        GrammarTreeModel *tree = model();
        tree->beginDrag();
        QModelIndexList all;
        for (const QModelIndex &index : rows) all << index << index.siblingAtColumn(1);
        std::unique_ptr<QMimeData> data(tree->mimeData(all));
        QList<QPersistentModelIndex> sources;
        for (const QModelIndex &index : rows) sources << index;
        const bool dropped = data && tree->dropMimeData(data.get(), action, row, 0, parent);
        if (dropped && action == Qt::MoveAction)
            for (const QPersistentModelIndex &source : sources) tree->removeRows(source.row(), 1, source.parent());
        tree->finishDrop();
        return dropped;
    }
};

TEST_F(Links, DeletingWhatOthersPointAtIsRefusedWithTheirNames)
{
    ModelChecker checker(model());
    const QStringList before = Rows(model());
    struct Case {
        std::initializer_list<const char *> path;
        bool structure;
        const char *text;
    };
    const Case cases[] = {
        {{"Target"}, true, "The structure 'Target' can't be deleted: it is used by 'File.Pointer'."},
        {{"Item"}, true, "The structure 'Item' can't be deleted: it is used by 'File.Items'."},
        {{"Piece"}, true, "The structure 'Piece' can't be deleted: it is used by 'Item' (consists of)."},
        {{"Base"},
         true,
         "The structure 'Base' can't be deleted: it is used by 'Derived' (extends), 'Derived.b1' (derived), "
         "'Derived.b2' (derived)."},
        {{"Derived"}, true, "The structure 'Derived' can't be deleted: it is used by 'File.Tail'."},
        {{"File", "Inner"}, true, "The structure 'File.Inner' can't be deleted: it is used by 'File.Pointer' (size)."},
        {{"File", "Count"}, false, "The element 'File.Count' can't be deleted: it is used by 'Item' (repeat)."},
        {{"File", "Inner", "Size"}, false,
         "The element 'File.Inner.Size' can't be deleted: it is used by 'File.Pointer' (size)."},
        {{"Free", "Length"}, false, "The element 'Free.Length' can't be deleted: it is used by 'Free.Back' (size)."},
        {{"Derived", "b2"}, false, "The element 'Derived.b2' can't be deleted: it comes from 'Base.b2'."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const QModelIndex index = at(c.path);
        ASSERT_TRUE(index.isValid());
        window.select(index);
        asker.asked.clear();
        QAction *remove = c.structure ? window.document->form()->actionDeleteStructure
                                      : window.document->form()->actionDeleteElement;
        ASSERT_TRUE(remove->isEnabled());
        remove->trigger();
        ASSERT_EQ(1u, asker.asked.size());
        EXPECT_EQ(ScriptedAsker::Warning, asker.asked[0].kind);
        EXPECT_EQ(c.structure ? "Error deleting structure" : "Error deleting element", asker.asked[0].title);
        EXPECT_EQ(c.text, asker.asked[0].text.toStdString());
        EXPECT_EQ(before.join("\n").toStdString(), Rows(model()).join("\n").toStdString());
        EXPECT_FALSE(window.document->isModified());
        EXPECT_TRUE(window.requests.empty());
    }
    EXPECT_EQ("", checker.report());
    expectSavedFileAgrees("refused");
}

TEST_F(Links, DeletingWhatOnlyItselfPointsAtWritesAFileThatReadsBackTheSame)
{
    ModelChecker checker(model());
    // Links from inside the structure itself, then an element nothing points at.
    window.select(window.find("Free"));
    window.document->form()->actionDeleteStructure->trigger();
    window.select(at({"Derived", "d1"}));
    window.document->form()->actionDeleteElement->trigger();
    // Once its only user is gone, a structure may go.
    window.select(at({"File", "Pointer"}));
    window.document->form()->actionDeleteElement->trigger();
    window.select(window.find("Target"));
    window.document->form()->actionDeleteStructure->trigger();
    EXPECT_TRUE(asker.asked.empty());
    EXPECT_FALSE(window.find("Free").isValid());
    EXPECT_FALSE(window.find("Target").isValid());
    EXPECT_FALSE(at({"File", "Pointer"}).isValid());
    EXPECT_FALSE(at({"Derived", "d1"}).isValid());
    EXPECT_TRUE(window.document->isModified());
    EXPECT_EQ("", checker.report());
    expectSavedFileAgrees("deleted");
}

TEST_F(Links, DragsThatWouldLoseOrBreakALinkAreRefused)
{
    ModelChecker checker(model());
    GrammarTreeModel *tree = model();
    // Elements a derived structure has from its base stay where they are.
    const QModelIndex inherited = at({"Derived", "b1"});
    EXPECT_FALSE(tree->flags(inherited) & Qt::ItemIsDragEnabled);
    const QStringList before = Rows(tree);
    struct Case {
        const char *what;
        std::initializer_list<const char *> source;
        Qt::DropAction action;
        std::initializer_list<const char *> target;
        int row;
    };
    const Case refused[] = {
        {"an inherited element onto its base", {"Derived", "b1"}, Qt::MoveAction, {"Base"}, 0},
        {"an inherited element copied onto its base", {"Derived", "b1"}, Qt::CopyAction, {"Base"}, 2},
        {"an inherited element within its structure", {"Derived", "b2"}, Qt::MoveAction, {"Derived"}, 0},
        {"a base element that derived elements stand for", {"Base", "b1"}, Qt::MoveAction, {"Free"}, 0},
        {"a base element reordered", {"Base", "b2"}, Qt::MoveAction, {"Base"}, 0},
        {"an element into a structure others extend", {"Free", "Length"}, Qt::CopyAction, {"Base"}, 1},
        {"an element before the inherited ones", {"Piece", "p1"}, Qt::CopyAction, {"Derived"}, 1},
        {"a base structure into another", {"Base"}, Qt::MoveAction, {"Piece"}, 0},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(at(c.source).isValid());
        EXPECT_FALSE(drag({at(c.source)}, c.action, c.row, at(c.target)));
        EXPECT_EQ(before.join("\n").toStdString(), Rows(tree).join("\n").toStdString());
        EXPECT_FALSE(window.document->isModified());
    }
    // Top-level structures change places freely, a base among them.
    ASSERT_TRUE(drag({window.find("Base")}, Qt::MoveAction, 0, QModelIndex()));
    EXPECT_EQ(0, window.find("Base").row());
    EXPECT_EQ("", checker.report());
    expectSavedFileAgrees("refused");
}

TEST_F(Links, MovingAnElementOthersPointAtKeepsTheirLinks)
{
    ModelChecker checker(model());
    // The repeat count of Item and the size of Pointer move; the links follow them.
    ASSERT_TRUE(drag({at({"File", "Count"})}, Qt::MoveAction, 0, window.find("Piece")));
    ASSERT_TRUE(drag({at({"File", "Inner", "Size"})}, Qt::MoveAction, 1, window.find("File")));
    EXPECT_TRUE(at({"Piece", "Count"}).isValid());
    EXPECT_TRUE(at({"File", "Size"}).isValid());
    // An own element of a derived structure moves out, another in past the inherited ones.
    ASSERT_TRUE(drag({at({"Derived", "d1"})}, Qt::MoveAction, 0, window.find("Piece")));
    ASSERT_TRUE(drag({at({"Piece", "p1"})}, Qt::MoveAction, 2, window.find("Derived")));
    EXPECT_TRUE(at({"Derived", "p1"}).isValid());
    EXPECT_TRUE(asker.asked.empty());
    EXPECT_EQ("", checker.report());
    expectSavedFileAgrees("moved");
    const QByteArray xml = ReadAll(file("moved.grammar"));
    EXPECT_TRUE(xml.contains("repeat=\"id:")) << xml.constData();
    EXPECT_TRUE(xml.contains("referenced-size=\"id:")) << xml.constData();
}

// An offset moved above the element it counts from names that element
// further down the saved file; read back, it still counts from it.
TEST_F(Links, AnOffsetMovedAboveItsRelativeToElementKeepsTheLink)
{
    ModelChecker checker(model());
    window.select(at({"Free", "Back"}));
    OptionsPanelWidgets *offset = window.document->propertyPanels()->widgets(PropertyPanels::Offset);
    auto *relative = offset->get<QComboBox>("comboBoxOffsetRelativeTo");
    auto *size = offset->get<QComboBox>("comboBoxOffsetRefSize");
    ASSERT_NE(nullptr, relative);
    ASSERT_NE(nullptr, size);
    size->setCurrentIndex(0);  // no size element: nothing else names Length
    ASSERT_EQ(0, size->currentIndex());
    const int length = relative->findText("Length");
    ASSERT_GE(length, 0);
    relative->setCurrentIndex(length);
    ASSERT_TRUE(drag({at({"Free", "Back"})}, Qt::MoveAction, 0, window.find("Free")));
    EXPECT_EQ(0, at({"Free", "Back"}).row());
    // Length is no candidate above Back, and still the element it counts from.
    window.select(at({"Free", "Length"}));
    window.select(at({"Free", "Back"}));
    EXPECT_EQ(QStringLiteral("Length"), relative->currentText());
    EXPECT_EQ("", checker.report());
    expectSavedFileAgrees("relative");
    Window again(OpenedWindow());
    ASSERT_TRUE(again.open(file("relative.grammar")));
    STRUCTURE_ELEMENT *back =
        again.document->treeModel()->itemForIndex(again.find("Back", again.find("Free")))->engineElement();
    STRUCTURE_ELEMENT *target = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryRelativeToElement(back, &target));
    ASSERT_NE(nullptr, target);
    HSTRING name = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryName(target, &name));
    EXPECT_EQ(QStringLiteral("Length"), QString(QKorvanithString(name)));
}

// ---------------------------------------------------------------- derived structures

// A grammar whose structure D extends B, the window shown over it: what the
// window shows of D is what the saved file maps.
struct Derived : public Typing {
    GrammarTreeModel *model() { return window->document->treeModel(); }
    void openText(const char *xml)
    {
        path = file("derived.grammar");
        ASSERT_TRUE(WriteAll(path, xml));
        window.reset(new Window(OpenedWindow()));
        ASSERT_TRUE(window->open(path));
        window->document->show();
        QApplication::setActiveWindow(window->document);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window->document));
    }
    QModelIndex at(const char *structure, const char *element)
    {
        return window->find(element, window->find(structure));
    }
    template <class T>
    T *field(PropertyPanels::Panel panel, const char *name, Window *in = nullptr)
    {
        return (in ? in : window.get())->document->propertyPanels()->widgets(panel)->get<T>(name);
    }
    // The text export of what grammar maps over bytes.
    static std::string MapText(HGRAMMAR grammar, const std::vector<uint8> &bytes)
    {
        bool failed = false;
        const std::string text = MappingText(grammar, bytes, &failed);
        return (failed ? "failed\n" : "") + text;
    }
    std::string shownMapping(const std::vector<uint8> &bytes) { return MapText(window->document->grammar(), bytes); }
    // Saves with the window's command, reads the file into another window and
    // checks that it maps bytes as the window did and shows the same tree.
    std::unique_ptr<Window> saveAndReopen(const std::vector<uint8> &bytes)
    {
        const std::string shown = shownMapping(bytes);
        window->document->slotMenuFileSave();
        EXPECT_FALSE(window->document->isModified());
        auto again = std::make_unique<Window>(OpenedWindow());
        EXPECT_TRUE(again->open(path)) << ReadAll(path).constData();
        EXPECT_EQ(shown, MapText(again->document->grammar(), bytes)) << ReadAll(path).constData();
        EXPECT_EQ(Links::Rows(model()).join("\n").toStdString(),
                  Links::Rows(again->document->treeModel()).join("\n").toStdString());
        return again;
    }
};

const char DerivedDisplayAndRepeat[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n<grammar name=\"G\" start=\"id:2\">\n"
    "<structure name=\"B\" id=\"1\">\n"
    "<number name=\"N\" id=\"11\" type=\"integer\" length=\"1\" display=\"hex\" repeatmax=\"2\"/>\n"
    "<number name=\"M\" id=\"12\" type=\"integer\" length=\"1\"/>\n</structure>\n"
    "<structure name=\"D\" id=\"2\" extends=\"id:1\">\n"
    "<number name=\"E\" id=\"21\" type=\"integer\" length=\"1\"/>\n</structure>\n</grammar>\n</rero>\n";

// Unticking "derived" makes the value shown the element's own and marks the
// window; an own value that equals the default stays the element's own in
// the saved file.
TEST_F(Derived, AnOwnValueEqualToTheDefaultIsKeptAndSaved)
{
    const std::vector<uint8> bytes = {0x1F, 0x20, 0x21, 0x22, 0x23};
    openText(DerivedDisplayAndRepeat);
    ModelChecker checker(model());
    window->select(at("D", "N"));
    auto *maxDerived = field<QCheckBox>(PropertyPanels::Repeat, "checkBoxMaxDerived");
    auto *max = field<QLineEdit>(PropertyPanels::Repeat, "lineEditRepeatMax");
    auto *displayDerived = field<QCheckBox>(PropertyPanels::Number, "checkBoxNumberDisplayDerived");
    auto *display = field<QComboBox>(PropertyPanels::Number, "comboBoxNumberDisplay");
    ASSERT_TRUE(maxDerived && max && displayDerived && display);
    ASSERT_TRUE(maxDerived->isChecked() && displayDerived->isChecked());
    const std::string inherited = shownMapping(bytes);
    EXPECT_NE(std::string::npos, inherited.find("N: 0x20")) << inherited;

    // Made own, each setting keeps the value the window shows: the element
    // maps as before, and the window is marked.
    for (QCheckBox *box : {maxDerived, displayDerived}) {
        SCOPED_TRACE(box->objectName().toStdString());
        window->document->resetModified();
        box->click();
        EXPECT_FALSE(box->isChecked());
        EXPECT_TRUE(window->document->isModified());
        EXPECT_EQ("2", max->text().toStdString());
        EXPECT_EQ(QStringLiteral("Hexadecimal"), display->currentText());
        EXPECT_EQ(inherited, shownMapping(bytes));
    }

    // The defaults chosen over the base's values.
    window->document->resetModified();
    display->setCurrentIndex(0);
    type(max, QStringLiteral("1"));
    QTest::keyClick(max, Qt::Key_Return);
    EXPECT_TRUE(window->document->isModified());
    const std::string own = shownMapping(bytes);
    EXPECT_NE(std::string::npos, own.find("N: 31")) << own;
    EXPECT_EQ(std::string::npos, own.find("N: 32")) << own;

    std::unique_ptr<Window> again = saveAndReopen(bytes);
    again->select(again->find("N", again->find("D")));
    EXPECT_FALSE(field<QCheckBox>(PropertyPanels::Number, "checkBoxNumberDisplayDerived", again.get())->isChecked());
    EXPECT_EQ(QStringLiteral("Decimal"),
              field<QComboBox>(PropertyPanels::Number, "comboBoxNumberDisplay", again.get())->currentText());
    EXPECT_FALSE(field<QCheckBox>(PropertyPanels::Repeat, "checkBoxMaxDerived", again.get())->isChecked());
    EXPECT_EQ(QStringLiteral("1"), field<QLineEdit>(PropertyPanels::Repeat, "lineEditRepeatMax", again.get())->text());
    EXPECT_EQ("", checker.report());
}

const char DerivedOverride[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n<grammar name=\"G\" start=\"id:2\">\n"
    "<structure name=\"B\" id=\"1\">\n"
    "<number name=\"N\" id=\"11\" type=\"integer\" length=\"1\"/>\n"
    "<number name=\"F\" id=\"12\" type=\"float\" length=\"8\"/>\n"
    "<number name=\"T\" id=\"13\" type=\"integer\" length=\"1\"/>\n</structure>\n"
    "<structure name=\"D\" id=\"2\" extends=\"id:1\">\n"
    "<number name=\"F\" id=\"22\" type=\"float\" length=\"8\" maxval=\"1000\"/>\n</structure>\n"
    "</grammar>\n</rero>\n";

// An element and the elements derived from it in derived structures share
// their name, since the grammar file links them by it: renaming either
// renames all, so the override stays linked in the window and in the file.
TEST_F(Derived, RenamingABaseElementOrItsOverrideKeepsTheLink)
{
    const std::vector<uint8> bytes = {7, 0x40, 0x04, 0, 0, 0, 0, 0, 0, 9, 10, 11};
    for (const char *renamed : {"B", "D"}) {
        SCOPED_TRACE(renamed);
        openText(DerivedOverride);
        ModelChecker checker(model());
        const std::string before = shownMapping(bytes);
        EXPECT_NE(std::string::npos, before.find("F: 2.5")) << before;
        const QStringList rows = Links::Rows(model());

        EXPECT_TRUE(model()->setData(at(renamed, "F"), QStringLiteral("G"), Qt::EditRole));
        QStringList expected = rows;
        expected.replaceInStrings(QRegularExpression(QStringLiteral("^(\\s+)F$")), QStringLiteral("\\1G"));
        EXPECT_EQ(expected.join("\n").toStdString(), Links::Rows(model()).join("\n").toStdString());
        EXPECT_TRUE(window->document->isModified());
        auto *derived = static_cast<GrammarTreeItem *>(model()->itemForIndex(at("D", "G")));
        ASSERT_NE(nullptr, derived);
        EXPECT_TRUE(derived->inherits());
        std::string renamedMapping = before;
        for (size_t at = 0; (at = renamedMapping.find("F: ", at)) != std::string::npos;) renamedMapping[at] = 'G';
        EXPECT_EQ(renamedMapping, shownMapping(bytes));

        std::unique_ptr<Window> again = saveAndReopen(bytes);
        auto *reread = static_cast<GrammarTreeItem *>(
            again->document->treeModel()->itemForIndex(again->find("G", again->find("D"))));
        ASSERT_NE(nullptr, reread);
        EXPECT_TRUE(reread->inherits());
        EXPECT_EQ("", checker.report());
    }
}

// A name that a derived structure holds already is refused for the family.
TEST_F(Derived, ARenameToANameADerivedStructureHoldsIsRefused)
{
    const QByteArray xml =
        QByteArray(DerivedOverride)
            .replace("maxval=\"1000\"/>\n", "maxval=\"1000\"/>\n<number name=\"X\" type=\"integer\" length=\"1\"/>\n");
    openText(xml.constData());
    ModelChecker checker(model());
    const QStringList withX = Links::Rows(model());
    model()->setData(at("B", "F"), QStringLiteral("X"), Qt::EditRole);
    EXPECT_EQ(withX.join("\n").toStdString(), Links::Rows(model()).join("\n").toStdString());
    EXPECT_FALSE(window->document->isModified());
    // The refusal says why, once, and the Name field keeps the old name,
    // whether the tree's editor or the Name field asked.
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_EQ(ScriptedAsker::Warning, asker.asked[0].kind);
    EXPECT_EQ("Rename", asker.asked[0].title.toStdString());
    EXPECT_TRUE(asker.asked[0].text.contains("'X'")) << asker.asked[0].text.toStdString();
    EXPECT_TRUE(asker.asked[0].text.contains("'F'")) << asker.asked[0].text.toStdString();
    window->select(at("D", "F"));
    QLineEdit *name = window->document->form()->lineEditName;
    type(name, QStringLiteral("X"));
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_EQ(2u, asker.asked.size());
    EXPECT_EQ("F", name->text().toStdString());
    EXPECT_EQ(withX.join("\n").toStdString(), Links::Rows(model()).join("\n").toStdString());
    EXPECT_FALSE(window->document->isModified());
    EXPECT_EQ("", checker.report());
}

// What a panel field shows: a list's entry, a field's text, a box's tick.
QString Shown(QWidget *widget)
{
    if (auto *list = qobject_cast<QComboBox *>(widget)) return list->currentText();
    if (auto *line = qobject_cast<QLineEdit *>(widget)) return line->text();
    if (auto *box = qobject_cast<QCheckBox *>(widget)) return box->isChecked() ? "ticked" : "unticked";
    if (auto *text = qobject_cast<QTextEdit *>(widget)) return text->toPlainText();
    return QStringLiteral("<no field>");
}

const char DerivedKinds[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n<grammar name=\"G\" start=\"id:2\">\n"
    "<structure name=\"B\" id=\"1\">\n"
    "<number name=\"N\" type=\"integer\" length=\"1\" display=\"hex\"/>\n"
    "<string name=\"S\" type=\"zero-terminated\"/>\n"
    "<binary name=\"Y\" length=\"3\" unused=\"yes\"/>\n"
    "<offset name=\"O\" length=\"1\" references=\"id:3\" display=\"octal\"/>\n</structure>\n"
    "<structure name=\"D\" id=\"2\" extends=\"id:1\" endian=\"little\">\n"
    "<number name=\"N\" length=\"2\" display=\"decimal\"/>\n"
    "<string name=\"S\" type=\"fixed-length\" length=\"2\"/>\n"
    "<binary name=\"Y\" length=\"1\"/>\n"
    "<offset name=\"O\" references=\"id:3\" display=\"hex\"/>\n</structure>\n"
    "<structure name=\"T\" id=\"3\">\n<binary name=\"t\" length=\"1\"/>\n</structure>\n"
    "</grammar>\n</rero>\n";

// Ticking "derived" shows the inherited value at once, and unticking it the
// element's own value; both mark the window.
TEST_F(Derived, TickingDerivedShowsTheInheritedValueAtOnceAndMarksTheWindow)
{
    struct Case {
        const char *element;
        PropertyPanels::Panel panel;
        const char *box, *field;
        const char *own, *inherited;
    };
    const Case cases[] = {
        {"N", PropertyPanels::Number, "checkBoxNumberLengthDerived", "comboBoxNumberLenSize", "2", "1"},
        {"N", PropertyPanels::Number, "checkBoxNumberDisplayDerived", "comboBoxNumberDisplay", "Decimal",
         "Hexadecimal"},
        {"S", PropertyPanels::String, "checkBoxStringTypeDerived", "comboBoxStringType", "Fixed length",
         "Zero terminated"},
        {"S", PropertyPanels::String, "checkBoxStringLengthDerived", "lineEditStringLength", "2", "0"},
        {"Y", PropertyPanels::Binary, "checkBoxBinaryLengthDerived", "comboBoxBinaryLength", "1", "3"},
        {"Y", PropertyPanels::Binary, "checkBoxBinaryUnusedDerived", "checkBoxBinaryUnused", "unticked", "ticked"},
        {"O", PropertyPanels::Offset, "checkBoxOffsetDisplayDerived", "comboBoxOffsetDisplay", "Hexadecimal",
         "Octal"},
        {nullptr, PropertyPanels::Structure, "checkBoxEndiannessDerived", "comboBoxEndianness", "Little", "Big"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.box);
        openText(DerivedKinds);
        ModelChecker checker(model());
        window->select(c.element ? at("D", c.element) : window->find("D"));
        auto *box = field<QCheckBox>(c.panel, c.box);
        QWidget *shown = field<QWidget>(c.panel, c.field);
        ASSERT_TRUE(box && shown);
        if (std::string(c.box) == "checkBoxBinaryUnusedDerived") {
            // The base's "yes" in effect until the element says otherwise.
            EXPECT_TRUE(box->isChecked());
            EXPECT_EQ(c.inherited, Shown(shown).toStdString());
            box->click();
            EXPECT_TRUE(shown->isEnabled());
            shown->setFocus();
            static_cast<QCheckBox *>(shown)->click();
            window->document->resetModified();
        }
        EXPECT_FALSE(box->isChecked());
        EXPECT_TRUE(box->isEnabled());
        EXPECT_EQ(c.own, Shown(shown).toStdString());
        box->click();
        EXPECT_TRUE(box->isChecked());
        EXPECT_EQ(c.inherited, Shown(shown).toStdString());
        EXPECT_FALSE(shown->isEnabled());
        EXPECT_TRUE(window->document->isModified());
        window->document->resetModified();
        // Unticked again, the element's own value is in effect once more; a
        // flag has no value apart from the one in effect, and keeps that.
        box->click();
        EXPECT_FALSE(box->isChecked());
        EXPECT_EQ(qobject_cast<QCheckBox *>(shown) ? c.inherited : c.own, Shown(shown).toStdString());
        EXPECT_TRUE(shown->isEnabled());
        EXPECT_TRUE(window->document->isModified());
        EXPECT_EQ("", checker.report());
    }
}

// An element added to a base shows at once in the structures derived from
// it, in the place a reopen shows it, and a deleted one goes from them; the
// rows a view keeps follow, and the saved file maps as the window shows.
TEST_F(Derived, AnElementAddedToOrDeletedFromABaseShowsAtOnceInItsDerivedStructures)
{
    const std::vector<uint8> bytes = {7, 0x40, 0x04, 0, 0, 0, 0, 0, 0, 9, 10, 11, 12, 13};
    openText(DerivedOverride);
    ModelChecker checker(model());
    const QPersistentModelIndex derivedT(at("D", "T"));
    auto *base = qobject_cast<StructureTreeItem *>(model()->itemForIndex(window->find("B")));
    ASSERT_NE(nullptr, base);
    const QModelIndex added = model()->addElement(base, 1, ELEMENT_BINARY, nullptr, nullptr);
    ASSERT_TRUE(added.isValid());
    const QString name = added.data().toString();
    auto rowsOf = [this](const char *structure) {
        QStringList names;
        const QModelIndex parent = window->find(structure);
        for (int row = 0; row < model()->rowCount(parent); row++) names << model()->index(row, 0, parent).data().toString();
        return names.join(",").toStdString();
    };
    const std::string withAdded = ("N," + name + ",F,T").toStdString();
    EXPECT_EQ(withAdded, rowsOf("B"));
    EXPECT_EQ(withAdded, rowsOf("D"));
    EXPECT_EQ(3, derivedT.row());
    EXPECT_EQ("T", derivedT.data().toString().toStdString());
    VisitAll(model());
    EXPECT_TRUE(window->document->isModified());
    std::unique_ptr<Window> again = saveAndReopen(bytes);

    // Deleted from the base, the element goes from the derived structure too.
    window->select(at("B", name.toUtf8().constData()));
    window->document->slotClickedDeleteElement();
    EXPECT_TRUE(asker.asked.empty()) << asker.asked[0].text.toStdString();
    EXPECT_EQ("N,F,T", rowsOf("B"));
    EXPECT_EQ("N,F,T", rowsOf("D"));
    EXPECT_EQ(2, derivedT.row());
    EXPECT_EQ("T", derivedT.data().toString().toStdString());
    again = saveAndReopen(bytes);
    EXPECT_EQ("", checker.report());
}

// D overrides B's nested structure with an unused gap and a string after
// the copy of x, and holds a nested structure of its own.
const char DerivedNestedFillers[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n<grammar name=\"G\" start=\"File\">\n"
    "<structure name=\"File\"><structref name=\"b\" structure=\"B\"/><structref name=\"d\" structure=\"D\"/>"
    "</structure>\n"
    "<structure name=\"D\" extends=\"B\"><structure name=\"In\"><binary name=\"gap\" length=\"2\" unused=\"yes\"/>"
    "<string name=\"s\" type=\"zero-terminated\"/></structure>"
    "<structure name=\"Own\"><binary name=\"gap\" length=\"2\" unused=\"yes\"/>"
    "<string name=\"s\" type=\"zero-terminated\"/><binary name=\"rest\" length=\"1\" unused=\"yes\"/></structure>"
    "</structure>\n"
    "<structure name=\"B\"><structure name=\"In\"><number name=\"x\" type=\"integer\" length=\"1\"/></structure>"
    "</structure>\n</grammar>\n</rero>\n";

// Deleting an element beside an unused filler merges the filler, which may
// take a second row along; the rows announced are the rows that go, inside a
// derived nested structure whose base was renamed too, and by the delete
// command as by a drag's removal.
TEST_F(Derived, RowsThatADeletionMergesAwayAreAnnouncedWithIt)
{
    const std::vector<uint8> bytes = {1, 0x61, 0, 2, 3, 4, 0x62, 0x63, 0, 5, 6, 7, 8, 9};
    struct Case {
        const char *what;
        const char *structure;
        bool dragged;  // removed as a move drag removes its source rows
        const char *rows;
    };
    const Case cases[] = {
        {"last, after an own filler", "InB", false, "x"},
        {"between two fillers", "Own", false, "gap"},
        {"last, after an own filler, dragged away", "InB", true, "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        openText(DerivedNestedFillers);
        ModelChecker checker(model());
        VisitAll(model());
        model()->setData(at("B", "In"), QStringLiteral("InB"), Qt::EditRole);
        ASSERT_TRUE(at("D", "InB").isValid()) << "the override follows the rename";
        const QModelIndex parent = at("D", c.structure);
        const QModelIndex string = window->find(QStringLiteral("s"), parent);
        ASSERT_TRUE(string.isValid());
        if (c.dragged) {
            model()->beginDrag();
            EXPECT_TRUE(model()->removeRows(string.row(), 1, parent));
            model()->finishDrop();
        } else {
            window->select(string);
            window->document->slotClickedDeleteElement();
            EXPECT_TRUE(asker.asked.empty()) << asker.asked[0].text.toStdString();
        }
        QStringList rows;
        const QModelIndex after = at("D", c.structure);
        for (int row = 0; row < model()->rowCount(after); row++) rows << model()->index(row, 0, after).data().toString();
        EXPECT_EQ(c.rows, rows.join(",").toStdString());
        VisitAll(model());
        EXPECT_EQ("", checker.report());
        saveAndReopen(bytes);
    }
}

// A derived structure written before its base: its copy of the base's 8-byte
// float, given a limit in the window, is saved with the length it shows.
TEST_F(Derived, AClearedLimitOfAnInheritedFloatKeepsItsLength)
{
    const char xml[] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n<grammar name=\"G\" start=\"id:2\">\n"
        "<structure name=\"D\" id=\"2\" extends=\"id:1\">\n"
        "<number name=\"E\" id=\"21\" type=\"integer\" length=\"1\"/>\n</structure>\n"
        "<structure name=\"B\" id=\"1\">\n<number name=\"F\" id=\"11\" type=\"float\" length=\"8\"/>\n"
        "<number name=\"T\" id=\"12\" type=\"integer\" length=\"1\"/>\n</structure>\n</grammar>\n</rero>\n";
    const std::vector<uint8> bytes = {0x40, 0x04, 0, 0, 0, 0, 0, 0, 9, 10, 11};
    openText(xml);
    ModelChecker checker(model());
    window->select(at("D", "F"));
    auto *minDerived = field<QCheckBox>(PropertyPanels::Number, "checkBoxNumberMinDerived");
    auto *minimum = field<QLineEdit>(PropertyPanels::Number, "lineEditNumberMinValue");
    auto *length = field<QComboBox>(PropertyPanels::Number, "comboBoxNumberLenSize");
    ASSERT_TRUE(minDerived && minimum && length);
    EXPECT_EQ(QStringLiteral("8"), length->currentText());
    // Unticked, the field is empty (no limit); typed, the limit is 1; cleared,
    // the empty text is no number and is refused: the field shows 1 again.
    minDerived->click();
    type(minimum, QStringLiteral("1"));
    QTest::keyClick(minimum, Qt::Key_Return);
    type(minimum, QString());
    QTest::keyClick(minimum, Qt::Key_Backspace);
    QTest::keyClick(minimum, Qt::Key_Return);
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_TRUE(asker.asked[0].text.contains("give a decimal number")) << asker.asked[0].text.toStdString();
    EXPECT_TRUE(window->document->isModified());
    EXPECT_NE(std::string::npos, shownMapping(bytes).find("F: 2.5")) << shownMapping(bytes);
    const QString shown = minimum->text();
    EXPECT_EQ(QStringLiteral("1"), shown);

    std::unique_ptr<Window> again = saveAndReopen(bytes);
    again->select(again->find("F", again->find("D")));
    EXPECT_EQ(QStringLiteral("8"),
              field<QComboBox>(PropertyPanels::Number, "comboBoxNumberLenSize", again.get())->currentText());
    EXPECT_FALSE(field<QCheckBox>(PropertyPanels::Number, "checkBoxNumberMinDerived", again.get())->isChecked());
    EXPECT_EQ(shown, field<QLineEdit>(PropertyPanels::Number, "lineEditNumberMinValue", again.get())->text());
    EXPECT_EQ("", checker.report());
}

// Lengths as words and as 0. A number takes no word: one read from a file
// maps as the number's smallest width, which the panel shows and a save
// writes; one typed into the panel is refused with a box that says why. A
// binary element takes "remaining", a string also "actual" unless it is of fixed
// length (it has no end of its own that would give it): the panel shows
// the word, the mapping uses it and the file keeps it.
TEST_F(Derived, ALengthIsShownMappedAndSavedAlikeAndAWordTheKindCannotTakeIsRefused)
{
    const char xml[] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n<grammar name=\"G\" start=\"id:1\">\n"
        "<structure name=\"S\" id=\"1\" endian=\"big\">\n"
        "<number name=\"F\" id=\"2\" type=\"float\" length=\"4\"/>\n"
        "<number name=\"R\" id=\"3\" type=\"float\" length=\"remaining\"/>\n"
        "<number name=\"Z\" id=\"4\" type=\"float\" length=\"0\"/>\n"
        "<number name=\"A\" id=\"5\" type=\"float\" length=\"actual\"/>\n"
        "<number name=\"I\" id=\"6\" type=\"integer\" length=\"remaining\"/>\n"
        "<string name=\"T\" id=\"7\" type=\"fixed-length\" length=\"2\"/>\n"
        "<binary name=\"Y\" id=\"8\" length=\"2\"/>\n"
        "<string name=\"P\" id=\"9\" type=\"pascal\" length=\"3\"/>\n</structure>\n"
        "<structure name=\"FD\" id=\"20\" extends=\"id:10\">\n<number name=\"Q\" id=\"21\" length=\"remaining\"/>\n"
        "</structure>\n<structure name=\"FB\" id=\"10\">\n<number name=\"Q\" id=\"11\" type=\"float\" length=\"4\"/>\n"
        "</structure>\n</grammar>\n</rero>\n";
    const std::vector<uint8> bytes = {0x40, 0x20, 0, 0, 0x3C, 0, 0x40, 0, 0x44, 0, 7,
                                      0x41, 0x42, 0x43, 0x44, 0x02, 0x45, 0x46};
    auto written = [&](const char *element, const char *structure = "S") {
        const QRegularExpression attribute(
            QStringLiteral("name=\"%1\".*?name=\"%2\"[^>]*length=\"([^\"]*)\"").arg(structure, element),
            QRegularExpression::DotMatchesEverythingOption);
        return attribute.match(QString::fromUtf8(ReadAll(path))).captured(1).toStdString();
    };
    struct Panel {
        PropertyPanels::Panel panel;
        const char *field;
    };
    const Panel number = {PropertyPanels::Number, "comboBoxNumberLenSize"};
    const Panel binary = {PropertyPanels::Binary, "comboBoxBinaryLength"};
    const Panel string = {PropertyPanels::String, "lineEditStringLength"};
    auto shownIn = [&](Window *in, const char *element, const Panel &panel, const char *structure = "S") {
        in->select(in->find(element, in->find(structure)));
        QWidget *widget = in->document->propertyPanels()->widgets(panel.panel)->get<QWidget>(panel.field);
        if (auto *list = qobject_cast<QComboBox *>(widget)) return list->currentText().toStdString();
        if (auto *line = qobject_cast<QLineEdit *>(widget)) return line->text().toStdString();
        return std::string("no field");
    };

    // Read from the file: the widths the mapping uses, shown and saved.
    {
        SCOPED_TRACE("read");
        openText(xml);
        for (const char *element : {"R", "Z", "A"}) EXPECT_EQ("2", shownIn(window.get(), element, number)) << element;
        EXPECT_EQ("1", shownIn(window.get(), "I", number));
        // An override of a float, with the word as its own length: it maps
        // as the float's smallest width, shown so here and after a reopen.
        // The file keeps the own length as the override holds it (1), which
        // a reading maps as that width again.
        EXPECT_EQ("2", shownIn(window.get(), "Q", number, "FD"));
        std::unique_ptr<Window> again = saveAndReopen(bytes);
        EXPECT_EQ("2", shownIn(again.get(), "Q", number, "FD"));
        for (const char *element : {"R", "Z", "A"}) {
            EXPECT_EQ("2", written(element)) << element;
            EXPECT_EQ("2", shownIn(again.get(), element, number)) << element;
        }
        EXPECT_EQ("1", written("I"));
    }

    struct Case {
        const char *element;
        Panel panel;
        const char *typed;
        bool refused;
        std::string shown;  // afterwards, and after a reopen
        std::string saved;  // the length attribute
        bool keys = false;  // typed key by key, each key written, or set at once
    };
    const Case cases[] = {
        {"F", number, "remaining", true, "4", "4"},
        {"F", number, "remaining", true, "4", "4", true},
        {"F", number, "actual", true, "4", "4"},
        {"I", number, "remaining", true, "1", "1"},
        // 0 is no width: refused once the typing ends, as a script's setLength refuses it.
        {"F", number, "0", true, "4", "4", true},
        {"Y", binary, "actual", true, "2", "2"},
        {"Y", binary, "remaining", false, "Remaining", "remaining"},
        {"T", string, "actual", true, "2", "2"},
        {"P", string, "actual", false, "actual", "actual"},
        {"T", string, "remaining", false, "remaining", "remaining"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.element) + " " + c.typed + (c.keys ? ", key by key" : ""));
        openText(xml);
        ModelChecker checker(model());
        asker.asked.clear();
        window->select(at("S", c.element));
        QWidget *widget = window->document->propertyPanels()->widgets(c.panel.panel)->get<QWidget>(c.panel.field);
        ASSERT_NE(nullptr, widget);
        if (auto *list = qobject_cast<QComboBox *>(widget); list && c.keys) {
            type(list->lineEdit(), QString::fromLatin1(c.typed));
            QTest::keyClick(list->lineEdit(), Qt::Key_Return);
        } else if (list) {
            list->setEditText(QString::fromLatin1(c.typed));
        } else {
            type(widget, QString::fromLatin1(c.typed));
            QTest::keyClick(widget, Qt::Key_Return);
        }
        if (c.refused) {
            ASSERT_EQ(1u, asker.asked.size());
            EXPECT_EQ("Length", asker.asked[0].title.toStdString());
            EXPECT_TRUE(asker.asked[0].text.contains(QString::fromLatin1(c.typed))) << asker.asked[0].text.toStdString();
            EXPECT_EQ(c.shown, qobject_cast<QComboBox *>(widget) ? qobject_cast<QComboBox *>(widget)->currentText().toStdString()
                                                                  : qobject_cast<QLineEdit *>(widget)->text().toStdString());
            // Typed key by key, the keys wrote texts of their own: the mark
            // goes once they pause.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !window->document->modifiedCheckPending(); }, 30000));
            EXPECT_FALSE(window->document->isModified());
        } else {
            EXPECT_TRUE(asker.asked.empty()) << asker.asked[0].text.toStdString();
        }
        window->select(at("S", "F") == at("S", c.element) ? at("S", "T") : at("S", "F"));
        EXPECT_EQ(c.shown, shownIn(window.get(), c.element, c.panel));
        std::unique_ptr<Window> again = saveAndReopen(bytes);
        EXPECT_EQ(c.saved, written(c.element));
        EXPECT_EQ(c.shown, shownIn(again.get(), c.element, c.panel));
        EXPECT_EQ("", checker.report());
    }
}

// An override that does not name its type shows and keeps its float limit.
TEST_F(Derived, APartialOverrideOfAFloatShowsAndSavesItsLimit)
{
    const char xml[] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n<grammar name=\"G\" start=\"id:2\">\n"
        "<structure name=\"B\" id=\"1\">\n<number name=\"F\" id=\"11\" type=\"float\" length=\"8\"/>\n"
        "<number name=\"T\" id=\"12\" type=\"integer\" length=\"1\"/>\n</structure>\n"
        "<structure name=\"D\" id=\"2\" extends=\"id:1\">\n"
        "<number name=\"F\" id=\"21\" minval=\"0.5\" mustmatch=\"yes\"/>\n</structure>\n</grammar>\n</rero>\n";
    openText(xml);
    window->select(at("D", "F"));
    auto *minimum = field<QLineEdit>(PropertyPanels::Number, "lineEditNumberMinValue");
    ASSERT_NE(nullptr, minimum);
    EXPECT_EQ(QStringLiteral("0.5"), minimum->text());
    // 0.25 is below the limit: the structure does not match; 2.5 passes.
    const std::vector<uint8> below = {0x3F, 0xD0, 0, 0, 0, 0, 0, 0, 9};
    const std::vector<uint8> above = {0x40, 0x04, 0, 0, 0, 0, 0, 0, 9};
    EXPECT_EQ(std::string::npos, shownMapping(below).find("F: ")) << shownMapping(below);
    EXPECT_NE(std::string::npos, shownMapping(above).find("F: 2.5")) << shownMapping(above);
    for (const std::vector<uint8> &bytes : {below, above}) {
        openText(xml);
        std::unique_ptr<Window> again = saveAndReopen(bytes);
        ModelChecker checker(again->document->treeModel());
        again->select(again->find("F", again->find("D")));
        EXPECT_EQ(QStringLiteral("0.5"),
                  field<QLineEdit>(PropertyPanels::Number, "lineEditNumberMinValue", again.get())->text());
        EXPECT_EQ("", checker.report());
    }
}

}  // namespace

// The start structure as the base of another one, chosen in the Structure
// panel and then taken back. Each choice changes element lists, so the
// window shows the start structure's row in the middle of it; the list of
// bases that row's panel offers follows the base once it is set, as a
// reopen shows it: none while every other structure derives from the start
// structure, all of them again afterwards.
TEST_F(Derived, TheBaseListFollowsABaseChosenForAnotherStructure)
{
    openText("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n<grammar name=\"G\" start=\"File\">\n"
             "<structure name=\"File\"><structref name=\"b\" structure=\"B\"/><structref name=\"d\" structure=\"D\"/>"
             "</structure>\n<structure name=\"B\"><number name=\"x\" type=\"integer\" length=\"1\"/></structure>\n"
             "<structure name=\"D\" extends=\"B\"><number name=\"y\" type=\"integer\" length=\"1\"/></structure>\n"
             "</grammar>\n</rero>\n");
    ModelChecker checker(model());
    const std::vector<uint8> bytes = {1, 2, 3, 4};
    auto extends = [&](Window *in) { return field<QComboBox>(PropertyPanels::Structure, "comboBoxExtends", in); };
    auto offered = [&](Window *in) {
        QComboBox *list = extends(in);
        QStringList entries;
        for (int entry = 0; entry < list->count(); entry++) entries << list->itemText(entry);
        return (entries.join(",") + (list->isEnabled() ? "" : " (disabled)")).toStdString();
    };
    struct Step {
        const char *base;     // chosen for B
        const char *offered;  // then by the start structure's panel
    };
    for (const Step &step : {Step{"File", "<none> (disabled)"}, Step{"<none>", "<none>,B,D"}}) {
        SCOPED_TRACE(std::string("B on ") + step.base);
        window->select(window->find("B"));
        QComboBox *list = extends(window.get());
        const int entry = list->findText(step.base);
        ASSERT_GE(entry, 0);
        list->setCurrentIndex(entry);
        Q_EMIT list->activated(entry);
        ASSERT_EQ("File", window->document->treeView()->currentIndex().data().toString().toStdString());
        EXPECT_EQ(step.offered, offered(window.get()));
        std::unique_ptr<Window> again = saveAndReopen(bytes);
        again->select(again->find("File"));
        EXPECT_EQ(step.offered, offered(again.get()));
    }
    EXPECT_EQ("", checker.report());
}

// ---------------------------------------------------------------- what a field keeps

namespace {

// A chain Base <- Mid <- Top. Base holds a nested Inner whose number Flag
// has the masks lo and hi, a count Size and a Body that Mid overrides, and
// Top overrides Mid's.
const char ChainWithMasks[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n<grammar name=\"Chain\" start=\"id:3\">\n"
    "<structure name=\"Base\" id=\"1\">\n"
    "<structure name=\"Inner\" id=\"10\">\n"
    "<number name=\"Flag\" id=\"11\" type=\"integer\" length=\"1\">\n"
    "<mask name=\"lo\" value=\"0x0F\"><fixedvalue name=\"low\" value=\"0x1\"/></mask>\n"
    "<mask name=\"hi\" value=\"0xF0\"><fixedvalue name=\"high\" value=\"0x10\"/></mask>\n"
    "</number>\n</structure>\n"
    "<number name=\"Size\" id=\"12\" type=\"integer\" length=\"1\"/>\n"
    "<binary name=\"Body\" id=\"13\" length=\"1\"/>\n</structure>\n"
    "<structure name=\"Mid\" id=\"2\" extends=\"id:1\">\n<binary name=\"Body\" id=\"21\" length=\"2\"/>\n</structure>\n"
    "<structure name=\"Top\" id=\"3\" extends=\"id:2\">\n<binary name=\"Body\" id=\"31\" length=\"3\"/>\n</structure>\n"
    "</grammar>\n</rero>\n";

// One element of each kind whose panel has a length field. The custom
// element lets code name results, so names in expressions are not judged.
const char ElementKinds[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n<grammar name=\"Kinds\" start=\"id:1\">\n"
    "<structure name=\"S\" id=\"1\">\n<number name=\"N\" id=\"2\" type=\"integer\" length=\"1\"/>\n"
    "<offset name=\"O\" id=\"3\" length=\"4\" references=\"id:1\" additional=\"1\"/>\n"
    "<string name=\"T\" id=\"4\" type=\"fixed-length\" length=\"2\"/>\n"
    "<custom name=\"C\" id=\"5\" length=\"2\"/>\n"
    "<string name=\"D\" id=\"6\" type=\"delimiter-terminated\" delimiter=\"3B\"/>\n"
    "<binary name=\"Y\" id=\"7\" length=\"2\">\n<fixedvalue name=\"magic\" value=\"0A0B\"/>\n</binary>\n"
    "</structure>\n</grammar>\n</rero>\n";

}  // namespace

// The window over the chain, saved once so that the file is what the writer
// writes of it; closing afterwards shows whether the window asks and what
// the file then holds.
struct Keeps : public Derived {
    ImmediateModifiedCheck immediate;
    QByteArray before;

    void openChain(const char *xml = ChainWithMasks)
    {
        openText(xml);
        window->document->slotMenuFileSave();
        ASSERT_FALSE(window->document->isModified());
        before = ReadAll(path);
        asker.asked.clear();
    }
    QModelIndex row(const QStringList &names)
    {
        QModelIndex index;
        for (const QString &name : names) index = window->find(name, index);
        return index;
    }
    bool settled()
    {
        return QTest::qWaitFor([&] { return !window->document->modifiedCheckPending(); }, 30000);
    }
    // Closes the window, answering a question with answer: whether it asked.
    bool closeAsked(QMessageBox::StandardButton answer)
    {
        asker.asked.clear();
        asker.buttons = {answer};
        EXPECT_TRUE(window->document->close());
        const bool asked = !asker.asked.empty();
        if (asked) {
            EXPECT_EQ("Save file?", asker.asked[0].title);
        }
        asker.buttons.clear();
        return asked;
    }
    // Closes the window answering Yes: with saved, it asks and the file then
    // holds saved; without, it asks nothing and the file is as it was.
    void expectClosedSaving(const char *saved)
    {
        EXPECT_EQ(saved != nullptr, closeAsked(QMessageBox::Yes));
        if (saved)
            EXPECT_TRUE(ReadAll(path).contains(saved)) << ReadAll(path).constData();
        else
            EXPECT_EQ(before, ReadAll(path));
    }
    // The masks table of the Number panel, its row of the mask name.
    QTableWidget *masks() { return field<QTableWidget>(PropertyPanels::Number, "tableWidgetNumberMasks"); }
    int maskRow(const QString &name)
    {
        for (int r = 0; r < masks()->rowCount(); r++)
            if (masks()->item(r, 0) && masks()->item(r, 0)->text() == name) return r;
        return -1;
    }
};

// Every kind of text field the panels hold, typed as the user types: what
// the file cannot hold, or what would map otherwise than the field shows, is
// refused with the engine's reason and the field shows what it keeps; the
// window stays unmodified and closes without a question. What the file
// holds is taken: the window asks on closing, and the saved file read again
// shows the same text.
TEST_F(Keeps, EveryFieldRefusesWhatTheFileCannotHoldOrSavesWhatItShows)
{
    struct Case {
        QStringList row;
        PropertyPanels::Panel panel;
        const char *field;
        const char *typed;
        const char *title;    // refused with a box of this title; null: taken
        const char *words;    // in the refusal, or in the saved file when taken
        const char *grammar = ChainWithMasks;
    };
    const QStringList inner{"Base", "Inner"}, size{"Base", "Size"}, body{"Base", "Body"};
    const QStringList offset{"S", "O"}, string{"S", "T"}, custom{"S", "C"}, delimited{"S", "D"};
    const PropertyPanels::Panel number = PropertyPanels::Number, binary = PropertyPanels::Binary;
    const Case cases[] = {
        {inner, PropertyPanels::Structure, "lineEditAlignment", "-1", "Alignment", "count of bytes"},
        {inner, PropertyPanels::Structure, "lineEditAlignment", "four", "Alignment", "no alignment"},
        {inner, PropertyPanels::Structure, "lineEditAlignment", "4", nullptr, "alignment=\"4\""},
        {inner, PropertyPanels::Structure, "comboBoxMax", "1/0", "Repeat count", "division by zero"},
        {inner, PropertyPanels::Structure, "comboBoxMin", "nosuch", "Repeat count", "names 'nosuch'"},
        {inner, PropertyPanels::Structure, "comboBoxMin", "((", "Repeat count", "does not parse"},
        {inner, PropertyPanels::Structure, "comboBoxMin", "Size", nullptr, "repeatmin=\"Size\""},
        {inner, PropertyPanels::Structure, "lineEditLength", "((", "Length", "does not parse"},
        {inner, PropertyPanels::Structure, "lineEditLength", "nosuch*2", "Length", "names 'nosuch'"},
        {inner, PropertyPanels::Structure, "lineEditLength", "Size*2", nullptr, "length=\"Size*2\""},
        {size, PropertyPanels::Repeat, "lineEditRepeatMin", "1/0", "Repeat count", "division by zero"},
        {size, PropertyPanels::Repeat, "lineEditRepeatMax", "nosuch", "Repeat count", "names 'nosuch'"},
        {size, PropertyPanels::Repeat, "lineEditRepeatMax", "((", "Repeat count", "does not parse"},
        {size, PropertyPanels::Repeat, "lineEditRepeatMax", "Flag+1", nullptr, "repeatmax=\"Flag+1\""},
        // Lengths typed key by key, each key written where the engine takes
        // it: the text the typing ends with is judged.
        {size, number, "comboBoxNumberLenSize", "((", "Length", "does not parse"},
        {size, number, "comboBoxNumberLenSize", "nosuch", "Length", "names 'nosuch'"},
        {size, number, "comboBoxNumberLenSize", "1/0", "Length", "division by zero"},
        {size, number, "comboBoxNumberLenSize", "4", nullptr, "length=\"4\""},
        {body, binary, "comboBoxBinaryLength", "((", "Length", "does not parse"},
        {body, binary, "comboBoxBinaryLength", "Size*nosuch", "Length", "names 'nosuch'"},
        {body, binary, "comboBoxBinaryLength", "Size*2", nullptr, "length=\"Size*2\""},
        {offset, PropertyPanels::Offset, "comboBoxOffsetLenSize", "((", "Length", "does not parse", ElementKinds},
        {offset, PropertyPanels::Offset, "comboBoxOffsetLenSize", "8", nullptr, "length=\"8\"", ElementKinds},
        {string, PropertyPanels::String, "lineEditStringLength", "1/0", "Length", "division by zero", ElementKinds},
        {string, PropertyPanels::String, "lineEditStringLength", "N+1", nullptr, "length=\"N+1\"", ElementKinds},
        {custom, PropertyPanels::Custom, "lineEditLength", "((", "Length", "does not parse", ElementKinds},
        {custom, PropertyPanels::Custom, "lineEditLength", "3", nullptr, "length=\"3\"", ElementKinds},
        // An offset's addition: the engine refuses what does not parse.
        {offset, PropertyPanels::Offset, "lineEditOffsetAdditional", "((", "Additional offset", "does not parse",
         ElementKinds},
        {offset, PropertyPanels::Offset, "lineEditOffsetAdditional", "N+2", nullptr, "additional=\"N+2\"",
         ElementKinds},
        // A delimiter is hexadecimal bytes.
        {delimited, PropertyPanels::String, "lineEditStringDelimiter", "zz", "Delimiter", "no delimiter",
         ElementKinds},
        {delimited, PropertyPanels::String, "lineEditStringDelimiter", "0d 0a", nullptr, "delimiter=\"0D0A\"",
         ElementKinds},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " of " + c.row.join('/').toStdString() + ": " + c.typed);
        openChain(c.grammar);
        ModelChecker checker(model());
        const QModelIndex at = row(c.row);
        ASSERT_TRUE(at.isValid());
        window->select(at);
        QWidget *widget = window->document->propertyPanels()->widgets(c.panel)->widget(c.field);
        ASSERT_NE(nullptr, widget);
        auto *list = qobject_cast<QComboBox *>(widget);
        QLineEdit *line = list ? list->lineEdit() : qobject_cast<QLineEdit *>(widget);
        ASSERT_NE(nullptr, line);
        const QString shown = line->text();
        type(line, c.typed);
        QTest::keyClick(line, Qt::Key_Return);
        window->document->treeView()->setFocus();
        ASSERT_TRUE(settled());
        if (c.title) {
            EXPECT_EQ(1u, asker.asked.size());
            for (const ScriptedAsker::Asked &a : asker.asked) {
                EXPECT_EQ(c.title, a.title);
                EXPECT_TRUE(a.text.contains(c.words)) << a.text.toStdString();
            }
            EXPECT_EQ(shown, line->text());
            EXPECT_FALSE(window->document->isModified());
            EXPECT_FALSE(closeAsked(QMessageBox::Yes));
            EXPECT_EQ(before, ReadAll(path));
        } else {
            EXPECT_TRUE(asker.asked.empty());
            const QString taken = line->text();
            EXPECT_TRUE(window->document->isModified());
            EXPECT_TRUE(closeAsked(QMessageBox::Yes));
            EXPECT_TRUE(ReadAll(path).contains(c.words)) << ReadAll(path).constData();
            // Read again, the field shows what it showed.
            Window again(OpenedWindow());
            ASSERT_TRUE(again.open(path));
            QModelIndex index;
            for (const QString &name : c.row) index = again.find(name, index);
            again.select(index);
            QWidget *reread = again.document->propertyPanels()->widgets(c.panel)->widget(c.field);
            auto *rereadList = qobject_cast<QComboBox *>(reread);
            EXPECT_EQ(taken, rereadList ? rereadList->currentText() : static_cast<QLineEdit *>(reread)->text());
        }
        EXPECT_EQ("", checker.report());
    }
}

// A mask's Value cell edited in the Masks table, as a double click opens
// it: bits the mask can hold are taken, shown as the table writes them,
// count as a change and are saved; a text that is no hexadecimal number is
// refused and the cell shows the bits kept.
TEST_F(Keeps, AMaskValueCellIsAnEditTheFileHoldsOrARefusal)
{
    struct Case {
        const char *mask, *typed;
        const char *refused;  // words of the refusal; null: taken
        const char *shown;    // the cell afterwards
        const char *saved;    // in the file after closing; null: the file unchanged
    };
    const Case cases[] = {
        {"hi", "0xf0f0", nullptr, "0xf0f0", "name=\"hi\" value=\"0xF0F0\""},
        {"hi", "3C", nullptr, "0x3c", "name=\"hi\" value=\"0x3C\""},
        {"lo", "zz", "no mask value", "0xf", nullptr},
        {"lo", "", "no mask value", "0xf", nullptr},
        {"lo", "0x1F0000000000000000", "no mask value", "0xf", nullptr},
        {"lo", "0xf", nullptr, "0xf", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mask) + ": '" + c.typed + "'");
        openChain();
        window->select(row({"Base", "Inner", "Flag"}));
        QTableWidget *table = masks();
        ASSERT_NE(nullptr, table);
        ModelChecker checker(table->model());
        const int r = maskRow(c.mask);
        ASSERT_GE(r, 0);
        const QRect cell = table->visualItemRect(table->item(r, 1));
        // A double click is a click and a second press: the view takes the
        // second only on the row the first one pressed.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        auto *editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
        ASSERT_NE(nullptr, editor);
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(editor, Qt::Key_Delete);
        QTest::keyClicks(editor, c.typed);
        // The view commits the text once the key is handled, and then lets the editor go.
        QPointer<QLineEdit> open(editor);
        QTest::keyClick(editor, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return open.isNull(); }, 30000));
        ASSERT_TRUE(settled());
        EXPECT_EQ(c.shown, masks()->item(maskRow(c.mask), 1)->text().toStdString());
        if (c.refused) {
            ASSERT_EQ(1u, asker.asked.size());
            EXPECT_EQ("Mask value", asker.asked[0].title);
            EXPECT_TRUE(asker.asked[0].text.contains(c.refused)) << asker.asked[0].text.toStdString();
        } else {
            EXPECT_TRUE(asker.asked.empty());
        }
        EXPECT_EQ(c.saved != nullptr, window->document->isModified());
        expectClosedSaving(c.saved);
        EXPECT_EQ("", checker.report());
    }
}

// A binary fixed value's Value cell: hexadecimal bytes are taken and shown
// as the table writes them; a text with other characters is refused and the
// cell shows the bytes kept.
TEST_F(Keeps, ABinaryFixedValueCellIsAnEditTheFileHoldsOrARefusal)
{
    struct Case {
        const char *typed;
        bool refused;
        const char *shown;  // the cell afterwards
        const char *saved;  // in the file after closing; null: the file unchanged
    };
    const Case cases[] = {
        {"zz", true, "0A0B", nullptr},
        {"1z2", true, "0A0B", nullptr},
        {"ff 01", false, "FF01", "value=\"FF01\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        openChain(ElementKinds);
        window->select(row({"S", "Y"}));
        QTableWidget *table = field<QTableWidget>(PropertyPanels::Binary, "tableWidgetBinaryFixedValues");
        ASSERT_NE(nullptr, table);
        ASSERT_EQ(1, table->rowCount());
        ModelChecker checker(table->model());
        const QRect cell = table->visualItemRect(table->item(0, 1));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        auto *editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
        ASSERT_NE(nullptr, editor);
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(editor, c.typed);
        QPointer<QLineEdit> open(editor);
        QTest::keyClick(editor, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return open.isNull(); }, 30000));
        ASSERT_TRUE(settled());
        EXPECT_EQ(c.shown, table->item(0, 1)->text().toStdString());
        if (c.refused) {
            ASSERT_EQ(1u, asker.asked.size());
            EXPECT_EQ("Fixed value", asker.asked[0].title);
            EXPECT_TRUE(asker.asked[0].text.contains("no binary value")) << asker.asked[0].text.toStdString();
        } else {
            EXPECT_TRUE(asker.asked.empty());
        }
        expectClosedSaving(c.saved);
        EXPECT_EQ("", checker.report());
    }
}

// Delete on an override drops what it holds of its own: the element is its
// base element's again, as a reading of the saved file shows it. A plain
// copy, which holds nothing of its own, stays refused.
TEST_F(Keeps, DeletingAnOverrideInheritsTheElementAgain)
{
    openChain();
    ModelChecker checker(model());
    auto length = [&] { return field<QComboBox>(PropertyPanels::Binary, "comboBoxBinaryLength"); };
    window->select(row({"Top", "Body"}));
    ASSERT_NE(nullptr, length());
    EXPECT_EQ("3", length()->currentText().toStdString());
    window->document->form()->actionDeleteElement->trigger();
    for (const ScriptedAsker::Asked &a : asker.asked) ADD_FAILURE() << a.text.toStdString();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(window->document->isModified());
    const QModelIndex body = row({"Top", "Body"});
    ASSERT_TRUE(body.isValid());
    window->select(body);
    auto *item = dynamic_cast<ElementTreeItem *>(model()->itemForIndex(body));
    ASSERT_NE(nullptr, item);
    EXPECT_TRUE(item->inherits());
    EXPECT_EQ("2", length()->currentText().toStdString());
    EXPECT_TRUE(field<QCheckBox>(PropertyPanels::Binary, "checkBoxBinaryLengthDerived")->isChecked());
    const std::vector<uint8> bytes = {0x0F, 2, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    std::unique_ptr<Window> again = saveAndReopen(bytes);
    const QByteArray saved = ReadAll(path);
    EXPECT_FALSE(saved.contains("id=\"31\"")) << saved.constData();
    // Top maps Mid's Body of 2 bytes.
    EXPECT_NE(std::string::npos, MapText(again->document->grammar(), bytes).find("Body")) << saved.constData();

    // A plain copy holds nothing of its own to drop.
    asker.asked.clear();
    window->select(row({"Top", "Size"}));
    window->document->form()->actionDeleteElement->trigger();
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_TRUE(asker.asked[0].text.contains("it comes from 'Mid.Size'")) << asker.asked[0].text.toStdString();
    EXPECT_EQ("", checker.report());
}

// Delete on Mid's Body, an override of Base's that Top has a copy of, or
// overrides in turn: Mid's Body is Base's again, and Top's follows it through
// the chain, keeping only what it holds of its own, in the window and in a
// reading of the saved file alike.
TEST_F(Keeps, DeletingAnOverrideWithCopiesInheritsItThroughTheChain)
{
    static const QByteArray topCopies =
        QByteArray(ChainWithMasks).replace("<binary name=\"Body\" id=\"31\" length=\"3\"/>\n", "");
    struct Case {
        const char *name, *grammar;
        const char *topBefore, *topAfter;  // the length of Top's Body
    };
    const Case cases[] = {
        {"Top copies Mid's Body", topCopies.constData(), "2", "1"},
        {"Top overrides Mid's Body", ChainWithMasks, "3", "3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        openChain(c.grammar);
        ModelChecker checker(model());
        auto length = [&](Window *in) {
            return field<QComboBox>(PropertyPanels::Binary, "comboBoxBinaryLength", in)->currentText().toStdString();
        };
        auto shown = [&](Window *in, const char *structure) {
            in->select(in->find("Body", in->find(structure)));
            return length(in);
        };
        EXPECT_EQ(c.topBefore, shown(window.get(), "Top"));
        EXPECT_EQ("2", shown(window.get(), "Mid"));
        window->document->form()->actionDeleteElement->trigger();
        for (const ScriptedAsker::Asked &a : asker.asked) ADD_FAILURE() << a.text.toStdString();
        ASSERT_TRUE(settled());
        EXPECT_TRUE(window->document->isModified());
        EXPECT_EQ("1", shown(window.get(), "Mid"));
        EXPECT_TRUE(field<QCheckBox>(PropertyPanels::Binary, "checkBoxBinaryLengthDerived")->isChecked());
        EXPECT_EQ(c.topAfter, shown(window.get(), "Top"));
        const std::vector<uint8> bytes = {0x0F, 2, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
        std::unique_ptr<Window> again = saveAndReopen(bytes);
        EXPECT_FALSE(ReadAll(path).contains("id=\"21\"")) << ReadAll(path).constData();
        EXPECT_EQ("1", shown(again.get(), "Mid"));
        EXPECT_EQ(c.topAfter, shown(again.get(), "Top"));
        EXPECT_EQ("", checker.report());
    }
}

// A structure added and left as it is joins the file: the window is marked
// and closing asks.
TEST_F(Keeps, AnAddedStructureMarksTheWindowSoThatClosingAsks)
{
    openChain();
    window->document->form()->actionAddStructure->trigger();
    QWidget *editor = QApplication::focusWidget();
    ASSERT_NE(nullptr, editor);
    QTest::keyClick(editor, Qt::Key_Escape);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(window->document->isModified());
    EXPECT_TRUE(closeAsked(QMessageBox::Yes));
    EXPECT_TRUE(ReadAll(path).contains("name=\"&lt;structure&gt;\"")) << ReadAll(path).constData();
}

// ---------------------------------------------------------------- every field, every input

namespace {

// One element of each kind with a text field or a cell, in a grammar whose
// expressions are judged by name (no element that makes results by code).
const char EveryField[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n<grammar name=\"Fields\" start=\"id:1\">\n"
    "<structure name=\"S\" id=\"1\">\n"
    "<structure name=\"Inner\" id=\"2\">\n"
    "<number name=\"Flag\" id=\"3\" type=\"integer\" length=\"1\">\n"
    "<mask name=\"lo\" value=\"0x0F\"><fixedvalue name=\"low\" value=\"0x1\"/></mask>\n</number>\n</structure>\n"
    "<number name=\"N\" id=\"4\" type=\"integer\" length=\"1\" minval=\"1\" maxval=\"9\">\n"
    "<fixedvalue name=\"one\" value=\"1\"/>\n</number>\n"
    "<offset name=\"O\" id=\"5\" length=\"4\" references=\"id:1\" additional=\"1\"/>\n"
    "<string name=\"T\" id=\"6\" type=\"fixed-length\" length=\"2\"/>\n"
    "<string name=\"D\" id=\"7\" type=\"delimiter-terminated\" delimiter=\"3B\"/>\n"
    "<binary name=\"Y\" id=\"8\" length=\"2\">\n<fixedvalue name=\"magic\" value=\"0A0B\"/>\n</binary>\n"
    "</structure>\n</grammar>\n</rero>\n";

// A string with a fixed value.
const char StringFixed[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n<grammar name=\"Texts\" start=\"id:1\">\n"
    "<structure name=\"S\" id=\"1\">\n<string name=\"T\" id=\"2\" type=\"fixed-length\" length=\"2\">\n"
    "<fixedvalue name=\"yes\" value=\"OK\"/>\n</string>\n</structure>\n</grammar>\n</rero>\n";

// A script element with a source of its own.
const char ScriptSource[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n<grammar name=\"Coded\" start=\"id:1\">\n"
    "<structure name=\"S\" id=\"1\">\n<scriptelement name=\"E\" id=\"2\">\n<script name=\"E\" type=\"Generic\">\n"
    "<source language=\"Lua\">x = 1</source>\n</script>\n</scriptelement>\n</structure>\n</grammar>\n</rero>\n";

// The kinds whose results code makes: any name may be one, so no name is judged.
const char CodedFields[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n<grammar name=\"Coded\" start=\"id:1\">\n"
    "<structure name=\"S\" id=\"1\">\n<custom name=\"C\" id=\"2\" length=\"2\"/>\n"
    "<grammarref name=\"R\" id=\"3\" filename=\"x.grammar\" uti=\"x.y\" fileextension=\"x\"/>\n"
    "</structure>\n</grammar>\n</rero>\n";

// An asker whose boxes take the focus while they show, as a modal box does,
// and give it back when they close.
struct FocusTakingAsker : public ScriptedAsker {
    QMessageBox::StandardButton message(Kind kind, QWidget *parent, const QString &title, const QString &text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton fallback) override
    {
        QPointer<QWidget> had = QApplication::focusWidget();
        if (had) had->clearFocus();
        const QMessageBox::StandardButton answer =
            ScriptedAsker::message(kind, parent, title, text, buttons, fallback);
        if (had) had->setFocus();
        return answer;
    }
};

}  // namespace

// Every row of the window's table of text fields (FieldCommits), each tried
// on a row of a fixture that shows it, with the inputs below.
struct EveryFieldTyped : public Keeps {
    struct Field {
        const char *label;
        const char *grammar;
        QStringList row;
        PropertyPanels::Panel panel;  // PanelCount: the window's own form
        const char *widget;           // a line edit, an editable list or a table
        int column = -1;              // a table's cell in row 0 and this column
        const char *tag = nullptr;    // the file's place of the setting: tag with name="owner", then attribute
        const char *owner = nullptr;
        const char *attribute = nullptr;
        const char *good = nullptr;   // a value the field takes as typed
        const char *child = nullptr;  // a text box's: the tag whose text the file holds
    };
    // Where a row of the table is tried: the fixture, the tree row, the tag
    // and name that hold its attribute in the file, and a value it takes.
    // No grammar: the widget is hidden wherever it is, so no user types into it.
    struct Where {
        int place;
        const char *widget;
        int column;
        const char *label;
        const char *grammar;
        QStringList row;
        const char *tag, *owner, *good;
        const char *child = nullptr;  // a text box's: the tag whose text the file holds; the owner then has no attribute
        const char *attribute = nullptr;  // the mask dialog's: the attribute of the tag that keeps the setting
    };
    static std::vector<Where> Places()
    {
        const int form = FieldCommit::WindowForm;
        const PropertyPanels::Panel st = PropertyPanels::Structure, rp = PropertyPanels::Repeat,
                                    nb = PropertyPanels::Number, of = PropertyPanels::Offset,
                                    sg = PropertyPanels::String, bn = PropertyPanels::Binary,
                                    cu = PropertyPanels::Custom, gr = PropertyPanels::GrammarRef,
                                    sc = PropertyPanels::Script;
        const int md = FieldCommit::MaskDialog;
        const QStringList inner{"S", "Inner"}, n{"S", "N"}, flag{"S", "Inner", "Flag"}, o{"S", "O"}, t{"S", "T"},
            d{"S", "D"}, y{"S", "Y"}, c{"S", "C"}, r{"S", "R"}, e{"S", "E"};
        return {
            {form, "lineEditName", -1, "structure name", EveryField, inner, "structure", nullptr, "Outer"},
            {form, "lineEditName", -1, "element name", EveryField, n, "number", nullptr, "M"},
            {form, "textEditDescription", -1, "structure description", EveryField, inner, "structure", "Inner",
             "About it", "description"},
            {form, "textEditDescription", -1, "element description", EveryField, n, "number", "N", "About it",
             "description"},
            {sc, "textEditScriptDescription", -1, "script source", ScriptSource, e, "scriptelement", "E", "y = 2",
             "source"},
            {rp, "lineEditRepeatMin", -1, "element repeat min", EveryField, n, "number", "N", "2"},
            {rp, "lineEditRepeatMax", -1, "element repeat max", EveryField, n, "number", "N", "3"},
            {st, "lineEditLength", -1, "structure length", EveryField, inner, "structure", "Inner", "3"},
            {st, "lineEditAlignment", -1, "structure alignment", EveryField, inner, "structure", "Inner", "4"},
            {st, "comboBoxMin", -1, "structure repeat min", EveryField, inner, "structure", "Inner", "2"},
            {st, "comboBoxMax", -1, "structure repeat max", EveryField, inner, "structure", "Inner", "3"},
            {st, "lineEditValue", -1, "structure value", EveryField, inner, "structure", "Inner", "Flag"},
            {bn, "comboBoxBinaryLength", -1, "binary length", EveryField, y, "binary", "Y", "3"},
            {bn, "tableWidgetBinaryFixedValues", 0, "binary fixed value name", EveryField, y, "fixedvalue", nullptr,
             "magic2"},
            {bn, "tableWidgetBinaryFixedValues", 1, "binary fixed value", EveryField, y, "fixedvalue", "magic",
             "0C0D"},
            {cu, "lineEditLength", -1, "custom length", CodedFields, c, "custom", "C", "3"},
            {gr, "lineEditGrammarRefFileName", -1, "grammar file name", CodedFields, r, "grammarref", "R",
             "y.grammar"},
            {gr, "lineEditGrammarRefUTI", -1, "grammar UTI", CodedFields, r, "grammarref", "R", "y.z"},
            {gr, "lineEditGrammarRefExtension", -1, "grammar extension", CodedFields, r, "grammarref", "R", "yz"},
            {nb, "comboBoxNumberLenSize", -1, "number length", EveryField, n, "number", "N", "2"},
            {nb, "lineEditNumberMinValue", -1, "number min", EveryField, n, "number", "N", "2"},
            {nb, "lineEditNumberMaxValue", -1, "number max", EveryField, n, "number", "N", "8"},
            {nb, "lineEditNumberValue", -1, "number value (hidden)", nullptr, {}, nullptr, nullptr, nullptr},
            {nb, "tableWidgetNumberFixedValues", 0, "number fixed value name", EveryField, n, "fixedvalue", nullptr,
             "uno"},
            {nb, "tableWidgetNumberFixedValues", 1, "number fixed value", EveryField, n, "fixedvalue", "one", "5"},
            {nb, "tableWidgetNumberMasks", 0, "mask name", EveryField, flag, "mask", nullptr, "low4"},
            // The file writes the bits in its own form ("0x3C"): a reopen shows them.
            {nb, "tableWidgetNumberMasks", 1, "mask value", EveryField, flag, nullptr, nullptr, "0x3c"},
            {of, "comboBoxOffsetLenSize", -1, "offset length", EveryField, o, "offset", "O", "2"},
            {of, "lineEditOffsetAdditional", -1, "offset additional", EveryField, o, "offset", "O", "6"},
            {of, "lineEditValue", -1, "offset value (hidden)", nullptr, {}, nullptr, nullptr, nullptr},
            {sg, "lineEditStringLength", -1, "string length", EveryField, t, "string", "T", "3"},
            {sg, "lineEditStringDelimiter", -1, "string delimiter", EveryField, d, "string", "D", "0D0A"},
            {sg, "tableWidgetStringFixed", 0, "string fixed value name", StringFixed, t, "fixedvalue", nullptr,
             "yes2"},
            {sg, "tableWidgetStringFixed", 1, "string fixed value", StringFixed, t, "fixedvalue", "yes", "NO"},
            // The mask dialog, opened on Flag's mask lo: its fields apply on OK.
            {md, "nameLineEdit", -1, "mask dialog name", EveryField, flag, "mask", nullptr, "low4", nullptr, "name"},
            {md, "hexLineEdit", -1, "mask dialog hex", EveryField, flag, "mask", "lo", "3C", nullptr, "value"},
            {md, "binaryLineEdit", -1, "mask dialog binary", EveryField, flag, "mask", "lo", "00111100", nullptr,
             "value"},
            {md, "tableWidget", 0, "mask dialog value name", EveryField, flag, "fixedvalue", nullptr, "low2", nullptr,
             "name"},
            {md, "tableWidget", 1, "mask dialog value", EveryField, flag, "fixedvalue", "low", "0x3", nullptr,
             "value"},
        };
    }
    static bool InMaskDialog(const Field &f) { return int(f.panel) == FieldCommit::MaskDialog; }
    // The mask dialog's fields and its table's columns, as its form has
    // them, each where it is tried.
    static std::vector<Field> MaskDialogFields()
    {
        FixedValuesDialog form(nullptr);
        auto *table = form.findChild<QTableWidget *>();
        std::vector<std::pair<QByteArray, int>> widgets;
        for (QLineEdit *line : form.findChildren<QLineEdit *>())
            if (!table || !table->isAncestorOf(line)) widgets.emplace_back(line->objectName().toLatin1(), -1);
        for (int column = 0; table && column < table->columnCount(); column++)
            widgets.emplace_back(table->objectName().toLatin1(), column);
        std::vector<Field> fields;
        const std::vector<Where> places = Places();
        for (const auto &widget : widgets) {
            auto at = std::find_if(places.begin(), places.end(), [&](const Where &w) {
                return w.place == FieldCommit::MaskDialog && w.column == widget.second && widget.first == w.widget;
            });
            if (at == places.end()) {
                ADD_FAILURE() << "no place to try the mask dialog's " << widget.first.constData() << " ("
                              << widget.second << ")";
                continue;
            }
            fields.push_back({at->label, at->grammar, at->row, PropertyPanels::Panel(at->place), at->widget, at->column,
                              at->tag, at->owner, at->attribute, at->good, nullptr});
        }
        return fields;
    }
    // The table's rows of the panels and the window's form, each where it
    // is tried; a row without a place fails.
    static std::vector<Field> Fields()
    {
        std::vector<Field> fields;
        const std::vector<Where> places = Places();
        for (const FieldCommit &commit : FieldCommits()) {
            if (commit.place == FieldCommit::InfoDialog) continue;  // the dialog's own test
            if (commit.place == FieldCommit::MaskDialog) continue;  // listed from the dialog's form below
            bool placed = false;
            for (const Where &at : places) {
                if (at.place != commit.place || at.column != commit.column || strcmp(at.widget, commit.widget) != 0)
                    continue;
                placed = true;
                if (!at.grammar) continue;
                fields.push_back({at.label, at.grammar, at.row, PropertyPanels::Panel(at.place), at.widget, at.column,
                                  at.tag, at.owner,
                                  (commit.column >= 0 && !at.tag) || at.child ? nullptr : commit.setting, at.good,
                                  at.child});
            }
            EXPECT_TRUE(placed) << "no place to try " << commit.widget << " (" << commit.column << ")";
        }
        for (const Field &f : MaskDialogFields()) fields.push_back(f);
        return fields;
    }

    FocusTakingAsker focusAsker;  // installed after the fixture's asker: the one in use

    QWidget *widgetIn(Window *in, const Field &f)
    {
        // The Grammar Info dialog has fields of the same names: the form's own.
        if (f.panel == PropertyPanels::PanelCount && QLatin1String(f.widget) == QLatin1String("textEditDescription"))
            return in->document->form()->textEditDescription;
        if (f.panel == PropertyPanels::PanelCount) return in->document->findChild<QWidget *>(f.widget);
        if (InMaskDialog(f)) return in->document->fixedValuesDialog()->findChild<QWidget *>(f.widget);
        return field<QWidget>(f.panel, f.widget, in);
    }
    // Opens the mask dialog on the first mask of the number shown, as a
    // double click on its name does.
    bool openMaskDialog(Window *in)
    {
        auto *masks = field<QTableWidget>(PropertyPanels::Number, "tableWidgetNumberMasks", in);
        if (!masks || masks->rowCount() == 0) return false;
        masks->setCurrentCell(0, 0);
        in->document->slotNumberMasksCellDoubleClicked(0, 0);
        FixedValuesDialog *dialog = in->document->fixedValuesDialog();
        if (!QTest::qWaitFor([&] { return dialog->isVisible(); }, 30000)) return false;
        QApplication::setActiveWindow(dialog);
        return QTest::qWaitForWindowActive(dialog);
    }
    // Ends an edit in the mask dialog with its OK; a dialog still open
    // after it (its OK refused a text) is cancelled.
    void endMaskDialog()
    {
        FixedValuesDialog *dialog = window->document->fixedValuesDialog();
        auto *buttons = dialog->findChild<QDialogButtonBox *>();
        ASSERT_NE(nullptr, buttons);
        if (dialog->isVisible()) QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
        if (dialog->isVisible()) QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->isVisible(); }, 30000));
    }
    // The bits of a binary field as hexadecimal digits.
    static QString BinaryAsHex(QString text)
    {
        bool read = false;
        const qulonglong bits = text.remove(' ').toULongLong(&read, 2);
        return read ? QString::number(bits, 16) : text;
    }
    bool selectIn(Window *in, const QStringList &names)
    {
        QModelIndex index;
        for (const QString &name : names) index = in->find(name, index);
        if (index.isValid()) in->select(index);
        return index.isValid();
    }
    // What the field or cell shows.
    QString shownIn(Window *in, const Field &f)
    {
        QWidget *widget = widgetIn(in, f);
        if (auto *table = qobject_cast<QTableWidget *>(widget))
            return table->item(0, f.column) ? table->item(0, f.column)->text() : QStringLiteral("<no cell>");
        return Shown(widget);
    }
    // Types text as the user does, pasting what no key gives, and ends the
    // typing with Return and the focus going to the tree.
    void typeInto(const Field &f, const QString &text)
    {
        QWidget *widget = widgetIn(window.get(), f);
        ASSERT_NE(nullptr, widget);
        QLineEdit *line = nullptr;
        QPointer<QLineEdit> cellEditor;
        if (auto *box = qobject_cast<QTextEdit *>(widget)) {
            // A text box's typing ends when the focus leaves it (Return is a
            // line of its text). The script's source takes every keystroke:
            // the text replaces the selection, a pasted one at once.
            box->setFocus();
            QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
            if (text.isEmpty()) QTest::keyClick(box, Qt::Key_Delete);
            bool printable = true;
            for (QChar ch : text) printable = printable && ch.isPrint();
            if (printable) {
                QTest::keyClicks(box, text);
            } else {
                QApplication::clipboard()->setText(text);
                QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
            }
            window->document->treeView()->setFocus();
            return;
        }
        if (auto *table = qobject_cast<QTableWidget *>(widget)) {
            ASSERT_NE(nullptr, table->item(0, f.column));
            table->setFocus();
            table->setCurrentCell(0, f.column);
            table->editItem(table->item(0, f.column));
            line = qobject_cast<QLineEdit *>(QApplication::focusWidget());
            cellEditor = line;
        } else if (auto *list = qobject_cast<QComboBox *>(widget)) {
            line = list->lineEdit();
        } else {
            line = qobject_cast<QLineEdit *>(widget);
        }
        ASSERT_NE(nullptr, line);
        line->setFocus();
        QTest::keyClick(line, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(line, Qt::Key_Delete);
        bool printable = true;
        for (QChar ch : text) printable = printable && ch.isPrint();
        if (printable) {
            QTest::keyClicks(line, text);
        } else {
            QApplication::clipboard()->setText(text);
            QTest::keyClick(line, Qt::Key_V, Qt::ControlModifier);
        }
        // The mask dialog's fields end with its OK; its cells, as the
        // panels' do, with Return.
        if (!InMaskDialog(f) || cellEditor) QTest::keyClick(line, Qt::Key_Return);
        if (cellEditor) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return cellEditor.isNull(); }, 30000));
        }
        if (InMaskDialog(f)) endMaskDialog();
        window->document->treeView()->setFocus();
    }
    // The attribute's text in the saved file; null where the file holds none.
    static QString Attribute(const QByteArray &file, const Field &f)
    {
        const QString xml = QString::fromUtf8(file);
        const QString owner = QRegularExpression::escape(QString::fromLatin1(f.owner));
        const QRegularExpression tag(QStringLiteral("<%1 name=\"%2\"[^>]*>").arg(QLatin1String(f.tag), owner));
        const QRegularExpressionMatch found = tag.match(xml);
        if (!found.hasMatch()) return QString();
        const QRegularExpressionMatch value =
            QRegularExpression(QStringLiteral(" %1=\"([^\"]*)\"").arg(QLatin1String(f.attribute))).match(found.captured());
        if (!value.hasMatch()) return QString();
        QString text = value.captured(1);
        text.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"").replace("&amp;", "&");
        return text;
    }
    // A text as its setting reads it: blanks, case, a "0x" and leading zeros
    // of digits make no difference.
    static QString Folded(QString text)
    {
        text = text.remove(QRegularExpression("\\s")).toLower();
        if (text == QLatin1String("unlimited")) return QStringLiteral("-1");  // a repeat count's list entry
        if (text.startsWith("0x")) text = text.mid(2);
        while (text.size() > 1 && text.startsWith('0') && text[1].isLetterOrNumber()) text = text.mid(1);
        return text;
    }
    static std::string Visible(const QString &text)
    {
        std::string out;
        for (QChar c : text) out += c.isPrint() ? QString(c).toStdString() : QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QChar('0')).toStdString();
        return out;
    }

    // Why the case breaks the rule; empty when it keeps it.
    std::string judge(const Field &f, const QString &typed)
    {
        openChain(f.grammar);
        ModelChecker checker(model());
        if (!selectIn(window.get(), f.row)) return "row not found";
        if (InMaskDialog(f) && !openMaskDialog(window.get())) return "mask dialog not opened";
        const QString kept = shownIn(window.get(), f);
        focusAsker.asked.clear();
        typeInto(f, typed);
        if (::testing::Test::HasFatalFailure()) return "could not type";
        if (!settled()) return "never settled";
        const int boxes = int(focusAsker.asked.size());
        const QString shown = shownIn(window.get(), f);
        const bool modified = window->document->isModified();
        window->document->slotMenuFileSave();
        const QByteArray saved = ReadAll(path);
        std::string why;
        auto fail = [&](const QString &text) { why += Visible(text) + "; "; };
        if (!checker.report().empty()) fail("model: " + QString::fromStdString(checker.report()));
        if (boxes > 0) {
            if (boxes != 1) fail(QStringLiteral("%1 boxes").arg(boxes));
            if (saved != before) fail(QString::fromStdString("refused, yet saved " + FirstChangedLine(before, saved)));
            if (modified) fail("refused, yet marked");
            if (shown != kept) fail("refused, shows '" + shown + "' where it kept '" + kept + "'");
            return why;
        }
        if (modified != (saved != before)) fail(modified ? "marked, saves the same" : "unmarked, saves otherwise");
        if (saved == before) {
            if (shown != kept) fail("took nothing, shows '" + shown + "' for '" + kept + "'");
            return why;
        }
        if (Folded(shown) != Folded(typed)) fail("typed '" + typed + "', shows '" + shown + "'");
        if (f.attribute && QLatin1String(f.attribute) == QLatin1String("name")) {
            // Named as shown: the file holds a tag of that name.
            Field named = f;
            const QByteArray name = shown.toUtf8();
            named.owner = name.constData();
            if (Attribute(saved, named) != shown) fail("shows '" + shown + "', the file holds no such name");
        } else if (f.attribute) {
            const QString attribute = Attribute(saved, f);
            const QString bits = QLatin1String(f.widget) == QLatin1String("binaryLineEdit") ? BinaryAsHex(shown) : shown;
            if (Folded(attribute) != Folded(bits)) fail("shows '" + shown + "', the file holds '" + attribute + "'");
        } else if (f.child && !shown.isEmpty()) {
            // A text box's text is the text of a tag inside the owner's.
            QString escaped = shown;
            escaped.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;");
            if (!QString::fromUtf8(saved).contains(">" + escaped + "</" + QLatin1String(f.child) + ">"))
                fail("shows '" + shown + "', the file holds no such " + QLatin1String(f.child));
        }
        Window again(OpenedWindow());
        if (!again.open(path)) {
            fail("the save does not read back");
            return why;
        }
        QStringList row = f.row;
        if (QLatin1String(f.widget) == QLatin1String("lineEditName")) row.last() = shown;
        if (!selectIn(&again, row)) {
            fail("no row after the reopen");
            return why;
        }
        if (InMaskDialog(f) && !openMaskDialog(&again)) {
            fail("no mask dialog after the reopen");
            return why;
        }
        const QString reopened = shownIn(&again, f);
        if (reopened != shown) fail("shows '" + shown + "', a reopen '" + reopened + "'");
        return why;
    }
};

// Every field and cell that takes typed text, each given the same inputs:
// refused with one box, the file and the mark as they were and the field
// showing what it kept; or taken as typed, the window marked exactly when
// the save changes, the file holding what the field shows and a reopen
// showing it again.
TEST_F(EveryFieldTyped, TakesWhatTheFileKeepsAsTypedOrRefusesOnce)
{
    const QStringList inputs{QString(), "abc", "zz", "-1", "((", "1/0", "nosuch", "99999999999999999999", "",
                             QStringLiteral("a\x01" "b")};
    std::map<std::string, int> failing;
    int total = 0, cases = 0;
    for (const Field &f : Fields()) {
        failing[f.label] = 0;
        // The mask dialog's fields commit through the table's rows too.
        if (InMaskDialog(f)) {
            EXPECT_NE(nullptr, FieldCommitFor(FieldCommit::MaskDialog, f.widget, f.column)) << f.label << ": no row";
        }
        for (int i = 0; i < inputs.size(); i++) {
            const QString typed = i == 0 ? QString::fromLatin1(f.good) : inputs[i];
            SCOPED_TRACE(std::string(f.label) + " <- '" + Visible(typed) + "'");
            const std::string why = judge(f, typed);
            cases++;
            if (why.empty()) continue;
            failing[f.label]++;
            total++;
            ADD_FAILURE() << f.label << " <- '" << Visible(typed) << "': " << why;
        }
    }
    std::string summary;
    for (const auto &entry : failing) summary += entry.first + ": " + std::to_string(entry.second) + "\n";
    std::printf("failing %d of %d cases\n%s", total, cases, summary.c_str());
}

// An offset whose file names no display maps in hexadecimal (the file
// writes none for it): its panel shows that display, and a display chosen
// there is the one the save writes and a reopen shows.
TEST_F(EveryFieldTyped, AnOffsetShowsTheDisplayItsResultsUse)
{
    struct Case {
        const char *chosen;  // null: none chosen
        const char *saved;   // the attribute the save then holds; null: none
    };
    const Case cases[] = {{nullptr, nullptr}, {"Decimal", "display=\"decimal\""}, {"Octal", "display=\"octal\""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chosen ? c.chosen : "none");
        openChain(EveryField);
        ASSERT_FALSE(before.contains("display="));
        ASSERT_TRUE(selectIn(window.get(), {"S", "O"}));
        auto *display = field<QComboBox>(PropertyPanels::Offset, "comboBoxOffsetDisplay");
        ASSERT_NE(nullptr, display);
        EXPECT_EQ("Hexadecimal", display->currentText());
        if (c.chosen) display->setCurrentIndex(display->findText(c.chosen));
        ASSERT_TRUE(settled());
        window->document->slotMenuFileSave();
        const QByteArray saved = ReadAll(path);
        if (c.saved)
            EXPECT_TRUE(saved.contains(c.saved)) << saved.constData();
        else
            EXPECT_EQ(before, saved);
        Window again(OpenedWindow());
        ASSERT_TRUE(again.open(path));
        ASSERT_TRUE(selectIn(&again, {"S", "O"}));
        EXPECT_EQ(c.chosen ? c.chosen : "Hexadecimal",
                  field<QComboBox>(PropertyPanels::Offset, "comboBoxOffsetDisplay", &again)->currentText());
    }
}
