// The scripting API "korvanith": the one interface from which SWIG generates
// the binding of every script language (Python now; Lua is generated from
// this same file with "-lua").
//
// Layout:
//   1. Engine headers and the language-neutral helpers: KorCheck (an engine
//      return code), KorContract (a method's own precondition), temporary
//      engine strings and files.
//   2. Languages: one "#ifdef SWIG<LANG>" block per language with what differs:
//      how KorCheck reports (Python raises; Lua raises for an edit of the
//      grammar classes, and other methods answer their preset result, 0,
//      false or nil, and the text; the text's words come from one table,
//      korvanith_words.i),
//      typemaps (byte strings, truth values) and the exception check. A new
//      language adds its block here and nothing in the classes.
//   3. The classes, language-neutral: every class is an incomplete struct
//      whose pointer is the engine handle itself; each method body makes the
//      engine calls once for all languages. Python-only members (iterators,
//      getStringRepresentation, the pointer-free conversion functions,
//      debugLog, marker classes, the standalone start) sit in SWIGPYTHON
//      blocks; Lua-only members (Value.tostring, Result.__str__, the pointer
//      forms) in SWIGLUA blocks.
//   4. Module functions, constants and start-up.
%module korvanith

// The text of every class and member (Python docstrings, the class documentation).
%include "korvanith_doc.i"

%{
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "bytearray.h"
#include "byteorder.h"
#include "element.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstring.h"
#include "fileutil.h"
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
#include "settingrefusal.h"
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

#ifdef SWIGLUA
static const char TRACE_MODULE[] = "korvanith_wrap_lua";
#else
static const char TRACE_MODULE[] = "korvanith_wrap_python";
#endif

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
// A method's own precondition; true when violated. The text says in words
// which method and which argument ("readByte: position must not be
// negative, not -1").
static bool KorContract(bool holds, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The texts of refusals (korvanith_words.i): of a failed engine call, of a
// reason in words with the engine function and its code, and of an
// argument check of the wrapper symbol before its call runs.
static std::string KorRefusalText(const char *label, RC rc);
static std::string KorReasonText(const char *label, RC rc, const std::string &reason);
static std::string KorRefusalTextFor(const char *symbol, const char *label, RC rc);

// An edit the engine refused (RC_INVALID_CONTEXT) because the grammar's file
// could not hold its result: the engine's reason, asked again of the
// unchanged grammar, is the error (a Python exception, a Lua error), as the
// grammar window's box shows it. Other failures go to KorCheck.
template <typename Why> static bool KorEditCheck(const char *label, RC rc, Why why)
{
    if (rc == RC_INVALID_CONTEXT) {
        std::string reason;
        if (why(&reason) == RC_SUCCESS && !reason.empty())
            return KorContract(false, "%s", KorReasonText(label, rc, reason).c_str());
    }
    return KorCheck(label, rc);
}

static void KorReportDestroy(const char *object, const char *operation)
{
    TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error destroying '%s' by '%s'", object, operation);
}

// Every engine object a script is handed (a method's result, a published
// global, an entry function's argument) is held by the script object for as
// long as that lives, so that a script keeping it past its run (in builtins,
// in sys.modules) never reaches freed memory. Counted kinds take a reference,
// given back by the class's destructor (its release) when the script object
// goes, on whichever thread that is: their counts are atomic. Structures and
// mappers hold a weak reference instead: it keeps only the record, and the
// methods refuse one whose structure was torn down or whose mapping ended
// (a script letting go never frees what a grammar or a mapping holds, and a
// mapper kept alive would keep its own engines, whose globals hold it).
// Structures and mappers made by a script hold a counted reference; the
// tables below tell the destructor which one an object has.
enum KorKind {
    KOR_BYTE_ARRAY, KOR_BYTE_VIEW, KOR_GRAMMAR_MANAGER, KOR_GRAMMAR, KOR_LOG_SRC, KOR_MASK, KOR_RESULTS,
    KOR_RESULT, KOR_STRUCTURE, KOR_ELEMENT, KOR_MAPPER, KOR_VALUE
};

static std::mutex korWeakLock;
// Structures: the weak references that script objects hold, by structure. A
// structure that a script made and handed out again is released by whichever
// of its objects goes last, which then gives back the counted reference.
static std::unordered_map<void *, int> korWeakStructures;
// Mappers: a weak script object holds a record of its own that names the
// mapper, so it is never taken for the one object that owns a mapper a script
// made (that one's end destroys the mapping, and with it its engines).
struct KorWeakMapper {
    MAPPING_RUNTIME_DATA *mapper;
};
static std::unordered_set<const void *> korWeakMappers;

static void KorRememberWeakStructure(void *held)
{
    std::lock_guard<std::mutex> guard(korWeakLock);
    korWeakStructures[held]++;
}

// True (and one weak reference forgotten) when a script object of the structure holds a weak reference.
static bool KorForgetWeakStructure(void *held)
{
    std::lock_guard<std::mutex> guard(korWeakLock);
    auto found = korWeakStructures.find(held);
    if (found == korWeakStructures.end()) return false;
    if (--found->second == 0) korWeakStructures.erase(found);
    return true;
}

// A weak record of the mapper, or none (the reference given back) when there is no memory.
static KorWeakMapper *KorMakeWeakMapper(MAPPING_RUNTIME_DATA *mapper)
{
    KorWeakMapper *weak = new (std::nothrow) KorWeakMapper{mapper};
    try {
        if (weak) {
            std::lock_guard<std::mutex> guard(korWeakLock);
            korWeakMappers.insert(weak);
            return weak;
        }
    } catch (const std::bad_alloc &) {
        delete weak;
    }
    if (StructureMapperDestroyWeakReference(mapper) != RC_SUCCESS)
        KorReportDestroy("mapper", "StructureMapperDestroyWeakReference");
    return nullptr;
}

// The weak record that a mapper's script object holds, or none for a mapper a script made.
static KorWeakMapper *KorWeakMapperOf(const void *object)
{
    std::lock_guard<std::mutex> guard(korWeakLock);
    return korWeakMappers.count(object) ? static_cast<KorWeakMapper *>(const_cast<void *>(object)) : nullptr;
}

// One retain function's call with its own handle type.
template <typename Handle, typename Retain>
static RC KorRetain(void *handle, void **held, Retain retain)
{
    Handle out = nullptr;
    RC rc = retain(&out, static_cast<Handle>(handle));
    *held = out;
    return rc;
}

// The handle a script object of the kind holds for handle: the same handle
// with one more (counted or weak) reference. None for none, and none with the
// error raised when the reference cannot be taken.
static void *KorHold(KorKind kind, void *handle)
{
    if (!handle) return nullptr;
    void *held = nullptr;
    const char *label = "";
    RC rc = RC_INVALID_PARAMETER;
    switch (kind) {
    case KOR_BYTE_ARRAY:
        label = "ByteArrayCreateReference";
        rc = KorRetain<HBYTEARRAY>(handle, &held, ByteArrayCreateReference);
        break;
    case KOR_BYTE_VIEW:
        label = "ByteViewCreateReference";
        rc = KorRetain<HBYTEVIEW>(handle, &held, ByteViewCreateReference);
        break;
    case KOR_GRAMMAR_MANAGER:
        label = "GrammarManagerCreateReference";
        rc = KorRetain<HGRAMMARMGR>(handle, &held, GrammarManagerCreateReference);
        break;
    case KOR_GRAMMAR:
        label = "GrammarCreateReference";
        rc = KorRetain<HGRAMMAR>(handle, &held, [](HGRAMMAR *out, HGRAMMAR grammar) {
            return GrammarCreateReference(out, grammar, "Script", nullptr);
        });
        break;
    case KOR_LOG_SRC:
        label = "LogSrcCreateReference";
        rc = KorRetain<HLOGSRC>(handle, &held, LogSrcCreateReference);
        break;
    case KOR_MASK:
        label = "MaskCreateReference";
        rc = KorRetain<HMASK>(handle, &held, MaskCreateReference);
        break;
    case KOR_RESULTS:
        label = "ResultsCreateReference";
        rc = KorRetain<HPARSINGRESULTS>(handle, &held, ResultsCreateReference);
        break;
    case KOR_RESULT:
        label = "ResultCreateReference";
        rc = KorRetain<HPARSINGRESULT>(handle, &held, ResultCreateReference);
        break;
    case KOR_ELEMENT:
        label = "StructureElementCreateReference";
        rc = KorRetain<STRUCTURE_ELEMENT *>(handle, &held, StructureElementCreateReference);
        break;
    case KOR_VALUE:
        label = "ValueCreateReference";
        rc = KorRetain<HVALUE>(handle, &held, ValueCreateReference);
        break;
    case KOR_STRUCTURE:
        label = "StructureCreateWeakReference";
        rc = KorRetain<HSTRUCTURE>(handle, &held, [](HSTRUCTURE *out, HSTRUCTURE structure) {
            return StructureCreateWeakReference(out, structure, "Script", nullptr);
        });
        if (rc == RC_SUCCESS) KorRememberWeakStructure(held);
        break;
    case KOR_MAPPER:
        label = "StructureMapperCreateWeakReference";
        rc = KorRetain<MAPPING_RUNTIME_DATA *>(handle, &held, StructureMapperCreateWeakReference);
        if (rc == RC_SUCCESS && !(held = KorMakeWeakMapper(static_cast<MAPPING_RUNTIME_DATA *>(held))))
            rc = RC_OUT_OF_MEMORY;
        break;
    }
    if (KorCheck(label, rc)) return nullptr;
    return held;
}

// The kind of a class's type text ("ByteArray *"): the objects that the
// script engines publish and pass. False for a class that holds nothing.
static bool KorKindOfType(const char *typeName, KorKind *kind)
{
    static const struct { const char *typeName; KorKind kind; } kinds[] = {
        {"ByteArray *", KOR_BYTE_ARRAY}, {"ByteView *", KOR_BYTE_VIEW}, {"GrammarManager *", KOR_GRAMMAR_MANAGER},
        {"Grammar *", KOR_GRAMMAR},      {"LogSrc *", KOR_LOG_SRC},     {"Mask *", KOR_MASK},
        {"Results *", KOR_RESULTS},      {"Result *", KOR_RESULT},      {"Structure *", KOR_STRUCTURE},
        {"Element *", KOR_ELEMENT},      {"StructureMapper *", KOR_MAPPER}, {"Value *", KOR_VALUE},
    };
    for (const auto &entry : kinds)
        if (strcmp(entry.typeName, typeName) == 0) {
            *kind = entry.kind;
            return true;
        }
    return false;
}

#define KOR_HELD(Class, kind, handle) static_cast<struct Class *>(KorHold(kind, handle))

static struct Result *KorHeldResult(HPARSINGRESULT result) { return KOR_HELD(Result, KOR_RESULT, result); }
static struct Element *KorHeldElement(STRUCTURE_ELEMENT *element) { return KOR_HELD(Element, KOR_ELEMENT, element); }
static struct Structure *KorHeldStructure(HSTRUCTURE structure)
{
    return KOR_HELD(Structure, KOR_STRUCTURE, structure);
}

static void KorReleaseStructure(HSTRUCTURE structure)
{
    if (KorForgetWeakStructure(structure))
        KorCheck("StructureDestroyWeakReference", StructureDestroyWeakReference(structure, nullptr));
    else
        KorCheck("StructureDestroy", StructureDestroy(structure, nullptr));
}

static bool KorStructureGone(struct Structure *object)
{
    bool tornDown = false;
    return object && StructureQueryIsTornDown(KOR_HANDLE(HSTRUCTURE, object), &tornDown) == RC_SUCCESS && tornDown;
}

// The engine query whose answer a deleted structure's refusal gives.
static const char KOR_STRUCTURE_GONE[] = "StructureQueryIsTornDown";

// The handle of a structure a method works on; none (and the error raised)
// when it has been torn down, so the engine call fails without touching it.
static HSTRUCTURE KorLiveStructure(struct Structure *object)
{
    if (!KorStructureGone(object)) return KOR_HANDLE(HSTRUCTURE, object);
#ifdef SWIGPYTHON
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, KorRefusalText(KOR_STRUCTURE_GONE, RC_INVALID_CONTEXT).c_str());
#else
    KorCheck(KOR_STRUCTURE_GONE, RC_INVALID_CONTEXT);
#endif
    return nullptr;
}

static const char KOR_MAPPER_GONE[] = "StructureMapperQueryIsTornDown";

// The mapper a method works on; none (and the error raised) once its mapping
// has ended, so the engine call fails without touching it.
static MAPPING_RUNTIME_DATA *KorLiveMapper(struct StructureMapper *object)
{
    KorWeakMapper *weak = KorWeakMapperOf(object);
    if (!weak) return reinterpret_cast<MAPPING_RUNTIME_DATA *>(object);
    bool tornDown = false;
    if (StructureMapperQueryIsTornDown(weak->mapper, &tornDown) != RC_SUCCESS || !tornDown) return weak->mapper;
#ifdef SWIGPYTHON
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, KorRefusalText(KOR_MAPPER_GONE, RC_INVALID_CONTEXT).c_str());
#else
    KorCheck(KOR_MAPPER_GONE, RC_INVALID_CONTEXT);
#endif
    return nullptr;
}

// Both wrappers define these records, each calling its own KorCheck: they
// must stay apart (inline members would otherwise be merged at link time).
namespace {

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

}  // namespace
%}

// The words of refused calls, the same in every language.
%include "korvanith_words.i"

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
    PyErr_SetString(kind, KorRefusalText(label, rc).c_str());
    return true;
}

static bool KorContract(bool holds, const char *format, ...)
{
    if (holds) return false;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    KorCutWhole(text);
    PyErr_SetString(PyExc_RuntimeError, text);
    return true;
}

// The pattern of findByteSequence: a byte string or None (no bytes), and
// how many of its bytes to look for (all of them when not given). False
// with a Python error when the arguments do not fit.
static bool KorPythonPattern(PyObject *buffer, PyObject *bufferLength, const BYTE **pattern, size_t *patternLength)
{
    char *bytes = nullptr;
    Py_ssize_t size = 0;
    if (buffer != Py_None && (!PyBytes_Check(buffer) || PyBytes_AsStringAndSize(buffer, &bytes, &size) != 0)) {
        PyErr_SetString(PyExc_TypeError, "in method 'ByteView_findByteSequence', argument 4 of type 'bytes'");
        return false;
    }
    size_t length = (size_t)size;
    if (bufferLength && bufferLength != Py_None) {
        if (!PyLong_Check(bufferLength)) {
            PyErr_SetString(PyExc_TypeError, "in method 'ByteView_findByteSequence', argument 5 of type 'size_t'");
            return false;
        }
        length = PyLong_AsSize_t(bufferLength);
        if (PyErr_Occurred()) return false;  // OverflowError: negative or too large
        if (length > (size_t)size) {
            PyErr_Format(PyExc_ValueError, "pattern length %zu exceeds the pattern's %zd bytes", length, size);
            return false;
        }
    }
    *pattern = reinterpret_cast<const BYTE *>(bytes);
    *patternLength = length;
    return true;
}

// The end of an iteration: RuntimeError whose value is StopIteration.
static void KorStopIteration()
{
    PyErr_SetObject(PyExc_RuntimeError, PyExc_StopIteration);
}
%}

// Every wrapper names the call it makes (for the words of a refusal) and
// looks for the error a method raised.
%exception {
    {
        KorCallScope korScope("$symname");
        $action
    }
    if (PyErr_Occurred()) SWIG_fail;
}

// A truth value of any object, as Python's own "if" takes it.
%typemap(in) bool {
    int truth = PyObject_IsTrue($input);
    if (truth < 0) SWIG_fail;
    $1 = truth != 0;
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_BOOL) bool { $1 = 1; }

