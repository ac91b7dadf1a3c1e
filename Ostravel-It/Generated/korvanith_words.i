// The words of a refused call: every wrapper notes the arguments it
// converted (the check typemaps below) and names the call it makes
// (KorCallScope, in each language's %exception); when an engine call fails
// without a reason of its own, one table (korWhy) turns the engine
// function, its return code, the method, the object and the arguments into
// a sentence, the same in every language: "Element.setEncoding applies to
// string elements; 'n' is a number element". The engine's label and the
// code's text follow in brackets, and the error's kind follows the code as
// before.

%{
#include <cerrno>
#include <sys/stat.h>
#include <type_traits>

namespace {

// One converted argument of the running wrapper.
struct KorArg {
    enum Kind { ABSENT, OBJECT, TEXT, NUMBER, REAL, TRUTH } kind = ABSENT;
    const char *cls = nullptr;  // an object's class; null for another pointer
    const char *enumeration = nullptr;  // the type of an enumeration's number
    const void *handle = nullptr;
    const char *text = nullptr;
    long long number = 0;
    double real = 0;
};

enum { KOR_MAX_ARGS = 8 };

struct KorCallRecord {
    const char *symbol = nullptr;  // the wrapper's name: "Structure_setName", "new_Element"
    KorArg args[KOR_MAX_ARGS + 1];  // from 1, as the wrappers count (1 is a method's object)
    KorCallRecord *outer = nullptr;
};

}  // namespace

// The arguments noted so far by the wrapper that is converting them.
static thread_local KorArg korNoted[KOR_MAX_ARGS + 1];
// An enumeration's number as the script gave it (its conversion makes one
// outside the values another number).
static thread_local long long korEnumGiven[KOR_MAX_ARGS + 1];
// The innermost call being made (an engine call may run another script).
static thread_local KorCallRecord *korCurrentCall = nullptr;

static void KorNote(int position, const KorArg &arg)
{
    if (position == 1)
        for (KorArg &noted : korNoted) noted = KorArg();
    if (position >= 1 && position <= KOR_MAX_ARGS) korNoted[position] = arg;
}

template <typename T> struct KorClassOf { static constexpr const char *name = nullptr; };
#define KOR_CLASS_OF(Class) \
    template <> struct KorClassOf<struct Class> { static constexpr const char *name = #Class; };
KOR_CLASS_OF(ByteArray) KOR_CLASS_OF(ByteView) KOR_CLASS_OF(KorString) KOR_CLASS_OF(StringFactory)
KOR_CLASS_OF(Log) KOR_CLASS_OF(LogSrc) KOR_CLASS_OF(LogDest) KOR_CLASS_OF(Value) KOR_CLASS_OF(Mask)
KOR_CLASS_OF(GrammarManager) KOR_CLASS_OF(Grammar) KOR_CLASS_OF(Structure) KOR_CLASS_OF(Element)
KOR_CLASS_OF(Results) KOR_CLASS_OF(Result) KOR_CLASS_OF(StructureMapper)
#undef KOR_CLASS_OF

template <typename T> static void KorNoteArg(int position, T *pointer)
{
    KorArg arg;
    arg.kind = KorArg::OBJECT;
    arg.cls = KorClassOf<typename std::remove_cv<T>::type>::name;
    arg.handle = pointer;
    KorNote(position, arg);
}

static void KorNoteArg(int position, const char *text)
{
    KorArg arg;
    arg.kind = KorArg::TEXT;
    arg.text = text;
    KorNote(position, arg);
}
static void KorNoteArg(int position, char *text) { KorNoteArg(position, static_cast<const char *>(text)); }

template <typename T>
static typename std::enable_if<std::is_arithmetic<T>::value || std::is_enum<T>::value>::type KorNoteArg(int position,
                                                                                                     T value)
{
    KorArg arg;
    if (std::is_same<T, bool>::value) {
        arg.kind = KorArg::TRUTH;
        arg.number = value ? 1 : 0;
    } else if (std::is_floating_point<T>::value) {
        arg.kind = KorArg::REAL;
        arg.real = (double)value;
    } else {
        arg.kind = KorArg::NUMBER;
        arg.number = (long long)value;
    }
    KorNote(position, arg);
}

// An enumeration argument: the number given where the conversion put the
// one that stands for a number outside the values.
static void KorNoteEnum(int position, int converted, int refused, const char *type)
{
    long long given = converted;
    if (converted == refused && position >= 1 && position <= KOR_MAX_ARGS) given = korEnumGiven[position];
    KorNoteArg(position, given);
    if (position >= 1 && position <= KOR_MAX_ARGS) korNoted[position].enumeration = type;
}

static void KorGiveEnum(int position, long long number)
{
    if (position >= 1 && position <= KOR_MAX_ARGS) korEnumGiven[position] = number;
}

namespace {

// The call a wrapper makes, from its start to its end: what its refusals name.
struct KorCallScope {
    KorCallRecord record;
    explicit KorCallScope(const char *symbol)
    {
        record.symbol = symbol;
        for (int i = 0; i <= KOR_MAX_ARGS; ++i) {
            record.args[i] = korNoted[i];
            korNoted[i] = KorArg();
        }
        record.outer = korCurrentCall;
        korCurrentCall = &record;
    }
    ~KorCallScope() { korCurrentCall = record.outer; }
    KorCallScope(const KorCallScope &) = delete;
    KorCallScope &operator=(const KorCallScope &) = delete;
};

// What the words are made of: the call, the method's name as a script
// writes it, its object (a method's argument 1) and its other arguments.
struct KorWhyCall {
    const KorCallRecord &call;
    std::string method;       // "Structure.setName", "Element" for the constructor
    std::string name;         // "setName"
    const KorArg *object;     // null for a constructor or a function
    int first;                // the first argument after the object
    const char *label;
    RC rc;
};

}  // namespace

// A text cut to a buffer ends with a whole UTF-8 character: the bytes of
// one that the cut split are dropped.
static void KorCutWhole(char *text)
{
    size_t length = strlen(text), start = length;
    while (start > 0 && ((unsigned char)text[start - 1] & 0xC0) == 0x80) start--;
    if (start == 0) return;
    unsigned char lead = (unsigned char)text[start - 1];
    size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length - (start - 1) < needed) text[start - 1] = 0;
}

static std::string KorFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));
static std::string KorFormat(const char *format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    KorCutWhole(text);
    return text;
}

