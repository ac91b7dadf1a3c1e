// Engine strings, the string factory with its code-page converters, the
// decoding handle of the hex view, the ICU set-up, small text utilities and
// the charset detector.
//
// A string keeps its text in up to three forms at once (bytes in one code
// page, UTF-8, UTF-16) and converts only when a form is asked for. Every
// conversion goes through the ICU converters of the string's factory. A null
// factory means the process-wide default factory, which may be used from
// several threads at once.
//
// Ownership: a string stored through the out-parameter of a creation
// operation is the receiver's to release with StringDestroy. A text pointer
// handed out by a query is borrowed: valid until the string's text changes,
// the string's conversion cache is refilled for another encoding, or the
// string is released.
//
// Encoding names are compared by identity: pass the constants below or the
// factory's copy of a name from StringFactoryQueryCodePage.
#ifndef OSTRAVEL_STRUTIL_H
#define OSTRAVEL_STRUTIL_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "array.h"
#include "rc.h"

typedef struct KorString *HSTRING;
typedef struct StringFactory *HSTRINGFACTORY;
typedef struct _CODEPAGE *HCODEPAGE;
typedef struct _ICU_SETUP *HICUSETUP;
typedef struct _CHARSET_DETECTOR *HCHARSETDETECTOR;

// Process-wide encoding names used by the engine itself.
extern const char STRING_ENCODING_UTF8[];    // "UTF-8"
extern const char STRING_ENCODING_UTF16[];   // "UTF-16"
extern const char STRING_ENCODING_LATIN1[];  // "ISO_8859-1:1987", the default encoding

// Forms of a string's text; bits, so that a set of valid forms is an OR of them.
typedef enum _STRING_FORM {
    STRING_FORM_NONE = 0,      // no text: created empty, cleared or pooled
    STRING_FORM_CODEPAGE = 1,  // bytes in the string's code page
    STRING_FORM_UTF8 = 2,
    STRING_FORM_UTF16 = 4      // 16-bit units in machine byte order
} STRING_FORM;

// Class of an encoding, from ICU's converter type.
typedef enum _ENCODING_TYPE {
    ENCODING_TYPE_UNKNOWN = 0,
    ENCODING_TYPE_SINGLE_BYTE = 1,  // single byte and other byte-stream encodings
    ENCODING_TYPE_UTF8 = 2,
    ENCODING_TYPE_MULTI_BYTE = 3,
    ENCODING_TYPE_TWO_BYTE = 4,
    ENCODING_TYPE_FOUR_BYTE = 5
} ENCODING_TYPE;

// Flags of StringFactoryCreate.
enum {
    STRING_FACTORY_NO_LOCKS = 1,  // factory and strings used by one thread only
    STRING_FACTORY_POOL = 2       // park released strings for reuse
};

// One search text (never empty) and its substitute, both zero-terminated.
typedef struct _STRING_REPLACEMENT {
    const char *search;
    const char *substitute;
} STRING_REPLACEMENT;

// One candidate of a charset detection; owned by the detector.
typedef struct _CHARSET_MATCH {
    char language[256];    // empty when ICU names none
    float confidence;      // 0 to 100
    const char *encoding;  // default factory's copy of the IANA name
} CHARSET_MATCH;

#if defined(__GNUC__)
#define STRUTIL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define STRUTIL_PRINTF(f, a)
#endif

// ---------------------------------------------------------------- strings

// Empty string (STRING_FORM_NONE), taken from the factory's pool when it holds one.
RC StringCreate(HSTRING *out, HSTRINGFACTORY factory);
// UTF-8 form from a zero-terminated text.
RC StringCreateFromUtf8String(HSTRING *out, HSTRINGFACTORY factory, const char *text);
// Code-page form in "ISO_8859-1:1987".
RC StringCreateFromLatin1String(HSTRING *out, HSTRINGFACTORY factory, const char *text);
RC StringCreateFromCodepageString(HSTRING *out, HSTRINGFACTORY factory, const char *encoding, const char *text);
RC StringCreateFromCodepageStringWithLength(HSTRING *out, HSTRINGFACTORY factory, const char *encoding,
                                            const char *bytes, size_t length);
// UTF-16 form; a negative length reads up to the zero unit.
RC StringCreateFromUTF16String(HSTRING *out, HSTRINGFACTORY factory, const uint16_t *text, int length);
// New string in source's factory holding source's text in one form.
RC StringCreateCopy(HSTRING *out, HSTRING source);
// New UTF-8 string: source's UTF-8 text with the first matching pair replaced
// at each position; substitutes are not scanned again.
RC StringCreateWithReplacements(HSTRING *out, HSTRING source, const STRING_REPLACEMENT *pairs, int count);

