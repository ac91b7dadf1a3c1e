// The scripting API "korvanith": one interface for every script language.
//
// Layout (read this before adding a language):
//   1. Engine headers and the language-neutral helpers (KorCheck and friends).
//   2. Language sections: what differs per language (raising errors, byte
//      string arguments, iterators). Python is filled in; a new language adds
//      its own "#ifdef SWIG<LANG>" blocks next to the Python ones.
//   3. The classes: every class is an incomplete struct whose pointer is the
//      engine handle itself; every method body is shared by all languages and
//      reports engine failures through KorCheck, which raises in Python and
//      only answers "failed" in languages whose methods return their preset.
//   4. Module functions and constants.
%module korvanith

%{
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bytearray.h"
#include "byteorder.h"
#include "element.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstring.h"
#include "gio.h"
#include "giofile.h"
#include "grammarmgr.h"
#include "kogrammar.h"
#include "koscript.h"
#include "korbinding.h"
#include "log.h"
#include "logfile.h"
#include "mask.h"
#include "rc.h"
#include "results.h"
#include "resultsexport.h"
#include "structure.h"
#include "structuremapper.h"
#include "structurereader.h"
#include "structurewriter.h"
#include "strutil.h"
#include "trace.h"
#include "value.h"

typedef uint8 BYTE;
typedef int64 INT64;
typedef uint64 UINT64;

static const char TRACE_MODULE[] = "korvanith_wrap";

// The script classes: never defined, a pointer of one is the engine handle.
struct ByteArray;
struct ByteView;
struct KorString;
struct StringFactory;
struct Log;
struct LogSrc;
struct LogDest;
struct Value;
struct Mask;
struct GrammarManager;
struct Grammar;
struct Structure;
struct Element;
struct Results;
struct Result;
struct StructureMapper;
struct Korvanith { HSCRIPTENGINE_MODULE hScriptEngineModuleLua; };

#define KOR_HANDLE(type, object) reinterpret_cast<type>(object)
#define KOR_OBJECT(type, handle) reinterpret_cast<struct type *>(handle)

// Turns an engine return code into the language's error. True when rc is a
// failure: the method then stops and returns its preset result.
static bool KorCheck(const char *label, RC rc);
// A method's own precondition; true when violated.
static bool KorContract(bool holds, const char *text);

static void KorReportDestroy(const char *object, const char *operation)
{
    TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error destroying '%s' by '%s'", object, operation);
}

// A temporary engine string made from a UTF-8 text for one call.
struct KorTempString {
    HSTRING string = nullptr;
    ~KorTempString()
    {
        if (string && StringDestroy(string) != RC_SUCCESS) KorReportDestroy("string", "StringDestroy");
    }
    // False (and the error raised) when the string cannot be made; no text makes none.
    bool make(const char *text)
    {
        if (!text) return true;
        return !KorCheck("StringCreateFromUtf8String", StringCreateFromUtf8String(&string, nullptr, text));
    }
};

// The UTF-8 text of an engine string, borrowed; null without a string.
static const char *KorText(HSTRING string)
{
    if (!string) return nullptr;
    const char *text = nullptr;
    if (KorCheck("StringQueryUTF8String", StringQueryUTF8String(string, &text))) return nullptr;
    return text;
}

// A file I/O object opened on a UTF-8 file name, released with the record.
struct KorFile {
    HGIO gio = nullptr;
    ~KorFile()
    {
        if (gio && GioDestroy(gio) != RC_SUCCESS) KorReportDestroy("gio", "GioDestroy");
    }
    bool open(const char *name, GIO_OPEN_FLAGS flags)
    {
        if (KorCheck("GioCreateFile", GioCreateFile(&gio))) return false;
        return !KorCheck("GioOpenFile", GioOpenFile(gio, flags, name));
    }
};
%}

// ======================================================================== languages

