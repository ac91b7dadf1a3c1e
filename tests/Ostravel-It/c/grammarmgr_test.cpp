/*
 * Drives the grammar manager through its C interface and checks which grammar each lookup returns,
 * what the manager counts, and who still holds a grammar once it is unregistered. Small holder
 * types create strings, folders and managers and give them back at scope end, so a test that stops
 * early still frees them. Lookups by path, type, extension or index hand the caller a reference,
 * which the tests give up themselves, separately from unregistering the grammar. The later tests
 * run two threads against one manager, or one manager each, and compare the collected results
 * after the join.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "grammarmgr.h"
#include "kogrammar.h"
#include "logrecorder.h"

namespace {

// Owns one string handle for a scope and converts to it implicitly, so it can stand wherever the
// interface takes an HSTRING. The handle dies with the holder, so the holder has to outlive each
// call that uses it.
struct Str {
    HSTRING s = nullptr;
    explicit Str(const std::string &text) { EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&s, nullptr, text.c_str())); }
    ~Str() { StringDestroy(s); }
    operator HSTRING() const { return s; }
};

// A private folder with grammar files, removed at the end.
struct Folder {
    std::string path;
    Folder()
    {
        const char *tmp = getenv("TMPDIR");
        // mkdtemp overwrites the six X characters in place, so path holds the real folder name
        // afterwards; this is why the template is built in a writable string. An empty TMPDIR
        // counts as unset and falls back to /tmp.
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/grammarmgrXXXXXX";
        EXPECT_NE(nullptr, mkdtemp(&path[0]));
    }
    ~Folder() { EXPECT_EQ(0, system(("rm -rf '" + path + "'").c_str())); }
    // Writes the smallest grammar these tests need: one structure holding a one-byte binary. The
    // file name doubles as the grammar's name, so Name() on a lookup's result tells which file it
    // was read from.
    std::string Write(const std::string &name, const std::string &uti, const std::string &extension)
    {
        std::string file = path + "/" + name;
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete on disk before its path is returned.
        std::ofstream(file) << "<?xml version='1.0'?><rero version='1.17'><grammar name='" << name
                            << "' start='S' uti='" << uti << "' fileextension='" << extension
                            << "'><structure name='S'><binary name='b' length='1'/></structure></grammar></rero>";
        return file;
    }
};

// Gives a copy as a standard string, with a visible placeholder for a grammar without a name, so a
// failed comparison prints text instead of meeting a null handle.
std::string Name(HGRAMMAR grammar)
{
    HSTRING name = nullptr;
    EXPECT_EQ(RC_SUCCESS, GrammarQueryName(grammar, &name));
    return name ? StringGetUTF8String(name) : "<none>";
}

// Releases a lookup's reference.
void Drop(HGRAMMAR *grammar)
{
    // A lookup that found nothing leaves null here, which is accepted. The pointer is cleared
    // afterwards, so the same variable can go straight into the next lookup and a second Drop does
    // nothing.
    if (*grammar) {
        EXPECT_EQ(RC_SUCCESS, GrammarDestroy(*grammar, nullptr));
    }
    *grammar = nullptr;
}

// Holds a manager for one test. Locals are destroyed in reverse order, so a Folder declared before
// it is removed only after the manager is gone, while anything declared after it, such as a log
// recorder, goes first.
struct Manager {
    HGRAMMARMGR manager = nullptr;
    Manager() { EXPECT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager)); }
    ~Manager() { EXPECT_EQ(RC_SUCCESS, GrammarManagerDestroy(manager)); }
    int32 Count()
    {
        // Starts at -1, so a query that fails without writing cannot pass for an empty manager.
        int32 count = -1;
        EXPECT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarCount(manager, &count));
        return count;
    }
};

TEST(GrammarManager, NullHandlesAreRefused)
{
    HGRAMMARMGR manager = nullptr;
    int32 count = 0;
    UNIQUE_ID id = 0;
    HGRAMMAR grammar = nullptr;
    EXPECT_EQ(RC_INVALID_PARAMETER, GrammarManagerCreateReference(&manager, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, GrammarManagerQueryGrammarCount(nullptr, &count));
    EXPECT_EQ(RC_INVALID_PARAMETER, GrammarManagerCreateUniqueID(nullptr, &id));
    EXPECT_EQ(RC_INVALID_PARAMETER, GrammarManagerQueryGrammarByIndex(nullptr, 0, &grammar));
    EXPECT_EQ(RC_INVALID_PARAMETER, GrammarManagerRegisterGrammar(nullptr, nullptr, grammar));
}

}  // namespace

// IDs start at 1 and rise by one. Reserving 40 makes 41 the next one, and the later reservation of
// 7 changes nothing because those IDs already lie behind the counter.
TEST(GrammarManager, HandsOutUniqueIdsAndCompilesTheSchemaOnce)
{
    Manager m;
    UNIQUE_ID first = 0, second = 0;
    ASSERT_EQ(RC_SUCCESS, GrammarManagerCreateUniqueID(m.manager, &first));
    ASSERT_EQ(RC_SUCCESS, GrammarManagerCreateUniqueID(m.manager, &second));
    EXPECT_EQ(1u, first);
    EXPECT_EQ(2u, second);
    // Reserving skips ahead, never back.
    ASSERT_EQ(RC_SUCCESS, GrammarManagerReserveUniqueIDs(m.manager, 40));
    ASSERT_EQ(RC_SUCCESS, GrammarManagerReserveUniqueIDs(m.manager, 7));
    ASSERT_EQ(RC_SUCCESS, GrammarManagerCreateUniqueID(m.manager, &second));
    EXPECT_EQ(41u, second);
    EXPECT_EQ(RC_INVALID_PARAMETER, GrammarManagerReserveUniqueIDs(nullptr, 1));
    // Equal pointers show that the second query returns the schema the first one got, not another
    // compiled copy.
    xmlSchemaPtr a = nullptr, b = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQuerySchema(m.manager, &a));
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQuerySchema(m.manager, &b));
    EXPECT_NE(nullptr, a);
    EXPECT_EQ(a, b);
    // A schema that cannot be read gives an error and must not cost the manager the schema it has:
    // the query after it still returns the pointer from before.
    Str url("http://example.org/grammar.xsd");
    EXPECT_EQ(RC_READ_SCHEMA, GrammarManagerReadSchema(m.manager, url));
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQuerySchema(m.manager, &b));
    EXPECT_EQ(a, b);
    int32 count = 0;
    EXPECT_EQ(RC_INVALID_PARAMETER, GrammarManagerQueryGrammarCount(nullptr, &count));
}

TEST(GrammarManager, RegistersUnderPathsAndFindsByUtiAndExtension)
{
    Manager m;
    HGRAMMAR grammar = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarCreate(&grammar, m.manager, 0, "Test"));
    Str uti("public.png"), extensions("png, apng"), path("/grammars/png.grammar"), other("/grammars/other.grammar");
    ASSERT_EQ(RC_SUCCESS, GrammarSetUTI(grammar, uti));
    ASSERT_EQ(RC_SUCCESS, GrammarSetFileExtension(grammar, extensions));
    // The count covers path entries, not grammars: creating a grammar makes it known to the
    // manager, as the type lookups below show, but adds nothing to the index.
    EXPECT_EQ(0, m.Count()) << "created grammars are registered without a path";

    ASSERT_EQ(RC_SUCCESS, GrammarManagerRegisterGrammar(m.manager, path, grammar));
    // Registering the same pair again must be harmless: the count stays at 1 instead of growing to
    // 2.
    ASSERT_EQ(RC_SUCCESS, GrammarManagerRegisterGrammar(m.manager, path, grammar));
    EXPECT_EQ(1, m.Count());
    HGRAMMAR found = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarByIndex(m.manager, 0, &found));
    EXPECT_EQ(grammar, found);
    Drop(&found);
    // With one entry the only valid index is 0, so 1 is the first value out of range.
    EXPECT_EQ(RC_OUT_OF_RANGE, GrammarManagerQueryGrammarByIndex(m.manager, 1, &found));

    struct Case {
        const char *key;
        bool byUti;
        bool found;
    };
    // The extension attribute is a list whose items match one by one, with the blank after the
    // comma ignored: both png and apng find the grammar. Matching respects case, so PNG finds
    // nothing, and neither does the whole list text given as one key.
    const Case cases[] = {{"public.png", true, true},  {"public.gif", true, false}, {"png", false, true},
                          {"apng", false, true},       {"PNG", false, false},       {"png, apng", false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        Str key(c.key);
        // A non-null marker, so the null expected for a miss proves that the lookup wrote its
        // result. A miss is a success with a null grammar, not an error.
        found = (HGRAMMAR)1;
        ASSERT_EQ(RC_SUCCESS, c.byUti ? GrammarManagerQueryGrammarByUTI(m.manager, key, &found)
                                      : GrammarManagerQueryGrammarByFileExtension(m.manager, key, &found));
        EXPECT_EQ(c.found ? grammar : nullptr, found);
        Drop(&found);
    }

    // A path alone drops the index entry; the grammar stays registered.
    ASSERT_EQ(RC_SUCCESS, GrammarManagerUnregisterGrammar(m.manager, path, nullptr));
    EXPECT_EQ(0, m.Count());
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarByUTI(m.manager, uti, &found));
    EXPECT_EQ(grammar, found);
    Drop(&found);
    // The same path for another grammar moves the entry.
    HGRAMMAR second = nullptr;
    // This grammar gets no type of its own, so the type lookup after the move can only answer with
    // the first one.
    ASSERT_EQ(RC_SUCCESS, GrammarCreate(&second, m.manager, 0, "Test"));
    ASSERT_EQ(RC_SUCCESS, GrammarManagerRegisterGrammar(m.manager, other, grammar));
    ASSERT_EQ(RC_SUCCESS, GrammarManagerRegisterGrammar(m.manager, other, second));
    // One path holds one entry: the second registration replaced the first grammar there, so the
    // count is 1, not 2. Losing its path does not take the first grammar out of the type lookup.
    EXPECT_EQ(1, m.Count());
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarByUTI(m.manager, uti, &found));
    EXPECT_EQ(grammar, found);
    Drop(&found);

    // Two references end here for each grammar: unregistering gives up the manager's and
    // destroying gives up the creator's. Only the first matters to lookups, which find nothing
    // afterwards.
    for (HGRAMMAR g : {grammar, second}) {
        ASSERT_EQ(RC_SUCCESS, GrammarManagerUnregisterGrammar(m.manager, nullptr, g));
        ASSERT_EQ(RC_SUCCESS, GrammarDestroy(g, nullptr));
    }
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarByUTI(m.manager, uti, &found));
    EXPECT_EQ(nullptr, found);
}

TEST(GrammarManager, ReadsReferencedGrammarsOnceInsideTheGrammarFolders)
{
    // Both folders hold a file of the same name but with different types, so the type of the
    // result tells which folder was searched first.
    Folder grammars, referrerFolder;
    grammars.Write("shared.grammar", "org.shared", "shr");
    referrerFolder.Write("shared.grammar", "org.next-to-referrer", "nxt");
    // This file is never written: the referrer only supplies the folder in which the lookup
    // starts.
    std::string referrerPath = referrerFolder.path + "/main.grammar";
    Manager m;
    Str directory(grammars.path), referrer(referrerPath), shared("shared.grammar");
    ASSERT_EQ(RC_SUCCESS, GrammarManagerSetGrammarDirectory(m.manager, directory));

    HGRAMMAR found = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarByFileName(m.manager, shared, referrer, &found));
    ASSERT_NE(nullptr, found);
    Str nextToReferrer("org.next-to-referrer");
    HGRAMMAR byUti = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarByUTI(m.manager, nextToReferrer, &byUti));
    EXPECT_EQ(found, byUti) << "the referring grammar's folder comes first";
    Drop(&found);
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarByFileName(m.manager, shared, nullptr, &found));
    ASSERT_NE(nullptr, found);
    // The reference in byUti is kept until after this comparison. Were it dropped earlier, the
    // first grammar's address might be used again and the two pointers could no longer be told
    // apart reliably.
    EXPECT_NE(found, byUti) << "without a referrer the grammar folder serves";
    // The two files share a name but have different full paths, so each has an entry of its own.
    EXPECT_EQ(2, m.Count());
    Drop(&byUti);

    // Found again under the same path without a new read.
    HGRAMMAR again = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarByFileName(m.manager, shared, nullptr, &again));
    EXPECT_EQ(found, again);
    EXPECT_EQ(2, m.Count());
    Drop(&found);
    Drop(&again);

    struct Case {
        const char *name;
        RC rc;
    };
    // A missing file inside the folders is no error, only an empty answer. An absolute path is
    // refused, and so is a path that climbs out: sub/../../x.grammar enters sub, returns, and then
    // goes one level above the folder.
    const Case refused[] = {{"missing.grammar", RC_SUCCESS},
                            {"/etc/passwd", RC_INVALID_PARAMETER},
                            {"../main.grammar", RC_INVALID_PARAMETER},
                            {"sub/../../x.grammar", RC_INVALID_PARAMETER}};
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        Str name(c.name);
        // Set to a non-null marker so that the check below proves the result is cleared on
        // refusals as well as on misses.
        found = (HGRAMMAR)1;
        EXPECT_EQ(c.rc, GrammarManagerQueryGrammarByFileName(m.manager, name, referrer, &found));
        EXPECT_EQ(nullptr, found);
    }
}

TEST(GrammarManager, AskTheCallbackForUnknownTypesAndRegisterNothingOnAFailedRead)
{
    Folder folder;
    folder.Write("gif.grammar", "com.compuserve.gif", "gif");
    // The elements are left open, so the file exists and can be found but fails as XML.
    std::ofstream(folder.path + "/broken.grammar") << "<rero><grammar name='x' start='S'><structure name='S'>";
    Manager m;
    Str directory(folder.path);
    ASSERT_EQ(RC_SUCCESS, GrammarManagerSetGrammarDirectory(m.manager, directory));
    // Passed to the callback as its user data. The test swaps the file name between lookups and
    // reads the number of calls to see whether the manager asked at all.
    struct Answer {
        const char *file;
        int calls;
    } answer = {"gif.grammar", 0};
    auto callback = [](void *data, HSTRING uti, HSTRING extension, HSTRING *fileName) -> RC {
        Answer *a = (Answer *)data;
        a->calls++;
        // A query concerns either a type or an extension, so exactly one of the two strings is
        // given and the other is null.
        EXPECT_TRUE((uti == nullptr) != (extension == nullptr));
        // Static, because the handle put into fileName is used by the manager after the callback
        // has returned; a local holder would have destroyed it by then. Each call replaces the
        // string of the call before.
        static Str name("");
        StringDestroy(name.s);
        StringCreateFromUtf8String(&name.s, nullptr, a->file);
        *fileName = a->file ? name.s : nullptr;
        return RC_SUCCESS;
    };
    HGRAMMAR found = nullptr;
    Str gif("gif"), tif("tif");
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarByFileExtension(m.manager, gif, &found));
    EXPECT_EQ(nullptr, found) << "no callback, no grammar";
    ASSERT_EQ(RC_SUCCESS, GrammarManagerSetQueryGrammarCallback(m.manager, callback, &answer));
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarByFileExtension(m.manager, gif, &found));
    ASSERT_NE(nullptr, found);
    EXPECT_EQ("gif.grammar", Name(found));
    Drop(&found);
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarByFileExtension(m.manager, gif, &found));
    // The first lookup read and registered the file the callback named, so the second is answered
    // from the registered grammars and the call count stays at 1.
    EXPECT_EQ(1, answer.calls) << "the registered grammar answers the second time";
    Drop(&found);

    LogRecorder recorder;
    ASSERT_EQ(RC_SUCCESS, GrammarManagerSetLogSrc(m.manager, recorder.log));
    answer.file = "broken.grammar";
    // Unlike a type nobody knows, a named file that cannot be parsed makes the lookup fail. The
    // count below stays at 1, the gif grammar, so nothing of the broken file remains registered.
    EXPECT_EQ(RC_XML_READ, GrammarManagerQueryGrammarByFileExtension(m.manager, tif, &found));
    EXPECT_EQ(nullptr, found);
    EXPECT_FALSE(recorder.messages.empty());
    EXPECT_EQ(1, m.Count());
    // Detaches the recorder before the end of the scope: it was declared after the manager and is
    // destroyed first, which would leave the manager with a log that no longer exists.
    ASSERT_EQ(RC_SUCCESS, GrammarManagerSetLogSrc(m.manager, nullptr));

    char version[20] = "";
    Str broken(folder.path + "/broken.grammar");
    found = nullptr;
    // The same broken file read directly, without lookup or callback, keeps the same rule: an
    // error, a null grammar and an unchanged count.
    EXPECT_EQ(RC_XML_READ, GrammarManagerReadFile(m.manager, version, broken, nullptr, &found));
    EXPECT_EQ(nullptr, found);
    EXPECT_EQ(1, m.Count());
}

TEST(GrammarManager, AGrammarFoundStaysTheFindersAfterItIsUnregistered)
{
    Folder folder;
    folder.Write("kept.grammar", "org.kept", "kpt");
    Manager m;
    Str directory(folder.path), name("kept.grammar"), uti("org.kept"), extension("kpt");
    ASSERT_EQ(RC_SUCCESS, GrammarManagerSetGrammarDirectory(m.manager, directory));
    // Each kind of lookup has to hand out a reference of its own, so the same sequence runs once
    // for each kind.
    enum Lookup { ByFileName, ByUti, ByExtension, ByIndex };
    for (Lookup lookup : {ByFileName, ByUti, ByExtension, ByIndex}) {
        SCOPED_TRACE(lookup);
        // Read again after each unregistration below.
        HGRAMMAR read = nullptr, found = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarByFileName(m.manager, name, nullptr, &read));
        ASSERT_NE(nullptr, read);
        RC rc = RC_SUCCESS;
        switch (lookup) {
        case ByFileName: rc = GrammarManagerQueryGrammarByFileName(m.manager, name, nullptr, &found); break;
        case ByUti: rc = GrammarManagerQueryGrammarByUTI(m.manager, uti, &found); break;
        case ByExtension: rc = GrammarManagerQueryGrammarByFileExtension(m.manager, extension, &found); break;
        case ByIndex: rc = GrammarManagerQueryGrammarByIndex(m.manager, 0, &found); break;
        }
        ASSERT_EQ(RC_SUCCESS, rc);
        EXPECT_EQ(read, found);
        // Giving up the first reference here leaves two: the manager's and the one in found. After
        // the unregistration the grammar lives by found alone, so reading its name fails if the
        // lookup under test did not take a reference.
        Drop(&read);
        // Another thread's unregistration drops the manager's reference only.
        ASSERT_EQ(RC_SUCCESS, GrammarManagerUnregisterGrammar(m.manager, nullptr, found));
        EXPECT_EQ(0, m.Count());
        EXPECT_EQ("kept.grammar", Name(found));
        Drop(&found);
    }
}

namespace {

// Grammars handed from one thread to another, at most a few waiting; null ends.
class Handover {
public:
    // Waits while four grammars are queued, which keeps the producer from running far ahead and
    // makes creation and release overlap. The queued pointer carries its reference along: after
    // the call the grammar belongs to the taker.
    void put(HGRAMMAR grammar)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return waiting.size() < 4; });
        waiting.push_back(grammar);
        // Producer and consumer wait on the same condition variable for opposite conditions, so
        // each change wakes all waiters and lets each test its own.
        changed.notify_all();
    }
    HGRAMMAR take()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is tested again after each wake-up, so a spurious one cannot lead to
        // reading the front of an empty queue.
        changed.wait(lock, [&] { return !waiting.empty(); });
        HGRAMMAR grammar = waiting.front();
        waiting.pop_front();
        changed.notify_all();
        return grammar;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<HGRAMMAR> waiting;
};

// Two threads go on together, round by round.
class Meeting {
public:
    void meet()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The first to arrive remembers the round and sleeps until the number changes; the second
        // resets the arrivals and raises it, for example from 0 to 1. Waiting on the number and
        // not on arrived matters: a quick thread may already have come to the next meeting and set
        // arrived to 1 before the sleeper wakes.
        int round = rounds;
        if (++arrived == 2) {
            arrived = 0;
            rounds++;
            met.notify_all();
            return;
        }
        met.wait(lock, [&] { return rounds != round; });
    }

private:
    std::mutex mutex;
    std::condition_variable met;
    int arrived = 0, rounds = 0;
};

}  // namespace

// The file window's way with the application's manager: the GUI thread makes
// each mapping's grammar with the manager and unregisters it at once, drawing
// IDs as the copy is filled; the mapping thread draws IDs for what a script
// creates, resolves a grammar reference and releases the grammar, often the
// last release, which reaches the manager there. Meanwhile the grammar window
// that shows the referenced grammar closes and opens again.
TEST(GrammarManager, GrammarsMadeOnOneThreadAndReleasedOnAnotherLeaveItWhole)
{
    // The window's grammar is reopened in rounds 63, 127 and so on, 312 times in 20000 rounds.
    // With four IDs drawn on each side per round, 160000 IDs are compared at the end.
    const int kRounds = 20000, kIds = 4, kReopenEvery = 64;
    Folder folder;
    const std::string windowPath = folder.Write("window.grammar", "org.window", "win");
    Manager m;
    Str directory(folder.path), windowName("window.grammar"), windowFile(windowPath), uti("org.window");
    ASSERT_EQ(RC_SUCCESS, GrammarManagerSetGrammarDirectory(m.manager, directory));
    char version[32] = "";
    HGRAMMAR window = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarManagerReadFile(m.manager, version, windowFile, nullptr, &window));

    Handover handover;
    // Each vector and each failure counter belongs to one thread while both run; the other side's
    // are read only after the join, so they need no lock.
    std::vector<UNIQUE_ID> guiIds, workerIds;
    int workerFailures = 0;
    std::thread worker([&] {
        // The null put in at the end is the only thing that stops this loop.
        while (HGRAMMAR copy = handover.take()) {
            for (int i = 0; i < kIds; i++) {
                UNIQUE_ID id = 0;
                if (GrammarCreateUniqueID(copy, &id) != RC_SUCCESS) workerFailures++;
                workerIds.push_back(id);
            }
            HGRAMMAR found = nullptr;
            // A null result counts as a failure here, unlike in the type lookup below: a lookup by
            // file name can read the file again when the window has just unregistered its grammar.
            if (GrammarManagerQueryGrammarByFileName(m.manager, windowName, nullptr, &found) != RC_SUCCESS || !found)
                workerFailures++;
            else if (Name(found) != "window.grammar")
                workerFailures++;
            Drop(&found);
            // Between the window's unregistration and its reading again, no
            // grammar of the manager has the type: a lookup may find none.
            if (GrammarManagerQueryGrammarByUTI(m.manager, uti, &found) != RC_SUCCESS)
                workerFailures++;
            else if (found && Name(found) != "window.grammar")
                workerFailures++;
            Drop(&found);
            if (GrammarDestroy(copy, nullptr) != RC_SUCCESS) workerFailures++;
        }
    });
    int guiFailures = 0;
    for (int round = 0; round < kRounds; round++) {
        if (round % kReopenEvery == kReopenEvery - 1) {
            if (GrammarManagerUnregisterGrammar(m.manager, nullptr, window) != RC_SUCCESS) guiFailures++;
            if (GrammarDestroy(window, nullptr) != RC_SUCCESS) guiFailures++;
            // Cleared so that a failed read leaves null behind, which the assertion after the join
            // reports.
            window = nullptr;
            // Leaves the loop instead of the test: returning with the worker still running would
            // destroy a joinable thread, which ends the whole process. The null handover and the
            // join below have to be reached on every path.
            if (GrammarManagerReadFile(m.manager, version, windowFile, nullptr, &window) != RC_SUCCESS) break;
        }
        HGRAMMAR copy = nullptr;
        if (GrammarCreate(&copy, m.manager, 0, "Mapping copy") != RC_SUCCESS) break;
        // From here on the creator's reference is the only one the test knows of, and it travels
        // with the copy through the handover.
        if (GrammarManagerUnregisterGrammar(m.manager, nullptr, copy) != RC_SUCCESS) guiFailures++;
        for (int i = 0; i < kIds; i++) {
            UNIQUE_ID id = 0;
            if (GrammarCreateUniqueID(copy, &id) != RC_SUCCESS) guiFailures++;
            guiIds.push_back(id);
        }
        // The copy must not be touched after this line, because the worker may already have
        // released it.
        handover.put(copy);
    }
    handover.put(nullptr);
    worker.join();
    EXPECT_EQ(0, guiFailures);
    EXPECT_EQ(0, workerFailures);
    ASSERT_NE(nullptr, window);

    std::vector<UNIQUE_ID> ids(guiIds);
    ids.insert(ids.end(), workerIds.begin(), workerIds.end());
    EXPECT_EQ(size_t(2 * kRounds * kIds), ids.size());
    // Sorting brings equal IDs next to each other, so one pass over neighbours finds any ID given
    // out twice, whether within one thread or across both.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.end(), std::adjacent_find(ids.begin(), ids.end())) << "an ID was handed out twice";

    // The open window's grammar is still the one registered under its path.
    HGRAMMAR found = nullptr;
    EXPECT_EQ(1, m.Count());
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarByFileName(m.manager, windowName, nullptr, &found));
    EXPECT_EQ(window, found);
    Drop(&found);
    EXPECT_EQ(RC_SUCCESS, GrammarManagerUnregisterGrammar(m.manager, nullptr, window));
    EXPECT_EQ(RC_SUCCESS, GrammarDestroy(window, nullptr));
}

// Two mappings resolve the same grammar reference at once: the file is
// registered once and both get that grammar.
TEST(GrammarManager, TwoThreadsAskingForOneFileGetOneGrammar)
{
    const int kFiles = 40;
    Folder folder;
    for (int i = 0; i < kFiles; i++) {
        const std::string n = std::to_string(i);
        folder.Write("r" + n + ".grammar", "org.r" + n, "r" + n);
    }
    Manager m;
    Str directory(folder.path);
    ASSERT_EQ(RC_SUCCESS, GrammarManagerSetGrammarDirectory(m.manager, directory));
    Meeting meeting;
    // Each side appends only to its own vector. The entry at position i is that side's answer for
    // file i, so the two can be compared pairwise after the join.
    std::vector<HGRAMMAR> answers[2];
    auto resolve = [&](int side) {
        for (int i = 0; i < kFiles; i++) {
            Str name("r" + std::to_string(i) + ".grammar");
            // The name is built before the meeting, so both threads go from here almost directly
            // into the lookup. Meeting once per file gives the race 40 chances instead of one.
            meeting.meet();
            HGRAMMAR found = nullptr;
            // A failed lookup is stored as null, which keeps the positions aligned and shows up in
            // the checks below.
            if (GrammarManagerQueryGrammarByFileName(m.manager, name, nullptr, &found) != RC_SUCCESS) found = nullptr;
            answers[side].push_back(found);
        }
    };
    std::thread other(resolve, 1);
    resolve(0);
    other.join();

    // Had both threads registered a grammar for the same file under separate entries, the count
    // would be above 40.
    EXPECT_EQ(kFiles, m.Count());
    for (int i = 0; i < kFiles; i++) {
        SCOPED_TRACE(i);
        EXPECT_NE(nullptr, answers[0][i]);
        EXPECT_EQ(answers[0][i], answers[1][i]);
        // The grammar registered for the path is the one both were given.
        Str uti("org.r" + std::to_string(i));
        HGRAMMAR registered = nullptr;
        EXPECT_EQ(RC_SUCCESS, GrammarManagerQueryGrammarByUTI(m.manager, uti, &registered));
        EXPECT_EQ(answers[0][i], registered);
        // Three references are given back per file: the one from this type lookup and one for each
        // thread's answer.
        Drop(&registered);
        Drop(&answers[0][i]);
        Drop(&answers[1][i]);
    }
}

namespace {

// Writes text as a file of the folder and gives its path.
std::string WriteText(const Folder &folder, const std::string &name, const std::string &text)
{
    std::string file = folder.path + "/" + name;
    std::ofstream(file) << text;
    return file;
}

// Reads a file with the manager and gives the messages its read logged.
std::vector<std::string> ReadLogged(HGRAMMARMGR manager, const std::string &file)
{
    LogRecorder recorder;
    Str path(file);
    char version[32] = "";
    HGRAMMAR grammar = nullptr;
    EXPECT_EQ(RC_SUCCESS, GrammarManagerReadFile(manager, version, path, recorder.log, &grammar));
    // Unregistering and destroying after each read leaves no grammar behind, so a file can be read
    // many times with one manager. The read is expected to succeed even when the schema objects:
    // violations are logged, not returned as an error.
    if (grammar) {
        EXPECT_EQ(RC_SUCCESS, GrammarManagerUnregisterGrammar(manager, nullptr, grammar));
        EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
    }
    return recorder.Texts();
}

bool Mentions(const std::vector<std::string> &texts, const std::string &word)
{
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string &text) { return text.find(word) != std::string::npos; });
}

// Well-formed and readable, with one attribute that the built-in schema does not know, so a read
// should succeed and log a message naming it.
const char STRAY_ATTRIBUTE_GRAMMAR[] =
    "<?xml version='1.0'?><rero version='1.17'><grammar name='G' start='S'><structure name='S'>"
    "<binary name='b' length='1' strayattribute='1'/></structure></grammar></rero>";

}  // namespace

// Mappings on two threads each read with a manager of their own: both
// validate against the one built-in schema at once, each read with its own
// validation context, and each read's messages reach its own log.
TEST(GrammarManager, ManagersOnTwoThreadsValidateAgainstOneBuiltInSchema)
{
    const int kReads = 30;
    Folder folder;
    const std::string stray = WriteText(folder, "stray.grammar", STRAY_ATTRIBUTE_GRAMMAR);
    const std::string valid = folder.Write("valid.grammar", "org.valid", "valid");
    Manager managers[2];
    Meeting meeting;
    // One slot per thread: a side that receives the other's messages misses its count, because its
    // valid file would no longer log nothing.
    int flagged[2] = {0, 0}, clean[2] = {0, 0};
    auto read = [&](int side) {
        // They meet once, before the first read, so both start validating at about the same time;
        // after that each runs its 30 rounds at its own pace.
        meeting.meet();
        for (int i = 0; i < kReads; i++) {
            if (Mentions(ReadLogged(managers[side].manager, stray), "strayattribute")) flagged[side]++;
            if (ReadLogged(managers[side].manager, valid).empty()) clean[side]++;
        }
    };
    std::thread other(read, 1);
    read(0);
    other.join();

    for (int side = 0; side < 2; side++) {
        SCOPED_TRACE(side);
        EXPECT_EQ(kReads, flagged[side]);
        EXPECT_EQ(kReads, clean[side]);
    }
    xmlSchemaPtr first = nullptr, second = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQuerySchema(managers[0].manager, &first));
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQuerySchema(managers[1].manager, &second));
    EXPECT_NE(nullptr, first);
    EXPECT_EQ(first, second) << "every manager shares the built-in schema";
}

// A schema read from a file serves the manager that read it, from then on;
// every other manager keeps validating against the built-in one.
TEST(GrammarManager, ASchemaReadFromAFileServesOnlyItsManager)
{
    Folder folder;
    // Accepts only documents whose root is <other>: any grammar file fails it.
    Str schemaFile(WriteText(folder, "other.xsd",
                             "<?xml version='1.0'?><xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
                             "<xs:element name='other'/></xs:schema>"));
    const std::string valid = folder.Write("valid.grammar", "org.valid", "valid");
    Manager replaced, kept;
    xmlSchemaPtr builtIn = nullptr, before = nullptr, after = nullptr, other = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQuerySchema(replaced.manager, &before));
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQuerySchema(kept.manager, &builtIn));
    // Before any schema is read, both managers return the same pointer, so the difference found
    // below comes from the read alone.
    EXPECT_EQ(builtIn, before);

    ASSERT_EQ(RC_SUCCESS, GrammarManagerReadSchema(replaced.manager, schemaFile));
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQuerySchema(replaced.manager, &after));
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQuerySchema(kept.manager, &other));
    EXPECT_NE(builtIn, after);
    EXPECT_EQ(builtIn, other);
    // The same valid file now draws a message about its root element from the manager with the new
    // schema, and none from the other: the replacement is really used for validation, not just
    // returned by the query.
    EXPECT_TRUE(Mentions(ReadLogged(replaced.manager, valid), "rero"));
    EXPECT_TRUE(ReadLogged(kept.manager, valid).empty());

    // A file that is no schema leaves the manager with the one it had.
    Str broken(WriteText(folder, "broken.xsd", "<xs:schema"));
    EXPECT_NE(RC_SUCCESS, GrammarManagerReadSchema(replaced.manager, broken));
    ASSERT_EQ(RC_SUCCESS, GrammarManagerQuerySchema(replaced.manager, &other));
    // The failed read keeps the schema read from the file; it does not fall back to the built-in
    // one.
    EXPECT_EQ(after, other);
}
