// The document controller through real file and grammar windows: opening by
// ending, activation of an open file, the Window and Open Recent menus,
// geometry and state kept in the recent files, closing all with a window
// that refuses, grammar routing and suggestion, dropped and downloaded files.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <QAction>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "ByteloupePreferences.h"
#include "GrammarDocument.h"
#include "ScriptRunWatch.h"
#include "documentcontroller.h"
#include "downloadmanager.h"
#include "https_test_server.h"
#include "qt_test_support.h"
#include "referencedocument.h"
#include "scripted_asker.h"
#include "testdocument.h"
#include "ui_ReferenceDocument.h"

namespace {

// Fills a minimal grammar in which one structure holds one single-byte integer. Both arguments go
// into XML attributes without escaping, so they must be free of quotes, angle brackets and
// ampersands. The extension may be a comma-separated list, as in "jpg, jpeg".
QByteArray GrammarText(const char *name, const char *extension)
{
    return QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="%1" start="Main" fileextension="%2">
        <structure name="Main"><number name="n" type="integer" length="1"/></structure>
    </grammar>
</rero>
)").arg(name, extension).toUtf8();
}

// Runs the deletions that closed windows asked for, so they announce their end.
void DeleteClosedWindows()
{
    // The null receiver covers every object. A test body runs outside an event loop, so without
    // this call a closed window would stay queued for deletion, and checks on the controller's
    // lists or its closing signals would come too early.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Gives each test its own controller and two temporary folders, one for the controller's data and
// one for the files to open, so recent files and window counts start from nothing. Googletest
// builds a new fixture object for every test.
class ControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        controller.reset(new DocumentController(data.path()));
        // The current services are a raw pointer to this controller. A test that replaces the
        // controller must set it again, as the geometry test does.
        DocumentServices::setCurrent(controller.get());
    }
    // Closes what the test left open while the controller is still alive, runs the pending
    // deletions, and only then destroys the controller. The order matters because closing windows
    // report to the controller.
    void TearDown() override
    {
        for (ByteloupeDocument *window : openWindows()) {
            // A modified window asks whether to save when it closes. Dropping the mark first lets
            // teardown finish without a question that no test has scripted.
            window->resetModified();
            window->close();
        }
        DeleteClosedWindows();
        controller.reset();
        // The factory and the grammar hooks are static and outlive the fixture. Tests fill them
        // with lambdas that capture locals by reference, so they must be emptied before the next
        // test can reach them.
        DocumentController::diffDocumentFactory = nullptr;
        DocumentController::fileWindowGrammar = DocumentController::FileWindowGrammar();
    }
    // Returns a list of its own, with comparison windows first, then grammar windows, then file
    // windows. Callers can therefore close windows while looping over it, even as the controller's
    // lists shrink.
    QList<ByteloupeDocument *> openWindows()
    {
        QList<ByteloupeDocument *> windows = controller->diffDocuments();
        for (GrammarDocument *window : controller->grammarDocuments()) windows << window;
        for (ReferenceDocument *window : controller->fileDocuments()) windows << window;
        return windows;
    }
    // Writes a file into the test's folder and returns its canonical path, the spelling that the
    // tests compare with filePath() and with recent file entries. The path is resolved after the
    // file is opened for writing, since canonicalFilePath() is empty for a file that does not
    // exist. The data is flushed at the latest when the local QFile goes out of scope on return.
    QString file(const QString &name, const QByteArray &content = "\x01\x02\x03\x04")
    {
        const QString path = files.filePath(name);
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
        return QFileInfo(path).canonicalFilePath();
    }

    // Stands in for the user: a test puts the answers into buttons and reads the questions and
    // messages shown back from asked. Declared first, it is destroyed last, after the controller
    // and the folders.
    ScriptedAsker asker;
    QTemporaryDir data, files;
    std::unique_ptr<DocumentController> controller;
};