#ifdef SWIGPYTHON
%{
static bool KorCheck(const char *label, RC rc)
{
    if (rc == RC_SUCCESS) return false;
    if (PyErr_Occurred()) return true;  // the first failing step is the one reported
    const char *text = nullptr;
    if (RCQueryText(rc, &text) != RC_SUCCESS || !text) text = "<unknown>";
    PyObject *kind = PyExc_RuntimeError;
    switch ((int)rc) {
    case RC_OUT_OF_MEMORY: case RC_ERRNO_ENOMEM: kind = PyExc_MemoryError; break;
    case RC_OUT_OF_RANGE: kind = PyExc_IndexError; break;
    case 6: case 7: case 11: case 12: case 16: case 17: case 18: case 19: case 20: case 21: case 22: case 23:
    case RC_ERRNO_EIO: kind = PyExc_IOError; break;
    case RC_ERRNO_EFTYPE: kind = PyExc_TypeError; break;
    case RC_ERRNO_EOVERFLOW: kind = PyExc_OverflowError; break;
    default: break;
    }
    PyErr_Format(kind, "%s: %s", label, text);
    return true;
}

static bool KorContract(bool holds, const char *text)
{
    if (holds) return false;
    PyErr_Format(PyExc_RuntimeError, "Contract violation: require: %s", text);
    return true;
}

// The end of an iteration: RuntimeError whose value is StopIteration.
static void KorStopIteration()
{
    PyErr_SetObject(PyExc_RuntimeError, PyExc_StopIteration);
}
%}

// Every wrapper looks for the error a method raised.
%exception {
    $action
    if (PyErr_Occurred()) SWIG_fail;
}

// A truth value of any object, as Python's own "if" takes it.
%typemap(in) bool {
    int truth = PyObject_IsTrue($input);
    if (truth < 0) SWIG_fail;
    $1 = truth != 0;
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_BOOL) bool { $1 = 1; }

// Byte strings: a pattern or a search sequence with its length.
%typemap(in) (const BYTE *pattern, size_t patternLength) {
    char *bytes = nullptr;
    Py_ssize_t size = 0;
    if (!PyBytes_Check($input) || PyBytes_AsStringAndSize($input, &bytes, &size) != 0)
        SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument $argnum of type 'bytes'");
    $1 = ($1_ltype)bytes;
    $2 = (size_t)size;
}

#endif

// ======================================================================== language-neutral declarations

typedef int ENDIAN_TYPE;
typedef int SIGNED_TYPE;
typedef int ORDER_TYPE;
typedef int LENGTH_UNIT;
typedef int LOG_SEVERITY;
typedef int STRUCTURE_ELEMENT_TYPE;
typedef int NUMBER_DISPLAY_TYPE;
typedef int NUMBER_TYPE;
typedef int STRING_LENGTH_TYPE;
typedef int RESULT_TYPE;
typedef int RESULTS_EXPORT_FORMAT;
typedef unsigned char BYTE;
typedef long long INT64;
typedef unsigned long long UINT64;
typedef struct _STRUCTURE *HSTRUCTURE;
typedef struct _RESULT *HPARSINGRESULT;
typedef struct _RESULTS *HPARSINGRESULTS;
typedef struct _SCRIPT_ENGINE_MODULE *HSCRIPTENGINE_MODULE;

// The placeholder attribute of every class: it reads 0 and writing it
// changes nothing (the pointer is an engine handle, not a record).
%define KOR_DUMMY(Class)
%extend Class { int dummy; }
%{
static int Class##_dummy_get(struct Class *) { return 0; }
static void Class##_dummy_set(struct Class *, int) {}
%}
%enddef

// A method whose result borrows from the object it was called on: the
// result keeps that object alive (the feature is Python's; other languages
// ignore it and hold the owner their own way).
%define KOR_BORROWS(Class, method)
%feature("pythonappend") Class::method %{
    if val is not None:
        val._korOwner = self
%}
%enddef

// ------------------------------------------------------------------------ strings

typedef struct StringFactory {} StringFactory;
typedef struct KorString {} KorString;
KOR_DUMMY(StringFactory)
KOR_DUMMY(KorString)