// A script's text, quoted, control characters shown as escapes, long ones cut.
static std::string KorQuoted(const char *text)
{
    std::string out = "'";
    size_t count = 0;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; ++c) {
        // Characters are counted, so that the cut never splits one.
        if ((*c & 0xC0) != 0x80 && count++ == 200) {
            out += "...";
            break;
        }
        if (*c < 0x20 || *c == 0x7f || *c == '\'' || *c == '\\')
            out += *c == '\'' ? std::string("\\'") : *c == '\\' ? std::string("\\\\") : KorFormat("\\x%02x", *c);
        else
            out += (char)*c;
    }
    return out + "'";
}

static std::string KorTextOf(HSTRING string)
{
    const char *text = nullptr;
    if (!string || StringQueryUTF8String(string, &text) != RC_SUCCESS || !text) return std::string();
    return text;
}

static const char *KorNoun(const char *cls)
{
    static const struct { const char *cls, *noun; } nouns[] = {
        {"ByteArray", "byte array"}, {"ByteView", "byte view"},       {"KorString", "string"},
        {"StringFactory", "string factory"}, {"Log", "log"},         {"LogSrc", "log source"},
        {"LogDest", "log destination"}, {"Value", "value"},           {"Mask", "mask"},
        {"GrammarManager", "grammar manager"}, {"Grammar", "grammar"}, {"Structure", "structure"},
        {"Element", "element"},       {"Results", "results list"},   {"Result", "result"},
        {"StructureMapper", "mapper"},
    };
    for (const auto &entry : nouns)
        if (cls && strcmp(entry.cls, cls) == 0) return entry.noun;
    return "object";
}

static const char *KorKindWord(STRUCTURE_ELEMENT_TYPE kind)
{
    switch (kind) {
    case ELEMENT_BINARY: return "binary";
    case ELEMENT_CUSTOM: return "custom";
    case ELEMENT_GRAMMAR_REF: return "grammar reference";
    case ELEMENT_NUMBER: return "number";
    case ELEMENT_OFFSET: return "offset";
    case ELEMENT_SCRIPT: return "script";
    case ELEMENT_STRING: return "string";
    case ELEMENT_STRUCTURE: return "structure";
    case ELEMENT_STRUCTURE_REF: return "structure reference";
    default: return "unknown";
    }
}

static bool KorIsRootNode(HSTRUCTURE structure)
{
    HGRAMMAR grammar = nullptr;
    HSTRUCTURE root = nullptr;
    return StructureQueryGrammar(structure, &grammar) == RC_SUCCESS && grammar &&
           GrammarQueryRootNode(grammar, &root) == RC_SUCCESS && root == structure;
}

static std::string KorNamed(const char *noun, const std::string &name)
{
    return name.empty() ? std::string("a ") + noun + " without a name" : std::string(noun) + " '" + name + "'";
}

static std::string KorDescribeStructure(HSTRUCTURE structure)
{
    bool tornDown = false;
    if (StructureQueryIsTornDown(structure, &tornDown) != RC_SUCCESS || tornDown) return "a deleted structure";
    if (KorIsRootNode(structure)) return "the root node";
    HSTRING name = nullptr;
    StructureQueryName(structure, &name);
    return KorNamed("structure", KorTextOf(name));
}

static STRUCTURE_ELEMENT_TYPE KorKindOf(STRUCTURE_ELEMENT *element)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    if (StructureElementQueryType(element, &kind) != RC_SUCCESS) return ELEMENT_NONE;
    return kind;
}