// Enumeration arguments: any signed 32-bit integer is accepted and handed on,
// but a number outside the enumeration's values becomes one it can hold
// that no engine function accepts (an enum may not hold an arbitrary int).
%define KOR_ENUM_ARGUMENT(Type, last, refused)
%typemap(in) Type (int number = 0, int code = 0) {
    code = SWIG_AsVal_int($input, &number);
    if (!SWIG_IsOK(code))
        SWIG_exception_fail(SWIG_ArgError(code), "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
    $1 = (Type)(number >= 0 && number <= last ? number : refused);
    KorGiveEnum($argnum, number);
}
%typemap(check) Type { KorNoteEnum($argnum, (int)$1, refused, "$1_type"); }
%enddef
KOR_ENUM_ARGUMENT(ENDIAN_TYPE, 4, 7)
KOR_ENUM_ARGUMENT(SIGNED_TYPE, 2, 3)
KOR_ENUM_ARGUMENT(LENGTH_UNIT, 2, 3)
KOR_ENUM_ARGUMENT(STRUCTURE_ELEMENT_TYPE, 9, 15)
KOR_ENUM_ARGUMENT(NUMBER_DISPLAY_TYPE, 5, 7)
KOR_ENUM_ARGUMENT(NUMBER_TYPE, 2, 3)
KOR_ENUM_ARGUMENT(RESULTS_EXPORT_FORMAT, 2, 3)

// findByteSequence takes its pattern alone or with its length: one wrapper.
%feature("compactdefaultargs") ByteView::findByteSequence;

// Byte strings: a pattern or a search sequence with its length.
%typemap(in) (const BYTE *pattern, size_t patternLength) {
    char *bytes = nullptr;
    Py_ssize_t size = 0;
    if (!PyBytes_Check($input) || PyBytes_AsStringAndSize($input, &bytes, &size) != 0)
        SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument $argnum of type 'bytes'");
    $1 = ($1_ltype)bytes;
    $2 = (size_t)size;
}

// Value.setString (its parameter alone is named "string"): a byte string, the
// str of the Python 2 API, arrives whole (zero bytes included) and makes the
// value binary, so raw data read by a script keeps its bytes. A text or None
// goes on to the method as before.
%typemap(in) const char *string (char *bytes = nullptr, Py_ssize_t size = 0, char *text = nullptr, int alloc = 0) {
    if (PyBytes_Check($input)) {
        if (PyBytes_AsStringAndSize($input, &bytes, &size) != 0) SWIG_fail;
        KorCallScope korScope("$symname");
        if (KorCheck("ValueSetBinary", ValueSetBinary(KOR_HANDLE(HVALUE, arg1), reinterpret_cast<const uint8 *>(bytes),
                                                      (uint64)size * 8, 0)))
            SWIG_fail;
        Py_RETURN_NONE;
    }
    if ($input == Py_None) {
        $1 = nullptr;
    } else {
        int code = SWIG_AsCharPtrAndSize($input, &text, nullptr, &alloc);
        if (!SWIG_IsOK(code))
            SWIG_exception_fail(SWIG_ArgError(code), "in method '" "$symname" "', argument " "$argnum" " of type '" "char const *" "'");
        $1 = text;
    }
}
%typemap(freearg) const char *string {
    if (alloc$argnum == SWIG_NEWOBJ) %delete_array(text$argnum);
}

// File paths (KOR_PATH below): a zero byte would end the name early and
// name another file, so it is refused as Python's own open() refuses it.
%typemap(in) const char *KOR_PATH (char *text = nullptr, size_t size = 0, int alloc = 0) {
    int code = SWIG_AsCharPtrAndSize($input, &text, &size, &alloc);
    if (!SWIG_IsOK(code))
        SWIG_exception_fail(SWIG_ArgError(code), "in method '" "$symname" "', argument " "$argnum" " of type '" "char const *" "'");
    if (text && strlen(text) + 1 != size) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        SWIG_fail;
    }
    $1 = text;
}
%typemap(freearg) const char *KOR_PATH {
    if (alloc$argnum == SWIG_NEWOBJ) %delete_array(text$argnum);
}

#endif