%extend StringFactory {
    StringFactory()
    {
        HSTRINGFACTORY factory = nullptr;
        if (KorCheck("StringFactoryCreate", StringFactoryCreate(&factory, nullptr, 0))) return nullptr;
        return KOR_OBJECT(StringFactory, factory);
    }
    ~StringFactory()
    {
        if (KorCheck("StringFactoryDestroy", StringFactoryDestroy(KOR_HANDLE(HSTRINGFACTORY, $self)))) return;
    }
}

%extend KorString {
    KorString(StringFactory *factory)
    {
        HSTRING string = nullptr;
        if (KorCheck("StringCreate", StringCreate(&string, KOR_HANDLE(HSTRINGFACTORY, factory)))) return nullptr;
        return KOR_OBJECT(KorString, string);
    }
    ~KorString() { KorCheck("StringDestroy", StringDestroy(KOR_HANDLE(HSTRING, $self))); }
    const char *getEncoding()
    {
        const char *encoding = nullptr;
        if (!$self) { KorCheck("StringQueryEncoding", RC_INVALID_PARAMETER); return nullptr; }
        if (KorCheck("StringQueryEncoding", StringQueryEncoding(KOR_HANDLE(HSTRING, $self), &encoding))) return nullptr;
        return encoding;
    }
}

// ------------------------------------------------------------------------ byte arrays and views

KOR_DUMMY(ByteArray)
KOR_DUMMY(ByteView)
KOR_BORROWS(ByteView, getByteArray)

%{
// One notified edit: opened, the change made, closed even when the change failed.
template <typename Change>
static void KorEdit(HBYTEARRAY array, BYTEARRAY_CHANGE kind, const BYTEARRAYRANGE &range, const char *label,
                    Change change)
{
    if (KorCheck("ByteArrayStartEditing", ByteArrayStartEditing(array, kind, &range))) return;
    RC rc = change();
    RC closed = ByteArrayEndEditing(array);
    if (KorCheck(label, rc)) return;
    KorCheck("ByteArrayEndEditing", closed);
}

static void KorWriteInt(struct ByteArray *self, bool isSigned, unsigned long long value, long long position,
                        long long length, ENDIAN_TYPE endian)
{
    BYTEARRAYRANGE bits = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)length};
    HBYTEARRAY array = KOR_HANDLE(HBYTEARRAY, self);
    if (isSigned)
        KorCheck("ByteArrayWriteSignedInt", ByteArrayWriteSignedInt(array, &bits, (int64)value, endian));
    else
        KorCheck("ByteArrayWriteUnsignedInt", ByteArrayWriteUnsignedInt(array, &bits, (uint64)value, endian));
}

// The target of writeToFile is written beside it and renamed over it, so that
// a byte array that reads from that very file keeps its bytes until the end.
static void KorWriteArrayToFile(HBYTEARRAY array, const char *fileName)
{
    std::string temporary = std::string(fileName) + ".kortmp";
    bool written = false;
    {
        KorFile file;
        written = file.open(temporary.c_str(), GIO_OPEN_WRITE | GIO_OPEN_CREATE) &&
                  !KorCheck("ByteArrayWriteToGio", ByteArrayWriteToGio(array, file.gio));
    }
    if (written && rename(temporary.c_str(), fileName) != 0) {
        written = false;
        KorCheck("GioOpenFile", RC_FILE_OPEN);
    }
    if (!written) remove(temporary.c_str());
}
%}

typedef struct ByteArray {} ByteArray;
typedef struct ByteView {} ByteView;