static std::string KorDescribeElement(STRUCTURE_ELEMENT *element)
{
    HSTRING name = nullptr;
    StructureElementQueryName(element, &name);
    return KorNamed((std::string(KorKindWord(KorKindOf(element))) + " element").c_str(), KorTextOf(name));
}

static const char *KorValueWord(VALUE_TYPE type)
{
    switch (type) {
    case VALUE_BINARY: return "binary data";
    case VALUE_BOOLEAN: return "a truth value";
    case VALUE_NUMBER_UNSIGNED: return "an unsigned number";
    case VALUE_NUMBER_SIGNED: return "a signed number";
    case VALUE_NUMBER_FLOAT: return "a floating-point number";
    case VALUE_STRING: return "a string";
    default: return "nothing";
    }
}

// An argument in words: "structure 'A'", "the root node", "no element",
// "'x'", "an empty text", "7".
static std::string KorDescribe(const KorArg &arg)
{
    switch (arg.kind) {
    case KorArg::TEXT:
        if (!arg.text) return "no text";
        return arg.text[0] ? KorQuoted(arg.text) : std::string("an empty text");
    case KorArg::NUMBER:
        return arg.enumeration ? KorFormat("%s %lld", arg.enumeration, arg.number) : KorFormat("%lld", arg.number);
    case KorArg::REAL: return KorFormat("%g", arg.real);
    case KorArg::TRUTH: return arg.number ? "true" : "false";
    case KorArg::OBJECT: break;
    default: return "nothing";
    }
    if (!arg.handle) return std::string("no ") + KorNoun(arg.cls);
    void *handle = const_cast<void *>(arg.handle);
    const char *cls = arg.cls ? arg.cls : "";
    if (strcmp(cls, "Structure") == 0) return KorDescribeStructure(static_cast<HSTRUCTURE>(handle));
    if (strcmp(cls, "Element") == 0) return KorDescribeElement(static_cast<STRUCTURE_ELEMENT *>(handle));
    if (strcmp(cls, "Grammar") == 0) {
        HSTRING name = nullptr;
        GrammarQueryName(static_cast<HGRAMMAR>(handle), &name);
        std::string text = KorTextOf(name);
        return text.empty() ? std::string("the grammar") : "grammar '" + text + "'";
    }
    if (strcmp(cls, "Value") == 0) {
        VALUE_TYPE type = VALUE_NONE;
        ValueQueryType(static_cast<HVALUE>(handle), &type);
        return std::string("a value holding ") + KorValueWord(type);
    }
    if (strcmp(cls, "Mask") == 0) {
        HSTRING name = nullptr;
        MaskQueryName(static_cast<HMASK>(handle), &name);
        return KorNamed("mask", KorTextOf(name));
    }
    if (strcmp(cls, "Result") == 0) {
        HSTRING name = nullptr;
        ResultQueryName(static_cast<HPARSINGRESULT>(handle), &name);
        return KorNamed("result", KorTextOf(name));
    }
    BYTEARRAYLENGTH length = 0;
    if (strcmp(cls, "ByteArray") == 0 && ByteArrayQueryLength(static_cast<HBYTEARRAY>(handle), &length) == RC_SUCCESS)
        return KorFormat("the byte array of %llu bytes", (unsigned long long)length);
    if (strcmp(cls, "ByteView") == 0 && ByteViewQueryLength(static_cast<HBYTEVIEW>(handle), &length) == RC_SUCCESS)
        return KorFormat("the byte view of %llu bytes", (unsigned long long)length);
    return std::string("the ") + KorNoun(arg.cls);
}

// The arguments after the object, in words, joined: "structure 'B', 7".
static std::string KorDescribeArguments(const KorWhyCall &why)
{
    std::string out;
    for (int i = why.first; i <= KOR_MAX_ARGS && why.call.args[i].kind != KorArg::ABSENT; ++i)
        out += (out.empty() ? "" : ", ") + KorDescribe(why.call.args[i]);
    return out;
}

static const KorArg *KorFirstOf(const KorWhyCall &why, KorArg::Kind kind, int skip = 0)
{
    for (int i = why.first; i <= KOR_MAX_ARGS; ++i)
        if (why.call.args[i].kind == kind && skip-- == 0) return &why.call.args[i];
    return nullptr;
}

static std::string KorObjectWords(const KorWhyCall &why)
{
    return why.object ? KorDescribe(*why.object) : std::string("it");
}

// ---------------------------------------------------------------- the reasons

