/*
 * Checks elements that refer to another grammar: how the grammar is found by file name, UTI or
 * extension, which file names are refused, and how cancelling, the memory bound and the nesting
 * bound reach through the reference. GrammarFiles writes small grammars into a private folder and
 * registers them with a manager. Mapping then runs one of them over some bytes and keeps the
 * results as short strings, with the log and the progress reports, so that tests compare text
 * after the native objects are gone. Grammars must outlive the mappings that use them, so
 * GrammarFiles is declared first.
 */
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytearrayfixture.h"
#include "elementgrammar.h"
#include "grammarmgr.h"
#include "kogrammar.h"
#include "mapperfixture.h"
#include "memorymapping.h"
#include "results.h"
#include "structure.h"
#include "structuremapper.h"

namespace {

// Only a whole path component of two dots is refused, so "a..b.grammar" passes while "sub/.." does
// not. Absolute paths, a leading tilde and the empty name are refused too. The second half shows
// the same rule at work when an element is read.
TEST(ElementGrammarTest, FileNamesStayInsideTheGrammarFolders)
{
    struct Case { const char *name; bool safe; };
    const Case cases[] = {
        {"png.grammar", true},        {"sub/png.grammar", true},   {"a..b.grammar", true},
        {"/etc/passwd", false},       {"../png.grammar", false},   {"sub/../../x.grammar", false},
        {"sub/..", false},            {"~/x.grammar", false},      {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.safe, StructureElementGrammarRefIsSafeFileName(c.name));
    }
    MapperFixture fixture({1, 2});
    HSTRING text = nullptr, name = nullptr;
    STRUCTURE_ELEMENT *ref = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "ref"));
    ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&ref, ELEMENT_GRAMMAR_REF, name, true));
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, "../../secret.grammar"));
    ASSERT_EQ(RC_SUCCESS, StructureElementGrammarRefSetFileName(ref, text));
    // 13 + 3 are the 16 bits of the two bytes. The refusal depends on the name alone, so the
    // position inside a byte does not matter.
    ReadResult r = fixture.Read(ref, 13, 3);
    EXPECT_EQ(RC_SUCCESS, r.rc);  // the element fails, the mapping goes on
    EXPECT_TRUE(r.failed);
    EXPECT_TRUE(fixture.Logged(
        "Grammar file name '../../secret.grammar' refused - it must stay inside the grammar folders"));
    StringDestroy(text);
    StringDestroy(name);
    StructureElementDestroy(ref);
}

// A text the child lacks is taken from its parent, and one that neither has comes back as null
// with a successful code. The queried strings are borrowed from the elements, so the test never
// destroys them.
TEST(ElementGrammarTest, DerivedElementLooksUpItsParentsTexts)
{
    HSTRING name = nullptr, uti = nullptr, found = nullptr;
    STRUCTURE_ELEMENT *parent = nullptr, *child = nullptr, *copy = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "ref"));
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&uti, nullptr, "public.png"));
    ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&parent, ELEMENT_GRAMMAR_REF, name, true));
    ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&child, ELEMENT_GRAMMAR_REF, name, true));
    ASSERT_EQ(RC_SUCCESS, StructureElementGrammarRefSetUTI(parent, uti));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetParent(child, parent, false));
    ASSERT_EQ(RC_SUCCESS, StructureElementGrammarRefQueryUTI(child, &found));
    EXPECT_STREQ("public.png", StringGetUTF8String(found));
    EXPECT_NE(uti, found);  // the element's own copy
    ASSERT_EQ(RC_SUCCESS, StructureElementGrammarRefQueryFileName(child, &found));
    EXPECT_EQ(nullptr, found);
    ASSERT_EQ(RC_SUCCESS, StructureElementCopy(&copy, parent));
    ASSERT_EQ(RC_SUCCESS, StructureElementGrammarRefQueryUTI(copy, &found));
    EXPECT_STREQ("public.png", StringGetUTF8String(found));
    // The child has no UTI of its own while the copy has one, so they are equal only because the
    // comparison uses the inherited text.
    EXPECT_EQ(0, StructureElementCompare(child, copy));
    StructureElementDestroy(copy);
    StructureElementDestroy(child);
    StructureElementDestroy(parent);
    StringDestroy(uti);
    StringDestroy(name);
}

