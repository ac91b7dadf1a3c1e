// Advanced comparison: block-wise re-alignment by chains of matching pairs.
#include "kodiffadvanced.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "kodiffint.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/kodiffadvanced";

namespace {

const int32 BLOCK_REFERENCE = 1024;
const int32 BLOCK_CANDIDATE = 2048;
const size_t ACTIVE_HEADS = 30;
const int32 NO_NODE = -1;
const int32 UNBOUNDED = 2147483647;
// Agreeing bytes in a row that show a chain is on the real alignment.
const int32 SETTLED_RUN = 4;
// Agreeing bytes that mark a place where both sides share a stretch again.
const uint64 SYNC_LENGTH = 32;
// How far the search for a shared stretch looks on each side; beyond the
// longest edit a block's chains can bridge, and bounded so that the search
// costs a few milliseconds at most.
const uint64 SYNC_REACH = 256 * 1024;
// Squares up to this side are searched pair by pair, larger ones by hashing.
const uint64 SYNC_DIRECT = 64;
// The first square searched.
const uint64 SYNC_FIRST = 16;

// A matching pair (A[r] = B[c]) and the chain it ends. Nodes live in the
// block's pool until the next block; a chain refers to its predecessors by
// index, and a placed node is never changed again.
//
// Along a chain c falls strictly from node to predecessor; jump points to a
// farther predecessor (skew-binary jumps, the chain's root points to itself)
// so that the first predecessor below a candidate offset is found in
// logarithmic steps instead of a walk along the whole chain.
struct Node
{
    int32 r;
    int32 c;
    int32 score;
    int32 len;
    int32 previous;
    int32 jump;
};

struct Window
{
    uint64 start = 0;
    uint64 length = 0;
    const uint8 *data = nullptr;

    uint64 End() const { return start + length; }
    bool Holds(uint64 position, uint64 count) const
    {
        return length > 0 && position >= start && position + count <= End();
    }
    RC Map(HBYTEVIEW view, uint64 position, uint64 total)
    {
        const BYTEARRAYRANGE range = {position, std::min(DIFF_WINDOW_SIZE, total - position)};
        length = 0;
        RC rc = ByteViewAccess(view, &range, &data);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        start = position;
        length = range.length;
        return RC_SUCCESS;
    }
};

class Chains
{
  public:
    // Builds the chains of A against B; false when none exists, else the best head.
    bool Build(const uint8 *A, int32 nR, const uint8 *B, int32 nC, Node &best)
    {
        for (std::vector<int32> &list : positions_)
            list.clear();
        for (int32 c = 0; c < nC; c++)
            positions_[B[c]].push_back(c);
        int32 seen[256] = {0};
        active_.clear();
        nodes_.clear();
        for (int32 r = 0; r < nR; r++)
        {
            const uint8 v = A[r];
            const std::vector<int32> &list = positions_[v];
            const int32 k0 = std::max(seen[v] - 8, 0);
            seen[v]++;
            int32 minNext = 0;  // the first q always qualifies
            for (size_t k = (size_t)k0; k < list.size(); k++)
            {
                const int32 q = list[k];
                if (q < minNext)
                    continue;
                const int32 n = (int32)nodes_.size();
                nodes_.push_back({r, q, 1, 1, NO_NODE, n});
                if (active_.empty())
                {
                    active_.push_back(n);
                    break;
                }
                if (!Offer(n, r, q, minNext))
                    break;
            }
        }
        if (active_.empty())
            return false;
        best = nodes_[(size_t)active_[Best()]];
        return true;
    }

    const Node &At(int32 index) const { return nodes_[(size_t)index]; }

    // Where the walk goes on after a chain: the last node that ends a run
    // of SETTLED_RUN agreeing bytes (each node's predecessor its diagonal
    // neighbour). Past the real alignment, in a stretch that differs up to
    // the block's end, a chain picks up lone matches anywhere in the wide
    // candidate block; going on from them would move the walk off the
    // alignment. A chain without such a run is taken as it is.
    Node Settled(const Node &head) const
    {
        Node top = head, cur = head;
        int32 run = 1;
        while (cur.previous != NO_NODE)
        {
            const Node &P = nodes_[(size_t)cur.previous];
            if (cur.r == P.r + 1 && cur.c == P.c + 1)
            {
                if (++run >= SETTLED_RUN)
                    return top;
            }
            else
            {
                top = P;
                run = 1;
            }
            cur = P;
        }
        return head;
    }

