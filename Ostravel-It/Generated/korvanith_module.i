// The module's own record, its functions, constants and start-up.

%{
#include <cwchar>
%}

// ------------------------------------------------------------------------ Korvanith

struct Korvanith { HSCRIPTENGINE_MODULE hScriptEngineModuleLua; };

// ------------------------------------------------------------------------ functions

%rename(GetCurrentByteOrder) KorGetCurrentByteOrder;
%inline %{
int KorGetCurrentByteOrder(void) { return (int)GetCurrentByteOrder(); }
%}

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

// A borrowed object of the class (type text "<Class> *") for the handle.
PyObject *KorvanithPythonWrap(const char *typeName, void *object)
{
    swig_type_info *type = SWIG_TypeQuery(typeName);
    if (!type) return nullptr;
    return SWIG_NewPointerObj(object, type, 0);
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