TEST_F(ControllerTest, TheEndingChoosesTheWindowKind)
{
    int diffsMade = 0;
    // Counts its calls, so the test can tell that both openings of the .bsdiff file came through
    // the factory and that the upper-case ending did not.
    DocumentController::diffDocumentFactory = [&] {
        diffsMade++;
        return new TestDocument;
    };
    struct Case {
        const char *name;
        QByteArray content;
        // className() names the nearest class with a meta object of its own, which is why the
        // factory's TestDocument is expected under its base class name.
        const char *kind;  // class name of the window
    };
    const Case cases[] = {
        {"a.grammar", GrammarText("A", "a"), "GrammarDocument"},
        {"bgrammar", GrammarText("B", "b"), "GrammarDocument"},  // no dot needed
        {"data.bin", "\x00\x01", "ReferenceDocument"},
        {"patch.BSDIFF", "BSDIFF40", "ReferenceDocument"},  // the ending keeps case
        {"patch.bsdiff", "BSDIFF40", "ByteloupeDocument"},  // the test window kind made by the factory
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ByteloupeDocument *window = controller->openFile(file(c.name, c.content), false);
        ASSERT_NE(nullptr, window);
        EXPECT_STREQ(c.kind, window->metaObject()->className());
        // The stored path must be the canonical one, even if the temporary folder itself is
        // reached through a symbolic link.
        EXPECT_EQ(QFileInfo(files.filePath(c.name)).canonicalFilePath(), window->filePath());
        EXPECT_TRUE(window->isVisible());
    }
    EXPECT_EQ(5, controller->documentCount());
    EXPECT_EQ(1, controller->diffDocuments().size());
    // Comparison windows are not searched: the same patch opens twice.
    EXPECT_NE(nullptr, controller->openFile(files.filePath("patch.bsdiff"), false));
    EXPECT_EQ(2, controller->diffDocuments().size());
    // Six openings have been made by now, but of five different paths. The repeated patch adds a
    // window and a factory call, yet no further recent file entry, hence the five below.
    EXPECT_EQ(2, diffsMade);
    // Every opened file went to the front of the recent files.
    EXPECT_EQ(5, controller->recentFiles()->entries().size());
}

// openFile() returns null both for a failure and for a file that is already open, so the test also
// needs the unchanged window count and the window's visibility to tell activation from failure.
TEST_F(ControllerTest, AnOpenFileUnderAnotherSpellingIsActivatedNotOpenedAgain)
{
    const QString path = file("data.bin");
    ASSERT_TRUE(QFile::link(path, files.filePath("link.bin")));
    ByteloupeDocument *window = controller->openFile(path, false);
    ASSERT_NE(nullptr, window);
    // Hidden on purpose: if the window is visible at the end, one of the later openFile() calls
    // must have shown it again.
    window->hide();
    const QString relative = QDir::current().relativeFilePath(path);
    // The same file as its canonical path, relative to the working directory, through a symbolic
    // link, and with a redundant "/./" inside. Comparing plain strings would miss the last three.
    for (const QString &spelling : {path, relative, files.filePath("link.bin"), files.path() + "/./data.bin"}) {
        SCOPED_TRACE(spelling.toStdString());
        EXPECT_EQ(nullptr, controller->openFile(spelling, false));
        EXPECT_EQ(1, controller->documentCount());
    }
    EXPECT_TRUE(window->isVisible());  // brought to the front
}

TEST_F(ControllerTest, FilesThatCannotBeOpenedGiveNoWindow)
{
    const QString missing = files.filePath("missing.bin");
    // An unfinished start tag, so the XML reader fails and can name a line in its message.
    const QString broken = file("broken.grammar", "<rero");
    EXPECT_EQ(nullptr, controller->openFile(missing, false));
    EXPECT_FALSE(controller->failureShown());
    // Starts the record afresh, so the count of one below belongs to the broken grammar alone.
    asker.asked.clear();
    EXPECT_EQ(nullptr, controller->openFile(broken, false));
    // The refused grammar says why, once, in the reader's words.
    EXPECT_TRUE(controller->failureShown());
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_EQ("Error opening file", asker.asked[0].title.toStdString());
    EXPECT_TRUE(asker.asked[0].text.startsWith("File '" + broken + "' can't be opened:\nLine "))
        << asker.asked[0].text.toStdString();
    // No comparison windows without a factory.
    EXPECT_EQ(nullptr, controller->openFile(file("p.bsdiff"), false));
    EXPECT_EQ(0, controller->documentCount());
    EXPECT_EQ(nullptr, controller->openGrammarDocument(missing));
}