// Grammar files in a private folder, a manager that reads them, and a
// mapping of bytes with one of them.
class GrammarFiles {
public:
    GrammarFiles()
    {
        const char *tmp = getenv("TMPDIR");
        folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/elementgrammarXXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer. Afterwards the member holds the real folder name, unique to this object.
        EXPECT_NE(nullptr, mkdtemp(&folder[0]));
        EXPECT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager));
    }
    ~GrammarFiles()
    {
        // Grammars go before the manager they were read with, and the folder goes last. A test
        // that ends early through a failed ASSERT is cleaned up here as well.
        for (HGRAMMAR grammar : grammars) EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
        EXPECT_EQ(RC_SUCCESS, GrammarManagerDestroy(manager));
        EXPECT_EQ(0, system(("rm -rf '" + folder + "'").c_str()));
    }
    GrammarFiles(const GrammarFiles &) = delete;
    GrammarFiles &operator=(const GrammarFiles &) = delete;

    // Writes a grammar whose start structure "name" holds the elements.
    void Write(const std::string &file, const std::string &name, const std::string &uti,
               const std::string &extension, const std::string &elements)
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement, and
        // the file is complete before a test reads it. The folder of the file must exist, because
        // a stream creates no directories.
        std::ofstream(folder + "/" + file) << "<?xml version='1.0'?><rero version='1.17'><grammar name='" << name
                                           << "' start='" << name << "' uti='" << uti << "' fileextension='"
                                           << extension << "'><structure name='" << name << "'>" << elements
                                           << "</structure></grammar></rero>";
    }
    // Reads a grammar file with the manager (registered under its path).
    HGRAMMAR Read(const std::string &file)
    {
        char version[256] = "";
        HGRAMMAR grammar = nullptr;
        TestString path((folder + "/" + file).c_str());
        EXPECT_EQ(RC_SUCCESS, GrammarManagerReadFile(manager, version, path, nullptr, &grammar));
        // After a failed read there is nothing to keep and null is returned, which is why callers
        // check the result before they map with it.
        if (grammar) grammars.push_back(grammar);
        return grammar;
    }

    std::string folder;
    HGRAMMARMGR manager = nullptr;
    std::vector<HGRAMMAR> grammars;
};

// The results of mapping bytes with a grammar: "S name start+length" per
// result in creation order ("E" element, "X" structure end), in bytes.
struct Mapping {
    RC rc = RC_SUCCESS;
    bool failed = false;
    std::vector<std::string> results;
    LogRecorder log;

    // With cancelAt, the progress callback cancels at its first call at or
    // beyond that percentage.
    Mapping(HGRAMMAR grammar, const std::vector<uint8> &bytes, double cancelAt = -1)
    {
        // Everything native lives only in this constructor. The results are turned into strings
        // before the mapper, the list and the byte array are destroyed, so a Mapping can be
        // examined later without them.
        HBYTEARRAY array = MakeArray(bytes);
        HPARSINGRESULTS list = nullptr;
        MAPPING_RUNTIME_DATA *mapper = nullptr;
        EXPECT_EQ(RC_SUCCESS, ResultsCreate(&list));
        EXPECT_EQ(RC_SUCCESS,
                  StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, array, log.source));
        // Without a cancel value no callback is installed, and progress and reporters stay empty.
        // A value beyond 100 records progress and never cancels.
        if (cancelAt >= 0) {
            this->cancelAt = cancelAt;
            EXPECT_EQ(RC_SUCCESS, StructureMapperSetProgressCallback(mapper, Progress, this));
        }
        rc = StructureMapperProcessFile(mapper, list, &failed, nullptr);
        Dump(list);
        EXPECT_EQ(RC_SUCCESS, StructureMapperDestroy(mapper));
        EXPECT_EQ(RC_SUCCESS, ResultsDestroy(list));
        EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
    }

    size_t Count(const std::string &part) const
    {
        return std::count_if(log.messages.begin(), log.messages.end(),
                             [&](const LoggedMessage &m) { return m.text.find(part) != std::string::npos; });
    }

    // A negative value means that no progress callback is wanted.
    double cancelAt = -1;
    std::vector<double> progress;
    // The mapper passed to the callback, one entry per report, in step with the percentages in
    // progress.
    std::vector<MAPPING_RUNTIME_DATA *> reporters;

