// bsdiff-style comparison: the suffix sort and the scan of bsdiff 4, with
// the control triples turned into entries instead of patch streams.
#include "kodiffbs.h"

#include <string.h>

#include <algorithm>

#include "kodiffint.h"
#include "sem.h"
#include "trace.h"

// Sorts the suffixes of the reference, looks up stretches of the candidate in that order and
// appends the outcome as equal and difference entries. DiffBsRun sets the order: open the views,
// check the memory, sort, scan, finish. SuffixSort leaves the array that Search bisects for Scan,
// and Scan hands each settled stretch to the Recorder, which tracks how far both sides are
// accounted for. Sorting and scanning share one Poller; once it has stopped they return early, and
// the caller must ask it whether the run was complete.
static const char TRACE_MODULE[] = "Ostravel-It/c/kodiffbs";

namespace {

// Work units (suffixes partitioned, candidate positions searched) between
// two calls of the progress callback.
const uint64 POLL_INTERVAL = 1u << 20;

// Holds the stop state of a run. The callback sets cancel through the pointer it is given, and
// failure keeps its return code. After either one the callback is not called again, so the first
// reason to stop is kept. Without a callback nothing ever stops the run.
class Poller
{
  public:
    Poller(FNDIFFPROGRESS progress, void *userData) : progress_(progress), userData_(userData) {}

    bool cancel = false;
    RC failure = RC_SUCCESS;
    double referencePercent = 0.0;
    double candidatePercent = 0.0;

    // Counts work and calls the callback every POLL_INTERVAL units; answers
    // whether the run should stop (cancel or failure).
    bool Tick(uint64 work)
    {
        if (!progress_ || Stopped())
            return Stopped();
        done_ += work;
        if (done_ < POLL_INTERVAL)
            return false;
        // The surplus is dropped, not carried over, so one large piece of work causes a single
        // call.
        done_ = 0;
        return Call();
    }
    bool Call()
    {
        if (!progress_ || Stopped())
            return Stopped();
        failure = progress_(userData_, 0, &cancel, referencePercent, candidatePercent);
        if (failure != RC_SUCCESS)
            REPORT_RC(failure);
        return Stopped();
    }
    bool Stopped() const { return cancel || failure != RC_SUCCESS; }

  private:
    FNDIFFPROGRESS progress_;
    void *userData_;
    uint64 done_ = 0;
};

// Larsson and Sadakane's doubling sort as bsdiff 4 has it: I becomes the
// suffix array of old (with the empty suffix first), V its inverse.
class SuffixSort
{
  public:
    SuffixSort(int64 *I, int64 *V, Poller &poller) : I_(I), V_(V), poller_(poller) {}

    void Sort(const uint8 *old, int64 oldsize)
    {
        int64 buckets[256] = {0};
        for (int64 i = 0; i < oldsize; i++)
            buckets[old[i]]++;
        for (int i = 1; i < 256; i++)
            buckets[i] += buckets[i - 1];
        // Shifting the totals by one value makes each bucket the index before its first slot. The
        // increment below then fills the slots and leaves the last index of the group behind. For
        // the bytes "aab" this gives I = 3, 0, 1, 2 and V = 2, 2, 3, 0.
        for (int i = 255; i > 0; i--)
            buckets[i] = buckets[i - 1];
        buckets[0] = 0;
        for (int64 i = 0; i < oldsize; i++)
            I_[++buckets[old[i]]] = i;
        I_[0] = oldsize;
        for (int64 i = 0; i < oldsize; i++)
            V_[i] = buckets[old[i]];
        V_[oldsize] = 0;
        // A group of one is already in its final place. Byte value 0 is not looked at here; if it
        // occurs once, the first pass closes its group in Split.
        for (int i = 1; i < 256; i++)
            if (buckets[i] == buckets[i - 1] + 1)
                I_[buckets[i]] = -1;
        I_[0] = -1;

        // Groups agree in their first h bytes; ordering them by the group of the suffix h bytes
        // further on settles 2h bytes, hence the doubling. The end is reached when a single run
        // covers all oldsize + 1 positions, which holds at once for an empty reference.
        for (int64 h = 1; I_[0] != -(oldsize + 1); h += h)
        {
            int64 len = 0, sorted = 0;
            int64 i;
            for (i = 0; i < oldsize + 1;)
            {
                // Neighbouring final runs are added up in len and written back as one run when an
                // open group or the end follows, so that later passes jump over them in one step.
                if (I_[i] < 0)
                {
                    len -= I_[i];
                    sorted -= I_[i];
                    i -= I_[i];
                }
                else
                {
                    if (len)
                        I_[i - len] = -len;
                    len = V_[I_[i]] + 1 - i;
                    Split(i, len, h);
                    if (poller_.Stopped())
                        return;
                    i += len;
                    len = 0;
                }
            }
            if (len)
                I_[i - len] = -len;
            poller_.referencePercent = 100.0 * (double)sorted / (double)(oldsize + 1);
            if (poller_.Call())
                return;
        }
        // Run lengths have overwritten I, but V now holds the distinct rank of every suffix, so
        // inverting V restores the suffix array.
        for (int64 i = 0; i < oldsize + 1; i++)
            I_[V_[i]] = i;
    }