// Unlike openFile(), openGrammarDocument() hands back the window of a grammar that is already
// open. Null here means that no grammar window came of the path, although a file window may have
// been opened on the way.
TEST_F(ControllerTest, OpenGrammarDocumentFindsOrOpensAndRefusesDataFiles)
{
    const QString grammarPath = file("g.grammar", GrammarText("G", "g"));
    GrammarDocument *opened = controller->openGrammarDocument(grammarPath);
    ASSERT_NE(nullptr, opened);
    EXPECT_EQ(opened, controller->openGrammarDocument(grammarPath));
    EXPECT_EQ(1, controller->documentCount());
    // A data file opens as a file window and gives no grammar window.
    EXPECT_EQ(nullptr, controller->openGrammarDocument(file("d.bin")));
    EXPECT_EQ(1, controller->fileDocuments().size());
}

// The windows are created in the reverse of the expected menu order, comparison, file, then
// grammar, so the menu cannot pass by simply keeping the order of creation.
TEST_F(ControllerTest, WindowMenuListsGrammarsFilesThenComparisonsAndActivates)
{
    DocumentController::diffDocumentFactory = [] { return new TestDocument; };
    ByteloupeDocument *diff = controller->newDiffDocumentWindow();
    ReferenceDocument *fileWindow = controller->newFileDocumentWindow();
    GrammarDocument *grammarWindow = controller->newGrammarDocument("png");
    EXPECT_TRUE(fileWindow->form()->actionInsert_mode->isChecked());
    const QList<QAction *> actions = controller->windowMenuActions(fileWindow);
    ASSERT_EQ(3, actions.size());
    // A QPointer turns null when its object is deleted, which lets the last check see that the old
    // action is gone. The plain pointers in the actions list must not be used after the second
    // menu has been filled.
    QPointer<QAction> old = actions[0];
    EXPECT_EQ(grammarWindow->displayName(), actions[0]->text());
    EXPECT_EQ(fileWindow->displayName(), actions[1]->text());
    EXPECT_EQ(diff->displayName(), actions[2]->text());
    EXPECT_FALSE(actions[0]->isChecked());
    EXPECT_TRUE(actions[1]->isCheckable() && actions[1]->isChecked());
    grammarWindow->hide();
    actions[0]->trigger();
    EXPECT_TRUE(grammarWindow->isVisible());

    // The window's own Window menu is filled from the controller.
    QMenu *menu = fileWindow->findChild<QMenu *>("menuWindow");
    ASSERT_NE(nullptr, menu);
    // Emits the menu's own signal by name, which fills the menu as opening it would, without
    // popping it up and blocking the test.
    QMetaObject::invokeMethod(menu, "aboutToShow");
    QStringList texts;
    for (QAction *action : menu->actions()) texts << action->text();
    EXPECT_TRUE(texts.contains(grammarWindow->displayName()));
    // The second menu replaced the first one's actions.
    EXPECT_TRUE(old.isNull());
}

TEST_F(ControllerTest, OpenRecentMenuOpensAndClears)
{
    QMenu menu;
    controller->fillRecentFilesMenu(&menu);
    ASSERT_EQ(1, menu.actions().size());
    EXPECT_EQ("no recent files", menu.actions()[0]->text());
    EXPECT_FALSE(menu.actions()[0]->isEnabled());

    const QString first = file("first.bin"), second = file("second.bin");
    controller->openFile(first, false);
    controller->openFile(second, false);
    for (ByteloupeDocument *window : openWindows()) window->close();
    DeleteClosedWindows();
    ASSERT_EQ(0, controller->documentCount());

    // Fills the same menu again. The exact list below shows that the disabled placeholder was
    // removed and that the file opened last comes first.
    controller->fillRecentFilesMenu(&menu);
    QStringList texts;
    for (QAction *action : menu.actions()) texts << (action->isSeparator() ? "-" : action->text());
    EXPECT_EQ(QStringList({second, first, "-", "Clear"}), texts);
    // Index 1 is the older file, "first.bin". Both windows were closed before, so the trigger must
    // open a new window rather than activate one.
    menu.actions()[1]->trigger();
    ASSERT_EQ(1, controller->fileDocuments().size());
    EXPECT_EQ(first, controller->fileDocuments()[0]->filePath());

    controller->fillRecentFilesMenu(&menu);
    // The last action is "Clear". It empties the entries but leaves the recent files file in
    // place, as the two checks show.
    menu.actions().last()->trigger();
    EXPECT_TRUE(controller->recentFiles()->entries().isEmpty());
    EXPECT_TRUE(controller->recentFilesFileExists());
}

