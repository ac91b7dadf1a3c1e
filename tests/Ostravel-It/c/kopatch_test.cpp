// Patches: applying operations, and reading bsdiff patch files into
// operations that reproduce what bspatch makes.
#include <bzlib.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "difffixture.h"
#include "giomem.h"
#include "kopatch.h"
#include "kopatchbs.h"
#include "logrecorder.h"
#include "results.h"

namespace {

std::string Content(HBYTEARRAY array)
{
    HBYTEVIEW view = nullptr;
    EXPECT_EQ(RC_SUCCESS, ByteViewCreate(&view, array));
    BYTEARRAYLENGTH length = 0;
    EXPECT_EQ(RC_SUCCESS, ByteViewQueryLength(view, &length));
    std::string bytes;
    if (length > 0)
    {
        const uint8 *data = nullptr;
        const BYTEARRAYRANGE range = {0, length};
        EXPECT_EQ(RC_SUCCESS, ByteViewAccess(view, &range, &data));
        bytes.assign((const char *)data, length);
    }
    EXPECT_EQ(RC_SUCCESS, ByteViewDestroy(view));
    return bytes;
}

HGIO MemoryStream(const std::string &bytes)
{
    HGIO gio = nullptr;
    EXPECT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
    if (!bytes.empty()) {
        EXPECT_EQ(RC_SUCCESS, GioAppendMemoryData(gio, bytes.data(), bytes.size()));
    }
    EXPECT_EQ(RC_SUCCESS, GioSeek(gio, 0, 0));
    return gio;
}

std::string Offset(int64 value)
{
    uint64 magnitude = value < 0 ? (uint64)(-(value + 1)) + 1 : (uint64)value;
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; i++)
        bytes[i] = (char)((magnitude >> (8 * i)) & 0xFF);
    if (value < 0)
        bytes[7] = (char)(bytes[7] | 0x80);
    return bytes;
}

std::string Bzip2(const std::string &bytes)
{
    std::vector<char> out(bytes.size() + bytes.size() / 100 + 600);
    unsigned length = (unsigned)out.size();
    EXPECT_EQ(BZ_OK, BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char *>(bytes.data()),
                                              (unsigned)bytes.size(), 9, 0, 0));
    return std::string(out.data(), length);
}

struct Triple { int64 diff, extra, seek; };

// A bsdiff file built by hand; the header lengths can be overridden.
std::string CraftPatch(const std::vector<Triple> &triples, const std::string &diff, const std::string &extra,
                       int64 newSize)
{
    std::string control;
    for (const Triple &t : triples)
        control += Offset(t.diff) + Offset(t.extra) + Offset(t.seek);
    const std::string c = Bzip2(control), d = Bzip2(diff), e = Bzip2(extra);
    return "BSDIFF40" + Offset((int64)c.size()) + Offset((int64)d.size()) + Offset(newSize) + c + d + e;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Reads patchBytes against reference and applies the operations to it.
RC ReadAndApply(const std::string &patchBytes, const std::string &reference, std::string *patched,
                uint64 *operations = nullptr)
{
    HPATCH patch = nullptr;
    EXPECT_EQ(RC_SUCCESS, PatchCreate(&patch, nullptr));
    HBYTEARRAY array = MakeArray(reference);
    HGIO input = MemoryStream(patchBytes);
    RC rc = PatchReadFromStream(patch, input, array);
    if (operations != nullptr) {
        EXPECT_EQ(RC_SUCCESS, PatchQueryOperationCount(patch, operations));
    }
    if (rc == RC_SUCCESS)
        rc = PatchApply(patch, array);
    if (patched != nullptr)
        *patched = Content(array);
    EXPECT_EQ(RC_SUCCESS, GioDestroy(input));
    EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
    EXPECT_EQ(RC_SUCCESS, PatchDestroy(patch));
    return rc;
}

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

    ASSERT_EQ(RC_SUCCESS, PatchAddInsertBytes(patch, 0, (const uint8 *)"123", 3));
    ASSERT_EQ(RC_SUCCESS, PatchAddDelete(patch, 0, 3));
    ASSERT_EQ(RC_SUCCESS, PatchApply(patch, array));
    EXPECT_EQ("abcdef", Content(array));  // insert then delete leaves it as it was

    HPATCH second = nullptr;
    ASSERT_EQ(RC_SUCCESS, PatchCreate(&second, nullptr));
    ASSERT_EQ(RC_SUCCESS, PatchAddInsertByteArray(second, 2, inserted));
    ASSERT_EQ(RC_SUCCESS, PatchAddDelete(second, 5, 1));       // positions after the insertion
    ASSERT_EQ(RC_SUCCESS, PatchAddDelete(second, 100, 1));     // fails: beyond the end
    ASSERT_EQ(RC_SUCCESS, PatchAddInsertBytes(second, 0, (const uint8 *)"!", 1));
    EXPECT_NE(RC_SUCCESS, PatchApply(second, array));
    EXPECT_EQ("abXYcef", Content(array));  // the operations before the failure stay applied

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
    const Case cases[] = {{"xxBSDIFF40rest", true}, {"xxBSDIFF4", false}, {"xxBSDIFF41rest", false}, {"xx", false}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.bytes);
        HGIO gio = MemoryStream(c.bytes);
        ASSERT_EQ(RC_SUCCESS, GioSeek(gio, 2, 0));
        bool recognised = !c.recognised;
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
    if (system("command -v bsdiff >/dev/null && command -v bspatch >/dev/null") != 0)
        GTEST_SKIP() << "bsdiff and bspatch are not installed";
    std::mt19937 random(28);
    const std::string base = RandomBytes(random, 20000);
    std::string edited = base;
    for (int i = 0; i < 40; i++)  // scattered replacements, insertions and deletions
    {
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
    std::vector<char> templ(pattern.begin(), pattern.end());
    templ.push_back('\0');
    ASSERT_NE(nullptr, mkdtemp(templ.data()));
    const std::string dir = templ.data();
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFile(dir + "/old", c.reference);
        WriteFile(dir + "/new", c.target);
        ASSERT_EQ(0, system(("bsdiff '" + dir + "/old' '" + dir + "/new' '" + dir + "/p.bsdiff'").c_str()));
        ASSERT_EQ(0, system(("bspatch '" + dir + "/old' '" + dir + "/out' '" + dir + "/p.bsdiff'").c_str()));
        const std::string expected = ReadFile(dir + "/out");
        ASSERT_EQ(c.target, expected);
        std::string patched;
        uint64 operations = 0;
        ASSERT_EQ(RC_SUCCESS, ReadAndApply(ReadFile(dir + "/p.bsdiff"), c.reference, &patched, &operations));
        EXPECT_TRUE(patched == expected) << "patched " << patched.size() << " bytes, bspatch " << expected.size();
        if (c.reference == c.target) {
            EXPECT_EQ(0u, operations);  // unchanged bytes are kept, not rewritten
        }
    }
    for (const char *name : {"/old", "/new", "/out", "/p.bsdiff"})
        unlink((dir + name).c_str());
    rmdir(dir.c_str());
}

