#include <string.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "giomem.h"
#include "grammarattributes.h"
#include "grammarmgr.h"
#include "grammarschema.h"
#include "kogrammar.h"
#include "logrecorder.h"
#include "structurereader.h"
#include "structurewriter.h"

namespace {

// The attributes the schema lists for a tag (without groups) or in a group.
std::set<std::string> SchemaList(const char *tag, const char *which)
{
    std::set<std::string> names;
    xmlDocPtr schema = xmlReadMemory(GrammarSchemaText, (int)GrammarSchemaLength, "schema.xsd", nullptr, 0);
    EXPECT_NE(nullptr, schema);
    if (!schema) return names;
    for (xmlNodePtr node = xmlDocGetRootElement(schema)->children; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE || strcmp((const char *)node->name, tag) != 0) continue;
        xmlChar *name = xmlGetProp(node, BAD_CAST "name");
        const bool wanted = name && strcmp((const char *)name, which) == 0;
        xmlFree(name);
        if (!wanted) continue;
        // Attributes directly below (a group), or in the complex type (a tag).
        auto collect = [&names](xmlNodePtr first) {
            for (xmlNodePtr child = first; child; child = child->next) {
                if (child->type != XML_ELEMENT_NODE || strcmp((const char *)child->name, "attribute") != 0) continue;
                xmlChar *attribute = xmlGetProp(child, BAD_CAST "name");
                if (attribute) names.insert((const char *)attribute);
                xmlFree(attribute);
            }
        };
        collect(node->children);
        for (xmlNodePtr child = node->children; child; child = child->next)
            if (child->type == XML_ELEMENT_NODE && strcmp((const char *)child->name, "complexType") == 0)
                collect(child->children);
    }
    xmlFreeDoc(schema);
    return names;
}

std::set<std::string> TableNames(const GRAMMAR_ATTRIBUTE *table, size_t count)
{
    std::set<std::string> names;
    for (size_t i = 0; i < count; i++) names.insert(table[i].name);
    return names;
}

struct Model {
    HGRAMMARMGR manager = nullptr;
    HGRAMMAR grammar = nullptr;
    LogRecorder recorder;
    explicit Model(const std::string &xml)
    {
        EXPECT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager));
        EXPECT_EQ(RC_SUCCESS, GrammarCreate(&grammar, manager, 0, "Test"));
        HGIO gio = nullptr;
        EXPECT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
        EXPECT_EQ(RC_SUCCESS, GioAppendMemoryData(gio, xml.data(), xml.size()));
        EXPECT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_READ, nullptr));
        EXPECT_EQ(RC_SUCCESS, GrammarReadFromGio(grammar, nullptr, gio, recorder.log));
        EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
    }
    ~Model()
    {
        EXPECT_EQ(RC_SUCCESS, GrammarManagerUnregisterGrammar(manager, nullptr, grammar));
        EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
        EXPECT_EQ(RC_SUCCESS, GrammarManagerDestroy(manager));
    }
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;
    std::string Write()
    {
        HGIO gio = nullptr;
        EXPECT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
        EXPECT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_WRITE, nullptr));
        EXPECT_EQ(RC_SUCCESS, GrammarWriteToGio(grammar, "1.17", gio, false, false));
        DYNAMIC_ARRAY *bytes = nullptr;
        EXPECT_EQ(RC_SUCCESS, GioQueryMemoryArray(gio, &bytes));
        std::string text((const char *)bytes->data, bytes->count);
        EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
        return text;
    }
};

// The tag of the structure or element named name in text.
std::string TagOf(const std::string &text, const std::string &tag, const std::string &name)
{
    size_t at = text.find("<" + tag + " name=\"" + name + "\"");
    if (at == std::string::npos) return "";
    return text.substr(at, text.find('>', at) - at);
}

}  // namespace

