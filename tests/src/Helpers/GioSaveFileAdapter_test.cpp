/*
 * Tests saving through a GioSaveFileAdapter: what is written reaches the target on commit alone,
 * while cancel or a plain GioDestroy leaves the target as it was. The SaveFile fixture makes a
 * folder with one original file, Open puts a gio on it, and the tests check return codes, the
 * target's content and the folder's listing, where a leftover file would show. Two further tests
 * cover nested SignalBlocker guards and how a FileLineEdit takes dropped URLs and colours itself
 * by path and focus.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include "FileLineEdit.h"
#include "GioSaveFileAdapter.h"
#include "SignalBlocker.h"
#include "bytearray.h"
#include "qt_test_support.h"

namespace {

QByteArray ReadFile(const QString &path)
{
    // The marker tells a file that cannot be opened from an empty one, which would also read as no
    // bytes.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

class SaveFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        target = dir.filePath("target.bin");
        WriteFile(target, "original");
    }
    // Opens a save-file gio on the target.
    HGIO Open(const QString &path)
    {
        HGIO gio = nullptr;
        EXPECT_EQ(RC_SUCCESS, GioSaveFileAdapter::createGio(&gio));
        // The result goes to openRc so that the gio is returned even when opening fails; the
        // caller still has to destroy it.
        openRc = GioOpenFile(gio, GIO_OPEN_WRITE | GIO_OPEN_CREATE, path.toUtf8().constData());
        return gio;
    }
    // Hidden files are listed too, so a leftover whose name starts with a dot would also show.
    QStringList Entries() const { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden); }

    QTemporaryDir dir;
    QString target;
    RC openRc = RC_SUCCESS;
};

// A byte array written through the adapter, the way a document saves.
TEST_F(SaveFile, ByteArrayReplacesTargetOnlyOnCommit)
{
    HBYTEARRAY array = nullptr;
    ASSERT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
    const uint8 data[] = "replaced contents";
    // sizeof counts the terminating zero, so one is taken off and 17 bytes go in.
    ASSERT_EQ(RC_SUCCESS, ByteArrayInsertBytes(array, 0, data, sizeof(data) - 1));

    HGIO gio = Open(target);
    ASSERT_EQ(RC_SUCCESS, openRc);
    ASSERT_EQ(RC_SUCCESS, ByteArrayWriteToGio(array, gio));
    ASSERT_EQ(RC_SUCCESS, GioFlush(gio));
    EXPECT_EQ("original", ReadFile(target)) << "not yet committed";
    int64 position = 0;
    EXPECT_EQ(RC_SUCCESS, GioTell(gio, &position));
    EXPECT_EQ(17, position);
    // Going back to 0 and writing one byte replaces the r alone, which gives "Replaced contents"
    // at the same length.
    EXPECT_EQ(RC_SUCCESS, GioSeek(gio, 0, GIO_SEEK_SET));
    EXPECT_EQ(RC_SUCCESS, GioWrite(gio, "R", 1));

    ASSERT_EQ(RC_SUCCESS, GioSaveFileAdapter::commit(gio));
    EXPECT_EQ("Replaced contents", ReadFile(target));
    EXPECT_EQ(RC_COMMIT_SAVE_FILE, GioSaveFileAdapter::commit(gio)) << "a second commit has nothing to commit";
    EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
    EXPECT_EQ(QStringList{"target.bin"}, Entries());
    ByteArrayDestroy(array);
}

TEST_F(SaveFile, CancelOrReleaseWithoutCommitKeepsTheOriginal)
{
    // Both rounds use the same target, which works because neither of them may change it.
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "released");
        HGIO gio = Open(target);
        ASSERT_EQ(RC_SUCCESS, openRc);
        ASSERT_EQ(RC_SUCCESS, GioWrite(gio, "partial", 7));
        if (cancel) {
            EXPECT_EQ(RC_SUCCESS, GioSaveFileAdapter::cancel(gio));
        }
        EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
        EXPECT_EQ("original", ReadFile(target));
        EXPECT_EQ(QStringList{"target.bin"}, Entries()) << "no temporary file is left";
    }
}

TEST_F(SaveFile, RelativeSeeksAreRefused)
{
    HGIO gio = Open(target);
    ASSERT_EQ(RC_SUCCESS, openRc);
    ClearTraceLines();
    // Even an offset of 0 is refused, so it is the mode that counts; each call leaves one trace
    // line.
    EXPECT_EQ(RC_INVALID_PARAMETER, GioSeek(gio, 0, GIO_SEEK_CUR));
    EXPECT_EQ(RC_INVALID_PARAMETER, GioSeek(gio, 0, GIO_SEEK_END));
    EXPECT_EQ(2, CountTraceLines("Relative seeking not supported"));
    GioDestroy(gio);
}

// Root writes anywhere in a normal folder, so it gets a folder that no one
// can create files in.
TEST_F(SaveFile, UnwritableFolderFailsWithFileWriteAndKeepsTheOriginal)
{
    QString path = target;
    // Without write permission on the folder no new file can be created beside the target.
    ASSERT_EQ(0, chmod(dir.path().toUtf8().constData(), 0555));
    if (access(dir.path().toUtf8().constData(), W_OK) == 0) path = "/proc/self/target.bin";
    ClearTraceLines();
    HGIO gio = Open(path);
    EXPECT_EQ(RC_FILE_WRITE, openRc) << "opening is checked";
    EXPECT_GE(CountTraceLines("Error opening temp save file"), 1);
    // After the failed open the gio still takes calls: a write reports the same error, and cancel
    // succeeds.
    EXPECT_EQ(RC_FILE_WRITE, GioWrite(gio, "x", 1));
    EXPECT_EQ(RC_SUCCESS, GioSaveFileAdapter::cancel(gio));
    EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
    // The permission comes back so that the temporary folder can be removed with its file.
    chmod(dir.path().toUtf8().constData(), 0755);
    EXPECT_EQ("original", ReadFile(target));
    EXPECT_EQ(QStringList{"target.bin"}, Entries());
}

TEST(SignalBlocker, NestedGuardsRestoreTheEarlierState)
{
    QObject object;
    {
        SignalBlocker outer(&object);
        {
            SignalBlocker inner(&object);
            EXPECT_TRUE(object.signalsBlocked());
        }
        // Signals were already blocked when the inner guard came, so its end must leave them
        // blocked.
        EXPECT_TRUE(object.signalsBlocked());
    }
    EXPECT_FALSE(object.signalsBlocked());
}

// Drops are delivered straight to the handler; a synthetic drop without a
// drag in progress is not routed by the application.
class DropTarget : public FileLineEdit
{
public:
    using FileLineEdit::FileLineEdit;
    using FileLineEdit::dropEvent;
};

TEST(FileLineEdit, DropsAndFocusColours)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("dropped.txt");
    WriteFile(file, "x");
    QWidget window;
    DropTarget *edit = new DropTarget(&window);
    QLineEdit *other = new QLineEdit(&window);
    other->move(0, 40);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    other->setFocus();
    QApplication::processEvents();

    struct Case {
        QString url;
        QString expected;
    };
    // The refused drops come first, while the field is empty, so an unchanged field reads as an
    // empty string.
    const Case drops[] = {
        {QUrl::fromLocalFile(dir.path()).toString(), ""},  // a folder
        {"https://example.org/x", ""},
        {QUrl::fromLocalFile(file).toString(), file},
    };
    for (const Case &c : drops) {
        SCOPED_TRACE(c.url.toStdString());
        QMimeData data;
        data.setUrls({QUrl(c.url)});
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // The event starts as not accepted, so the acceptance checked below comes from the
        // handler. Refused drops are accepted as well; the text shows the difference.
        drop.setAccepted(false);
        edit->dropEvent(&drop);
        EXPECT_TRUE(drop.isAccepted());
        EXPECT_EQ(c.expected, edit->text());
    }

    edit->setText("/no/such/file");
    EXPECT_EQ("QLineEdit { }", edit->styleSheet()) << "no colour without the focus";
    edit->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(edit->hasFocus());
    // Red marks a path that does not exist and green an existing file; the colour follows both
    // setText and focus changes.
    EXPECT_EQ("QLineEdit { background: rgb(255, 102, 102); }", edit->styleSheet());
    edit->setText(file);
    EXPECT_EQ("QLineEdit { background: rgb(102, 255, 102); }", edit->styleSheet());
    other->setFocus();
    QApplication::processEvents();
    EXPECT_EQ("QLineEdit { }", edit->styleSheet());
}

}  // namespace