TEST(Patch, ReadWithoutReferenceChecksTheFileAndAddsNothing)
{
    HPATCH patch = nullptr;
    ASSERT_EQ(RC_SUCCESS, PatchCreate(&patch, nullptr));
    HGIO good = MemoryStream(CraftPatch({{2, 1, 0}}, std::string("\1\2", 2), "Z", 3));
    EXPECT_EQ(RC_SUCCESS, PatchReadFromStream(patch, good, nullptr));
    HGIO bad = MemoryStream(CraftPatch({{2, 1, 0}}, std::string("\1", 1), "Z", 3));
    EXPECT_EQ(RC_INVALID_FORMAT, PatchReadFromStream(patch, bad, nullptr));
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
    ASSERT_EQ(RC_SUCCESS, ReadAndApply(CraftPatch({{2, 2, -2}, {3, 0, 100}, {2, 0, 0}}, diff, "XY", 9), "abcdef",
                                       &patched));
    EXPECT_EQ("acXYabcAB", patched);
}

TEST(Patch, InconsistentPatchesAreRefusedAndAddNothing)
{
    const std::string diff("\0\0\0", 3);
    const std::string good = CraftPatch({{3, 1, 0}}, diff, "E", 4);
    auto withHeader = [&](int field, int64 value) {
        std::string bytes = good;
        bytes.replace(8 + 8 * field, 8, Offset(value));
        return bytes;
    };
    // Keep only the stream header of the extra block.
    std::string truncatedBlocks = good.substr(0, good.size() - Bzip2("E").size() + 10);
    std::string corrupt = good;
    corrupt[40] = (char)(corrupt[40] ^ 0x55);
    struct Case { const char *name; std::string bytes; RC rc; };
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
    HGIO input = MemoryStream(CraftPatch({{2, 1, 0}}, std::string("\1\2", 2), "Z", 3));
    ASSERT_EQ(RC_SUCCESS, ResultsSetMemoryBound(1));  // other lists hold more already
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
        LogRecorder recorder;
        HPATCH patch = nullptr;
        ASSERT_EQ(RC_SUCCESS, PatchCreate(&patch, recorder.log));
        HGIO input = MemoryStream(c.bytes);
        HBYTEARRAY array = MakeArray("abc");
        EXPECT_EQ(c.rc, PatchReadFromStream(patch, input, array));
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