TEST_F(ControllerTest, GeometryAndStateComeBackWithTheFile)
{
    const QString path = file("data.bin");
    ByteloupeDocument *window = controller->openFile(path, false);
    ASSERT_NE(nullptr, window);
    window->setGeometry(40, 50, 700, 420);
    // Geometry and state are read before closing, because the window is deleted by
    // DeleteClosedWindows() and can't be asked afterwards. The stored bytes must equal these
    // exactly.
    const QByteArray geometry = window->saveGeometry();
    const QByteArray state = window->saveState(0);
    window->close();
    DeleteClosedWindows();
    EXPECT_EQ(geometry, controller->recentFiles()->geometry(path));
    EXPECT_EQ(state, controller->recentFiles()->state(path));

    // A new controller reads them back from RecentFiles.txt.
    controller.reset(new DocumentController(data.path()));
    // reset() has just deleted the controller that the current services pointed to, so the new one
    // has to be registered before any window is opened.
    DocumentServices::setCurrent(controller.get());
    window = controller->openFile(path, false);
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(QSize(700, 420), window->size());
}

TEST_F(ControllerTest, WindowsOpenInsideTheScreen)
{
    // The available geometry leaves out areas such as panels and docks, and frameGeometry()
    // includes the title bar, so the checks below are stricter than comparing the bare window with
    // the whole screen.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // A new window whose form is taller than the screen is made to fit.
    ByteloupeDocument *fresh = controller->newFileDocumentWindow();
    EXPECT_TRUE(available.contains(fresh->frameGeometry()))
        << fresh->frameGeometry().y() << "+" << fresh->frameGeometry().height() << " in " << available.height();
    // A remembered place that runs past the bottom edge is moved up.
    const QString path = file("data.bin");
    ByteloupeDocument *window = controller->openFile(path, false);
    ASSERT_NE(nullptr, window);
    // Places the window so that its lower half is off the screen. With an available bottom of 767,
    // the top is at 567 and the last row at 566 + 400 = 966, which is 199 rows too low. Reopening
    // must change the vertical position and leave the width, height and left edge alone.
    window->setGeometry(40, available.bottom() - 200, 300, 400);
    window->close();
    DeleteClosedWindows();
    window = controller->openFile(path, false);
    ASSERT_NE(nullptr, window);
    EXPECT_TRUE(available.contains(window->frameGeometry()))
        << window->frameGeometry().y() << "+" << window->frameGeometry().height() << " in " << available.height();
    EXPECT_EQ(QSize(300, 400), window->size());
    EXPECT_EQ(40, window->geometry().x());  // only moved up
}