// A kind's own method on an element of another kind.
static std::string KorWhyKind(const KorWhyCall &why, STRUCTURE_ELEMENT_TYPE kind)
{
    if (!why.object || !why.object->handle || !why.object->cls || strcmp(why.object->cls, "Element") != 0) return "";
    STRUCTURE_ELEMENT *element = static_cast<STRUCTURE_ELEMENT *>(const_cast<void *>(why.object->handle));
    STRUCTURE_ELEMENT_TYPE own = KorKindOf(element);
    if (own == kind) return "";
    HSTRING name = nullptr;
    StructureElementQueryName(element, &name);
    std::string text = KorTextOf(name);
    return KorFormat("%s applies to %s elements; %s is %s %s element", why.method.c_str(), KorKindWord(kind),
                     text.empty() ? "the element" : ("'" + text + "'").c_str(),
                     strchr("aeiou", KorKindWord(own)[0]) ? "an" : "a", KorKindWord(own));
}
static std::string KorWhyNumberKind(const KorWhyCall &why) { return KorWhyKind(why, ELEMENT_NUMBER); }
static std::string KorWhyStringKind(const KorWhyCall &why) { return KorWhyKind(why, ELEMENT_STRING); }
static std::string KorWhyOffsetKind(const KorWhyCall &why) { return KorWhyKind(why, ELEMENT_OFFSET); }
static std::string KorWhyStructureKind(const KorWhyCall &why) { return KorWhyKind(why, ELEMENT_STRUCTURE); }

// An index past a list: a structure's elements, a grammar's structures.
static std::string KorWhyIndex(const KorWhyCall &why)
{
    const KorArg *index = KorFirstOf(why, KorArg::NUMBER);
    if (!index || !why.object || !why.object->handle || !why.object->cls) return "";
    int32 count = 0;
    const char *items = nullptr;
    void *handle = const_cast<void *>(why.object->handle);
    if (strcmp(why.object->cls, "Structure") == 0 &&
        StructureQueryElementCount(static_cast<HSTRUCTURE>(handle), &count) == RC_SUCCESS)
        items = "elements";
    else if (strcmp(why.object->cls, "Grammar") == 0 &&
             GrammarQueryNodeCount(static_cast<HGRAMMAR>(handle), &count) == RC_SUCCESS)
        items = "structures";
    if (!items) return "";
    std::string object = KorObjectWords(why);
    if (index->number < 0) return KorFormat("%s: index %lld is negative", why.method.c_str(), index->number);
    if (count == 0) return KorFormat("%s: index %lld is past the end: %s has no %s", why.method.c_str(),
                                     index->number, object.c_str(), items);
    bool inserts = why.name.compare(0, 6, "insert") == 0;
    return KorFormat("%s: index %lld is past the %s%d %s of %s", why.method.c_str(), index->number,
                     inserts ? "end of the " : "", (int)count, items, object.c_str());
}

// A position or a length past the bytes of a byte array or a view.
static std::string KorWhyBytes(const KorWhyCall &why)
{
    const KorArg *position = KorFirstOf(why, KorArg::NUMBER);
    if (!position || !why.object || !why.object->handle || !why.object->cls) return "";
    bool bits = why.name.size() > 4 && why.name.compare(why.name.size() - 4, 4, "Bits") == 0;
    bool single = why.name.size() > 4 && why.name.compare(why.name.size() - 4, 4, "Byte") == 0;
    const KorArg *length = single ? nullptr : KorFirstOf(why, KorArg::NUMBER, 1);
    BYTEARRAYLENGTH size = 0;
    void *handle = const_cast<void *>(why.object->handle);
    RC known = strcmp(why.object->cls, "ByteView") == 0 ? ByteViewQueryLength(static_cast<HBYTEVIEW>(handle), &size)
               : strcmp(why.object->cls, "ByteArray") == 0
                   ? ByteArrayQueryLength(static_cast<HBYTEARRAY>(handle), &size)
                   : RC_INVALID_PARAMETER;
    if (known != RC_SUCCESS) return "";
    const char *unit = bits ? "bit " : "";
    std::string object = KorObjectWords(why);
    if (position->number < 0) return KorFormat("%s: %sposition %lld is negative", why.method.c_str(), unit,
                                               position->number);
    if (length && length->number <= 0)
        return KorFormat("%s: %slength %lld covers nothing", why.method.c_str(), unit, length->number);
    if (length)
        return KorFormat("%s: %sposition %lld and %slength %lld reach past the end of %s", why.method.c_str(), unit,
                         position->number, unit, length->number, object.c_str());
    return KorFormat("%s: position %lld is past the end of %s", why.method.c_str(), position->number,
                     object.c_str());
}