%extend ByteArray {
    ByteArray()
    {
        HBYTEARRAY array = nullptr;
        if (KorCheck("ByteArrayCreate", ByteArrayCreate(&array))) return nullptr;
        return KOR_OBJECT(ByteArray, array);
    }
    ~ByteArray() { KorCheck("ByteArrayDestroy", ByteArrayDestroy(KOR_HANDLE(HBYTEARRAY, $self))); }
    long long getLength()
    {
        BYTEARRAYLENGTH length = 0;
        if (KorCheck("ByteArrayQueryLength", ByteArrayQueryLength(KOR_HANDLE(HBYTEARRAY, $self), &length))) return 0;
        return (long long)length;
    }
    void deleteRange(long long position, long long length)
    {
        HBYTEARRAY array = KOR_HANDLE(HBYTEARRAY, $self);
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)length};
        KorEdit(array, BYTEARRAY_CHANGE_DELETE, range, "ByteArrayDeleteRange",
                [&] { return ByteArrayDeleteRange(array, &range); });
    }
    void fillRange(long long position, long long length, const BYTE *pattern, size_t patternLength)
    {
        HBYTEARRAY array = KOR_HANDLE(HBYTEARRAY, $self);
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)length};
        KorEdit(array, BYTEARRAY_CHANGE_FILL, range, "ByteArrayFillRange",
                [&] { return ByteArrayFillRange(array, &range, pattern, patternLength); });
    }
    void writeSignedInt(long long value, long long position, long long length, ENDIAN_TYPE endianType)
    {
        KorWriteInt($self, true, (unsigned long long)value, position * 8, length * 8, endianType);
    }
    void writeSignedIntBits(long long value, long long position, long long length, ENDIAN_TYPE endianType)
    {
        KorWriteInt($self, true, (unsigned long long)value, position, length, endianType);
    }
    void writeUnsignedInt(unsigned long long value, long long position, long long length, ENDIAN_TYPE endianType)
    {
        KorWriteInt($self, false, value, position * 8, length * 8, endianType);
    }
    void writeUnsignedIntBits(unsigned long long value, long long position, long long length, ENDIAN_TYPE endianType)
    {
        KorWriteInt($self, false, value, position, length, endianType);
    }
    void insertByte(long long position, unsigned char byte)
    {
        HBYTEARRAY array = KOR_HANDLE(HBYTEARRAY, $self);
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, 1};
        KorEdit(array, BYTEARRAY_CHANGE_INSERT_BYTE, range, "ByteArrayInsertBytes",
                [&] { return ByteArrayInsertBytes(array, (BYTEARRAYPOS)position, &byte, 1); });
    }
    void replaceByte(long long position, unsigned char byte)
    {
        HBYTEARRAY array = KOR_HANDLE(HBYTEARRAY, $self);
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, 1};
        KorEdit(array, BYTEARRAY_CHANGE_REPLACE_BYTE, range, "ByteArrayDeleteRange", [&] {
            RC rc = ByteArrayDeleteRange(array, &range);
            // The insert's own label; the bracket then reports nothing more.
            if (rc == RC_SUCCESS && KorCheck("ByteArrayInsertBytes",
                                             ByteArrayInsertBytes(array, (BYTEARRAYPOS)position, &byte, 1)))
                rc = RC_INVALID_CONTEXT;
            return rc;
        });
    }
    void appendFile(const char *fileName)
    {
        if (!fileName) return;
        KorFile file;
        if (!file.open(fileName, GIO_OPEN_READ)) return;
        HBYTESTORAGE storage = nullptr;
        if (KorCheck("ByteStorageCreateFromFile", ByteStorageCreateFromFile(&storage, file.gio))) return;
        KorCheck("ByteArrayAppend", ByteArrayAppend(KOR_HANDLE(HBYTEARRAY, $self), storage));
        if (ByteStorageDestroy(storage) != RC_SUCCESS) KorReportDestroy("storage", "ByteStorageDestroy");
    }
    void writeToFile(const char *fileName)
    {
        if (!fileName) return;
        if (!$self) { KorCheck("ByteArrayWriteToGio", RC_INVALID_PARAMETER); return; }
        KorWriteArrayToFile(KOR_HANDLE(HBYTEARRAY, $self), fileName);
    }
}