// Adds a reference and stores the same handle.
RC StringCreateReference(HSTRING *out, HSTRING string);
// Drops a reference; the last one frees the string or parks it in a pooling
// factory's pool. Never use a handle after releasing it.
RC StringDestroy(HSTRING string);

// Setting replaces the whole text; the new form becomes the only valid one.
// Strings never refuse text: bytes that are invalid in their encoding become
// substitution characters (U+FFFD or the encoding's own) when converted.
RC StringSetUtf8StringWithLength(HSTRING string, const char *bytes, size_t length);
RC StringSetUTF16StringWithLength(HSTRING string, const uint16_t *text, int length);
// Form chosen by the encoding's class; RC_OPEN_ICU_CONVERTER for an encoding
// ICU does not know (the text stays as it was).
RC StringSetCodepageStringWithLength(HSTRING string, const char *encoding, const char *bytes, size_t length);
// target's text becomes source's; a source without text empties the target.
RC StringAssign(HSTRING target, HSTRING source);
// No text; buffers, lock and factory stay.
RC StringClear(HSTRING string);

// Appends source's text in the common form of both (source may be target).
RC StringAppend(HSTRING target, HSTRING source);
RC StringAppendCodepageStringWithLength(HSTRING target, const char *encoding, const char *bytes, size_t length);
// Appends printf-style text read as ISO-8859-1. The whole output is appended.
RC StringAppendFormat(HSTRING target, const char *format, ...) STRUTIL_PRINTF(2, 3);

// Zero-terminated UTF-8 text.
RC StringQueryUTF8String(HSTRING string, const char **text);
// Zero-terminated UTF-16 text and its length in units (length may be null).
RC StringQueryUTF16String(HSTRING string, const uint16_t **text, int *length);
// The text in any encoding, zero-terminated, and its length in bytes (may be
// null). RC_CONVERT_STRING when ICU reports a failure.
RC StringQueryCodepageString(HSTRING string, const char *encoding, const char **text, size_t *length);
// STRING_ENCODING_UTF8, STRING_ENCODING_UTF16 or the code page name of the
// current form; *encoding is left alone for STRING_FORM_NONE.
RC StringQueryEncoding(HSTRING string, const char **encoding);
RC StringQueryIsEmpty(HSTRING string, bool *empty);
// True for a null handle, an empty string and a failed query.
bool StringIsEmpty(HSTRING string);
// True where StringIsEmpty is, and for a text of XML white space alone
// (spaces, tabs, line ends), which an XML reader takes as no text.
bool StringIsXmlBlank(HSTRING string);
// The first character of the text that an XML 1.0 document cannot hold, in
// any form: a control character other than tab, line feed and carriage
// return, or U+FFFE, U+FFFF. 0 when there is none (a null handle included).
uint32_t StringQueryXmlForbiddenChar(HSTRING string);
// Why what (the words for the text: "name", "description") cannot take text
// in a grammar file, which is XML 1.0; empty when it can.
RC StringQueryXmlTextRefusal(HSTRING text, const char *what, std::string *reason);
// The same for a UTF-8 text (null: none).
RC StringQueryXmlTextRefusalUtf8(const char *text, const char *what, std::string *reason);
// Last byte (UTF-8, code page) or unit (UTF-16) of the current form; 0 when empty.
RC StringQueryLastChar(HSTRING string, uint16_t *last);
// The query's text, or null when it fails (the failure is traced).
const char *StringGetUTF8String(HSTRING string);
const uint16_t *StringGetUTF16String(HSTRING string);
const char *StringGetLatin1String(HSTRING string);
// Number of units before the zero unit.
int StringUTF16Length(const uint16_t *text);
// strtod with a point as the decimal mark, whatever locale the process is
// in: a script may set another one while grammars are read on any thread.
double StringToDouble(const char *text, char **end);
// Makes the calling thread format and read numbers in the "C" locale for the
// guard's lifetime; a script's locale changes the decimal mark of neither a
// grammar's file nor its values.
class StringNumericLocaleGuard
{
public:
    StringNumericLocaleGuard();
    ~StringNumericLocaleGuard();
    StringNumericLocaleGuard(const StringNumericLocaleGuard &) = delete;
    StringNumericLocaleGuard &operator=(const StringNumericLocaleGuard &) = delete;

private:
    void *previous_;  // the thread's locale_t before, or null where none was made
};