// A link that would lead back to the structure itself.
static std::string KorWhyCycle(const KorWhyCall &why)
{
    const KorArg *other = KorFirstOf(why, KorArg::OBJECT);
    if (!other || !other->handle || !why.object || !why.object->handle) return "";
    const char *role = why.name == "setBuildingBlock" ? "building block"
                       : why.name == "setParent"      ? "base"
                                                      : "enclosing structure";
    std::string object = KorObjectWords(why);
    if (other->handle == why.object->handle)
        return KorFormat("%s: %s can't be its own %s", why.method.c_str(), object.c_str(), role);
    HSTRUCTURE structure = static_cast<HSTRUCTURE>(const_cast<void *>(why.object->handle));
    HSTRUCTURE target = static_cast<HSTRUCTURE>(const_cast<void *>(other->handle));
    std::string given = KorDescribe(*other);
    if (why.name == "setBuildingBlock") {
        for (HSTRUCTURE block = target; block; ) {
            HSTRUCTURE next = nullptr;
            if (StructureQueryBuildingBlock(block, &next) != RC_SUCCESS) break;
            if (next == structure)
                return KorFormat("%s: %s takes %s as its building block, so it can't be the building block of %s",
                                 why.method.c_str(), given.c_str(), object.c_str(), object.c_str());
            if (next == target) break;
            block = next;
        }
        return "";
    }
    bool reaches = false;
    if (StructureQueryInheritanceReaches(target, structure, &reaches) == RC_SUCCESS && reaches)
        return KorFormat("%s: %s inherits from %s (through its bases and enclosing structures), so it can't be "
                         "the %s of %s",
                         why.method.c_str(), given.c_str(), object.c_str(), role, object.c_str());
    return "";
}

// An element kind that no element has.
static std::string KorWhyElementKind(const KorWhyCall &why)
{
    const KorArg *kind = KorFirstOf(why, KorArg::NUMBER);
    if (!kind) return "";
    if (kind->number == ELEMENT_NONE)
        return KorFormat("%s: ELEMENT_NONE (0) is no kind an element can have; the kinds are ELEMENT_BINARY (1) "
                         "to ELEMENT_STRUCTURE_REF (9)", why.method.c_str());
    return KorFormat("%s: %lld is no element kind; the kinds are ELEMENT_BINARY (1) to ELEMENT_STRUCTURE_REF (9)",
                     why.method.c_str(), kind->number);
}

// An encoding name the string factory does not know.
static std::string KorWhyEncoding(const KorWhyCall &why)
{
    const KorArg *name = KorFirstOf(why, KorArg::TEXT);
    if (!name) return "";
    if (!name->text) return KorFormat("%s needs an encoding name; it was given none", why.method.c_str());
    if (!name->text[0]) return KorFormat("%s: an empty text names no encoding", why.method.c_str());
    return KorFormat("%s: %s is no encoding the program knows", why.method.c_str(), KorQuoted(name->text).c_str());
}

// A value asked for what it does not hold.
static std::string KorWhyValue(const KorWhyCall &why)
{
    if (!why.object || !why.object->handle) return "";
    VALUE_TYPE type = VALUE_NONE;
    ValueQueryType(static_cast<HVALUE>(const_cast<void *>(why.object->handle)), &type);
    const char *wanted = why.name == "getString"  ? "a string"
                         : why.name == "getFloat" ? "a floating-point number"
                         : why.name == "getSigned" ? "a signed number"
                                                   : "an unsigned number";
    return KorFormat("%s reads %s; the value holds %s", why.method.c_str(), wanted, KorValueWord(type));
}

// A file that cannot be opened, read or written: the system's reason.
static std::string KorWhyFile(const KorWhyCall &why)
{
    const KorArg *path = KorFirstOf(why, KorArg::TEXT);
    if (!path) return "";
    if (!path->text) return KorFormat("%s needs a file name; it was given none", why.method.c_str());
    if (!path->text[0]) return KorFormat("%s: an empty text names no file", why.method.c_str());
    std::string file = KorQuoted(path->text);
    struct stat status;
    bool reads = why.name.compare(0, 4, "read") == 0 || why.name == "appendFile";
    // A write that failed reading: the bytes come from a file that no longer
    // holds them all.
    if (!reads && why.rc == RC_FILE_READ)
        return KorFormat("%s: a short read: the bytes of %s could not all be read from the file they came from, "
                         "which is shorter now than when it was opened; %s was not written whole",
                         why.method.c_str(), KorObjectWords(why).c_str(), file.c_str());
    if (stat(path->text, &status) != 0) {
        int error = errno;
        if (reads || error != ENOENT) return KorFormat("%s: %s: %s", why.method.c_str(), file.c_str(), strerror(error));
        const char *slash = strrchr(path->text, '/');
        const std::string folder = slash ? std::string(path->text, slash == path->text ? 1 : slash - path->text) : ".";
        if (stat(folder.c_str(), &status) != 0)
            return KorFormat("%s: the folder of %s does not exist", why.method.c_str(), file.c_str());
        return KorFormat("%s could not write %s", why.method.c_str(), file.c_str());
    }
    if (S_ISDIR(status.st_mode)) return KorFormat("%s: %s is a folder, not a file", why.method.c_str(), file.c_str());
    if (why.rc == RC_XML_READ || why.rc == RC_NO_XML_DOCUMENT_TYPE || why.rc == RC_WRONG_XML_DOCUMENT_TYPE ||
        why.rc == RC_INVALID_FORMAT)
        return KorFormat("%s: %s is no grammar file it can read", why.method.c_str(), file.c_str());
    return KorFormat("%s could not %s %s", why.method.c_str(), reads ? "read" : "write", file.c_str());
}