// A refusal ends the closing of grammar windows, so the unmodified one behind it stays open too,
// but the file window is still closed. closeAllDocuments() then returns false and the end of all
// documents is not announced.
TEST_F(ControllerTest, CloseAllStopsAtTheRefusingWindowOfItsKindOnly)
{
    const QString refusingPath = file("r.grammar", GrammarText("R", "r"));
    GrammarDocument *refusing = controller->openGrammarDocument(refusingPath);
    GrammarDocument *after = controller->openGrammarDocument(file("s.grammar", GrammarText("S", "s")));
    const QString dataPath = file("data.bin");
    controller->openFile(dataPath, false);
    ASSERT_EQ(3, controller->documentCount());
    refusing->setModified();
    QSignalSpy allClosed(controller.get(), &DocumentController::sigAllDocumentsClosed);

    asker.buttons = {QMessageBox::Cancel};
    EXPECT_FALSE(controller->closeAllDocuments());
    // The closed file window leaves the controller's list with its deletion, so the deletions must
    // run before the lists are compared.
    DeleteClosedWindows();
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_EQ("Save file?", asker.asked[0].title);
    EXPECT_EQ(QList<GrammarDocument *>({refusing, after}), controller->grammarDocuments());
    EXPECT_TRUE(controller->fileDocuments().isEmpty());
    EXPECT_EQ(0, allClosed.count());
    // The window is gone, but its recent file entry still carries the open mark after a close-all.
    // The same holds for the grammar at the end of the test.
    EXPECT_TRUE(controller->recentFiles()->find(dataPath)->open);

    // Throwing the changes away closes the rest; the end is announced once.
    asker.buttons = {QMessageBox::No};
    EXPECT_TRUE(controller->closeAllDocuments());
    DeleteClosedWindows();
    EXPECT_EQ(0, controller->documentCount());
    EXPECT_EQ(1, allClosed.count());
    EXPECT_TRUE(controller->recentFiles()->find(refusingPath)->open);
}

TEST_F(ControllerTest, GrammarWindowsAnnounceOpeningAndClosing)
{
    QSignalSpy opened(controller.get(), &DocumentController::sigGrammarOpened);
    QSignalSpy closed(controller.get(), &DocumentController::sigGrammarClosed);
    int refills = 0;
    DocumentController::fileWindowGrammar.refreshGrammarCombo = [&](ReferenceDocument *) { refills++; };
    controller->openFile(file("data.bin"), false);
    GrammarDocument *window = controller->openGrammarDocument(file("g.grammar", GrammarText("G", "g")));
    ASSERT_EQ(1, opened.count());
    // Read while the window exists. After the close the handle is only compared as a value with
    // the one in the signal, not used.
    HGRAMMAR grammar = window->grammar();
    EXPECT_EQ(grammar, opened[0][0].value<HGRAMMAR>());
    window->close();
    DeleteClosedWindows();
    ASSERT_EQ(1, closed.count());
    EXPECT_EQ(grammar, closed[0][0].value<HGRAMMAR>());
    // The count runs over both the opening and the closing of the grammar, so the two together may
    // cause just one refill.
    EXPECT_EQ(1, refills);  // the one file window refilled its grammar list
}

// Both grammars have the same name and extension, so only the handle can tell which files use
// which. The third file has no entry in the map, and value() then yields a null handle that must
// match neither grammar.
TEST_F(ControllerTest, AChangedGrammarParsesAgainOnlyTheFilesUsingThatGrammar)
{
    GrammarDocument *first = controller->openGrammarDocument(file("one.grammar", GrammarText("Same", "x")));
    GrammarDocument *second = controller->openGrammarDocument(file("two.grammar", GrammarText("Same", "x")));
    ReferenceDocument *usesFirst = qobject_cast<ReferenceDocument *>(controller->openFile(file("a.x"), false));
    ReferenceDocument *usesSecond = qobject_cast<ReferenceDocument *>(controller->openFile(file("b.x"), false));
    ReferenceDocument *none = qobject_cast<ReferenceDocument *>(controller->openFile(file("c.x"), false));
    ASSERT_TRUE(first && second && usesFirst && usesSecond && none);
    QMap<ReferenceDocument *, HGRAMMAR> applied{{usesFirst, first->grammar()}, {usesSecond, second->grammar()}};
    QList<ReferenceDocument *> told;
    DocumentController::fileWindowGrammar.grammar = [&](ReferenceDocument *w) { return applied.value(w); };
    DocumentController::fileWindowGrammar.grammarModified = [&](ReferenceDocument *w) { told << w; };
    QSignalSpy routed(controller.get(), &DocumentController::sigApplicationDelegate);

    // The grammar window sends its change through its application requests.
    Q_EMIT first->sigApplicationDelegate(
        QSharedPointer<DocumentDelegate>::create(DocumentDelegate::GrammarChanged, first));
    EXPECT_EQ(QList<ReferenceDocument *>{usesFirst}, told);
    // The controller deals with GrammarChanged itself and does not pass it on, whereas the rename
    // below has to reach the application's signal.
    EXPECT_EQ(0, routed.count());
    // A rename goes on to the application.
    Q_EMIT first->sigApplicationDelegate(
        QSharedPointer<DocumentDelegate>::create(DocumentDelegate::GrammarRenamed, first));
    EXPECT_EQ(1, routed.count());
}

