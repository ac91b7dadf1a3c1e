#include "fixedvaluelookup.h"

#include <math.h>

#include <algorithm>
#include <new>
#include <vector>

static const char TRACE_MODULE[] = "Ostravel-It/c/fixedvaluelookup";

namespace {

// The first fixed value of a key, and the first named one (-1: none).
template <typename Key> struct Entry {
    Key key;
    int32 first;
    int32 named;
};

// Fixed values by key, ascending, one entry per key. Keys compare with <
// and ==, as ValueMatches compares the numbers: -0.0 equals 0.0.
template <typename Key> class Table
{
public:
    void Add(Key key, int32 index, bool named) { entries_.push_back({key, index, named ? index : -1}); }
    // Sorts and folds the entries of equal keys into the first of them.
    void Seal()
    {
        std::sort(entries_.begin(), entries_.end(), [](const Entry<Key> &a, const Entry<Key> &b) {
            return a.key < b.key || (!(b.key < a.key) && a.first < b.first);
        });
        size_t kept = 0;
        for (size_t i = 0; i < entries_.size(); i++) {
            if (kept > 0 && entries_[kept - 1].key == entries_[i].key) {
                Entry<Key> &folded = entries_[kept - 1];
                if (folded.named < 0) folded.named = entries_[i].named;  // indices ascend within a key
                continue;
            }
            entries_[kept++] = entries_[i];
        }
        entries_.resize(kept);
        entries_.shrink_to_fit();
    }
    void Find(Key key, int32 *first, int32 *named) const
    {
        auto found = std::lower_bound(entries_.begin(), entries_.end(), key,
                                      [](const Entry<Key> &entry, Key wanted) { return entry.key < wanted; });
        if (found == entries_.end() || !(found->key == key)) return;
        Earliest(first, found->first);
        Earliest(named, found->named);
    }
    static void Earliest(int32 *held, int32 index)
    {
        if (index >= 0 && (*held < 0 || index < *held)) *held = index;
    }

private:
    std::vector<Entry<Key>> entries_;
};

// Float data are held against a number as their width holds it (see
// ValueMatches): each width class has a table of its own, made when first
// asked for. Widths of 4 to 7 bytes hold a number alike.
const int WIDTH_CLASSES = 4;
const uint32 CLASS_BYTES[WIDTH_CLASSES] = {0, 2, 3, 4};

int WidthClass(uint32 bits)
{
    const uint32 bytes = (bits + 7) / 8;
    if (bytes < 2 || bytes >= 8) return 0;
    return bytes >= 4 ? 3 : (int)bytes - 1;
}

bool IsNumber(VALUE_TYPE type)
{
    return type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED || type == VALUE_NUMBER_FLOAT;
}

}  // namespace

struct _FIXED_VALUE_LOOKUP {
    std::vector<HVALUE> values;  // one reference each; null entries kept in place
    std::vector<bool> named;
    VALUE_TYPE integers = VALUE_NONE;
    Table<uint64> integerBits;    // integer fixed values by their 64 bits: integer data
    Table<double> floatNumbers;   // float fixed values but NaN by their number: integer data
    int32 nanFirst = -1, nanNamed = -1;  // NaN float fixed values: NaN data
    Table<double> byWidth[WIDTH_CLASSES];  // every number but NaN as a float of the class holds it
    bool widthMade[WIDTH_CLASSES] = {};
};

static RC MakeWidthTable(HFIXEDVALUELOOKUP lookup, int widthClass)
{
    Table<double> &table = lookup->byWidth[widthClass];
    table = Table<double>();
    for (size_t i = 0; i < lookup->values.size(); i++) {
        HVALUE fixed = lookup->values[i];
        VALUE_TYPE type = VALUE_NONE;
        if (!fixed || ValueQueryType(fixed, &type) != RC_SUCCESS || !IsNumber(type)) continue;
        double key = 0;
        RC rc = ValueQueryMatchNumber(fixed, lookup->integers, CLASS_BYTES[widthClass], &key);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        if (!isnan(key)) table.Add(key, (int32)i, lookup->named[i]);
    }
    table.Seal();
    lookup->widthMade[widthClass] = true;
    return RC_SUCCESS;
}