  private:
    enum Placement { NONE, REPLACE, APPEND };

    // The shorter chain, among equal lengths the lower score.
    static bool Weaker(const Node &a, const Node &b)
    {
        return a.len < b.len || (a.len == b.len && a.score < b.score);
    }

    // The index of the best head: the longest chain, among equal lengths the
    // highest score, among full ties the first (the list is not empty).
    size_t Best() const
    {
        size_t best = 0;
        for (size_t i = 1; i < active_.size(); i++)
        {
            const Node &h = nodes_[(size_t)active_[best]], &e = nodes_[(size_t)active_[i]];
            if (e.len > h.len || (e.len == h.len && e.score > h.score))
                best = i;
        }
        return best;
    }

    // Whether N should take X (or no predecessor) as its predecessor.
    bool Better(const Node &N, int32 x, bool tie) const
    {
        if (x == NO_NODE)
            return N.len < 2;
        const Node &X = nodes_[(size_t)x];
        if (X.r == N.r || X.c == N.c)
            return false;
        if (X.len >= N.len)
            return true;
        if (X.len + 1 < N.len)
            return false;
        const int32 d = X.score + (N.c == X.c + 1 ? 1 : 0) + (N.r == X.r + 1 ? 1 : 0);
        return d > N.score || (d == N.score && tie);
    }

    void Link(Node &N, int32 p) const
    {
        const Node &P = nodes_[(size_t)p];
        N.len = P.len + 1;
        N.score = P.score + (N.r == P.r + 1 ? 1 : 0) + (N.c == P.c + 1 ? 1 : 0);
        N.previous = p;
        const Node &J = nodes_[(size_t)P.jump];
        const Node &JJ = nodes_[(size_t)J.jump];
        N.jump = P.len - J.len == J.len - JJ.len ? J.jump : p;
    }

    // The first node from x on towards the chain's root whose c is below q.
    int32 FirstBelow(int32 x, int32 q) const
    {
        while (x != NO_NODE && nodes_[(size_t)x].c >= q)
        {
            const int32 jump = nodes_[(size_t)x].jump;
            // Every node between x and its jump target lies at or above the target's c.
            x = jump != x && nodes_[(size_t)jump].c >= q ? jump : nodes_[(size_t)x].previous;
        }
        return x;
    }

    // Scans the active list for node n = (r, q) and places it; answers
    // whether later candidate positions of the byte are worth trying.
    bool Offer(int32 n, int32 r, int32 q, int32 &minNext)
    {
        minNext = UNBOUNDED;
        Placement placement = NONE;
        size_t place = 0;
        bool more = false;
        for (size_t i = active_.size(); i-- > 0;)
        {
            const Node E = nodes_[(size_t)active_[i]];
            if (E.r == r)
                continue;
            minNext = std::min(minNext, E.c + 1);
            Node &N = nodes_[(size_t)n];
            if (q > E.c && Better(N, active_[i], false))
            {
                Link(N, active_[i]);
                placement = REPLACE;
                place = i;
            }
            if (q <= E.c)
            {
                const int32 x = FirstBelow(E.previous, q);  // E's predecessor when q = E.c
                if (Better(N, x, true))
                {
                    if (x != NO_NODE)
                        Link(N, x);
                    placement = APPEND;
                }
                more = true;
            }
        }
        // The head that leaves is chosen on the list as it was during the scan.
        const int32 evict = active_.size() + (placement == APPEND ? 1 : 0) > ACTIVE_HEADS ? Leaving(r) : -1;
        if (placement == REPLACE)
            active_[place] = n;
        else if (placement == APPEND)
            active_.push_back(n);
        else
            nodes_.pop_back();  // nothing refers to it
        if (evict >= 0)
            active_.erase(active_.begin() + evict);
        return more;
    }