private:
    static RC Progress(void *userData, MAPPING_RUNTIME_DATA *mapper, const char *, double percent, bool *cancel)
    {
        Mapping *self = (Mapping *)userData;
        self->progress.push_back(percent);
        self->reporters.push_back(mapper);
        // The test for more than 0 keeps the first report, which is 0, from cancelling even when
        // the limit itself is 0. With a limit of 50, a report of 49.9 goes on and one of 50
        // cancels.
        if (percent >= self->cancelAt && percent > 0) *cancel = true;
        return RC_SUCCESS;
    }

    void Dump(HPARSINGRESULTS list)
    {
        std::vector<HPARSINGRESULT> chain;
        HPARSINGRESULT current = nullptr, root = nullptr;
        bool exists = false;
        // Asking for the predecessor of null gives the last result. The walk goes back from there
        // until nothing exists, so the chain has to be reversed to get creation order.
        EXPECT_EQ(RC_SUCCESS, ResultsQueryPrev(list, nullptr, &current, &exists));
        while (exists) {
            chain.push_back(current);
            HPARSINGRESULT previous = nullptr;
            EXPECT_EQ(RC_SUCCESS, ResultsQueryPrev(list, current, &previous, &exists));
            current = previous;
        }
        std::reverse(chain.begin(), chain.end());
        EXPECT_EQ(RC_SUCCESS, ResultsQueryRootResult(list, &root));
        for (HPARSINGRESULT r : chain) {
            // The root belongs to the list and not to a mapped structure, so it would only add a
            // line to each expectation.
            if (r == root) continue;
            RESULT_TYPE type = RESULT_MULTI;
            HSTRING name = nullptr;
            int64 start = 0, length = 0;
            EXPECT_EQ(RC_SUCCESS, ResultQueryType(r, &type));
            EXPECT_EQ(RC_SUCCESS, ResultQueryName(r, &name));
            EXPECT_EQ(RC_SUCCESS, ResultQueryStartBits(r, &start));
            EXPECT_EQ(RC_SUCCESS, ResultQueryLengthBits(r, &length));
            const char *kind = type == RESULT_STRUCTURE_START_TYPE ? "S" : type == RESULT_STRUCTURE_END_TYPE ? "X" : "E";
            const char *text = name ? StringGetUTF8String(name) : "";
            // Start and length are bits and are cut down to whole bytes: a result at bit 8 with 16
            // bits becomes "1+2".
            results.push_back(std::string(kind) + " " + (text ? text : "") + " " + std::to_string(start / 8) + "+" +
                              std::to_string(length / 8));
        }
    }
};

// An outer grammar: a tag byte, the reference, a last byte.
std::string OuterElements(const std::string &reference)
{
    // The one-byte elements on both sides make the reference's extent visible. If it covers 2
    // bytes after the tag, 'last' starts at 3; if it covers nothing, 'last' starts at 1.
    return "<number name='tag' type='integer' length='1'/><grammarref name='ref' " + reference +
           "/><binary name='last' length='1'/>";
}