#ifdef SWIGLUA
%{
#include <cfloat>
#include <deque>
#include <mutex>

// A full userdata is read as a bound object only when its metatable is one
// of the binding's classes: others (files, a script's own) have a different
// layout and must not be misread.
static bool KorLuaIsBound(lua_State *L, int index)
{
    if (!lua_isuserdata(L, index) || lua_islightuserdata(L, index)) return false;
    if (!lua_getmetatable(L, index)) return false;
    lua_pushstring(L, ".type");
    lua_rawget(L, -2);
    bool bound = lua_type(L, -1) == LUA_TSTRING;
    lua_pop(L, 2);
    return bound;
}

static int KorLuaConvertPtr(lua_State *L, int index, void **ptr, swig_type_info *type, int flags)
{
    if (lua_isuserdata(L, index) && !lua_islightuserdata(L, index) && !KorLuaIsBound(L, index)) return SWIG_ERROR;
    if (lua_islightuserdata(L, index)) return SWIG_ERROR;
    // SWIG would give up ownership before it checks the type, so an object
    // of the wrong class handed to a setter would never be released.
    int result = SWIG_Lua_ConvertPtr(L, index, ptr, type, flags & ~SWIG_POINTER_DISOWN);
    if (SWIG_IsOK(result) && (flags & SWIG_POINTER_DISOWN) && lua_isuserdata(L, index))
        static_cast<swig_lua_userdata *>(lua_touserdata(L, index))->own = 0;
    return result;
}

static const char *KorLuaTypename(lua_State *L, int index)
{
    if (lua_isuserdata(L, index) && !KorLuaIsBound(L, index)) return "userdata (unknown type)";
    return SWIG_Lua_typename(L, index);
}

// swig_type as the binding installs it.
static int KorvanithLuaType(lua_State *L)
{
    lua_pushstring(L, KorLuaTypename(L, 1));
    return 1;
}
#undef SWIG_ConvertPtr
#define SWIG_ConvertPtr(L, idx, ptr, type, flags) KorLuaConvertPtr(L, idx, ptr, type, flags)
#define SWIG_Lua_typename KorLuaTypename

// Every error starts with the position of the calling Lua code: the nearest
// Lua function on the stack. A constructor runs under its class table's
// __call, C functions between it and the script.
static void KorLuaWhere(lua_State *L)
{
    lua_Debug frame;
    for (int level = 1; lua_getstack(L, level, &frame); ++level) {
        if (!lua_getinfo(L, "Sl", &frame)) break;
        if (frame.currentline > 0) {
            lua_pushfstring(L, "%s:%d: ", frame.short_src, frame.currentline);
            return;
        }
        if (strcmp(frame.what, "C") != 0) break;
    }
    lua_pushliteral(L, "");
}

static void KorLuaPushError(lua_State *L, const char *text)
{
    KorLuaWhere(L);
    lua_pushstring(L, text);
    lua_concat(L, 2);
}

static void KorLuaPushErrorF(lua_State *L, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    KorLuaWhere(L);
    lua_pushvfstring(L, format, arguments);
    va_end(arguments);
    lua_concat(L, 2);
}
#define SWIG_Lua_pusherrstring KorLuaPushError
#define SWIG_Lua_pushferrstring KorLuaPushErrorF

// What went wrong inside the running wrapper: a violated contract (raised as
// a Lua error) or the first failing engine call (the method answers its
// preset result and the text). An engine call may run another script whose
// wrappers nest, so every wrapper has a record of its own; it holds nothing
// that needs freeing, as a Lua error may jump over it.
struct KorLuaCall {
    char contract[1024];
    char failure[1024];
    KorLuaCall *outer;
    KorLuaCall();
    ~KorLuaCall();
};
static thread_local KorLuaCall *korLuaCall = nullptr;
KorLuaCall::KorLuaCall() : outer(korLuaCall)
{
    contract[0] = 0;
    failure[0] = 0;
    korLuaCall = this;
}
KorLuaCall::~KorLuaCall() { korLuaCall = outer; }

// The failure text of the last wrapper that failed: SWIG's constructor
// proxy keeps one result, so the class table's __call adds the text again.
static thread_local char korLuaLastFailure[sizeof(KorLuaCall::failure)] = "";
// The failure text of the wrapper that is returning, between its call and
// its last push; nothing that runs a script comes in between.
static thread_local char korLuaFailure[sizeof(KorLuaCall::failure)] = "";

// A refused edit of the grammar classes raises its words (as a refusal
// with the engine's reason does); other failures answer them.
static bool KorCheck(const char *label, RC rc)
{
    if (rc == RC_SUCCESS) return false;
    if (korLuaCall && !korLuaCall->failure[0] && !korLuaCall->contract[0]) {
        bool raises = KorRefusalRaises();
        char *text = raises ? korLuaCall->contract : korLuaCall->failure;
        snprintf(text, raises ? sizeof korLuaCall->contract : sizeof korLuaCall->failure, "%s",
                 KorRefusalText(label, rc).c_str());
        KorCutWhole(text);
    }
    return true;
}

static bool KorContract(bool holds, const char *format, ...)
{
    if (holds) return false;
    if (korLuaCall && !korLuaCall->contract[0]) {
        va_list arguments;
        va_start(arguments, format);
        vsnprintf(korLuaCall->contract, sizeof korLuaCall->contract, format, arguments);
        va_end(arguments);
        KorCutWhole(korLuaCall->contract);
    }
    return true;
}

// A number argument after the wrapper's kind check: truncated toward zero,
// refused when the parameter cannot hold it (a cast would be undefined).
static bool KorLuaNumber(lua_State *L, int index, double low, double high, bool isUnsigned, const char *type,
                         double *number)
{
    double value = lua_tonumber(L, index);
    if (isUnsigned && value < 0) {
        KorLuaPushError(L, "number must not be negative");
        return false;
    }
    value = std::trunc(value);
    if (!(value >= low && value < high)) {
        KorLuaPushErrorF(L, "number out of range for '%s'", type);
        return false;
    }
    *number = value;
    return true;
}

// A byte pattern is a Lua string or nil (no bytes).
static int KorLuaIsPattern(lua_State *L, int index)
{
    return lua_type(L, index) == LUA_TSTRING || lua_isnil(L, index);
}

// The binding's metatables are reachable by any script (getmetatable), and
// SWIG's metamethods read argument 1 as their object without a check: the
// guards refuse anything else before the original (upvalue 1) runs.
static int KorLuaGuard(lua_State *L, bool holds, const char *expected)
{
    if (!holds) {
        KorLuaPushErrorF(L, "Error in metamethod (arg 1), expected a korvanith %s got '%s'", expected,
                         KorLuaTypename(L, 1));
        return lua_error(L);
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}
static int KorLuaGuardObject(lua_State *L) { return KorLuaGuard(L, KorLuaIsBound(L, 1), "object"); }
static int KorLuaGuardTable(lua_State *L) { return KorLuaGuard(L, lua_istable(L, 1), "table"); }

// A class table's __call: the constructor (upvalue 1) gives its object, or
// nil and the failure's text.
static int KorLuaConstruct(lua_State *L)
{
    if (!lua_istable(L, 1)) return KorLuaGuard(L, false, "table");
    korLuaLastFailure[0] = 0;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    if (!lua_isnil(L, -1) || !korLuaLastFailure[0]) return 1;
    lua_pushstring(L, korLuaLastFailure);
    return 2;
}

static void KorLuaGuardField(lua_State *L, int table, const char *name, bool object)
{
    lua_pushstring(L, name);
    lua_rawget(L, table);
    if (lua_iscfunction(L, -1)) {
        bool call = strcmp(name, "__call") == 0;
        lua_pushcclosure(L, object ? KorLuaGuardObject : call ? KorLuaConstruct : KorLuaGuardTable, 1);
        lua_pushstring(L, name);
        lua_insert(L, -2);
        lua_rawset(L, table);
    } else {
        lua_pop(L, 1);
    }
}

// swig_equals, and == between objects of one class: the same engine object.
static int KorLuaEquals(lua_State *L)
{
    if (!lua_isuserdata(L, 1) || !lua_isuserdata(L, 2)) return 0;
    bool same = KorLuaIsBound(L, 1) && KorLuaIsBound(L, 2) &&
                static_cast<swig_lua_userdata *>(lua_touserdata(L, 1))->ptr ==
                    static_cast<swig_lua_userdata *>(lua_touserdata(L, 2))->ptr;
    lua_pushboolean(L, same);
    return 1;
}

// "<Class userdata: ADDRESS>" with the engine object's address.
static int KorLuaToString(lua_State *L)
{
    if (!KorLuaIsBound(L, 1)) return KorLuaGuard(L, false, "object");
    swig_lua_userdata *object = static_cast<swig_lua_userdata *>(lua_touserdata(L, 1));
    const swig_lua_class *cls = static_cast<const swig_lua_class *>(object->type->clientdata);
    char text[160];
    snprintf(text, sizeof text, "<%s userdata: %lX>", cls ? cls->name : "?", (unsigned long)(uintptr_t)object->ptr);
    lua_pushstring(L, text);
    return 1;
}

// __disown(): the binding no longer releases the engine object.
static int KorLuaDisown(lua_State *L)
{
    SWIG_check_num_args("__disown", 1, 1)
    if (!KorLuaIsBound(L, 1)) SWIG_fail_arg("__disown", 1, "korvanith object");
    static_cast<swig_lua_userdata *>(lua_touserdata(L, 1))->own = 0;
    return 0;
fail:
    return lua_error(L);
}

// Collection (__gc) of an object: an owned one releases its engine object
// once; the record then holds no handle, so a script that called __gc itself
// reaches the engine with a null handle from then on.
static int KorLuaCollect(lua_State *L)
{
    if (!KorLuaIsBound(L, 1)) return KorLuaGuard(L, false, "object");
    swig_lua_userdata *object = static_cast<swig_lua_userdata *>(lua_touserdata(L, 1));
    const swig_lua_class *cls = static_cast<const swig_lua_class *>(object->type->clientdata);
    void *pointer = object->ptr;
    bool owned = object->own != 0;
    object->own = 0;
    object->ptr = nullptr;
    if (owned && pointer && cls && cls->destructor) {
        KorLuaCall call;  // a failed release is the engine trace's, not a running wrapper's
        cls->destructor(pointer);
    }
    return 0;
}

// A borrowed object returned by a method keeps the object it came from
// alive (its uservalue): a structure outlives its grammar's Lua object.
static void KorLuaKeepOwner(lua_State *L)
{
    if (!KorLuaIsBound(L, 1) || !lua_isuserdata(L, -1)) return;
    lua_createtable(L, 1, 0);
    lua_pushvalue(L, 1);
    lua_rawseti(L, -2, 1);
    lua_setuservalue(L, -2);
}

// Type texts name the struct first: "struct ByteArray *|ByteArray *".
static void KorLuaOrderTypeTexts()
{
    static std::once_flag once;
    std::call_once(once, [] {
        static std::deque<std::string> texts;
        for (size_t i = 0; i < swig_module.size; ++i) {
            swig_type_info *type = swig_types[i];
            if (!type || !type->str) continue;
            std::string text = type->str;
            size_t bar = text.find('|');
            if (bar == std::string::npos) continue;
            std::string first = text.substr(0, bar);
            if (text.substr(bar + 1) != "struct " + first) continue;
            texts.push_back("struct " + first + "|" + first);
            type->str = texts.back().c_str();
        }
    });
}

// Guards a table of the module and every table in it (the class tables).
static void KorLuaGuardNamespace(lua_State *L, int module)
{
    if (lua_getmetatable(L, module)) {
        int meta = lua_gettop(L);
        KorLuaGuardField(L, meta, "__index", false);
        KorLuaGuardField(L, meta, "__newindex", false);
        KorLuaGuardField(L, meta, "__call", false);
        lua_pop(L, 1);
    }
}

static void KorLuaInit(lua_State *L)
{
    KorLuaOrderTypeTexts();
    lua_pushcfunction(L, KorvanithLuaType);
    lua_setglobal(L, "swig_type");
    lua_pushcfunction(L, KorLuaEquals);
    lua_setglobal(L, "swig_equals");
    for (size_t i = 0; i < swig_module.size; ++i) {
        const swig_lua_class *cls = swig_types[i] ? static_cast<const swig_lua_class *>(swig_types[i]->clientdata) : nullptr;
        if (!cls) continue;
        SWIG_Lua_get_class_metatable(L, cls->fqname);
        if (lua_istable(L, -1)) {
            int meta = lua_gettop(L);
            KorLuaGuardField(L, meta, "__index", true);
            KorLuaGuardField(L, meta, "__newindex", true);
            lua_pushcfunction(L, KorLuaCollect);
            lua_setfield(L, meta, "__gc");
            lua_pushcfunction(L, KorLuaEquals);
            lua_setfield(L, meta, "__eq");
            lua_pushcfunction(L, KorLuaToString);
            lua_setfield(L, meta, "__tostring");
            lua_getfield(L, meta, ".fn");
            if (lua_istable(L, -1)) {
                lua_pushcfunction(L, KorLuaDisown);
                lua_setfield(L, -2, "__disown");
            }
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
    lua_getglobal(L, "korvanith");
    if (lua_istable(L, -1)) {
        int module = lua_gettop(L);
        KorLuaGuardNamespace(L, module);
        lua_pushnil(L);
        while (lua_next(L, module)) {
            if (lua_istable(L, -1)) KorLuaGuardNamespace(L, lua_gettop(L));
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
}

// The engine's order of arguments differs from the API's here.
#define QueryDataFromDouble(data, length, value, endian) QueryDataFromDouble(data, length, endian, value)
%}

// Every wrapper: a violated contract raises; a failed engine call answers
// what the method returned (its preset: 0 for numbers, false, nil for
// objects and texts), then the failure's text (engine label, colon, the
// code's text) as a second value.
%define KOR_LUA_WRAPPER(before)
%{
    before
    char korContract[sizeof(KorLuaCall::contract)];
    {
        KorLuaCall korCall;
        KorCallScope korScope("$symname");
        $action
        korContract[0] = 0;
        if (korCall.contract[0]) memcpy(korContract, korCall.contract, sizeof korContract);
        korLuaFailure[0] = 0;
        if (korCall.failure[0]) memcpy(korLuaFailure, korCall.failure, sizeof korLuaFailure);
    }
    if (korContract[0]) {
        SWIG_Lua_pushferrstring(L, "%s", korContract);
        SWIG_fail;
    }
    if (korLuaFailure[0]) memcpy(korLuaLastFailure, korLuaFailure, sizeof korLuaFailure);
%}
%enddef
%exception KOR_LUA_WRAPPER()
// A deletion lets go of what only the grammar held (a structure and, through
// its teardown, its elements' link to it). Objects no script can reach any
// more are collected first, so that a borrowed one waiting for collection
// holds nothing: what stays is what the script holds, as in Python, where
// such an object goes at once.
%exception Grammar::deleteStructureAtIndex KOR_LUA_WRAPPER(lua_gc(L, LUA_GCCOLLECT, 0);)
%exception Structure::deleteElementAtIndex KOR_LUA_WRAPPER(lua_gc(L, LUA_GCCOLLECT, 0);)
// After the result the out typemaps pushed: the failure's text; a method
// without a result answers nil in its place.
%typemap(ret) SWIGTYPE, SWIGTYPE *, SWIGTYPE & {
    if (korLuaFailure[0]) {
        lua_pushstring(L, korLuaFailure);
        SWIG_arg++;
        korLuaFailure[0] = 0;
    }
}
%typemap(ret) void {
    if (korLuaFailure[0]) {
        lua_pushnil(L);
        lua_pushstring(L, korLuaFailure);
        SWIG_arg += 2;
        korLuaFailure[0] = 0;
    }
}

// Numbers: the parameter's range is checked before the conversion.
%define KOR_LUA_NUMBER(Type, low, high, isUnsigned)
%typemap(in, checkfn="lua_isnumber") Type (double number) {
    if (!KorLuaNumber(L, $input, low, high, isUnsigned, "$1_type", &number)) SWIG_fail;
    $1 = ($1_ltype)number;
}
%enddef
KOR_LUA_NUMBER(long long, -9223372036854775808.0, 9223372036854775808.0, false)
KOR_LUA_NUMBER(unsigned long long, 0.0, 18446744073709551616.0, true)
KOR_LUA_NUMBER(size_t, 0.0, 18446744073709551616.0, true)
KOR_LUA_NUMBER(unsigned char, 0.0, 256.0, true)
KOR_LUA_NUMBER(int, -2147483648.0, 2147483648.0, false)

%typemap(in, checkfn="lua_isnumber") float {
    double number = lua_tonumber(L, $input);
    if (std::isfinite(number) && std::fabs(number) > FLT_MAX) {
        SWIG_Lua_pushferrstring(L, "number out of range for '%s'", "$1_type");
        SWIG_fail;
    }
    $1 = (float)number;
}

// Enumerations: a 32-bit number outside the values becomes one the enum can
// hold and no engine function accepts (as in Python).
%define KOR_LUA_ENUM(Type, last, refused)
%typemap(in, checkfn="lua_isnumber") Type (double number) {
    if (!KorLuaNumber(L, $input, -2147483648.0, 2147483648.0, false, "$1_type", &number)) SWIG_fail;
    $1 = (Type)(number >= 0 && number <= last ? (int)number : refused);
    KorGiveEnum($argnum, (long long)number);
}
%typemap(check) Type { KorNoteEnum($argnum, (int)$1, refused, "$1_type"); }
%enddef
KOR_LUA_ENUM(ENDIAN_TYPE, 4, 7)
KOR_LUA_ENUM(SIGNED_TYPE, 2, 3)
KOR_LUA_ENUM(LENGTH_UNIT, 2, 3)
KOR_LUA_ENUM(STRUCTURE_ELEMENT_TYPE, 9, 15)
KOR_LUA_ENUM(NUMBER_DISPLAY_TYPE, 5, 7)
KOR_LUA_ENUM(NUMBER_TYPE, 2, 3)
KOR_LUA_ENUM(RESULTS_EXPORT_FORMAT, 2, 3)

// Patterns (fillRange, findByteSequence): a Lua string or nil; the length
// that follows may not exceed the pattern's bytes.
%typemap(in, checkfn="KorLuaIsPattern") const BYTE *pattern {
    $1 = lua_isnil(L, $input) ? nullptr : ($1_ltype)lua_tostring(L, $input);
}
%typemap(in, checkfn="lua_isnumber") size_t patternLength (double number) {
    if (!KorLuaNumber(L, $input, 0.0, 18446744073709551616.0, true, "$1_type", &number)) SWIG_fail;
    if (number > (double)lua_rawlen(L, $input - 1)) {
        SWIG_Lua_pushferrstring(L, "pattern length %d exceeds the pattern's %d bytes", (int)std::fmin(number, 1e9),
                                (int)lua_rawlen(L, $input - 1));
        SWIG_fail;
    }
    $1 = (size_t)number;
}

// File paths (KOR_PATH below): a zero byte would end the name early and
// name another file, so it is refused.
%typemap(in, checkfn="SWIG_lua_isnilstring") const char *KOR_PATH {
    size_t length = 0;
    $1 = ($1_ltype)lua_tolstring(L, $input, &length);
    if ($1 && strlen($1) != length) {
        SWIG_Lua_pushferrstring(L, "embedded null byte in the file name (arg %d)", $argnum);
        SWIG_fail;
    }
}

// A borrowed object keeps the object it came from alive.
%typemap(out) SWIGTYPE * {
    SWIG_NewPointerObj(L, $1, $descriptor, $owner);
    SWIG_arg++;
    if (!$owner && $1) KorLuaKeepOwner(L);
}
// Structures are handed out owned (a weak reference) yet still keep the
// object they came from alive.
%typemap(out) Structure * {
    SWIG_NewPointerObj(L, $1, $descriptor, $owner);
    SWIG_arg++;
    if ($1) KorLuaKeepOwner(L);
}

// Lua forms of members whose Python form differs (defined further down).
%ignore ByteView::readString(long long, long long, const char *);
%ignore KorGetCurrentByteOrder;

%init %{
    KorLuaInit(L);
%}
#endif

// Every parameter that names a file, under whichever name its method gives it.
%apply const char *KOR_PATH { const char *fileName, const char *path, const char *pszFile,
                              const char *pszFileName, const char *pszOutputFile };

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
%newobject ByteView::getByteArray;

%{
// The outcome of a step of a byte-array edit. An edit that whoever watches
// the array refused in words (a script of a mapping editing the file it
// maps) fails with those words, as the window's log has them: a Python
// exception, a Lua error, as a refused grammar edit does. Other failures go
// to KorCheck. The reason is the thread's: each edit clears it first.
static bool KorByteEditCheck(const char *label, RC rc)
{
    const char *reason = nullptr;
    if (rc != RC_SUCCESS && ByteArrayQueryRefusalReason(&reason) == RC_SUCCESS && reason && reason[0])
        return KorContract(false, "%s", KorReasonText(label, rc, reason).c_str());
    return KorCheck(label, rc);
}

// A call that would take bytes of memory in one step (a fill, a read of a
// text) is refused with the languages' memory error when the scripts' bound
// does not let them (ScriptMemoryAllows): Python's MemoryError, a Lua error.
static bool KorMemoryRefused(const char *method, long long bytes)
{
    if (bytes <= 0 || ScriptMemoryAllows((uint64)bytes)) return false;
#ifdef SWIGPYTHON
    PyErr_Format(PyExc_MemoryError, "%s: not enough memory for %lld bytes within the scripts' memory bound", method,
                 bytes);
    return true;
#else
    return KorContract(false, "%s: not enough memory for %lld bytes within the scripts' memory bound", method, bytes);
#endif
}

// One notified edit: opened, the change made, closed even when the change failed.
template <typename Change>
static void KorEdit(HBYTEARRAY array, BYTEARRAY_CHANGE kind, const BYTEARRAYRANGE &range, const char *label,
                    Change change)
{
    ByteArraySetRefusalReason(nullptr);
    if (KorByteEditCheck("ByteArrayStartEditing", ByteArrayStartEditing(array, kind, &range))) return;
    RC rc = change();
    RC closed = ByteArrayEndEditing(array);
    if (KorByteEditCheck(label, rc)) return;
    KorByteEditCheck("ByteArrayEndEditing", closed);
}

static void KorWriteInt(struct ByteArray *self, bool isSigned, unsigned long long value, long long position,
                        long long length, ENDIAN_TYPE endian)
{
    BYTEARRAYRANGE bits = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)length};
    HBYTEARRAY array = KOR_HANDLE(HBYTEARRAY, self);
    ByteArraySetRefusalReason(nullptr);
    if (isSigned)
        KorByteEditCheck("ByteArrayWriteSignedInt", ByteArrayWriteSignedInt(array, &bits, (int64)value, endian));
    else
        KorByteEditCheck("ByteArrayWriteUnsignedInt", ByteArrayWriteUnsignedInt(array, &bits, (uint64)value, endian));
}

// The preconditions of the number reads: a position from 0 on, a length of
// 1 to maxLength (bytes or bits, as the method reads) and a big or little
// endian order.
static bool KorReadRefused(long long position, long long length, long long maxLength, ENDIAN_TYPE endianType)
{
    const char *why = position < 0                                                        ? "position"
                      : length <= 0 || length > maxLength                                 ? "length"
                      : endianType != ENDIAN_TYPE_BIG && endianType != ENDIAN_TYPE_LITTLE ? "order"
                                                                                           : nullptr;
    if (!why) return false;
    const std::string words =
        why[0] == 'p'   ? KorFormat("position must not be negative, not %lld", position)
        : why[0] == 'l' ? KorFormat("length must be 1 to %lld, not %lld", maxLength, length)
                        : std::string("endianType must be ENDIAN_BIG or ENDIAN_LITTLE");
    return KorContract(false, "%s", KorReasonText("ByteViewAccess", RC_INVALID_PARAMETER, words).c_str());
}

// The position of the first match of the pattern inside (startPos, length),
// or -1; an empty pattern finds nothing.
static long long KorFindByteSequence(struct ByteView *self, long long startPos, long long length, const BYTE *pattern,
                                     size_t patternLength)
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
        KorCheck("ByteViewFind", ByteViewFind(KOR_HANDLE(HBYTEVIEW, self), &params, &match, &found));
    DynamicArrayRelease(&params.pattern);
    return found ? (long long)match.position : -1;
}

// A plain file that writeToFile replaces is written beside it and renamed
// over it, so that a byte array that reads from that very file keeps its
// bytes until the end; the file keeps its mode and owner, and a symbolic
// link its place. Anything else (a pipe, a device) is written in place.
// Failures give the system's reason where there is one.
static void KorWriteArrayToFile(HBYTEARRAY array, const char *fileName)
{
    FILE_REPLACEMENT replacement;
    if (KorCheck("GioOpenFile", FileReplaceBegin(&replacement, fileName))) return;
    RC written = RC_SUCCESS;
    {
        KorFile file;
        written = GioCreateFile(&file.gio);
        if (written == RC_SUCCESS) written = GioFileSetStream(file.gio, replacement.stream);
        if (written == RC_SUCCESS) written = ByteArrayWriteToGio(array, file.gio);
    }
    if (written != RC_SUCCESS) {
        RC reason = FileReplaceCancel(&replacement);
        KorCheck("ByteArrayWriteToGio", reason != RC_SUCCESS ? reason : written);
        return;
    }
    KorCheck("GioDestroy", FileReplaceCommit(&replacement));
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
        if (KorMemoryRefused("ByteArray.fillRange", length)) return;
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
            if (rc == RC_SUCCESS && KorByteEditCheck("ByteArrayInsertBytes",
                                                     ByteArrayInsertBytes(array, (BYTEARRAYPOS)position, &byte, 1)))
                rc = RC_INVALID_CONTEXT;
            return rc;
        });
    }
    void appendFile(const char *fileName)
    {
        if (!fileName) {
            KorCheck("GioOpenFile", RC_INVALID_PARAMETER);
            return;
        }
        KorFile file;
        if (!file.open(fileName, GIO_OPEN_READ)) return;
        HBYTESTORAGE storage = nullptr;
        if (KorCheck("ByteStorageCreateFromFile", ByteStorageCreateFromFile(&storage, file.gio))) return;
        ByteArraySetRefusalReason(nullptr);
        KorByteEditCheck("ByteArrayAppend", ByteArrayAppend(KOR_HANDLE(HBYTEARRAY, $self), storage));
        if (ByteStorageDestroy(storage) != RC_SUCCESS) KorReportDestroy("storage", "ByteStorageDestroy");
    }
    void writeToFile(const char *fileName)
    {
        if (!fileName) {
            KorCheck("GioOpenFile", RC_INVALID_PARAMETER);
            return;
        }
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
        return KOR_HELD(ByteArray, KOR_BYTE_ARRAY, array);
    }
    long long getLength()
    {
        BYTEARRAYLENGTH length = 0;
        if (KorCheck("ByteViewQueryLength", ByteViewQueryLength(KOR_HANDLE(HBYTEVIEW, $self), &length))) return 0;
        return (long long)length;
    }
#ifdef SWIGPYTHON
    long long findByteSequence(long long startPos, long long length, PyObject *buffer, PyObject *bufferLength = nullptr)
    {
        const BYTE *pattern = nullptr;
        size_t patternLength = 0;
        if (!KorPythonPattern(buffer, bufferLength, &pattern, &patternLength)) return -1;
        return KorFindByteSequence($self, startPos, length, pattern, patternLength);
    }
#else
    long long findByteSequence(long long startPos, long long length, const BYTE *pattern, size_t patternLength)
    {
        return KorFindByteSequence($self, startPos, length, pattern, patternLength);
    }
#endif
    unsigned char readByte(long long position)
    {
        if (position < 0 &&
            KorContract(false, "%s",
                        KorReasonText("ByteViewAccess", RC_INVALID_PARAMETER,
                                      KorFormat("position must not be negative, not %lld", position))
                            .c_str()))
            return 0;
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
        if (KorReadRefused(position, length, 64, endianType)) return 0;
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
        if (KorReadRefused(position, length, 8, endianType)) return 0;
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
        if (KorReadRefused(position, length, 64, endianType)) return 0;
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
        if (KorMemoryRefused("ByteView.readString", length)) return nullptr;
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

%{
// An edit of a value: a value an element or a mask holds follows its
// holder's rules, and a refusal gives the holder's reason.
static bool KorValueEdit(const char *label, HVALUE value, const VALUE_EDIT &edit)
{
    return KorEditCheck(label, ValueEdit(value, &edit),
                        [&](std::string *why) { return ValueQueryEditRefusal(value, &edit, why); });
}
%}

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
        VALUE_EDIT edit = {};
        edit.text = text.string;
        KorValueEdit("ValueSetName", KOR_HANDLE(HVALUE, $self), edit);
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
        VALUE_EDIT edit = {};
        edit.type = VALUE_NUMBER_UNSIGNED;
        edit.numberUnsigned = number;
        KorValueEdit("ValueSetNumberUnsigned", KOR_HANDLE(HVALUE, $self), edit);
    }
    long long getSigned()
    {
        int64 number = 0;
        if (KorCheck("ValueQueryNumberSigned", ValueQueryNumberSigned(KOR_HANDLE(HVALUE, $self), &number))) return 0;
        return number;
    }
    void setSigned(long long number)
    {
        VALUE_EDIT edit = {};
        edit.type = VALUE_NUMBER_SIGNED;
        edit.numberSigned = number;
        KorValueEdit("ValueSetNumberSigned", KOR_HANDLE(HVALUE, $self), edit);
    }
    double getFloat()
    {
        double number = 0;
        if (KorCheck("ValueQueryNumberFloat", ValueQueryNumberFloat(KOR_HANDLE(HVALUE, $self), &number))) return 0;
        return number;
    }
    void setFloat(double number)
    {
        VALUE_EDIT edit = {};
        edit.type = VALUE_NUMBER_FLOAT;
        edit.numberFloat = number;
        KorValueEdit("ValueSetNumberFloat", KOR_HANDLE(HVALUE, $self), edit);
    }
    const char *getString()
    {
        HSTRING text = nullptr;
        if (KorCheck("ValueQueryString", ValueQueryString(KOR_HANDLE(HVALUE, $self), &text))) return nullptr;
        return KorText(text);
    }
    void setString(const char *string)
    {
        VALUE_EDIT edit = {};
        edit.type = VALUE_STRING;
#ifdef SWIGLUA
        // nil makes a string value without text.
        if (!string) {
            KorValueEdit("ValueSetStringRef", KOR_HANDLE(HVALUE, $self), edit);
            return;
        }
#endif
        if (!string) { KorCheck("StringCreateFromUtf8String", RC_INVALID_PARAMETER); return; }
        if (KorCheck("StringCreateFromUtf8String", StringCreateFromUtf8String(&edit.text, nullptr, string))) return;
        KorValueEdit("ValueSetStringRef", KOR_HANDLE(HVALUE, $self), edit);
        if (StringDestroy(edit.text) != RC_SUCCESS) KorReportDestroy("text", "StringDestroy");
    }
}

