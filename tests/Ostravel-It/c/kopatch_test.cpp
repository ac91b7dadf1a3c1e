// Patches: applying operations, and reading bsdiff patch files into
// operations that reproduce what bspatch makes.
#include <bzlib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsdifffixture.h"
#include "difffixture.h"
#include "giomem.h"
#include "kopatch.h"
#include "kopatchbs.h"
#include "logrecorder.h"
#include "results.h"

namespace {

// Copies the array's bytes out through a temporary view. Failures are recorded with EXPECT because
// gtest's ASSERT macros can't be used in a function that returns a value.
std::string Content(HBYTEARRAY array)
{
    HBYTEVIEW view = nullptr;
    EXPECT_EQ(RC_SUCCESS, ByteViewCreate(&view, array));
    BYTEARRAYLENGTH length = 0;
    EXPECT_EQ(RC_SUCCESS, ByteViewQueryLength(view, &length));
    std::string bytes;
    // An empty array skips the access call, so no zero-length range is requested and the result
    // stays an empty string.
    if (length > 0)
    {
        const uint8 *data = nullptr;
        const BYTEARRAYRANGE range = {0, length};
        EXPECT_EQ(RC_SUCCESS, ByteViewAccess(view, &range, &data));
        bytes.assign((const char *)data, length);
    }
    // The bytes are already copied into the string here, so the result does not depend on the view
    // or its data pointer.
    EXPECT_EQ(RC_SUCCESS, ByteViewDestroy(view));
    return bytes;
}

// The caller owns the returned stream and releases it with GioDestroy.
HGIO MemoryStream(const std::string &bytes)
{
    HGIO gio = nullptr;
    EXPECT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
    if (!bytes.empty()) {
        EXPECT_EQ(RC_SUCCESS, GioAppendMemoryData(gio, bytes.data(), bytes.size()));
    }
    // Rewinds after the append, so a reader starts at the first byte.
    EXPECT_EQ(RC_SUCCESS, GioSeek(gio, 0, 0));
    return gio;
}

std::string ReadFile(const std::string &path)
{
    // Binary mode keeps patch bytes free of newline translation. A file that cannot be opened
    // yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string &path, const std::string &bytes)
{
    // The temporary stream is closed at the end of this statement, so the data is flushed before
    // an external tool opens the file. Earlier content is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Reads patchBytes against reference and applies the operations to it.
RC ReadAndApply(const std::string &patchBytes, const std::string &reference, std::string *patched,
                uint64 *operations = nullptr)
{
    HPATCH patch = nullptr;
    EXPECT_EQ(RC_SUCCESS, PatchCreate(&patch, nullptr));
    // One array serves twice: as the reference while the patch is read, then as the target that
    // PatchApply changes in place. The read therefore has to be complete before anything is
    // applied.
    HBYTEARRAY array = MakeArray(reference);
    HGIO input = MemoryStream(patchBytes);
    RC rc = PatchReadFromStream(patch, input, array);
    // The count is taken even when the read failed, and before applying.
    if (operations != nullptr) {
        EXPECT_EQ(RC_SUCCESS, PatchQueryOperationCount(patch, operations));
    }
    // After a failed read nothing is applied, so patched receives the reference unchanged and the
    // caller gets the read's error code.
    if (rc == RC_SUCCESS)
        rc = PatchApply(patch, array);
    if (patched != nullptr)
        *patched = Content(array);
    EXPECT_EQ(RC_SUCCESS, GioDestroy(input));
    EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
    EXPECT_EQ(RC_SUCCESS, PatchDestroy(patch));
    return rc;
}

// Takes the low 8 bits of one draw per byte. The generator is passed by reference, so each call
// moves it on and later data depends on how many draws came before.
std::string RandomBytes(std::mt19937 &random, size_t count)
{
    std::string bytes(count, '\0');
    for (char &b : bytes)
        b = (char)(random() & 0xFF);
    return bytes;
}

}  // namespace

TEST(Patch, ApplyRunsTheOperationsInOrder)
{
    HBYTEARRAY array = MakeArray("abcdef");
    HBYTEARRAY inserted = MakeArray("XY");
    HPATCH patch = nullptr;
    ASSERT_EQ(RC_SUCCESS, PatchCreate(&patch, nullptr));
    ASSERT_EQ(RC_SUCCESS, PatchApply(patch, array));  // empty patch: no-op
    EXPECT_EQ("abcdef", Content(array));

    // Inserting gives "123abcdef", and deleting 3 bytes at 0 gives "abcdef" again. In the opposite
    // order the result would be "123def", so this also checks the order.
    ASSERT_EQ(RC_SUCCESS, PatchAddInsertBytes(patch, 0, (const uint8 *)"123", 3));
    ASSERT_EQ(RC_SUCCESS, PatchAddDelete(patch, 0, 3));
    ASSERT_EQ(RC_SUCCESS, PatchApply(patch, array));
    EXPECT_EQ("abcdef", Content(array));  // insert then delete leaves it as it was

    HPATCH second = nullptr;
    ASSERT_EQ(RC_SUCCESS, PatchCreate(&second, nullptr));
    // Trace on "abcdef": inserting at 2 gives "abXYcdef", where offset 5 is now 'd', so the next
    // deletion leaves "abXYcef". Had the position meant the original bytes, 'f' would have gone
    // instead.
    ASSERT_EQ(RC_SUCCESS, PatchAddInsertByteArray(second, 2, inserted));
    ASSERT_EQ(RC_SUCCESS, PatchAddDelete(second, 5, 1));       // positions after the insertion
    // Adding an operation does not check its position against any array, so this succeeds and the
    // error appears in PatchApply.
    ASSERT_EQ(RC_SUCCESS, PatchAddDelete(second, 100, 1));     // fails: beyond the end
    // Placed after the failing deletion to show that applying stops there: no "!" may appear in
    // the result.
    ASSERT_EQ(RC_SUCCESS, PatchAddInsertBytes(second, 0, (const uint8 *)"!", 1));
    EXPECT_NE(RC_SUCCESS, PatchApply(second, array));
    EXPECT_EQ("abXYcef", Content(array));  // the operations before the failure stay applied

    // A zero-length insertion is refused with this code and adds no operation, so the count below
    // stays at the four added above.
    EXPECT_EQ(RC_OUT_OF_MEMORY, PatchAddInsertBytes(second, 0, (const uint8 *)"", 0));
    uint64 count = 0;
    ASSERT_EQ(RC_SUCCESS, PatchQueryOperationCount(second, &count));
    EXPECT_EQ(4u, count);
    EXPECT_EQ(RC_INVALID_PARAMETER, PatchApply(nullptr, array));

    EXPECT_EQ(RC_SUCCESS, PatchDestroy(second));
    EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(inserted));  // the patch held its own reference
    EXPECT_EQ(RC_SUCCESS, PatchDestroy(patch));
    EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
}

TEST(Patch, ProbeRecognisesTheSignatureAndLeavesTheStreamWhereItWas)
{
    struct Case { std::string bytes; bool recognised; };
    // The two leading bytes make the signature start at offset 2, so the probe has to work from
    // the current position. The other cases are one byte short of a signature, wrong in its last
    // byte, and at the end of the data.
    const Case cases[] = {{"xxBSDIFF40rest", true}, {"xxBSDIFF4", false}, {"xxBSDIFF41rest", false}, {"xx", false}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.bytes);
        HGIO gio = MemoryStream(c.bytes);
        ASSERT_EQ(RC_SUCCESS, GioSeek(gio, 2, 0));
        // Starts as the opposite of the expected answer, so a probe that leaves the output
        // unwritten fails the check.
        bool recognised = !c.recognised;
        // A stream too short to hold the signature is an ordinary "no", not an error code.
        EXPECT_EQ(RC_SUCCESS, BsPatchProbe(gio, &recognised));
        EXPECT_EQ(c.recognised, recognised);
        int64 position = -1;
        EXPECT_EQ(RC_SUCCESS, GioTell(gio, &position));
        EXPECT_EQ(2, position);
        EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
    }
}