    // The index of the head to leave the list when a node for reference
    // offset r makes it too long, or -1 for none. Scanning from the last
    // head to the first, the candidate is the head farthest from the block's
    // main diagonal among heads of falling length and score. Neither the
    // best chain so far nor a head already placed for r (it has had no chance
    // to grow yet) may leave; without a candidate the weakest head leaves, so
    // that the list stays bounded.
    int32 Leaving(int32 r) const
    {
        int32 evict = -1, weakest = -1;
        int32 maxDist = 0, boundLen = UNBOUNDED, boundScore = UNBOUNDED;
        const size_t best = Best();
        for (size_t i = active_.size(); i-- > 0;)
        {
            const Node &E = nodes_[(size_t)active_[i]];
            if (i == best || E.r == r)
                continue;
            const int32 distance = E.r > E.c ? E.r - E.c : E.c - E.r;
            if (E.len <= boundLen && E.score <= boundScore && distance > maxDist)
            {
                evict = (int32)i;
                maxDist = distance;
                boundLen = E.len;
                boundScore = E.score;
            }
            if (weakest < 0 || Weaker(E, nodes_[(size_t)active_[(size_t)weakest]]))
                weakest = (int32)i;
        }
        return evict >= 0 ? evict : weakest;
    }

    std::vector<int32> positions_[256];
    std::vector<int32> active_;
    std::vector<Node> nodes_;
};

// A place to go on from after a disagreement: dr reference and dc candidate
// bytes on. Places rank by the unmatched bytes they cost at least (those
// they leave unmatched, plus the difference of the two rests' lengths
// that is left to make up later), then by how far they lie from the
// diagonal that makes up that difference (so that a changed byte in a
// stretch of equal bytes is a change, not an insertion and a deletion
// far apart), then by the bytes they leave unmatched.
struct Place
{
    uint64 dr = 0;
    uint64 dc = 0;
    uint64 unmatched = 0;
    uint64 offDiagonal = 0;
    uint64 total = 0;

    // imbalance: the candidate's rest minus the reference's rest.
    static Place At(uint64 dr, uint64 dc, uint64 unmatched, int64 imbalance)
    {
        const int64 off = imbalance - ((int64)dc - (int64)dr);
        Place place;
        place.dr = dr;
        place.dc = dc;
        place.unmatched = unmatched;
        place.offDiagonal = (uint64)(off < 0 ? -off : off);
        place.total = unmatched + place.offDiagonal;
        return place;
    }
    bool Before(const Place &other) const
    {
        if (total != other.total)
            return total < other.total;
        if (offDiagonal != other.offDiagonal)
            return offDiagonal < other.offDiagonal;
        return unmatched < other.unmatched;
    }
};

// Looks for the next stretch of SYNC_LENGTH bytes that both sides share:
// the best place (dr, dc) in a rectangle of offsets from the disagreement.
class Resync
{
  public:
    // a and b hold na and nb bytes from the disagreement on; false when no
    // place with dr below rows and dc below columns starts a shared stretch.
    bool Search(const uint8 *a, uint64 na, const uint8 *b, uint64 nb, uint64 rows, uint64 columns, int64 imbalance,
                Place &best)
    {
        rows = na >= SYNC_LENGTH ? std::min(rows, na - SYNC_LENGTH + 1) : 0;
        columns = nb >= SYNC_LENGTH ? std::min(columns, nb - SYNC_LENGTH + 1) : 0;
        if (rows <= columns || columns > SYNC_DIRECT)
            return Scan(a, b, rows, columns, imbalance, best);
        // A long, narrow strip: the few columns are hashed and the rows
        // scanned, the sides swapped (a place's rank does not change).
        Place swapped;
        if (!Scan(b, a, columns, rows, -imbalance, swapped))
            return false;
        best = Place::At(swapped.dc, swapped.dr, swapped.unmatched, imbalance);
        return true;
    }