  private:
    // Orders the group I[start..start + len - 1] by the keys V[I[i] + h] and renumbers the parts.
    // Members of a group of several share h bytes, so I[i] + h never passes oldsize, the position
    // of the empty suffix.
    void Split(int64 start, int64 len, int64 h)
    {
        if (poller_.Tick((uint64)len))
            return;
        int64 i, j, k, x, jj, kk;
        // Short groups are sorted by selection: each round finds the smallest key x and gathers
        // its j holders from k on. A smaller key resets j to 0, so the gathering starts over at k.
        if (len < 16)
        {
            for (k = start; k < start + len; k += j)
            {
                j = 1;
                x = V_[I_[k] + h];
                for (i = 1; k + i < start + len; i++)
                {
                    if (V_[I_[k + i] + h] < x)
                    {
                        x = V_[I_[k + i] + h];
                        j = 0;
                    }
                    if (V_[I_[k + i] + h] == x)
                    {
                        std::swap(I_[k + j], I_[k + i]);
                        j++;
                    }
                }
                for (i = 0; i < j; i++)
                    V_[I_[k + i]] = k + j - 1;
                if (j == 1)
                    I_[k] = -1;
            }
            return;
        }
        // Longer groups are parted around the middle key. jj and kk are first counts, then
        // borders: smaller keys go before jj, equal ones to jj..kk - 1, larger ones from kk on.
        x = V_[I_[start + len / 2] + h];
        jj = 0;
        kk = 0;
        for (i = start; i < start + len; i++)
        {
            if (V_[I_[i] + h] < x)
                jj++;
            if (V_[I_[i] + h] == x)
                kk++;
        }
        jj += start;
        kk += jj;
        i = start;
        j = 0;
        k = 0;
        // After a swap i stays where it is, because the entry brought in has not been looked at
        // yet.
        while (i < jj)
        {
            if (V_[I_[i] + h] < x)
                i++;
            else if (V_[I_[i] + h] == x)
            {
                std::swap(I_[i], I_[jj + j]);
                j++;
            }
            else
            {
                std::swap(I_[i], I_[kk + k]);
                k++;
            }
        }
        while (jj + j < kk)
        {
            if (V_[I_[jj + j] + h] == x)
                j++;
            else
            {
                std::swap(I_[jj + j], I_[kk + k]);
                k++;
            }
        }
        if (jj > start)
            Split(start, jj - start, h);
        // Equal keys stay together as a group numbered by its last index and wait for the next
        // pass with a doubled h; only a single entry is final.
        for (i = 0; i < kk - jj; i++)
            V_[I_[jj + i]] = kk - 1;
        if (jj == kk - 1)
            I_[jj] = -1;
        if (start + len > kk)
            Split(kk, start + len - kk, h);
    }

    int64 *I_;
    int64 *V_;
    Poller &poller_;
};

int64 MatchLength(const uint8 *old, int64 oldsize, const uint8 *now, int64 nowsize)
{
    return (int64)DiffFirstMismatch(old, now, (uint64)std::min(oldsize, nowsize));
}

// The longest match of now among the suffixes I[st..en] of old.
int64 Search(const int64 *I, const uint8 *old, int64 oldsize, const uint8 *now, int64 nowsize, int64 st, int64 en,
             int64 *pos)
{
    // Both ends belong to the range. The bisection stops at two neighbours, and the longer match
    // of the two is answered, the one at en on a tie.
    while (en - st >= 2)
    {
        const int64 x = st + (en - st) / 2;
        if (memcmp(old + I[x], now, (size_t)std::min(oldsize - I[x], nowsize)) < 0)
            st = x;
        else
            en = x;
    }
    const int64 x = MatchLength(old + I[st], oldsize - I[st], now, nowsize);
    const int64 y = MatchLength(old + I[en], oldsize - I[en], now, nowsize);
    if (x > y)
    {
        *pos = I[st];
        return x;
    }
    *pos = I[en];
    return y;
}

// Turns the control triples into entries as the scan produces them.
class Recorder
{
  public:
    Recorder(HDIFF diff, const uint8 *old, const uint8 *now) : emitter_(diff), old_(old), now_(now) {}

