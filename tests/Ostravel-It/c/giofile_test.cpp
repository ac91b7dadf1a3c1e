/*
 * Runs the file gio against real files in a temporary folder that is made for each test and
 * removed after it. The tests follow one gio through opening, reopening, closing and saving to
 * another file, and check who closes the underlying stream. Two special streams serve the closing
 * rules: /dev/full for a close that fails, and a tmpfile that the gio only borrows.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "giofile.h"
#include "giomem.h"

namespace {

class GioFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const char *tmp = getenv("TMPDIR");
        // mkdtemp replaces the six X in place, so they must stay at the end of the string. An
        // empty TMPDIR counts as unset.
        folder_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/giofileXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&folder_[0]));
        path_ = folder_ + "/data.bin";
        copy_ = folder_ + "/copy.bin";
    }
    void TearDown() override
    {
        // rmdir removes only an empty folder, so the files go first. Unlinking one that a test
        // never made fails without harm.
        unlink(path_.c_str());
        unlink(copy_.c_str());
        rmdir(folder_.c_str());
    }
    std::string folder_, path_, copy_;
};

TEST_F(GioFile, WriteReadSeekAndEnd)
{
    HGIO gio = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioCreateFile(&gio));
    EXPECT_EQ(RC_FILE_OPEN, GioOpenFile(gio, GIO_OPEN_READ, path_.c_str()));
    int64 position = 0;
    // The failed open above left the gio without a stream, so there is no position to tell.
    EXPECT_EQ(RC_INVALID_CONTEXT, GioTell(gio, &position));
    ASSERT_EQ(RC_SUCCESS, GioOpenFile(gio, GIO_OPEN_READ | GIO_OPEN_WRITE | GIO_OPEN_CREATE, path_.c_str()));
    ASSERT_EQ(RC_SUCCESS, GioWriteString(gio, "hello"));
    ASSERT_EQ(RC_SUCCESS, GioFlush(gio));
    int64 size = 0;
    ASSERT_EQ(RC_SUCCESS, GioQuerySize(gio, &size));
    EXPECT_EQ(5, size);
    // Three back from the end of "hello" is position 2, which leaves "llo". The zeroed buffer
    // terminates those bytes for the string comparison.
    ASSERT_EQ(RC_SUCCESS, GioSeek(gio, -3, 2));
    char buffer[8] = {};
    size_t count = 0;
    ASSERT_EQ(RC_SUCCESS, GioRead(gio, buffer, sizeof buffer, &count));
    EXPECT_EQ(3u, count);
    EXPECT_STREQ("llo", buffer);
    EXPECT_EQ(RC_FILE_READ, GioRead(gio, buffer, sizeof buffer, &count));  // at the end
    EXPECT_EQ(0u, count);
    EXPECT_EQ(RC_FILE_SEEK, GioSeek(gio, -10, 0));
    // Reopen keeps the name: read-only now, appending later.
    ASSERT_EQ(RC_SUCCESS, GioReopen(gio, GIO_OPEN_READ));
    EXPECT_EQ(RC_FILE_WRITE, GioWrite(gio, "x", 1));
    ASSERT_EQ(RC_SUCCESS, GioReopen(gio, GIO_OPEN_APPEND));
    // Appending puts this after the five bytes already there, which makes the 6 bytes "hello!"
    // expected in the copy.
    ASSERT_EQ(RC_SUCCESS, GioWriteString(gio, "!"));
    ASSERT_EQ(RC_SUCCESS, GioClose(gio));
    EXPECT_EQ(RC_SUCCESS, GioClose(gio));  // closing twice is harmless
    // Opening an open gio again replaces its stream without leaking it.
    ASSERT_EQ(RC_SUCCESS, GioOpenFile(gio, GIO_OPEN_READ, path_.c_str()));
    ASSERT_EQ(RC_SUCCESS, GioOpenFile(gio, GIO_OPEN_READ, path_.c_str()));
    ASSERT_EQ(RC_SUCCESS, GioClose(gio));

    // Saving the rest of a source to a new file.
    ASSERT_EQ(RC_SUCCESS, GioOpenFile(gio, GIO_OPEN_READ, path_.c_str()));
    // Saving copies from the current position onwards, so the whole file is copied only from
    // position 0.
    ASSERT_EQ(RC_SUCCESS, GioSeek(gio, 0, 0));
    ASSERT_EQ(RC_SUCCESS, GioSaveToFile(gio, copy_.c_str()));
    GioDestroy(gio);
    FILE *file = fopen(copy_.c_str(), "rb");
    ASSERT_NE(nullptr, file);
    char copied[16] = {};
    EXPECT_EQ(6u, fread(copied, 1, sizeof copied, file));
    fclose(file);
    EXPECT_STREQ("hello!", copied);
}

TEST_F(GioFile, EmptySourceSavesAnEmptyFile)
{
    HGIO source = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioCreateMemory(&source));
    ASSERT_EQ(RC_SUCCESS, GioOpen(source, GIO_OPEN_READ, nullptr));
    // There is nothing to copy, but the target file must still be created.
    EXPECT_EQ(RC_SUCCESS, GioSaveToFile(source, copy_.c_str()));
    struct stat status;
    ASSERT_EQ(0, stat(copy_.c_str(), &status));
    EXPECT_EQ(0, status.st_size);
    GioDestroy(source);
}

TEST_F(GioFile, FailedLastFlushClosesOnce)
{
    // /dev/full takes buffered writes and fails the flush that fclose makes.
    HGIO gio = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioCreateFile(&gio));
    ASSERT_EQ(RC_SUCCESS, GioOpenFile(gio, GIO_OPEN_WRITE | GIO_OPEN_CREATE, "/dev/full"));
    ASSERT_EQ(RC_SUCCESS, GioWriteString(gio, "lost"));
    EXPECT_EQ(RC_FILE_CLOSE, GioClose(gio));
    // The failed close has already given up the stream, so this second close finds nothing to do.
    // Calling fclose twice on one stream would be undefined behaviour.
    EXPECT_EQ(RC_SUCCESS, GioClose(gio));
    EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));

    // The last release reports the failed close and still frees the gio.
    ASSERT_EQ(RC_SUCCESS, GioCreateFile(&gio));
    ASSERT_EQ(RC_SUCCESS, GioOpenFile(gio, GIO_OPEN_WRITE | GIO_OPEN_CREATE, "/dev/full"));
    ASSERT_EQ(RC_SUCCESS, GioWriteString(gio, "lost"));
    EXPECT_EQ(RC_FILE_CLOSE, GioDestroy(gio));
}

TEST_F(GioFile, LentStreamIsLeftAlone)
{
    FILE *stream = tmpfile();
    ASSERT_NE(nullptr, stream);
    HGIO gio = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioCreateFile(&gio));
    // A stream set this way still belongs to the caller: destroying the gio must not close it, and
    // the test does so itself at the end.
    ASSERT_EQ(RC_SUCCESS, GioFileSetStream(gio, stream));
    ASSERT_EQ(RC_SUCCESS, GioWriteString(gio, "kept"));
    ASSERT_EQ(RC_SUCCESS, GioDestroy(gio));
    // Four bytes were written, so the position is 4.
    EXPECT_EQ(4, ftell(stream));  // still open
    fclose(stream);
}

}  // namespace