#ifdef SWIGLUA
%extend Value {
    const char *tostring() { return "Value"; }
}
#endif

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
        if (!$self) { KorCheck("MaskQueryDescription", RC_INVALID_PARAMETER); return nullptr; }
        if (KorCheck("MaskQueryDescription", MaskQueryDescription(KOR_HANDLE(HMASK, $self), &name))) return nullptr;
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

// ======================================================================== grammars, structures, elements
%{
// Query of an engine string that the object hands out without a reference.
#define KOR_TEXT_QUERY(label, call)                    \
    do {                                               \
        HSTRING text_ = nullptr;                       \
        if (KorCheck(label, call(&text_))) return nullptr; \
        return KorText(text_);                         \
    } while (0)

// Kind-specific methods refuse elements of another kind (RC 12): their
// settings live in a record of their own kind.
static bool KorWrongKind(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_TYPE kind, const char *label)
{
    STRUCTURE_ELEMENT_TYPE type = ELEMENT_NONE;
    if (KorCheck("StructureElementQueryType", StructureElementQueryType(element, &type))) return true;
    return type != kind && KorCheck(label, RC_INVALID_CONTEXT);
}

static const char KOR_OWNER[] = "SWIG";
%}

// Every method refuses a torn-down structure as an argument; as the object of
// a method, KOR_S does (the destructor still releases it).
%typemap(check) Structure * {
    KorNoteArg($argnum, $1);
    if (KorStructureGone($1)) {
%#ifdef SWIGLUA
        SWIG_Lua_pushferrstring(L, "%s", KorRefusalTextFor("$symname", KOR_STRUCTURE_GONE, RC_INVALID_CONTEXT).c_str());
%#else
        PyErr_SetString(PyExc_RuntimeError, KorRefusalTextFor("$symname", KOR_STRUCTURE_GONE, RC_INVALID_CONTEXT).c_str());
%#endif
        SWIG_fail;
    }
}

typedef struct GrammarManager {} GrammarManager;
typedef struct Grammar {} Grammar;
typedef struct Structure {} Structure;
typedef struct Element {} Element;
KOR_DUMMY(GrammarManager)
KOR_DUMMY(Grammar)
KOR_DUMMY(Structure)
KOR_DUMMY(Element)

%extend Structure {
    ~Structure() { KorReleaseStructure(KOR_HANDLE(HSTRUCTURE, $self)); }
}

KOR_BORROWS(Grammar, getRootNode)
KOR_BORROWS(Grammar, getStructureByName)
KOR_BORROWS(Grammar, getStructureByIndex)
%newobject Structure::getGrammar;
KOR_BORROWS(Structure, getElementByIndex)
KOR_BORROWS(Structure, getElementByName)
KOR_BORROWS(Element, getEnclosingStructure)
%newobject Element::getMinValue;
%newobject Element::getMaxValue;
KOR_BORROWS(Element, getParent)
KOR_BORROWS(Element, getStructure)
// Elements carry their own reference (KorHeldElement).
%newobject Structure::getElementByIndex;
%newobject Structure::getElementByName;
%newobject Element::getParent;
// Structures carry a weak reference (KorHeldStructure).
%newobject Grammar::getRootNode;
%newobject Grammar::getStructureByName;
%newobject Grammar::getStructureByIndex;
%newobject Element::getEnclosingStructure;
%newobject Element::getStructure;
%newobject StructureIterator::__getitem__;
%newobject StructureIterator::nextElement;
%newobject Result::getStructure;
%newobject StructureMapper::getCurrentStructure;

%extend GrammarManager {
    GrammarManager()
    {
        HGRAMMARMGR manager = nullptr;
        if (KorCheck("GrammarManagerCreate", GrammarManagerCreate(&manager))) return nullptr;
        return KOR_OBJECT(GrammarManager, manager);
    }
    ~GrammarManager() { KorCheck("GrammarManagerDestroy", GrammarManagerDestroy(KOR_HANDLE(HGRAMMARMGR, $self))); }
}

%extend Grammar {
    Grammar(GrammarManager *pGrammarManager)
    {
        HGRAMMAR grammar = nullptr;
        if (KorCheck("GrammarCreate", GrammarCreate(&grammar, KOR_HANDLE(HGRAMMARMGR, pGrammarManager), 0, KOR_OWNER)))
            return nullptr;
        return KOR_OBJECT(Grammar, grammar);
    }
    ~Grammar() { KorCheck("GrammarDestroy", GrammarDestroy(KOR_HANDLE(HGRAMMAR, $self), nullptr)); }
#define KOR_GRAMMAR_TEXT(Query) [&](HSTRING *out) { return Query(KOR_HANDLE(HGRAMMAR, $self), out); }
// A header text the file cannot hold is refused in words.
#define KOR_GRAMMAR_SET(label, Set, field)                                                                     \
    do {                                                                                                       \
        KorTempString text_;                                                                                   \
        if (!text_.make(text)) return;                                                                         \
        HGRAMMAR grammar_ = KOR_HANDLE(HGRAMMAR, $self);                                                       \
        KorEditCheck(label, Set(grammar_, text_.string), [&](std::string *why) {                               \
            return GrammarQueryHeaderTextRefusal(grammar_, field, text_.string, why);                          \
        });                                                                                                    \
    } while (0)
    const char *getDescription() { KOR_TEXT_QUERY("GrammarQueryDescription", KOR_GRAMMAR_TEXT(GrammarQueryDescription)); }
    void setDescription(const char *text)
    {
        KOR_GRAMMAR_SET("GrammarSetDescription", GrammarSetDescription, GRAMMAR_CHANGE_DESCRIPTION);
    }
    void addStructure(Structure *structure)
    {
        HGRAMMAR grammar = KOR_HANDLE(HGRAMMAR, $self);
        HSTRUCTURE added = KOR_HANDLE(HSTRUCTURE, structure);
        KorEditCheck("GrammarAddNode", GrammarChangeAddNode(grammar, added),
                     [&](std::string *why) { return GrammarQueryNodeAdditionRefusal(grammar, added, why); });
    }
    void insertStructureAtIndex(Structure *structure, int index)
    {
        HGRAMMAR grammar = KOR_HANDLE(HGRAMMAR, $self);
        HSTRUCTURE added = KOR_HANDLE(HSTRUCTURE, structure);
        KorEditCheck("GrammarInsertNodeAtIndex", GrammarChangeInsertNodeAtIndex(grammar, added, index),
                     [&](std::string *why) { return GrammarQueryNodeAdditionRefusal(grammar, added, why); });
    }
    void deleteStructureAtIndex(int index)
    {
        HSTRUCTURE root = nullptr;
        if (KorCheck("GrammarQueryRootNode", GrammarQueryRootNode(KOR_HANDLE(HGRAMMAR, $self), &root))) return;
        KorEditCheck("GrammarDeleteNodeAtIndex", GrammarDeleteNodeAtIndex(KOR_HANDLE(HGRAMMAR, $self), index),
                     [&](std::string *why) { return StructureQueryDeleteRefusal(root, index, why); });
    }
    Structure *getRootNode()
    {
        HSTRUCTURE root = nullptr;
        if (KorCheck("GrammarQueryRootNode", GrammarQueryRootNode(KOR_HANDLE(HGRAMMAR, $self), &root))) return nullptr;
        return KorHeldStructure(root);
    }
    void setStartStructure(Structure *startStructure)
    {
        HGRAMMAR grammar = KOR_HANDLE(HGRAMMAR, $self);
        HSTRUCTURE start = KOR_HANDLE(HSTRUCTURE, startStructure);
        KorEditCheck("GrammarChangeStartNode", GrammarChangeStartNode(grammar, start),
                     [&](std::string *why) { return GrammarQueryStartNodeRefusal(grammar, start, why); });
    }
    Structure *getStructureByName(const char *pszName)
    {
        KorTempString name;
        if (!name.make(pszName)) return nullptr;
        HSTRUCTURE structure = nullptr;
        bool found = false;
        if (KorCheck("GrammarQueryNodeByName",
                     GrammarQueryNodeByName(KOR_HANDLE(HGRAMMAR, $self), name.string, &structure, &found)))
            return nullptr;
        return found ? KorHeldStructure(structure) : nullptr;
    }
    Structure *getStructureByIndex(int index)
    {
        HSTRUCTURE structure = nullptr;
        if (KorCheck("GrammarQueryNodeByIndex", GrammarQueryNodeByIndex(KOR_HANDLE(HGRAMMAR, $self), index, &structure)))
            return nullptr;
        return KorHeldStructure(structure);
    }
    int getStructureCount()
    {
        int32 count = 0;
        if (KorCheck("GrammarQueryNodeCount", GrammarQueryNodeCount(KOR_HANDLE(HGRAMMAR, $self), &count))) return 0;
        return count;
    }
    void setName(const char *text) { KOR_GRAMMAR_SET("GrammarSetName", GrammarSetName, GRAMMAR_CHANGE_NAME); }
    const char *getName() { KOR_TEXT_QUERY("GrammarQueryName", KOR_GRAMMAR_TEXT(GrammarQueryName)); }
    void setUTI(const char *text) { KOR_GRAMMAR_SET("GrammarSetUTI", GrammarSetUTI, GRAMMAR_CHANGE_UTI); }
    const char *getUTI() { KOR_TEXT_QUERY("GrammarQueryUTI", KOR_GRAMMAR_TEXT(GrammarQueryUTI)); }
    void setFileExtension(const char *text)
    {
        KOR_GRAMMAR_SET("GrammarSetFileExtension", GrammarSetFileExtension, GRAMMAR_CHANGE_FILE_EXTENSION);
    }
    const char *getFileExtension()
    {
        KOR_TEXT_QUERY("GrammarQueryFileExtension", KOR_GRAMMAR_TEXT(GrammarQueryFileExtension));
    }
    void readFromFile(const char *pszFile)
    {
        KorTempString name;
        if (!name.make(pszFile)) return;
        char version[GRAMMAR_VERSION_BUFFER_SIZE] = {0};
        KorCheck("GrammarReadFromFile", GrammarReadFromFile(KOR_HANDLE(HGRAMMAR, $self), version, name.string, nullptr, false));
    }
    void writeToFile(const char *pszFile)
    {
        KorTempString name;
        if (!name.make(pszFile)) return;
        // A writing that would read back otherwise is refused in words,
        // naming the structure; the file stays as it was.
        std::string reason;
        RC rc = GrammarWriteToFile(KOR_HANDLE(HGRAMMAR, $self), "1.12", name.string, true, &reason);
        if (rc != RC_SUCCESS && !reason.empty()) {
            KorContract(false, "%s", KorReasonText("GrammarWriteToFile", rc, reason).c_str());
            return;
        }
        KorCheck("GrammarWriteToFile", rc);
    }
#undef KOR_GRAMMAR_TEXT
#undef KOR_GRAMMAR_SET
}

%extend Structure {
    Structure(Grammar *pGrammar)
    {
        HSTRUCTURE structure = nullptr;
        if (KorCheck("StructureCreate", StructureCreate(&structure, KOR_HANDLE(HGRAMMAR, pGrammar), KOR_OWNER, nullptr)))
            return nullptr;
        return KOR_OBJECT(Structure, structure);
    }
#define KOR_S KorLiveStructure($self)
// A setting the file cannot hold (the root node's) is refused in words.
#define KOR_SETTING(label, change, call) \
    KorEditCheck(label, call, [&](std::string *why) { return StructureQuerySettingRefusal(KOR_S, change, why); })
    void addFloatingStructure(Structure *pStructure)
    {
        HSTRUCTURE floating = KOR_HANDLE(HSTRUCTURE, pStructure);
        if (!floating) {
            KorCheck("StructureAddFloatingStructure", RC_INVALID_PARAMETER);
            return;
        }
        KorEditCheck("StructureAddFloatingStructure", StructureChangeAddFloatingStructure(KOR_S, floating),
                     [&](std::string *why) { return StructureQueryFloatingStructureRefusal(KOR_S, floating, why); });
    }
    Grammar *getGrammar()
    {
        HGRAMMAR grammar = nullptr;
        if (KorCheck("StructureQueryGrammar", StructureQueryGrammar(KOR_S, &grammar))) return nullptr;
        return KOR_HELD(Grammar, KOR_GRAMMAR, grammar);
    }
    void setAlignment(int iAlignment)
    {
        // Judged as the grammar window's field judges it: a negative count is refused.
        KorEditCheck("StructureSetAlignment", StructureChangeAlignment(KOR_S, iAlignment), [&](std::string *why) {
            RC rc = StructureQuerySettingRefusal(KOR_S, STRUCTURE_CHANGE_ALIGNMENT, why);
            if (rc == RC_SUCCESS && why->empty()) rc = StructureQueryAlignmentRefusal(KOR_S, iAlignment, why);
            return rc;
        });
    }
    int getAlignment()
    {
        uint64 alignment = 0;
        if (KorCheck("StructureQueryAlignment", StructureQueryAlignment(KOR_S, &alignment))) return 0;
        return (int)alignment;
    }
    const char *getDescription()
    {
        KOR_TEXT_QUERY("StructureQueryDescription", [&](HSTRING *out) { return StructureQueryDescription(KOR_S, out); });
    }
    const char *getName()
    {
        KOR_TEXT_QUERY("StructureQueryName", [&](HSTRING *out) { return StructureQueryName(KOR_S, out); });
    }
    void setName(const char *text)
    {
        KorTempString name;
        if (!name.make(text)) return;
        KorEditCheck("StructureSetName", StructureSetName(KOR_S, name.string),
                     [&](std::string *why) { return StructureQueryRenameRefusal(KOR_S, name.string, why); });
    }
    bool getDisabled()
    {
        bool disabled = false;
        if (KorCheck("StructureQueryDisabled", StructureQueryDisabled(KOR_S, &disabled))) return false;
        return disabled;
    }
    void setDisabled(bool fbDisabled)
    {
        KOR_SETTING("StructureSetDisabled", STRUCTURE_CHANGE_DISABLED, StructureSetDisabled(KOR_S, fbDisabled));
    }
    void setLength(const char *text, LENGTH_UNIT eLengthUnit)
    {
        KorTempString length;
        if (!length.make(text)) return;
        KorEditCheck("StructureSetLength", StructureChangeLength(KOR_S, 0, length.string, eLengthUnit),
                     [&](std::string *why) { return StructureQueryLengthRefusal(KOR_S, length.string, why); });
    }
    void setRepeatMin(const char *text)
    {
        KorTempString count;
        if (!count.make(text)) return;
        KorEditCheck("StructureSetRepeatMin", StructureChangeRepeatMin(KOR_S, 0, count.string),
                     [&](std::string *why) { return StructureQueryRepeatRefusal(KOR_S, true, count.string, why); });
    }
    void setRepeatMax(const char *text)
    {
        KorTempString count;
        if (!count.make(text)) return;
        KorEditCheck("StructureSetRepeatMax", StructureChangeRepeatMax(KOR_S, 0, count.string),
                     [&](std::string *why) { return StructureQueryRepeatRefusal(KOR_S, false, count.string, why); });
    }
    int getElementCount()
    {
        int32 count = 0;
        if (KorCheck("StructureQueryElementCount", StructureQueryElementCount(KOR_S, &count))) return 0;
        return count;
    }
    Element *getElementByIndex(int index)
    {
        STRUCTURE_ELEMENT *element = nullptr;
        if (KorCheck("StructureQueryElementByIndex", StructureQueryElementByIndex(KOR_S, index, &element)))
            return nullptr;
        return KorHeldElement(element);
    }
    Element *getElementByName(const char *name)
    {
        KorTempString text;
        if (!text.make(name)) return nullptr;
        STRUCTURE_ELEMENT *element = nullptr;
        bool found = false;
        if (KorCheck("StructureQueryElementByName", StructureQueryElementByName(KOR_S, text.string, &element, &found)))
            return nullptr;
        return found ? KorHeldElement(element) : nullptr;
    }
    void setBuildingBlock(Structure *pStructure)
    {
        HSTRUCTURE block = KOR_HANDLE(HSTRUCTURE, pStructure);
        KorEditCheck("StructureChangeBuildingBlock", StructureChangeBuildingBlock(KOR_S, block),
                     [&](std::string *why) { return StructureQueryBuildingBlockRefusal(KOR_S, block, why); });
    }
    void setDefaultEncoding(const char *pszDefaultEncoding)
    {
        KorEditCheck("StructureSetDefaultEncoding", StructureSetDefaultEncoding(KOR_S, pszDefaultEncoding),
                     [&](std::string *why) { return StructureQueryEncodingRefusal(KOR_S, pszDefaultEncoding, why); });
    }
    const char *getDefaultEncoding()
    {
        const char *encoding = nullptr;
        if (KorCheck("StructureQueryDefaultEncoding", StructureQueryDefaultEncoding(KOR_S, &encoding))) return nullptr;
        return encoding;
    }
    void setDefaultEndianness(ENDIAN_TYPE eEndian)
    {
        KOR_SETTING("StructureSetDefaultEndianness", STRUCTURE_CHANGE_ENDIANNESS,
                    StructureSetDefaultEndianness(KOR_S, eEndian));
    }
    void setDefaultSigned(SIGNED_TYPE eSigned)
    {
        KOR_SETTING("StructureSetDefaultSigned", STRUCTURE_CHANGE_SIGNED, StructureSetDefaultSigned(KOR_S, eSigned));
    }
    // The engine-string form first: None then clears the description.
    void setDescription(KorString *pString)
    {
        HSTRING description = KOR_HANDLE(HSTRING, pString);
        KorEditCheck("StructureSetDescription", StructureSetDescription(KOR_S, description),
                     [&](std::string *why) { return StructureQueryDescriptionRefusal(KOR_S, description, why); });
    }
    void setDescription(const char *text)
    {
        KorTempString description;
        if (!description.make(text)) return;
        KorEditCheck("StructureSetDescription", StructureSetDescription(KOR_S, description.string),
                     [&](std::string *why) {
                         return StructureQueryDescriptionRefusal(KOR_S, description.string, why);
                     });
    }
    void setEnclosingStructure(Structure *pStructure)
    {
        HSTRUCTURE enclosing = KOR_HANDLE(HSTRUCTURE, pStructure);
        KorEditCheck("StructureSetEnclosingStructure", StructureSetEnclosingStructure(KOR_S, enclosing),
                     [&](std::string *why) { return StructureQueryEnclosingRefusal(KOR_S, enclosing, why); });
    }
    void setFloating(bool fbFloating)
    {
        KOR_SETTING("StructureSetFloating", STRUCTURE_CHANGE_FLOATING, StructureSetFloating(KOR_S, fbFloating));
    }
    void setLengthOffset(int iLengthOffset)
    {
        KOR_SETTING("StructureSetLengthOffset", STRUCTURE_CHANGE_LENGTH_OFFSET,
                    StructureSetLengthOffset(KOR_S, iLengthOffset));
    }
    void setRepeatCountElement(Element *pElement)
    {
        STRUCTURE_ELEMENT *counter = KOR_HANDLE(STRUCTURE_ELEMENT *, pElement);
        KorEditCheck("StructureSetRepeatCountElement", StructureChangeRepeatCountElement(KOR_S, counter),
                     [&](std::string *why) { return StructureQueryRepeatCountRefusal(KOR_S, counter, why); });
    }
    void setElementOrder(ORDER_TYPE eOrder)
    {
        KorEditCheck("StructureSetOrder", StructureChangeOrder(KOR_S, eOrder),
                     [&](std::string *why) { return StructureQueryOrderRefusal(KOR_S, eOrder, why); });
    }
    void setParent(Structure *parentStructure, bool fbFillDerivedElements)
    {
        HSTRUCTURE base = KOR_HANDLE(HSTRUCTURE, parentStructure);
        KorEditCheck("StructureChangeParent", StructureChangeParent(KOR_S, base, fbFillDerivedElements),
                     [&](std::string *why) {
                         return StructureQueryBaseChangeRefusal(KOR_S, base, fbFillDerivedElements, why);
                     });
    }
    int appendElement(Element *element)
    {
        int32 index = 0;
        STRUCTURE_ELEMENT *added = KOR_HANDLE(STRUCTURE_ELEMENT *, element);
        if (KorEditCheck("StructureAppendElement", StructureChangeAppendElement(KOR_S, added, &index),
                         [&](std::string *why) { return StructureQueryInsertionRefusal(KOR_S, added, why); }))
            return 0;
        return index;
    }
    void insertElementAtIndex(Element *element, int iIndex)
    {
        STRUCTURE_ELEMENT *added = KOR_HANDLE(STRUCTURE_ELEMENT *, element);
        KorEditCheck("StructureInsertElementAtIndex", StructureChangeInsertElementAtIndex(KOR_S, added, iIndex),
                     [&](std::string *why) { return StructureQueryInsertionRefusal(KOR_S, added, why); });
    }
    void deleteElementAtIndex(int iIndex)
    {
        KorEditCheck("StructureDeleteElementAtIndex", StructureDeleteElementAtIndex(KOR_S, iIndex),
                     [&](std::string *why) { return StructureQueryDeleteRefusal(KOR_S, iIndex, why); });
    }
#undef KOR_SETTING
#undef KOR_S
}