// Comparison of b with a: positive when a sorts before b, negative when after,
// 0 when equal (the reverse of strcmp(a, b)). A null string sorts first.
// Never fails; an internal failure is traced and gives 0.
int StringCompare(HSTRING a, HSTRING b);
// FNCOMPARE over HSTRING keys (StringCompare).
int StringCompareKeys(const void *key1, const void *key2);
// FNCOMPARE over HSTRING keys compared in UTF-16, independent of valid forms.
int StringCompareUTF16Keys(const void *key1, const void *key2);

// Replaces every element equal to find in the current form. In byte forms a
// find above 0x7E with a replacement above 0x7F gives RC_NOT_IMPLEMENTED.
RC StringReplaceChar(HSTRING string, uint16_t find, uint16_t replacement);
// For code-page strings: splits at the last byte equal to separator's first
// byte; *head gets the text before it, *tail the rest (each only when asked
// for). Without an occurrence *tail gets a copy and *head none.
RC StringSplitAtLastChar(HSTRING *head, HSTRING *tail, HSTRING string, HSTRING separator);

// ---------------------------------------------------------------- string factory

// New factory with one reference. setup may be null (the process-wide one is
// used). flags: STRING_FACTORY_NO_LOCKS, STRING_FACTORY_POOL.
RC StringFactoryCreate(HSTRINGFACTORY *out, HICUSETUP setup, unsigned flags);
RC StringFactoryCreateReference(HSTRINGFACTORY *out, HSTRINGFACTORY factory);
// Drops a reference; the last one closes every converter and frees the factory.
RC StringFactoryDestroy(HSTRINGFACTORY factory);

// The factory's copy of the encoding's name (ICU's IANA name when it has one),
// stable for the factory's lifetime. A null encoding gives RC 11, not traced.
RC StringFactoryQueryCodePage(HSTRINGFACTORY factory, const char **out, const char *encoding);
// Registers every ICU encoding on the first call, then the number of names.
RC StringFactoryQueryCodePageCount(HSTRINGFACTORY factory, int *count);
// Name at index in strcmp order; RC_OUT_OF_RANGE beyond the names.
RC StringFactoryQueryCodePageByIndex(HSTRINGFACTORY factory, const char **out, int index);
RC StringFactoryQueryEncodingType(HSTRINGFACTORY factory, const char *encoding, ENCODING_TYPE *type);
RC StringFactoryQueryMinBytesPerChar(HSTRINGFACTORY factory, const char *encoding, int *count);
// 4 for "UTF-8" exactly, else ICU's maximum.
RC StringFactoryQueryMaxBytesPerChar(HSTRINGFACTORY factory, const char *encoding, int *count);
// table[i]: whether byte value i decodes to a printable character. RC_CONVERT_STRING
// when the 256 byte values do not give 256 characters.
RC StringFactoryQueryPrintableBytes(HSTRINGFACTORY factory, const char *encoding, bool table[256]);
// Whether every character of string can be encoded.
RC StringFactoryQueryCanEncode(HSTRINGFACTORY factory, const char *encoding, HSTRING string, bool *result);
// Decodes bytes (element size 1) into out (UTF-16, element size 2). With
// replace, whitespace becomes a blank and control or undefined units become
// replacement. Bytes that are not valid in the encoding give RC_CONVERT_STRING
// and a trace line; out's count is then unchanged.
RC StringFactoryConvertToUTF16(HSTRINGFACTORY factory, const char *encoding, const DYNAMIC_ARRAY *bytes,
                               uint16_t replacement, bool replace, DYNAMIC_ARRAY32 *out);
// Encodes UTF-16 text into out. RC_CONVERT_STRING when fewer bytes than units
// come out. replacement is not used.
RC StringFactoryConvertFromUTF16(HSTRINGFACTORY factory, const char *encoding, const DYNAMIC_ARRAY32 *text,
                                 uint16_t replacement, DYNAMIC_ARRAY *out);
// Re-encodes bytes from sourceEncoding into targetEncoding. Invalid input or a
// character the target lacks gives RC_CONVERT_STRING and a trace line.
RC StringFactoryConvert(HSTRINGFACTORY factory, const char *targetEncoding, DYNAMIC_ARRAY *out,
                        const char *sourceEncoding, const DYNAMIC_ARRAY *bytes);
