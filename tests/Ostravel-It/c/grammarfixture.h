// A grammar to build structures and elements in, a recorder of grammar
// announcements, a grammar read from a text and the built-in schema's
// attribute lists, shared by the structure and grammar tests.
#ifndef BYTELOUPE_TESTS_GRAMMARFIXTURE_H
#define BYTELOUPE_TESTS_GRAMMARFIXTURE_H

#include <string.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "element.h"
#include "giomem.h"
#include "grammarmgr.h"
#include "grammarschema.h"
#include "kogrammar.h"
#include "logrecorder.h"
#include "structure.h"
#include "structurereader.h"
#include "structurewriter.h"

namespace grammartest {

// The structure's elements in list order (none for no structure).
inline std::vector<STRUCTURE_ELEMENT *> ElementsOf(HSTRUCTURE structure)
{
    // Starts at zero, so a query that fails without writing it gives an empty list instead of an
    // undefined size.
    int32 count = 0;
    StructureQueryElementCount(structure, &count);
    // A negative count is taken as zero, since its cast to size_t would ask for a huge vector. The
    // slots start out null, so an element the query does not deliver shows up as a null pointer.
    std::vector<STRUCTURE_ELEMENT *> elements(static_cast<size_t>(count > 0 ? count : 0));
    for (int32 i = 0; i < count; i++) StructureQueryElementByIndex(structure, i, &elements[i]);
    return elements;
}

// Grammar announcements as they arrive.
struct Event {
    bool before;
    int change;
    uint64 flags;
    // Kept as a bare address and compared by identity. Nothing here follows it, so events can be
    // compared after the element is gone.
    STRUCTURE_ELEMENT *element;
    bool operator==(const Event &other) const
    {
        return before == other.before && change == other.change && flags == other.flags && element == other.element;
    }
};

// GoogleTest prints mismatching events through this operator, which it finds because it sits in
// the namespace of Event. The element's address is not printed, so two events that differ in the
// element alone look the same in a failure message. A before event with change 3, flags 0 and no
// element reads "before 3 flags 0".
inline std::ostream &operator<<(std::ostream &stream, const Event &event)
{
    return stream << (event.before ? "before " : "after ") << event.change << " flags " << event.flags
                  << (event.element ? " with element" : "");
}

struct Recorder {
    std::vector<Event> events;
    RC answer = RC_SUCCESS;  // what the callback returns
    // The last argument must be the address of a Recorder, as Listen passes it. The event is
    // stored before the answer is given, so an announcement the test answers with an error is in
    // the list too.
    static RC Callback(HGRAMMAR, GRAMMAR_CHANGE_DATA *data, void *userData)
    {
        Recorder *recorder = static_cast<Recorder *>(userData);
        recorder->events.push_back({data->before, (int)data->change, (uint64)data->flags, data->element});
        return recorder->answer;
    }
};

// Structure announcements as they arrive at the structure's own callback.
struct StructureRecorder {
    // The structure callback gets no user data, so the list is a function static shared by all
    // structures and tests of the process. It is returned by reference; a test that counts events
    // must clear it first.
    static std::vector<std::pair<bool, int>> &Events()
    {
        static std::vector<std::pair<bool, int>> events;
        return events;
    }
    static RC Callback(HSTRUCTURE, bool before, STRUCTURE_CHANGE change)
    {
        Events().push_back({before, (int)change});
        return RC_SUCCESS;
    }
};

// Each test gets its own grammar, with helpers that hand their references over to the grammar or
// the enclosing structure. What the helpers return is therefore valid only while its holder keeps
// it.
class GrammarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT here skips the test body, but TearDown still runs, which is why that
        // checks grammar for null.
        ASSERT_EQ(RC_SUCCESS, GrammarCreate(&grammar, nullptr, 0, "Test"));
        ASSERT_EQ(RC_SUCCESS, GrammarQueryRootNode(grammar, &root));
    }
    void TearDown() override
    {
        // A test that destroys the grammar itself must set this member to null, or it is destroyed
        // a second time here.
        if (grammar) {
            EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
        }
        // The strings go after the grammar, so names handed to it stay valid throughout its
        // destruction.
        for (HSTRING string : strings) StringDestroy(string);
    }

    // A string that lives as long as the test.
    HSTRING S(const char *text)
    {
        HSTRING string = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&string, nullptr, text));
        strings.push_back(string);
        return string;
    }

    // Announcements are recorded from this call on, so structures built earlier leave no events.
    // The recorder is a member of the fixture and outlives the grammar, which TearDown destroys.
    void Listen() { ASSERT_EQ(RC_SUCCESS, GrammarAddChangeCallback(grammar, Recorder::Callback, &recorder)); }

    // A node of the grammar, held by the grammar only.
    HSTRUCTURE AddStructure(const char *name)
    {
        HSTRUCTURE structure = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureCreate(&structure, grammar, "Test", nullptr));
        if (name) {
            // Named before it is added, so the grammar receives the structure with its name
            // already in place.
            EXPECT_EQ(RC_SUCCESS, StructureSetName(structure, S(name)));
        }
        EXPECT_EQ(RC_SUCCESS, GrammarAddNode(grammar, structure));
        // Gives back the reference from StructureCreate. This must follow GrammarAddNode, whose
        // reference then keeps the structure alive for the caller.
        EXPECT_EQ(RC_SUCCESS, StructureDestroy(structure, nullptr));
        return structure;
    }

    // A structure nested in enclosing, held by enclosing's list only.
    HSTRUCTURE AddNested(HSTRUCTURE enclosing, const char *name)
    {
        int32 index = 0;
        // The append creates the element and its nested structure together and reports only the
        // index, so the structure is reached through the element at that index. The name is given
        // to the element here and to the structure separately below.
        EXPECT_EQ(RC_SUCCESS, StructureAppendNewElement(enclosing, ELEMENT_STRUCTURE, nullptr, name, &index));
        STRUCTURE_ELEMENT *element = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureQueryElementByIndex(enclosing, index, &element));
        HSTRUCTURE nested = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(element, &nested));
        if (name) {
            EXPECT_EQ(RC_SUCCESS, StructureSetName(nested, S(name)));
        }
        return nested;
    }

    // An element appended to structure and held by its list only.
    STRUCTURE_ELEMENT *AddElement(HSTRUCTURE structure, STRUCTURE_ELEMENT_TYPE kind, const char *name, int64 length = 0,
                                  bool unused = false, LENGTH_UNIT unit = LENGTH_UNIT_BYTES)
    {
        // Length and unused flag are set before the append, so the element enters the list
        // complete.
        STRUCTURE_ELEMENT *element = MakeElement(kind, name, length, unused, unit);
        EXPECT_EQ(RC_SUCCESS, StructureAppendElement(structure, element, nullptr));
        EXPECT_EQ(RC_SUCCESS, StructureElementDestroy(element));
        return element;
    }

    // A new element with one reference of the caller's.
    STRUCTURE_ELEMENT *MakeElement(STRUCTURE_ELEMENT_TYPE kind, const char *name, int64 length = 0,
                                   bool unused = false, LENGTH_UNIT unit = LENGTH_UNIT_BYTES)
    {
        STRUCTURE_ELEMENT *element = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureElementCreate(&element, kind, S(name), true));
        // Zero means the length is left as created, and unit is then ignored too.
        if (length) {
            EXPECT_EQ(RC_SUCCESS, StructureElementSetLength(element, length, nullptr, unit));
        }
        if (unused) {
            EXPECT_EQ(RC_SUCCESS, StructureElementSetUnused(element, true));
        }
        return element;
    }

    // A failed query and a missing name both give an empty string, so a test cannot tell them
    // apart by this result.
    static std::string NameOf(STRUCTURE_ELEMENT *element)
    {
        HSTRING name = nullptr;
        if (StructureElementQueryName(element, &name) != RC_SUCCESS || !name) return "";
        return StringGetUTF8String(name);
    }

    static std::string NameOf(HSTRUCTURE structure)
    {
        HSTRING name = nullptr;
        if (StructureQueryName(structure, &name) != RC_SUCCESS || !name) return "";
        return StringGetUTF8String(name);
    }

    // Names and lengths of the elements in list order, as "name:length" (bits get a trailing b; fillers a *).
    static std::vector<std::string> Layout(HSTRUCTURE structure)
    {
        std::vector<std::string> layout;
        int32 count = 0;
        StructureQueryElementCount(structure, &count);
        for (int32 i = 0; i < count; i++) {
            // The variables are declared anew in each round, so a failing query yields the
            // defaults and not the previous element's values.
            STRUCTURE_ELEMENT *element = nullptr;
            StructureQueryElementByIndex(structure, i, &element);
            int64 length = 0;
            LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
            StructureElementQueryLength(element, &length, nullptr, &unit);
            bool unused = false;
            StructureElementQueryUnused(element, &unused);
            // An unused element "pad" of 3 bits becomes "pad:3b*", a used element "id" of 4 bytes
            // "id:4", and a nameless one of 2 bytes ":2".
            layout.push_back(NameOf(element) + ":" + std::to_string(length) + (unit == LENGTH_UNIT_BITS ? "b" : "") +
                             (unused ? "*" : ""));
        }
        return layout;
    }

    HGRAMMAR grammar = nullptr;
    HSTRUCTURE root = nullptr;
    Recorder recorder;
    std::vector<HSTRING> strings;
};