%extend ByteView {
    ByteView(ByteArray *byteArray)
    {
        HBYTEVIEW view = nullptr;
        if (KorCheck("ByteViewCreate", ByteViewCreate(&view, KOR_HANDLE(HBYTEARRAY, byteArray)))) return nullptr;
        return KOR_OBJECT(ByteView, view);
    }
    ~ByteView() { KorCheck("ByteViewDestroy", ByteViewDestroy(KOR_HANDLE(HBYTEVIEW, $self))); }
    ByteArray *getByteArray()
    {
        HBYTEARRAY array = nullptr;
        if (KorCheck("ByteViewQueryByteArray", ByteViewQueryByteArray(KOR_HANDLE(HBYTEVIEW, $self), &array)))
            return nullptr;
        return KOR_OBJECT(ByteArray, array);
    }
    long long getLength()
    {
        BYTEARRAYLENGTH length = 0;
        if (KorCheck("ByteViewQueryLength", ByteViewQueryLength(KOR_HANDLE(HBYTEVIEW, $self), &length))) return 0;
        return (long long)length;
    }
    long long findByteSequence(long long startPos, long long length, const BYTE *pattern, size_t patternLength)
    {
        if (patternLength == 0) return -1;
        FIND_PARAMS params;
        memset(&params, 0, sizeof params);
        params.findType = FIND_TYPE_TEXT;
        params.start = (BYTEARRAYPOS)startPos;
        params.length = (BYTEARRAYLENGTH)length;
        if (KorCheck("DynamicArrayInit", DynamicArrayInit(&params.pattern, 1))) return -1;
        RC rc = DynamicArrayEnsure(&params.pattern, patternLength);
        if (rc == RC_SUCCESS) {
            memcpy(params.pattern.data, pattern, patternLength);
            params.pattern.count = patternLength;
        }
        BYTEARRAYRANGE match = {0, 0};
        bool found = false;
        if (!KorCheck("DynamicArrayEnsure", rc))
            KorCheck("ByteViewFind", ByteViewFind(KOR_HANDLE(HBYTEVIEW, $self), &params, &match, &found));
        DynamicArrayRelease(&params.pattern);
        return found ? (long long)match.position : -1;
    }
    unsigned char readByte(long long position)
    {
        if (KorContract(position >= 0, "(arg2>=0)")) return 0;
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, 1};
        const uint8 *data = nullptr;
        if (KorCheck("ByteViewAccess", ByteViewAccess(KOR_HANDLE(HBYTEVIEW, $self), &range, &data))) return 0;
        return data ? data[0] : 0;
    }
    long long readSignedInt(long long position, long long length, ENDIAN_TYPE endianType)
    {
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)length};
        const uint8 *data = nullptr;
        int64 value = 0;
        if (KorCheck("ByteViewAccess", ByteViewAccess(KOR_HANDLE(HBYTEVIEW, $self), &range, &data))) return 0;
        ENDIAN_TYPE order = endianType == ENDIAN_TYPE_BIG ? ENDIAN_TYPE_BIG : ENDIAN_TYPE_LITTLE;
        if (KorCheck("QuerySignedIntFromData", QuerySignedIntFromData(&value, data, (size_t)length, order))) return 0;
        return value;
    }
    long long readSignedIntBits(long long position, long long length, ENDIAN_TYPE endianType)
    {
        if (KorContract(position >= 0 && length > 0 && length <= 64 &&
                            (endianType == ENDIAN_TYPE_BIG || endianType == ENDIAN_TYPE_LITTLE),
                        "(arg2>=0)&&(arg3>0)&&(arg3<=64)&&(arg4==ENDIAN_TYPE_BIG||arg4==ENDIAN_TYPE_LITTLE)"))
            return 0;
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)length};
        const uint8 *data = nullptr;
        int64 value = 0;
        BYTEVIEW_BITS kind = endianType == ENDIAN_TYPE_BIG ? BYTEVIEW_BITS_RIGHT : BYTEVIEW_BITS_LEFT;
        if (KorCheck("ByteViewAccessBits", ByteViewAccessBits(KOR_HANDLE(HBYTEVIEW, $self), &range, kind, &data, nullptr)))
            return 0;
        if (KorCheck("QuerySignedIntFromDataBits",
                     QuerySignedIntFromDataBits(&value, data, (uint32)length, endianType)))
            return 0;
        return value;
    }
    unsigned long long readUnsignedInt(long long position, long long length, ENDIAN_TYPE endianType)
    {
        if (KorContract(position >= 0 && length > 0 && length <= 8 &&
                            (endianType == ENDIAN_TYPE_BIG || endianType == ENDIAN_TYPE_LITTLE),
                        "(arg2>=0)&&(arg3>0)&&(arg3<=8)&&(arg4==ENDIAN_TYPE_BIG||arg4==ENDIAN_TYPE_LITTLE)"))
            return 0;
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)length};
        const uint8 *data = nullptr;
        uint64 value = 0;
        if (KorCheck("ByteViewAccess", ByteViewAccess(KOR_HANDLE(HBYTEVIEW, $self), &range, &data))) return 0;
        if (KorCheck("QueryUnsignedIntFromData", QueryUnsignedIntFromData(&value, data, (size_t)length, endianType)))
            return 0;
        return value;
    }
    unsigned long long readUnsignedIntBits(long long position, long long length, ENDIAN_TYPE endianType)
    {
        if (KorContract(position >= 0 && length > 0 && length <= 64 &&
                            (endianType == ENDIAN_TYPE_BIG || endianType == ENDIAN_TYPE_LITTLE),
                        "(arg2>=0)&&(arg3>0)&&(arg3<=64)&&(arg4==ENDIAN_TYPE_BIG||arg4==ENDIAN_TYPE_LITTLE)"))
            return 0;
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)length};
        const uint8 *data = nullptr;
        uint64 value = 0;
        BYTEVIEW_BITS kind = endianType == ENDIAN_TYPE_BIG ? BYTEVIEW_BITS_RIGHT : BYTEVIEW_BITS_LEFT;
        if (KorCheck("ByteViewAccessBits", ByteViewAccessBits(KOR_HANDLE(HBYTEVIEW, $self), &range, kind, &data, nullptr)))
            return 0;
        if (KorCheck("QueryUnsignedIntFromData",
                     QueryUnsignedIntFromData(&value, data, (size_t)((length + 7) / 8), endianType)))
            return 0;
        return value;
    }
    %newobject readString;
    char *readString(long long position, long long length, const char *encoding)
    {
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)length};
        const uint8 *data = nullptr;
        if (KorCheck("ByteViewAccess", ByteViewAccess(KOR_HANDLE(HBYTEVIEW, $self), &range, &data))) return nullptr;
        HSTRING string = nullptr;
        if (KorCheck("StringCreateFromCodepageStringWithLength",
                     StringCreateFromCodepageStringWithLength(&string, nullptr, encoding,
                                                              reinterpret_cast<const char *>(data), (size_t)length)))
            return nullptr;
        const char *text = KorText(string);
        char *copy = text ? strdup(text) : nullptr;
        if (StringDestroy(string) != RC_SUCCESS) KorReportDestroy("string", "StringDestroy");
        return copy;
    }
}