// As StringFactoryConvertToUTF16 (always replacing) into out, which has room
// for bytes' count + 1 units; *count (may be null) receives the units written.
// RC_BUFFER_TOO_SMALL when a compressing encoding needs more units than that.
RC StringFactoryConvertToUTF16Buffer(HSTRINGFACTORY factory, const char *encoding, const DYNAMIC_ARRAY *bytes,
                                     uint16_t replacement, uint16_t *out, int *count);
// True when the factory has an entry for exactly this name; opens nothing.
bool StringFactoryIsCodePageKnown(const char *encoding, HSTRINGFACTORY factory);
// The replacement rule of StringFactoryConvertToUTF16, in place.
void Utf16ReplaceNonPrintable(uint16_t *units, int64_t count, uint16_t replacement);

// ---------------------------------------------------------------- decoding handle

// Decodes bytes one character at a time (text column of the hex view).
RC CodePageCreate(HCODEPAGE *out, HSTRINGFACTORY factory);
RC CodePageDestroy(HCODEPAGE codePage);
// *changed (may be null) tells whether the encoding differs from the last one.
RC CodePageSetEncoding(HCODEPAGE codePage, const char *encoding, bool *changed);
// Holds the converter until CodePageEndDecoding; decoding stops at bad input.
RC CodePageBeginDecoding(HCODEPAGE codePage);
// Decodes one character at *source (advanced) before limit; a character beyond
// U+FFFF gives its low 16 bits. RC_CONVERT_STRING for bad input, with the
// character and the bytes used still delivered.
RC CodePageDecodeChar(HCODEPAGE codePage, const char **source, const char *limit, uint16_t replacement,
                      bool replace, uint16_t *character, int *used);
RC CodePageDecodeBytes(HCODEPAGE codePage, const DYNAMIC_ARRAY *bytes, uint16_t replacement, bool replace,
                       DYNAMIC_ARRAY32 *out);
RC CodePageEndDecoding(HCODEPAGE codePage);

// ---------------------------------------------------------------- ICU set-up

// Initialises ICU once per process with a data directory and registers the
// custom converter files of the folder named after ICU's data (U_ICUDATA_NAME)
// under firstPath and secondPath (both may be null). A later call gives an
// empty set-up and changes nothing.
RC StringInitICU(HICUSETUP *out, const char *firstPath, const char *secondPath);
RC StringExitICU(HICUSETUP setup);
// Copies a converter file into the set-up's user folder and registers its name.
RC StringInstallCodePageFile(HICUSETUP setup, HSTRING path);

// ---------------------------------------------------------------- utilities

// Every byte of the ISO-8859-1 text is a hexadecimal digit (true when empty).
bool StringIsHexString(HSTRING string);
// True for exactly "TRUE", "true", "YES" and "yes".
bool StringToBool(const char *text);
const char *StringYesNo(bool flag);
bool StringHasPrefix(HSTRING string, const char *prefix);
bool StringHasSuffix(HSTRING string, const char *suffix);
// First non-zero difference a - b of the dotted numbers; 0 when all equal.
int StringCompareVersions(const char *a, const char *b);
// Binary digits of value: the lowest bits (1..64), or whole bytes from the
// highest non-zero byte when bits is 0. buffer holds at least 65 bytes.
RC StringFormatBinary(char *buffer, size_t size, unsigned bits, uint64_t value);
// New copy of the UTF-8 text with blanks turned into underscores; free it with MemoryFree.
RC StringCopyUTF8Underscored(HSTRING string, char **copy);
// Appends the whole printf-style output to text; arguments stay usable.
RC TextAppendFormatV(std::string *text, const char *format, va_list arguments);

bool Utf8IsSingleByte(uint8_t byte);
bool Utf8IsLeadByte(uint8_t byte);
bool Utf8IsTrailByte(uint8_t byte);
// Bytes (1..4) of the character at bytes[0]; 0 for a malformed sequence.
int Utf8CharLength(const uint8_t *bytes, int length);

// ---------------------------------------------------------------- charset detection

RC CharsetDetectorCreate(HCHARSETDETECTOR *out);
RC CharsetDetectorDestroy(HCHARSETDETECTOR detector);
// Replaces the candidates by those ICU detects in the bytes.
RC CharsetDetectorDetect(HCHARSETDETECTOR detector, const char *bytes, int length);
// Confidence of the candidate with exactly this IANA name, 0.0 when none.
RC CharsetDetectorQueryConfidence(HCHARSETDETECTOR detector, const char *encoding, float *confidence);
// Best candidate of the last detection or null; valid until the next detection.
RC CharsetDetectorQueryBestMatch(HCHARSETDETECTOR detector, CHARSET_MATCH **best);

#endif