    uint64 referenceDone = 0;  // reference bytes accounted for
    uint64 candidateDone = 0;

    // lenf bytes of now at candidateDone against old at oldpos, then extra
    // bytes of now alone.
    RC Triple(uint64 oldpos, uint64 lenf, uint64 extra)
    {
        RC rc = RC_SUCCESS;
        uint64 skip = 0;
        // Entries only move forward in the reference, so bytes jumped over are recorded as
        // deleted.
        if (oldpos >= referenceDone)
            rc = emitter_.Difference(oldpos - referenceDone, 0);
        else
        {
            // The match goes back over reference bytes already used.
            skip = std::min(referenceDone - oldpos, lenf);
            // With 100 reference bytes done, a match of 30 bytes at 90 records 10 candidate bytes
            // as inserted and compares only the other 20.
            rc = emitter_.Difference(0, skip);
        }
        const uint8 *a = old_ + oldpos, *b = now_ + candidateDone;
        for (uint64 i = skip; i < lenf && rc == RC_SUCCESS;)
        {
            const uint64 same = DiffFirstMismatch(a + i, b + i, lenf - i);
            rc = emitter_.Equal(same);
            i += same;
            if (i < lenf && rc == RC_SUCCESS)
            {
                const uint64 different = DiffFirstMatch(a + i, b + i, lenf - i);
                rc = emitter_.Difference(different, different);
                i += different;
            }
        }
        if (rc == RC_SUCCESS)
            rc = emitter_.Difference(0, extra);
        // A match lying wholly in used bytes must not move this position back, or Finish would
        // count reference bytes twice.
        referenceDone = std::max(referenceDone, oldpos + lenf);
        candidateDone += lenf + extra;
        return rc;
    }
    RC Finish(uint64 R, uint64 C)
    {
        RC rc = emitter_.Difference(R - referenceDone, C - candidateDone);
        if (rc == RC_SUCCESS)
            rc = emitter_.Finish();
        return rc;
    }

  private:
    DiffEmitter emitter_;
    const uint8 *old_;
    const uint8 *now_;
};

// The scan of bsdiff 4 over the candidate.
RC Scan(const int64 *I, const uint8 *old, int64 oldsize, const uint8 *now, int64 nowsize, Recorder &recorder,
        Poller &poller)
{
    // The stretch accepted last starts at lastscan in the candidate and lastpos in the reference,
    // and lastoffset is their distance. It is recorded only when the next one is found, since its
    // end depends on that one. lastscan equals the recorder's candidateDone after each triple.
    int64 scan = 0, len = 0, pos = 0;
    int64 lastscan = 0, lastpos = 0, lastoffset = 0;
    while (scan < nowsize)
    {
        int64 oldscore = 0;
        int64 scsc;
        for (scsc = scan += len; scan < nowsize; scan++)
        {
            poller.candidatePercent = 100.0 * (double)scan / (double)nowsize;
            // Each position counts as 64 units, so the callback comes every 16384 positions. A
            // stop is no error here; the caller reads it from the poller.
            if (poller.Tick(64))
                return RC_SUCCESS;
            len = Search(I, old, oldsize, now + scan, nowsize - scan, 0, oldsize, &pos);
            // oldscore counts the bytes from scan up to scsc that also agree when the previous
            // alignment is simply continued.
            for (; scsc < scan + len; scsc++)
                if (scsc + lastoffset < oldsize && old[scsc + lastoffset] == now[scsc])
                    oldscore++;
            // Stops either where the match is no better than the previous alignment, which is then
            // stepped over without a triple, or where it beats that alignment by more than 8
            // bytes.
            if ((len == oldscore && len != 0) || len > oldscore + 8)
                break;
            // The byte at scan leaves the counted range as scan moves on.
            if (scan + lastoffset < oldsize && old[scan + lastoffset] == now[scan])
                oldscore--;
        }
        if (len != oldscore || scan == nowsize)
        {
            // Extends the previous stretch forward to the length with the largest surplus of
            // agreeing over differing bytes. For agree, agree, differ, agree, agree the surplus
            // runs 1, 2, 1, 2, 3, so all 5 are taken.
            int64 s = 0, Sf = 0, lenf = 0;
            for (int64 i = 0; lastscan + i < scan && lastpos + i < oldsize;)
            {
                if (old[lastpos + i] == now[lastscan + i])
                    s++;
                i++;
                if (s * 2 - i > Sf * 2 - lenf)
                {
                    Sf = s;
                    lenf = i;
                }
            }
            int64 lenb = 0;
            // Extends the new match backward by the same measure. At the end of the candidate
            // there is no new match to extend.
            if (scan < nowsize)
            {
                int64 Sb = 0;
                s = 0;
                for (int64 i = 1; scan >= lastscan + i && pos >= i; i++)
                {
                    if (old[pos - i] == now[scan - i])
                        s++;
                    if (s * 2 - i > Sb * 2 - lenb)
                    {
                        Sb = s;
                        lenb = i;
                    }
                }
            }
            // Both extensions claim the same candidate bytes; the cut goes where the most of them
            // agree with their side. With an overlap of 5 and lens 2, lenf loses 3 and lenb loses
            // 2.
            if (lastscan + lenf > scan - lenb)
            {
                const int64 overlap = (lastscan + lenf) - (scan - lenb);
                int64 Ss = 0, lens = 0;
                s = 0;
                for (int64 i = 0; i < overlap; i++)
                {
                    if (now[lastscan + lenf - overlap + i] == old[lastpos + lenf - overlap + i])
                        s++;
                    if (now[scan - lenb + i] == old[pos - lenb + i])
                        s--;
                    if (s > Ss)
                    {
                        Ss = s;
                        lens = i + 1;
                    }
                }
                lenf += lens - overlap;
                lenb -= lens;
            }
            RC rc = recorder.Triple((uint64)lastpos, (uint64)lenf, (uint64)((scan - lenb) - (lastscan + lenf)));
            if (rc != RC_SUCCESS)
                RC_FAIL(rc);
            lastscan = scan - lenb;
            lastpos = pos - lenb;
            lastoffset = pos - scan;
        }
    }
    return RC_SUCCESS;
}

}  // namespace