  private:
    // The search with the rows of a hashed and the columns of b scanned.
    bool Scan(const uint8 *a, const uint8 *b, uint64 rows, uint64 columns, int64 imbalance, Place &best)
    {
        bool found = false;
        auto consider = [&](uint64 dr, uint64 dc) {
            if (memcmp(a + dr, b + dc, SYNC_LENGTH) != 0)
                return;
            const Place place = Place::At(dr, dc, dr + dc, imbalance);
            if (!found || place.Before(best))
                best = place;
            found = true;
        };
        if (rows == 0 || columns == 0)
            return false;
        if (rows <= SYNC_DIRECT && columns <= SYNC_DIRECT)
        {
            for (uint64 dc = 0; dc < columns; dc++)
                for (uint64 dr = 0; dr < rows; dr++)
                    if (a[dr] == b[dc])
                        consider(dr, dc);
            return found;
        }
        // The rows' hashes, grouped by their top bits (a counting sort that
        // keeps rows in order) and sorted within each group, so that a
        // column's hash finds its rows in a group of a few entries.
        int bits = 8;
        while (bits < 18 && ((uint64)1 << bits) < rows)
            bits++;
        const int shift = 64 - bits;
        rowHashes_.resize(rows);
        groups_.assign(((size_t)1 << bits) + 1, 0);
        uint64 hash = Start(a);
        for (uint64 dr = 0;; dr++)
        {
            rowHashes_[dr] = hash;
            groups_[(hash >> shift) + 1]++;
            if (dr + 1 == rows)
                break;
            hash = Roll(hash, a[dr], a[dr + SYNC_LENGTH]);
        }
        for (size_t g = 1; g < groups_.size(); g++)
            groups_[g] += groups_[g - 1];
        starts_.resize(rows);
        fill_.assign(groups_.begin(), groups_.end() - 1);
        for (uint64 dr = 0; dr < rows; dr++)
            starts_[fill_[rowHashes_[dr] >> shift]++] = {rowHashes_[dr], (uint32)dr};
        for (size_t g = 0; g + 1 < groups_.size(); g++)
        {
            const auto from = starts_.begin() + groups_[g], to = starts_.begin() + groups_[g + 1];
            if (to - from > 1 && !std::is_sorted(from, to))  // one hash in the group: rows are in order
                std::sort(from, to);
        }
        hash = Start(b);
        for (uint64 dc = 0;; dc++)
        {
            // Every place in this column and those after it costs at least 2 dc - imbalance.
            if (found && 2 * (int64)dc - imbalance > (int64)best.total)
                break;
            // For this column the best row is the last one up to the diagonal
            // dc - imbalance (all cost alike, the nearest lies closest) or
            // the first one past it (cost grows with the row).
            const int64 diagonal = (int64)dc - imbalance;
            const uint32 bound = diagonal < 0 ? 0 : diagonal >= (int64)rows ? (uint32)rows : (uint32)diagonal + 1;
            const auto group = starts_.begin() + groups_[hash >> shift];
            const auto groupEnd = starts_.begin() + groups_[(hash >> shift) + 1];
            const auto first = std::lower_bound(group, groupEnd, std::make_pair(hash, (uint32)0));
            const auto past = std::lower_bound(first, groupEnd, std::make_pair(hash, bound));
            if (past != groupEnd && past->first == hash)
                consider(past->second, dc);
            if (past != first)
                consider((past - 1)->second, dc);
            if (dc + 1 == columns)
                break;
            hash = Roll(hash, b[dc], b[dc + SYNC_LENGTH]);
        }
        return found;
    }

    static const uint64 FACTOR = 0x100000001b3ull;

    static uint64 Start(const uint8 *bytes)
    {
        uint64 hash = 0;
        for (uint64 i = 0; i < SYNC_LENGTH; i++)
            hash = hash * FACTOR + bytes[i];
        return hash;
    }
    // The hash of the stretch one byte on: out leaves, in enters.
    static uint64 Roll(uint64 hash, uint8 out, uint8 in)
    {
        static const uint64 leaving = Power();
        return (hash - out * leaving) * FACTOR + in;
    }
    static uint64 Power()
    {
        uint64 power = 1;
        for (uint64 i = 1; i < SYNC_LENGTH; i++)
            power *= FACTOR;
        return power;
    }