%extend Element {
    Element(STRUCTURE_ELEMENT_TYPE eType, const char *p8zName, bool fbSetDefaults)
    {
        KorTempString name;
        if (!name.make(p8zName)) return nullptr;
        STRUCTURE_ELEMENT *element = nullptr;
        if (eType == ELEMENT_STRUCTURE) {
            // The element of a structure of its own, named as the element:
            // the file writes a nested structure as that structure. It takes
            // the grammar of the structure it is added to.
            HSTRUCTURE structure = nullptr;
            if (KorCheck("StructureCreate", StructureCreate(&structure, nullptr, KOR_OWNER, nullptr))) return nullptr;
            RC rc = name.string ? StructureSetName(structure, name.string) : RC_SUCCESS;
            if (!KorCheck("StructureSetName", rc))
                KorCheck("StructureElementCreateForStructure", StructureElementCreateForStructure(&element, structure));
            if (StructureDestroy(structure, nullptr) != RC_SUCCESS) KorReportDestroy("structure", "StructureDestroy");
            return element ? KOR_OBJECT(Element, element) : nullptr;
        }
        if (KorCheck("StructureElementCreate", StructureElementCreate(&element, eType, name.string, fbSetDefaults)))
            return nullptr;
        return KOR_OBJECT(Element, element);
    }
    ~Element() { KorCheck("StructureElementDestroy", StructureElementDestroy(KOR_HANDLE(STRUCTURE_ELEMENT *, $self))); }
#define KOR_E KOR_HANDLE(STRUCTURE_ELEMENT *, $self)
    const char *getName()
    {
        KOR_TEXT_QUERY("StructureElementQueryName", [&](HSTRING *out) { return StructureElementQueryName(KOR_E, out); });
    }
    void setName(const char *text)
    {
        KorTempString name;
        if (!name.make(text)) return;
        KorEditCheck("StructureElementSetName", StructureElementSetName(KOR_E, name.string),
                     [&](std::string *why) { return StructureElementQueryRenameRefusal(KOR_E, name.string, why); });
    }
    const char *getComment()
    {
        KOR_TEXT_QUERY("StructureElementQueryComment",
                       [&](HSTRING *out) { return StructureElementQueryComment(KOR_E, out); });
    }
    const char *getDescription()
    {
        KOR_TEXT_QUERY("StructureElementQueryDescription",
                       [&](HSTRING *out) { return StructureElementQueryDescription(KOR_E, out); });
    }
    void setDescription(const char *text)
    {
        KorTempString description;
        if (!description.make(text)) return;
        KorEditCheck("StructureElementSetDescription", StructureElementSetDescription(KOR_E, description.string),
                     [&](std::string *why) {
                         return StructureElementQueryDescriptionRefusal(KOR_E, description.string, why);
                     });
    }
    void setDisabled(bool disabled)
    {
        KorCheck("StructureElementSetDisabled", StructureElementSetDisabled(KOR_E, disabled));
    }
    void addFixedValue(Value *value)
    {
        HVALUE added = KOR_HANDLE(HVALUE, value);
        KorEditCheck("StructureElementAddFixedValue", StructureElementAddFixedValue(KOR_E, added),
                     [&](std::string *why) {
                         return added ? StructureElementQueryFixedValueAdditionRefusal(KOR_E, added, why)
                                      : StructureElementQueryFixedValueRefusal(KOR_E, why);
                     });
    }
    Structure *getEnclosingStructure()
    {
        HSTRUCTURE structure = nullptr;
        if (KorCheck("StructureElementQueryEnclosingStructure", StructureElementQueryEnclosingStructure(KOR_E, &structure)))
            return nullptr;
        return KorHeldStructure(structure);
    }
    %newobject getLength;
    char *getLength()
    {
        int64 number = 0;
        HSTRING text = nullptr;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        if (KorCheck("StructureElementQueryLength", StructureElementQueryLength(KOR_E, &number, &text, &unit)))
            return nullptr;
        if (text) {
            const char *expression = KorText(text);
            return expression ? strdup(expression) : nullptr;
        }
        char buffer[32];
        snprintf(buffer, sizeof buffer, "%lld", (long long)number);
        return strdup(buffer);
    }
    int getLengthUnit()
    {
        int64 number = 0;
        HSTRING text = nullptr;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        if (KorCheck("StructureElementQueryLength", StructureElementQueryLength(KOR_E, &number, &text, &unit))) return 0;
        return (int)unit;
    }
    void setColorRgb(float red, float green, float blue)
    {
        RGBCOLOR color = {red, green, blue};
        KorEditCheck("StructureElementSetFillColor", StructureElementChangeFillColor(KOR_E, &color),
                     [&](std::string *why) { return StructureElementQueryFillColorRefusal(KOR_E, &color, why); });
    }
    void setLength(const char *text, LENGTH_UNIT eLengthUnit)
    {
        KorTempString length;
        if (!length.make(text)) return;
        KorEditCheck("StructureElementSetLength", StructureElementChangeLength(KOR_E, 0, length.string, eLengthUnit),
                     [&](std::string *why) {
                         return StructureElementQueryLengthRefusal(KOR_E, length.string, why, eLengthUnit);
                     });
    }
    int getType()
    {
        STRUCTURE_ELEMENT_TYPE type = ELEMENT_NONE;
        if (KorCheck("StructureElementQueryType", StructureElementQueryType(KOR_E, &type))) return 0;
        return (int)type;
    }
    bool mustMatch()
    {
        bool must = false;
        if (KorCheck("StructureElementQueryMustMatch", StructureElementQueryMustMatch(KOR_E, &must))) return false;
        return must;
    }
    void setMustMatch(bool fbMustMatch)
    {
        KorEditCheck("StructureElementSetMustMatch", StructureElementSetMustMatch(KOR_E, fbMustMatch),
                     [&](std::string *why) { return StructureElementQueryMustMatchRefusal(KOR_E, fbMustMatch, why); });
    }
    Value *getMinValue()
    {
        HVALUE value = nullptr;
        if (KorCheck("StructureElementQueryMinValue", StructureElementQueryMinValue(KOR_E, &value))) return nullptr;
        return KOR_HELD(Value, KOR_VALUE, value);
    }
    Value *getMaxValue()
    {
        HVALUE value = nullptr;
        if (KorCheck("StructureElementQueryMaxValue", StructureElementQueryMaxValue(KOR_E, &value))) return nullptr;
        return KOR_HELD(Value, KOR_VALUE, value);
    }
    Element *getParent()
    {
        STRUCTURE_ELEMENT *parent = nullptr;
        if (KorCheck("StructureElementQueryParent", StructureElementQueryParent(KOR_E, &parent))) return nullptr;
        return KorHeldElement(parent);
    }
    int getNumberDisplayType()
    {
        if (KorWrongKind(KOR_E, ELEMENT_NUMBER, "StructureElementNumberQueryDisplay")) return 0;
        NUMBER_DISPLAY_TYPE display = (NUMBER_DISPLAY_TYPE)0;
        if (KorCheck("StructureElementNumberQueryDisplay", StructureElementNumberQueryDisplay(KOR_E, &display))) return 0;
        // None set anywhere: the number shows in decimal, as in the results.
        return display ? (int)display : (int)NUMBER_DISPLAY_DECIMAL;
    }
    void setNumberDisplayType(NUMBER_DISPLAY_TYPE numberDisplayType)
    {
        if (KorWrongKind(KOR_E, ELEMENT_NUMBER, "StructureElementNumberSetDisplay")) return;
        KorCheck("StructureElementNumberSetDisplay", StructureElementNumberSetDisplay(KOR_E, numberDisplayType));
    }
    void setNumberType(NUMBER_TYPE eNumberType)
    {
        if (KorWrongKind(KOR_E, ELEMENT_NUMBER, "StructureElementNumberSetType")) return;
        KorCheck("StructureElementNumberSetType", StructureElementNumberSetType(KOR_E, eNumberType));
    }
    int getNumberType()
    {
        if (KorWrongKind(KOR_E, ELEMENT_NUMBER, "StructureElementNumberQueryType")) return 0;
        NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
        if (KorCheck("StructureElementNumberQueryType", StructureElementNumberQueryType(KOR_E, &type))) return 0;
        // None set anywhere: the number maps as an integer.
        return type ? (int)type : (int)NUMBER_INTEGER;
    }
    void setEndianness(ENDIAN_TYPE eEndian)
    {
        if (KorWrongKind(KOR_E, ELEMENT_NUMBER, "StructureElementNumberSetEndianess")) return;
        KorCheck("StructureElementNumberSetEndianess", StructureElementNumberSetEndianess(KOR_E, eEndian));
    }
    int getEndianness()
    {
        if (KorWrongKind(KOR_E, ELEMENT_NUMBER, "StructureElementNumberQueryEndianess")) return 0;
        ENDIAN_TYPE endian = ENDIAN_TYPE_UNDEFINED;
        if (KorCheck("StructureElementNumberQueryEndianess", StructureElementNumberQueryEndianess(KOR_E, &endian)))
            return 0;
        return (int)endian;
    }
    void setSigned(bool signedElement)
    {
        if (KorWrongKind(KOR_E, ELEMENT_NUMBER, "StructureElementNumberSetSigned")) return;
        KorCheck("StructureElementNumberSetSigned",
                 StructureElementNumberSetSigned(KOR_E, signedElement ? SIGNED_TYPE_SIGNED : SIGNED_TYPE_UNSIGNED));
    }
    bool isSigned()
    {
        if (KorWrongKind(KOR_E, ELEMENT_NUMBER, "StructureElementNumberQuerySigned")) return false;
        SIGNED_TYPE signedness = (SIGNED_TYPE)0;
        if (KorCheck("StructureElementNumberQuerySigned", StructureElementNumberQuerySigned(KOR_E, &signedness)))
            return false;
        return signedness == SIGNED_TYPE_SIGNED;
    }
    void setAdditionalOffset(const char *text)
    {
        if (KorWrongKind(KOR_E, ELEMENT_OFFSET, "StructureElementOffsetSetAdditionalOffset")) return;
        KorTempString addition;
        if (!addition.make(text)) return;
        KorEditCheck("StructureElementOffsetSetAdditionalOffset",
                     StructureElementOffsetChangeAdditionalOffset(KOR_E, 0, addition.string, LENGTH_UNIT_BYTES),
                     [&](std::string *why) {
                         return StructureElementOffsetQueryAdditionalOffsetRefusal(KOR_E, addition.string, why);
                     });
    }
    const char *getEncoding()
    {
        if (KorWrongKind(KOR_E, ELEMENT_STRING, "StructureElementStringQueryEncoding")) return nullptr;
        const char *encoding = nullptr;
        if (KorCheck("StructureElementStringQueryEncoding", StructureElementStringQueryEncoding(KOR_E, &encoding)))
            return nullptr;
        return encoding;
    }
    void setEncoding(const char *pszEncoding)
    {
        if (KorWrongKind(KOR_E, ELEMENT_STRING, "StructureElementStringSetEncoding")) return;
        KorEditCheck("StructureElementStringSetEncoding", StructureElementStringSetEncoding(KOR_E, pszEncoding),
                     [&](std::string *why) {
                         return StructureElementStringQueryEncodingRefusal(KOR_E, pszEncoding, why);
                     });
    }
    int getBytesPerChar()
    {
        if (KorWrongKind(KOR_E, ELEMENT_STRING, "StructureElementStringQueryBytesPerChar")) return 0;
        uint64 bytes = 0;
        if (KorCheck("StructureElementStringQueryBytesPerChar", StructureElementStringQueryBytesPerChar(KOR_E, &bytes)))
            return 0;
        return (int)bytes;
    }
    int getLengthType()
    {
        if (KorWrongKind(KOR_E, ELEMENT_STRING, "StructureElementStringQueryType")) return 0;
        STRING_LENGTH_TYPE type = (STRING_LENGTH_TYPE)0;
        if (KorCheck("StructureElementStringQueryType", StructureElementStringQueryType(KOR_E, &type))) return 0;
        return (int)type;
    }
    Structure *getStructure()
    {
        if (KorWrongKind(KOR_E, ELEMENT_STRUCTURE, "StructureElementStructureQueryStructure")) return nullptr;
        HSTRUCTURE structure = nullptr;
        if (KorCheck("StructureElementStructureQueryStructure", StructureElementStructureQueryStructure(KOR_E, &structure)))
            return nullptr;
        return KorHeldStructure(structure);
    }
#undef KOR_E
}