// ------------------------------------------------------------------------ logs

KOR_DUMMY(Log)
KOR_DUMMY(LogSrc)
KOR_DUMMY(LogDest)

%{
static void KorLogMessage(struct LogSrc *self, KORFLAGS flags, const char *module, int messageID,
                          LOG_SEVERITY severity, const char *message)
{
    LOG_POS position = {0, LOG_POS_NONE, 0, 0};
    KorCheck("LogSrcMessage", LogSrcMessage(KOR_HANDLE(HLOGSRC, self), flags, &position, module ? module : "(null)",
                                            messageID, severity, "%s", message ? message : "(null)"));
}
%}

typedef struct Log {} Log;
typedef struct LogSrc {} LogSrc;
typedef struct LogDest {} LogDest;

%extend Log {
    Log()
    {
        HLOG log = nullptr;
        if (KorCheck("LogCreate", LogCreate(&log))) return nullptr;
        if (KorCheck("LogSetSeverityMask", LogSetSeverityMask(log, 63))) {
            LogDestroy(log);
            return nullptr;
        }
        return KOR_OBJECT(Log, log);
    }
    ~Log() { KorCheck("LogDestroy", LogDestroy(KOR_HANDLE(HLOG, $self))); }
    void attachSource(LogSrc *logSrc)
    {
        KorCheck("LogAttachSrc", LogAttachSrc(KOR_HANDLE(HLOG, $self), KOR_HANDLE(HLOGSRC, logSrc)));
    }
    void attachDestination(LogDest *logDest)
    {
        KorCheck("LogAttachDest", LogAttachDest(KOR_HANDLE(HLOG, $self), KOR_HANDLE(HLOGDEST, logDest)));
    }
}