// Real patches made by bsdiff: the operations read from each give the file
// bspatch makes from the same reference.
TEST(Patch, BsdiffPatchReproducesWhatBspatchMakes)
{
    // The external tools are optional on a test machine, so their absence skips the test instead
    // of failing it.
    if (system("command -v bsdiff >/dev/null && command -v bspatch >/dev/null") != 0)
        GTEST_SKIP() << "bsdiff and bspatch are not installed";
    // A fixed seed lets a failing case be reproduced by running the same build again.
    std::mt19937 random(28);
    const std::string base = RandomBytes(random, 20000);
    std::string edited = base;
    for (int i = 0; i < 40; i++)  // scattered replacements, insertions and deletions
    {
        // The start lies at least 21 bytes before the end. An erase of up to 30 bytes may reach
        // past the end, where std::string clips it. The erasures remove at most 13 * 30 bytes of
        // 20000, so the subtraction cannot wrap below zero.
        const size_t at = random() % (edited.size() - 20);
        switch (i % 3)
        {
        case 0: edited.replace(at, 1 + random() % 8, RandomBytes(random, 1 + random() % 8)); break;
        case 1: edited.insert(at, RandomBytes(random, 1 + random() % 30)); break;
        default: edited.erase(at, 1 + random() % 30); break;
        }
    }
    std::string text;
    for (int i = 0; i < 400; i++)
        text += "line " + std::to_string(i) + " of a text file\n";
    // Replacing a digit by another keeps the length, so both texts stay aligned byte for byte.
    std::string textEdited = text;
    for (char &c : textEdited)
        if (c == '7')
            c = '8';  // small changes that bsdiff keeps in the difference block

    struct Case { const char *name; std::string reference, target; };
    const Case cases[] = {
        {"scattered edits", base, edited},
        {"changed digits", text, textEdited},
        {"blocks swapped", base, base.substr(10000) + base.substr(0, 10000)},
        {"identical", base, base},
        {"one-byte target", base, "x"},  // bsdiff cannot map empty files
        {"one-byte reference", "y", base.substr(0, 3000)},
        {"unrelated", base.substr(0, 5000), RandomBytes(random, 4000)},
    };
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/kopatchXXXXXX";
    // mkdtemp overwrites the trailing X characters in place, so it needs a writable,
    // null-terminated buffer rather than the string's constant data.
    std::vector<char> templ(pattern.begin(), pattern.end());
    templ.push_back('\0');
    ASSERT_NE(nullptr, mkdtemp(templ.data()));
    const std::string dir = templ.data();
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        // The same file names are reused for every case, each write replacing the previous case's
        // content.
        WriteFile(dir + "/old", c.reference);
        WriteFile(dir + "/new", c.target);
        // The single quotes keep a directory name containing spaces as one shell argument.
        ASSERT_EQ(0, system(("bsdiff '" + dir + "/old' '" + dir + "/new' '" + dir + "/p.bsdiff'").c_str()));
        ASSERT_EQ(0, system(("bspatch '" + dir + "/old' '" + dir + "/out' '" + dir + "/p.bsdiff'").c_str()));
        const std::string expected = ReadFile(dir + "/out");
        // Confirms that the tools themselves rebuilt the target before their output is used to
        // judge ReadAndApply.
        ASSERT_EQ(c.target, expected);
        std::string patched;
        uint64 operations = 0;
        ASSERT_EQ(RC_SUCCESS, ReadAndApply(ReadFile(dir + "/p.bsdiff"), c.reference, &patched, &operations));
        // Compared through EXPECT_TRUE so that a mismatch prints two sizes instead of thousands of
        // binary bytes.
        EXPECT_TRUE(patched == expected) << "patched " << patched.size() << " bytes, bspatch " << expected.size();
        if (c.reference == c.target) {
            EXPECT_EQ(0u, operations);  // unchanged bytes are kept, not rewritten
        }
    }
    // rmdir removes empty directories only, so the four files have to go first.
    for (const char *name : {"/old", "/new", "/out", "/p.bsdiff"})
        unlink((dir + name).c_str());
    rmdir(dir.c_str());
}