#ifdef SWIGPYTHON
// ------------------------------------------------------------------------ iterators (Python)

%{
typedef struct ElementIterator { HSTRUCTURE hStructure; int iCurrentIndex; } ElementIterator;
typedef struct StructureIterator { HSTRUCTURE hRootStructure; int iCurrentIndex; } StructureIterator;

static Element *KorStructureElement(HSTRUCTURE structure, int index)
{
    STRUCTURE_ELEMENT *element = nullptr;
    if (KorCheck("StructureQueryElementByIndex", StructureQueryElementByIndex(structure, index, &element))) return nullptr;
    return KorHeldElement(element);
}

static int KorStructureCount(HSTRUCTURE structure)
{
    int32 count = 0;
    if (KorCheck("StructureQueryElementCount", StructureQueryElementCount(structure, &count))) return 0;
    return count;
}

static Structure *KorRootStructure(HSTRUCTURE root, int index)
{
    STRUCTURE_ELEMENT *element = nullptr;
    if (KorCheck("StructureQueryElementByIndex", StructureQueryElementByIndex(root, index, &element))) return nullptr;
    STRUCTURE_ELEMENT_TYPE type = ELEMENT_NONE;
    if (KorCheck("StructureElementQueryType", StructureElementQueryType(element, &type))) return nullptr;
    if (type != ELEMENT_STRUCTURE) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Invalid element type of element '%d' in root structure", index);
        return nullptr;
    }
    HSTRUCTURE structure = nullptr;
    if (KorCheck("StructureElementStructureQueryStructure", StructureElementStructureQueryStructure(element, &structure)))
        return nullptr;
    return KorHeldStructure(structure);
}
%}

// Item access and the protocol shared by the four iterators. The items
// borrow from what the iterator walks, so they keep the iterator alive.
%define KOR_ITERATOR(Class, Item, handle, countOf, itemAt)
KOR_BORROWS(Class, __getitem__)
KOR_BORROWS(Class, nextElement)
%extend Class {
    int currentIndex() { return $self->iCurrentIndex; }
    int __len__() { return countOf($self->handle); }
    Item *__getitem__(int iIndex)
    {
        int count = countOf($self->handle);
        if (PyErr_Occurred()) return nullptr;
        if (iIndex >= count) { KorStopIteration(); return nullptr; }
        return itemAt($self->handle, iIndex);
    }
    Item *nextElement()
    {
        int count = countOf($self->handle);
        if (PyErr_Occurred()) return nullptr;
        if ($self->iCurrentIndex >= count) { KorStopIteration(); return nullptr; }
        Item *item = itemAt($self->handle, $self->iCurrentIndex);
        if (item) $self->iCurrentIndex++;
        return item;
    }
    %pythoncode %{
        def __iter__(self):
            return self

        def __next__(self):
            # An entry without an item (a root element that is no structure)
            # is passed over; nextElement stays on it.
            while self.currentIndex() < self.__len__():
                item = self.nextElement()
                if item is not None:
                    return item
                self.iCurrentIndex += 1
            raise StopIteration

        next = __next__
    %}
}
%enddef

typedef struct ElementIterator { HSTRUCTURE hStructure; int iCurrentIndex; } ElementIterator;
typedef struct StructureIterator { HSTRUCTURE hRootStructure; int iCurrentIndex; } StructureIterator;
%feature("pythonappend") StructureIterator::StructureIterator %{
    self._korOwner = grammar
%}

%newobject ElementIterator::__getitem__;
%newobject ElementIterator::nextElement;
%extend ElementIterator {
    ElementIterator(Structure *structure)
    {
        HSTRUCTURE own = nullptr;
        if (KorCheck("StructureCreateReference",
                     StructureCreateReference(&own, KOR_HANDLE(HSTRUCTURE, structure), KOR_OWNER, nullptr)))
            return nullptr;
        ElementIterator *iterator = static_cast<ElementIterator *>(calloc(1, sizeof(ElementIterator)));
        if (!iterator) {
            StructureDestroy(own, nullptr);
            KorCheck("StructureCreateReference", RC_OUT_OF_MEMORY);
            return nullptr;
        }
        iterator->hStructure = own;
        return iterator;
    }
    ~ElementIterator()
    {
        if ($self->hStructure && StructureDestroy($self->hStructure, nullptr) != RC_SUCCESS)
            KorReportDestroy("hStructure", "StructureDestroy");
        free($self);
    }
}
KOR_ITERATOR(ElementIterator, Element, hStructure, KorStructureCount, KorStructureElement)

%extend StructureIterator {
    StructureIterator(Grammar *grammar)
    {
        HSTRUCTURE root = nullptr;
        if (KorCheck("GrammarQueryRootNode", GrammarQueryRootNode(KOR_HANDLE(HGRAMMAR, grammar), &root))) return nullptr;
        StructureIterator *iterator = static_cast<StructureIterator *>(calloc(1, sizeof(StructureIterator)));
        if (!iterator) { KorCheck("GrammarQueryRootNode", RC_OUT_OF_MEMORY); return nullptr; }
        iterator->hRootStructure = root;
        return iterator;
    }
    ~StructureIterator() { free($self); }
}
KOR_ITERATOR(StructureIterator, Structure, hRootStructure, KorStructureCount, KorRootStructure)

%extend Structure {
    %pythoncode %{
        def elements(self):
            return ElementIterator(self)
    %}
}
%extend Grammar {
    %pythoncode %{
        def structures(self):
            return StructureIterator(self)
    %}
}
#endif
// ======================================================================== results and the structure mapper
%{
#include <unordered_map>

// The list each mapper's process() made last: the mapper refers to it as its
// current results, so it holds a reference of its own until the next
// process() or the mapper's end. Scripts on several threads (the mapping
// thread, the window's) reach the table at once: the lock guards it, and a
// list is released after the lock is left.
static std::mutex korProcessedLock;
static std::unordered_map<void *, HPARSINGRESULTS> korProcessedResults;

// Makes kept (or none) the mapper's current list and releases the one before.
static void KorKeepProcessed(void *mapper, HPARSINGRESULTS kept)
{
    HPARSINGRESULTS released = nullptr;
    {
        std::lock_guard<std::mutex> guard(korProcessedLock);
        auto entry = korProcessedResults.find(mapper);
        if (entry != korProcessedResults.end()) {
            released = entry->second;
            if (kept)
                entry->second = kept;
            else
                korProcessedResults.erase(entry);
        } else if (kept) {
            korProcessedResults[mapper] = kept;
        }
    }
    if (released && ResultsDestroy(released) != RC_SUCCESS) KorReportDestroy("results", "ResultsDestroy");
}

static void KorReleaseProcessed(void *mapper) { KorKeepProcessed(mapper, nullptr); }

// A run of process() that ended with an error, in the mapper's log (none:
// nowhere): the engine's own message is only for a structure that did not
// match.
static void KorLogFailedMapping(MAPPING_RUNTIME_DATA *mapper, RC rc)
{
    HLOGSRC source = nullptr;
    if (StructureMapperQueryCurrentLogSrc(mapper, &source) != RC_SUCCESS || !source) return;
    const char *text = nullptr;
    if (RCQueryText(rc, &text) != RC_SUCCESS || !text) text = "<unknown>";
    if (LogSrcMessage(source, 0, nullptr, "MAP", 1, SEVERITY_ERROR,
                      "Failed to map structures (StructureMapperProcessFile: %s)", text) != RC_SUCCESS)
        TraceInfo(NULL, TRACE_MODULE, __LINE__, "The failed mapping could not be logged");
}
%}

KOR_DUMMY(Results)
KOR_DUMMY(Result)
KOR_DUMMY(StructureMapper)

KOR_BORROWS(Results, addStructureStart)
KOR_BORROWS(Results, addStructureStartAtPosition)
KOR_BORROWS(Results, addStructureEnd)
KOR_BORROWS(Results, addElement)
KOR_BORROWS(Results, addElementBits)
KOR_BORROWS(Results, getLastResult)
KOR_BORROWS(Results, getPrevResult)
KOR_BORROWS(Results, getResultByName)
KOR_BORROWS(Results, getRootResult)
%newobject Result::getValue;
%newobject Result::getMask;
%newobject Result::getByteView;
KOR_BORROWS(Result, getStructure)
KOR_BORROWS(Result, getElement)
%newobject StructureMapper::getCurrentByteArray;
%newobject StructureMapper::getCurrentByteView;
%newobject StructureMapper::getCurrentGrammar;
%newobject StructureMapper::getCurrentLogSrc;
%newobject StructureMapper::getCurrentResults;
KOR_BORROWS(StructureMapper, getCurrentStructure)
KOR_BORROWS(StructureMapper, getCurrentElement)
KOR_BORROWS(StructureMapper, getCurrentStructureElement)
// Results and elements carry their own reference (KorHeldResult, KorHeldElement).
%newobject Results::addStructureStart;
%newobject Results::addStructureStartAtPosition;
%newobject Results::addStructureEnd;
%newobject Results::addElement;
%newobject Results::addElementBits;
%newobject Results::getLastResult;
%newobject Results::getPrevResult;
%newobject Results::getResultByName;
%newobject Results::getRootResult;
%newobject Result::getElement;
%newobject StructureMapper::getCurrentElement;
%newobject StructureMapper::getCurrentStructureElement;

%{
// A script appends results in one engine call, between two of the mapper's
// questions to the lists' memory bound: its starts and elements are refused
// once the lists hold more, as the mapper stops adding its own then. Ends
// are still taken, so that the structures a script opened can be closed.
static bool KorPastMemoryBound(const char *label)
{
    bool passed = false;
    if (KorCheck("ResultsQueryMemoryBoundPassed", ResultsQueryMemoryBoundPassed(&passed))) return true;
    return passed && KorCheck(label, RC_OUT_OF_MEMORY);
}

static struct Result *KorAddStart(struct Results *self, Structure *structure, long long startPos, int iteration,
                                  const char *name, bool addSize)
{
    if (KorPastMemoryBound("ResultsAddStructureStart")) return nullptr;
    KorTempString text;
    if (!text.make(name)) return nullptr;
    HPARSINGRESULT result = nullptr;
    if (KorCheck("ResultsAddStructureStart",
                 ResultsAddStructureStart(KOR_HANDLE(HPARSINGRESULTS, self), nullptr, KOR_HANDLE(HSTRUCTURE, structure),
                                          (int64)startPos * 8, iteration, text.string, addSize, &result)))
        return nullptr;
    return KorHeldResult(result);
}

static struct Result *KorAddElement(struct Results *self, Element *element, long long bits, int iteration, Value *value)
{
    if (KorPastMemoryBound("ResultsAddStructureElement")) return nullptr;
    HPARSINGRESULT result = nullptr;
    if (KorCheck("ResultsAddStructureElement",
                 ResultsAddStructureElement(KOR_HANDLE(HPARSINGRESULTS, self), nullptr,
                                            KOR_HANDLE(STRUCTURE_ELEMENT *, element), (int64)bits, iteration,
                                            KOR_HANDLE(HVALUE, value), &result)))
        return nullptr;
    return KorHeldResult(result);
}
%}

typedef struct Results {} Results;
typedef struct Result {} Result;
typedef struct StructureMapper {} StructureMapper;

%extend Results {
    Results()
    {
        HPARSINGRESULTS results = nullptr;
        if (KorCheck("ResultsCreate", ResultsCreate(&results))) return nullptr;
        return KOR_OBJECT(Results, results);
    }
    ~Results() { KorCheck("ResultsDestroy", ResultsDestroy(KOR_HANDLE(HPARSINGRESULTS, $self))); }
#define KOR_L KOR_HANDLE(HPARSINGRESULTS, $self)
    // The flag decides whether the structure's size counts in the enclosing one.
    Result *addStructureStart(Structure *structure, long long startPos, int iteration, char *name,
                              bool addSizeToEnclosing)
    {
        return KorAddStart($self, structure, startPos, iteration, name, addSizeToEnclosing);
    }
    Result *addStructureStartAtPosition(Structure *structure, long long startPos, int iteration, char *name)
    {
        return KorAddStart($self, structure, startPos, iteration, name, false);
    }
    Result *addStructureEnd(long long endPos)
    {
        HPARSINGRESULT result = nullptr;
        if (KorCheck("ResultsAddStructureEnd", ResultsAddStructureEnd(KOR_L, nullptr, (int64)endPos * 8, &result)))
            return nullptr;
        return KorHeldResult(result);
    }
    Result *addElement(Element *element, long long length, int iteration, Value *value)
    {
        return KorAddElement($self, element, length * 8, iteration, value);
    }
    Result *addElementBits(Element *element, long long length, int iteration, Value *value)
    {
        return KorAddElement($self, element, length, iteration, value);
    }
    void cut(Result *result) { KorCheck("ResultsCut", ResultsCut(KOR_L, KOR_HANDLE(HPARSINGRESULT, result))); }
    Result *getLastResult()
    {
        HPARSINGRESULT result = nullptr;
        bool exists = false;
        if (KorCheck("ResultsQueryPrev", ResultsQueryPrev(KOR_L, nullptr, &result, &exists))) return nullptr;
        if (!exists && KorCheck("ResultsQueryRootResult", ResultsQueryRootResult(KOR_L, &result))) return nullptr;
        return KorHeldResult(result);
    }
    Result *getPrevResult(Result *result)
    {
        HPARSINGRESULT previous = nullptr;
        bool exists = false;
        if (KorCheck("ResultsQueryPrev",
                     ResultsQueryPrev(KOR_L, KOR_HANDLE(HPARSINGRESULT, result), &previous, &exists)))
            return nullptr;
        return exists ? KorHeldResult(previous) : nullptr;
    }
    Result *getResultByName(const char *name)
    {
        if (!name) return nullptr;
        HPARSINGRESULT current = nullptr;
        for (;;) {
            HPARSINGRESULT previous = nullptr;
            bool exists = false;
            if (KorCheck("ResultsQueryPrev", ResultsQueryPrev(KOR_L, current, &previous, &exists))) return nullptr;
            if (!exists) return nullptr;
            HSTRING resultName = nullptr;
            if (KorCheck("ResultQueryName", ResultQueryName(previous, &resultName))) return nullptr;
            if (resultName) {
                const char *text = KorText(resultName);
                if (!text) return nullptr;
                if (strcmp(text, name) == 0) return KorHeldResult(previous);
            }
            current = previous;
        }
    }
    Result *getRootResult()
    {
        HPARSINGRESULT root = nullptr;
        if (KorCheck("ResultsQueryRootResult", ResultsQueryRootResult(KOR_L, &root))) return nullptr;
        return KorHeldResult(root);
    }
    // An unknown format raises before a file is made.
    void exportToFile(const char *pszFileName, RESULTS_EXPORT_FORMAT eExportFormat)
    {
        if (!$self) { KorCheck("ResultsExportToFile", RC_INVALID_PARAMETER); return; }
        if (!pszFileName) { KorCheck("GioOpenFile", RC_INVALID_PARAMETER); return; }
        if (eExportFormat != EXPORT_RESULTS_FORMAT_TEXT && eExportFormat != EXPORT_RESULTS_FORMAT_XML) {
            KorCheck("ResultsExportToFile", RC_INVALID_PARAMETER);
            return;
        }
        KorFile file;
        if (!file.open(pszFileName, GIO_OPEN_WRITE | GIO_OPEN_CREATE)) return;
        KorCheck("ResultsExportToFile", ResultsExportToFile(KOR_L, file.gio, (RESULTS_EXPORT_FORMAT)eExportFormat));
    }
#undef KOR_L
}

