// Engine strings and the string factory over ICU converters.
//
// Threads: a string is used by one thread at a time, but all strings of a
// factory share its converters, and the default factory is reached from the
// GUI thread, the mapping thread and workers at once. A locking factory (flag
// bit 0 clear, as the default factory is) therefore guards its list of
// encodings and its pool with a real mutex, and every use of a converter with
// the converter entry's own mutex. Lock order: string, factory, entry; the
// factory lock is never held while converting.
#include "strutil.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <ctype.h>
#include <locale.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/uclean.h>
#include <unicode/putil.h>
#include <unicode/utf8.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>

#include "sem.h"
#include "sortcol.h"
#include "trace.h"

// Keeps text in up to three forms side by side, code page bytes, UTF-8 and UTF-16, and converts
// between them with ICU only when a form is asked for. A setter fills one buffer and marks the
// others stale; a query makes the missing form, UTF-8 by way of UTF-16, and hands out a pointer
// into the string's own buffer. Factories supply the converters by encoding name and may park
// released strings for reuse; the array conversions, the decoding handle and the charset detector
// use the same factory entries. StringInitICU belongs before the first conversion, since it sets
// ICU's data directory.
static const char TRACE_MODULE[] = "Ostravel-It/c/strutil";

const char STRING_ENCODING_UTF8[] = "UTF-8";
const char STRING_ENCODING_UTF16[] = "UTF-16";
// Spelled as the IANA name that ICU gives for Latin-1 and its aliases. Strings are stored under
// such looked-up names, and SameName compares text, so a query with this constant finds bytes
// stored under an alias without converting them.
const char STRING_ENCODING_LATIN1[] = "ISO_8859-1:1987";

// Longest encoding name an entry keeps (plus the terminator).
static const size_t CODEPAGE_NAME_SIZE = 256;

// One registered encoding name; the converter is opened on first use.
struct CodePageConverter {
    // Held for a whole conversion, because a UConverter carries shift state and callbacks from
    // call to call. It has to be recursive: a decoding handle keeps it from begin to end, and
    // CodePageDecodeChar takes it again on the same thread in between.
    std::recursive_mutex lock;
    char name[CODEPAGE_NAME_SIZE];  // the factory's copy of the name, stable while the factory lives
    // Null for a name that is only registered. QueryConverter sets it under the factory lock the
    // first time the converter is needed, and DestroyEntry closes it.
    UConverter *converter = nullptr;
    // The callback and context that CodePageBeginDecoding replaced. They are kept here until
    // CodePageEndDecoding puts them back, with the entry's lock held over that whole time when the
    // factory locks.
    const void *savedContext = nullptr;
    UConverterToUCallback savedCallback = nullptr;
};

// Owns the converter entries and the parked strings. Its count holds one reference for the
// creator, one for each string made from it, whether parked or in use, and one for each decoding
// handle. Entries and their name buffers stay at the same address until the factory is freed,
// which is why strings may keep bare pointers to the names.
struct StringFactory {
    // Atomic because references are taken and dropped without the factory lock.
    std::atomic<int32> referenceCount{1};
    std::recursive_mutex lock;  // taken only when locking
    // Set once ICU's whole list of converters has been registered by
    // StringFactoryQueryCodePageCount. Before that the list holds just the custom names and the
    // names already used.
    bool listed = false;
    HSORTCOL encodings = nullptr;  // CodePageConverter * keyed by name, strcmp order
    bool locking = true;
    // Fixed when the factory is made, so it is read without the lock.
    bool pooling = false;
    DYNAMIC_ARRAY32 pool;  // HSTRING, most recently parked last
};

// currentForm is the form last set, validForms the bit set of forms whose buffers match the text.
// currentForm is one of those bits, or STRING_FORM_NONE for a string without text. A buffer whose
// bit is clear may still hold old text and must not be read. The record is allocated zeroed, which
// is the state of an empty string.
struct KorString {
    int32 referenceCount;
    HMUTEX lock;  // only for strings of locking factories
    HSTRINGFACTORY factory;
    // Null means that the cache holds nothing usable, whatever its buffer contains. The cache
    // keeps the last conversion made by StringQueryCodepageString, for one encoding at a time.
    const char *cacheEncoding;  // an entry's name: stable for the factory's lifetime
    DYNAMIC_ARRAY cache;
    int32 currentForm;
    int32 validForms;
    // Meaningful only while the code page form is valid; it names the encoding of the codePage
    // bytes.
    const char *codePageName;  // the factory's copy
    DYNAMIC_ARRAY codePage;
    DYNAMIC_ARRAY utf8;
    DYNAMIC_ARRAY32 utf16;
};

namespace {

// Locks a mutex when there is one: factories created without locks pass none.
class OptionalLock {
public:
    explicit OptionalLock(std::recursive_mutex *mutex) : mutex_(mutex)
    {
        if (mutex_) mutex_->lock();
    }
    ~OptionalLock()
    {
        if (mutex_) mutex_->unlock();
    }
    OptionalLock(const OptionalLock &) = delete;
    OptionalLock &operator=(const OptionalLock &) = delete;

private:
    std::recursive_mutex *mutex_;
};

// The string's lock object around a whole operation.
class StringGuard {
public:
    // The lock is null for strings of a factory made without locks, and the guard then does
    // nothing. The handle is copied, so the guard must end before the string's record is freed:
    // StringDestroy closes its guard's scope first for that reason.
    explicit StringGuard(HSTRING string) : lock_(string->lock)
    {
        if (lock_) MutexLock(lock_);
    }
    ~StringGuard()
    {
        if (lock_) MutexUnlock(lock_);
    }
    StringGuard(const StringGuard &) = delete;
    StringGuard &operator=(const StringGuard &) = delete;

private:
    HMUTEX lock_;
};

// The locks of two strings, always taken in address order so that two threads
// working on the same pair in opposite roles cannot wait for each other.
class PairGuard {
public:
    // With a at a lower address than b, both PairGuard(a, b) and PairGuard(b, a) lock a first. A
    // string paired with itself, as in an append to itself, is locked twice by one thread, which
    // relies on a lock that its holder may take again.
    PairGuard(HSTRING a, HSTRING b) : first_(a < b ? a : b), second_(a < b ? b : a) {}

private:
    StringGuard first_;
    StringGuard second_;
};

}  // namespace

static std::recursive_mutex *FactoryLock(HSTRINGFACTORY factory)
{
    // The null for a factory without locks is what OptionalLock takes as nothing to do, so callers
    // need no test of their own.
    return factory->locking ? &factory->lock : nullptr;
}

static std::recursive_mutex *EntryLock(HSTRINGFACTORY factory, CodePageConverter *entry)
{
    return factory->locking ? &entry->lock : nullptr;
}

// Encoding names as the same object or with the same text. Equal texts name
// the same converter, and content comparison keeps a cache from answering for
// a different name that happens to reuse an address.
static bool SameName(const char *first, const char *second)
{
    // Two nulls count as the same name, a null and a text do not; the test before strcmp keeps it
    // from being handed a null.
    return first == second || (first && second && strcmp(first, second) == 0);
}

// ---------------------------------------------------------------- factory internals

static int CompareNames(const void *key1, const void *key2)
{
    const char *first = (const char *)key1;
    const char *second = (const char *)key2;
    // Null sorts before a name and equals another null, since strcmp takes neither.
    if (!first || !second) return first ? 1 : (second ? -1 : 0);
    return strcmp(first, second);
}

// Given to the encodings collection as its destroy callback. The key of an item is the name buffer
// inside the entry, so key, converter and entry go together.
static RC DestroyEntry(void *value)
{
    CodePageConverter *entry = (CodePageConverter *)value;
    if (entry->converter) ucnv_close(entry->converter);
    delete entry;
    return RC_SUCCESS;
}

// Made once and held by a reference that is not given back here, so it lasts for the process.
// Names taken from it stay valid as long.
static HSTRINGFACTORY g_defaultFactory = nullptr;
static std::once_flag g_defaultFactoryOnce;

// A null factory means the process-wide default factory, made on first use.
static RC ResolveFactory(HSTRINGFACTORY factory, HSTRINGFACTORY *resolved)
{
    if (!factory) {
        // The attempt is made once. If the creation fails, the flag is spent all the same, and
        // later calls with a null factory find g_defaultFactory still null and return
        // RC_OUT_OF_MEMORY. The resolved factory is lent: no reference is added for the caller.
        std::call_once(g_defaultFactoryOnce, [] {
            HSTRINGFACTORY created = nullptr;
            if (StringFactoryCreate(&created, nullptr, 0) == RC_SUCCESS) g_defaultFactory = created;
        });
        factory = g_defaultFactory;
        if (!factory) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    }
    *resolved = factory;
    return RC_SUCCESS;
}

// Registers an entry without converter under name unless one exists.
// Factory lock held by the caller.
static RC RegisterName(HSTRINGFACTORY factory, const char *name, CodePageConverter **out)
{
    void *value = nullptr;
    bool found = false;
    RC rc = SortColFind(factory->encodings, name, &value, nullptr, &found);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // Registering a name twice is no error: the caller gets the entry that is there. Custom names
    // listed twice and the aliases that ICU maps to one IANA name rely on this.
    if (found) {
        if (out) *out = (CodePageConverter *)value;
        return RC_SUCCESS;
    }
    // The buffer takes the name and its terminator, so 255 bytes is the longest name and 256 is
    // refused. Without the check the strcpy below would run past the buffer.
    if (strlen(name) >= CODEPAGE_NAME_SIZE) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    CodePageConverter *entry = new (std::nothrow) CodePageConverter();
    if (!entry) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    strcpy(entry->name, name);
    // The key is the entry's own copy, not the caller's pointer, which may be gone by the next
    // lookup.
    rc = SortColInsert(factory->encodings, entry->name, entry, nullptr);
    if (rc != RC_SUCCESS) {
        delete entry;
        REPORT_RC(rc);
        return rc;
    }
    if (out) *out = entry;
    return RC_SUCCESS;
}

// The entry for name exactly as passed, its converter opened on first use.
// The factory lock covers only the lookup: entries live as long as the factory.
static RC QueryConverter(HSTRINGFACTORY factory, const char *name, CodePageConverter **out)
{
    // Aliases passed here by different spellings become separate entries, each with a converter of
    // its own, because the name is looked up unchanged. Callers that want one entry for all
    // aliases go through StringFactoryQueryCodePage first.
    if (!name) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    OptionalLock guard(FactoryLock(factory));
    void *value = nullptr;
    bool found = false;
    RC rc = SortColFind(factory->encodings, name, &value, nullptr, &found);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    CodePageConverter *entry = (CodePageConverter *)value;
    // An entry without converter was registered by name alone. It falls through to the opening
    // below and gets its converter then.
    if (found && entry->converter) {
        *out = entry;
        return RC_SUCCESS;
    }
    // An empty name would give ICU's default converter: treat it as unknown.
    UErrorCode status = U_ZERO_ERROR;
    UConverter *converter = *name ? ucnv_open(name, &status) : nullptr;
    if (!converter || U_FAILURE(status)) {
        if (converter) ucnv_close(converter);
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error creating code page converter for encoding '%s'", name);
        REPORT_RC(RC_OPEN_ICU_CONVERTER);
        return RC_OPEN_ICU_CONVERTER;
    }
    // The converter is opened before the name is registered, so a name that ICU does not know
    // leaves no entry behind from this path.
    if (!found) {
        rc = RegisterName(factory, name, &entry);
        if (rc != RC_SUCCESS) {
            ucnv_close(converter);
            REPORT_RC(rc);
            return rc;
        }
    }
    entry->converter = converter;
    *out = entry;
    return RC_SUCCESS;
}

// ICU's IANA name for an encoding, or the name unchanged.
static const char *IanaName(const char *encoding)
{
    // Returns a pointer owned by ICU or the caller's own pointer. A caller that keeps the name
    // takes the factory's copy from RegisterName instead. An unknown encoding is not an error
    // here: it comes back as it was given.
    UErrorCode status = U_ZERO_ERROR;
    const char *iana = ucnv_getStandardName(encoding, "IANA", &status);
    return (iana && U_SUCCESS(status) && *iana) ? iana : encoding;
}

// ---------------------------------------------------------------- conversion helpers

// Decodes length bytes with the entry's converter into units from offset on,
// growing the buffer when the converter needs more room than reserved.
// The result is zero-terminated; *produced receives the units written.
// Installs ICU's stop callbacks on converters for the length of a strict
// conversion, so that bad input fails instead of turning into substitutes.
class StopOnBadInput {
public:
    // Either converter may be null, and is then left alone. The entry locks must be held for the
    // guard's whole life, since the callbacks belong to the shared converter and another thread
    // would otherwise convert with them.
    StopOnBadInput(UConverter *decoder, UConverter *encoder) : decoder_(decoder), encoder_(encoder)
    {
        UErrorCode status = U_ZERO_ERROR;
        if (decoder_)
            ucnv_setToUCallBack(decoder_, UCNV_TO_U_CALLBACK_STOP, nullptr, &savedTo_, &savedToContext_, &status);
        if (encoder_)
            ucnv_setFromUCallBack(encoder_, UCNV_FROM_U_CALLBACK_STOP, nullptr, &savedFrom_, &savedFromContext_,
                                  &status);
    }
    ~StopOnBadInput()
    {
        // Puts back the callbacks that were in force before, not ICU's defaults. Inside a decoding
        // session the stop callback of the session is thus kept.
        UErrorCode status = U_ZERO_ERROR;
        UConverterToUCallback to;
        UConverterFromUCallback from;
        const void *context;
        if (decoder_) ucnv_setToUCallBack(decoder_, savedTo_, savedToContext_, &to, &context, &status);
        if (encoder_) ucnv_setFromUCallBack(encoder_, savedFrom_, savedFromContext_, &from, &context, &status);
    }
    StopOnBadInput(const StopOnBadInput &) = delete;
    StopOnBadInput &operator=(const StopOnBadInput &) = delete;

private:
    UConverter *decoder_;
    UConverter *encoder_;
    UConverterToUCallback savedTo_ = nullptr;
    const void *savedToContext_ = nullptr;
    UConverterFromUCallback savedFrom_ = nullptr;
    const void *savedFromContext_ = nullptr;
};

// Separates faults of the data from other ICU errors, so that only the former are traced with the
// encoding's name.
static bool IsBadInput(UErrorCode status)
{
    return status == U_INVALID_CHAR_FOUND || status == U_ILLEGAL_CHAR_FOUND || status == U_TRUNCATED_CHAR_FOUND ||
           status == U_ILLEGAL_ESCAPE_SEQUENCE || status == U_UNSUPPORTED_ESCAPE_SEQUENCE;
}