TEST(Patch, ReadWithoutReferenceChecksTheFileAndAddsNothing)
{
    HPATCH patch = nullptr;
    ASSERT_EQ(RC_SUCCESS, PatchCreate(&patch, nullptr));
    // The triple asks for 2 difference bytes, 1 extra byte and no jump. That makes 2 + 1 = 3
    // bytes, matching the declared new length.
    HGIO good = MemoryStream(CraftPatch({{2, 1, 0}}, std::string("\1\2", 2), "Z", 3));
    EXPECT_EQ(RC_SUCCESS, PatchReadFromStream(patch, good, nullptr));
    // The same triple with one difference byte where two are needed: the blocks are checked
    // against the control data even though there is no reference to patch.
    HGIO bad = MemoryStream(CraftPatch({{2, 1, 0}}, std::string("\1", 1), "Z", 3));
    EXPECT_EQ(RC_INVALID_FORMAT, PatchReadFromStream(patch, bad, nullptr));
    // Starts at 1 so that the expected 0 must come from the query.
    uint64 count = 1;
    ASSERT_EQ(RC_SUCCESS, PatchQueryOperationCount(patch, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(RC_SUCCESS, GioDestroy(bad));
    EXPECT_EQ(RC_SUCCESS, GioDestroy(good));
    EXPECT_EQ(RC_SUCCESS, PatchDestroy(patch));
}

// Differences added to reference bytes, reference bytes outside the file
// counting as 0, and jumps back and forth.
TEST(Patch, CraftedPatchesFollowTheControlTriples)
{
    std::string patched;
    // "abcdef": 2 bytes from 0 (+1 on the second), 2 extra, back to 0, 3 bytes, then 2 past the end.
    const std::string diff = std::string("\0\1", 2) + std::string("\0\0\0", 3) + std::string("AB", 2);
    // Trace: "ab" plus {0, 1} gives "ac", then the extra "XY". The reference position goes 2 - 2 =
    // 0, so three zero differences copy "abc". It then goes 3 + 100 = 103, past the 6 reference
    // bytes, where 0 + 'A' and 0 + 'B' give "AB". The total is 2 + 2 + 3 + 2 = 9 bytes.
    ASSERT_EQ(RC_SUCCESS, ReadAndApply(CraftPatch({{2, 2, -2}, {3, 0, 100}, {2, 0, 0}}, diff, "XY", 9), "abcdef",
                                       &patched));
    EXPECT_EQ("acXYabcAB", patched);
}

TEST(Patch, InconsistentPatchesAreRefusedAndAddNothing)
{
    const std::string diff("\0\0\0", 3);
    // The sound patch most cases below are altered from: three zero differences copy "abc" and the
    // extra block adds "E", 4 bytes in all.
    const std::string good = CraftPatch({{3, 1, 0}}, diff, "E", 4);
    // Three 8-byte fields follow the 8-byte signature: 0 is the control block's length at offset
    // 8, 1 the difference block's length at 16, and 2 the new file's length at 24.
    auto withHeader = [&](int field, int64 value) {
        std::string bytes = good;
        bytes.replace(8 + 8 * field, 8, Offset(value));
        return bytes;
    };
    // A zero with the sign bit set, which the built-in grammar maps as 2^63.
    auto withNegativeZero = [&](int field) {
        std::string bytes = withHeader(field, 0);
        // The sign is the top bit of the field's last byte. For field 2 that is offset 8 + 16 + 7
        // = 31.
        bytes[8 + 8 * field + 7] = (char)0x80;
        return bytes;
    };
    // Keep only the stream header of the extra block.
    std::string truncatedBlocks = good.substr(0, good.size() - Bzip2("E").size() + 10);
    std::string corrupt = good;
    // The header ends at byte 32, so byte 40 lies inside the control block. The lengths stay
    // valid, and the damage shows when the block is decompressed.
    corrupt[40] = (char)(corrupt[40] ^ 0x55);
    struct Case { const char *name; std::string bytes; RC rc; };
    // Most crafted cases break one rule while the rest adds up. In "offset far back" the counts
    // total 1 + 2 + 1 = 4 as declared, so the jump alone is at fault. In "offset far out" the
    // position after the first triple would be 1 + INT64_MAX, which does not fit a signed 64-bit
    // value. "Control block ends early" accounts for 3 of the 4 declared bytes.
    const Case cases[] = {
        {"not a bsdiff file", "BSDIFF39" + good.substr(8), RC_INVALID_FORMAT},
        {"signature only", "BSDIFF40", RC_INVALID_FORMAT},
        {"header cut short", good.substr(0, 20), RC_INVALID_FORMAT},
        {"negative control length", withHeader(0, -5), RC_INVALID_FORMAT},
        {"control length beyond the file", withHeader(0, 1 << 20), RC_INVALID_FORMAT},
        {"largest control length", withHeader(0, INT64_MAX), RC_INVALID_FORMAT},
        {"difference length beyond the file", withHeader(1, (int64)good.size()), RC_INVALID_FORMAT},
        {"negative difference length", withHeader(1, -1), RC_INVALID_FORMAT},
        {"negative new file length", withHeader(2, -4), RC_INVALID_FORMAT},
        {"negative zero control length", withNegativeZero(0), RC_INVALID_FORMAT},
        {"negative zero difference length", withNegativeZero(1), RC_INVALID_FORMAT},
        {"negative zero new file length", withNegativeZero(2), RC_INVALID_FORMAT},
        {"new file longer than the blocks", withHeader(2, 1 << 30), RC_INVALID_FORMAT},
        {"extra block cut", truncatedBlocks, RC_INVALID_FORMAT},
        {"corrupt control block", corrupt, RC_INVALID_FORMAT},
        {"negative difference count", CraftPatch({{-1, 1, 0}}, diff, "E", 4), RC_INVALID_FORMAT},
        {"difference count beyond the new file", CraftPatch({{9, 0, 0}}, diff, "E", 4), RC_INVALID_FORMAT},
        {"negative extra count", CraftPatch({{3, -1, 0}}, diff, "E", 4), RC_INVALID_FORMAT},
        {"extra count beyond the new file", CraftPatch({{3, 2, 0}}, diff, "EE", 4), RC_INVALID_FORMAT},
        {"difference block too short", CraftPatch({{3, 1, 0}}, "\0", "E", 4), RC_INVALID_FORMAT},
        {"extra block too short", CraftPatch({{3, 1, 0}}, diff, "", 4), RC_INVALID_FORMAT},
        {"control block ends early", CraftPatch({{3, 0, 0}}, diff, "E", 4), RC_INVALID_FORMAT},
        {"offset far out", CraftPatch({{1, 0, INT64_MAX}, {1, 0, INT64_MAX}, {1, 1, 0}}, diff, "E", 4),
         RC_INVALID_FORMAT},
        {"offset far back", CraftPatch({{1, 0, -INT64_MAX}, {2, 1, 0}}, diff, "E", 4), RC_INVALID_FORMAT},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        HPATCH patch = nullptr;
        ASSERT_EQ(RC_SUCCESS, PatchCreate(&patch, nullptr));
        // One operation is present beforehand, so the count can tell a patch left alone from one
        // that was cleared or partly extended.
        ASSERT_EQ(RC_SUCCESS, PatchAddDelete(patch, 0, 1));
        HBYTEARRAY array = MakeArray("abc");
        HGIO input = MemoryStream(c.bytes);
        EXPECT_EQ(c.rc, PatchReadFromStream(patch, input, array));
        uint64 count = 0;
        ASSERT_EQ(RC_SUCCESS, PatchQueryOperationCount(patch, &count));
        EXPECT_EQ(1u, count);  // the patch keeps what it had
        EXPECT_EQ(RC_SUCCESS, GioDestroy(input));
        EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
        EXPECT_EQ(RC_SUCCESS, PatchDestroy(patch));
    }
    std::string patched;
    // The unaltered patch is accepted, which ties the refusals above to the alterations.
    EXPECT_EQ(RC_SUCCESS, ReadAndApply(good, "abc", &patched));
    EXPECT_EQ("abcE", patched);
}

// Every file is mapped through the built-in grammar first: what the grammar
// cannot read is described in the patch's log, and so is a refused file.
TEST(Patch, AFileCheckCutShortAtTheResultsMemoryBoundRefusesThePatch)
{
    LogRecorder recorder;
    HPATCH patch = nullptr;
    ASSERT_EQ(RC_SUCCESS, PatchCreate(&patch, recorder.log));
    // The patch itself is well formed, so the refusal below comes from the memory bound and not
    // from the file.
    HGIO input = MemoryStream(CraftPatch({{2, 1, 0}}, std::string("\1\2", 2), "Z", 3));
    ASSERT_EQ(RC_SUCCESS, ResultsSetMemoryBound(1));  // other lists hold more already
    // EXPECT rather than ASSERT: a mismatch must not leave the test before the bound is put back.
    // The bound is set without a patch handle, so it could otherwise affect later tests.
    EXPECT_EQ(RC_INVALID_FORMAT, PatchReadFromStream(patch, input, nullptr));
    ASSERT_EQ(RC_SUCCESS, ResultsSetMemoryBound(0));
    bool said = false;
    for (const std::string &text : recorder.Texts())
        said = said || text.find("results would outgrow the memory") != std::string::npos;
    EXPECT_TRUE(said);
    EXPECT_EQ(RC_SUCCESS, GioDestroy(input));
    EXPECT_EQ(RC_SUCCESS, PatchDestroy(patch));
}

TEST(Patch, ReadingWritesWhyAFileIsRefusedToThePatchLog)
{
    struct Case
    {
        const char *name;
        std::string bytes;
        RC rc;
        bool logged;
    };
    const std::string good = CraftPatch({{2, 1, 0}}, std::string("\1\2", 2), "Z", 3);
    std::string corrupt = good;
    corrupt[40] = (char)(corrupt[40] ^ 0x55);  // inside the control block's bzip2 data
    // No extra bytes needed and no extra block at all: bspatch accepts it.
    const std::string control = Bzip2(Offset(3) + Offset(0) + Offset(0)), diff = Bzip2(std::string(3, '\0'));
    // Assembled by hand so that the data ends right after the difference block. The single triple
    // takes 3 difference bytes and 0 extra bytes, so the reader has nothing to fetch from the
    // absent block.
    const std::string noExtra = "BSDIFF40" + Offset((int64)control.size()) + Offset((int64)diff.size()) + Offset(3) +
                                control + diff;
    const Case cases[] = {
        {"a good patch", good, RC_SUCCESS, false},
        {"an empty extra block", noExtra, RC_SUCCESS, false},
        {"the signature alone", "BSDIFF40", RC_INVALID_FORMAT, true},
        {"a header cut short", good.substr(0, 20), RC_INVALID_FORMAT, true},
        {"damaged blocks", corrupt, RC_INVALID_FORMAT, true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh recorder per case keeps one file's messages from counting for the next.
        LogRecorder recorder;
        HPATCH patch = nullptr;
        ASSERT_EQ(RC_SUCCESS, PatchCreate(&patch, recorder.log));
        HGIO input = MemoryStream(c.bytes);
        HBYTEARRAY array = MakeArray("abc");
        EXPECT_EQ(c.rc, PatchReadFromStream(patch, input, array));
        // Only messages of error severity decide the outcome; a good patch may log milder ones.
        // The texts collected below are printed if the check fails.
        bool error = false;
        for (const LoggedMessage &m : recorder.messages)
            error = error || m.severity == SEVERITY_ERROR;
        std::string texts;
        for (const std::string &text : recorder.Texts())
            texts += text + "\n";
        EXPECT_EQ(c.logged, error) << texts;
        EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
        EXPECT_EQ(RC_SUCCESS, GioDestroy(input));
        EXPECT_EQ(RC_SUCCESS, PatchDestroy(patch));
    }
}

// The patched file's length is read from the header alone, so that a caller
// can refuse a patch before anything is decompressed.
TEST(Patch, ResultLengthComesFromTheHeaderAlone)
{
    const std::string control = Bzip2(ControlBlock({{3, 0, 0}})), diff = Bzip2(std::string(3, '\0'));
    struct Case { const char *name; std::string bytes; RC rc; uint64 length; };
    // The huge file passes although its blocks yield just 3 bytes, because the declared length is
    // not compared with the decompressed data here. The replace calls overwrite header fields: 8
    // bytes at offset 8 for the control length, and the byte at 31, which holds the sign of the
    // new length.
    const Case cases[] = {
        {"sound patch", CraftPatch({{3, 1, 0}}, std::string(3, '\0'), "E", 4), RC_SUCCESS, 4},
        // Small blocks that declare a petabyte: the header is consistent.
        {"huge declared file", PatchFromBlocks(control, diff, Bzip2(""), (int64)1 << 50), RC_SUCCESS,
         (uint64)1 << 50},
        {"not a bsdiff file", "BSDIFF39" + std::string(40, '\0'), RC_INVALID_FORMAT, 0},
        {"signature only", "BSDIFF40", RC_INVALID_FORMAT, 0},
        {"control length beyond the file", PatchFromBlocks(control, diff, "", 3).replace(8, 8, Offset(1 << 20)),
         RC_INVALID_FORMAT, 0},
        {"negative new file length", PatchFromBlocks(control, diff, "", -3), RC_INVALID_FORMAT, 0},
        // Zeros with the sign bit set, which the built-in grammar maps as 2^63.
        {"negative zero control length",
         PatchFromBlocks(control, diff, "", 3).replace(8, 8, std::string(7, '\0') + "\x80"), RC_INVALID_FORMAT, 0},
        {"negative zero new file length", PatchFromBlocks(control, diff, "", 0).replace(31, 1, 1, '\x80'),
         RC_INVALID_FORMAT, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        // Refusals are expected to be logged when the file starts with "BSDIFF40". Without that
        // signature the refusal is silent, and a success logs nothing.
        LogRecorder recorder;
        HPATCH patch = nullptr;
        ASSERT_EQ(RC_SUCCESS, PatchCreate(&patch, recorder.log));
        // Seven bytes of padding put the patch at offset 7, so the header must be read relative to
        // the current position.
        HGIO input = MemoryStream("padding" + c.bytes);
        ASSERT_EQ(RC_SUCCESS, GioSeek(input, 7, 0));
        // A refused file must give length 0, so starting at 99 shows that the output is written on
        // failure too.
        uint64 length = 99;
        EXPECT_EQ(c.rc, PatchQueryResultLength(patch, input, &length));
        EXPECT_EQ(c.length, length);
        int64 position = 0;
        ASSERT_EQ(RC_SUCCESS, GioTell(input, &position));
        EXPECT_EQ(7, position);  // left where it was
        uint64 count = 1;
        ASSERT_EQ(RC_SUCCESS, PatchQueryOperationCount(patch, &count));
        EXPECT_EQ(0u, count);
        // A refused header is explained in the patch's log.
        EXPECT_EQ(c.rc != RC_SUCCESS && strncmp(c.bytes.c_str(), "BSDIFF40", 8) == 0, !recorder.Texts().empty());
        EXPECT_EQ(RC_SUCCESS, GioDestroy(input));
        EXPECT_EQ(RC_SUCCESS, PatchDestroy(patch));
    }
}

namespace {

// Records the percents reported and asks to stop once stopAt is passed.
struct ProgressRecorder
{
    std::vector<double> percents;
    // Above any percentage, so by default nothing is cancelled.
    double stopAt = 1000;

    // A static function, as the callback receives its object through userData. The recorder must
    // therefore outlive the calls that report to it.
    static RC Callback(void *userData, double percent, bool *cancel)
    {
        auto *self = static_cast<ProgressRecorder *>(userData);
        // Recorded before the decision, so the report that triggers a cancel is in the list as
        // well. The stop is requested through the flag while the return code stays RC_SUCCESS.
        self->percents.push_back(percent);
        *cancel = percent > self->stopAt;
        return RC_SUCCESS;
    }
};

}  // namespace

// Reading and applying report their progress; a cancel stops either at its
// next report, and a stopped read adds nothing.
TEST(Patch, ProgressIsReportedAndACancelStopsReadingAndApplying)
{
    const uint64 size = 24 << 20;
    const std::string zeros = ZerosPatch(size);
    ASSERT_LT(zeros.size(), 4096u);  // a few kilobytes declare 24 MiB
    // Runs once with no reference, where the file is just checked, and once where the read also
    // produces operations.
    for (bool withReference : {false, true})
    {
        SCOPED_TRACE(withReference ? "with a reference" : "checking only");
        HBYTEARRAY reference = MakeArray("abc");
        ProgressRecorder whole;
        HPATCH patch = nullptr;
        ASSERT_EQ(RC_SUCCESS, PatchCreate(&patch, nullptr));
        ASSERT_EQ(RC_SUCCESS, PatchSetProgressCallback(patch, ProgressRecorder::Callback, &whole));
        HGIO input = MemoryStream(zeros);
        ASSERT_EQ(RC_SUCCESS, PatchReadFromStream(patch, input, withReference ? reference : nullptr));
        ASSERT_GT(whole.percents.size(), 100u);  // a report per read chunk
        EXPECT_TRUE(std::is_sorted(whole.percents.begin(), whole.percents.end()));
        EXPECT_DOUBLE_EQ(100.0, whole.percents.back());

        ProgressRecorder stopped;
        // The first report above 10 asks to stop. The last recorded value staying below 11 shows
        // that reports are closely spaced and that none follows much later.
        stopped.stopAt = 10;
        HPATCH other = nullptr;
        ASSERT_EQ(RC_SUCCESS, PatchCreate(&other, nullptr));
        ASSERT_EQ(RC_SUCCESS, PatchSetProgressCallback(other, ProgressRecorder::Callback, &stopped));
        // The first read moved the stream, so the second has to start again from the beginning.
        ASSERT_EQ(RC_SUCCESS, GioSeek(input, 0, 0));
        EXPECT_EQ(RC_CANCELED, PatchReadFromStream(other, input, withReference ? reference : nullptr));
        EXPECT_LT(stopped.percents.back(), 11.0);
        uint64 count = 1;
        ASSERT_EQ(RC_SUCCESS, PatchQueryOperationCount(other, &count));
        EXPECT_EQ(0u, count);

        if (withReference)
        {
            // Applying: one report per operation, and a cancel after the first.
            ProgressRecorder applying;
            // Replaces the callback used for reading, so the reports from applying are counted in
            // a recorder of their own.
            ASSERT_EQ(RC_SUCCESS, PatchSetProgressCallback(patch, ProgressRecorder::Callback, &applying));
            ASSERT_EQ(RC_SUCCESS, PatchQueryOperationCount(patch, &count));
            // With a single operation, a cancel after the first could not be told from a completed
            // run.
            ASSERT_GT(count, 1u);
            HBYTEARRAY target = MakeArray("abc");
            ASSERT_EQ(RC_SUCCESS, PatchApply(patch, target));
            EXPECT_EQ(count, applying.percents.size());
            EXPECT_DOUBLE_EQ(100.0, applying.percents.back());
            BYTEARRAYLENGTH length = 0;
            ASSERT_EQ(RC_SUCCESS, ByteArrayQueryLength(target, &length));
            EXPECT_EQ(size, length);
            // Any percentage above 0 now cancels. The recorder still holds the earlier run's
            // reports, so one more report makes count + 1.
            applying.stopAt = 0;
            HBYTEARRAY again = MakeArray("abc");
            EXPECT_EQ(RC_CANCELED, PatchApply(patch, again));
            EXPECT_EQ(count + 1, applying.percents.size());
            EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(again));
            EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(target));
        }
        EXPECT_EQ(RC_SUCCESS, GioDestroy(input));
        EXPECT_EQ(RC_SUCCESS, PatchDestroy(other));
        EXPECT_EQ(RC_SUCCESS, PatchDestroy(patch));
        EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(reference));
    }
}

// A long insertion is kept in pieces of its own; replaced reference bytes
// before, inside and after a piece's end still land where they belong.
TEST(Patch, LongInsertionsInPiecesGiveWhatBspatchWouldMake)
{
    // 16 MiB plus 100 bytes, so the run ends a little past a 16 MiB boundary.
    const size_t length = (16 << 20) + 100;
    // 40 bytes running 'a' to 'z' and then 'a' to 'n', so that a shifted or misplaced reference
    // byte shows up in the result.
    std::string reference(40, 'a');
    for (size_t i = 0; i < reference.size(); i++)
        reference[i] = (char)('a' + i % 26);
    // Every difference byte is 1: the reference's bytes grow by one, the
    // bytes past it are 1; then an extra block.
    std::string expected(length, '\1');
    // The first 40 bytes are reference plus 1, for example 'a' becomes 'b' and 'z' becomes '{'.
    // Beyond the reference the sum is 0 + 1, which the fill value already holds.
    for (size_t i = 0; i < reference.size(); i++)
        expected[i] = (char)(reference[i] + 1);
    expected += "tail";
    std::string patched;
    uint64 operations = 0;
    ASSERT_EQ(RC_SUCCESS, ReadAndApply(CraftPatch({{(int64)length, 4, 0}}, std::string(length, '\1'), "tail",
                                                  (int64)length + 4),
                                       reference, &patched, &operations));
    // More than two operations shows that the long run was split; a single one for it and another
    // for the tail would not satisfy this.
    EXPECT_GT(operations, 2u);
    // A plain truth check avoids printing two 16 MiB strings on failure.
    EXPECT_TRUE(patched == expected);
}