    std::vector<std::pair<uint64, uint32>> starts_;  // (hash, row), by group, then hash and row
    std::vector<uint64> rowHashes_;
    std::vector<uint32> groups_;  // where each group starts in starts_, and the end
    std::vector<uint32> fill_;
};

class Walker
{
  public:
    Walker(HDIFF diff, DiffViews &views, FNDIFFPROGRESS progress, void *userData)
        : diff_(diff), views_(views), progress_(progress), userData_(userData)
    {
    }

    bool cancel = false;

    RC Run()
    {
        const uint64 R = views_.R, C = views_.C;
        uint64 rp = 0, cp = 0, run = 0;
        RC rc;
        while (rp < R && cp < C)
        {
            if (!reference_.Holds(rp, 1))
            {
                rc = MapAndReport(reference_, views_.reference, rp, R, rp, cp);
                if (rc != RC_SUCCESS)
                    RC_FAIL(rc);
                if (Canceled())
                    break;
            }
            if (!candidate_.Holds(cp, 1))
            {
                rc = MapAndReport(candidate_, views_.candidate, cp, C, rp, cp);
                if (rc != RC_SUCCESS)
                    RC_FAIL(rc);
                if (Canceled())
                    break;
            }
            const uint64 span = std::min(reference_.End() - rp, candidate_.End() - cp);
            const uint64 same = DiffFirstMismatch(reference_.data + (rp - reference_.start),
                                                  candidate_.data + (cp - candidate_.start), span);
            if (same > 0)
            {
                run += same;
                rp += same;
                cp += same;
                continue;
            }
            if (run > 0)
            {
                rc = DiffAppendEqualEntry(diff_, 8 * run);
                if (rc != RC_SUCCESS)
                    RC_FAIL(rc);
                run = 0;
            }
            uint32 index = 0;
            rc = DiffQueryEntryCount(diff_, &index);
            if (rc != RC_SUCCESS)
                RC_FAIL(rc);
            // The block and the search for a shared stretch must lie in one
            // window of each side; a window that already holds them is as
            // good as a fresh one.
            const int32 nR = (int32)std::min<uint64>(BLOCK_REFERENCE, R - rp);
            const int32 nC = (int32)std::min<uint64>(BLOCK_CANDIDATE, C - cp);
            const uint64 reachR = std::min(SYNC_REACH + SYNC_LENGTH, R - rp);
            const uint64 reachC = std::min(SYNC_REACH + SYNC_LENGTH, C - cp);
            if (!reference_.Holds(rp, reachR))
            {
                rc = reference_.Map(views_.reference, rp, R);
                if (rc != RC_SUCCESS)
                    RC_FAIL(rc);
            }
            if (!candidate_.Holds(cp, reachC))
            {
                rc = candidate_.Map(views_.candidate, cp, C);
                if (rc != RC_SUCCESS)
                    RC_FAIL(rc);
            }
            rc = Report(rp, cp);
            if (rc != RC_SUCCESS)
                RC_FAIL(rc);
            // Read at every block, not only when a report was due: the flag
            // may be set from another thread.
            if (Canceled())
                break;
            const uint8 *A = reference_.data + (rp - reference_.start);
            const uint8 *B = candidate_.data + (cp - candidate_.start);
            // The difference of the two rests' lengths, which later edits
            // have to make up; one larger than any edit the search can find
            // (a tail appended to one side) says nothing about this place.
            int64 imbalance = (int64)(C - cp) - (int64)(R - rp);
            if (imbalance > (int64)SYNC_REACH || imbalance < -(int64)SYNC_REACH)
                imbalance = 0;
            Place sync;
            bool synced = false;
            uint64 side = SYNC_FIRST;
            // The nearest stretch both sides share again, looked for in
            // growing squares until one lies inside the square. After a plain
            // edit it needs no chains. The chains cannot bridge an edit longer
            // than their block, miss deletions of a byte value that repeats,
            // and in a stretch of repeating bytes may follow a diagonal a few
            // bytes off.
            //
            // A place past an insertion or deletion longer than the square
            // lies in the strip that the difference of the two rests points
            // to: the places ranking no worse than total have 2 dr +
            // imbalance and 2 dc - imbalance at most total.
            const auto searchStrip = [&](int64 total, Place &place) {
                return resync_.Search(A, reachR, B, reachC, (uint64)std::max<int64>((total - imbalance) / 2 + 1, 0),
                                      (uint64)std::max<int64>((total + imbalance) / 2 + 1, 0), imbalance, place);
            };
            const int64 lean = std::abs(imbalance);
            for (;; side = std::min(4 * side, SYNC_REACH))
            {
                synced = resync_.Search(A, reachR, B, reachC, side, side, imbalance, sync);
                if (!synced && lean > (int64)side && searchStrip(lean + (int64)side, sync))
                {
                    synced = true;
                    break;
                }
                if ((synced && sync.unmatched <= side) || side >= SYNC_REACH)
                    break;
            }
            // The nearest place may be a stretch of similar bytes before the
            // end of a long edit: the strip of places that could still rank
            // before it is searched too. Only after an edit that is not
            // plain: a plain one is already the cheapest alignment there.
            Place far;
            if (synced && !Plain(A, B, sync) && (int64)sync.total > 2 * (int64)side - lean &&
                searchStrip((int64)sync.total, far) && far.Before(sync))
                sync = far;
            Node head = {}, resume = {};
            const bool chained = !(synced && Plain(A, B, sync)) && chains_.Build(A, nR, B, nC, head);
            Place chainPlace;
            bool chainHolds = false;  // both sides agree where the chain goes on
            if (chained)
            {
                resume = chains_.Settled(head);
                const uint64 matched = (uint64)resume.len - 1;  // the chain's nodes before its resume point
                chainPlace = Place::At((uint64)resume.r, (uint64)resume.c,
                                       (uint64)resume.r + (uint64)resume.c - 2 * matched, imbalance);
                const uint64 check = std::min(SYNC_LENGTH, std::min(reachR - (uint64)resume.r, reachC - (uint64)resume.c));
                chainHolds = memcmp(A + resume.r, B + resume.c, check) == 0;
            }
            if (synced && (!chained || sync.Before(chainPlace)))
            {
                rc = DiffInsertDifferenceEntry(diff_, 8 * sync.dr, 8 * sync.dc, index);
                if (rc != RC_SUCCESS)
                    RC_FAIL(rc);
                rp += sync.dr;
                cp += sync.dc;
                continue;
            }
            if (!chained || (!chainHolds && side >= SYNC_REACH))
            {
                // Nothing shared within reach, and no chain that leads to
                // agreeing bytes: both sides move on past the square
                // searched, at least a block.
                const uint64 stepR = std::min(R - rp, std::max<uint64>((uint64)nR, side));
                const uint64 stepC = std::min(C - cp, std::max<uint64>((uint64)nC, side));
                rc = DiffAppendDifferenceEntry(diff_, 8 * stepR, 8 * stepC);
                if (rc != RC_SUCCESS)
                    RC_FAIL(rc);
                rp += stepR;
                cp += stepC;
                continue;
            }
            rc = EmitBefore(resume, index);
            if (rc != RC_SUCCESS)
                RC_FAIL(rc);
            rp += (uint64)resume.r;
            cp += (uint64)resume.c;
        }
        if (run > 0)
        {
            rc = DiffAppendEqualEntry(diff_, 8 * run);
            if (rc != RC_SUCCESS)
                RC_FAIL(rc);
        }
        if (rp < R || cp < C)
        {
            rc = DiffAppendDifferenceEntry(diff_, 8 * (R - rp), 8 * (C - cp));
            if (rc != RC_SUCCESS)
                RC_FAIL(rc);
        }
        return RC_SUCCESS;
    }

