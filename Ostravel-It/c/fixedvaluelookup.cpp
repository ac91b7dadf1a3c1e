#include "fixedvaluelookup.h"

#include "element.h"

#include <math.h>

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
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

// A value that is no number matches only fixed values of its own type (see
// ValueMatches), and texts, bytes and truths only equal ones: their key is
// the type and the content, a text's in UTF-16, in which every form of a
// text compares alike. A text holding a substitute (U+FFFD, U+001A) or a
// lone surrogate has none: its forms may compare otherwise than they read.
// false when the value has no key.
bool ContentKey(HVALUE value, VALUE_TYPE type, std::string *key)
{
    key->assign(1, (char)type);
    if (type == VALUE_BINARY) {
        const uint8 *bytes = nullptr;
        uint64 length = 0;
        if (ValueQueryBinary(value, &bytes, &length) != RC_SUCCESS) return false;
        if (length) key->append((const char *)bytes, (size_t)length);
        return true;
    }
    if (type == VALUE_BOOLEAN) {
        bool truth = false;
        if (ValueQueryBoolean(value, &truth) != RC_SUCCESS) return false;
        key->push_back(truth ? '1' : '0');
        return true;
    }
    if (type != VALUE_STRING) return false;
    HSTRING text = nullptr;
    const uint16_t *units = nullptr;
    int length = 0;
    if (ValueQueryString(value, &text) != RC_SUCCESS) return false;
    if (!text) return true;  // no text: equal to another value without text only
    key->push_back('\1');
    if (StringQueryUTF16String(text, &units, &length) != RC_SUCCESS || !units || length < 0) return false;
    for (int i = 0; i < length; i++) {
        const uint16_t unit = units[i];
        if (unit == 0xFFFD || unit == 0x001A) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= length || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF && (i == 0 || units[i - 1] < 0xD800 || units[i - 1] > 0xDBFF)) {
            return false;
        }
    }
    key->append((const char *)units, (size_t)length * 2);
    return true;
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
    // Fixed values that are no numbers, by content (ContentKey), indices
    // ascending; those without a key are held against every value that is no
    // number, as ValueMatches has them.
    std::unordered_map<std::string, std::vector<int32>> byContent;
    std::vector<int32> unkeyed;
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
        if (!held) continue;
        if (ValueQueryType(held, &type) != RC_SUCCESS) {
            lookup->unkeyed.push_back(i);
            continue;
        }
        if (!IsNumber(type)) {
            std::string key;
            if (ContentKey(held, type, &key))
                lookup->byContent[key].push_back(i);
            else
                lookup->unkeyed.push_back(i);
        } else if (type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED) {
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

RC FixedValueLookupCreateOfElement(HFIXEDVALUELOOKUP *out, STRUCTURE_ELEMENT *element, int32 count,
                                   VALUE_TYPE integers)
{
    if (!out || count < 0) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    std::vector<HVALUE> values;
    try {
        values.resize((size_t)count);
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    for (int32 i = 0; i < count; i++) {
        RC rc = StructureElementQueryFixedValueByIndex(element, i, &values[(size_t)i]);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    RC rc = FixedValueLookupCreate(out, values.data(), count, integers);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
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
        // Other values match as ValueMatches has them, in order: the fixed
        // values of the same content and those without a key, or every one
        // for data without a key.
        auto holds = [&](int32 i) {
            HVALUE fixed = lookup->values[(size_t)i];
            if (!fixed || !ValueMatches(fixed, VALUE_MATCH_FIXED, lookup->integers, data)) return;
            if (firstIndex < 0) firstIndex = i;
            if (lookup->named[(size_t)i] && namedIndex < 0) namedIndex = i;
        };
        std::string key;
        bool keyed = false;
        try {
            keyed = ContentKey(data, type, &key);
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        if (!keyed) {
            for (size_t i = 0; i < lookup->values.size() && namedIndex < 0; i++) holds((int32)i);
        } else {
            static const std::vector<int32> none;
            auto found = lookup->byContent.find(key);
            const std::vector<int32> &same = found == lookup->byContent.end() ? none : found->second;
            size_t a = 0, b = 0;
            while ((a < same.size() || b < lookup->unkeyed.size()) && namedIndex < 0) {
                if (b >= lookup->unkeyed.size() || (a < same.size() && same[a] < lookup->unkeyed[b]))
                    holds(same[a++]);
                else
                    holds(lookup->unkeyed[b++]);
            }
        }
    }
    if (first) *first = firstIndex;
    if (named) *named = namedIndex;
    return RC_SUCCESS;
}