// A grammar change announced while a window script runs parses the files
// again only once the script has ended (here: stopped from its stop window).
TEST_F(ControllerTest, AGrammarChangeDuringAWindowScriptParsesAfterIt)
{
    GrammarDocument *grammarWindow = controller->openGrammarDocument(file("one.grammar", GrammarText("One", "x")));
    auto *user = qobject_cast<ReferenceDocument *>(controller->openFile(file("a.x"), false));
    ASSERT_TRUE(grammarWindow && user);
    DocumentController::fileWindowGrammar.grammar = [&](ReferenceDocument *w) {
        return w == user ? grammarWindow->grammar() : nullptr;
    };
    QList<ReferenceDocument *> told;
    DocumentController::fileWindowGrammar.grammarModified = [&](ReferenceDocument *w) { told << w; };

    HSCRIPT script = nullptr;
    HSTRING source = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptCreate(&script));
    // The loop has no end of its own, so the script runs until it is stopped. That gives the timer
    // a sure chance to act in the middle of the run.
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&source, nullptr, "while true do end"));
    ASSERT_EQ(RC_SUCCESS, ScriptSetSource(script, source));
    ASSERT_EQ(RC_SUCCESS, ScriptSetLanguage(script, SCRIPT_ENGINE_LUA));
    ASSERT_EQ(RC_SUCCESS, ScriptSetType(script, SCRIPT_TYPE_GENERIC));
    StringDestroy(source);
    QAction entry(nullptr);
    // The action carries the script handle as a void pointer in its data, and its triggered signal
    // is connected to the window's script slot. The script must therefore stay alive until
    // trigger() has returned, and is destroyed after that.
    entry.setData(QVariant::fromValue(static_cast<void *>(script)));
    QObject::connect(&entry, &QAction::triggered, user, &ByteloupeDocument::slotExecuteScript);

    // Stays at -1 until the timer has found the stop window. This keeps the timer from announcing
    // the change twice, and the final check for 0 also fails if the stop window was not seen at
    // all.
    int toldMeanwhile = -1;
    QTimer watch;
    watch.setInterval(20);
    // Runs from events processed while entry.trigger() is still on the stack. The number of files
    // told is stored before Escape is sent, so it shows what happened during the script and not
    // after it.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QDialog *stop = ScriptRunWatch::stopWindow();
        if (!stop || toldMeanwhile >= 0) return;
        Q_EMIT grammarWindow->sigApplicationDelegate(
            QSharedPointer<DocumentDelegate>::create(DocumentDelegate::GrammarChanged, grammarWindow));
        toldMeanwhile = told.size();
        QTest::keyClick(stop, Qt::Key_Escape);
    });
    watch.start();
    {
        // The inner braces end the watchdog's life as soon as trigger() returns, so it guards the
        // script run and not the waiting that follows.
        Watchdog watchdog("the window script was not stopped", 60);
        entry.trigger();
    }
    watch.stop();
    ScriptDestroy(script);
    EXPECT_EQ(0, toldMeanwhile);
    // The parse is put off until the script is over and may need further events, so the test
    // processes them for up to ten seconds. The list must hold the file exactly once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return told == QList<ReferenceDocument *>{user}; }, 10000));
}