RC DiffBsRun(HDIFF diff, HBYTEARRAY reference, HBYTEARRAY candidate, FNDIFFPROGRESS progress, void *userData)
{
    if (!diff || !reference || !candidate)
        RC_FAIL(RC_INVALID_PARAMETER);
    DiffViews views;
    RC rc = views.Open(reference, candidate);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    const uint64 R = views.R, C = views.C;
    if (C == 0)
    {
        // Nothing to scan, no triple; the reference alone is deleted.
        if (R > 0)
        {
            rc = DiffAppendDifferenceEntry(diff, 8 * R, 0);
            if (rc != RC_SUCCESS)
                RC_FAIL(rc);
        }
        return RC_SUCCESS;
    }
    const uint64 limit = DIFF_BS_MAX_MEMORY;
    // The first two tests keep the sum in the third from overflowing.
    if (R > limit / 32 || C > limit / 2 || 16 * (R + 1) + R + C > limit)
    {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Inputs of %llu and %llu bytes need more than %llu bytes of memory",
                   (unsigned long long)R, (unsigned long long)C, (unsigned long long)limit);
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    // An empty reference still needs a valid pointer, as the search does arithmetic on it.
    static const uint8 NOTHING = 0;
    const uint8 *old = &NOTHING, *now = NULL;
    const BYTEARRAYRANGE candidateRange = {0, C}, referenceRange = {0, R};
    rc = ByteViewAccess(views.candidate, &candidateRange, &now);
    if (rc == RC_SUCCESS && R > 0)
        rc = ByteViewAccess(views.reference, &referenceRange, &old);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    // One element more than R, for the empty suffix.
    int64 *I = (int64 *)MemoryAlloc((size_t)(R + 1) * sizeof(int64));
    int64 *V = (int64 *)MemoryAlloc((size_t)(R + 1) * sizeof(int64));
    if (!I || !V)
    {
        MemoryFree(I);
        MemoryFree(V);
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    Poller poller(progress, userData);
    SuffixSort(I, V, poller).Sort(old, (int64)R);
    MemoryFree(V);
    Recorder recorder(diff, old, now);
    rc = RC_SUCCESS;
    if (!poller.Stopped())
    {
        poller.referencePercent = 100.0;
        rc = Scan(I, old, (int64)R, now, (int64)C, recorder, poller);
    }
    MemoryFree(I);
    if (rc == RC_SUCCESS && poller.failure != RC_SUCCESS)
        rc = poller.failure;
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    // Complete, or cancelled with the unexamined rest as one difference.
    rc = recorder.Finish(R, C);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return poller.cancel ? RC_CANCELED : RC_SUCCESS;
}