// Decodes length bytes with the entry's converter into units from offset on,
// growing the buffer when the converter needs more room than reserved.
// The result is zero-terminated; *produced receives the units written.
// strict: a byte sequence that is invalid in the encoding fails with
// RC_CONVERT_STRING; otherwise it becomes a substitution character.
static RC DecodeToUnits(HSTRINGFACTORY factory, CodePageConverter *entry, DYNAMIC_ARRAY32 *units, int32 offset,
                        const char *bytes, uint64 length, int32 *produced, bool strict = false)
{
    // ICU counts in int32, and one unit is needed for the terminator. With offset 0 the longest
    // input is INT32_MAX - 1 bytes. Checking before the cast to int32 keeps the sum in the next
    // line from overflowing.
    if (length > (uint64)INT32_MAX - (uint64)offset - 1) { REPORT_RC(RC_OUT_OF_RANGE); return RC_OUT_OF_RANGE; }
    // One unit per byte is the first guess: 10 bytes appended at offset 5 reserve 16 units. A
    // converter that makes more units than it reads bytes is caught by the overflow branch.
    RC rc = DynamicArrayEnsure32(units, offset + (int32)length + 1);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    OptionalLock guard(EntryLock(factory, entry));
    StopOnBadInput stop(strict ? entry->converter : nullptr, nullptr);
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        // Each round starts from the first byte again, so state left by an earlier round or an
        // earlier user of the shared converter has to go.
        ucnv_resetToUnicode(entry->converter);
        int32 count = ucnv_toUChars(entry->converter, (UChar *)units->data + offset, units->capacity - offset,
                                    bytes, (int32)length, &status);
        // On overflow ICU returns the length the whole text needs, so the buffer is grown to fit
        // and the second round should pass. count is relative to offset, hence the sum.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            rc = DynamicArrayEnsure32(units, offset + count + 1);
            if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
            continue;
        }
        if (IsBadInput(status))
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Invalid byte sequence for encoding '%s'", entry->name);
        if (U_FAILURE(status)) { REPORT_RC(RC_CONVERT_STRING); return RC_CONVERT_STRING; }
        // When the text fills the buffer exactly, ICU succeeds with a warning and writes no
        // terminator. One more unit is made before the zero is stored.
        if (offset + count >= units->capacity) {
            rc = DynamicArrayEnsure32(units, offset + count + 1);
            if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        }
        ((uint16 *)units->data)[offset + count] = 0;
        *produced = count;
        return RC_SUCCESS;
    }
}

// Encodes UTF-16 text with the entry's converter into bytes, growing the
// buffer when needed; zero-terminated. *produced receives the bytes written.
static RC EncodeFromUnits(HSTRINGFACTORY factory, CodePageConverter *entry, DYNAMIC_ARRAY *bytes, uint64 reserve,
                          const uint16 *units, int32 count, uint64 *produced)
{
    // reserve is the caller's guess without the terminator. A low guess costs a second conversion,
    // no more, because the overflow branch grows the buffer to the length ICU reports.
    RC rc = DynamicArrayEnsure(bytes, reserve + 1);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    OptionalLock guard(EntryLock(factory, entry));
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        ucnv_resetFromUnicode(entry->converter);
        // ICU takes the room as int32, so a larger buffer is offered only in part; the plain cast
        // could turn it negative.
        uint64 room = bytes->capacity > (uint64)INT32_MAX ? (uint64)INT32_MAX : bytes->capacity;
        int32 written = ucnv_fromUChars(entry->converter, (char *)bytes->data, (int32)room, (const UChar *)units,
                                        count, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            rc = DynamicArrayEnsure(bytes, (uint64)written + 1);
            if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
            continue;
        }
        // No stop callback is installed here, so a character that the encoding lacks becomes the
        // converter's substitute and does not fail. Callers that mind have to look at the result,
        // as StringFactoryConvertFromUTF16 does by comparing lengths.
        if (U_FAILURE(status)) { REPORT_RC(RC_CONVERT_STRING); return RC_CONVERT_STRING; }
        // Same case as in DecodeToUnits: an exact fit leaves no place for the zero, so the buffer
        // grows by one byte first.
        if ((uint64)written >= bytes->capacity) {
            rc = DynamicArrayEnsure(bytes, (uint64)written + 1);
            if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        }
        ((char *)bytes->data)[written] = 0;
        *produced = (uint64)written;
        return RC_SUCCESS;
    }
}

// ---------------------------------------------------------------- string internals

static void EmptyCache(HSTRING string)
{
    // The null name is what marks the cache as empty; the buffer keeps its memory for the next
    // conversion.
    string->cacheEncoding = nullptr;
    string->cache.count = 0;
}

// The changed form becomes the current and only valid one.
static void SetOnlyForm(HSTRING string, int32 form)
{
    // Belongs after each change of the text. Without it the other forms would keep their bits and
    // answer with the old text, and the cache would do the same. Their buffers are not freed, only
    // no longer trusted.
    string->currentForm = form;
    string->validForms = form;
    EmptyCache(string);
}

static void ClearText(HSTRING string)
{
    // Leaves no form valid. A later query still works: MakeUTF16 makes an empty, terminated text
    // from STRING_FORM_NONE.
    SetOnlyForm(string, STRING_FORM_NONE);
    string->codePage.count = 0;
    string->utf8.count = 0;
    string->utf16.count = 0;
}

// Copies bytes into a byte form buffer, zero-terminated. Nothing changes on failure.
static RC StoreBytes(DYNAMIC_ARRAY *buffer, const char *bytes, uint64 length)
{
    // The room is made before the first byte is written, so a failed allocation returns with text
    // and count as they were. Marking the form valid is left to the caller.
    RC rc = DynamicArrayEnsure(buffer, length + 1);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (length) memmove(buffer->data, bytes, length);
    ((char *)buffer->data)[length] = 0;
    buffer->count = length;
    return RC_SUCCESS;
}

static RC AppendBytes(DYNAMIC_ARRAY *buffer, const char *bytes, uint64 length)
{
    // bytes may lie in this very buffer (a string appended to itself), and
    // growing may move the block: keep the offset, not the pointer.
    const char *block = (const char *)buffer->data;
    // Example: a UTF-8 buffer holds \"ab\" and is appended to itself. offset is 0, room for 5
    // bytes is made, perhaps at a new address, bytes is set again from the new block, the two
    // bytes go to positions 2 and 3, count becomes 4 and the terminator lands at 4.
    const bool inside = block && bytes >= block && bytes < block + buffer->capacity;
    const uint64 offset = inside ? (uint64)(bytes - block) : 0;
    RC rc = DynamicArrayEnsure(buffer, buffer->count + length + 1);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (inside) bytes = (const char *)buffer->data + offset;
    if (length) memmove((char *)buffer->data + buffer->count, bytes, length);
    buffer->count += length;
    ((char *)buffer->data)[buffer->count] = 0;
    return RC_SUCCESS;
}

// Makes the UTF-16 form from the current form. String lock held.
static RC MakeUTF16(HSTRING string)
{
    // Making a form adds its bit and leaves currentForm alone, so the text still counts as held in
    // the form it was set in. The bit is set last: a failure halfway leaves the buffer marked as
    // unusable.
    if (string->validForms & STRING_FORM_UTF16) return RC_SUCCESS;
    RC rc;
    int32 produced = 0;
    switch (string->currentForm) {
    // The bytes are decoded without the strict flag, so sequences that are invalid in the code
    // page become substitution characters.
    case STRING_FORM_CODEPAGE: {
        CodePageConverter *entry = nullptr;
        rc = QueryConverter(string->factory, string->codePageName, &entry);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        rc = DecodeToUnits(string->factory, entry, &string->utf16, 0, (const char *)string->codePage.data,
                           string->codePage.count, &produced);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        break;
    }
    case STRING_FORM_UTF8: {
        // The same conversion as ICU's UTF-8 converter, without shared state.
        if (string->utf8.count > (uint64)INT32_MAX - 1) { REPORT_RC(RC_OUT_OF_RANGE); return RC_OUT_OF_RANGE; }
        int32 length = (int32)string->utf8.count;
        // UTF-8 never gives more units than it has bytes: one byte gives one unit, a four-byte
        // character two, and an invalid byte at most one U+FFFD. So length units and the
        // terminator are enough, and no growing loop is needed.
        rc = DynamicArrayEnsure32(&string->utf16, length + 1);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        UErrorCode status = U_ZERO_ERROR;
        u_strFromUTF8WithSub((UChar *)string->utf16.data, string->utf16.capacity, &produced,
                             (const char *)string->utf8.data, length, 0xFFFD, nullptr, &status);
        if (U_FAILURE(status)) { REPORT_RC(RC_CONVERT_STRING); return RC_CONVERT_STRING; }
        break;
    }
    // A string without text gets a buffer of one unit for the terminator; produced is still 0, so
    // the result is a valid empty text.
    default:
        rc = DynamicArrayEnsure32(&string->utf16, 1);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        break;
    }
    ((uint16 *)string->utf16.data)[produced] = 0;
    string->utf16.count = produced;
    string->validForms |= STRING_FORM_UTF16;
    return RC_SUCCESS;
}

// Makes the UTF-8 form through the UTF-16 form. String lock held.
static RC MakeUTF8(HSTRING string)
{
    if (string->validForms & STRING_FORM_UTF8) return RC_SUCCESS;
    // UTF-16 is the hub between the forms. A code page string asked for UTF-8 therefore ends with
    // all three forms valid.
    RC rc = MakeUTF16(string);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    int32 units = string->utf16.count;
    // A unit takes at most three bytes, a lone surrogate included, as U+FFFD has three; a
    // surrogate pair takes four for its two units. The limit of 715827882 units keeps three times
    // the count and the terminator within int32.
    if (units > (INT32_MAX - 1) / 3) { REPORT_RC(RC_OUT_OF_RANGE); return RC_OUT_OF_RANGE; }
    rc = DynamicArrayEnsure(&string->utf8, (uint64)units * 3 + 1);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    int32 produced = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub((char *)string->utf8.data, (int32)string->utf8.capacity, &produced,
                       (const UChar *)string->utf16.data, units, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) { REPORT_RC(RC_CONVERT_STRING); return RC_CONVERT_STRING; }
    ((char *)string->utf8.data)[produced] = 0;
    string->utf8.count = (uint64)produced;
    string->validForms |= STRING_FORM_UTF8;
    return RC_SUCCESS;
}

// Chooses the form in which two strings meet and makes it where missing.
static RC CommonForm(HSTRING a, HSTRING b, int32 *form)
{
    // Prefers a form that both strings already have, UTF-16 first, then UTF-8, then the same code
    // page, so that nothing is converted. Else the string that lacks the other's Unicode form gets
    // it. Two different code pages, or a string without text, meet in UTF-16. Only derived forms
    // are added, so the text of neither changes. Both locks are held by the caller.
    const int32 bothValid = a->validForms & b->validForms;
    RC rc;
    if (bothValid & STRING_FORM_UTF16) { *form = STRING_FORM_UTF16; return RC_SUCCESS; }
    if (bothValid & STRING_FORM_UTF8) { *form = STRING_FORM_UTF8; return RC_SUCCESS; }
    // Equal bytes in two different code pages can be different characters, so the bytes are
    // comparable only under the same name.
    if ((bothValid & STRING_FORM_CODEPAGE) && SameName(a->codePageName, b->codePageName)) {
        *form = STRING_FORM_CODEPAGE;
        return RC_SUCCESS;
    }
    if (a->validForms & STRING_FORM_UTF16) {
        rc = MakeUTF16(b);
    } else if (b->validForms & STRING_FORM_UTF16) {
        rc = MakeUTF16(a);
    } else if (a->validForms & STRING_FORM_UTF8) {
        rc = MakeUTF8(b);
        *form = STRING_FORM_UTF8;
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        return RC_SUCCESS;
    } else if (b->validForms & STRING_FORM_UTF8) {
        rc = MakeUTF8(a);
        *form = STRING_FORM_UTF8;
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        return RC_SUCCESS;
    } else {
        // Reached when neither string has a Unicode form. For two strings without text this makes
        // two empty UTF-16 buffers, so callers can read the form returned without a test for null.
        rc = MakeUTF16(a);
        if (rc == RC_SUCCESS) rc = MakeUTF16(b);
    }
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    *form = STRING_FORM_UTF16;
    return RC_SUCCESS;
}

static bool FreeIfOnlyPooled(HSTRINGFACTORY factory);
static void FreeFactory(HSTRINGFACTORY factory);

// Frees the record without touching the factory's count. It serves strings whose factory reference
// was never taken, and parked ones whose references are dropped as a whole. The string's guard
// must have ended, as the lock is destroyed here.
static void FreeStringRecord(HSTRING string)
{
    DynamicArrayRelease(&string->cache);
    DynamicArrayRelease(&string->codePage);
    DynamicArrayRelease(&string->utf8);
    DynamicArrayRelease32(&string->utf16);
    if (string->lock && MutexDestroy(string->lock) != RC_SUCCESS) REPORT_DESTROY("string->lock", "MutexDestroy");
    MemoryFree(string);
}