TEST_F(ControllerTest, AnOpenGrammarListingTheExtensionIsOfferedForANewFile)
{
    // "photo.jpeg" matches the second item of the list, so the list must be split at the comma and
    // the space after it ignored.
    GrammarDocument *grammarWindow = controller->openGrammarDocument(file("p.grammar", GrammarText("P", "jpg, jpeg")));
    ASSERT_NE(nullptr, grammarWindow);
    QList<HGRAMMAR> set;
    DocumentController::fileWindowGrammar.setGrammar = [&](ReferenceDocument *, HGRAMMAR g) { set << g; };
    ByteloupePreferences::instance()->setSuggestGrammars(true);
    // Applying without asking has to be off, or the question that this test answers would not
    // appear.
    ByteloupePreferences::instance()->setApplyGrammarsWithoutAsking(false);

    asker.buttons = {QMessageBox::Yes};
    ASSERT_NE(nullptr, controller->openFile(file("photo.jpeg"), true));
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_EQ("Apply grammar?", asker.asked[0].title);
    EXPECT_EQ("Apply opened grammar?", asker.asked[0].text);
    EXPECT_EQ(QList<HGRAMMAR>{grammarWindow->grammar()}, set);

    // Without suggestion asked for, nothing is offered.
    asker.asked.clear();
    controller->openFile(file("other.jpeg"), false);
    EXPECT_TRUE(asker.asked.empty());
}

// sigOpenUrls carries the URLs and the window they were dropped on. Local files are opened while
// the signal is being emitted, so the checks can follow at once, unlike the downloads further
// down, which must be waited for.
TEST_F(ControllerTest, DroppedLocalFilesOpenAndJoinTheirTarget)
{
    ReferenceDocument *target = qobject_cast<ReferenceDocument *>(controller->openFile(file("t.x"), false));
    ASSERT_NE(nullptr, target);
    QList<QPair<ReferenceDocument *, HGRAMMAR>> set;
    DocumentController::fileWindowGrammar.setGrammar = [&](ReferenceDocument *w, HGRAMMAR g) { set.append({w, g}); };

    // A grammar dropped on a file window is applied to it.
    Q_EMIT target->sigOpenUrls({QUrl::fromLocalFile(file("d.grammar", GrammarText("D", "x")))}, target);
    ASSERT_EQ(1, controller->grammarDocuments().size());
    GrammarDocument *grammarWindow = controller->grammarDocuments()[0];
    ASSERT_EQ(1, set.size());
    EXPECT_EQ(target, set[0].first);
    EXPECT_EQ(grammarWindow->grammar(), set[0].second);

    // A data file dropped on a grammar window is parsed with its grammar.
    Q_EMIT grammarWindow->sigOpenUrls({QUrl::fromLocalFile(file("e.bin"))}, grammarWindow);
    ASSERT_EQ(2, controller->fileDocuments().size());
    ASSERT_EQ(2, set.size());
    // File windows are listed in the order they were opened, so index 1 is the file just dropped
    // and index 0 is still the first target.
    EXPECT_EQ(controller->fileDocuments()[1], set[1].first);
    EXPECT_EQ(grammarWindow->grammar(), set[1].second);
}