// An expression that does not parse or cannot be worked out.
static std::string KorWhyExpression(const KorWhyCall &why)
{
    const KorArg *text = KorFirstOf(why, KorArg::TEXT);
    if (!text) return "";
    const char *reason = nullptr;
    if (RCQueryText(why.rc, &reason) != RC_SUCCESS || !reason) reason = "it does not parse";
    std::string lowered = reason;
    if (!lowered.empty()) lowered[0] = (char)tolower((unsigned char)lowered[0]);
    if (!text->text) return KorFormat("%s needs an expression; it was given none", why.method.c_str());
    return KorFormat("%s can't take %s as an expression: %s", why.method.c_str(), KorDescribe(*text).c_str(),
                     lowered.c_str());
}

// A mapper asked to map outside a mapping it runs.
static std::string KorWhyIdleMapper(const KorWhyCall &why)
{
    return KorFormat("%s maps only while the mapper runs a mapping (from a script of that mapping); this one "
                     "is mapping nothing now", why.method.c_str());
}

// A log source whose log has gone (a mapping's, after its end).
static std::string KorWhyDetachedSource(const KorWhyCall &why)
{
    if (!why.object || !why.object->handle) return "";
    return KorFormat("%s: the log source is attached to no log", why.method.c_str());
}

// A structure deleted from its grammar, or a mapper whose mapping ended.
static std::string KorWhyGone(const KorWhyCall &why)
{
    return KorFormat("%s: %s", why.method.c_str(),
                     strcmp(why.label, "StructureMapperQueryIsTornDown") == 0 ? "the mapping has ended"
                                                                               : "the structure has been deleted");
}

// A number written into a byte array: the order, the width, the place and
// whether the value fits, in that order.
static std::string KorWhyWriteInt(const KorWhyCall &why)
{
    const KorArg *value = KorFirstOf(why, KorArg::NUMBER), *position = KorFirstOf(why, KorArg::NUMBER, 1);
    const KorArg *length = KorFirstOf(why, KorArg::NUMBER, 2), *order = KorFirstOf(why, KorArg::NUMBER, 3);
    if (!value || !position || !length || !order || !why.object || !why.object->handle) return "";
    const bool bits = why.name.size() > 4 && why.name.compare(why.name.size() - 4, 4, "Bits") == 0;
    const char *unit = bits ? "bits" : "bytes";
    const long long most = bits ? 64 : 8;
    if (order->number != ENDIAN_TYPE_BIG && order->number != ENDIAN_TYPE_LITTLE)
        return KorFormat("%s: the byte order %lld is neither ENDIAN_BIG nor ENDIAN_LITTLE", why.method.c_str(),
                         order->number);
    if (length->number < 1 || length->number > most)
        return KorFormat("%s: a number is written in 1 to %lld %s, not %lld", why.method.c_str(), most, unit,
                         length->number);
    if (position->number < 0)
        return KorFormat("%s: position %lld is negative", why.method.c_str(), position->number);
    BYTEARRAYLENGTH size = 0;
    if (ByteArrayQueryLength(static_cast<HBYTEARRAY>(const_cast<void *>(why.object->handle)), &size) != RC_SUCCESS)
        return "";
    const long long sizeInUnits = bits ? (long long)size * 8 : (long long)size;
    if (position->number > sizeInUnits - length->number)
        return KorFormat("%s: %lld %s from position %lld reach past the end of %s", why.method.c_str(), length->number,
                         unit, position->number, KorObjectWords(why).c_str());
    const int width = (int)(bits ? length->number : length->number * 8);
    if (width < 64) {
        const bool isSigned = why.name.find("Signed") != std::string::npos;
        const long long low = isSigned ? -(1LL << (width - 1)) : 0;
        const unsigned long long high = isSigned ? (1ULL << (width - 1)) - 1 : (1ULL << width) - 1;
        const bool fits = isSigned ? value->number >= low && value->number <= (long long)high
                                   : (unsigned long long)value->number <= high;
        if (!fits && isSigned)
            return KorFormat("%s: the value %lld does not fit in %d bits (%lld to %llu)", why.method.c_str(),
                             value->number, width, low, high);
        if (!fits)
            return KorFormat("%s: the value %llu does not fit in %d bits (0 to %llu)", why.method.c_str(),
                             (unsigned long long)value->number, width, high);
    }
    return "";
}

// A fill with no pattern to repeat.
static std::string KorWhyFillPattern(const KorWhyCall &why)
{
    const KorArg *patternLength = KorFirstOf(why, KorArg::NUMBER, 2);
    if (patternLength && patternLength->number == 0)
        return KorFormat("%s needs a pattern of at least one byte; it was given none", why.method.c_str());
    return "";
}