  private:
    // Whether the place skips an insertion or a deletion, which no alignment
    // beats, or a change whose bytes all differ, which is taken as the
    // change it most likely is.
    static bool Plain(const uint8 *A, const uint8 *B, const Place &place)
    {
        if (place.dr == 0 || place.dc == 0)
            return true;
        return place.dr == place.dc && DiffFirstMatch(A, B, place.dr) == place.dr;
    }

    // Asked for by the progress callback, or by another thread through the
    // comparison's stop flag.
    bool Canceled()
    {
        if (!__atomic_load_n(&cancel, __ATOMIC_RELAXED) && DiffStopRequested(diff_))
            __atomic_store_n(&cancel, true, __ATOMIC_RELAXED);
        return __atomic_load_n(&cancel, __ATOMIC_RELAXED);
    }

    RC MapAndReport(Window &window, HBYTEVIEW view, uint64 position, uint64 total, uint64 rp, uint64 cp)
    {
        RC rc = window.Map(view, position, total);
        if (rc == RC_SUCCESS)
            rc = Report(rp, cp);
        return rc;
    }

    // Calls the progress callback when the whole percent of either side grew.
    RC Report(uint64 rp, uint64 cp)
    {
        if (!progress_)
            return RC_SUCCESS;
        const double referencePercent = 100.0 * (double)rp / (double)views_.R;
        const double candidatePercent = 100.0 * (double)cp / (double)views_.C;
        if ((int64)referencePercent <= (int64)lastReference_ && (int64)candidatePercent <= (int64)lastCandidate_)
            return RC_SUCCESS;
        RC rc = progress_(userData_, 0, &cancel, referencePercent, candidatePercent);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        lastReference_ = referencePercent;
        lastCandidate_ = candidatePercent;
        return RC_SUCCESS;
    }

