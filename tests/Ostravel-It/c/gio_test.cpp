/*
 * Checks the generic gio calls against an adapter that only counts, and then the memory gio with
 * real bytes. GioCreate reaches the adapter through its function table, whose create slot hands
 * out whatever the global probe points to at that moment. Each gio keeps that Probe as its handle,
 * so the tests set probe before each GioCreate and afterwards read the recorded lengths from their
 * own local objects.
 */
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "gio.h"
#include "giomem.h"

namespace {

// A synthetic adapter: a source of `size` bytes that records the lengths of
// reads and writes without keeping any data.
struct Probe
{
    int64 size = 0;
    int64 position = 0;
    std::vector<size_t> reads, writes;
    RC failCreate = RC_SUCCESS;
    int closes = 0;
};
// Set this before each GioCreate: ProbeCreate receives nothing but the place for the handle, so a
// global is its only way to learn which Probe to use.
Probe *probe = nullptr;

RC ProbeCreate(void **handle)
{
    *handle = probe;
    // The handle is filled in even when creation fails, so GioCreate has to go by this code and
    // not by the handle.
    return probe->failCreate;
}
// Nothing to free, since the probes are local variables of the tests.
RC ProbeDestroy(void *) { return RC_SUCCESS; }
RC ProbeOpen(void *, GIO_OPEN_FLAGS, HSTRING) { return RC_SUCCESS; }
RC ProbeClose(void *handle)
{
    ((Probe *)handle)->closes++;
    return RC_SUCCESS;
}
RC ProbeRead(void *handle, void *buffer, size_t length, size_t *count)
{
    Probe *p = (Probe *)handle;
    const int64 available = p->size - p->position;
    // Delivers the smaller of the request and the rest: at position 995 of 1000, a request for 10
    // gives 5. The comparison is signed because a seek past the end makes available negative,
    // which then counts as 0.
    const size_t read = (int64)length < available ? length : (size_t)(available > 0 ? available : 0);
    memset(buffer, 0x5A, read);
    p->position += (int64)read;
    // Records the length asked for, not the length delivered, so that the chunk size chosen by the
    // caller can be checked.
    p->reads.push_back(length);
    if (count)
        *count = read;
    return read == 0 ? RC_FILE_READ : RC_SUCCESS;
}
RC ProbeWrite(void *handle, const void *, size_t length)
{
    ((Probe *)handle)->writes.push_back(length);
    return RC_SUCCESS;
}
RC ProbeSeek(void *handle, int64 offset, int origin)
{
    Probe *p = (Probe *)handle;
    // Origin 2 counts from the end, 1 from the current position and any other value from the
    // start. No limits are checked here.
    p->position = (origin == 2 ? p->size : origin == 1 ? p->position : 0) + offset;
    return RC_SUCCESS;
}
RC ProbeTell(void *handle, int64 *position)
{
    *position = ((Probe *)handle)->position;
    return RC_SUCCESS;
}
// The two null slots belong to reopen and flush; GenericOperations checks what the generic calls
// do without them.
const GIO_FUNCTIONS PROBE = {ProbeCreate, ProbeDestroy, ProbeOpen, nullptr, ProbeClose,
                             ProbeRead,   ProbeWrite,   nullptr,   ProbeSeek, ProbeTell};

TEST(Gio, CopyRangeMovesChunksOfAtMost50MiB)
{
    Probe source, target;
    const int64 mib = 1024 * 1024;
    source.size = 130 * mib;
    HGIO in = nullptr, out = nullptr;
    probe = &source;
    ASSERT_EQ(RC_SUCCESS, GioCreate(&in, &PROBE));
    probe = &target;
    ASSERT_EQ(RC_SUCCESS, GioCreate(&out, &PROBE));
    ASSERT_EQ(RC_SUCCESS, GioCopyRange(out, 10 * mib, 120 * mib, in));
    // The range starts at 10 MiB and ends exactly at the source's 130 MiB, so 120 splits into 50,
    // 50 and 20 with no short read.
    const std::vector<size_t> chunks = {50 * mib, 50 * mib, 20 * mib};
    EXPECT_EQ(chunks, source.reads);
    EXPECT_EQ(chunks, target.writes);

    // A source that ends early: the short chunk is written, then RC 21.
    source.reads.clear();
    target.writes.clear();
    // From 100 MiB only 30 of the 60 MiB exist. Those 30 still reach the target before the error
    // is returned.
    EXPECT_EQ(RC_FILE_READ, GioCopyRange(out, 100 * mib, 60 * mib, in));
    EXPECT_EQ((std::vector<size_t>{30 * mib}), target.writes);

    EXPECT_EQ(RC_SUCCESS, GioCopyRange(out, 0, 0, in));
    // A negative length is treated like zero: nothing to copy, and no error.
    EXPECT_EQ(RC_SUCCESS, GioCopyRange(out, 0, -5, in));
    EXPECT_EQ(RC_INVALID_PARAMETER, GioCopyRange(nullptr, 0, 5, in));
    GioDestroy(in);
    GioDestroy(out);
}

TEST(Gio, GenericOperations)
{
    Probe state;
    state.size = 1000;
    probe = &state;
    HGIO gio = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioCreate(&gio, &PROBE));
    // Zero-length writes never reach the adapter.
    EXPECT_EQ(RC_SUCCESS, GioWrite(gio, "x", 0));
    EXPECT_EQ(RC_SUCCESS, GioWriteString(gio, ""));
    EXPECT_TRUE(state.writes.empty());
    EXPECT_EQ(RC_SUCCESS, GioWriteString(gio, "abc"));
    EXPECT_EQ((std::vector<size_t>{3}), state.writes);
    // No reopen slot; flush without a slot succeeds.
    EXPECT_EQ(RC_NOT_IMPLEMENTED, GioReopen(gio, GIO_OPEN_READ));
    EXPECT_EQ(RC_SUCCESS, GioFlush(gio));
    // The size query leaves the position where it was.
    ASSERT_EQ(RC_SUCCESS, GioSeek(gio, 123, 0));
    int64 size = 0, position = 0;
    // The function table has no size slot, so the size has to come from seeking and telling, and
    // the position 123 must be restored afterwards.
    ASSERT_EQ(RC_SUCCESS, GioQuerySize(gio, &size));
    ASSERT_EQ(RC_SUCCESS, GioTell(gio, &position));
    EXPECT_EQ(1000, size);
    EXPECT_EQ(123, position);
    // Read to array appends; reading nothing is no failure.
    DYNAMIC_ARRAY bytes;
    DynamicArrayInit(&bytes, 1);
    size_t count = 9;
    EXPECT_EQ(RC_SUCCESS, GioReadToArray(gio, &bytes, 0, &count));
    EXPECT_EQ(0u, count);
    ASSERT_EQ(RC_SUCCESS, GioReadToArray(gio, &bytes, 10, &count));
    ASSERT_EQ(RC_SUCCESS, GioReadToArray(gio, &bytes, 5, &count));
    // count covers the last read alone, while the array holds both, 10 + 5 = 15.
    EXPECT_EQ(5u, count);
    EXPECT_EQ(15u, bytes.count);
    DynamicArrayRelease(&bytes);
    // A reference keeps the gio; the last release closes it when open.
    ASSERT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_READ, nullptr));
    HGIO second = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioCreateReference(&second, gio));
    ASSERT_EQ(RC_SUCCESS, GioDestroy(gio));
    EXPECT_EQ(0, state.closes);
    ASSERT_EQ(RC_SUCCESS, GioDestroy(second));
    EXPECT_EQ(1, state.closes);

    // A failing create hands nothing out.
    Probe failing;
    failing.failCreate = RC_OUT_OF_MEMORY;
    probe = &failing;
    HGIO none = nullptr;
    EXPECT_EQ(RC_OUT_OF_MEMORY, GioCreate(&none, &PROBE));
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(RC_INVALID_PARAMETER, GioRead(nullptr, &count, 1, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, GioDestroy(nullptr));
}