// What holds for every call: a missing object or text, and otherwise the
// method, its object and its arguments.
static std::string KorWhyAnyCall(const KorWhyCall &why)
{
    if (why.object && !why.object->handle)
        return KorFormat("%s was called on no %s", why.method.c_str(), KorNoun(why.object->cls));
    if (why.rc >= 1000 && why.rc < 1100) return KorWhyExpression(why);
    if ((why.rc >= RC_FILE_OPEN && why.rc <= RC_FILE_FLUSH) || why.rc == RC_XML_READ) {
        std::string file = KorWhyFile(why);
        if (!file.empty()) return file;
    }
    if (why.rc == RC_INVALID_PARAMETER) {
        for (int i = why.first; i <= KOR_MAX_ARGS; ++i) {
            const KorArg &arg = why.call.args[i];
            if (arg.kind == KorArg::OBJECT && !arg.handle)
                return KorFormat("%s needs %s %s; it was given none", why.method.c_str(),
                                 strchr("aeiou", KorNoun(arg.cls)[0]) ? "an" : "a", KorNoun(arg.cls));
            if (arg.kind == KorArg::TEXT && !arg.text) {
                const char *what = why.name.find("Name") != std::string::npos ? "a name"
                                   : why.name.find("Description") != std::string::npos ? "a description"
                                                                                       : "a text";
                return KorFormat("%s needs %s; it was given none", why.method.c_str(), what);
            }
        }
    }
    std::string arguments = KorDescribeArguments(why);
    std::string object = why.object ? KorDescribe(*why.object) : std::string();
    const char *now = why.rc == RC_INVALID_CONTEXT || why.rc == RC_WRONG_CONTEXT ? " as it is now" : "";
    if (why.rc == RC_OUT_OF_RANGE && !arguments.empty())
        return KorFormat("%s: %s is out of range%s%s", why.method.c_str(), arguments.c_str(),
                         object.empty() ? "" : " for ", object.c_str());
    if (arguments.empty())
        return object.empty() ? KorFormat("%s could not be done", why.method.c_str())
                              : KorFormat("%s can't be done on %s%s", why.method.c_str(), object.c_str(), now);
    return object.empty() ? KorFormat("%s can't take %s", why.method.c_str(), arguments.c_str())
                          : KorFormat("%s can't take %s for %s%s", why.method.c_str(), arguments.c_str(),
                                      object.c_str(), now);
}

// The table: an engine function (or a prefix of the names of a family of
// them, ending in '*') and a return code (0: any) give the reason; where a
// reason finds nothing to say, the next row that fits is asked, and
// KorWhyAnyCall last.
static const struct {
    const char *label;
    RC rc;
    std::string (*why)(const KorWhyCall &);
} korWhy[] = {
    {"StructureElementNumber*", RC_INVALID_CONTEXT, KorWhyNumberKind},
    {"StructureElementString*", RC_INVALID_CONTEXT, KorWhyStringKind},
    {"StructureElementOffset*", RC_INVALID_CONTEXT, KorWhyOffsetKind},
    {"StructureElementStructure*", RC_INVALID_CONTEXT, KorWhyStructureKind},
    {"StructureQueryElementByIndex", RC_OUT_OF_RANGE, KorWhyIndex},
    {"StructureInsertElementAtIndex", RC_OUT_OF_RANGE, KorWhyIndex},
    {"StructureDeleteElementAtIndex", RC_OUT_OF_RANGE, KorWhyIndex},
    {"GrammarQueryNodeByIndex", RC_OUT_OF_RANGE, KorWhyIndex},
    {"GrammarInsertNodeAtIndex", RC_OUT_OF_RANGE, KorWhyIndex},
    {"GrammarDeleteNodeAtIndex", RC_OUT_OF_RANGE, KorWhyIndex},
    {"ByteViewAccess*", (RC)0, KorWhyBytes},
    {"ByteArrayDeleteRange", (RC)0, KorWhyBytes},
    {"ByteArrayFillRange", (RC)0, KorWhyFillPattern},
    {"ByteArrayFillRange", (RC)0, KorWhyBytes},
    {"ByteArrayWrite*", (RC)0, KorWhyWriteInt},
    {"StructureQueryIsTornDown", RC_INVALID_CONTEXT, KorWhyGone},
    {"StructureMapperQueryIsTornDown", RC_INVALID_CONTEXT, KorWhyGone},
    {"ByteArrayInsertBytes", (RC)0, KorWhyBytes},
    {"StructureSetEnclosingStructure", RC_INVALID_PARAMETER, KorWhyCycle},
    {"StructureChangeBuildingBlock", RC_INVALID_PARAMETER, KorWhyCycle},
    {"StructureChangeParent", (RC)0, KorWhyCycle},
    {"StructureElementCreate", RC_NOT_FOUND, KorWhyElementKind},
    {"StructureElementStringSetEncoding", RC_INVALID_PARAMETER, KorWhyEncoding},
    {"StructureSetDefaultEncoding", RC_INVALID_PARAMETER, KorWhyEncoding},
    {"ValueQueryNumber*", (RC)0, KorWhyValue},
    {"ValueQueryString", (RC)0, KorWhyValue},
    {"GrammarReadFromFile", (RC)0, KorWhyFile},
    {"GrammarWriteToFile", (RC)0, KorWhyFile},
    {"ByteArrayWriteToGio", (RC)0, KorWhyFile},
    {"GioDestroy", (RC)0, KorWhyFile},
    {"StructureMapperProcess*", RC_INVALID_CONTEXT, KorWhyIdleMapper},
    {"LogSrcMessage", RC_INVALID_PARAMETER, KorWhyDetachedSource},
    {"GioOpenFile", (RC)0, KorWhyFile},
    {"LogDestOpen", (RC)0, KorWhyFile},
};