%extend Result {
    Result(HPARSINGRESULTS hResults)
    {
        HPARSINGRESULT result = nullptr;
        if (KorCheck("ResultCreate", ResultCreate(&result, hResults, RESULT_STRUCTURE_START_TYPE, nullptr)))
            return nullptr;
        return KOR_OBJECT(Result, result);
    }
    ~Result() { KorCheck("ResultDestroy", ResultDestroy(KOR_HANDLE(HPARSINGRESULT, $self))); }
#define KOR_R KOR_HANDLE(HPARSINGRESULT, $self)
    Value *getValue()
    {
        HVALUE value = nullptr;
        if (KorCheck("ResultQueryValue", ResultQueryValue(KOR_R, &value))) return nullptr;
        return KOR_HELD(Value, KOR_VALUE, value);
    }
    Mask *getMask()
    {
        HMASK mask = nullptr;
        if (KorCheck("ResultQueryMask", ResultQueryMask(KOR_R, &mask))) return nullptr;
        return KOR_HELD(Mask, KOR_MASK, mask);
    }
    ByteView *getByteView()
    {
        HBYTEVIEW view = nullptr;
        if (KorCheck("ResultQueryByteView", ResultQueryByteView(KOR_R, &view))) return nullptr;
        return KOR_HELD(ByteView, KOR_BYTE_VIEW, view);
    }
    int getLevel()
    {
        int32 level = 0;
        if (KorCheck("ResultQueryLevel", ResultQueryLevel(KOR_R, &level))) return 0;
        return level;
    }
    int getIteration()
    {
        int32 iteration = 0;
        if (KorCheck("ResultQueryIteration", ResultQueryIteration(KOR_R, &iteration, nullptr))) return 0;
        return iteration;
    }
    long long getStartBytePos()
    {
        int64 start = 0;
        if (KorCheck("ResultQueryStart", ResultQueryStart(KOR_R, &start))) return 0;
        return start;
    }
    long long getStartBitPos()
    {
        int64 start = 0;
        if (KorCheck("ResultQueryStartBits", ResultQueryStartBits(KOR_R, &start))) return 0;
        return start;
    }
    long long getByteLength()
    {
        int64 length = 0;
        if (KorCheck("ResultQueryLength", ResultQueryLength(KOR_R, &length))) return 0;
        return length;
    }
    long long getBitLength()
    {
        int64 length = 0;
        if (KorCheck("ResultQueryLengthBits", ResultQueryLengthBits(KOR_R, &length))) return 0;
        return length;
    }
    const char *getName()
    {
        HSTRING name = nullptr;
        if (KorCheck("ResultQueryName", ResultQueryName(KOR_R, &name))) return nullptr;
        return KorText(name);
    }
    Structure *getStructure()
    {
        HSTRUCTURE structure = nullptr;
        if (KorCheck("ResultQueryStructure", ResultQueryStructure(KOR_R, &structure, nullptr))) return nullptr;
        return KorHeldStructure(structure);
    }
    Element *getElement()
    {
        STRUCTURE_ELEMENT *element = nullptr;
        if (KorCheck("ResultQueryStructureElement", ResultQueryStructureElement(KOR_R, &element, nullptr, nullptr)))
            return nullptr;
        return KorHeldElement(element);
    }
    void update(Value *value) { KorCheck("ResultUpdateFile", ResultUpdateFile(KOR_R, KOR_HANDLE(HVALUE, value))); }
#ifdef SWIGPYTHON
    %newobject getStringRepresentation;
    char *getStringRepresentation()
    {
        HSTRING text = nullptr;
        if (KorCheck("StringCreate", StringCreate(&text, nullptr))) return nullptr;
        char *copy = nullptr;
        if (!KorCheck("ResultQueryStringRepresentation",
                      ResultQueryStringRepresentation(KOR_R, text, false, nullptr, nullptr))) {
            const char *utf8 = KorText(text);
            copy = utf8 ? strdup(utf8) : nullptr;
        }
        if (StringDestroy(text) != RC_SUCCESS) KorReportDestroy("text", "StringDestroy");
        return copy;
    }
#endif
    int getType()
    {
        RESULT_TYPE type = (RESULT_TYPE)0;
        if (KorCheck("ResultQueryType", ResultQueryType(KOR_R, &type))) return 0;
        return (int)type;
    }
#undef KOR_R
}

#ifdef SWIGLUA
%extend Result {
    const char *__str__() { return "Result"; }
}
#endif

%extend StructureMapper {
    StructureMapper(Grammar *pGrammar, ByteArray *pByteArray, LogSrc *pLogSrc)
    {
        MAPPING_RUNTIME_DATA *mapper = nullptr;
        if (KorCheck("StructureMapperCreate",
                     StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_SCRIPT, KOR_HANDLE(HGRAMMAR, pGrammar),
                                           KOR_HANDLE(HBYTEARRAY, pByteArray), KOR_HANDLE(HLOGSRC, pLogSrc))))
            return nullptr;
        return KOR_OBJECT(StructureMapper, mapper);
    }
    ~StructureMapper()
    {
        if (KorWeakMapper *weak = KorWeakMapperOf($self)) {
            {
                std::lock_guard<std::mutex> guard(korWeakLock);
                korWeakMappers.erase(weak);
            }
            KorCheck("StructureMapperDestroyWeakReference", StructureMapperDestroyWeakReference(weak->mapper));
            delete weak;
        } else {
            KorCheck("StructureMapperDestroy", StructureMapperDestroy(KOR_HANDLE(MAPPING_RUNTIME_DATA *, $self)));
        }
        KorReleaseProcessed($self);
    }
#define KOR_M KorLiveMapper($self)
    unsigned long long mapStructure(Structure *pStructure)
    {
        int64 length = 0;
        bool flag1 = false, canceled = false, flag2 = false;
        const char *label = "StructureMapperProcessStructure";
        if (KorCheck(label, StructureMapperProcessStructure(KOR_M, KOR_HANDLE(HSTRUCTURE, pStructure), &length, &flag1,
                                                            &canceled, &flag2)))
            return 0;
        if (canceled && KorCheck(label, RC_CANCELED)) return 0;
        return (unsigned long long)length;
    }
    unsigned long long mapStructureAtPosition(Structure *pStructure, unsigned long long llPos, unsigned long long llSize)
    {
        MAPPER_RANGE range = {llPos, llSize};
        int64 length = 0;
        bool flag1 = false, canceled = false, flag2 = false;
        const char *label = "StructureMapperProcessStructureAtPosition";
        if (KorCheck(label, StructureMapperProcessStructureAtPosition(KOR_M, KOR_HANDLE(HSTRUCTURE, pStructure), &range,
                                                                      &length, &flag1, &canceled, &flag2)))
            return 0;
        if (canceled && KorCheck(label, RC_CANCELED)) return 0;
        return (unsigned long long)length;
    }
    unsigned long long mapElementWithSize(Element *pElement, long long maxSize)
    {
        int64 length = 0;
        bool failed = false;
        if (KorCheck("StructureMapperProcessElementWithSize",
                     StructureMapperProcessElementWithSize(KOR_M, KOR_HANDLE(STRUCTURE_ELEMENT *, pElement), maxSize,
                                                           &length, &failed)))
            return 0;
        return (unsigned long long)length;
    }
    unsigned long long mapElementWithSizeBits(Element *pElement, long long maxSizeBits)
    {
        int64 length = 0;
        bool failed = false;
        if (KorCheck("StructureMapperProcessElementWithSizeBits",
                     StructureMapperProcessElementWithSizeBits(KOR_M, KOR_HANDLE(STRUCTURE_ELEMENT *, pElement),
                                                               maxSizeBits, &length, &failed)))
            return 0;
        return (unsigned long long)length;
    }
    void setDynamicEndianness(ENDIAN_TYPE eEndian)
    {
        KorCheck("StructureMapperSetDynamicEndianness", StructureMapperSetDynamicEndianness(KOR_M, eEndian));
    }
    int getDynamicEndianness()
    {
        ENDIAN_TYPE endian = ENDIAN_TYPE_UNDEFINED;
        if (KorCheck("StructureMapperQueryDynamicEndianness", StructureMapperQueryDynamicEndianness(KOR_M, &endian)))
            return 0;
        return (int)endian;
    }
    ByteArray *getCurrentByteArray()
    {
        HBYTEARRAY array = nullptr;
        if (KorCheck("StructureMapperQueryCurrentByteArray", StructureMapperQueryCurrentByteArray(KOR_M, &array)))
            return nullptr;
        return KOR_HELD(ByteArray, KOR_BYTE_ARRAY, array);
    }
    ByteView *getCurrentByteView()
    {
        HBYTEVIEW view = nullptr;
        if (KorCheck("StructureMapperQueryCurrentByteView", StructureMapperQueryCurrentByteView(KOR_M, &view)))
            return nullptr;
        return KOR_HELD(ByteView, KOR_BYTE_VIEW, view);
    }
    Grammar *getCurrentGrammar()
    {
        HGRAMMAR grammar = nullptr;
        if (KorCheck("StructureMapperQueryCurrentGrammar", StructureMapperQueryCurrentGrammar(KOR_M, &grammar)))
            return nullptr;
        return KOR_HELD(Grammar, KOR_GRAMMAR, grammar);
    }
    LogSrc *getCurrentLogSrc()
    {
        HLOGSRC source = nullptr;
        if (KorCheck("StructureMapperQueryCurrentLogSrc", StructureMapperQueryCurrentLogSrc(KOR_M, &source)))
            return nullptr;
        return KOR_HELD(LogSrc, KOR_LOG_SRC, source);
    }
    Results *getCurrentResults()
    {
        HPARSINGRESULTS results = nullptr;
        if (KorCheck("StructureMapperQueryCurrentResults", StructureMapperQueryCurrentResults(KOR_M, &results)))
            return nullptr;
        return KOR_HELD(Results, KOR_RESULTS, results);
    }
    Structure *getCurrentStructure()
    {
        HSTRUCTURE structure = nullptr;
        if (KorCheck("StructureMapperQueryCurrentStructure", StructureMapperQueryCurrentStructure(KOR_M, &structure)))
            return nullptr;
        return KorHeldStructure(structure);
    }
    Element *getCurrentElement()
    {
        STRUCTURE_ELEMENT *element = nullptr;
        if (KorCheck("StructureMapperQueryCurrentStructureElement",
                     StructureMapperQueryCurrentStructureElement(KOR_M, &element)))
            return nullptr;
        return KorHeldElement(element);
    }
    Element *getCurrentStructureElement()
    {
        STRUCTURE_ELEMENT *element = nullptr;
        if (KorCheck("StructureMapperQueryCurrentStructureElement",
                     StructureMapperQueryCurrentStructureElement(KOR_M, &element)))
            return nullptr;
        return KorHeldElement(element);
    }
    unsigned long long getCurrentOffset()
    {
        int64 offset = 0;
        if (KorCheck("StructureMapperQueryCurrentOffset", StructureMapperQueryCurrentOffset(KOR_M, &offset))) return 0;
        return (unsigned long long)offset;
    }
    void setCurrentOffset(unsigned long long offset)
    {
        if (offset > (unsigned long long)INT64_MAX) { KorCheck("StructureMapperSetCurrentOffset", RC_OUT_OF_RANGE); return; }
        KorCheck("StructureMapperSetCurrentOffset", StructureMapperSetCurrentOffset(KOR_M, (int64)offset));
    }
    unsigned long long getCurrentRemainingSize()
    {
        int64 size = 0;
        if (KorCheck("StructureMapperQueryCurrentRemainingSize", StructureMapperQueryCurrentRemainingSize(KOR_M, &size)))
            return 0;
        return (unsigned long long)size;
    }
    // The list is the caller's (one reference) and the mapper's current
    // results (one more, released by the next process() or with the mapper).
    %newobject process;
    Results *process()
    {
        HPARSINGRESULTS results = nullptr;
        if (!$self) { KorCheck("StructureMapperProcessFile", RC_INVALID_PARAMETER); return nullptr; }
        // Only a grammar without a start structure gives nothing to map.
        HGRAMMAR grammar = nullptr;
        HSTRUCTURE start = nullptr;
        if (KorCheck("StructureMapperQueryCurrentGrammar", StructureMapperQueryCurrentGrammar(KOR_M, &grammar)) ||
            KorCheck("GrammarQueryStartNode", GrammarQueryStartNode(grammar, &start)))
            return nullptr;
        if (!start) { KorCheck("StructureMapperProcessFile", RC_INVALID_PARAMETER); return nullptr; }
        if (KorCheck("ResultsCreate", ResultsCreate(&results))) return nullptr;
        // A mapping that fails is logged, not raised: a structure that does
        // not match by the engine ("Failed to map structures"), one that
        // ends with an error here (an element whose script cannot run). The
        // results up to there are still the answer.
        bool failed = false, flag = false;
        RC rc = StructureMapperProcessFile(KOR_M, results, &failed, &flag);
        if (rc != RC_SUCCESS) KorLogFailedMapping(KOR_M, rc);
        HPARSINGRESULTS kept = nullptr;
        if (KorCheck("ResultsCreateReference", ResultsCreateReference(&kept, results))) {
            if (ResultsDestroy(results) != RC_SUCCESS) KorReportDestroy("results", "ResultsDestroy");
            return nullptr;
        }
        KorKeepProcessed($self, kept);
        return KOR_OBJECT(Results, results);
    }
    void dump(const char *pszOutputFile)
    {
        if (!$self) { KorCheck("StructureMapperDumpFile", RC_INVALID_PARAMETER); return; }
        KorFile file;
        if (!file.open(pszOutputFile, GIO_OPEN_WRITE | GIO_OPEN_CREATE)) return;
        KorCheck("StructureMapperDumpFile", StructureMapperDumpFile(KOR_M, file.gio, EXPORT_RESULTS_FORMAT_TEXT));
    }
#undef KOR_M
}

#ifdef SWIGPYTHON
// ------------------------------------------------------------------------ iterators (Python)

%{
typedef struct ResultIterator { HPARSINGRESULT hRootResult; int iCurrentIndex; } ResultIterator;
typedef struct ResultsIterator { HPARSINGRESULTS hResults; int iCurrentIndex; } ResultsIterator;

static int KorChildCount(HPARSINGRESULT result)
{
    int32 count = 0;
    if (KorCheck("ResultQueryChildCount", ResultQueryChildCount(result, &count))) return 0;
    return count;
}

static Result *KorChild(HPARSINGRESULT result, int index)
{
    HPARSINGRESULT child = nullptr;
    if (KorCheck("ResultQueryChildByIndex", ResultQueryChildByIndex(result, index, &child))) return nullptr;
    return KorHeldResult(child);
}

static int KorResultCount(HPARSINGRESULTS results)
{
    int32 count = 0;
    if (KorCheck("ResultsQueryResultCount", ResultsQueryResultCount(results, &count))) return 0;
    return count;
}

static Result *KorResultAt(HPARSINGRESULTS results, int index)
{
    HPARSINGRESULT result = nullptr;
    if (KorCheck("ResultsQueryResultByIndex", ResultsQueryResultByIndex(results, index, &result))) return nullptr;
    return KorHeldResult(result);
}
%}

typedef struct ResultIterator { HPARSINGRESULT hRootResult; int iCurrentIndex; } ResultIterator;
typedef struct ResultsIterator { HPARSINGRESULTS hResults; int iCurrentIndex; } ResultsIterator;
%feature("pythonappend") ResultIterator::ResultIterator %{
    self._korOwner = result
%}
%feature("pythonappend") ResultsIterator::ResultsIterator %{
    self._korOwner = results
%}

%newobject ResultIterator::__getitem__;
%newobject ResultIterator::nextElement;
%newobject ResultsIterator::__getitem__;
%newobject ResultsIterator::nextElement;
%extend ResultIterator {
    ResultIterator(Result *result)
    {
        ResultIterator *iterator = static_cast<ResultIterator *>(calloc(1, sizeof(ResultIterator)));
        if (!iterator) { KorCheck("ResultIterator", RC_OUT_OF_MEMORY); return nullptr; }
        iterator->hRootResult = KOR_HANDLE(HPARSINGRESULT, result);
        return iterator;
    }
    ~ResultIterator() { free($self); }
}
KOR_ITERATOR(ResultIterator, Result, hRootResult, KorChildCount, KorChild)

%extend ResultsIterator {
    ResultsIterator(Results *results)
    {
        ResultsIterator *iterator = static_cast<ResultsIterator *>(calloc(1, sizeof(ResultsIterator)));
        if (!iterator) { KorCheck("ResultsIterator", RC_OUT_OF_MEMORY); return nullptr; }
        iterator->hResults = KOR_HANDLE(HPARSINGRESULTS, results);
        return iterator;
    }
    ~ResultsIterator() { free($self); }
}
KOR_ITERATOR(ResultsIterator, Result, hResults, KorResultCount, KorResultAt)

%extend Result {
    %pythoncode %{
        def results(self):
            return ResultIterator(self)
    %}
}
%extend Results {
    %pythoncode %{
        def results(self):
            return ResultsIterator(self)
    %}
}
#endif
#ifdef SWIGLUA
// ------------------------------------------------------------------------ Lua forms