// A grammar read from a text (or empty), registered with a manager of its
// own, and written back to a text.
struct Model {
    HGRAMMARMGR manager = nullptr;
    HGRAMMAR grammar = nullptr;
    LogRecorder recorder;
    // Stays RC_SUCCESS in a Model made without a text, and later direct calls of Read do not
    // change it.
    RC read = RC_SUCCESS;  // what the reading given to the constructor answered
    Model()
    {
        EXPECT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager));
        EXPECT_EQ(RC_SUCCESS, GrammarCreate(&grammar, manager, 0, "Test"));
    }
    // The delegated constructor runs first, so manager and grammar exist when the text is read.
    explicit Model(const std::string &xml) : Model() { read = Read(xml); }
    ~Model()
    {
        // Taken down in reverse: the grammar leaves the manager, then is destroyed, and the
        // manager goes last.
        EXPECT_EQ(RC_SUCCESS, GrammarManagerUnregisterGrammar(manager, nullptr, grammar));
        EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
        EXPECT_EQ(RC_SUCCESS, GrammarManagerDestroy(manager));
    }
    // A copy would hold the same handles and destroy them twice.
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;
    RC Read(const std::string &xml)
    {
        HGIO gio = nullptr;
        EXPECT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
        EXPECT_EQ(RC_SUCCESS, GioAppendMemoryData(gio, xml.data(), xml.size()));
        EXPECT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_READ, nullptr));
        // The result is returned and not expected to be success, so tests can feed in faulty texts
        // and look at the answer and the log.
        RC rc = GrammarReadFromGio(grammar, nullptr, gio, recorder.log);
        EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
        return rc;
    }
    std::string Write(bool ids = false)
    {
        HGIO gio = nullptr;
        EXPECT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
        EXPECT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_WRITE, nullptr));
        EXPECT_EQ(RC_SUCCESS, GrammarWriteToGio(grammar, "1.17", gio, ids, false));
        DYNAMIC_ARRAY *bytes = nullptr;
        EXPECT_EQ(RC_SUCCESS, GioQueryMemoryArray(gio, &bytes));
        // Copied with its explicit count, without relying on a terminating zero, and before the
        // gio is destroyed.
        std::string text((const char *)bytes->data, bytes->count);
        EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
        return text;
    }
};