%extend LogSrc {
    LogSrc()
    {
        HLOGSRC source = nullptr;
        if (KorCheck("LogSrcCreate", LogSrcCreate(&source))) return nullptr;
        return KOR_OBJECT(LogSrc, source);
    }
    ~LogSrc() { KorCheck("LogSrcDestroy", LogSrcDestroy(KOR_HANDLE(HLOGSRC, $self))); }
    void logMessage(const char *module, int messageID, LOG_SEVERITY severity, const char *message)
    {
        KorLogMessage($self, 0, module, messageID, severity, message);
    }
    void logMessageForced(const char *module, int messageID, LOG_SEVERITY severity, const char *message)
    {
        KorLogMessage($self, LOG_FLAG_FORCED, module, messageID, severity, message);
    }
    void logMessageHighlight(const char *module, int messageID, LOG_SEVERITY severity, const char *message)
    {
        KorLogMessage($self, LOG_FLAG_FORCED | LOG_FLAG_HIGHLIGHT, module, messageID, severity, message);
    }
}

%extend LogDest {
    LogDest(const char *path)
    {
        HLOGDEST destination = nullptr;
        if (KorCheck("LogDestCreateFile", LogDestCreateFile(&destination, LOGDEST_FLAG_AUTOFLUSH))) return nullptr;
        if (KorCheck("LogDestOpen", LogDestOpen(destination, path))) {
            if (LogDestDestroy(destination) != RC_SUCCESS) KorReportDestroy("destination", "LogDestDestroy");
            return nullptr;
        }
        return KOR_OBJECT(LogDest, destination);
    }
    ~LogDest() { KorCheck("LogDestDestroy", LogDestDestroy(KOR_HANDLE(HLOGDEST, $self))); }
}

// ------------------------------------------------------------------------ values and masks

typedef struct Value {} Value;
typedef struct Mask {} Mask;
KOR_DUMMY(Value)
KOR_DUMMY(Mask)