// Last step of the creating functions: *out is written only on success, and on failure the new
// string is destroyed and the caller's code passed on unchanged. StringCreate must have succeeded
// before.
static RC FinishCreation(RC rc, HSTRING string, HSTRING *out)
{
    if (rc != RC_SUCCESS) {
        if (StringDestroy(string) != RC_SUCCESS) REPORT_DESTROY("string", "StringDestroy");
        return rc;
    }
    *out = string;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- strings

RC StringCreate(HSTRING *out, HSTRINGFACTORY factory)
{
    if (!out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = ResolveFactory(factory, &factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // A parked string comes back as it was left by StringDestroy: cleared, with a count of 1 and
    // still holding its factory reference. So nothing has to be set up again. The string parked
    // last is used first, and its buffers keep the memory they had.
    if (factory->pooling) {
        OptionalLock guard(FactoryLock(factory));
        if (factory->pool.count > 0) {
            *out = ((HSTRING *)factory->pool.data)[--factory->pool.count];
            return RC_SUCCESS;
        }
    }
    HSTRING string = (HSTRING)MemoryAllocZeroed(sizeof(KorString));
    if (!string) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    DynamicArrayInit(&string->cache, 1);
    DynamicArrayInit(&string->codePage, 1);
    DynamicArrayInit(&string->utf8, 1);
    DynamicArrayInit32(&string->utf16, 2);
    if (factory->locking) {
        rc = MutexCreate(&string->lock);
        if (rc != RC_SUCCESS) {
            // StringDestroy can't be used up to this point, because it reads string->factory,
            // which is still null.
            FreeStringRecord(string);
            REPORT_RC(rc);
            return rc;
        }
    }
    // Each string keeps its factory alive, because it uses the factory's name copies and
    // converters to the end.
    rc = StringFactoryCreateReference(&string->factory, factory);
    if (rc != RC_SUCCESS) {
        FreeStringRecord(string);
        REPORT_RC(rc);
        return rc;
    }
    string->referenceCount = 1;
    *out = string;
    return RC_SUCCESS;
}

RC StringCreateFromUtf8String(HSTRING *out, HSTRINGFACTORY factory, const char *text)
{
    // A null text is answered with RC_INVALID_PARAMETER and without a report. The code page
    // wrappers below keep to this by leaving that code out of their own reports.
    if (!out || !text) return RC_INVALID_PARAMETER;
    HSTRING string = nullptr;
    RC rc = StringCreate(&string, factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = StringSetUtf8StringWithLength(string, text, strlen(text));
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return FinishCreation(rc, string, out);
}

RC StringCreateFromLatin1String(HSTRING *out, HSTRINGFACTORY factory, const char *text)
{
    RC rc = StringCreateFromCodepageString(out, factory, STRING_ENCODING_LATIN1, text);
    if (rc != RC_SUCCESS && rc != RC_INVALID_PARAMETER) REPORT_RC(rc);
    return rc;
}

RC StringCreateFromCodepageString(HSTRING *out, HSTRINGFACTORY factory, const char *encoding, const char *text)
{
    if (!text) return RC_INVALID_PARAMETER;
    RC rc = StringCreateFromCodepageStringWithLength(out, factory, encoding, text, strlen(text));
    if (rc != RC_SUCCESS && rc != RC_INVALID_PARAMETER) REPORT_RC(rc);
    return rc;
}

RC StringCreateFromCodepageStringWithLength(HSTRING *out, HSTRINGFACTORY factory, const char *encoding,
                                            const char *bytes, size_t length)
{
    // length counts bytes, so the text may hold zeros and needs no terminator. What becomes of
    // trailing zeros depends on the encoding, see StringSetCodepageStringWithLength.
    if (!out || !encoding || !bytes) return RC_INVALID_PARAMETER;
    HSTRING string = nullptr;
    RC rc = StringCreate(&string, factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = StringSetCodepageStringWithLength(string, encoding, bytes, length);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return FinishCreation(rc, string, out);
}

RC StringCreateFromUTF16String(HSTRING *out, HSTRINGFACTORY factory, const uint16_t *text, int length)
{
    if (!out || !text) return RC_INVALID_PARAMETER;
    HSTRING string = nullptr;
    RC rc = StringCreate(&string, factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // A negative length is passed on and means that the text ends at its first zero unit.
    rc = StringSetUTF16StringWithLength(string, text, length);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return FinishCreation(rc, string, out);
}

RC StringCreateCopy(HSTRING *out, HSTRING source)
{
    if (!out || !source) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HSTRING string = nullptr;
    // The copy is made in the source's factory, so that both share converters and code page names.
    RC rc = StringCreate(&string, source->factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = StringAssign(string, source);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return FinishCreation(rc, string, out);
}

RC StringCreateWithReplacements(HSTRING *out, HSTRING source, const STRING_REPLACEMENT *pairs, int count)
{
    if (!out || !source || (!pairs && count > 0)) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // An empty search text would match at each position without moving on, and the loop below
    // would never end. The pairs are checked before anything is allocated.
    for (int pair = 0; pair < count; pair++) {
        if (!pairs[pair].search || !*pairs[pair].search || !pairs[pair].substitute) {
            REPORT_RC(RC_INVALID_PARAMETER);
            return RC_INVALID_PARAMETER;
        }
    }
    DYNAMIC_ARRAY result;
    DynamicArrayInit(&result, 1);
    RC rc = DynamicArrayEnsure(&result, 1);
    {
        StringGuard guard(source);
        if (rc == RC_SUCCESS) rc = MakeUTF8(source);
        const char *text = (const char *)source->utf8.data;
        const uint64 length = source->utf8.count;
        uint64 position = 0;
        // At each position the first pair in the array that matches wins, and the text put in is
        // not searched again. With \"ab\" to \"x\" and then \"a\" to \"y\", \"aba\" gives \"xy\":
        // the first pair takes two bytes, the second the last one. With the pairs the other way
        // round the result is \"yby\", so longer search texts belong first.
        while (rc == RC_SUCCESS && position < length) {
            int match = -1;
            size_t searchLength = 0;
            for (int pair = 0; pair < count && match < 0; pair++) {
                searchLength = strlen(pairs[pair].search);
                // The length test comes first, so memcmp does not read beyond the text; position
                // is below length here, and the subtraction can't wrap.
                if (searchLength <= length - position && memcmp(text + position, pairs[pair].search, searchLength) == 0)
                    match = pair;
            }
            if (match >= 0) {
                rc = AppendBytes(&result, pairs[match].substitute, strlen(pairs[match].substitute));
                position += searchLength;
            } else {
                // Copied byte by byte. Characters of several bytes stay whole, because a search
                // text in well-formed UTF-8 can't match from the middle of a character.
                rc = AppendBytes(&result, text + position, 1);
                position++;
            }
        }
    }
    HSTRING string = nullptr;
    // Runs after the source's guard has ended; all that is needed from the source by now is its
    // factory.
    if (rc == RC_SUCCESS) rc = StringCreate(&string, source->factory);
    if (rc == RC_SUCCESS) {
        rc = StringSetUtf8StringWithLength(string, (const char *)result.data, result.count);
        rc = FinishCreation(rc, string, out);
    }
    DynamicArrayRelease(&result);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC StringCreateReference(HSTRING *out, HSTRING string)
{
    if (!out || !string) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    StringGuard guard(string);
    string->referenceCount++;
    *out = string;
    return RC_SUCCESS;
}

RC StringDestroy(HSTRING string)
{
    if (!string) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Read before the release, as the record may be gone when the factory's reference is dropped
    // at the end.
    HSTRINGFACTORY factory = string->factory;
    bool parked = false;
    {
        StringGuard guard(string);
        // The last reference is parked without counting down: the string keeps its count of 1 and
        // its factory reference, which is what StringCreate hands out again. The text is cleared
        // before the string can be seen in the pool.
        if (factory->pooling && string->referenceCount == 1) {
            ClearText(string);
            // Parked under the factory's lock: threads release into one pool.
            OptionalLock poolGuard(FactoryLock(factory));
            RC rc = DynamicArrayEnsure32(&factory->pool, factory->pool.count + 1);
            if (rc == RC_SUCCESS) {
                ((HSTRING *)factory->pool.data)[factory->pool.count++] = string;
                parked = true;
            }
            // No room in the pool: the string is freed instead.
        } else if (--string->referenceCount > 0) {
            return RC_SUCCESS;
        }
    }
    if (parked) {
        // The factory's owner may have let go of it while this string was out.
        FreeIfOnlyPooled(factory);
        return RC_SUCCESS;
    }
    // Reached for the last reference of a string that was not parked. The guard has ended, so the
    // lock may be destroyed, and the factory goes after the string because the string may hold the
    // last reference to it.
    FreeStringRecord(string);
    RC rc = StringFactoryDestroy(factory);
    if (rc != RC_SUCCESS) REPORT_DESTROY("string->factory", "StringFactoryDestroy");
    return RC_SUCCESS;
}

RC StringSetUtf8StringWithLength(HSTRING string, const char *bytes, size_t length)
{
    // A null pointer is accepted with length 0 and sets an empty text. The bytes are stored as
    // given: invalid UTF-8 is not refused here and becomes U+FFFD when the UTF-16 form is made.
    if (!string || (!bytes && length)) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    StringGuard guard(string);
    RC rc = StoreBytes(&string->utf8, bytes, length);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    SetOnlyForm(string, STRING_FORM_UTF8);
    return RC_SUCCESS;
}

RC StringSetUTF16StringWithLength(HSTRING string, const uint16_t *text, int length)
{
    if (!string || (!text && length > 0)) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // A negative length asks for the text up to its first zero unit; a null text then counts as
    // empty.
    if (length < 0) length = text ? StringUTF16Length(text) : 0;
    StringGuard guard(string);
    // length + 1 would overflow for this one value.
    if (length == INT32_MAX) { REPORT_RC(RC_OUT_OF_RANGE); return RC_OUT_OF_RANGE; }
    RC rc = DynamicArrayEnsure32(&string->utf16, length + 1);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    uint16 *units = (uint16 *)string->utf16.data;
    if (length) memmove(units, text, (size_t)length * 2);
    units[length] = 0;
    string->utf16.count = length;
    SetOnlyForm(string, STRING_FORM_UTF16);
    return RC_SUCCESS;
}

RC StringSetCodepageStringWithLength(HSTRING string, const char *encoding, const char *bytes, size_t length)
{
    if (!string || !encoding || (!bytes && length)) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HSTRINGFACTORY factory = string->factory;
    ENCODING_TYPE type = ENCODING_TYPE_UNKNOWN;
    // Decides how the bytes are kept. UTF-8 goes into the UTF-8 form, single-byte encodings stay
    // as bytes until another form is asked for, and anything else is decoded to UTF-16 at once. An
    // unknown encoding fails here, before the string is touched.
    RC rc = StringFactoryQueryEncodingType(factory, encoding, &type);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (type == ENCODING_TYPE_UTF8) {
        rc = StringSetUtf8StringWithLength(string, bytes, length);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        return RC_SUCCESS;
    }
    if (type == ENCODING_TYPE_SINGLE_BYTE) {
        const char *name = nullptr;
        // The string keeps the factory's copy of the IANA name. The caller's pointer may not last,
        // and aliases of one encoding have to compare as the same.
        rc = StringFactoryQueryCodePage(factory, &name, encoding);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        while (length > 0 && bytes[length - 1] == 0) length--;
        StringGuard guard(string);
        rc = StoreBytes(&string->codePage, bytes, length);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        // Set only after the bytes are stored, so that a failed allocation leaves the old name
        // with the old bytes.
        string->codePageName = name;
        SetOnlyForm(string, STRING_FORM_CODEPAGE);
        return RC_SUCCESS;
    }
    CodePageConverter *entry = nullptr;
    rc = QueryConverter(factory, encoding, &entry);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    StringGuard guard(string);
    int32 produced = 0;
    rc = DecodeToUnits(factory, entry, &string->utf16, 0, bytes, length, &produced);
    if (rc != RC_SUCCESS) {
        // The buffer may hold part of the new text: keep the UTF-16 form only if it was not touched.
        string->validForms &= ~STRING_FORM_UTF16;
        // If UTF-16 was the current form, the text had its source in the buffer just overwritten,
        // and the string is emptied. If it was a derived form, dropping its bit is enough: it is
        // made again from the current form when asked for.
        if (string->currentForm == STRING_FORM_UTF16) ClearText(string);
        REPORT_RC(rc);
        return rc;
    }
    // The zeros are cut after decoding, not before: in an encoding with two bytes per character a
    // zero byte can be half of the last character. \"A\" in little-endian UTF-16 is 41 00, and
    // cutting the byte would break it.
    uint16 *units = (uint16 *)string->utf16.data;
    while (produced > 0 && units[produced - 1] == 0) produced--;
    units[produced] = 0;
    string->utf16.count = produced;
    SetOnlyForm(string, STRING_FORM_UTF16);
    return RC_SUCCESS;
}

RC StringAssign(HSTRING target, HSTRING source)
{
    if (!target || !source) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // A string assigned to itself is already right, and the setters would copy a buffer onto
    // itself.
    if (target == source) return RC_SUCCESS;
    RC rc;
    // Takes the first valid form in the order UTF-16, UTF-8, code page, so nothing is converted on
    // the source's side and the target may end in another current form than the source had. A
    // source without text clears the target.
    if (source->validForms & STRING_FORM_UTF16) {
        rc = StringSetUTF16StringWithLength(target, (const uint16 *)source->utf16.data, source->utf16.count);
    } else if (source->validForms & STRING_FORM_UTF8) {
        rc = StringSetUtf8StringWithLength(target, (const char *)source->utf8.data, source->utf8.count);
    } else if (source->validForms & STRING_FORM_CODEPAGE) {
        rc = StringSetCodepageStringWithLength(target, source->codePageName, (const char *)source->codePage.data,
                                               source->codePage.count);
    } else {
        rc = StringClear(target);
    }
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC StringClear(HSTRING string)
{
    if (!string) return RC_INVALID_PARAMETER;
    StringGuard guard(string);
    ClearText(string);
    return RC_SUCCESS;
}

// Frees the buffers of the forms other than keep (after an append).
static void ReleaseOtherForms(HSTRING string, int32 keep)
{
    // Unlike SetOnlyForm alone this gives the memory back. Pointers handed out earlier for the
    // other forms or the cache end with it.
    if (keep != STRING_FORM_CODEPAGE) DynamicArrayRelease(&string->codePage);
    if (keep != STRING_FORM_UTF8) DynamicArrayRelease(&string->utf8);
    if (keep != STRING_FORM_UTF16) DynamicArrayRelease32(&string->utf16);
    DynamicArrayRelease(&string->cache);
    SetOnlyForm(string, keep);
}

RC StringAppend(HSTRING target, HSTRING source)
{
    if (!target || !source) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    PairGuard guard(target, source);
    int32 form = STRING_FORM_NONE;
    // Makes the form the two share, then the append is a plain copy in that form. A target in
    // UTF-8 and a source with a valid UTF-16 form therefore ends as UTF-16.
    RC rc = CommonForm(target, source, &form);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    switch (form) {
    case STRING_FORM_UTF16: {
        const int32 existing = target->utf16.count;
        const int32 added = source->utf16.count;
        // Written as a subtraction because existing + added + 1 could overflow int32 before it
        // could be compared.
        if (added > INT32_MAX - 1 - existing) { REPORT_RC(RC_OUT_OF_RANGE); return RC_OUT_OF_RANGE; }
        // Ensure first: for a string appended to itself the block may move.
        rc = DynamicArrayEnsure32(&target->utf16, existing + added + 1);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        uint16 *units = (uint16 *)target->utf16.data;
        // The source's pointer is read here, after the growth. For a string appended to itself
        // with 3 units, units 0 to 2 go to 3 to 5, count becomes 6 and the terminator lands at 6.
        memmove(units + existing, source->utf16.data, (size_t)added * 2);
        target->utf16.count = existing + added;
        units[target->utf16.count] = 0;
        break;
    }
    case STRING_FORM_UTF8:
        rc = AppendBytes(&target->utf8, (const char *)source->utf8.data, source->utf8.count);
        break;
    default:
        rc = AppendBytes(&target->codePage, (const char *)source->codePage.data, source->codePage.count);
        break;
    }
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    ReleaseOtherForms(target, form);
    return RC_SUCCESS;
}

RC StringAppendCodepageStringWithLength(HSTRING target, const char *encoding, const char *bytes, size_t length)
{
    if (!target || !encoding || (!bytes && length)) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HSTRINGFACTORY factory = target->factory;
    const char *name = nullptr;
    RC rc = StringFactoryQueryCodePage(factory, &name, encoding);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    StringGuard guard(target);
    // The two quick paths append bytes without decoding anything, and need the target's current
    // form to be in the same encoding. name is the IANA name, so an alias of the encoding matches
    // too.
    if (target->currentForm == STRING_FORM_CODEPAGE && SameName(target->codePageName, name)) {
        rc = AppendBytes(&target->codePage, bytes, length);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        SetOnlyForm(target, STRING_FORM_CODEPAGE);
        return RC_SUCCESS;
    }
    if (target->currentForm == STRING_FORM_UTF8 && strcmp(name, STRING_ENCODING_UTF8) == 0) {
        rc = AppendBytes(&target->utf8, bytes, length);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        SetOnlyForm(target, STRING_FORM_UTF8);
        return RC_SUCCESS;
    }
    CodePageConverter *entry = nullptr;
    rc = QueryConverter(factory, encoding, &entry);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = MakeUTF16(target);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    int32 produced = 0;
    const int32 existing = target->utf16.count;
    // Decodes behind the existing units. count is not raised until this has succeeded, so a
    // failure leaves the old text in place once its terminator, which may have been overwritten,
    // is put back.
    rc = DecodeToUnits(factory, entry, &target->utf16, existing, bytes, length, &produced);
    if (rc != RC_SUCCESS) {
        ((uint16 *)target->utf16.data)[existing] = 0;
        REPORT_RC(rc);
        return rc;
    }
    target->utf16.count = existing + produced;
    SetOnlyForm(target, STRING_FORM_UTF16);
    return RC_SUCCESS;
}

RC StringAppendFormat(HSTRING target, const char *format, ...)
{
    if (!target || !format) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    char small[1024];
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf returns the full length even when the text was cut, so one call tells whether the
    // block of 1024 bytes was enough: up to 1023 characters fit with the terminator.
    int length = vsnprintf(small, sizeof small, format, arguments);
    va_end(arguments);
    if (length < 0) { REPORT_RC(RC_INVALID_FORMAT); return RC_INVALID_FORMAT; }
    // Longer output is formatted again into a block of its size: no text is lost.
    char *text = small;
    if ((size_t)length >= sizeof small) {
        text = (char *)MemoryAlloc((size_t)length + 1);
        if (!text) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
        // The first vsnprintf used up the argument list, so it has to be started afresh for the
        // second.
        va_start(arguments, format);
        vsnprintf(text, (size_t)length + 1, format, arguments);
        va_end(arguments);
    }
    // The formatted bytes are read as Latin-1: each byte above 0x7F becomes one character, so the
    // two bytes of a UTF-8 \"é\" passed through %s arrive as two characters. Text beyond ASCII
    // belongs in a string of its own and in StringAppend.
    RC rc = StringAppendCodepageStringWithLength(target, STRING_ENCODING_LATIN1, text, (size_t)length);
    if (text != small) MemoryFree(text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC StringQueryUTF8String(HSTRING string, const char **text)
{
    if (!string || !text) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    StringGuard guard(string);
    // The pointer leads into the string's own buffer. It holds until the string is changed,
    // appended to or released, and the caller must not free it.
    RC rc = MakeUTF8(string);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    *text = (const char *)string->utf8.data;
    return RC_SUCCESS;
}

RC StringQueryUTF16String(HSTRING string, const uint16_t **text, int *length)
{
    if (!string || !text) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    StringGuard guard(string);
    RC rc = MakeUTF16(string);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    *text = (const uint16_t *)string->utf16.data;
    // The length counts units without the terminator; a caller that passes null has to rely on the
    // terminating zero.
    if (length) *length = string->utf16.count;
    return RC_SUCCESS;
}

RC StringQueryCodepageString(HSTRING string, const char *encoding, const char **text, size_t *length)
{
    if (!string || !encoding || !text) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    StringGuard guard(string);
    // Asks the cheapest source first: the cached conversion, then the code page form itself, then
    // a new conversion. The caller's text ends with the next query for another encoding that has
    // to convert, because there is one cache.
    if (string->cacheEncoding && SameName(string->cacheEncoding, encoding)) {
        *text = (const char *)string->cache.data;
        if (length) *length = string->cache.count;
        return RC_SUCCESS;
    }
    if ((string->validForms & STRING_FORM_CODEPAGE) && SameName(string->codePageName, encoding)) {
        *text = (const char *)string->codePage.data;
        if (length) *length = string->codePage.count;
        return RC_SUCCESS;
    }
    RC rc = MakeUTF16(string);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    CodePageConverter *entry = nullptr;
    rc = QueryConverter(string->factory, encoding, &entry);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // Comes before the conversion, which writes into the same buffer. If it fails, the cache must
    // not go on answering under its old name with half-written bytes.
    EmptyCache(string);
    // Room for the largest size of each unit and ten more: 5 units in an encoding with one byte
    // per character reserve 15 bytes, to which EncodeFromUnits adds one for the terminator.
    const uint64 reserve = ((uint64)string->utf16.count + 10) * (uint64)ucnv_getMaxCharSize(entry->converter);
    uint64 produced = 0;
    rc = EncodeFromUnits(string->factory, entry, &string->cache, reserve, (const uint16 *)string->utf16.data,
                         string->utf16.count, &produced);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    string->cache.count = produced;
    // The entry's copy of the name, not the caller's pointer, since the cache outlives the call.
    string->cacheEncoding = entry->name;
    *text = (const char *)string->cache.data;
    if (length) *length = produced;
    return RC_SUCCESS;
}

RC StringQueryEncoding(HSTRING string, const char **encoding)
{
    if (!string || !encoding) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    StringGuard guard(string);
    // Tells the form the text was last set in, not the forms made from it since. For a string
    // without text *encoding is left as the caller had it, so it has to be set beforehand.
    switch (string->currentForm) {
    case STRING_FORM_UTF8: *encoding = STRING_ENCODING_UTF8; break;
    case STRING_FORM_UTF16: *encoding = STRING_ENCODING_UTF16; break;
    case STRING_FORM_CODEPAGE: *encoding = string->codePageName; break;
    default: break;
    }
    return RC_SUCCESS;
}

RC StringQueryIsEmpty(HSTRING string, bool *empty)
{
    if (!string || !empty) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    StringGuard guard(string);
    // The count of the current form is enough, so no form is made just to learn whether there is
    // text.
    switch (string->currentForm) {
    case STRING_FORM_UTF8: *empty = string->utf8.count == 0; break;
    case STRING_FORM_UTF16: *empty = string->utf16.count == 0; break;
    case STRING_FORM_CODEPAGE: *empty = string->codePage.count == 0; break;
    default: *empty = true; break;
    }
    return RC_SUCCESS;
}

bool StringIsEmpty(HSTRING string)
{
    // A null string and a failed query count as empty, so callers can test an optional string in
    // one step.
    if (!string) return true;
    bool empty = true;
    if (StringQueryIsEmpty(string, &empty) != RC_SUCCESS) return true;
    return empty;
}

bool StringIsXmlBlank(HSTRING string)
{
    // Blank means nothing but XML's four white space characters; a no-break space, for one, is
    // text. Null and empty strings are blank.
    if (StringIsEmpty(string)) return true;
    const char *text = StringGetUTF8String(string);
    if (!text) return true;
    for (; *text; text++)
        if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r') return false;
    return true;
}

uint32_t StringQueryXmlForbiddenChar(HSTRING string)
{
    if (StringIsEmpty(string)) return 0;
    const char *text = StringGetUTF8String(string);
    if (!text) return 0;
    // Returns the first offender, such as 8 for a backspace, and 0 when there is none. Looking at
    // bytes is enough, since in UTF-8 a byte below 0x20 is always a character by itself.
    for (const unsigned char *byte = (const unsigned char *)text; *byte; byte++) {
        if (*byte < 0x20 && *byte != '\t' && *byte != '\n' && *byte != '\r') return *byte;
        // U+FFFE and U+FFFF: EF BF BE and EF BF BF.
        if (byte[0] == 0xEF && byte[1] == 0xBF && (byte[2] == 0xBE || byte[2] == 0xBF))
            return byte[2] == 0xBE ? 0xFFFEu : 0xFFFFu;
    }
    return 0;
}

RC StringQueryXmlTextRefusal(HSTRING text, const char *what, std::string *reason)
{
    if (!what || !reason) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // RC_SUCCESS says only that the question was answered. An empty *reason means that the text
    // may be written, a filled one is the refusal in words. A null text is accepted.
    reason->clear();
    const uint32_t forbidden = StringQueryXmlForbiddenChar(text);
    if (!forbidden) return RC_SUCCESS;
    char words[256];
    // The block bounds the message, so a long what is cut and not overrun. A backspace shows as
    // U+0008.
    snprintf(words, sizeof words,
             "The %s can't hold the character U+%04X: a grammar file is XML 1.0, which has no way to write it. "
             "Nothing was changed.",
             what, (unsigned)forbidden);
    try {
        *reason = words;
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

RC StringQueryXmlTextRefusalUtf8(const char *text, const char *what, std::string *reason)
{
    if (!what || !reason) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HSTRING string = NULL;
    // A null text makes no string and passes as allowed, like a null string in the function above.
    RC rc = text ? StringCreateFromUtf8String(&string, NULL, text) : RC_SUCCESS;
    if (rc == RC_SUCCESS) rc = StringQueryXmlTextRefusal(string, what, reason);
    if (string && StringDestroy(string) != RC_SUCCESS) REPORT_DESTROY("text", "StringDestroy");
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC StringQueryLastChar(HSTRING string, uint16_t *last)
{
    if (!string || !last) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    StringGuard guard(string);
    *last = 0;
    // The answer is the last unit of whatever form is current, not a character. For \"é\" it is
    // 0xA9 in UTF-8, the second of its two bytes, and 0xE9 in UTF-16. 0 stands for a string
    // without text.
    switch (string->currentForm) {
    case STRING_FORM_UTF8:
        if (string->utf8.count) *last = ((const uint8 *)string->utf8.data)[string->utf8.count - 1];
        break;
    case STRING_FORM_UTF16:
        if (string->utf16.count) *last = ((const uint16 *)string->utf16.data)[string->utf16.count - 1];
        break;
    case STRING_FORM_CODEPAGE:
        if (string->codePage.count) *last = ((const uint8 *)string->codePage.data)[string->codePage.count - 1];
        break;
    default: break;
    }
    return RC_SUCCESS;
}

const char *StringGetUTF8String(HSTRING string)
{
    const char *text = nullptr;
    RC rc = StringQueryUTF8String(string, &text);
    // Null stands for failure alone; an empty string gives a pointer to a terminator.
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return nullptr; }
    return text;
}

const uint16_t *StringGetUTF16String(HSTRING string)
{
    const uint16_t *text = nullptr;
    RC rc = StringQueryUTF16String(string, &text, nullptr);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return nullptr; }
    return text;
}

const char *StringGetLatin1String(HSTRING string)
{
    const char *text = nullptr;
    RC rc = StringQueryCodepageString(string, STRING_ENCODING_LATIN1, &text, nullptr);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return nullptr; }
    return text;
}

int StringUTF16Length(const uint16_t *text)
{
    if (!text) return 0;
    int length = 0;
    while (text[length]) length++;
    return length;
}

// The "C" locale, made once for the process and never freed; null when it
// could not be made (out of memory), and the process's locale serves.
static locale_t NumericLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return locale;
}

double StringToDouble(const char *text, char **end)
{
    // Reads a point as the decimal sign whatever locale the user runs in. Under a locale with a
    // decimal comma plain strtod would stop at the point of \"1.5\" and return 1.
    const locale_t locale = NumericLocale();
    return locale ? strtod_l(text, end, locale) : strtod(text, end);
}

// uselocale changes the calling thread only, so other threads keep their locale. The guard must
// end on the thread that made it, or the restoring call would hit another thread.
StringNumericLocaleGuard::StringNumericLocaleGuard() : previous_(nullptr)
{
    const locale_t locale = NumericLocale();
    if (locale) previous_ = (void *)uselocale(locale);
}

StringNumericLocaleGuard::~StringNumericLocaleGuard()
{
    // Null when no \"C\" locale could be made; nothing was switched then, and nothing is put back.
    if (previous_) uselocale((locale_t)previous_);
}

// b's length minus a's, clamped to int.
static int LengthDifference(uint64 aLength, uint64 bLength)
{
    // Lengths 3 and 5 give 2, 5 and 3 give -2. The difference is formed in the direction that
    // can't wrap, as the lengths are unsigned, and the lower clamp is -INT32_MAX so that the
    // result can still be negated.
    if (bLength == aLength) return 0;
    if (bLength > aLength) return bLength - aLength > (uint64)INT32_MAX ? INT32_MAX : (int)(bLength - aLength);
    return aLength - bLength > (uint64)INT32_MAX ? -INT32_MAX : -(int)(aLength - bLength);
}

int StringCompare(HSTRING a, HSTRING b)
{
    // The sign is the reverse of strcmp's: the result is positive when b is the greater, so
    // comparing \"a\" with \"b\" gives a positive number. Null counts as the smallest. The order
    // depends on the form the two meet in, see StringCompareUTF16Keys.
    if (a == b) return 0;
    if (!a) return 1;
    if (!b) return -1;
    PairGuard guard(a, b);
    int32 form = STRING_FORM_NONE;
    RC rc = CommonForm(a, b, &form);
    // A failed conversion leaves nothing to compare and is answered like equality, after the
    // report.
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return 0; }
    if (form == STRING_FORM_UTF8) {
        uint64 shorter = a->utf8.count < b->utf8.count ? a->utf8.count : b->utf8.count;
        int result = shorter ? memcmp(b->utf8.data, a->utf8.data, shorter) : 0;
        // Where one text begins with the other, the longer is the greater: \"ab\" against \"abc\"
        // gives 1, as b is longer by one byte.
        return result ? result : LengthDifference(a->utf8.count, b->utf8.count);
    }
    if (form == STRING_FORM_UTF16) {
        int32 shorter = a->utf16.count < b->utf16.count ? a->utf16.count : b->utf16.count;
        // Stored bytes in memory order, as the engine has always ordered UTF-16 keys.
        int result = shorter ? memcmp(b->utf16.data, a->utf16.data, (size_t)shorter * 2) : 0;
        return result ? result : LengthDifference(a->utf16.count, b->utf16.count);
    }
    // Code page texts are ordered by length first, and by their bytes only when the lengths are
    // equal. That is quick for equality, but no alphabetical order.
    if (a->codePage.count != b->codePage.count) return LengthDifference(a->codePage.count, b->codePage.count);
    if (!a->codePage.count) return 0;
    return strncmp((const char *)b->codePage.data, (const char *)a->codePage.data, a->codePage.count);
}

int StringCompareKeys(const void *key1, const void *key2)
{
    return StringCompare((HSTRING)key1, (HSTRING)key2);
}

int StringCompareUTF16Keys(const void *key1, const void *key2)
{
    HSTRING first = (HSTRING)key1;
    HSTRING second = (HSTRING)key2;
    const uint16_t *text = nullptr;
    // Makes the UTF-16 form of both keys first, so that StringCompare meets them in UTF-16 each
    // time. Keys of mixed forms would else be ordered by bytes in one comparison and by length in
    // another, and a sorted collection needs one order throughout. The text pointer itself is not
    // used.
    if (first && StringQueryUTF16String(first, &text, nullptr) != RC_SUCCESS) {
        REPORT_RC(RC_CONVERT_STRING);
        return 0;
    }
    if (second && StringQueryUTF16String(second, &text, nullptr) != RC_SUCCESS) {
        REPORT_RC(RC_CONVERT_STRING);
        return 0;
    }
    return StringCompare(first, second);
}

RC StringReplaceChar(HSTRING string, uint16_t find, uint16_t replacement)
{
    if (!string) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    StringGuard guard(string);
    // Changes the text in place in its current form. One unit replaces one unit, so the count and
    // the terminator stay right.
    const int32 form = string->currentForm;
    if (form == STRING_FORM_UTF16) {
        uint16 *units = (uint16 *)string->utf16.data;
        for (int32 index = 0; index < string->utf16.count; index++)
            if (units[index] == find) units[index] = replacement;
    } else if (form == STRING_FORM_UTF8 || form == STRING_FORM_CODEPAGE) {
        // A byte form cannot take a replacement that needs more than one byte.
        if (find > 0x7E && replacement > 0x7F) { REPORT_RC(RC_NOT_IMPLEMENTED); return RC_NOT_IMPLEMENTED; }
        DYNAMIC_ARRAY *buffer = form == STRING_FORM_UTF8 ? &string->utf8 : &string->codePage;
        uint8 *bytes = (uint8 *)buffer->data;
        if (find < 0x80) {  // only ASCII bytes stand for themselves in every byte form
            for (uint64 index = 0; index < buffer->count; index++)
                if (bytes[index] == find) bytes[index] = (uint8)replacement;
        }
    }
    // Forms made earlier and the cache still hold the old character, so they are dropped. For a
    // string without text form is STRING_FORM_NONE, and it stays empty.
    SetOnlyForm(string, form);
    return RC_SUCCESS;
}

RC StringSplitAtLastChar(HSTRING *head, HSTRING *tail, HSTRING string, HSTRING separator)
{
    if (!string || !separator) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Both results start as null, which is how a caller tells a part that was not made. Either
    // pointer may be null when that part is not wanted.
    if (head) *head = nullptr;
    if (tail) *tail = nullptr;
    int32 form = STRING_FORM_NONE;
    const char *name = nullptr;
    DYNAMIC_ARRAY bytes;
    DynamicArrayInit(&bytes, 1);
    RC rc;
    uint64 split = 0;
    bool present = false;
    {
        PairGuard guard(string, separator);
        rc = CommonForm(string, separator, &form);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        // The search works on code page bytes. When the two strings meet in another form, or the
        // separator is empty, the call succeeds and both results stay null.
        if (form != STRING_FORM_CODEPAGE || separator->codePage.count == 0) return RC_SUCCESS;
        const uint8 wanted = ((const uint8 *)separator->codePage.data)[0];
        const uint8 *text = (const uint8 *)string->codePage.data;
        // Only the first byte of the separator is looked for. The index runs one above the
        // position, so that the unsigned counter can stop at 0.
        for (uint64 index = string->codePage.count; index > 0; index--) {
            if (text[index - 1] == wanted) {
                split = index - 1;
                present = true;
                break;
            }
        }
        name = string->codePageName;
        // The bytes are copied while the guards are held, and the parts are made from the copy
        // after they have ended.
        rc = present ? StoreBytes(&bytes, (const char *)text, string->codePage.count) : RC_SUCCESS;
    }
    // Without a separator the whole text is the tail, and head stays null.
    if (rc == RC_SUCCESS && !present && tail) rc = StringCreateCopy(tail, string);
    // The separator goes with the tail: \"a/b/c\" split at \"/\" gives split 3, head \"a/b\" and
    // tail \"/c\". A separator at the very start gives an empty head, not a null one.
    if (rc == RC_SUCCESS && present && head)
        rc = StringCreateFromCodepageStringWithLength(head, string->factory, name, (const char *)bytes.data, split);
    if (rc == RC_SUCCESS && present && tail) {
        rc = StringCreateFromCodepageStringWithLength(tail, string->factory, name, (const char *)bytes.data + split,
                                                      bytes.count - split);
        // The caller gets both parts or neither, so a head already made is taken back.
        if (rc != RC_SUCCESS && head && *head) {
            if (StringDestroy(*head) != RC_SUCCESS) REPORT_DESTROY("head", "StringDestroy");
            *head = nullptr;
        }
    }
    DynamicArrayRelease(&bytes);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- ICU set-up records

// Plain C++ strings: under the set-up lock nothing may trace, and the engine's
// strings and arrays trace their failures.
struct _ICU_SETUP {
    // Starts at 1 for the caller of StringInitICU; read and changed under g_icuLock.
    int32 referenceCount = 1;
    std::string userResourcePath;  // empty without a second path
    // Copied by each factory when it is made. A name added later reaches the list of new factories
    // only, though an older factory can still open the converter by name.
    std::vector<std::string> customNames;  // in the order the folders listed them
};

// Guards the two process-wide values below and the set-ups' names. Nothing
// traces while it is held: the trace makes string factories under its own
// lock, and a factory reads the names under this one.
static std::mutex g_icuLock;
// The set-up that factories fall back on when none is passed. It is lent, not counted:
// StringExitICU clears it before it frees the record.
static HICUSETUP g_processSetup = nullptr;
// Stays set after StringExitICU, since ICU itself is set up once for the process.
static bool g_icuInitialised = false;

// ---------------------------------------------------------------- string factory

RC StringFactoryCreate(HSTRINGFACTORY *out, HICUSETUP setup, unsigned flags)
{
    // The two lists are made first, then the custom names are registered without opening their
    // converters. A failure at any step goes through StringFactoryDestroy, which copes with a
    // missing list. Only a finished factory reaches *out.
    if (!out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HSTRINGFACTORY factory = new (std::nothrow) StringFactory();
    if (!factory) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    factory->locking = !(flags & STRING_FACTORY_NO_LOCKS);
    factory->pooling = (flags & STRING_FACTORY_POOL) != 0;
    DynamicArrayInit32(&factory->pool, sizeof(HSTRING));
    RC rc = SortColCreate(&factory->encodings, CompareNames, nullptr, DestroyEntry);
    // The names are copied under the set-up lock and registered after it (the
    // factory is nobody else's yet).
    std::vector<std::string> names;
    if (rc == RC_SUCCESS) {
        std::lock_guard<std::mutex> guard(g_icuLock);
        HICUSETUP source = setup ? setup : g_processSetup;
        try {
            if (source) names = source->customNames;
        } catch (const std::bad_alloc &) {
            rc = RC_OUT_OF_MEMORY;
        }
    }
    // Errors stop the loop through rc. A custom name of 256 bytes or more is such an error and
    // fails the whole creation.
    for (size_t index = 0; rc == RC_SUCCESS && index < names.size(); index++)
        if (!names[index].empty()) rc = RegisterName(factory, names[index].c_str(), nullptr);
    if (rc != RC_SUCCESS) {
        if (StringFactoryDestroy(factory) != RC_SUCCESS) REPORT_DESTROY("factory", "StringFactoryDestroy");
        REPORT_RC(rc);
        return rc;
    }
    *out = factory;
    return RC_SUCCESS;
}

RC StringFactoryCreateReference(HSTRINGFACTORY *out, HSTRINGFACTORY factory)
{
    if (!out || !factory) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Relaxed order is enough for taking a reference, as the caller already holds one and nothing
    // is read on the strength of the new count. Dropping one in StringFactoryDestroy needs the
    // stronger order, so that the thread that frees sees what the others wrote.
    factory->referenceCount.fetch_add(1, std::memory_order_relaxed);
    *out = factory;
    return RC_SUCCESS;
}

RC StringFactoryDestroy(HSTRINGFACTORY factory)
{
    if (!factory) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    int32 left = factory->referenceCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left > 0) {
        // References left may all belong to parked strings, which nobody can reach any more once
        // the owner is gone.
        if (factory->pooling) FreeIfOnlyPooled(factory);
        return RC_SUCCESS;
    }
    FreeFactory(factory);
    return RC_SUCCESS;
}

static void FreeFactory(HSTRINGFACTORY factory)
{
    // Parked strings must have been freed by FreeIfOnlyPooled before; this releases only the array
    // that listed them. Closing the converters is left to the collection's destroy callback.
    DynamicArrayRelease32(&factory->pool);
    if (factory->encodings && SortColDestroy(factory->encodings) != RC_SUCCESS)
        REPORT_DESTROY("factory->encodings", "SortColDestroy");
    delete factory;
}

// Parked strings hold references to their factory. When they are all that is
// left, nobody can ask for them again: they are freed with the factory.
static bool FreeIfOnlyPooled(HSTRINGFACTORY factory)
{
    {
        OptionalLock guard(FactoryLock(factory));
        const int32 parked = factory->pool.count;
        // Each parked string holds one reference, so 3 parked strings and a count of 3 mean that
        // nobody else is left, while a count of 4 means an owner or a string in use.
        if (parked == 0 || factory->referenceCount.load(std::memory_order_acquire) != parked) return false;
        // StringDestroy would park the strings again, so their records are freed directly and the
        // references they held are written off in one step by setting the count to 0.
        for (int32 index = 0; index < parked; index++) FreeStringRecord(((HSTRING *)factory->pool.data)[index]);
        factory->pool.count = 0;
        factory->referenceCount.store(0);
    }
    // Outside the guard's scope, because the mutex the guard unlocks is part of the factory.
    FreeFactory(factory);
    return true;
}

RC StringFactoryQueryCodePage(HSTRINGFACTORY factory, const char **out, const char *encoding)
{
    if (!encoding) return RC_INVALID_PARAMETER;
    if (!out || !*encoding) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = ResolveFactory(factory, &factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // Maps an alias to the IANA name and gives back the factory's lasting copy of it. No converter
    // is opened: a name unknown to ICU is registered as it stands and fails when it is first used
    // to convert.
    const char *name = IanaName(encoding);
    OptionalLock guard(FactoryLock(factory));
    CodePageConverter *entry = nullptr;
    rc = RegisterName(factory, name, &entry);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    *out = entry->name;
    return RC_SUCCESS;
}

RC StringFactoryQueryCodePageCount(HSTRINGFACTORY factory, int *count)
{
    if (!count) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = ResolveFactory(factory, &factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    OptionalLock guard(FactoryLock(factory));
    // ICU's list is registered on the first count. If that fails halfway the flag stays clear, and
    // the next call goes through the list again; names already there are simply found.
    if (!factory->listed) {
        const int32 available = ucnv_countAvailable();
        for (int32 index = 0; index < available; index++) {
            const char *name = ucnv_getAvailableName(index);
            if (!name) continue;
            name = IanaName(name);
            if (!*name || strcmp(name, "x11-compound-text") == 0) continue;
            rc = RegisterName(factory, name, nullptr);
            if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        }
        factory->listed = true;
    }
    // Counts everything registered: ICU's list, the custom names and any alias that was used as
    // passed. The number can therefore grow between two calls.
    int32 entries = 0;
    rc = SortColQueryCount(factory->encodings, &entries);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    *count = entries;
    return RC_SUCCESS;
}

RC StringFactoryQueryCodePageByIndex(HSTRINGFACTORY factory, const char **out, int index)
{
    if (!out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = ResolveFactory(factory, &factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    OptionalLock guard(FactoryLock(factory));
    void *value = nullptr;
    // Indexes follow the strcmp order of the names, so a name registered in between shifts those
    // behind it. To list all encodings call StringFactoryQueryCodePageCount first, which fills the
    // list.
    rc = SortColQueryByIndex(factory->encodings, index, &value);
    if (rc != RC_SUCCESS) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error querying code page '%d'", index);
        REPORT_RC(rc);
        return rc;
    }
    *out = ((CodePageConverter *)value)->name;
    return RC_SUCCESS;
}

// ICU converter type (ucnv_getType) to encoding class.
static ENCODING_TYPE EncodingTypeOf(UConverterType type)
{
    // Indexed by the value of UConverterType, so the order of the lines is fixed by ICU's enum.
    // The class decides how StringSetCodepageStringWithLength keeps the bytes.
    static const ENCODING_TYPE table[33] = {
        ENCODING_TYPE_SINGLE_BYTE,  // UCNV_SBCS
        ENCODING_TYPE_TWO_BYTE,     // UCNV_DBCS
        ENCODING_TYPE_MULTI_BYTE,   // UCNV_MBCS
        ENCODING_TYPE_SINGLE_BYTE,  // UCNV_LATIN_1
        ENCODING_TYPE_UTF8,         // UCNV_UTF8
        ENCODING_TYPE_TWO_BYTE,     // UCNV_UTF16_BigEndian
        ENCODING_TYPE_TWO_BYTE,     // UCNV_UTF16_LittleEndian
        ENCODING_TYPE_FOUR_BYTE,    // UCNV_UTF32_BigEndian
        ENCODING_TYPE_FOUR_BYTE,    // UCNV_UTF32_LittleEndian
        ENCODING_TYPE_SINGLE_BYTE,  // UCNV_EBCDIC_STATEFUL
        ENCODING_TYPE_SINGLE_BYTE,  // UCNV_ISO_2022
        ENCODING_TYPE_MULTI_BYTE,   ENCODING_TYPE_MULTI_BYTE, ENCODING_TYPE_MULTI_BYTE,
        ENCODING_TYPE_MULTI_BYTE,   ENCODING_TYPE_MULTI_BYTE, ENCODING_TYPE_MULTI_BYTE,
        ENCODING_TYPE_MULTI_BYTE,   ENCODING_TYPE_MULTI_BYTE, ENCODING_TYPE_MULTI_BYTE,
        ENCODING_TYPE_MULTI_BYTE,   ENCODING_TYPE_MULTI_BYTE, ENCODING_TYPE_MULTI_BYTE,  // UCNV_LMBCS_1 .. _LAST
        ENCODING_TYPE_SINGLE_BYTE,  // UCNV_HZ
        ENCODING_TYPE_SINGLE_BYTE,  // UCNV_SCSU
        ENCODING_TYPE_SINGLE_BYTE,  // UCNV_ISCII
        ENCODING_TYPE_SINGLE_BYTE,  // UCNV_US_ASCII
        ENCODING_TYPE_SINGLE_BYTE,  // UCNV_UTF7
        ENCODING_TYPE_SINGLE_BYTE,  // UCNV_BOCU1
        ENCODING_TYPE_TWO_BYTE,     // UCNV_UTF16
        ENCODING_TYPE_FOUR_BYTE,    // UCNV_UTF32
        ENCODING_TYPE_SINGLE_BYTE,  // UCNV_CESU8
        ENCODING_TYPE_SINGLE_BYTE,  // UCNV_IMAP_MAILBOX
    };
    // ICU's value for an unsupported converter is -1, and a newer ICU may add types above 32; both
    // give ENCODING_TYPE_UNKNOWN instead of a read outside the table.
    return (type >= 0 && type <= 32) ? table[type] : ENCODING_TYPE_UNKNOWN;
}

RC StringFactoryQueryEncodingType(HSTRINGFACTORY factory, const char *encoding, ENCODING_TYPE *type)
{
    if (!encoding || !type) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = ResolveFactory(factory, &factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    CodePageConverter *entry = nullptr;
    rc = QueryConverter(factory, encoding, &entry);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    *type = EncodingTypeOf(ucnv_getType(entry->converter));
    return RC_SUCCESS;
}

RC StringFactoryQueryMinBytesPerChar(HSTRINGFACTORY factory, const char *encoding, int *count)
{
    if (!encoding || !count) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = ResolveFactory(factory, &factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    CodePageConverter *entry = nullptr;
    rc = QueryConverter(factory, encoding, &entry);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    *count = ucnv_getMinCharSize(entry->converter);
    return RC_SUCCESS;
}

RC StringFactoryQueryMaxBytesPerChar(HSTRINGFACTORY factory, const char *encoding, int *count)
{
    if (!encoding || !count) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // ICU counts UTF-8 per UTF-16 unit (3); a character takes up to 4 bytes.
    if (strcmp(encoding, STRING_ENCODING_UTF8) == 0) {
        *count = 4;
        return RC_SUCCESS;
    }
    RC rc = ResolveFactory(factory, &factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    CodePageConverter *entry = nullptr;
    rc = QueryConverter(factory, encoding, &entry);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    *count = ucnv_getMaxCharSize(entry->converter);
    return RC_SUCCESS;
}

RC StringFactoryQueryPrintableBytes(HSTRINGFACTORY factory, const char *encoding, bool table[256])
{
    if (!encoding || !table) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = ResolveFactory(factory, &factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    CodePageConverter *entry = nullptr;
    rc = QueryConverter(factory, encoding, &entry);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // Decodes all 256 byte values in one go, so that the unit at an index belongs to the byte of
    // that value. units has one place more for the terminator.
    char bytes[256];
    for (int value = 0; value < 256; value++) bytes[value] = (char)value;
    UChar units[257];
    int32 count;
    {
        OptionalLock guard(EntryLock(factory, entry));
        UErrorCode status = U_ZERO_ERROR;
        ucnv_resetToUnicode(entry->converter);
        count = ucnv_toUChars(entry->converter, units, 257, bytes, 256, &status);
        // A failed conversion is turned into a count that the test below refuses, so that the lock
        // is let go before anything is reported.
        if (U_FAILURE(status)) count = 0;
    }
    // Every byte value must decode to exactly one unit, or the table means nothing.
    if (count < 256) { REPORT_RC(RC_CONVERT_STRING); return RC_CONVERT_STRING; }
    for (int value = 0; value < 256; value++) table[value] = u_isprint(units[value]);
    return RC_SUCCESS;
}

RC StringFactoryQueryCanEncode(HSTRINGFACTORY factory, const char *encoding, HSTRING string, bool *result)
{
    if (!encoding || !string || !result) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    const uint16_t *text = nullptr;
    int length = 0;
    // ICU is asked for the set of characters the encoding can write, and the whole text is tested
    // against it; nothing is converted. An empty text can always be encoded.
    RC rc = StringQueryUTF16String(string, &text, &length);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = ResolveFactory(factory, &factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    CodePageConverter *entry = nullptr;
    rc = QueryConverter(factory, encoding, &entry);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    UErrorCode status = U_ZERO_ERROR;
    // A start above the end is ICU's way of asking for an empty set, which ucnv_getUnicodeSet then
    // fills.
    USet *set = uset_open(1, 0);
    {
        OptionalLock guard(EntryLock(factory, entry));
        ucnv_getUnicodeSet(entry->converter, set, UCNV_ROUNDTRIP_AND_FALLBACK_SET, &status);
    }
    // *result is written only when the set is complete. The set is closed before the error is
    // returned, so it does not leak.
    if (U_SUCCESS(status)) *result = uset_containsAllCodePoints(set, (const UChar *)text, length);
    uset_close(set);
    if (U_FAILURE(status)) { REPORT_RC(RC_CONVERT_STRING); return RC_CONVERT_STRING; }
    return RC_SUCCESS;
}

void Utf16ReplaceNonPrintable(uint16_t *units, int64_t count, uint16_t replacement)
{
    if (!units) return;
    for (int64_t index = 0; index < count; index++) {
        const UChar32 unit = units[index];
        // White space is tested first because tab and line feed are control characters too: 0x09
        // becomes a space, 0x00 the replacement. Surrogate units count as defined and stay, so
        // pairs are kept whole. The length does not change.
        if (u_isWhitespace(unit)) units[index] = 0x20;
        else if (u_isISOControl(unit) || !u_isdefined(unit)) units[index] = replacement;
    }
}

// An output array for UTF-16 units: a zeroed record is accepted as empty.
static bool PrepareUnitArray(DYNAMIC_ARRAY32 *out)
{
    // A record with another element size is refused, as the units written would not match its
    // count. Only a record that is zeroed and without data is set up here.
    if (out->elementSize == 0 && !out->data) {
        out->elementSize = 2;
        out->growthStep = DYNAMIC_ARRAY_GROWTH_STEP;
    }
    return out->elementSize == 2;
}

static bool PrepareByteArray(DYNAMIC_ARRAY *out)
{
    // The same for bytes: a zeroed record becomes an empty byte array, and any element size but 1
    // is refused.
    if (out->elementSize == 0 && !out->data) {
        out->elementSize = 1;
        out->growthStep = DYNAMIC_ARRAY_GROWTH_STEP;
    }
    return out->elementSize == 1;
}

RC StringFactoryConvertToUTF16(HSTRINGFACTORY factory, const char *encoding, const DYNAMIC_ARRAY *bytes,
                               uint16_t replacement, bool replace, DYNAMIC_ARRAY32 *out)
{
    if (!encoding || !bytes || !out || !PrepareUnitArray(out) || (!bytes->data && bytes->count)) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    // No bytes give an empty array without asking for the converter, so an unknown encoding goes
    // unnoticed here.
    if (bytes->count == 0) {
        out->count = 0;
        return RC_SUCCESS;
    }
    RC rc = ResolveFactory(factory, &factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    CodePageConverter *entry = nullptr;
    rc = QueryConverter(factory, encoding, &entry);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    int32 produced = 0;
    const int32 previousCount = out->count;
    // Strict: bytes that are invalid in the encoding fail the call, unlike text set on a string,
    // where they become substitutes.
    rc = DecodeToUnits(factory, entry, out, 0, (const char *)bytes->data, bytes->count, &produced, true);
    if (rc != RC_SUCCESS) {
        out->count = previousCount;
        REPORT_RC(rc);
        return rc;
    }
    // Runs on the decoded units, so the replacement stands for characters that can't be shown and
    // not for invalid bytes, which have failed already.
    if (replace) Utf16ReplaceNonPrintable((uint16_t *)out->data, produced, replacement);
    out->count = produced;
    return RC_SUCCESS;
}

RC StringFactoryConvertFromUTF16(HSTRINGFACTORY factory, const char *encoding, const DYNAMIC_ARRAY32 *text,
                                 uint16_t replacement, DYNAMIC_ARRAY *out)
{
    (void)replacement;  // ICU substitutes with the encoding's own substitution bytes
    if (!encoding || !text || !out || !PrepareByteArray(out) || text->count < 0 || (!text->data && text->count)) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    RC rc = ResolveFactory(factory, &factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    CodePageConverter *entry = nullptr;
    rc = QueryConverter(factory, encoding, &entry);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    uint64 produced = 0;
    const uint64 previousCount = out->count;
    // Six bytes per unit is a generous first guess; 10 units reserve 61 bytes with the terminator.
    // More would be made on demand.
    rc = EncodeFromUnits(factory, entry, out, (uint64)text->count * 6, (const uint16 *)text->data, text->count,
                         &produced);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // A character that the encoding lacks turns into a single substitution
    // byte; for a pair of surrogate units that leaves fewer bytes than units.
    if (produced < (uint64)text->count) {
        out->count = previousCount;
        REPORT_RC(RC_CONVERT_STRING);
        return RC_CONVERT_STRING;
    }
    out->count = produced;
    return RC_SUCCESS;
}

RC StringFactoryConvert(HSTRINGFACTORY factory, const char *targetEncoding, DYNAMIC_ARRAY *out,
                        const char *sourceEncoding, const DYNAMIC_ARRAY *bytes)
{
    if (!targetEncoding || !sourceEncoding || !out || !bytes || !PrepareByteArray(out) ||
        (!bytes->data && bytes->count)) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    RC rc;
    // Equal names, or nothing to convert, mean a plain copy: the bytes are not checked against the
    // encoding, and an unknown name is not noticed.
    if (bytes->count == 0 || SameName(targetEncoding, sourceEncoding)) {
        rc = DynamicArrayEnsure(out, bytes->count + 1);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        if (bytes->count) memcpy(out->data, bytes->data, bytes->count);
        out->count = bytes->count;
        return RC_SUCCESS;
    }
    if (bytes->count > (uint64)INT32_MAX) { REPORT_RC(RC_OUT_OF_RANGE); return RC_OUT_OF_RANGE; }
    rc = ResolveFactory(factory, &factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    CodePageConverter *source = nullptr;
    CodePageConverter *target = nullptr;
    rc = QueryConverter(factory, sourceEncoding, &source);
    if (rc == RC_SUCCESS) rc = QueryConverter(factory, targetEncoding, &target);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // Sized by input bytes as if each were a character: 100 bytes to UTF-8, which ICU counts with
    // 3, reserve 110 * 3 + 2 = 332.
    rc = DynamicArrayEnsure(out, (bytes->count + 10) * (uint64)ucnv_getMaxCharSize(target->converter) + 2);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // Both entries are locked in address order, so that two threads converting
    // in opposite directions cannot wait for each other.
    CodePageConverter *first = source < target ? source : target;
    CodePageConverter *second = source < target ? target : source;
    OptionalLock firstGuard(EntryLock(factory, first));
    OptionalLock secondGuard(EntryLock(factory, second));
    // Made after the locks and so destroyed before them: the callbacks are put back while the
    // converters are still held.
    StopOnBadInput stop(source->converter, target->converter);
    for (;;) {
        // written and read are set anew in each round and the converters are reset by the call, so
        // after a growth the whole text is converted again and nothing of the stopped round
        // remains.
        UErrorCode status = U_ZERO_ERROR;
        char *written = (char *)out->data;
        const char *read = (const char *)bytes->data;
        uint64 room = out->capacity > (uint64)INT32_MAX ? (uint64)INT32_MAX : out->capacity;
        ucnv_convertEx(target->converter, source->converter, &written, written + room, &read,
                       read + bytes->count, nullptr, nullptr, nullptr, nullptr, true, true, &status);
        // ICU does not say here how much it needs, so the room is doubled. At INT32_MAX the
        // growing ends and the overflow is returned as RC_CONVERT_STRING.
        if (status == U_BUFFER_OVERFLOW_ERROR && out->capacity < (uint64)INT32_MAX) {
            rc = DynamicArrayEnsure(out, out->capacity * 2);
            if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
            continue;
        }
        if (IsBadInput(status))
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Cannot convert from '%s' to '%s'", source->name, target->name);
        if (U_FAILURE(status)) { REPORT_RC(RC_CONVERT_STRING); return RC_CONVERT_STRING; }
        out->count = (uint64)(written - (char *)out->data);
        return RC_SUCCESS;
    }
}

RC StringFactoryConvertToUTF16Buffer(HSTRINGFACTORY factory, const char *encoding, const DYNAMIC_ARRAY *bytes,
                                     uint16_t replacement, uint16_t *out, int *count)
{
    if (!encoding || !bytes || !out || (!bytes->data && bytes->count)) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    // The buffer has to hold one unit per byte and the terminator, so 10 bytes need 11 units from
    // the caller. The size is not passed and can't be checked.
    if (bytes->count > (uint64)INT32_MAX - 1) { REPORT_RC(RC_OUT_OF_RANGE); return RC_OUT_OF_RANGE; }
    // Even an empty result is terminated, and an unknown encoding is not noticed in this case.
    if (bytes->count == 0) {
        out[0] = 0;
        if (count) *count = 0;
        return RC_SUCCESS;
    }
    RC rc = ResolveFactory(factory, &factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    CodePageConverter *entry = nullptr;
    rc = QueryConverter(factory, encoding, &entry);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    int32 produced;
    UErrorCode status = U_ZERO_ERROR;
    {
        OptionalLock guard(EntryLock(factory, entry));
        StopOnBadInput stop(entry->converter, nullptr);
        ucnv_resetToUnicode(entry->converter);
        produced = ucnv_toUChars(entry->converter, (UChar *)out, (int32)bytes->count + 1,
                                 (const char *)bytes->data, (int32)bytes->count, &status);
    }
    if (IsBadInput(status))
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Invalid byte sequence for encoding '%s'", entry->name);
    // The caller's buffer cannot grow: a compressing encoding that needs more stops here.
    if (status == U_BUFFER_OVERFLOW_ERROR) { REPORT_RC(RC_BUFFER_TOO_SMALL); return RC_BUFFER_TOO_SMALL; }
    if (U_FAILURE(status)) { REPORT_RC(RC_CONVERT_STRING); return RC_CONVERT_STRING; }
    // Unlike StringFactoryConvertToUTF16 this always replaces what can't be shown; there is no
    // flag for it.
    Utf16ReplaceNonPrintable(out, produced, replacement);
    if (count) *count = produced;
    return RC_SUCCESS;
}

bool StringFactoryIsCodePageKnown(const char *encoding, HSTRINGFACTORY factory)
{
    if (!encoding || ResolveFactory(factory, &factory) != RC_SUCCESS) return false;
    OptionalLock guard(FactoryLock(factory));
    bool found = false;
    // Asks the factory's list and not ICU. An encoding that ICU has but nobody used or listed yet
    // is answered with false, and the spelling has to be the registered one.
    if (SortColFind(factory->encodings, encoding, nullptr, nullptr, &found) != RC_SUCCESS) return false;
    return found;
}

// ---------------------------------------------------------------- decoding handle

struct _CODEPAGE {
    // A plain count: the handle belongs to one thread at a time.
    int32 referenceCount;
    HSTRINGFACTORY factory;
    // Lent by the factory, which the handle's reference keeps alive. Null until
    // CodePageSetEncoding has succeeded.
    CodePageConverter *entry;
    CodePageConverter *decoding;  // the entry held between begin and end of decoding
};

RC CodePageCreate(HCODEPAGE *out, HSTRINGFACTORY factory)
{
    if (!out || !factory) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HCODEPAGE codePage = (HCODEPAGE)MemoryAllocZeroed(sizeof(_CODEPAGE));
    if (!codePage) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    // Can't fail here, since both pointers are known to be set.
    StringFactoryCreateReference(&codePage->factory, factory);
    codePage->referenceCount = 1;
    *out = codePage;
    return RC_SUCCESS;
}

RC CodePageDestroy(HCODEPAGE codePage)
{
    if (!codePage) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (--codePage->referenceCount > 0) return RC_SUCCESS;
    // A session left open is ended before the factory is let go: the factory owns the entry, and
    // its lock must not be held when it goes. The last release therefore belongs on the thread
    // that began the session.
    if (codePage->decoding) {
        RC rc = CodePageEndDecoding(codePage);
        if (rc != RC_SUCCESS) REPORT_DESTROY("codePage->decoding", "CodePageEndDecoding");
    }
    if (StringFactoryDestroy(codePage->factory) != RC_SUCCESS)
        REPORT_DESTROY("codePage->factory", "StringFactoryDestroy");
    MemoryFree(codePage);
    return RC_SUCCESS;
}

RC CodePageSetEncoding(HCODEPAGE codePage, const char *encoding, bool *changed)
{
    if (!codePage || !encoding) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (changed) *changed = false;
    // The same encoding again is no change and is allowed even during a session, as the entry
    // stays the same.
    if (codePage->entry && strcmp(codePage->entry->name, encoding) == 0) return RC_SUCCESS;
    // The held converter would be released through the wrong entry.
    if (codePage->decoding) { REPORT_RC(RC_INVALID_CONTEXT); return RC_INVALID_CONTEXT; }
    CodePageConverter *entry = nullptr;
    RC rc = QueryConverter(codePage->factory, encoding, &entry);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    codePage->entry = entry;
    // Tells the caller whether text decoded earlier is out of date. A failure leaves the old
    // encoding in use and *changed false.
    if (changed) *changed = true;
    return RC_SUCCESS;
}

RC CodePageBeginDecoding(HCODEPAGE codePage)
{
    if (!codePage) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    CodePageConverter *entry = codePage->entry;
    if (!entry || codePage->decoding) { REPORT_RC(RC_INVALID_CONTEXT); return RC_INVALID_CONTEXT; }
    // The lock is kept when the function returns and let go in CodePageEndDecoding, which has to
    // be called by the same thread. The entry's lock is the last in the lock order, so string and
    // factory calls belong outside the session.
    std::recursive_mutex *lock = EntryLock(codePage->factory, entry);
    if (lock) lock->lock();
    UErrorCode status = U_ZERO_ERROR;
    // The converter is shared, so state from its last user is cleared. Within the session state is
    // kept, and CodePageDecodeChar can go on from one call to the next.
    ucnv_reset(entry->converter);
    ucnv_setToUCallBack(entry->converter, UCNV_TO_U_CALLBACK_STOP, nullptr, &entry->savedCallback,
                        &entry->savedContext, &status);
    if (U_FAILURE(status)) {
        // No session was opened, so the lock must not stay held: CodePageEndDecoding would refuse
        // to run and could not release it.
        if (lock) lock->unlock();
        REPORT_RC(RC_CONVERT_STRING);
        return RC_CONVERT_STRING;
    }
    codePage->decoding = entry;
    return RC_SUCCESS;
}

RC CodePageDecodeChar(HCODEPAGE codePage, const char **source, const char *limit, uint16_t replacement,
                      bool replace, uint16_t *character, int *used)
{
    if (!codePage || !source || !*source || !limit) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    CodePageConverter *entry = codePage->entry;
    if (!entry) { REPORT_RC(RC_INVALID_CONTEXT); return RC_INVALID_CONTEXT; }
    const char *start = *source;
    UErrorCode status = U_ZERO_ERROR;
    UChar32 decoded;
    {
        // Recursive, so it is taken again at no risk inside a session. Outside one it guards only
        // this call, and the converter's own callback decides what becomes of bad bytes.
        OptionalLock guard(EntryLock(codePage->factory, entry));
        // Moves *source past the bytes it read; used is taken from that distance. With nothing
        // left before limit ICU reports an error, which comes back as RC_CONVERT_STRING.
        decoded = ucnv_getNextUChar(entry->converter, source, limit, &status);
    }
    uint16_t unit = (uint16_t)(decoded & 0xFFFF);
    if (replace) Utf16ReplaceNonPrintable(&unit, 1, replacement);
    if (character) *character = unit;
    if (used) *used = (int)(*source - start);
    // Bytes that form no character are an answer about the data, not a fault
    // of the call: the hex view asks this for every cell of binary data, so a
    // trace line each time would flood the trace on every repaint.
    if (U_FAILURE(status)) return RC_CONVERT_STRING;
    return RC_SUCCESS;
}

RC CodePageDecodeBytes(HCODEPAGE codePage, const DYNAMIC_ARRAY *bytes, uint16_t replacement, bool replace,
                       DYNAMIC_ARRAY32 *out)
{
    if (!codePage || !bytes || !out || !PrepareUnitArray(out) || (!bytes->data && bytes->count)) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    CodePageConverter *entry = codePage->entry;
    if (!entry) { REPORT_RC(RC_INVALID_CONTEXT); return RC_INVALID_CONTEXT; }
    if (bytes->count == 0) {
        out->count = 0;
        return RC_SUCCESS;
    }
    int32 produced = 0;
    // Not strict by itself: outside a session invalid bytes become substitution characters, while
    // inside one the stop callback set by CodePageBeginDecoding is in force and they fail the
    // call. The converter is reset, so state kept by CodePageDecodeChar is lost.
    RC rc = DecodeToUnits(codePage->factory, entry, out, 0, (const char *)bytes->data, bytes->count, &produced);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (replace) Utf16ReplaceNonPrintable((uint16_t *)out->data, produced, replacement);
    out->count = produced;
    return RC_SUCCESS;
}

RC CodePageEndDecoding(HCODEPAGE codePage)
{
    if (!codePage) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Uses the entry the session was begun with, which is the one whose lock is held.
    CodePageConverter *entry = codePage->decoding;
    if (!entry) { REPORT_RC(RC_INVALID_CONTEXT); return RC_INVALID_CONTEXT; }
    UErrorCode status = U_ZERO_ERROR;
    UConverterToUCallback stopCallback = nullptr;
    const void *stopContext = nullptr;
    ucnv_setToUCallBack(entry->converter, entry->savedCallback, entry->savedContext, &stopCallback, &stopContext,
                        &status);
    // The session is closed and the lock released before the status is looked at, so that an ICU
    // error can't leave the entry locked for good.
    codePage->decoding = nullptr;
    std::recursive_mutex *lock = EntryLock(codePage->factory, entry);
    if (lock) lock->unlock();
    if (U_FAILURE(status)) { REPORT_RC(RC_CONVERT_STRING); return RC_CONVERT_STRING; }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- ICU set-up

// Appends the file names (without extension) of the regular files in folder
// as custom encoding names. File system only: it runs under the set-up lock.
static void ListCustomEncodings(const std::filesystem::path &folder, std::vector<std::string> *names)
{
    std::error_code error;
    for (std::filesystem::directory_iterator item(folder, error), end; !error && item != end; item.increment(error)) {
        // Subfolders are passed over. For the rest the name without its extension counts, so
        // ibm-1234.cnv gives \"ibm-1234\"; whether ICU can open it shows at the first use. The
        // order is that of the file system.
        if (!item->is_regular_file(error)) continue;
        std::string name = item->path().stem().string();
        if (!name.empty()) names->push_back(std::move(name));
    }
}

static void FreeSetup(HICUSETUP setup)
{
    delete setup;
}

RC StringInitICU(HICUSETUP *out, const char *firstPath, const char *secondPath)
{
    if (!out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HICUSETUP setup = new (std::nothrow) _ICU_SETUP();
    if (!setup) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    // The default factory is made before this set-up becomes the process's,
    // as a factory reads the process's set-up when it is made.
    HSTRINGFACTORY factory = nullptr;
    // Also has to stay outside the lock below: making a factory takes g_icuLock, which is no
    // recursive mutex, so the thread would wait for itself.
    RC rc = ResolveFactory(nullptr, &factory);
    if (rc != RC_SUCCESS) {
        FreeSetup(setup);
        REPORT_RC(rc);
        return rc;
    }

    // What the set-up has to say is traced once the lock is let go.
    std::string missingFolder;  // the first path's resource folder, missing
    std::string unmadeFolder;   // the second path's, which could not be made
    {
        std::lock_guard<std::mutex> guard(g_icuLock);
        // A later call does not set ICU up again and ignores its paths. It gets a record of its
        // own without names or user path, to be handed to StringExitICU like the first.
        if (g_icuInitialised) {
            *out = setup;
            return RC_SUCCESS;
        }
        try {
            std::string dataDirectory;
            if (firstPath) dataDirectory = firstPath;
            if (firstPath && secondPath) dataDirectory += ":";
            if (secondPath) dataDirectory += secondPath;
            // Comes before u_init, because ICU looks for its data where the directory points at
            // that time. Two paths are joined with a colon, so \"/a\" and \"/b\" give \"/a:/b\";
            // without either ICU keeps its default.
            if (!dataDirectory.empty()) u_setDataDirectory(dataDirectory.c_str());
            UErrorCode status = U_ZERO_ERROR;
            u_init(&status);
            if (U_FAILURE(status)) rc = RC_INIT_ICU;
            // Custom converter files lie in the folder named after ICU's own data.
            if (rc == RC_SUCCESS && firstPath) {
                const std::filesystem::path folder = std::filesystem::path(firstPath) / U_ICUDATA_NAME;
                std::error_code error;
                if (std::filesystem::is_directory(folder, error))
                    ListCustomEncodings(folder, &setup->customNames);
                else
                    missingFolder = folder.string();
            }
            if (rc == RC_SUCCESS && secondPath) {
                // The folder for the user's own converter files is made when missing, and a
                // failure to make it is traced but does not fail the set-up. Its path is kept in
                // any case, as StringInstallCodePageFile copies to it.
                const std::filesystem::path folder = std::filesystem::path(secondPath) / U_ICUDATA_NAME;
                std::error_code error;
                if (!std::filesystem::is_directory(folder, error)) {
                    std::filesystem::create_directories(folder, error);
                    if (!error)
                        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                                     std::filesystem::perm_options::replace, error);
                    if (error) unmadeFolder = folder.string();
                }
                if (std::filesystem::is_directory(folder, error)) ListCustomEncodings(folder, &setup->customNames);
                setup->userResourcePath = folder.string();
            }
        } catch (const std::bad_alloc &) {
            rc = RC_OUT_OF_MEMORY;
        }
        if (rc == RC_SUCCESS) {
            // Published as the last step and under the lock, so factories see either no set-up or
            // a finished one.
            g_processSetup = setup;
            g_icuInitialised = true;
        }
    }
    if (!missingFolder.empty())
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "Missing ICU resource path '%s'", missingFolder.c_str());
    if (!unmadeFolder.empty())
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "Error creating ICU resource path '%s'", unmadeFolder.c_str());
    if (rc != RC_SUCCESS) {
        FreeSetup(setup);
        REPORT_RC(rc);
        return rc;
    }
    *out = setup;
    return RC_SUCCESS;
}

RC StringExitICU(HICUSETUP setup)
{
    if (!setup) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    {
        std::lock_guard<std::mutex> guard(g_icuLock);
        if (--setup->referenceCount > 0) return RC_SUCCESS;
        // Cleared under the lock before the record is freed outside it, so that a factory made at
        // the same time can't read names from a freed record.
        if (g_processSetup == setup) g_processSetup = nullptr;
    }
    FreeSetup(setup);
    return RC_SUCCESS;
}

RC StringInstallCodePageFile(HICUSETUP setup, HSTRING path)
{
    if (!path) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    const char *source = StringGetUTF8String(path);
    if (!source) { REPORT_RC(RC_CONVERT_STRING); return RC_CONVERT_STRING; }
    HSTRINGFACTORY factory = nullptr;
    RC rc = ResolveFactory(nullptr, &factory);  // before the set-up lock, as in StringInitICU
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    std::string folder;
    bool copyFailed = false;  // traced with its reason once the lock is let go
    std::string reason;
    {
        std::lock_guard<std::mutex> guard(g_icuLock);
        // Without a set-up the process's own is used. One without a user folder has no place for
        // the file and gives RC_INVALID_CONTEXT.
        if (!setup) setup = g_processSetup;
        if (!setup || setup->userResourcePath.empty()) rc = RC_INVALID_CONTEXT;
        try {
            const std::filesystem::path file(source);
            const std::filesystem::path fileName = file.filename();
            const std::string name = fileName.stem().string();
            // A path that ends in a slash or in a dot name has no file to install. The steps are
            // chained through rc, so the first error is the one returned.
            if (rc == RC_SUCCESS && (name.empty() || fileName == "." || fileName == "..")) rc = RC_INVALID_PARAMETER;
            if (rc == RC_SUCCESS) {
                folder = setup->userResourcePath;
                std::error_code error;
                // A file of the same name is overwritten, which makes installing a newer one an
                // update. Its name is then listed twice, which RegisterName takes without
                // complaint.
                std::filesystem::copy_file(file, std::filesystem::path(folder) / fileName,
                                           std::filesystem::copy_options::overwrite_existing, error);
                if (error) {
                    copyFailed = true;
                    reason = error.message();
                    rc = RC_COPY_FILE;
                } else {
                    setup->customNames.push_back(name);
                }
            }
        } catch (const std::bad_alloc &) {
            rc = RC_OUT_OF_MEMORY;
        }
    }
    if (copyFailed)
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error copying '%s' to '%s': %s", source, folder.c_str(),
                   reason.c_str());
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- utilities

RC TextAppendFormatV(std::string *text, const char *format, va_list arguments)
{
    if (!text || !format) return RC_INVALID_PARAMETER;
    va_list copy;
    // vsnprintf uses up the list it is given. Measuring and writing each work on a copy, so the
    // caller's list is left for its own va_end.
    va_copy(copy, arguments);
    int needed = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0) return RC_INVALID_FORMAT;
    try {
        size_t start = text->size();
        // The extra byte is for the terminator that vsnprintf writes and is cut off afterwards.
        // Appending 42 to \"n=\" starts at 2, needs 2, grows the text to 5 and ends at 4.
        text->resize(start + (size_t)needed + 1);
        va_copy(copy, arguments);
        vsnprintf(&(*text)[start], (size_t)needed + 1, format, copy);
        va_end(copy);
        text->resize(start + (size_t)needed);
    } catch (const std::bad_alloc &) {
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

bool StringIsHexString(HSTRING string)
{
    const char *text = string ? StringGetLatin1String(string) : nullptr;
    // A null string, and one that can't be converted, passes as hexadecimal after a trace line. An
    // empty string passes too, as the loop finds nothing against it.
    if (!text) {
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "String is empty - can't check for hex chars");
        return true;
    }
    size_t length = 0;
    // The second query is answered from the cache or the Latin-1 form and adds the length, so that
    // a zero inside the text is tested as well and does not end it early.
    StringQueryCodepageString(string, STRING_ENCODING_LATIN1, &text, &length);
    for (size_t index = 0; index < length; index++)
        if (!isxdigit((unsigned char)text[index])) return false;
    return true;
}

bool StringToBool(const char *text)
{
    if (!text) return false;
    // Just these four spellings are true. \"True\" and \"1\" are false, like any other text.
    return strcmp(text, "TRUE") == 0 || strcmp(text, "true") == 0 || strcmp(text, "YES") == 0 ||
           strcmp(text, "yes") == 0;
}

const char *StringYesNo(bool flag)
{
    return flag ? "yes" : "no";
}

bool StringHasPrefix(HSTRING string, const char *prefix)
{
    if (!string || !prefix) { REPORT_RC(RC_INVALID_PARAMETER); return false; }
    const char *text = nullptr;
    size_t length = 0;
    RC rc = StringQueryCodepageString(string, STRING_ENCODING_LATIN1, &text, &length);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return false; }
    const size_t prefixLength = strlen(prefix);
    // Compares the Latin-1 bytes, with the length tested first so that memcmp stays within the
    // text. An empty prefix fits any string.
    return prefixLength <= length && memcmp(text, prefix, prefixLength) == 0;
}

bool StringHasSuffix(HSTRING string, const char *suffix)
{
    if (!string || !suffix) return false;
    const char *text = nullptr;
    size_t length = 0;
    RC rc = StringQueryCodepageString(string, STRING_ENCODING_LATIN1, &text, &length);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return false; }
    const size_t suffixLength = strlen(suffix);
    return suffixLength <= length && memcmp(text + length - suffixLength, suffix, suffixLength) == 0;
}

int StringCompareVersions(const char *a, const char *b)
{
    // Compares number by number, and parts that are missing count as 0: \"1.10\" against \"1.9\"
    // gives 10 - 9 = 1, and \"1.2\" equals \"1.2.0\". A null stands for \"0\". The result is
    // positive when a is the later version, other than in StringCompare.
    const char *first = a ? a : "0";
    const char *second = b ? b : "0";
    bool firstDone = false, secondDone = false;
    for (;;) {
        // strtoll stops at the first character that is no digit, so a suffix such as in \"3beta\"
        // is ignored and the part counts as 3.
        const long long firstNumber = firstDone ? 0 : strtoll(first, nullptr, 10);
        const long long secondNumber = secondDone ? 0 : strtoll(second, nullptr, 10);
        if (firstNumber != secondNumber) {
            const long long difference = firstNumber - secondNumber;
            return difference > INT32_MAX ? INT32_MAX : (difference < -INT32_MAX ? -INT32_MAX : (int)difference);
        }
        if (!firstDone) {
            const char *dot = strchr(first, '.');
            if (dot) first = dot + 1;
            else firstDone = true;
        }
        if (!secondDone) {
            const char *dot = strchr(second, '.');
            if (dot) second = dot + 1;
            else secondDone = true;
        }
        // Only when both texts have run out is the answer equal; while one has parts left the
        // other goes on as 0.
        if (firstDone && secondDone) return 0;
    }
}

RC StringFormatBinary(char *buffer, size_t size, unsigned bits, uint64_t value)
{
    if (!buffer || size == 0) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (bits > 64) {
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "Format binary requested with more than 64 bit");
        bits = 64;
    }
    if (bits > 0) {
        // The buffer is at least 65 bytes by contract; a smaller one is never overrun.
        if (size < (size_t)bits + 1) { REPORT_RC(RC_BUFFER_TOO_SMALL); return RC_BUFFER_TOO_SMALL; }
        // The highest of the wanted bits comes first: value 5 with 4 bits gives \"0101\". Bits of
        // the value above the wanted number are left out.
        for (unsigned bit = 0; bit < bits; bit++) buffer[bit] = ((value >> (bits - 1 - bit)) & 1) ? '1' : '0';
        buffer[bits] = 0;
        return RC_SUCCESS;
    }
    // With bits 0 the value is written in whole bytes, as many as it needs and at least one: 0x1FF
    // gives \"0000000111111111\" and 0 gives \"00000000\".
    int highest = 7;
    while (highest > 0 && ((value >> (highest * 8)) & 0xFF) == 0) highest--;
    size_t used = 0;
    buffer[0] = 0;
    for (int byteIndex = highest; byteIndex >= 0 && used < size; byteIndex--) {
        const unsigned byte = (unsigned)((value >> (byteIndex * 8)) & 0xFF);
        // snprintf keeps within the room left and returns the length it wanted, so after a cut
        // used reaches size and the loop ends. The text is terminated either way.
        int written = snprintf(buffer + used, size - used, "%d%d%d%d%d%d%d%d", (byte >> 7) & 1, (byte >> 6) & 1,
                               (byte >> 5) & 1, (byte >> 4) & 1, (byte >> 3) & 1, (byte >> 2) & 1, (byte >> 1) & 1,
                               byte & 1);
        if (written < 0) break;
        used += (size_t)written;
    }
    return RC_SUCCESS;
}

RC StringCopyUTF8Underscored(HSTRING string, char **copy)
{
    if (!string || !copy) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    StringGuard guard(string);
    RC rc = MakeUTF8(string);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    const uint64 length = string->utf8.count;
    char *text = (char *)MemoryAlloc(length + 1);
    if (!text) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    // The extra byte is the terminator, which the UTF-8 form is always given. The copy belongs to
    // the caller, who frees it as engine memory.
    memcpy(text, string->utf8.data, length + 1);
    // A space byte in UTF-8 is always a space, never part of a longer character, so bytes can be
    // replaced directly.
    for (uint64 index = 0; index < length; index++)
        if (text[index] == ' ') text[index] = '_';
    *copy = text;
    return RC_SUCCESS;
}

bool Utf8IsSingleByte(uint8_t byte)
{
    return byte <= 0x7F;
}

bool Utf8IsLeadByte(uint8_t byte)
{
    // C0 and C1 could only begin overlong forms, and F5 and above would lead beyond U+10FFFF, so
    // neither range can start a character.
    return byte >= 0xC2 && byte <= 0xF4;
}

bool Utf8IsTrailByte(uint8_t byte)
{
    return byte >= 0x80 && byte <= 0xBF;
}

int Utf8CharLength(const uint8_t *bytes, int length)
{
    if (!bytes || length <= 0) return 0;
    int32_t offset = 0;
    UChar32 character;
    // Checks the whole sequence and not just its first byte. C3 A9 gives 2; C3 alone, or a trail
    // byte in front, makes character negative and gives 0.
    U8_NEXT(bytes, offset, length, character);
    return character < 0 ? 0 : offset;
}

// ---------------------------------------------------------------- charset detection

struct _CHARSET_DETECTOR {
    int32 referenceCount;
    // Points into candidates and is not owned. Null when nothing was found with a confidence above
    // 0.
    CHARSET_MATCH *best;
    HSTRINGFACTORY factory;  // none: names come from the default factory
    // Owns the matches and frees them through MemoryFreeCallback. The keys are the factory's name
    // copies, which outlast them.
    HSORTCOL candidates;     // CHARSET_MATCH * keyed by encoding name
};

RC CharsetDetectorCreate(HCHARSETDETECTOR *out)
{
    if (!out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HCHARSETDETECTOR detector = (HCHARSETDETECTOR)MemoryAllocZeroed(sizeof(_CHARSET_DETECTOR));
    if (!detector) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    RC rc = SortColCreate(&detector->candidates, CompareNames, nullptr, MemoryFreeCallback);
    if (rc != RC_SUCCESS) {
        MemoryFree(detector);
        REPORT_RC(rc);
        return rc;
    }
    detector->referenceCount = 1;
    *out = detector;
    return RC_SUCCESS;
}

RC CharsetDetectorDestroy(HCHARSETDETECTOR detector)
{
    if (!detector) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (--detector->referenceCount > 0) return RC_SUCCESS;
    if (SortColDestroy(detector->candidates) != RC_SUCCESS) REPORT_DESTROY("detector->candidates", "SortColDestroy");
    MemoryFree(detector);
    return RC_SUCCESS;
}

RC CharsetDetectorDetect(HCHARSETDETECTOR detector, const char *bytes, int length)
{
    if (!detector || (!bytes && length) || length < 0) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Cleared before the candidates are freed, since it points to one of them. A match handed out
    // by CharsetDetectorQueryBestMatch ends with the next detection in the same way.
    detector->best = nullptr;
    RC rc = SortColRemoveAll(detector->candidates);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    UErrorCode status = U_ZERO_ERROR;
    UCharsetDetector *icu = ucsdet_open(&status);
    if (U_FAILURE(status)) { REPORT_RC(RC_CONVERT_STRING); return RC_CONVERT_STRING; }
    ucsdet_setText(icu, bytes ? bytes : "", length, &status);
    int32 count = 0;
    const UCharsetMatch **matches = ucsdet_detectAll(icu, &count, &status);
    // A detection that fails counts as one without candidates: the call succeeds, and the best
    // match is null.
    if (U_FAILURE(status)) count = 0;
    for (int32 index = 0; index < count && rc == RC_SUCCESS; index++) {
        CHARSET_MATCH *match = (CHARSET_MATCH *)MemoryAllocZeroed(sizeof(CHARSET_MATCH));
        if (!match) { rc = RC_OUT_OF_MEMORY; break; }
        status = U_ZERO_ERROR;
        const char *name = ucsdet_getName(matches[index], &status);
        // The name is turned into the factory's lasting IANA copy, since ICU's matches go with the
        // detector closed below.
        rc = U_SUCCESS(status) && name ? StringFactoryQueryCodePage(detector->factory, &match->encoding, name)
                                       : RC_CONVERT_STRING;
        if (rc != RC_SUCCESS) {
            MemoryFree(match);
            break;
        }
        if (U_SUCCESS(status)) match->confidence = (float)ucsdet_getConfidence(matches[index], &status);
        if (U_SUCCESS(status)) {
            const char *language = ucsdet_getLanguage(matches[index], &status);
            if (U_SUCCESS(status) && language) {
                strncpy(match->language, language, sizeof match->language - 1);
                match->language[sizeof match->language - 1] = 0;
            }
        }
        // A later candidate of the same name replaces an earlier one, which
        // may have been the best: the best is then chosen again below.
        void *previous = nullptr;
        bool found = false;
        SortColFind(detector->candidates, match->encoding, &previous, nullptr, &found);
        const bool replacesBest = found && previous == detector->best;
        // The match belongs to the collection from here on; before, and when the insert fails, it
        // has to be freed here.
        rc = SortColInsert(detector->candidates, (void *)match->encoding, match, nullptr);
        if (rc != RC_SUCCESS) {
            MemoryFree(match);
            break;
        }
        if (replacesBest) {
            detector->best = nullptr;
            int32 kept = 0;
            SortColQueryCount(detector->candidates, &kept);
            // Example: A leads with 60 and B has 50, then A comes again with 40. The old A is
            // gone, so the search over what is kept finds B with 50, and the new A does not
            // displace it. Keeping the old pointer would leave best pointing to freed memory.
            for (int32 candidate = 0; candidate < kept; candidate++) {
                void *value = nullptr;
                SortColQueryByIndex(detector->candidates, candidate, &value);
                CHARSET_MATCH *other = (CHARSET_MATCH *)value;
                if (other->confidence > (detector->best ? detector->best->confidence : 0.0f)) detector->best = other;
            }
        }
        const float bestConfidence = detector->best ? detector->best->confidence : 0.0f;
        // Strictly greater, so of two equal candidates the earlier stays the best, and one with
        // confidence 0 never becomes it.
        if (match->confidence > bestConfidence) detector->best = match;
    }
    // Comes after the loop, as the matches belong to the ICU detector. The loop leaves errors by
    // break and not by return, so this is reached for them too.
    ucsdet_close(icu);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC CharsetDetectorQueryConfidence(HCHARSETDETECTOR detector, const char *encoding, float *confidence)
{
    if (!detector || !encoding || !confidence) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    void *value = nullptr;
    bool found = false;
    // Looks for the name under which the candidate was registered, the IANA name where ICU has
    // one. An encoding that was not among the candidates has confidence 0, which is no error.
    RC rc = SortColFind(detector->candidates, encoding, &value, nullptr, &found);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    *confidence = found ? ((CHARSET_MATCH *)value)->confidence : 0.0f;
    return RC_SUCCESS;
}

RC CharsetDetectorQueryBestMatch(HCHARSETDETECTOR detector, CHARSET_MATCH **best)
{
    if (!detector || !best) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *best = detector->best;
    return RC_SUCCESS;
}