    // Inserts the entries of the block before the head at index, each in
    // front of the ones inserted before it, so that they read in file order.
    RC EmitBefore(const Node &head, uint32 index)
    {
        RC rc;
        uint64 count = 0;
        Node cur = head;
        while (cur.previous != NO_NODE)
        {
            const Node &P = chains_.At(cur.previous);
            const int32 dr = cur.r - P.r - 1, dc = cur.c - P.c - 1;
            if (dr == 0 && dc == 0)
                count++;
            else
            {
                if (count > 0)
                {
                    rc = DiffInsertEqualEntry(diff_, 8 * count, index);
                    if (rc != RC_SUCCESS)
                        RC_FAIL(rc);
                }
                rc = DiffInsertDifferenceEntry(diff_, 8 * (uint64)dr, 8 * (uint64)dc, index);
                if (rc != RC_SUCCESS)
                    RC_FAIL(rc);
                count = 1;
            }
            cur = P;
        }
        if (count > 0)
        {
            rc = DiffInsertEqualEntry(diff_, 8 * count, index);
            if (rc != RC_SUCCESS)
                RC_FAIL(rc);
        }
        if (cur.r > 0 || cur.c > 0)
        {
            rc = DiffInsertDifferenceEntry(diff_, 8 * (uint64)cur.r, 8 * (uint64)cur.c, index);
            if (rc != RC_SUCCESS)
                RC_FAIL(rc);
        }
        return RC_SUCCESS;
    }

    HDIFF diff_;
    DiffViews &views_;
    FNDIFFPROGRESS progress_;
    void *userData_;
    Window reference_, candidate_;
    double lastReference_ = 0.0, lastCandidate_ = 0.0;
    Chains chains_;
    Resync resync_;
};

}  // namespace

RC DiffAdvancedRun(HDIFF diff, HBYTEARRAY reference, HBYTEARRAY candidate, FNDIFFPROGRESS progress, void *userData)
{
    if (!diff || !reference || !candidate)
        RC_FAIL(RC_INVALID_PARAMETER);
    DiffViews views;
    bool finished = false;
    RC rc = views.Start(reference, candidate, diff, finished);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    if (finished)
        return RC_SUCCESS;
    bool cancel = false;
    try
    {
        Walker walker(diff, views, progress, userData);
        rc = walker.Run();
        cancel = __atomic_load_n(&walker.cancel, __ATOMIC_RELAXED);
    }
    catch (const std::bad_alloc &)
    {
        rc = RC_OUT_OF_MEMORY;
    }
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return cancel ? RC_CANCELED : RC_SUCCESS;
}