%extend Value {
    Value()
    {
        HVALUE value = nullptr;
        if (KorCheck("ValueCreate", ValueCreate(&value))) return nullptr;
        return KOR_OBJECT(Value, value);
    }
    ~Value() { KorCheck("ValueDestroy", ValueDestroy(KOR_HANDLE(HVALUE, $self))); }
    const char *getName()
    {
        HSTRING name = nullptr;
        if (!$self) { KorCheck("ValueQueryName", RC_INVALID_PARAMETER); return nullptr; }
        if (KorCheck("ValueQueryName", ValueQueryName(KOR_HANDLE(HVALUE, $self), &name))) return nullptr;
        return KorText(name);
    }
    void setName(const char *name)
    {
        KorTempString text;
        if (!text.make(name)) return;
        KorCheck("ValueSetName", ValueSetName(KOR_HANDLE(HVALUE, $self), text.string));
    }
    int getType()
    {
        VALUE_TYPE type = VALUE_NONE;
        if (!$self) { KorCheck("ValueQueryType", RC_INVALID_PARAMETER); return 0; }
        if (KorCheck("ValueQueryType", ValueQueryType(KOR_HANDLE(HVALUE, $self), &type))) return 0;
        return (int)type;
    }
    unsigned long long getUnsigned()
    {
        uint64 number = 0;
        if (KorCheck("ValueQueryNumberUnsigned", ValueQueryNumberUnsigned(KOR_HANDLE(HVALUE, $self), &number))) return 0;
        return number;
    }
    unsigned long long getUnsignedNumber()
    {
        uint64 number = 0;
        if (KorCheck("ValueQueryNumberUnsigned", ValueQueryNumberUnsigned(KOR_HANDLE(HVALUE, $self), &number))) return 0;
        return number;
    }
    void setUnsigned(unsigned long long number)
    {
        KorCheck("ValueSetNumberUnsigned", ValueSetNumberUnsigned(KOR_HANDLE(HVALUE, $self), number));
    }
    long long getSigned()
    {
        int64 number = 0;
        if (KorCheck("ValueQueryNumberSigned", ValueQueryNumberSigned(KOR_HANDLE(HVALUE, $self), &number))) return 0;
        return number;
    }
    void setSigned(long long number)
    {
        KorCheck("ValueSetNumberSigned", ValueSetNumberSigned(KOR_HANDLE(HVALUE, $self), number));
    }
    double getFloat()
    {
        double number = 0;
        if (KorCheck("ValueQueryNumberFloat", ValueQueryNumberFloat(KOR_HANDLE(HVALUE, $self), &number))) return 0;
        return number;
    }
    void setFloat(double number)
    {
        KorCheck("ValueSetNumberFloat", ValueSetNumberFloat(KOR_HANDLE(HVALUE, $self), number));
    }
    const char *getString()
    {
        HSTRING text = nullptr;
        if (KorCheck("ValueQueryString", ValueQueryString(KOR_HANDLE(HVALUE, $self), &text))) return nullptr;
        return KorText(text);
    }
    void setString(const char *string)
    {
        HSTRING text = nullptr;
        if (!string) { KorCheck("StringCreateFromUtf8String", RC_INVALID_PARAMETER); return; }
        if (KorCheck("StringCreateFromUtf8String", StringCreateFromUtf8String(&text, nullptr, string))) return;
        RC rc = ValueSetStringRef(KOR_HANDLE(HVALUE, $self), text);
        if (rc != RC_SUCCESS && StringDestroy(text) != RC_SUCCESS) KorReportDestroy("text", "StringDestroy");
        KorCheck("ValueSetStringRef", rc);
    }
}

%extend Mask {
    Mask()
    {
        HMASK mask = nullptr;
        if (KorCheck("MaskCreate", MaskCreate(&mask))) return nullptr;
        return KOR_OBJECT(Mask, mask);
    }
    ~Mask() { KorCheck("MaskDestroy", MaskDestroy(KOR_HANDLE(HMASK, $self))); }
    const char *getName()
    {
        HSTRING name = nullptr;
        if (!$self) { KorCheck("MaskQueryName", RC_INVALID_PARAMETER); return nullptr; }
        if (KorCheck("MaskQueryName", MaskQueryName(KOR_HANDLE(HMASK, $self), &name))) return nullptr;
        return KorText(name);
    }
    const char *getDescription()
    {
        HSTRING name = nullptr;
        if (!$self) { KorCheck("MaskQueryName", RC_INVALID_PARAMETER); return nullptr; }
        if (KorCheck("MaskQueryName", MaskQueryName(KOR_HANDLE(HMASK, $self), &name))) return nullptr;
        return KorText(name);
    }
    unsigned long long getValue()
    {
        uint64 value = 0;
        if (!$self) { KorCheck("MaskQueryValue", RC_INVALID_PARAMETER); return 0; }
        if (KorCheck("MaskQueryValue", MaskQueryValue(KOR_HANDLE(HMASK, $self), &value))) return 0;
        return value;
    }
}

%include "korvanith_grammar.i"
%include "korvanith_results.i"
%include "korvanith_module.i"