TEST(GioMemory, ReadsOnlyWhatItHolds)
{
    HGIO gio = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
    ASSERT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_WRITE, nullptr));
    char buffer[10];
    size_t count = 99;
    EXPECT_EQ(RC_INVALID_CONTEXT, GioRead(gio, buffer, 10, &count));
    ASSERT_EQ(RC_SUCCESS, GioWriteString(gio, "ab"));
    ASSERT_EQ(RC_SUCCESS, GioAppendMemoryData(gio, "c", 1));  // now readable
    ASSERT_EQ(RC_SUCCESS, GioSeek(gio, 1, 0));
    ASSERT_EQ(RC_SUCCESS, GioRead(gio, buffer, 10, &count));
    // Only two bytes follow position 1 of "abc". A short read is a success, and count tells how
    // much of the buffer is valid.
    EXPECT_EQ(2u, count);
    EXPECT_EQ(0, memcmp(buffer, "bc", 2));
    // At the end of the data a memory gio reports success with 0 bytes, where a file gio returns
    // RC_FILE_READ.
    ASSERT_EQ(RC_SUCCESS, GioRead(gio, buffer, 10, &count));
    EXPECT_EQ(0u, count);

    // Seeks before the start or past the data are refused and move nothing.
    struct Case
    {
        int64 offset;
        int origin;
        RC rc;
        int64 position;
    };
    // The cases share one gio of 3 bytes and run in order, each starting where the one before left
    // off: -3 from the current position works because the position is still 3. The extreme offsets
    // must be refused without the sum overflowing. An unknown origin succeeds and moves nothing.
    const Case cases[] = {
        {0, 0, RC_SUCCESS, 0},   {3, 0, RC_SUCCESS, 3},  {4, 0, RC_FILE_SEEK, 3}, {-1, 0, RC_FILE_SEEK, 3},
        {-3, 1, RC_SUCCESS, 0},  {-1, 1, RC_FILE_SEEK, 0}, {-2, 2, RC_SUCCESS, 1}, {1, 2, RC_FILE_SEEK, 1},
        {INT64_MIN, 1, RC_FILE_SEEK, 1}, {INT64_MAX, 2, RC_FILE_SEEK, 1}, {5, 7, RC_SUCCESS, 1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.offset << " from " << c.origin);
        EXPECT_EQ(c.rc, GioSeek(gio, c.offset, c.origin));
        int64 position = -1;
        GioTell(gio, &position);
        EXPECT_EQ(c.position, position);
    }
    int64 size = 0;
    ASSERT_EQ(RC_SUCCESS, GioQuerySize(gio, &size));
    EXPECT_EQ(3, size);

    // Reopen switches the flags; creating empties the bytes.
    ASSERT_EQ(RC_SUCCESS, GioReopen(gio, GIO_OPEN_READ));
    EXPECT_EQ(RC_INVALID_CONTEXT, GioWrite(gio, "x", 1));
    ASSERT_EQ(RC_SUCCESS, GioReopen(gio, GIO_OPEN_WRITE | GIO_OPEN_READ | GIO_OPEN_CREATE));
    DYNAMIC_ARRAY *bytes = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioQueryMemoryArray(gio, &bytes));
    EXPECT_EQ(0u, bytes->count);
    ASSERT_EQ(RC_SUCCESS, GioClose(gio));
    // Reopening needs a gio that is open; after a close only a new open will do.
    EXPECT_EQ(RC_INVALID_CONTEXT, GioReopen(gio, GIO_OPEN_READ));
    EXPECT_EQ(RC_SUCCESS, GioAppendMemoryData(gio, "", 0));
    GioDestroy(gio);
}

}  // namespace