// The first row finds a file that was never read before, relative to the folder of the grammar
// that refers to it. The next two rely on the inner grammar being registered already. In the last
// row it is registered too, but the reference names neither its UTI nor its extension, so it is
// not used.
TEST(ElementGrammarTest, MapsTheGrammarFoundByFileNameUtiOrExtension)
{
    // The reference has no line of its own: the inner structure stands in its place, starting
    // right after the tag byte.
    const std::vector<std::string> nested = {"S Outer 0+4", "E tag 0+1", "S Inner 1+2", "E payload 1+2",
                                             "E last 3+1"};
    struct Case {
        const char *name;
        const char *reference;
        bool preload;  // the inner grammar is registered before the mapping
        std::vector<std::string> results;
    };
    const Case cases[] = {
        {"file name next to the referrer", "filename='lib/inner.grammar'", false, nested},
        {"UTI after a file name that is missing", "filename='missing.grammar' uti='test.inner'", true, nested},
        {"file extension", "fileextension='inn'", true, nested},
        {"nothing found", "filename='missing.grammar'", true,
         {"S Outer 0+4", "E tag 0+1", "E last 1+1", "X Outer 2+2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GrammarFiles files;
        ASSERT_EQ(0, mkdir((files.folder + "/lib").c_str(), 0700));
        files.Write("lib/inner.grammar", "Inner", "test.inner", "inn", "<binary name='payload' length='2'/>");
        files.Write("outer.grammar", "Outer", "test.outer", "out", OuterElements(c.reference));
        if (c.preload) {
            ASSERT_NE(nullptr, files.Read("lib/inner.grammar"));
        }
        HGRAMMAR outer = files.Read("outer.grammar");
        ASSERT_NE(nullptr, outer);
        Mapping mapping(outer, {0x01, 0xAA, 0xBB, 0x02});
        EXPECT_EQ(RC_SUCCESS, mapping.rc);
        // A grammar that is not found does not fail the mapping. The reference covers nothing,
        // 'last' moves up to byte 1, and the end result of Outer takes the 2 bytes left over.
        EXPECT_FALSE(mapping.failed);
        EXPECT_EQ(c.results, mapping.results);
        // The nested run leaves the deferred log to the mapping around it,
        // which writes only errors when it succeeds.
        EXPECT_EQ(0u, mapping.Count("Ended Structure Mapping"));
        if (c.results != nested) {
            EXPECT_EQ(1u, mapping.Count("No grammar found with file name 'missing.grammar' / for UTI '' / for file "
                                        "extension ''"));
        }
    }
}

// At the end of the bytes the repetition must stop instead of adding a part of length 0. 8 bytes
// give parts at 0 and 4 and none at 8, whether the inner grammar takes 2 or all 4 bytes of a part.
// 10 bytes give a third part with the 2 that remain.
TEST(ElementGrammarTest, ReferenceInAFixedLengthRepetitionMakesNoEmptyRepetitionAtTheEnd)
{
    // "Part" is 4 bytes long and repeats without limit; what the referenced
    // grammar leaves of its 4 bytes is filled up.
    struct Case {
        const char *name;
        const char *inner;  // the referenced grammar's elements
        const char *part;   // the elements of "Part", around the reference
        size_t bytes;
        std::vector<std::string> parts;
    };
    const char *ref = "<grammarref name='ref' filename='inner.grammar'/>";
    // Puts the reference one level deeper, so the fill has to work when the reference is not a
    // direct child of the repeating structure.
    const char *wrapped = "<structure name='Wrap'><grammarref name='ref' filename='inner.grammar'/></structure>";
    const Case cases[] = {
        {"filled up to the end", "<binary name='payload' length='2'/>", ref, 8, {"S Part 0+4", "S Part 4+4"}},
        {"full without fill", "<binary name='payload' length='4'/>", ref, 8, {"S Part 0+4", "S Part 4+4"}},
        {"inside a structure", "<binary name='payload' length='2'/>", wrapped, 8, {"S Part 0+4", "S Part 4+4"}},
        {"a rest shorter than the length", "<binary name='payload' length='2'/>", ref, 10,
         {"S Part 0+4", "S Part 4+4", "S Part 8+2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GrammarFiles files;
        files.Write("inner.grammar", "Inner", "test.inner", "inn", c.inner);
        files.Write("outer.grammar", "Outer", "test.outer", "out",
                    std::string("<structure name='Part' length='4' repeatmax='unlimited'>") + c.part +
                        "</structure>");
        HGRAMMAR outer = files.Read("outer.grammar");
        ASSERT_NE(nullptr, outer);
        Mapping mapping(outer, std::vector<uint8>(c.bytes, 7));
        EXPECT_EQ(RC_SUCCESS, mapping.rc);
        EXPECT_FALSE(mapping.failed);
        std::vector<std::string> parts;
        // Only the starts of the repeated structure matter here; the full list is printed if they
        // differ.
        for (const std::string &line : mapping.results)
            if (line.rfind("S Part ", 0) == 0) parts.push_back(line);
        EXPECT_EQ(c.parts, parts) << ::testing::PrintToString(mapping.results);
    }
}

// The same bytes are mapped twice, once in full and once cancelled at 50 percent. Both calls
// return success, so the difference shows only in the results: the cancelled run must stop near
// the middle and lack the item on the last byte.
TEST(ElementGrammarTest, CancellingDuringAReferencedGrammarStopsTheWholeMapping)
{
    GrammarFiles files;
    files.Write("inner.grammar", "Inner", "test.inner", "inn",
                "<structure name='Record' repeatmin='0' repeatmax='unlimited'><structure name='Item'>"
                "<binary name='b' length='1'/></structure></structure>");
    files.Write("outer.grammar", "Outer", "test.outer", "out", OuterElements("filename='inner.grammar'"));
    HGRAMMAR outer = files.Read("outer.grammar");
    ASSERT_NE(nullptr, outer);
    std::vector<uint8> bytes(4000, 0x55);  // the referenced grammar's records take all of it
    // The tag takes byte 0 and the inner records take one byte each from 1 to 3999, so this is the
    // last item and nothing is left for the outer 'last'.
    const std::string lastItem = "S Item 3999+1";
    Mapping whole(outer, bytes, 1000);  // never reached: the whole file maps
    EXPECT_EQ(RC_SUCCESS, whole.rc);
    EXPECT_NE(whole.results.end(), std::find(whole.results.begin(), whole.results.end(), lastItem));
    ASSERT_FALSE(whole.progress.empty());
    EXPECT_EQ(0.0, whole.progress.front());
    EXPECT_GT(whole.progress.size(), 100u) << "the nested records report their progress";
    // The nested run must report through the same mapper as the outer one, because the receiver of
    // the callback knows only that mapper.
    for (MAPPING_RUNTIME_DATA *reporter : whole.reporters) EXPECT_EQ(whole.reporters.front(), reporter);

    Mapping canceled(outer, bytes, 50);
    EXPECT_EQ(RC_SUCCESS, canceled.rc);
    // The limits are 40 and 60 percent of the full count, which leaves room for the distance
    // between two reports around the half.
    EXPECT_GT(canceled.results.size(), whole.results.size() * 4 / 10);
    EXPECT_LT(canceled.results.size(), whole.results.size() * 6 / 10) << "mapping stopped at half way";
    EXPECT_EQ(canceled.results.end(), std::find(canceled.results.begin(), canceled.results.end(), lastItem));
}

// Entries of a folder of /proc (the process's threads, its descriptors).
int ProcEntries(const char *folder)
{
    // Reading the descriptor folder opens a descriptor that is counted too. Since that happens on
    // each call, two counts can still be compared.
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        (void)entry;
        count++;
    }
    return count;
}

// A mapping whose script element waits (in the grammar itself or in a
// grammar it references), cancelled once the script runs, five times: each
// cancel ends the mapping, and after them the process has the threads,
// descriptors and children it had, Python is free for a window's script
// and another thread's script elements run.
TEST(ElementGrammarTest, CancelledMappingsEndTheScriptsTheyWaitIn)
{
    ScriptTestEnvironments();
    // Limits each wait below. It is far shorter than the scripts' sleep of 120 seconds, so a
    // mapping that ends within it did not simply sleep to the end.
    const double boundMs = 30000;
    auto since = [](std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    struct Case {
        const char *name;
        // Null selects the variant that starts a pool of worker processes first.
        const char *wait;    // Python lines after the sign is made
        bool referenced;     // the script element is in the referenced grammar
    };
    // The sleep is bounded so that a mapping the cancel does not reach ends
    // after the test has failed.
    const Case cases[] = {
        {"sleep", "time.sleep(120)\n", false},
        {"sleep in a referenced grammar", "time.sleep(120)\n", true},
        {"sleep with a pool at work", nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GrammarFiles files;
        // The script creates this file when it runs, which tells the test that the mapping is now
        // inside the script.
        const std::string sign = files.folder + "/running";
        std::string script = "import time\nopen('" + sign + "', 'w').close()\n";
        if (c.wait) {
            script += c.wait;
        } else {
            // The pool gets its two sleeping jobs before the sign is made, so the cancel comes
            // when worker processes already exist and have to be ended as well.
            script = "import multiprocessing, time\n"
                     "pool = multiprocessing.get_context('fork').Pool(2)\n"
                     "pending = pool.map_async(time.sleep, [120, 120])\n" +
                     script + "time.sleep(120)\n";
        }
        const std::string element = "<number name='tag' type='integer' length='1'/><scriptelement name='wait'>"
                                    "<script name='wait'><source language='Python'>" +
                                    script + "</source></script></scriptelement>";
        files.Write("inner.grammar", "Inner", "test.inner", "inn", element);
        files.Write("outer.grammar", "Outer", "test.outer", "out",
                    c.referenced ? OuterElements("filename='inner.grammar'") : element);
        // Without a reference the inner grammar is mapped directly; otherwise the same script
        // element is reached through the outer one.
        HGRAMMAR grammar = files.Read(c.referenced ? "outer.grammar" : "inner.grammar");
        ASSERT_NE(nullptr, grammar);
        auto cancelOnce = [&]() {
            LogRecorder log;
            // A sign left by the round before would make the test cancel before the new script has
            // started.
            std::remove(sign.c_str());
            bool ended = false;
            {
                // The inner block destroys the mapping before the outcome is checked. The thread
                // uses its mapper and results, so it has to be joined before the block ends.
                MemoryMapping mapping(grammar, {1, 2, 3, 4}, log);
                ASSERT_NE(nullptr, mapping.mapper);
                // Written by the mapping thread and polled by the test thread, hence atomic.
                std::atomic<bool> done{false};
                std::thread mapper([&] {
                    bool failed = false;
                    StructureMapperProcessFile(mapping.mapper, mapping.results, &failed, nullptr);
                    done = true;
                });
                const auto start = std::chrono::steady_clock::now();
                while (access(sign.c_str(), F_OK) != 0 && since(start) < boundMs)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                EXPECT_EQ(0, access(sign.c_str(), F_OK)) << "the script element never ran";
                // Called from the test thread while the other thread is still in
                // StructureMapperProcessFile. It is sent even if the sign never appeared, since
                // the join below waits for that thread either way.
                EXPECT_EQ(RC_SUCCESS, StructureMapperCancel(mapping.mapper));
                const auto canceled = std::chrono::steady_clock::now();
                while (!done && since(canceled) < boundMs) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                // Taken before the join, because the join also returns when the script's sleep
                // runs out and would hide a cancel that had no effect.
                ended = done;
                mapper.join();
            }
            EXPECT_TRUE(ended) << "the cancel did not end the mapping";
        };
        // The first mapping loads what Python keeps (modules, the ticker).
        cancelOnce();
        // Counted after one full round, so that what Python loads once and keeps is part of the
        // baseline and does not look like a leak.
        const int threads = ProcEntries("/proc/self/task"), descriptors = ProcEntries("/proc/self/fd");
        const int children = LiveChildCount();
        // Something left behind by each round would add up to five by the end.
        for (int round = 0; round < 5; round++) {
            SCOPED_TRACE(round);
            cancelOnce();
        }
        // Threads and processes may need a moment to disappear after the mapping has returned, so
        // the counts are polled until they are back at the baseline or the bound is over.
        const auto start = std::chrono::steady_clock::now();
        // The memory watch's read of /proc comes and goes with its file.
        while ((ProcEntries("/proc/self/task") > threads || ProcEntries("/proc/self/fd") > descriptors ||
                LiveChildCount() > children || LiveCopyCount() > 0) &&
               since(start) < boundMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Not an equality, since a count may also fall below the baseline.
        EXPECT_LE(ProcEntries("/proc/self/task"), threads);
        EXPECT_LE(ProcEntries("/proc/self/fd"), descriptors);
        KillLiveCopies();
        // Python is free: a window's engine is made at once, and runs.
        int periods = 0;
        HSCRIPTENGINE engine = nullptr;
        LogRecorder log;
        auto stopLate = [](HSCRIPTENGINE waiting, void *user) {
            // Counts its calls in periods and asks the engine to stop from the 200th on, so a
            // Python that is still held makes the checks fail instead of blocking the test for
            // good.
            if (++*static_cast<int *>(user) >= 200) ScriptEngineRequestStop(waiting);
        };
        ASSERT_EQ(RC_SUCCESS, ScriptEngineCreateWatched(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING,
                                                        SCRIPT_ENGINE_PYTHON, log.source, nullptr, stopLate,
                                                        &periods));
        // A generic script is enough here, as it only has to show that Python code runs to its
        // end.
        HSCRIPT run = MakeScript(SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_GENERIC, "x = 6 * 7\n");
        EXPECT_EQ(RC_SUCCESS, ScriptEngineLoadScript(engine, run));
        EXPECT_EQ(RC_SUCCESS, ScriptEngineRunScript(engine));
        EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(engine));
        ScriptDestroy(run);
    }
}

// The nested run hits the bound, and the outer mapping has to stop with it, without an error code
// and without the failed flag. What was mapped up to then stays in the results.
TEST(ElementGrammarTest, AReferencedGrammarStoppedAtTheMemoryBoundStopsTheWholeMappingOnce)
{
    GrammarFiles files;
    files.Write("inner.grammar", "Inner", "test.inner", "inn",
                "<structure name='Record' repeatmin='0' repeatmax='unlimited'><structure name='Item'>"
                "<binary name='b' length='1'/></structure></structure>");
    files.Write("outer.grammar", "Outer", "test.outer", "out", OuterElements("filename='inner.grammar'"));
    HGRAMMAR outer = files.Read("outer.grammar");
    ASSERT_NE(nullptr, outer);
    std::vector<uint8> bytes(100000, 0x55);
    uint64 inUse = 0;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryMemoryInUse(&inUse));
    // The bound is set relative to what is in use now, since other results may be alive in the
    // process. 4 << 20 adds 4 MiB, too little for the roughly 300000 results that 100000 one-byte
    // records would make.
    ASSERT_EQ(RC_SUCCESS, ResultsSetMemoryBound(inUse + (4 << 20)));
    Mapping stopped(outer, bytes);
    // The bound is not tied to a mapper or a list, so it is set to 0 before a check can end the
    // test and leave it in force for the tests that follow.
    ASSERT_EQ(RC_SUCCESS, ResultsSetMemoryBound(0));
    EXPECT_EQ(RC_SUCCESS, stopped.rc);
    EXPECT_FALSE(stopped.failed);
    EXPECT_GT(stopped.results.size(), 1000u);
    EXPECT_LT(stopped.results.size(), bytes.size() * 3);
    // Index 0 is the start of Outer, so the tag is the second result.
    EXPECT_EQ("E tag 0+1", stopped.results.at(1));
    EXPECT_EQ("E b", stopped.results.back().substr(0, 3)) << "the outer grammar's last element is not mapped";
    // Both the nested and the outer run stop, but the user should read the reason once.
    EXPECT_EQ(1u, stopped.Count("results would outgrow the memory"));
}

TEST(ElementGrammarTest, RefusesFileNamesOutsideTheGrammarFolders)
{
    // By its text, or through a symbolic link inside the folder that leads
    // out of it. The refused element fails; the mapping is not ended.
    GrammarFiles outside;
    // The link's target exists and is a valid grammar, so its refusal is due to where it leads and
    // not to a missing file.
    outside.Write("secret.grammar", "Secret", "test.secret", "sec", "<binary name='payload' length='2'/>");
    for (const char *name : {"../outer.grammar", "/etc/passwd", "lib/../../x.grammar", "lib/escape.grammar"}) {
        SCOPED_TRACE(name);
        GrammarFiles files;
        ASSERT_EQ(0, mkdir((files.folder + "/lib").c_str(), 0700));
        // The name "lib/escape.grammar" looks harmless as text. Only following the link shows that
        // it leaves the folder.
        ASSERT_EQ(0, symlink((outside.folder + "/secret.grammar").c_str(), (files.folder + "/lib/escape.grammar").c_str()));
        files.Write("outer.grammar", "Outer", "test.outer", "out",
                    OuterElements(std::string("filename='") + name + "'"));
        HGRAMMAR outer = files.Read("outer.grammar");
        ASSERT_NE(nullptr, outer);
        Mapping mapping(outer, {0x01, 0xAA, 0xBB, 0x02});
        EXPECT_EQ(RC_SUCCESS, mapping.rc);
        // A refused name differs from a missing file, which leaves this flag false.
        EXPECT_TRUE(mapping.failed);
        EXPECT_EQ(1u, mapping.Count(std::string("Grammar file name '") + name + "' refused"));
        // This line would appear if the link were followed: the secret structure after the tag
        // byte, with its 2 bytes of payload.
        EXPECT_EQ(mapping.results.end(), std::find(mapping.results.begin(), mapping.results.end(), "S Secret 1+2"));
    }
}

// A grammar that reaches itself, directly or through another one, would nest without end. The
// bound turns this into an error code for the whole mapping, and the message appears once although
// many levels are left on the way out.
TEST(ElementGrammarTest, SelfReferenceStopsAtTheNestingBound)
{
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> files;  // file, referenced file
    };
    const Case cases[] = {
        {"itself", {{"a.grammar", "a.grammar"}}},
        {"through another", {{"a.grammar", "b.grammar"}, {"b.grammar", "a.grammar"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GrammarFiles files;
        for (const auto &file : c.files)
            files.Write(file.first, "G", "", "", OuterElements(std::string("filename='") + file.second + "'"));
        HGRAMMAR a = files.Read("a.grammar");
        ASSERT_NE(nullptr, a);
        // Each level takes one tag byte before it goes deeper, so 64 bytes are more than 16 levels
        // can use up, and the mapping stops at the bound and not for lack of data.
        Mapping mapping(a, std::vector<uint8>(64, 1));
        EXPECT_EQ(RC_GRAMMAR_STRUCTURE, mapping.rc);
        EXPECT_EQ(1u, mapping.Count("Grammar reference nesting level reached '16' - stop here"));
        // Mapped again, the grammars still stop and were not kept alive by
        // each other (the leak check sees that).
        Mapping again(a, std::vector<uint8>(64, 1));
        EXPECT_EQ(RC_GRAMMAR_STRUCTURE, again.rc);
    }
}

// Counts the announcements a grammar makes.
RC CountChange(HGRAMMAR, GRAMMAR_CHANGE_DATA *data, void *count)
{
    // A change is announced before and after it happens. Counting only the second makes one change
    // count as 1.
    if (!data->before) ++*static_cast<int *>(count);
    return RC_SUCCESS;
}

// A refers to B and B refers to A, so a change in one is relayed to the other and could circle for
// ever. Renaming B must reach the callbacks of both grammars exactly once.
TEST(ElementGrammarTest, ContainingGrammarAnnouncesTheReferencedGrammarsChanges)
{
    GrammarFiles files;
    files.Write("a.grammar", "A", "", "", OuterElements("filename='b.grammar'"));
    files.Write("b.grammar", "B", "", "", OuterElements("filename='a.grammar'"));
    HGRAMMAR a = files.Read("a.grammar"), b = files.Read("b.grammar");
    // Both are read by the test itself, so there are handles to attach callbacks to. The
    // references are resolved only when the grammars are mapped.
    ASSERT_TRUE(a && b);
    // Mapped one after the other, each keeps the other: a change goes round.
    Mapping first(a, std::vector<uint8>(4, 1)), second(b, std::vector<uint8>(4, 1));
    int changesA = 0, changesB = 0;
    ASSERT_EQ(RC_SUCCESS, GrammarAddChangeCallback(a, CountChange, &changesA));
    ASSERT_EQ(RC_SUCCESS, GrammarAddChangeCallback(b, CountChange, &changesB));
    TestString name("B2");
    ASSERT_EQ(RC_SUCCESS, GrammarSetName(b, name));
    EXPECT_EQ(1, changesB);
    EXPECT_EQ(1, changesA) << "relayed once, and not back to where it came from";
    // The counters are local and go out of scope before GrammarFiles destroys the grammars, so the
    // callbacks must not stay registered with their addresses.
    ASSERT_EQ(RC_SUCCESS, GrammarRemoveChangeCallback(a, CountChange, &changesA));
    ASSERT_EQ(RC_SUCCESS, GrammarRemoveChangeCallback(b, CountChange, &changesB));
    // The references hold each other's grammar: let go of one.
    HSTRUCTURE start = nullptr;
    STRUCTURE_ELEMENT *ref = nullptr;
    HSTRING fileName = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryStartNode(b, &start));
    // Index 1 is the reference, between the tag at 0 and 'last' at 2.
    ASSERT_EQ(RC_SUCCESS, StructureQueryElementByIndex(start, 1, &ref));
    ASSERT_EQ(RC_SUCCESS, StructureElementGrammarRefQueryFileName(ref, &fileName));
    // Makes a separate string with the same text, so the setter is not handed the very string it
    // is about to replace.
    TestString same(StringGetUTF8String(fileName));
    // Setting the name drops the grammar found for it, even though the text is unchanged. That
    // breaks the ring, in which neither grammar could be freed because the other still held it.
    ASSERT_EQ(RC_SUCCESS, StructureElementGrammarRefSetFileName(ref, same));
}

}  // namespace