// The grammar's top-level structure of that name; null if none.
inline HSTRUCTURE Structure(HGRAMMAR grammar, const char *name)
{
    HSTRING text = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
    HSTRUCTURE structure = nullptr;
    bool found = false;
    EXPECT_EQ(RC_SUCCESS, GrammarQueryNodeByName(grammar, text, &structure, &found));
    StringDestroy(text);
    return structure;
}

// The element of that name in structure; null if none.
inline STRUCTURE_ELEMENT *ElementNamed(HSTRUCTURE structure, const char *name)
{
    HSTRING text = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
    STRUCTURE_ELEMENT *element = nullptr;
    bool found = false;
    EXPECT_EQ(RC_SUCCESS, StructureQueryElementByName(structure, text, &element, &found));
    StringDestroy(text);
    return found ? element : nullptr;
}

inline std::string TagAttribute(xmlNodePtr node, const char *name)
{
    // xmlGetProp returns an allocated copy that the caller must free. A missing attribute gives
    // null and ends up as an empty string, just like an empty one.
    xmlChar *value = xmlGetProp(node, BAD_CAST name);
    std::string text = value ? (const char *)value : "";
    xmlFree(value);
    return text;
}

inline bool IsTag(xmlNodePtr node, const char *name)
{
    // The type is checked first because whitespace and comments between tags are nodes as well.
    // libxml2 keeps a declared namespace prefix apart from the name, so the comparison is with the
    // local name.
    return node->type == XML_ELEMENT_NODE && strcmp((const char *)node->name, name) == 0;
}

// The attributes the built-in schema allows on each tag it defines, in its
// order, attribute groups resolved; the groups also under their own names
// ("group:elementBase").
inline std::map<std::string, std::vector<std::string>> SchemaAttributeLists()
{
    std::map<std::string, std::vector<std::string>> lists;
    xmlDocPtr schema = xmlReadMemory(GrammarSchemaText, (int)GrammarSchemaLength, "schema.xsd", nullptr, 0);
    EXPECT_NE(nullptr, schema);
    // EXPECT_NE does not end the function, and ASSERT cannot be used in one that returns a value,
    // hence the separate exit with an empty map.
    if (!schema) return lists;
    xmlNodePtr root = xmlDocGetRootElement(schema);
    // Groups first: the tags refer to them.
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (!IsTag(node, "attributeGroup")) continue;
        for (xmlNodePtr child = node->children; child; child = child->next)
            if (IsTag(child, "attribute"))
                lists["group:" + TagAttribute(node, "name")].push_back(TagAttribute(child, "name"));
    }
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (!IsTag(node, "element")) continue;
        std::vector<std::string> list;
        for (xmlNodePtr type = node->children; type; type = type->next) {
            if (!IsTag(type, "complexType")) continue;
            for (xmlNodePtr child = type->children; child; child = child->next) {
                if (IsTag(child, "attribute")) list.push_back(TagAttribute(child, "name"));
                if (IsTag(child, "attributeGroup")) {
                    // Group attributes are inserted where the reference stands: attribute a, a
                    // group of b and c, then attribute d give a, b, c, d. A reference to an
                    // unknown group adds an empty entry under its name and contributes nothing.
                    const std::vector<std::string> &group = lists["group:" + TagAttribute(child, "ref")];
                    list.insert(list.end(), group.begin(), group.end());
                }
            }
        }
        // Stored even when empty, so a tag without attributes is still in the map.
        lists[TagAttribute(node, "name")] = list;
    }
    // The map holds copies of the names, so the document can go before it is returned.
    xmlFreeDoc(schema);
    return lists;
}

}  // namespace grammartest

#endif
