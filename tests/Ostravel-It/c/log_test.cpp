/*
 * Tests the log by sending messages through sources and checking what comes out at a destination.
 * Most tests use a fixture that wires one source and one destination to a log, with callbacks that
 * append to a recorder the fixture owns, so assertions read the recorder directly. They cover the
 * severity filter, deferred replay, repeat bounds, highlighting, raw lines and two writing
 * threads. A new log has an empty mask, so tests that expect ordinary messages to arrive set one
 * first. The file tests write into a temporary folder and read the result back, and the last test
 * needs no destination at all.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "logfile.h"

namespace {

// What a destination received through its write or writeString slot.
struct Received {
    std::string module;  // "(null)" when the writer gave none
    std::string text;
    // Filled by the writeString slot alone; the write slot is given no length and records 0.
    size_t length;
    LOG_SEVERITY severity;
    int code;
    bool highlight;
    bool hasPosition;
};

// State of the recording destinations below; handed over as the create parameter.
struct Recorder {
    std::vector<Received> messages;
    // Reported through RecorderMask, so it has an effect only with the withMask table.
    unsigned long mask = LOG_SEVERITY_MASK_ALL;
    int flushes = 0;
    bool failOpen = false;
};

// The recorder itself becomes the handle. Nothing is allocated, so the tables need no slot to
// release it, and the recorder has to outlive the destination.
RC RecorderCreate(void **handle, void *parameter) {
    *handle = parameter;
    return RC_SUCCESS;
}
RC RecorderOpen(void *handle, const char *) {
    return static_cast<Recorder *>(handle)->failOpen ? RC_FILE_OPEN : RC_SUCCESS;
}
RC RecorderWrite(void *handle, const LOG_POS *position, const char *module, const char *message,
                 LOG_SEVERITY severity, int code, bool highlight) {
    static_cast<Recorder *>(handle)->messages.push_back(
        {module ? module : "(null)", message, 0, severity, code, highlight, position != nullptr});
    return RC_SUCCESS;
}
RC RecorderWriteString(void *handle, const LOG_POS *position, const char *text, size_t length) {
    // The text is copied by its length and not up to a terminator. Module, severity, code and
    // highlight are not passed to this slot and get fixed fillers; the empty module differs from
    // the "(null)" that RecorderWrite stores.
    static_cast<Recorder *>(handle)->messages.push_back(
        {"", std::string(text, length), length, SEVERITY_UNKNOWN, 0, false, position != nullptr});
    return RC_SUCCESS;
}
RC RecorderFlush(void *handle) {
    static_cast<Recorder *>(handle)->flushes++;
    return RC_SUCCESS;
}
RC RecorderMask(void *handle, unsigned long *mask) {
    *mask = static_cast<Recorder *>(handle)->mask;
    return RC_SUCCESS;
}

// The three tables differ in which slots are null: a destination takes messages through either
// write or writeString, and supplies its own severity mask only when the last slot is set.
const LOGDEST_FUNCTIONS withWrite = {RecorderCreate, RecorderOpen, RecorderWrite, nullptr,
                                     RecorderFlush,  nullptr,      nullptr,       nullptr};
const LOGDEST_FUNCTIONS withWriteString = {RecorderCreate, RecorderOpen, nullptr, RecorderWriteString,
                                           RecorderFlush,  nullptr,      nullptr, nullptr};
const LOGDEST_FUNCTIONS withMask = {RecorderCreate, RecorderOpen, RecorderWrite, nullptr,
                                    RecorderFlush,  nullptr,      nullptr,       RecorderMask};

// A log with one source and a recording destination.
class LogFixture {
public:
    explicit LogFixture(const LOGDEST_FUNCTIONS *table, unsigned flags = 0) {
        EXPECT_EQ(RC_SUCCESS, LogCreate(&log));
        EXPECT_EQ(RC_SUCCESS, LogSrcCreate(&source));
        // The destination gets the address of the member recorder, so a copied or moved fixture
        // would leave it writing to the old object.
        EXPECT_EQ(RC_SUCCESS, LogDestCreate(&destination, flags, table, &recorder));
        EXPECT_EQ(RC_SUCCESS, LogAttachSrc(log, source));
        EXPECT_EQ(RC_SUCCESS, LogAttachDest(log, destination));
    }
    ~LogFixture() {
        // The destructor body runs before the members are destroyed, so the recorder still exists
        // while the destination is being released.
        EXPECT_EQ(RC_SUCCESS, LogSrcDestroy(source));
        EXPECT_EQ(RC_SUCCESS, LogDestDestroy(destination));
        EXPECT_EQ(RC_SUCCESS, LogDestroy(log));
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const Received &r : recorder.messages) texts.push_back(r.text);
        return texts;
    }
    Recorder recorder;
    HLOG log = nullptr;
    HLOGSRC source = nullptr;
    HLOGDEST destination = nullptr;
};

// The text goes in as an argument of "%s", so percent signs in it are harmless. It also means that
// messages sent through this helper with the same module and severity share one format and count
// as one kind under a repeat bound.
RC Message(HLOGSRC source, LOG_SEVERITY severity, const char *text, KORFLAGS flags = 0,
           const char *module = "TST") {
    return LogSrcMessage(source, flags, nullptr, module, 1, severity, "%s", text);
}

// Severities 0 to 9 that reach the destination under the two masks.
std::string Passing(unsigned long logMask, unsigned long destinationMask) {
    // A fresh fixture for each pair of masks keeps the cases independent. Each message's text is
    // its own severity digit, so the joined texts read as the list of severities that passed.
    LogFixture f(&withMask);
    f.recorder.mask = destinationMask;
    LogSetSeverityMask(f.log, logMask);
    for (int severity = 0; severity <= 9; severity++)
        EXPECT_EQ(RC_SUCCESS, Message(f.source, (LOG_SEVERITY)severity, std::to_string(severity).c_str()));
    std::string passed;
    for (const Received &r : f.recorder.messages) passed += r.text;
    return passed;
}

TEST(Log, SeverityMasksOfLogAndDestinationBothFilter) {
    struct Case {
        const char *name;
        unsigned long logMask;
        unsigned long destinationMask;
        const char *passing;
    };
    // Severity n is let through by bit n - 1: mask 0x7 passes 1, 2 and 3. The two masks are
    // combined with AND, so 0x4000003f with 31 leaves 31, which passes 1 to 5 and loses the force
    // bit. Severity 0 has no bit of its own and passes only by the force bit.
    const Case cases[] = {
        {"new log lets nothing through", 0, 63, ""},
        {"all six, never 0 or above 6", 63, 63, "123456"},
        {"errors and warnings", 0x7, 63, "123"},
        {"destination drops debug; force bit needs both", 0x4000003f, 31, "12345"},
        {"force bit in both passes every severity", 0x40000000, 0x40000000, "0123456789"},
        {"destination mask alone passes nothing", 0, 0x4000003f, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.passing, Passing(c.logMask, c.destinationMask));
    }
}

TEST(Log, ForcedMessagesBypassTheFilterAndTheEffectiveMaskIsBothMasks) {
    LogFixture f(&withMask);
    f.recorder.mask = 31;
    LogSetSeverityMask(f.log, 0x4000003f);
    unsigned long mask = 0;
    EXPECT_EQ(RC_SUCCESS, LogSrcQuerySeverityMask(f.source, &mask));
    // 0x4000003f AND 31 gives 31; the force bit is gone because the destination does not have it.
    EXPECT_EQ(31UL, mask);
    LogSetSeverityMask(f.log, 0);
    EXPECT_EQ(RC_SUCCESS, Message(f.source, SEVERITY_DEBUG, "forced", LOG_FLAG_FORCED));
    // Even a fatal message is dropped under an empty mask: it is the flag that gets a message past
    // the filter, not a high severity.
    EXPECT_EQ(RC_SUCCESS, Message(f.source, SEVERITY_FATAL, "dropped"));
    EXPECT_EQ(std::vector<std::string>{"forced"}, f.Texts());

    HLOG bare = nullptr;
    ASSERT_EQ(RC_SUCCESS, LogCreate(&bare));
    EXPECT_EQ(RC_SUCCESS, LogQuerySeverityMask(bare, &mask));
    // mask still holds 31 from the earlier query, so a zero here shows that the call wrote it.
    EXPECT_EQ(0UL, mask) << "a log without destination";
    EXPECT_EQ(RC_SUCCESS, LogDestroy(bare));
}

TEST(Log, OneLineEndIsRemovedForEitherSlotAndTheFileAddsItBack) {
    LogFixture write(&withWrite);
    LogFixture writeString(&withWriteString);
    for (LogFixture *f : {&write, &writeString}) {
        LogSetSeverityMask(f->log, 63);
        EXPECT_EQ(RC_SUCCESS, LogSrcMessage(f->source, 0, nullptr, "MODULE", 7, SEVERITY_WARNING, "abc\n"));
        ASSERT_EQ(1u, f->recorder.messages.size());
        EXPECT_EQ("abc", f->recorder.messages[0].text);
    }
    // The length handed to writeString is that of the text without its line end, 3 and not 4.
    EXPECT_EQ(3u, writeString.recorder.messages[0].length);
    const Received &r = write.recorder.messages[0];
    EXPECT_EQ("MODULE", r.module) << "a module tag written at once arrives whole";
    EXPECT_EQ(SEVERITY_WARNING, r.severity);
    EXPECT_EQ(7, r.code);
    EXPECT_FALSE(r.hasPosition);
}

TEST(Log, LongMessagesArriveWholeAndEmptyOnesAreNotWritten) {
    LogFixture f(&withWriteString, LOGDEST_FLAG_AUTOFLUSH);
    LogSetSeverityMask(f.log, 63);
    std::string longText(2000, 'x');
    // A line end inside the text is not the trailing one and has to survive.
    longText[1500] = '\n';
    EXPECT_EQ(RC_SUCCESS, Message(f.source, SEVERITY_INFO, longText.c_str()));
    EXPECT_EQ(RC_SUCCESS, Message(f.source, SEVERITY_INFO, ""));
    ASSERT_EQ(1u, f.recorder.messages.size());
    EXPECT_EQ(longText, f.recorder.messages[0].text);
    // The empty message was accepted with RC_SUCCESS but caused neither a write nor a flush.
    EXPECT_EQ(1, f.recorder.flushes) << "auto-flush after the one message written";
}

// A mapping thread writes into its window's log while the window writes into
// it too: every message arrives once and whole, short and long (the long ones
// make the destination's buffer grow under the other writer).
TEST(Log, TwoThreadsWritingThroughTwoSourcesLoseAndMixNothing) {
    LogFixture f(&withWrite);
    LogSetSeverityMask(f.log, 63);
    HLOGSRC second = nullptr;
    ASSERT_EQ(RC_SUCCESS, LogSrcCreate(&second));
    ASSERT_EQ(RC_SUCCESS, LogAttachSrc(f.log, second));
    const int perThread = 5000;
    // The number makes every text of a writer unique, so a lost or doubled message shows. Every
    // seventh text is long: i = 7 gives the writer's letter, "7" and 3007 more letters, while i =
    // 41 adds just one. As the filler is the writer's own letter, a mix of two messages would be
    // visible.
    auto text = [](char writer, int i) {
        return std::string(1, writer) + std::to_string(i) + std::string(i % 7 == 0 ? 3000 + i % 500 : i % 40, writer);
    };
    // The recorder's push_back takes no lock, so the test depends on the log calling the
    // destination from one thread at a time.
    auto write = [&](HLOGSRC source, char writer) {
        for (int i = 0; i < perThread; i++) Message(source, SEVERITY_INFO, text(writer, i).c_str());
    };
    std::thread other(write, second, 'b');
    write(f.source, 'a');
    // The recorder may be read only after the join, when no writer is left.
    other.join();
    EXPECT_EQ(RC_SUCCESS, LogSrcDestroy(second));

    std::vector<std::string> expected;
    for (char writer : {'a', 'b'})
        for (int i = 0; i < perThread; i++) expected.push_back(text(writer, i));
    std::vector<std::string> received = f.Texts();
    // How the threads interleave is not fixed, so both lists are sorted before they are compared.
    std::sort(expected.begin(), expected.end());
    std::sort(received.begin(), received.end());
    // Comparing inside EXPECT_TRUE reports two counts on a mismatch in place of thousands of long
    // strings.
    EXPECT_TRUE(expected == received) << received.size() << " messages of " << expected.size();
}

TEST(Log, OnlyTheFirstHighlightRequestIsGrantedUntilKeptMessagesAreDropped) {
    LogFixture f(&withWrite);
    LogSetSeverityMask(f.log, 63);
    Message(f.source, SEVERITY_INFO, "one", LOG_FLAG_HIGHLIGHT);
    Message(f.source, SEVERITY_INFO, "two", LOG_FLAG_HIGHLIGHT);
    Message(f.source, SEVERITY_INFO, "three");
    // Dropping the kept messages (leaving deferred mode) renews the request.
    EXPECT_EQ(RC_SUCCESS, LogSrcSetDeferred(f.source, true));
    EXPECT_EQ(RC_SUCCESS, LogSrcSetDeferred(f.source, false));
    Message(f.source, SEVERITY_INFO, "four", LOG_FLAG_HIGHLIGHT);
    std::vector<bool> highlights;
    for (const Received &r : f.recorder.messages) highlights.push_back(r.highlight);
    // "two" asks in vain because "one" already got the highlight, and "three" never asks. "four"
    // gets it because leaving deferred mode came in between.
    EXPECT_EQ((std::vector<bool>{true, false, false, true}), highlights);
}

TEST(Log, DeferredModeReplaysOnlyForcedMessagesWhenAsked) {
    LogFixture f(&withWrite);
    LogSetSeverityMask(f.log, 63);
    HLOGSRC other = nullptr;
    ASSERT_EQ(RC_SUCCESS, LogSrcCreate(&other));
    ASSERT_EQ(RC_SUCCESS, LogAttachSrc(f.log, other));

    EXPECT_EQ(RC_SUCCESS, LogSrcSetDeferred(f.source, true));
    Message(f.source, SEVERITY_WARNING, "warning");
    Message(other, SEVERITY_ERROR, "error\n", 0, "FOUR");  // any source of the log is held back
    Message(f.source, SEVERITY_DEBUG, "asked", LOG_FLAG_FORCED);
    // Empty and not forced, so the first replay leaves it out along with the warning.
    Message(f.source, SEVERITY_INFO, "");
    EXPECT_TRUE(f.recorder.messages.empty());

    // With false, errors and messages flagged as forced are written; with true, everything kept
    // is. Either way the store is empty afterwards, so the warning cannot be fetched by a second
    // call.
    EXPECT_EQ(RC_SUCCESS, LogSrcWriteDeferred(f.source, false));
    EXPECT_EQ((std::vector<std::string>{"error\n", "asked"}), f.Texts()) << "replayed with its line end";
    // "FOUR" was passed in and comes back cut, unlike the "MODULE" tag of a message written
    // directly.
    EXPECT_EQ("FOU", f.recorder.messages[0].module) << "kept module tags hold three letters";
    // The message was sent with a null position; on replay the destination is given one all the
    // same.
    EXPECT_TRUE(f.recorder.messages[0].hasPosition);

    f.recorder.messages.clear();
    EXPECT_EQ(RC_SUCCESS, LogSrcWriteDeferred(f.source, true));
    EXPECT_TRUE(f.recorder.messages.empty()) << "replaying drops what was kept";

    Message(f.source, SEVERITY_INFO, "");
    EXPECT_EQ(RC_SUCCESS, LogSrcWriteDeferred(f.source, true));
    // A direct write skips an empty message, whereas deferred mode stores and replays it.
    ASSERT_EQ(1u, f.recorder.messages.size()) << "an empty message is kept";
    EXPECT_EQ("", f.recorder.messages[0].text);

    // Accepted although there is nothing to replay for this source.
    EXPECT_EQ(RC_SUCCESS, LogSrcWriteDeferred(other, true)) << "a source that is not deferred";
    EXPECT_EQ(RC_SUCCESS, LogSrcSetDeferred(f.source, false));
    Message(other, SEVERITY_INFO, "direct");
    EXPECT_EQ("direct", f.recorder.messages.back().text);
    EXPECT_EQ(RC_SUCCESS, LogSrcDestroy(other));
}

// A message written to be replayed passes the filter as any other, and once
// kept it is replayed with the forced ones, as is the count of those of its
// kind that a repeat bound left out.
TEST(Log, ReplayedMessagesComeBackWithTheForcedOnes) {
    LogFixture f(&withWrite);
    // Mask 31 lacks the debug bit, so the debug message further down is dropped before it could be
    // kept, despite its replay flag.
    LogSetSeverityMask(f.log, 31);  // no debug messages
    ASSERT_EQ(RC_SUCCESS, LogSrcSetDeferred(f.source, true));
    ASSERT_EQ(RC_SUCCESS, LogSrcSetRepeatBound(f.source, 2));
    Message(f.source, SEVERITY_INFO, "held back");
    for (int i = 0; i < 3; i++)
        LogSrcMessage(f.source, LOG_FLAG_REPLAYED, nullptr, "LUA", 4000, SEVERITY_INFO, "printed %d", i);
    Message(f.source, SEVERITY_DEBUG, "filtered out", LOG_FLAG_REPLAYED);
    // Ending the bound produces the notice about the third "printed" message. The source is still
    // deferred, so the notice is kept like any message and nothing reaches the recorder yet.
    ASSERT_EQ(RC_SUCCESS, LogSrcSetRepeatBound(f.source, 0));
    EXPECT_TRUE(f.recorder.messages.empty());
    ASSERT_EQ(RC_SUCCESS, LogSrcWriteDeferred(f.source, false));
    // "held back" is missing as it carries no flag. The notice comes along because the messages it
    // counts were flagged, and it quotes the first one left out.
    EXPECT_EQ((std::vector<std::string>{"printed 0", "printed 1",
                                        "1 more messages like this one were left out: printed 2"}),
              f.Texts());
    EXPECT_EQ(RC_SUCCESS, LogSrcSetDeferred(f.source, false));
}

TEST(Log, UnderARepeatBoundEachKindPassesThatOftenAndTheRestIsCounted) {
    LogFixture f(&withWrite);
    LogSetSeverityMask(f.log, 63);
    ASSERT_EQ(RC_SUCCESS, LogSrcSetRepeatBound(f.source, 2));
    // Bounds nest, so two calls with 0 are needed to end them. The limit stays at 2 and does not
    // become 5.
    ASSERT_EQ(RC_SUCCESS, LogSrcSetRepeatBound(f.source, 5)) << "a nested bound: the first one holds";
    // One kind is its module, code, severity and format, whatever its arguments.
    for (int i = 0; i < 5; i++)
        LogSrcMessage(f.source, 0, nullptr, "MAP", 1, SEVERITY_WARNING, "offset %d points nowhere", i);
    for (int i = 0; i < 3; i++) LogSrcMessage(f.source, 0, nullptr, "MAP", 1, SEVERITY_ERROR, "stop at %d", i);
    // The same format and code under another module is a kind of its own, so it passes although
    // the MAP warnings have used up their two.
    LogSrcMessage(f.source, 0, nullptr, "CST", 1, SEVERITY_WARNING, "offset %d points nowhere", 9);
    // Mask 63 still includes debug here, so this message does arrive, whatever its text says. It
    // is the first of its kind.
    Message(f.source, SEVERITY_DEBUG, "filtered out", 0);
    LogSetSeverityMask(f.log, 63 & ~(1UL << (SEVERITY_DEBUG - 1)));
    // These are of the same kind as the debug message before them. If the bound were applied ahead
    // of the filter, they would be counted and a notice about them would turn up at the end.
    for (int i = 0; i < 4; i++) Message(f.source, SEVERITY_DEBUG, "not counted: the filter drops it");
    EXPECT_EQ((std::vector<std::string>{"offset 0 points nowhere", "offset 1 points nowhere", "stop at 0", "stop at 1",
                                        "offset 9 points nowhere", "filtered out"}),
              f.Texts());
    f.recorder.messages.clear();
    ASSERT_EQ(RC_SUCCESS, LogSrcSetRepeatBound(f.source, 0));
    EXPECT_TRUE(f.recorder.messages.empty()) << "the outer bound still holds";
    ASSERT_EQ(RC_SUCCESS, LogSrcSetRepeatBound(f.source, 0));
    // Five warnings less the two that passed leave 3, and the first one left out was "offset 2".
    // Three errors less two leave 1, "stop at 2". The notices appear when the outermost bound
    // ends.
    EXPECT_EQ((std::vector<std::string>{"3 more messages like this one were left out: offset 2 points nowhere",
                                        "1 more messages like this one were left out: stop at 2"}),
              f.Texts());
    ASSERT_EQ(2u, f.recorder.messages.size());
    // A notice carries the module and severity of the messages it stands for, so it is filtered
    // and replayed as they would be.
    EXPECT_EQ("MAP", f.recorder.messages[1].module);
    EXPECT_EQ(SEVERITY_ERROR, f.recorder.messages[1].severity);
    // Without a bound every message passes again, and the counts start afresh.
    f.recorder.messages.clear();
    for (int i = 0; i < 3; i++) LogSrcMessage(f.source, 0, nullptr, "MAP", 1, SEVERITY_ERROR, "stop at %d", i);
    EXPECT_EQ(3u, f.recorder.messages.size());
    // A bound that opens and closes with nothing sent in between writes no notice, so the count
    // stays at 3; earlier totals are not carried over.
    ASSERT_EQ(RC_SUCCESS, LogSrcSetRepeatBound(f.source, 1));
    ASSERT_EQ(RC_SUCCESS, LogSrcSetRepeatBound(f.source, 0));
    EXPECT_EQ(3u, f.recorder.messages.size());
    EXPECT_EQ(RC_INVALID_PARAMETER, LogSrcSetRepeatBound(f.source, -1));
    EXPECT_EQ(RC_INVALID_PARAMETER, LogSrcSetRepeatBound(nullptr, 1));
}

TEST(Log, MessagesLeftOutUnderADeferredRunAreCountedAsTheirForcedOnes) {
    LogFixture f(&withWrite);
    LogSetSeverityMask(f.log, 63);
    ASSERT_EQ(RC_SUCCESS, LogSrcSetDeferred(f.source, true));
    ASSERT_EQ(RC_SUCCESS, LogSrcSetRepeatBound(f.source, 1));
    // With a bound of 1, "error 0" is kept and two are left out. The info messages after them get
    // the same treatment under their own count.
    for (int i = 0; i < 3; i++) LogSrcMessage(f.source, 0, nullptr, "MAP", 1, SEVERITY_ERROR, "error %d", i);
    for (int i = 0; i < 3; i++) LogSrcMessage(f.source, 0, nullptr, "MAP", 1, SEVERITY_INFO, "info %d", i);
    ASSERT_EQ(RC_SUCCESS, LogSrcSetRepeatBound(f.source, 0));
    // A run that succeeds writes only what is forced: errors, and the count of the errors left out.
    ASSERT_EQ(RC_SUCCESS, LogSrcWriteDeferred(f.source, false));
    // The notice about the errors has their severity and is forced as they are. "info 0" and the
    // notice about its kind are not forced and are dropped.
    EXPECT_EQ((std::vector<std::string>{"error 0", "2 more messages like this one were left out: error 1"}),
              f.Texts());
    ASSERT_EQ(RC_SUCCESS, LogSrcSetDeferred(f.source, false));
}

TEST(Log, ASourceReleasedWhileDeferredNoLongerHoldsTheLogBack) {
    LogFixture f(&withWrite);
    LogSetSeverityMask(f.log, 63);
    HLOGSRC deferred = nullptr;
    ASSERT_EQ(RC_SUCCESS, LogSrcCreate(&deferred));
    ASSERT_EQ(RC_SUCCESS, LogAttachSrc(f.log, deferred));
    ASSERT_EQ(RC_SUCCESS, LogSrcSetDeferred(deferred, true));
    // The source is destroyed without leaving deferred mode first, so the release itself has to
    // lift the hold on the log.
    ASSERT_EQ(RC_SUCCESS, LogSrcDestroy(deferred));
    Message(f.source, SEVERITY_INFO, "written");
    EXPECT_EQ(std::vector<std::string>{"written"}, f.Texts());
}

TEST(Log, RawLinesNeedAnOpenedDestination) {
    LogFixture f(&withWriteString, LOGDEST_FLAG_AUTOFLUSH);
    // Wraps the va_list interface so that the test can pass plain arguments. The result is stored
    // first because va_end must run before the lambda returns, also when the call fails.
    auto raw = [&](const char *format, ...) {
        va_list arguments;
        va_start(arguments, format);
        LOG_POS position = {0, 0, 42, 0};
        RC rc = LogSrcWriteRaw(f.source, &position, "HEAD", format, arguments);
        va_end(arguments);
        return rc;
    };
    // Ordinary messages reach the recorder in the other tests without any open; a raw line is
    // refused until LogDestOpen has been called.
    EXPECT_EQ(RC_INVALID_CONTEXT, raw("%d", 1));
    EXPECT_EQ(RC_SUCCESS, LogDestOpen(f.destination, "name"));
    std::string longText(3000, 'y');
    EXPECT_EQ(RC_SUCCESS, raw("%s %d", longText.c_str(), 5));
    // The prefix is joined with a space and a line end is added. No severity mask was set on this
    // log, so raw lines do not pass through the severity filter.
    EXPECT_EQ(std::vector<std::string>{"HEAD " + longText + " 5\n"}, f.Texts());
    EXPECT_EQ(1, f.recorder.flushes);
}

TEST(Log, AFailedOpenIsNotTriedAgain) {
    LogFixture f(&withWrite);
    f.recorder.failOpen = true;
    EXPECT_EQ(RC_FILE_OPEN, LogDestOpen(f.destination, "first"));
    // From here the open slot would succeed, so the error reported below can only come from the
    // failure remembered by the destination.
    f.recorder.failOpen = false;
    testing::internal::CaptureStderr();
    // The second call returns RC_SUCCESS although the destination stays unopened, so the return
    // value alone does not tell whether it is open. The message on stderr does.
    EXPECT_EQ(RC_SUCCESS, LogDestOpen(f.destination, "again.trc"));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Error opening trace file 'again.trc'"));
}

TEST(Log, NullHandlesAreRefused) {
    HLOG log = nullptr;
    HLOGSRC source = nullptr;
    HLOGDEST destination = nullptr;
    ASSERT_EQ(RC_SUCCESS, LogCreate(&log));
    ASSERT_EQ(RC_SUCCESS, LogSrcCreate(&source));
    unsigned long mask = 0;
    HSTRINGFACTORY factory = nullptr;
    // The initializers run from top to bottom on the same handles. A refused reference call must
    // leave log and source as they were, since later entries and the cleanup still use them. The
    // second LogSrcMessage has a valid source that is attached to no log.
    const RC results[] = {
        LogCreateReference(&log, nullptr),
        LogSrcCreateReference(&source, nullptr),
        LogDestCreateReference(&destination, nullptr),
        LogAttachSrc(log, nullptr),
        LogAttachSrc(nullptr, source),
        LogDetachSrc(log, nullptr),
        LogAttachDest(log, nullptr),
        LogQuerySeverityMask(nullptr, &mask),
        LogQueryStringFactory(nullptr, &factory),
        LogSrcMessage(nullptr, 0, nullptr, "X", 1, SEVERITY_ERROR, "x"),
        LogSrcMessage(source, 0, nullptr, "X", 1, SEVERITY_ERROR, "no log"),
        LogSrcWriteDeferred(nullptr, true),
        LogDestOpen(nullptr, "x"),
        LogDestFlush(nullptr),
        LogDestQuerySeverityMask(nullptr, &mask),
        LogDestCreate(&destination, 0, nullptr, nullptr),
    };
    for (RC rc : results) EXPECT_EQ(RC_INVALID_PARAMETER, rc);
    EXPECT_EQ(RC_SUCCESS, LogQueryStringFactory(log, &factory));
    EXPECT_NE(nullptr, factory);
    EXPECT_EQ(RC_SUCCESS, LogSrcDestroy(source));
    EXPECT_EQ(RC_SUCCESS, LogDestroy(log));
}

// A private temporary folder for file tests.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        // mkdtemp replaces the six X characters in place, so the string must be writable and
        // afterwards holds the real name. An empty TMPDIR counts as unset.
        folder_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/logtestXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&folder_[0]));
    }
    void TearDown() override { ASSERT_EQ(0, system(("rm -rf '" + folder_ + "'").c_str())); }
    // A file that cannot be opened reads as an empty string.
    static std::string Read(const std::string &path) {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // Writes the texts through a file destination opened on path.
    static RC WriteFile(const std::string &path, unsigned flags, const std::vector<std::string> &texts) {
        HLOG log = nullptr;
        HLOGSRC source = nullptr;
        HLOGDEST destination = nullptr;
        EXPECT_EQ(RC_SUCCESS, LogCreate(&log));
        EXPECT_EQ(RC_SUCCESS, LogSrcCreate(&source));
        EXPECT_EQ(RC_SUCCESS, LogDestCreateFile(&destination, flags));
        LogAttachSrc(log, source);
        LogAttachDest(log, destination);
        LogSetSeverityMask(log, 63);
        RC rc = LogDestOpen(destination, path.c_str());
        // After a failure the remaining texts are skipped, but the handles are still released, and
        // the first error is returned.
        for (const std::string &text : texts)
            if (rc == RC_SUCCESS) rc = LogSrcMessage(source, 0, nullptr, "FIL", 1, SEVERITY_INFO, "%s", text.c_str());
        LogSrcDestroy(source);
        // Released before the return, so that callers can read the complete file even when
        // auto-flush was not asked for.
        LogDestDestroy(destination);
        LogDestroy(log);
        return rc;
    }
    std::string folder_;
};

TEST_F(LogFileTest, EachMessageIsOneLine) {
    std::string path = folder_ + "/plain.log";
    ASSERT_EQ(RC_SUCCESS, WriteFile(path, LOGDEST_FLAG_AUTOFLUSH, {"first\n", "second"}));
    EXPECT_EQ("first\nsecond\n", Read(path));
    ASSERT_EQ(RC_SUCCESS, WriteFile(path, 0, {"again"}));
    EXPECT_EQ("again\n", Read(path)) << "the file is truncated when opened";
    // The folder does not exist and is not created, so the open fails and that code comes back
    // from WriteFile.
    EXPECT_EQ(RC_FILE_OPEN, WriteFile(folder_ + "/missing/x.log", 0, {"lost"}));
}

TEST_F(LogFileTest, APrivateFileIsOwnerOnlyAndNeverWrittenThroughALink) {
    std::string victim = folder_ + "/victim";
    std::string path = folder_ + "/private.log";
    // The temporary stream closes at the end of the statement, so "keep" is on disk before the
    // link is made.
    std::ofstream(victim) << "keep";
    ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
    ASSERT_EQ(RC_SUCCESS, WriteFile(path, LOGDEST_FLAG_PRIVATE_FILE, {"line"}));
    EXPECT_EQ("keep", Read(victim));
    EXPECT_EQ("line\n", Read(path));
    struct stat status;
    // lstat looks at the path itself. stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(0, lstat(path.c_str(), &status));
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(0600u, status.st_mode & 0777u);
}

}  // namespace

// The first error since LogKeepFirstError is kept whatever the masks and
// the destination let through; later ones and lesser ones are not.
TEST(Log, TheFirstErrorIsKeptUntilKeepingStartsAgain) {
    // No destination is attached and the mask is never set, so nothing could be written; the error
    // is kept all the same.
    HLOG log = nullptr;
    HLOGSRC source = nullptr;
    ASSERT_EQ(RC_SUCCESS, LogCreate(&log));
    ASSERT_EQ(RC_SUCCESS, LogSrcCreate(&source));
    ASSERT_EQ(RC_SUCCESS, LogAttachSrc(log, source));
    // ASSERT_EQ returns from the enclosing function without a value, so the lambda returns void
    // and hands its results back through pointers. A null string means no error is kept; otherwise
    // the caller has to destroy it.
    auto first = [&](std::string *text, LOG_POS *position) {
        HSTRING kept = nullptr;
        ASSERT_EQ(RC_SUCCESS, LogQueryFirstError(log, &kept, position));
        *text = kept ? StringGetUTF8String(kept) : "(none)";
        if (kept) {
            EXPECT_EQ(RC_SUCCESS, StringDestroy(kept));
        }
    };
    LOG_POS at = {};
    at.value1 = 12;
    std::string text;
    LOG_POS position = {};
    // An error sent before keeping starts leaves no trace.
    EXPECT_EQ(RC_SUCCESS, LogSrcMessage(source, 0, &at, "SRD", 1, SEVERITY_ERROR, "before %d", 1));
    first(&text, &position);
    EXPECT_EQ("(none)", text);

    ASSERT_EQ(RC_SUCCESS, LogKeepFirstError(log));
    EXPECT_EQ(RC_SUCCESS, LogSrcMessage(source, 0, &at, "SRD", 1, SEVERITY_WARNING, "a warning"));
    EXPECT_EQ(RC_SUCCESS, LogSrcMessage(source, 0, &at, "SRD", 1, SEVERITY_ERROR, "%s line\n", "first"));
    EXPECT_EQ(RC_SUCCESS, LogSrcMessage(source, 0, nullptr, "SRD", 1, SEVERITY_FATAL, "second"));
    first(&text, &position);
    EXPECT_EQ("first line", text);
    // The text comes without its line end, and the position is that of the first error; the fatal
    // message sent without one changes neither.
    EXPECT_EQ(12, position.value1);

    ASSERT_EQ(RC_SUCCESS, LogKeepFirstError(log));
    first(&text, &position);
    EXPECT_EQ("(none)", text);
    // position held 12 from the query before, so the zero shows that restarting clears the kept
    // position as well as the text.
    EXPECT_EQ(0, position.value1);
    EXPECT_EQ(RC_SUCCESS, LogSrcMessage(source, 0, nullptr, "SRD", 1, SEVERITY_FATAL, "%s", std::string(3000, 'x').c_str()));
    first(&text, &position);
    EXPECT_EQ(std::string(3000, 'x'), text);

    EXPECT_EQ(RC_SUCCESS, LogSrcDestroy(source));
    EXPECT_EQ(RC_SUCCESS, LogDestroy(log));
}