// The name is the last path segment, cut out before percent decoding. "..%2F..%2Fetc%2Fpasswd" is
// one segment: decoded it is "../../etc/passwd", its slashes become underscores, giving
// ".._.._etc_passwd", and the leading dots are dropped, leaving "_.._etc_passwd". A backslash also
// becomes an underscore and a zero character vanishes. If nothing is left, as with "..", the name
// is "download".
TEST(DownloadFileName, IsMadeHarmless)
{
    struct Case {
        const char *url;
        const char *name;
    };
    const Case cases[] = {
        {"https://h/dir/file.bin", "file.bin"},
        {"https://h/dir/a%20b.png?x=1", "a b.png"},
        {"https://h/dir/..%2F..%2Fetc%2Fpasswd", "_.._etc_passwd"},
        {"https://h/dir/%2E%2E", "download"},
        {"https://h/dir/.hidden", "hidden"},
        {"https://h/", "download"},
        {"https://h", "download"},
        {"https://h/a%5Cb%00c", "a_bc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(QString::fromUtf8(c.name), DocumentController::downloadFileName(QUrl(c.url)));
    }
}

// Adds one HTTPS server shared by all tests of the suite. Its port and the content put on it last
// from the first test to the last, while the controller is still new for each test.
class ControllerDownloadTest : public ControllerTest
{
protected:
    static void SetUpTestSuite()
    {
        server.reset(new HttpsServer);
        // The server's certificate is signed by its own authority, which the download manager must
        // know before the first request, or the TLS handshake would be refused.
        DownloadManager::instance()->addCaCertificates(server->authority);
    }
    static void TearDownTestSuite() { server.reset(); }
    static std::unique_ptr<HttpsServer> server;
};
std::unique_ptr<HttpsServer> ControllerDownloadTest::server;

TEST_F(ControllerDownloadTest, ARemoteFileIsSavedInAPrivateFolderAndOpened)
{
    server->put("/files/remote%20data.bin", "remote bytes");
    controller->openFile(file("local.bin"), false);
    ReferenceDocument *target = controller->fileDocuments()[0];
    // "%25" stands for a percent sign, so one decoding of "remote%2520data.bin" gives the literal
    // name "remote%20data.bin", which is also the path put on the server. Decoding twice would
    // give a space and a different file name, which the path check below would catch.
    Q_EMIT target->sigOpenUrls({server->url("/files/remote%2520data.bin")}, target);
    ASSERT_TRUE(WaitFor([&] { return controller->fileDocuments().size() == 2; }));
    const QString opened = controller->fileDocuments()[1]->filePath();
    const QString folder = controller->downloadFolder();
    EXPECT_EQ(QFileInfo(QDir(folder).filePath("remote%20data.bin")).canonicalFilePath(), opened);
    struct stat info;
    ASSERT_EQ(0, stat(folder.toUtf8().constData(), &info));
    // Only the owner may read, write or enter the folder. The mask removes the file type bits that
    // stat() stores in the same field.
    EXPECT_EQ(0700u, info.st_mode & 0777);
    // The X characters are a pattern to be filled in when the folder is made, so the final name
    // must differ from it.
    EXPECT_FALSE(QFileInfo(folder).fileName() == "Byteloupe-XXXXXX");
    QFile content(opened);
    ASSERT_TRUE(content.open(QIODevice::ReadOnly));
    EXPECT_EQ("remote bytes", content.readAll());

    // The same name again: declining the overwrite keeps the file.
    asker.buttons = {QMessageBox::No};
    controller->download(server->url("/files/remote%2520data.bin"));
    ASSERT_TRUE(WaitFor([&] { return !asker.asked.empty(); }));
    EXPECT_EQ("File already exists", asker.asked[0].title);
    EXPECT_EQ(2, controller->fileDocuments().size());
}

// Covers three downloads without any window open: a path the server does not have, a plain http
// URL, and a file that arrives but can't be opened.
TEST_F(ControllerDownloadTest, FailedOrInsecureDownloadsAreReportedAndEndAnEmptySession)
{
    QSignalSpy allClosed(controller.get(), &DocumentController::sigAllDocumentsClosed);
    const QUrl insecure(QStringLiteral("http://127.0.0.1:%1/files/x.bin").arg(server->port));
    for (const QUrl &url : {server->url("/missing"), insecure}) {
        SCOPED_TRACE(url.toString().toStdString());
        // Without this the second round's wait would be satisfied at once by the message left from
        // the first.
        asker.asked.clear();
        controller->download(url);
        ASSERT_TRUE(WaitFor([&] { return !asker.asked.empty(); }));
        EXPECT_EQ("Error downloading file", asker.asked[0].title);
        EXPECT_TRUE(asker.asked[0].text.startsWith("Failed to download '" + url.toString() + "'"))
            << asker.asked[0].text.toStdString();
    }
    EXPECT_EQ(0, controller->documentCount());
    EXPECT_TRUE(controller->downloadFolder().isEmpty());  // nothing written

    // A download that opens nothing with no window left ends the session.
    server->put("/files/broken.grammar", "<rero");
    controller->download(server->url("/files/broken.grammar"));
    // No window was opened in this test, so no closing window can have sent the signal. It has to
    // come from the end of a download. The spy has counted since the start of the test, so the
    // total over all three downloads must be one.
    ASSERT_TRUE(WaitFor([&] { return allClosed.count() == 1; }));
}

}  // namespace