static bool KorLabelFits(const char *pattern, const char *label)
{
    size_t length = strlen(pattern);
    if (length && pattern[length - 1] == '*') return strncmp(pattern, label, length - 1) == 0;
    return strcmp(pattern, label) == 0;
}

// A wrapper's name as a script calls it: the class and the method's name
// ("Structure.setName"), the class for a constructor, the function's name.
// True for a method of an object.
static bool KorMethodOf(const std::string &symbol, std::string *method, std::string *name)
{
    std::string cls;
    bool isMethod = false;
    if (symbol.compare(0, 4, "new_") == 0) {
        cls = symbol.substr(4);
        *name = cls;
    } else if (symbol.compare(0, 7, "delete_") == 0) {
        cls = symbol.substr(7);
        *name = "release";
        isMethod = true;
    } else if (symbol.find('_') != std::string::npos) {
        cls = symbol.substr(0, symbol.find('_'));
        *name = symbol.substr(symbol.find('_') + 1);
        isMethod = true;
    } else {
        *name = symbol;
    }
    *method = isMethod ? cls + "." + *name : *name;
    return isMethod;
}

// The words of a failed engine call of the running wrapper; empty outside
// a wrapper and for a label that is words already.
static std::string KorWords(const char *label, RC rc)
{
    const KorCallRecord *call = korCurrentCall;
    if (!call || !call->symbol || !label || strchr(label, ' ')) return std::string();
    std::string method, name;
    const bool isMethod = KorMethodOf(call->symbol, &method, &name);
    KorWhyCall why{*call, method, name, isMethod ? &call->args[1] : nullptr, isMethod ? 2 : 1, label, rc};
    if (why.object && why.object->kind != KorArg::OBJECT) why.object = nullptr;
    for (const auto &row : korWhy) {
        if ((row.rc && row.rc != rc) || !KorLabelFits(row.label, label)) continue;
        std::string words = row.why(why);
        if (!words.empty()) return words;
    }
    return KorWhyAnyCall(why);
}

// The error's text: the words, then the engine's label and the code's text.
static std::string KorRefusalText(const char *label, RC rc)
{
    const char *text = nullptr;
    if (RCQueryText(rc, &text) != RC_SUCCESS || !text) text = "<unknown>";
    std::string words = KorWords(label, rc);
    if (words.empty()) return std::string(label) + ": " + text;
    return words + " (" + label + ": " + text + ")";
}

// A refusal whose reason is words already (the engine's, or the binding's
// own check): in the same form, the method first and the engine function
// and its code's text in brackets.
static std::string KorReasonText(const char *label, RC rc, const std::string &reason)
{
    const char *text = nullptr;
    if (RCQueryText(rc, &text) != RC_SUCCESS || !text) text = "<unknown>";
    std::string method, name;
    if (korCurrentCall && korCurrentCall->symbol) KorMethodOf(korCurrentCall->symbol, &method, &name);
    std::string words = reason.empty() ? std::string("refused") : reason;
    if (!method.empty()) words = method + ": " + words;
    return words + " (" + label + ": " + text + ")";
}

// The text of a refusal that a wrapper's argument check makes, before its
// call is running: as KorRefusalText, for the wrapper named symbol.
static std::string KorRefusalTextFor(const char *symbol, const char *label, RC rc)
{
    KorCallRecord record;
    record.symbol = symbol;
    record.outer = korCurrentCall;
    korCurrentCall = &record;
    std::string text = KorRefusalText(label, rc);
    korCurrentCall = record.outer;
    return text;
}

// Whether a refused call raises in Lua too: an edit of a grammar, a
// structure or an element, and a grammar's reading and writing. Queries
// and the other classes answer nil and the words, as Lua's own library does.
static bool KorRefusalRaises()
{
    const KorCallRecord *call = korCurrentCall;
    if (!call || !call->symbol) return false;
    static const char *const classes[] = {"Grammar_", "Structure_", "Element_"};
    static const char *const verbs[] = {"set", "add", "append", "insert", "delete", "readFromFile", "writeToFile"};
    for (const char *cls : classes) {
        size_t length = strlen(cls);
        if (strncmp(call->symbol, cls, length) != 0) continue;
        for (const char *verb : verbs)
            if (strncmp(call->symbol + length, verb, strlen(verb)) == 0) return true;
    }
    return false;
}
%}

// Every converted argument is noted for the words (a method's object too).
%typemap(check) SWIGTYPE *, char *, const char *, int, long long, unsigned long long, size_t, unsigned char, bool,
    float, double "KorNoteArg($argnum, $1);"
