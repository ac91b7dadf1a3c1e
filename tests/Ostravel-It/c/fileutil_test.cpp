/*
 * Runs the file functions on real files and compares return codes, results and what is left on
 * disk. Path functions are checked with tables of cases, where Str holds the engine strings and
 * releases them at the end of a scope. Tests that touch the disk use the FileTest fixture, which
 * makes a fresh folder before a test and removes it afterwards. Several failure tests declare a
 * TraceLines object before the failing call, so that the trace message can be checked too. A
 * replacement runs in a fixed order: a successful begin, then writing, then one commit or cancel.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bytearray.h"
#include "fileutil.h"
#include "giofile.h"
#include "grammarmgr.h"
#include "trace.h"

namespace {

// The returned std::string is a copy, so it stays valid after the engine string is released. A
// null text pointer becomes "", which means that a string without text and an empty one look alike
// here.
std::string Text(HSTRING string) {
    const char *text = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringQueryUTF8String(string, &text));
    return text ? text : "";
}

// An engine string that releases itself.
struct Str {
    // A null text creates no engine string and leaves handle null. Tests use this in two ways: as
    // an empty slot whose handle a function fills, and as a null argument, such as the extension
    // to remove.
    explicit Str(const char *text = nullptr) {
        if (text) {
            EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&handle, nullptr, text));
        }
    }
    // A handle filled in by a tested function is released here as well, so the tests need no
    // cleanup of their own for their Str objects. A failed release counts as a test failure.
    ~Str() {
        if (handle) {
            EXPECT_EQ(RC_SUCCESS, StringDestroy(handle));
        }
    }
    std::string text() const { return Text(handle); }
    HSTRING handle = nullptr;
};

// Collects the default trace's messages while a test runs.
class TraceLines {
public:
    TraceLines() {
        // The object's own address goes along as user data, so the object has to stay where it is
        // until TraceExit ends the collecting.
        TRACE_PARAMS params = {nullptr, TRACE_FATAL, Collect, this};
        EXPECT_EQ(RC_SUCCESS, TraceInit(nullptr, &params));
    }
    ~TraceLines() { TraceExit(nullptr); }
    // Looks for a part of a message rather than the whole, in every line gathered since
    // construction. A test with several failing calls therefore has to pick a part that tells them
    // apart.
    bool Has(const std::string &part) const {
        for (const std::string &line : lines)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;

private:
    // A static function, because the trace calls it through a plain function pointer; userData
    // leads back to the object. vsnprintf cuts a message at 1023 characters, so a longer one could
    // not be matched beyond that point.
    static RC Collect(void *userData, const char *format, va_list arguments) {
        char text[1024];
        vsnprintf(text, sizeof text, format, arguments);
        static_cast<TraceLines *>(userData)->lines.push_back(text);
        return RC_SUCCESS;
    }
};

TEST(FilePaths, SplitGivesFolderAndNameAndLeavesThePath) {
    struct Case {
        const char *path, *folder, *name;
    };
    // The cases hold the edges of splitting: no separator gives the folder ".", the root is both
    // its own folder and its own name, a trailing separator is ignored, and a doubled one counts
    // as one. "/top" keeps "/" as its folder instead of an empty text.
    const Case cases[] = {
        {"/tmp/x.trc", "/tmp", "x.trc"}, {"x.trc", ".", "x.trc"}, {"/", "/", "/"},
        {"a/b/", "a", "b"},              {"/top", "/", "top"},   {"a//b", "a", "b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // folder and name start with null handles; the split creates both strings and their
        // destructors release them at the end of the round.
        Str path(c.path), folder, name;
        ASSERT_EQ(RC_SUCCESS, FileSplitPath(&folder.handle, &name.handle, path.handle));
        EXPECT_EQ(c.folder, folder.text());
        EXPECT_EQ(c.name, name.text());
        EXPECT_EQ(c.path, path.text());
    }
    Str path("/only/name"), name;
    // A null folder pointer is accepted when the caller wants just the name.
    ASSERT_EQ(RC_SUCCESS, FileSplitPath(nullptr, &name.handle, path.handle));
    EXPECT_EQ("name", name.text());
}

TEST(FilePaths, AppendAddsOneSeparator) {
    struct Case {
        const char *path, *component, *result;
    };
    // "/tmp/" already ends in a separator and gets no second one, while an empty path still gets
    // one: "" and "a" give "/a". The last case has letters of two bytes in UTF-8, which shows that
    // the text is joined unharmed.
    const Case cases[] = {{"/tmp", "a", "/tmp/a"}, {"/tmp/", "a", "/tmp/a"}, {"", "a", "/a"}, {"ä", "ö", "ä/ö"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Str path(c.path), component(c.component);
        ASSERT_EQ(RC_SUCCESS, FileAppendPathComponent(path.handle, component.handle));
        EXPECT_EQ(c.result, path.text());
    }
    Str empty;
    ASSERT_EQ(RC_SUCCESS, StringCreate(&empty.handle, nullptr));
    Str component("b");
    ASSERT_EQ(RC_SUCCESS, FileAppendPathComponent(empty.handle, component.handle));
    EXPECT_EQ("/b", empty.text()) << "a string without text";
}

TEST(FilePaths, ReplaceExtensionCutsAtTheLastDotOfTheName) {
    struct Case {
        const char *path, *extension, *result;
    };
    // A dot in a folder's name does not count, so "dir.d/file" stays as it is. The new extension
    // brings its own dot: "dir/file.c" is cut to "dir/file" and ".o" is added. A name that starts
    // with its only dot loses everything, as "dir/.hidden" becomes "dir/".
    const Case cases[] = {
        {"dir/file.tar.gz", nullptr, "dir/file.tar"}, {"dir/file", nullptr, "dir/file"},
        {"dir.d/file", nullptr, "dir.d/file"},        {"dir/file.c", ".o", "dir/file.o"},
        {"dir/.hidden", nullptr, "dir/"},             {"a.grammar", ".bak", "a.bak"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // For the nullptr rows the extension's handle stays null, which asks for removal without a
        // new extension.
        Str path(c.path), extension(c.extension);
        ASSERT_EQ(RC_SUCCESS, FileReplaceExtension(path.handle, extension.handle));
        EXPECT_EQ(c.result, path.text());
    }
}

TEST(FilePaths, SeparatorsAndNullArguments) {
    EXPECT_STREQ("/", FileQueryPathSeparator());
    EXPECT_STREQ(":", FileQueryPathListSeparator());
    EXPECT_STREQ(".", FileQueryExtensionSeparator());
    EXPECT_EQ('/', FileQueryPathSeparatorChar());
    EXPECT_EQ(':', FileQueryPathListSeparatorChar());
    EXPECT_EQ('.', FileQueryExtensionSeparatorChar());
    Str some("x");
    bool exists = true;
    // Each of these calls lacks an argument it cannot do without and has to answer with a code.
    // Compare the split above, where a null folder pointer is allowed.
    EXPECT_EQ(RC_INVALID_PARAMETER, FileSplitPath(nullptr, nullptr, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, FileAppendPathComponent(some.handle, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, FileExists(nullptr, &exists));
    EXPECT_EQ(RC_INVALID_PARAMETER, FileCopy(some.handle, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, FileListDirectory(some.handle, nullptr, nullptr));
}

// A private temporary folder.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An unset and an empty TMPDIR both lead to /tmp.
        const char *tmp = getenv("TMPDIR");
        folder_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/filetestXXXXXX";
        // mkdtemp writes the final name over the six X characters, so it needs the string's own
        // buffer. From here on folder_ holds the real path.
        ASSERT_NE(nullptr, mkdtemp(&folder_[0]));
    }
    void TearDown() override { ASSERT_EQ(0, system(("rm -rf '" + folder_ + "'").c_str())); }
    std::string At(const std::string &name) const { return folder_ + "/" + name; }
    // A character device of the memory driver (3 null, 7 full) at name. The
    // superuser makes the test's own node, so that a writer that replaced
    // devices would replace only that; others cannot replace the system's
    // node, so a link to it will do. False where neither works (nodev).
    bool Device(const char *name, unsigned minor) {
        const std::string path = At(name);
        if (getuid() != 0) return symlink(("/dev/" + std::string(name)).c_str(), path.c_str()) == 0;
        // The device number is built from major number 1 and the given minor number. The mode is
        // only wanted as 0666, since the umask still applies to it.
        if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) return false;
        // Creating a node can succeed on a file system that refuses to open it. Opening it once
        // shows whether it is usable; if not, the node is removed again, so that the caller finds
        // no leftover.
        int descriptor = open(path.c_str(), O_WRONLY);
        if (descriptor >= 0) return close(descriptor) == 0;
        unlink(path.c_str());
        return false;
    }
    // A file that cannot be opened reads as "". A comparison with a text that is not empty
    // therefore also proves that the file is there.
    static std::string Read(const std::string &path) {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // stat follows symbolic links, so a link to a folder counts as a folder; a path that cannot be
    // examined gives false.
    static bool IsFolder(const std::string &path) {
        struct stat status;
        return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }
    std::string folder_;
};

TEST_F(FileTest, CreateDirectoryMakesMissingParents) {
    ASSERT_EQ(0, mkdir(At("a").c_str(), 0700));
    // "a" exists already while "b" and "c" do not, and the path has a doubled and a trailing
    // separator. One call thus meets existing parents, missing ones and empty components.
    Str nested(At("a/b//c/").c_str());
    ASSERT_EQ(RC_SUCCESS, FileCreateDirectory(nested.handle, true));
    EXPECT_TRUE(IsFolder(At("a/b/c")));
    ASSERT_EQ(RC_SUCCESS, FileCreateDirectory(nested.handle, true)) << "existing folders are accepted";

    Str single(At("single").c_str());
    ASSERT_EQ(RC_SUCCESS, FileCreateDirectory(single.handle, false));
    struct stat status;
    ASSERT_EQ(0, stat(At("single").c_str(), &status));
    // The folder is open to its owner alone, whatever the umask would have allowed to others.
    EXPECT_EQ(0700u, status.st_mode & 0777u);

    TraceLines trace;
    // Without the parents flag an existing folder is an error, unlike the repeated call with the
    // flag above.
    EXPECT_EQ(RC_CREATE_DIRECTORY, FileCreateDirectory(single.handle, false));
    std::ofstream(At("file")) << "x";
    // A plain file stands where a parent folder is needed. The message checked below names the
    // whole requested path, not the component at which the creation stopped.
    Str throughFile(At("file/sub/deeper").c_str());
    EXPECT_EQ(RC_CREATE_DIRECTORY, FileCreateDirectory(throughFile.handle, true));
    EXPECT_TRUE(trace.Has("Error creating directory '" + At("file/sub/deeper") + "': 'Not a directory'"));
    Str noParent(At("none/x").c_str());
    EXPECT_EQ(RC_CREATE_DIRECTORY, FileCreateDirectory(noParent.handle, false));
    EXPECT_TRUE(trace.Has("No such file or directory"));
    EXPECT_TRUE(trace.Has("Encountered error 'Create directory' ('25')"));
}

TEST_F(FileTest, CopyMakesANewFileOnly) {
    std::string content(10000, '\0');
    // As 7 is odd, the content runs through all 256 byte values, zero bytes and line ends
    // included: i = 37 gives 259, which is stored as the byte 3. A copy that treated the data as
    // text would show up here.
    for (size_t i = 0; i < content.size(); i++) content[i] = (char)(i * 7);
    std::ofstream(At("source"), std::ios::binary) << content;
    std::ofstream(At("existing")) << "old";
    Str source(At("source").c_str()), copy(At("copy").c_str()), existing(At("existing").c_str());
    Str missing(At("missing").c_str());

    ASSERT_EQ(RC_SUCCESS, FileCopy(copy.handle, source.handle));
    EXPECT_EQ(content, Read(At("copy")));
    // The target exists in this call too, yet it succeeds, since source and target are the same
    // file. The content is read again to show that it was not emptied by opening it for writing.
    EXPECT_EQ(RC_SUCCESS, FileCopy(source.handle, source.handle)) << "onto itself: nothing to do";
    EXPECT_EQ(content, Read(At("source")));

    TraceLines trace;
    // An existing target is refused and keeps its content.
    EXPECT_EQ(RC_COPY_FILE, FileCopy(existing.handle, source.handle));
    EXPECT_EQ("old", Read(At("existing")));
    Str fresh(At("fresh").c_str());
    EXPECT_EQ(RC_COPY_FILE, FileCopy(fresh.handle, missing.handle));
    // A missing source must not leave an empty target behind.
    EXPECT_NE(0, access(At("fresh").c_str(), F_OK));
    EXPECT_TRUE(trace.Has("Encountered error 'Copy file' ('61')"));
}

TEST_F(FileTest, ExistsDeleteAndFileInformation) {
    std::ofstream(At("file")) << "x";
    ASSERT_EQ(0, chmod(At("file").c_str(), 0640));
    Str file(At("file").c_str()), missing(At("missing").c_str());
    bool exists = false;
    ASSERT_EQ(RC_SUCCESS, FileExists(file.handle, &exists));
    EXPECT_TRUE(exists);

    FILE_PERMISSIONS permissions = {};
    ASSERT_EQ(RC_SUCCESS, FileQueryPermissions(file.handle, &permissions));
    // The order is owner, others, group, and not that of the octal digits. 0640 gives read and
    // write to the owner (6), nothing to others (0) and read to the group (4).
    const bool expected[9] = {true, true, false, false, false, false, true, false, false};
    const bool actual[9] = {permissions.ownerRead,     permissions.ownerWrite,  permissions.ownerExecute,
                            permissions.othersRead,    permissions.othersWrite, permissions.othersExecute,
                            permissions.groupRead,     permissions.groupWrite,  permissions.groupExecute};
    EXPECT_TRUE(std::equal(expected, expected + 9, actual));

    FILE_DATE_TIME changed = {}, modified = {}, accessed = {};
    ASSERT_EQ(RC_SUCCESS, FileQueryDateTime(file.handle, &changed, &modified, &accessed));
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    EXPECT_EQ(local.tm_year + 1900, modified.year);
    // The month counts from 0 as in struct tm, while the year above is the full one: tm_year 125
    // stands for 2025.
    EXPECT_EQ(local.tm_mon, modified.month);
    EXPECT_LE(modified.seconds, (uint64)now + 1);  // file times and time() use different clocks
    // Times order by their point in time.
    FILE_DATE_TIME later = modified;
    // One nanosecond is the smallest step, so the comparison has to look beyond the seconds.
    later.nanoseconds++;
    EXPECT_EQ(-1, FileDateTimeCompare(&modified, &later));
    EXPECT_EQ(1, FileDateTimeCompare(&later, &modified));
    EXPECT_EQ(0, FileDateTimeCompare(&modified, &modified));

    HSTRING user = nullptr, group = nullptr;
    // The start values make it visible that the call writes both numbers.
    uint32 userId = 99999, groupId = 99999;
    ASSERT_EQ(RC_SUCCESS, FileQueryOwner(file.handle, &user, &userId, &group, &groupId));
    EXPECT_EQ(getuid(), userId);
    EXPECT_EQ(getgid(), groupId);
    ASSERT_NE(nullptr, user);
    EXPECT_FALSE(Text(user).empty());
    // Both names are strings that the caller has to release. The group's name may stay null, so it
    // is released only if there is one; the user's name is required above.
    StringDestroy(user);
    if (group) StringDestroy(group);

    // A path that cannot be examined is an answer, not a failure.
    FILE_DATE_TIME untouched = {};
    // A marker: if the year is still 1 after the call, the function left its output alone. The id
    // 7 further down serves the same purpose.
    untouched.year = 1;
    FILE_PERMISSIONS unchanged = {};
    ASSERT_EQ(RC_SUCCESS, FileExists(missing.handle, &exists));
    EXPECT_FALSE(exists);
    EXPECT_EQ(RC_SUCCESS, FileQueryDateTime(missing.handle, &untouched, nullptr, nullptr));
    EXPECT_EQ(1, untouched.year);
    EXPECT_EQ(RC_SUCCESS, FileQueryPermissions(missing.handle, &unchanged));
    EXPECT_FALSE(unchanged.ownerRead);
    uint32 id = 7;
    EXPECT_EQ(RC_SUCCESS, FileQueryOwner(missing.handle, nullptr, &id, nullptr, nullptr));
    EXPECT_EQ(7u, id);

    EXPECT_EQ(RC_SUCCESS, FileDelete(file.handle));
    EXPECT_EQ(RC_SUCCESS, FileDelete(file.handle)) << "deleting what is gone is no failure";
    ASSERT_EQ(RC_SUCCESS, FileExists(file.handle, &exists));
    EXPECT_FALSE(exists);
}

// Passed to Collect as user data: it gathers the names and also steers the callback. A stopAfter
// of 0 sets no limit, and result is the code that the callback hands back each time.
struct Listing {
    std::vector<std::string> names;
    size_t stopAfter = 0;
    RC result = RC_SUCCESS;
};

RC Collect(void *userData, HSTRING name, bool *stop) {
    Listing *listing = static_cast<Listing *>(userData);
    // The name is stored before the limit is tested, so a stopAfter of 1 ends with exactly one
    // name.
    listing->names.push_back(Text(name));
    if (listing->stopAfter && listing->names.size() == listing->stopAfter) *stop = true;
    return listing->result;
}

TEST_F(FileTest, ListDirectoryNamesRegularFilesOnly) {
    std::ofstream(At("one.grammar")) << "1";
    std::ofstream(At("two.grammar")) << "2";
    ASSERT_EQ(0, mkdir(At("sub").c_str(), 0700));
    // The target does not exist, so the link leads to no regular file and has to be left out, like
    // the folder "sub".
    ASSERT_EQ(0, symlink("nowhere", At("dangling").c_str()));
    Str folder(folder_.c_str());

    // Names are examined inside the folder, whatever the working directory is.
    char workingDirectory[4096];
    ASSERT_NE(nullptr, getcwd(workingDirectory, sizeof workingDirectory));
    // From "/" a bare name such as "one.grammar" would not be found, so a listing that examined
    // names relative to the working directory would come back empty.
    ASSERT_EQ(0, chdir("/"));
    Listing all;
    RC listed = FileListDirectory(folder.handle, Collect, &all);
    // The directory is restored before the result is checked: a failed ASSERT leaves the test at
    // once and would leave later tests running in "/".
    ASSERT_EQ(0, chdir(workingDirectory));
    ASSERT_EQ(RC_SUCCESS, listed);
    // A directory gives its entries in no fixed order.
    std::sort(all.names.begin(), all.names.end());
    EXPECT_EQ((std::vector<std::string>{"one.grammar", "two.grammar"}), all.names);

    Listing first;
    first.stopAfter = 1;
    // A stop asked for by the callback is a success, whereas the callback's own error code, tried
    // below, is passed on to the caller.
    ASSERT_EQ(RC_SUCCESS, FileListDirectory(folder.handle, Collect, &first));
    EXPECT_EQ(1u, first.names.size());

    TraceLines trace;
    Listing failing;
    failing.result = RC_INVALID_FORMAT;
    EXPECT_EQ(RC_INVALID_FORMAT, FileListDirectory(folder.handle, Collect, &failing));
    EXPECT_EQ(1u, failing.names.size()) << "a failing callback ends the listing";

    Str missing(At("missing").c_str());
    Listing none;
    EXPECT_EQ(RC_NOT_FOUND, FileListDirectory(missing.handle, Collect, &none));
    EXPECT_TRUE(none.names.empty());
    EXPECT_TRUE(trace.Has("Encountered error 'Not found' ('4')"));
}

}  // namespace

// A replacement goes through symbolic links (also one whose file is not
// there yet), keeps the replaced file's mode and gives a new file the mode
// of a new file; a cancel leaves the target as it was.
TEST_F(FileTest, ReplacingAFileKeepsItsModeAndItsLinks) {
    auto replace = [](const std::string &path, const std::string &content) {
        FILE_REPLACEMENT replacement;
        // ASSERT cannot be used here, because it returns without a value and this lambda returns a
        // code.
        EXPECT_EQ(RC_SUCCESS, FileReplaceBegin(&replacement, path.c_str()));
        // The unnamed stream is destroyed at the end of this statement, which writes out and
        // closes the file before the commit puts it in place.
        std::ofstream(replacement.temporary) << content;
        return FileReplaceCommit(&replacement);
    };
    auto mode = [](const std::string &path) {
        struct stat status;
        EXPECT_EQ(0, stat(path.c_str(), &status));
        // The mask covers the permission bits and the set-id and sticky bits, but drops the file
        // type.
        return status.st_mode & 07777;
    };
    std::ofstream(At("kept")) << "old";
    ASSERT_EQ(0, chmod(At("kept").c_str(), 0751));
    ASSERT_EQ(0, symlink("kept", At("link").c_str()));
    ASSERT_EQ(0, symlink("link", At("chain").c_str()));
    ASSERT_EQ(0, symlink("later", At("dangling").c_str()));

    // The path goes through two links, chain to link to kept. The new text has to arrive in kept,
    // while both links remain links; lstat is used below because it examines the link itself.
    EXPECT_EQ(RC_SUCCESS, replace(At("chain"), "new"));
    EXPECT_EQ("new", Read(At("kept")));
    EXPECT_EQ(0751u, mode(At("kept")));
    struct stat status;
    ASSERT_EQ(0, lstat(At("link").c_str(), &status));
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    ASSERT_EQ(0, lstat(At("chain").c_str(), &status));
    EXPECT_TRUE(S_ISLNK(status.st_mode));

    EXPECT_EQ(RC_SUCCESS, replace(At("dangling"), "made"));
    EXPECT_EQ("made", Read(At("later")));
    // umask can be read only by setting it, so it is set to 0 and put back at once. With a umask
    // of 022 the new file is expected to have 0666 without 022, that is 0644.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(0666u & ~mask, mode(At("later")));

    FILE_REPLACEMENT replacement;
    ASSERT_EQ(RC_SUCCESS, FileReplaceBegin(&replacement, At("kept").c_str()));
    std::ofstream(replacement.temporary) << "dropped";
    FileReplaceCancel(&replacement);
    EXPECT_EQ("new", Read(At("kept")));

    // A link to itself never leads to a file, and a file in a folder that does not exist cannot be
    // created; the begin has to report both.
    ASSERT_EQ(0, symlink("loop", At("loop").c_str()));
    EXPECT_NE(RC_SUCCESS, FileReplaceBegin(&replacement, At("loop").c_str()));
    EXPECT_NE(RC_SUCCESS, FileReplaceBegin(&replacement, At("missing/file").c_str()));
    // Nothing but the files made here is left behind.
    EXPECT_EQ(0, system(("test $(ls -A '" + folder_ + "' | wc -l) -eq 6").c_str()));
}

// Only a plain (or new) file is replaced; a pipe or a device is written in
// place and stays what it was, and every failure gives the system's code
// at once, a pipe without a reader included.
TEST_F(FileTest, ReplacingWritesPipesAndDevicesInPlace) {
    // Nothing opens this pipe for reading. A blocking open for writing would wait here forever, so
    // the expected ENXIO also shows that the begin does not block.
    ASSERT_EQ(0, mkfifo(At("fifo").c_str(), 0600));
    if (!Device("null", 3) || !Device("full", 7)) GTEST_SKIP() << "no device nodes in " << folder_;
    ASSERT_EQ(0, symlink("loop", At("loop").c_str()));
    ASSERT_EQ(0, mkdir(At("folder").c_str(), 0700));
    // begun and committed are the codes of the two steps, and direct tells whether the target
    // itself is written. When the begin fails, the other two are not looked at.
    struct Case { const char *name; RC begun; RC committed; bool direct; };
    const Case cases[] = {
        {"plain", RC_SUCCESS, RC_SUCCESS, false},
        {"null", RC_SUCCESS, RC_SUCCESS, true},
        {"full", RC_SUCCESS, RC_ERRNO_ENOSPC, true},
        {"fifo", RC_ERRNO_ENXIO, RC_SUCCESS, true},
        {"folder", RC_ERRNO_EISDIR, RC_SUCCESS, true},
        {"loop", RC_ERRNO_ELOOP, RC_SUCCESS, false},
    };
    TraceLines trace;  // the system's codes come through the trace
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FILE_REPLACEMENT replacement;
        ASSERT_EQ(c.begun, FileReplaceBegin(&replacement, At(c.name).c_str()));
        if (c.begun != RC_SUCCESS) continue;
        EXPECT_EQ(c.direct, replacement.direct);
        // A single byte fits into the stream's buffer, so this succeeds even for "full". The
        // device refuses the data when the buffer is written out, which is why ENOSPC is expected
        // from the commit.
        EXPECT_EQ(1u, fwrite("x", 1, 1, replacement.stream));
        EXPECT_EQ(c.committed, FileReplaceCommit(&replacement));
    }
    struct stat status;
    // stat follows links, so this holds both for a node made by the test and for a link to the
    // system's device.
    ASSERT_EQ(0, stat(At("null").c_str(), &status));
    EXPECT_TRUE(S_ISCHR(status.st_mode));
    ASSERT_EQ(0, stat(At("fifo").c_str(), &status));
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ("x", Read(At("plain")));
    // A write that fails before the end is the reason a cancel gives.
    FILE_REPLACEMENT replacement;
    ASSERT_EQ(RC_SUCCESS, FileReplaceBegin(&replacement, At("full").c_str()));
    // One mebibyte is more than the stream buffers, so here the write itself reaches the device
    // and fails, before any commit or cancel.
    std::vector<char> block(1 << 20, 'x');
    EXPECT_NE(1u, fwrite(block.data(), block.size(), 1, replacement.stream));
    EXPECT_EQ(RC_ERRNO_ENOSPC, FileReplaceCancel(&replacement));
    ASSERT_EQ(RC_SUCCESS, FileReplaceBegin(&replacement, At("plain").c_str()));
    EXPECT_EQ(RC_SUCCESS, FileReplaceCancel(&replacement));
    // The six names are fifo, null, full, loop, folder and plain, the last made by the first case.
    EXPECT_EQ(0, system(("test $(ls -A '" + folder_ + "' | wc -l) -eq 6").c_str()));
}

// Beginning a replacement reads the umask without changing it: a file that
// another thread creates meanwhile keeps the mode the umask gives it.
TEST_F(FileTest, ReplacingLeavesTheUmaskToOtherThreads) {
    // The umask belongs to the whole process. With 022 a file asked for with 0666 gets 0644; were
    // the umask 0 for a moment, the other thread could get 0666.
    const mode_t previous = umask(022);
    std::atomic<bool> done{false};
    std::atomic<int> wrongModes{0};
    std::thread creator([&] {
        const std::string path = At("other");
        while (!done) {
            // O_EXCL makes sure that the file is new, since an existing file would keep its old
            // mode and prove nothing.
            int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (descriptor < 0) continue;
            struct stat status;
            if (fstat(descriptor, &status) == 0 && (status.st_mode & 0777) != 0644) wrongModes++;
            close(descriptor);
            unlink(path.c_str());
        }
    });
    // The many rounds give the two threads a chance to meet at an unlucky moment; the first wrong
    // mode ends the loop early.
    for (int i = 0; i < 5000 && wrongModes == 0; i++) {
        FILE_REPLACEMENT replacement;
        ASSERT_EQ(RC_SUCCESS, FileReplaceBegin(&replacement, At("new").c_str()));
        FileReplaceCancel(&replacement);
    }
    // The creator loops until it sees this flag, so it has to be set before the join.
    done = true;
    creator.join();
    EXPECT_EQ(0, wrongModes.load());
    // The call gives back the umask in force until now and restores the earlier one in the same
    // step.
    EXPECT_EQ(022u, umask(previous));
}

TEST_F(FileTest, ReadersRefuseFifosAndDevicesBeforeOpening) {
    ASSERT_EQ(0, mkfifo(At("fifo").c_str(), 0600));
    std::ofstream(At("plain")) << "x";
    struct Case { std::string path; RC rc; };
    const Case cases[] = {
        {At("fifo"), RC_FILE_OPEN}, {folder_, RC_FILE_OPEN}, {"/dev/null", RC_FILE_OPEN},
        {At("plain"), RC_SUCCESS},  {At("missing"), RC_SUCCESS},  // the open reports it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // A new collector for each case, so that the message of one refused path cannot be taken
        // for that of the next.
        TraceLines trace;
        EXPECT_EQ(c.rc, FileCheckReadable(c.path.c_str()));
        EXPECT_EQ(c.rc != RC_SUCCESS, trace.Has("'" + c.path + "' is not a regular file"));
    }
    // Every way the engine reads data or a grammar returns instead of
    // waiting for a writer of the FIFO.
    const std::string fifo = At("fifo");
    HGIO gio = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioCreateFile(&gio));
    EXPECT_EQ(RC_FILE_OPEN, GioOpenFile(gio, GIO_OPEN_READ, fifo.c_str()));
    // The file object was created before the open was refused, so it still has to be destroyed;
    // the manager below is treated the same way.
    EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
    HBYTESTORAGE storage = nullptr;
    EXPECT_EQ(RC_FILE_OPEN, ByteStorageCreateFromMappedFile(&storage, fifo.c_str(), 1));
    HGRAMMARMGR manager = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager));
    Str name(fifo.c_str());
    char version[32] = "";
    HGRAMMAR grammar = nullptr;
    EXPECT_EQ(RC_FILE_OPEN, GrammarManagerReadFile(manager, version, name.handle, nullptr, &grammar));
    EXPECT_EQ(nullptr, grammar);
    EXPECT_EQ(RC_SUCCESS, GrammarManagerDestroy(manager));
}