static RC Fill(HFIXEDVALUELOOKUP lookup, const HVALUE *values, int32 count)
{
    lookup->values.reserve((size_t)count);
    lookup->named.reserve((size_t)count);
    RC rc = RC_SUCCESS;
    for (int32 i = 0; i < count; i++) {
        HVALUE held = nullptr;
        if (values[i]) {
            rc = ValueCreateReference(&held, values[i]);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
        lookup->values.push_back(held);
        HSTRING name = nullptr;
        lookup->named.push_back(held && ValueQueryName(held, &name) == RC_SUCCESS && name);
        VALUE_TYPE type = VALUE_NONE;
        if (!held || ValueQueryType(held, &type) != RC_SUCCESS) continue;
        if (type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED) {
            uint64 bits = 0;
            rc = ValueQueryNumberUnsigned(held, &bits);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            lookup->integerBits.Add(bits, i, lookup->named[i]);
        } else if (type == VALUE_NUMBER_FLOAT) {
            double number = 0;
            rc = ValueQueryNumberFloat(held, &number);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            if (isnan(number)) {
                Table<double>::Earliest(&lookup->nanFirst, i);
                if (lookup->named[i]) Table<double>::Earliest(&lookup->nanNamed, i);
            } else {
                lookup->floatNumbers.Add(number, i, lookup->named[i]);
            }
        }
    }
    lookup->integerBits.Seal();
    lookup->floatNumbers.Seal();
    return RC_SUCCESS;
}

RC FixedValueLookupCreate(HFIXEDVALUELOOKUP *out, const HVALUE *values, int32 count, VALUE_TYPE integers)
{
    if (!out || count < 0 || (count > 0 && !values)) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    HFIXEDVALUELOOKUP lookup = new (std::nothrow) _FIXED_VALUE_LOOKUP;
    if (!lookup) RC_FAIL(RC_OUT_OF_MEMORY);
    lookup->integers = integers;
    RC rc = RC_SUCCESS;
    try {
        rc = Fill(lookup, values, count);
    } catch (const std::bad_alloc &) {
        rc = RC_OUT_OF_MEMORY;
        REPORT_RC(rc);
    }
    if (rc != RC_SUCCESS) {
        if (FixedValueLookupDestroy(lookup) != RC_SUCCESS) REPORT_DESTROY("lookup", "FixedValueLookupDestroy");
        return rc;
    }
    *out = lookup;
    return RC_SUCCESS;
}

RC FixedValueLookupDestroy(HFIXEDVALUELOOKUP lookup)
{
    if (!lookup) RC_FAIL(RC_INVALID_PARAMETER);
    for (HVALUE held : lookup->values)
        if (held && ValueDestroy(held) != RC_SUCCESS) REPORT_DESTROY("fixed value", "ValueDestroy");
    delete lookup;
    return RC_SUCCESS;
}

RC FixedValueLookupQueryCount(HFIXEDVALUELOOKUP lookup, int32 *out)
{
    if (!lookup || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = (int32)lookup->values.size();
    return RC_SUCCESS;
}

RC FixedValueLookupQueryIntegerType(HFIXEDVALUELOOKUP lookup, VALUE_TYPE *out)
{
    if (!lookup || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = lookup->integers;
    return RC_SUCCESS;
}

RC FixedValueLookupFind(HFIXEDVALUELOOKUP lookup, HVALUE data, int32 *first, int32 *named)
{
    if (!lookup || !data) RC_FAIL(RC_INVALID_PARAMETER);
    int32 firstIndex = -1, namedIndex = -1;
    VALUE_TYPE type = VALUE_NONE;
    RC rc = ValueQueryType(data, &type);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED) {
        // Integers match integers of the same 64 bits and floats of the same number.
        uint64 bits = 0;
        double number = 0;
        rc = ValueQueryNumberUnsigned(data, &bits);
        if (rc == RC_SUCCESS) rc = ValueQueryMatchNumber(data, VALUE_NONE, 0, &number);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        lookup->integerBits.Find(bits, &firstIndex, &namedIndex);
        lookup->floatNumbers.Find(number, &firstIndex, &namedIndex);
    } else if (type == VALUE_NUMBER_FLOAT) {
        double number = 0;
        uint32 bits = 0;
        rc = ValueQueryNumberFloat(data, &number);
        if (rc == RC_SUCCESS) rc = ValueQueryNumberBitLength(data, &bits);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        if (isnan(number)) {
            firstIndex = lookup->nanFirst;
            namedIndex = lookup->nanNamed;
        } else {
            const int widthClass = WidthClass(bits);
            if (!lookup->widthMade[widthClass]) {
                try {
                    rc = MakeWidthTable(lookup, widthClass);
                } catch (const std::bad_alloc &) {
                    rc = RC_OUT_OF_MEMORY;
                }
                if (rc != RC_SUCCESS) RC_FAIL(rc);
            }
            lookup->byWidth[widthClass].Find(number, &firstIndex, &namedIndex);
        }
    } else {
        // Other values match as ValueMatches has them, in order.
        for (size_t i = 0; i < lookup->values.size() && namedIndex < 0; i++) {
            HVALUE fixed = lookup->values[i];
            if (!fixed || !ValueMatches(fixed, VALUE_MATCH_FIXED, lookup->integers, data)) continue;
            if (firstIndex < 0) firstIndex = (int32)i;
            if (lookup->named[i]) namedIndex = (int32)i;
        }
    }
    if (first) *first = firstIndex;
    if (named) *named = namedIndex;
    return RC_SUCCESS;
}