// What the schema allows on a structure or on every element, the table
// holds: the reader reads nothing the writer does not write.
TEST(GrammarAttributes, TheTablesHoldEverySchemaAttribute)
{
    size_t count = 0;
    const GRAMMAR_ATTRIBUTE *structure = GrammarStructureAttributes(&count);
    const std::set<std::string> structureNames = TableNames(structure, count);
    for (const std::string &name : SchemaList("element", "structure")) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(structureNames.count(name) || name == "lengthunit" || name == "length");
    }
    for (const char *name : {"length", "lengthunit"}) EXPECT_TRUE(structureNames.count(name));
    for (size_t i = 0; i < count; i++) {
        SCOPED_TRACE(structure[i].name);
        const bool setting = structure[i].form != GRAMMAR_ATTRIBUTE_LINK && structure[i].form != GRAMMAR_ATTRIBUTE_UNREAD;
        EXPECT_EQ(setting, structure[i].query != nullptr);
        EXPECT_EQ(setting, structure[i].own != nullptr);
        EXPECT_EQ(setting && structure[i].form != GRAMMAR_ATTRIBUTE_COMPANION, structure[i].read != nullptr);
    }
    const GRAMMAR_ATTRIBUTE *element = GrammarElementAttributes(&count);
    const std::set<std::string> elementNames = TableNames(element, count);
    EXPECT_EQ(SchemaList("attributeGroup", "elementBase"), elementNames);
    // A kind's own entries are attributes its tag takes, each read and written.
    const std::pair<STRUCTURE_ELEMENT_TYPE, const char *> kinds[] = {
        {ELEMENT_NUMBER, "number"}, {ELEMENT_OFFSET, "offset"}, {ELEMENT_STRING, "string"},
        {ELEMENT_GRAMMAR_REF, "grammarref"}};
    for (const auto &kind : kinds) {
        SCOPED_TRACE(kind.second);
        const GRAMMAR_ATTRIBUTE *table = GrammarElementKindAttributes(kind.first, &count);
        ASSERT_GT(count, 0u);
        const std::set<std::string> allowed = SchemaList("element", kind.second);
        for (size_t i = 0; i < count; i++) {
            EXPECT_TRUE(allowed.count(table[i].name)) << table[i].name;
            EXPECT_TRUE(table[i].read && table[i].query && table[i].own) << table[i].name;
        }
    }
}

// A setting of a structure or element with a base is written whatever its
// value; one without a base only where it differs from the default.
TEST(GrammarAttributes, OwnSettingsOverABaseAreWrittenWhateverTheirValue)
{
    struct Case {
        const char *base, *derived;  // the attributes of B and of D, or of B.x and D.x
        const char *tag, *name;      // where the derived setting must show in the save
        const char *expected;        // the attribute text that must show there
    };
    const Case cases[] = {
        {"order=\"variable\"", "order=\"fixed\"", "structure", "D", "order=\"fixed\""},
        {"repeatmin=\"2\" repeatmax=\"2\"", "repeatmin=\"1\"", "structure", "D", "repeatmin=\"1\""},
        {"lengthoffset=\"4\"", "lengthoffset=\"0\"", "structure", "D", "lengthoffset=\"0\""},
        {"disabled=\"yes\"", "disabled=\"no\"", "structure", "D", "disabled=\"no\""},
        {"floating=\"no\"", "floating=\"no\"", "structure", "D", "floating=\"no\""},
        {"debug=\"yes\"", "debug=\"no\"", "structure", "D", "debug=\"no\""},
        {"endian=\"little\"", "endian=\"big\"", "structure", "D", "endian=\"big\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        Model model(std::string("<rero><grammar name=\"G\" start=\"D\"><structure name=\"B\" ") + c.base +
                    "><number name=\"x\" type=\"integer\" length=\"1\"/></structure><structure name=\"D\" extends=\"B\" " +
                    c.derived + "/></grammar></rero>");
        const std::string saved = model.Write();
        EXPECT_NE(std::string::npos, TagOf(saved, c.tag, c.name).find(c.expected)) << saved;
        // The base without a base of its own leaves a default out.
        if (strstr(c.base, "=\"no\"")) {
            EXPECT_EQ(std::string::npos, TagOf(saved, "structure", "B").find(c.base));
        }
    }
    // An override's own "no" over its base element's "yes" stays, and keeps
    // the override enabled.
    Model model("<rero><grammar name=\"G\" start=\"D\"><structure name=\"B\"><number name=\"x\" type=\"integer\" "
                "length=\"1\" disabled=\"yes\"/></structure><structure name=\"D\" extends=\"B\"><number name=\"x\" "
                "disabled=\"no\"/></structure></grammar></rero>");
    const std::string saved = model.Write();
    const size_t derived = saved.find("<structure name=\"D\"");
    ASSERT_NE(std::string::npos, derived);
    EXPECT_NE(std::string::npos, saved.find("disabled=\"no\"", derived)) << saved;
}