%extend ByteView {
    // Lua has no "char **" objects: the text is returned (and stored through
    // out when one is given).
    %newobject readString;
    char *readString(char **out, long long position, long long length, const char *encoding)
    {
        if (KorMemoryRefused("ByteView.readString", length)) return nullptr;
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
        if (out && copy) *out = strdup(copy);
        return copy;
    }
}

// Module functions under the engine's own names (the names errors show).
int GetCurrentByteOrder(void);
int QueryDataFromDouble(BYTE *data, size_t length, double value, ENDIAN_TYPE endianType);
int QueryDataFromSignedInt(BYTE *data, size_t length, INT64 value, ENDIAN_TYPE endianType);
int QueryDataFromUnsignedInt(BYTE *data, size_t length, UINT64 value, ENDIAN_TYPE endianType);
int QueryDoubleFromData(double *result, const BYTE *data, size_t length, ENDIAN_TYPE endianType);
int QuerySignedIntFromData(INT64 *result, const BYTE *data, size_t length, ENDIAN_TYPE endianType);
int QuerySignedIntFromDataBits(INT64 *result, const BYTE *data, size_t bits, ENDIAN_TYPE endianType);
int QueryUnsignedIntFromData(UINT64 *result, const BYTE *data, size_t length, ENDIAN_TYPE endianType);
#endif
// ======================================================================== the module record, functions, constants, start-up
%{
#include <cwchar>
%}

// ------------------------------------------------------------------------ Korvanith

struct Korvanith { HSCRIPTENGINE_MODULE hScriptEngineModuleLua; };

// ------------------------------------------------------------------------ functions

%rename(GetCurrentByteOrder) KorGetCurrentByteOrder;
%{
static int KorGetCurrentByteOrder(void) { return (int)GetCurrentByteOrder(); }
%}
int KorGetCurrentByteOrder(void);

#ifdef SWIGPYTHON
// Python has no pointer objects for the buffers: a read takes a byte string
// (or None) and gives (code, value); a write fills a bytearray (or None) and
// gives the code. The size may not exceed the buffer.
%{
static bool KorBuffer(PyObject *object, bool writable, uint8 **data, size_t *available)
{
    *data = nullptr;
    *available = 0;
    if (object == Py_None) return true;
    if (writable && PyByteArray_Check(object)) {
        *data = reinterpret_cast<uint8 *>(PyByteArray_AS_STRING(object));
        *available = (size_t)PyByteArray_GET_SIZE(object);
        return true;
    }
    if (!writable && PyBytes_Check(object)) {
        *data = reinterpret_cast<uint8 *>(PyBytes_AS_STRING(object));
        *available = (size_t)PyBytes_GET_SIZE(object);
        return true;
    }
    PyErr_Format(PyExc_TypeError, writable ? "expected a bytearray or None" : "expected bytes or None");
    return false;
}

template <typename Number, typename Query>
static PyObject *KorRead(PyObject *result, PyObject *data, size_t size, size_t bytes, Query query)
{
    if (result != Py_None) { PyErr_SetString(PyExc_TypeError, "the result argument must be None"); return nullptr; }
    uint8 *buffer = nullptr;
    size_t available = 0;
    if (!KorBuffer(data, false, &buffer, &available)) return nullptr;
    if (buffer && bytes > available) return PyLong_FromLong(RC_OUT_OF_RANGE);
    Number value = 0;
    RC rc = query(buffer ? &value : nullptr, buffer, size);
    if (!buffer) return PyLong_FromLong(rc);
    PyObject *number = std::is_floating_point<Number>::value ? PyFloat_FromDouble((double)value)
                       : std::is_signed<Number>::value   ? PyLong_FromLongLong((long long)value)
                                                          : PyLong_FromUnsignedLongLong((unsigned long long)value);
    return number ? Py_BuildValue("(lN)", (long)rc, number) : nullptr;
}

template <typename Write>
static PyObject *KorWrite(PyObject *data, size_t size, Write write)
{
    uint8 *buffer = nullptr;
    size_t available = 0;
    if (!KorBuffer(data, true, &buffer, &available)) return nullptr;
    if (buffer && size > available) return PyLong_FromLong(RC_OUT_OF_RANGE);
    return PyLong_FromLong(write(buffer, size));
}
%}

%rename(QueryDataFromDouble) KorQueryDataFromDouble;
%rename(QueryDataFromSignedInt) KorQueryDataFromSignedInt;
%rename(QueryDataFromUnsignedInt) KorQueryDataFromUnsignedInt;
%rename(QueryDoubleFromData) KorQueryDoubleFromData;
%rename(QuerySignedIntFromData) KorQuerySignedIntFromData;
%rename(QuerySignedIntFromDataBits) KorQuerySignedIntFromDataBits;
%rename(QueryUnsignedIntFromData) KorQueryUnsignedIntFromData;
%inline %{
PyObject *KorQueryDataFromDouble(PyObject *data, size_t size, double value, ENDIAN_TYPE endianType)
{
    return KorWrite(data, size, [&](uint8 *b, size_t n) { return QueryDataFromDouble(b, n, endianType, value); });
}
PyObject *KorQueryDataFromSignedInt(PyObject *data, size_t size, INT64 value, ENDIAN_TYPE endianType)
{
    return KorWrite(data, size, [&](uint8 *b, size_t n) { return QueryDataFromSignedInt(b, n, value, endianType); });
}
PyObject *KorQueryDataFromUnsignedInt(PyObject *data, size_t size, UINT64 value, ENDIAN_TYPE endianType)
{
    return KorWrite(data, size, [&](uint8 *b, size_t n) { return QueryDataFromUnsignedInt(b, n, value, endianType); });
}
PyObject *KorQueryDoubleFromData(PyObject *result, PyObject *data, size_t size, ENDIAN_TYPE endianType)
{
    return KorRead<double>(result, data, size, size, [&](double *v, const uint8 *b, size_t n) {
        return QueryDoubleFromData(v, b, n, endianType);
    });
}
PyObject *KorQuerySignedIntFromData(PyObject *result, PyObject *data, size_t size, ENDIAN_TYPE endianType)
{
    return KorRead<int64>(result, data, size, size, [&](int64 *v, const uint8 *b, size_t n) {
        return QuerySignedIntFromData(v, b, n, endianType);
    });
}
PyObject *KorQuerySignedIntFromDataBits(PyObject *result, PyObject *data, size_t size, ENDIAN_TYPE endianType)
{
    if (size > UINT32_MAX) return PyLong_FromLong(RC_OUT_OF_RANGE);
    return KorRead<int64>(result, data, size, (size + 7) / 8, [&](int64 *v, const uint8 *b, size_t n) {
        return QuerySignedIntFromDataBits(v, b, (uint32)n, endianType);
    });
}
PyObject *KorQueryUnsignedIntFromData(PyObject *result, PyObject *data, size_t size, ENDIAN_TYPE endianType)
{
    return KorRead<uint64>(result, data, size, size, [&](uint64 *v, const uint8 *b, size_t n) {
        return QueryUnsignedIntFromData(v, b, n, endianType);
    });
}
%}

// The debug output of the engine that runs the calling script.
%inline %{
void debugLog(const char *logMessage)
{
    if (!logMessage) {
        PyErr_SetString(PyExc_TypeError, "in method 'debugLog', argument 1 of type 'char *'");
        return;
    }
    RC rc = ScriptEngineDebugLog(logMessage);
    if (rc != RC_SUCCESS)
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "debugLog: %d", (int)rc);
}
%}

// Marker classes: names a script may test for, never made by the binding.
%pythoncode %{
class NumberValue(Value):
    """A fake number value class"""
    pass

class StringValue(Value):
    """A fake string value class"""
    pass

class BinaryElement(Element):
    """A fake binary element class"""
    pass

class GrammarRefElement(Element):
    """A fake grammar reference element class"""
    pass

class NumberElement(Element):
    """A fake number element class"""
    pass

class OffsetElement(Element):
    """A fake offset element class"""
    pass

class ScriptElement(Element):
    """A fake script element class"""
    pass

class StringElement(Element):
    """A fake string element class"""
    pass

class StructureElement(Element):
    """A fake structure element class"""
    pass

class StructureRefElement(Element):
    """A fake structure reference element class"""
    pass
%}

// ------------------------------------------------------------------------ glue for the script engines

%{
// The installation glue (korbindingpython.cpp) reaches the generated
// module only through these functions.
extern "C" PyObject *PyInit__korvanith(void);

PyObject *KorvanithPythonCreateExtension(void) { return PyInit__korvanith(); }

// An object of the class (type text "<Class> *") for the handle, holding it
// as the methods' results do (KorHold); None for no handle.
PyObject *KorvanithPythonWrap(const char *typeName, void *object)
{
    swig_type_info *type = SWIG_TypeQuery(typeName);
    if (!type) return nullptr;
    KorCallScope unnamed(nullptr);  // no script call of its own: its failures have no words
    KorKind kind = KOR_VALUE;
    if (!object || !KorKindOfType(typeName, &kind)) return SWIG_NewPointerObj(object, type, 0);
    void *held = KorHold(kind, object);
    if (!held) return nullptr;
    return SWIG_NewPointerObj(held, type, SWIG_POINTER_OWN);
}

// The handle of an object of the class; false when it is none.
bool KorvanithPythonUnwrap(PyObject *pythonObject, const char *typeName, void **object)
{
    swig_type_info *type = SWIG_TypeQuery(typeName);
    return type && SWIG_IsOK(SWIG_ConvertPtr(pythonObject, object, type, 0));
}

// The attribute name under which proxies keep their object ("this"), swapped
// by the script engines per interpreter.
void KorvanithPythonSetThisName(PyObject *name) { Swig_This_global = name; }
PyObject *KorvanithPythonQueryThisName(void) { return SWIG_This(); }

// An outside Python that imports the module starts the engine: the trace and
// the Lua and Python engine modules, once per process. Inside the
// application the program name says that the application did it.
static HSCRIPTENGINE_MODULE korStandaloneModules[2];

static bool KorStandaloneStart(void)
{
    static bool started = false;
    if (started) return true;
    const wchar_t *program = Py_GetProgramName();
    if (program && wcscmp(program, L"OstravelIt") == 0) return true;
    started = true;
    const char *folder = getenv("TMPDIR");
    std::string path = std::string(folder && *folder ? folder : "/tmp") + "/byteloupe.trc";
    TRACE_PARAMS params = {path.c_str(), TRACE_FATAL, nullptr, nullptr};
    RC rc = TraceInit(nullptr, &params);
    if (rc == RC_SUCCESS)
        rc = ScriptEngineModuleCreate(&korStandaloneModules[0], SCRIPT_ENGINE_MODULE_MODE_RUNNING, SCRIPT_ENGINE_LUA,
                                      nullptr, nullptr);
    if (rc == RC_SUCCESS)
        rc = ScriptEngineModuleCreate(&korStandaloneModules[1], SCRIPT_ENGINE_MODULE_MODE_RUNNING,
                                      SCRIPT_ENGINE_PYTHON, nullptr, nullptr);
    return !KorCheck("TraceInit", rc);
}
%}

%init %{
    if (!KorStandaloneStart()) return NULL;
%}
#endif

// ------------------------------------------------------------------------ constants

%constant char *LOG_CLASS_NAME = "Log";
%constant char *LOGSRC_CLASS_NAME = "LogSrc";
%constant char *LOGDEST_CLASS_NAME = "LogDest";
%constant int SEVERITY_UNKNOWN = 0;
%constant int SEVERITY_FATAL = 1;
%constant int SEVERITY_ERROR = 2;
%constant int SEVERITY_WARNING = 3;
%constant int SEVERITY_INFO = 4;
%constant int SEVERITY_VERBOSE = 5;
%constant int SEVERITY_DEBUG = 6;
%constant char *BYTE_ARRAY_CLASS_NAME = "ByteArray";
%constant char *BYTE_VIEW_CLASS_NAME = "ByteView";
%constant char *VALUE_CLASS_NAME = "Value";
%constant char *VALUE_BINARY_CLASS_NAME = "BinaryValue";
%constant char *VALUE_FLOAT_CLASS_NAME = "FloatValue";
%constant char *VALUE_UNSIGNED_CLASS_NAME = "UnsignedValue";
%constant char *VALUE_SIGNED_CLASS_NAME = "SignedValue";
%constant char *VALUE_STRING_CLASS_NAME = "StringValue";
%constant int VALUE_BINARY = 1;
%constant int VALUE_BOOLEAN = 2;
%constant int VALUE_NUMBER_UNSIGNED = 3;
%constant int VALUE_NUMBER_SIGNED = 4;
%constant int VALUE_NUMBER_FLOAT = 5;
%constant int VALUE_STRING = 6;
%constant char *MASK_CLASS_NAME = "Mask";
%constant int ENDIAN_TYPE_UNDEFINED = 0;
%constant int ENDIAN_TYPE_UNKNOWN = 1;
%constant int ENDIAN_TYPE_BIG = 2;
%constant int ENDIAN_TYPE_LITTLE = 3;
%constant int ENDIAN_TYPE_DYNAMIC = 4;
%constant int NUMBER_INTEGER = 1;
%constant int NUMBER_FLOAT = 2;
%constant int STRING_LENGTH_FIXED = 1;
%constant int STRING_LENGTH_ZERO_TERMINATED = 2;
%constant int STRING_LENGTH_PASCAL = 3;
%constant int STRING_LENGTH_DELIMITER_TERMINATED = 4;
%constant char *STRUCTURE_CLASS_NAME = "Structure";
%constant char *ELEMENT_CLASS_NAME = "Element";
%constant char *STRUCTURE_ELEMENT_CLASS_NAME = "StructureElement";
%constant int LENGTH_BYTE = 0;
%constant int LENGTH_BIT = 1;
%constant int LENGTH_UNSPECIFIED = 2;
%constant int ELEMENT_NONE = 0;
%constant int ELEMENT_BINARY = 1;
%constant int ELEMENT_CUSTOM = 2;
%constant int ELEMENT_GRAMMAR_REF = 3;
%constant int ELEMENT_NUMBER = 4;
%constant int ELEMENT_STRING = 7;
%constant int ELEMENT_OFFSET = 5;
%constant int ELEMENT_SCRIPT = 6;
%constant int ELEMENT_STRUCTURE = 8;
%constant int ELEMENT_STRUCTURE_REF = 9;
%constant int LENGTH_UNIT_BYTES = 0;
%constant int LENGTH_UNIT_BITS = 1;
%constant int NUMBER_DISPLAY_DECIMAL = 1;
%constant int NUMBER_DISPLAY_EXPONENT = 2;
%constant int NUMBER_DISPLAY_HEX = 3;
%constant int NUMBER_DISPLAY_OCTAL = 4;
%constant int NUMBER_DISPLAY_BINARY = 5;
%constant char *GRAMMAR_MANAGER_CLASS_NAME = "GrammarManager";
%constant char *GRAMMAR_CLASS_NAME = "Grammar";
%constant char *RESULTS_CLASS_NAME = "Results";
%constant char *RESULT_CLASS_NAME = "Result";
%constant int RESULT_STRUCTURE_START_TYPE = 1;
%constant int RESULT_STRUCTURE_END_TYPE = 2;
%constant int RESULT_STRUCTURE_ELEMENT_TYPE = 3;
%constant int RESULT_MASK_TYPE = 4;
%constant int RESULT_MULTI = 5;
%constant int EXPORT_RESULTS_FORMAT_TEXT = 1;
%constant int EXPORT_RESULTS_FORMAT_XML = 2;
%constant char *STRUCTURE_MAPPER_CLASS_NAME = "StructureMapper";
%constant int ENDIAN_UNDEFINED = 0;
%constant int ENDIAN_UNKNOWN = 1;
%constant int ENDIAN_BIG = 2;
%constant int ENDIAN_LITTLE = 3;
%constant int ENDIAN_DYNAMIC = 4;

// ------------------------------------------------------------------------ Lua installation

#ifdef SWIGLUA
%{
// The installation glue (korbindinglua.cpp) reaches the generated module
// only through luaopen_korvanith and this function.

// Pushes an object of the class (type text "<Class> *") that holds the
// handle as the methods' results do (KorHold), nil for a null handle or a
// reference that cannot be taken; false when the type is unknown.
bool KorvanithLuaPush(lua_State *L, const char *typeName, void *object)
{
    swig_type_info *type = SWIG_TypeQuery(typeName);
    if (!type) return false;
    KorKind kind = KOR_VALUE;
    if (!object || !KorKindOfType(typeName, &kind)) {
        SWIG_NewPointerObj(L, object, type, 0);
        return true;
    }
    KorLuaCall call;  // a failure to take the reference is the trace's, not a running wrapper's
    KorCallScope unnamed(nullptr);
    void *held = KorHold(kind, object);
    SWIG_NewPointerObj(L, held, type, held ? 1 : 0);
    return true;
}
%}
#endif
