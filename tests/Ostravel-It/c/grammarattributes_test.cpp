#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grammarattributes.h"
#include "grammarfixture.h"

using grammartest::Model;

namespace {

std::set<std::string> TableNames(const GRAMMAR_ATTRIBUTE *table, size_t count)
{
    std::set<std::string> names;
    for (size_t i = 0; i < count; i++) names.insert(table[i].name);
    return names;
}

// Reads memory's save into *twin, then gives structure S the base X in both;
// structures receives the two S, memory's first.
void SaveAndRebase(Model &memory, std::unique_ptr<Model> *twin, HSTRUCTURE structures[2])
{
    twin->reset(new Model(memory.Write(true)));
    ASSERT_EQ(RC_SUCCESS, (*twin)->read);
    Model *models[2] = {&memory, twin->get()};
    for (int m = 0; m < 2; m++) {
        structures[m] = grammartest::Structure(models[m]->grammar, "S");
        ASSERT_EQ(RC_SUCCESS,
                  StructureChangeParent(structures[m], grammartest::Structure(models[m]->grammar, "X"), true));
    }
}

// The tag of the structure or element named name in text.
std::string TagOf(const std::string &text, const std::string &tag, const std::string &name)
{
    size_t at = text.find("<" + tag + " name=\"" + name + "\"");
    if (at == std::string::npos) return "";
    return text.substr(at, text.find('>', at) - at);
}

}  // namespace

// Every attribute the schema lists for a tag has an entry in the tables the
// reader and the writer walk for it (the element kinds': their own and the
// shared one), and each entry that reads a setting also writes it: no
// attribute is read without being written.
TEST(GrammarAttributes, TheTablesHoldEverySchemaAttribute)
{
    const std::map<std::string, std::vector<std::string>> schema = grammartest::SchemaAttributeLists();
    size_t count = 0;
    const GRAMMAR_ATTRIBUTE *common = GrammarElementAttributes(&count);
    const std::set<std::string> commonNames = TableNames(common, count);
    EXPECT_EQ(std::set<std::string>(schema.at("group:elementBase").begin(), schema.at("group:elementBase").end()),
              commonNames);
    struct Tag {
        const char *name;
        const GRAMMAR_ATTRIBUTE *table;
        size_t count;
    };
    std::vector<Tag> tags;
    tags.push_back({"structure", GrammarStructureAttributes(&count), count});
    const std::pair<STRUCTURE_ELEMENT_TYPE, const char *> kinds[] = {
        {ELEMENT_BINARY, "binary"}, {ELEMENT_CUSTOM, "custom"},          {ELEMENT_GRAMMAR_REF, "grammarref"},
        {ELEMENT_NUMBER, "number"}, {ELEMENT_OFFSET, "offset"},          {ELEMENT_SCRIPT, "scriptelement"},
        {ELEMENT_STRING, "string"}, {ELEMENT_STRUCTURE_REF, "structref"}};
    for (const auto &kind : kinds) tags.push_back({kind.second, GrammarElementKindAttributes(kind.first, &count), count});
    for (const Tag &tag : tags) {
        SCOPED_TRACE(tag.name);
        ASSERT_TRUE(schema.count(tag.name));
        ASSERT_GT(tag.count, 0u);
        const bool element = strcmp(tag.name, "structure") != 0;
        const std::set<std::string> names = TableNames(tag.table, tag.count);
        const std::set<std::string> allowed(schema.at(tag.name).begin(), schema.at(tag.name).end());
        for (const std::string &name : allowed)
            EXPECT_TRUE(names.count(name) || (element && commonNames.count(name))) << name << " has no entry";
        for (size_t i = 0; i < tag.count; i++) {
            const GRAMMAR_ATTRIBUTE &entry = tag.table[i];
            SCOPED_TRACE(entry.name);
            // What an entry reads, the tag takes; its own entries repeat no shared one.
            EXPECT_TRUE(!entry.read || allowed.count(entry.name));
            EXPECT_TRUE(!element || !commonNames.count(entry.name));
            switch (entry.form) {
            case GRAMMAR_ATTRIBUTE_LINK:
            case GRAMMAR_ATTRIBUTE_UNREAD:
                // Resolved by the reader and the writer themselves, or not taken.
                EXPECT_TRUE(!entry.read && !entry.query && !entry.own && !entry.write);
                break;
            case GRAMMAR_ATTRIBUTE_COMPANION:
                // Read and written with the attribute before it.
                EXPECT_FALSE(entry.read);
                EXPECT_NE(0u, i);
                EXPECT_EQ(entry.query != nullptr, entry.own != nullptr);
                break;
            default:
                // Written by its write, or by its text where it is own; either
                // way the check of a save compares its text and its own flag.
                EXPECT_TRUE(entry.read || entry.form == GRAMMAR_ATTRIBUTE_CHILDREN);
                EXPECT_TRUE(entry.query && entry.own);
                break;
            }
        }
    }
}

// A setting of a structure or element with a base is written whatever its
// value, and so is a structure's own setting without a base: a reading of a
// tag without it would give the structure the setting as not its own, which
// a base given later would then change.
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
        // The base without a base of its own keeps a default it holds.
        if (strstr(c.base, "=\"no\"")) {
            EXPECT_NE(std::string::npos, TagOf(saved, "structure", "B").find(c.base));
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
    // An override's own script, the same as its base element's, stays its own.
    Model custom("<rero><grammar name=\"G\" start=\"D\"><scripts><script name=\"P\" type=\"DataType\" id=\"100\">"
                 "<source language=\"Lua\">function parseBitRange(e, v, s, l, r) return l end</source></script>"
                 "</scripts><structure name=\"B\"><custom name=\"x\" length=\"2\" script=\"id:100\"/></structure>"
                 "<structure name=\"D\" extends=\"B\"><custom name=\"x\" script=\"id:100\"/></structure></grammar></rero>");
    const std::string customSaved = custom.Write();
    EXPECT_NE(std::string::npos, customSaved.find("<custom name=\"x\" script=\"id:100\"/>")) << customSaved;
}

// A tag's attributes are written before its child tags: a script element's
// fixed value stays an attribute beside its description.
TEST(GrammarAttributes, AttributesAreWrittenBeforeChildTags)
{
    Model model("<rero><grammar name=\"G\" start=\"S\"><structure name=\"S\"><scriptelement name=\"s\" fixedval=\"ab\">"
                "<description>Skips</description></scriptelement></structure></grammar></rero>");
    ASSERT_EQ(RC_SUCCESS, model.read);
    const std::string saved = model.Write();
    EXPECT_NE(std::string::npos, saved.find("<scriptelement name=\"s\" fixedval=\"ab\">")) << saved;
    EXPECT_NE(std::string::npos, saved.find("<description>Skips</description>")) << saved;
}

// A structure without a base that holds a setting as its own, at the value a
// new structure has, keeps it as its own through a save: given a base later,
// the grammar in memory and its save read back both keep it, where the base
// holds another value. Each setting of the structure's table, held so by
// being read from its tag or by the structure's losing the base it followed.
TEST(GrammarAttributes, AStructuresOwnDefaultsStayOwnThroughASave)
{
    // A value other than a new structure's, for each setting.
    const std::map<std::string, std::string> others = {
        {"length", "4"},           {"disabled", "yes"},       {"alignment", "4"},     {"repeatmin", "0"},
        {"repeatmax", "5"},        {"encoding", "UTF-8"},     {"endian", "little"},   {"signed", "yes"},
        {"strokecolor", "FF0000"}, {"fillcolor", "00FF00"},   {"order", "variable"},  {"lengthoffset", "2"},
        {"floating", "yes"},       {"debug", "yes"},          {"valueexpression", "1"}};
    const std::string number = "<number name=\"v\" type=\"integer\" length=\"1\"/>";
    size_t count = 0;
    const GRAMMAR_ATTRIBUTE *table = GrammarStructureAttributes(&count);
    std::vector<std::string> differing;
    size_t rows = 0;
    for (size_t i = 0; i < count; i++) {
        const GRAMMAR_ATTRIBUTE &entry = table[i];
        if (!entry.read || !entry.own || !entry.query) continue;
        SCOPED_TRACE(entry.name);
        ASSERT_TRUE(others.count(entry.name)) << "a setting with no other value to try";
        Model scratchModel;
        HSTRUCTURE scratch = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureCreate(&scratch, scratchModel.grammar, "New", nullptr));
        std::string fresh;
        ASSERT_EQ(RC_SUCCESS, entry.query(scratch, &fresh));
        ASSERT_EQ(RC_SUCCESS, StructureDestroy(scratch, nullptr));
        if (fresh.empty()) continue;  // nothing a tag could say
        const std::string held = std::string(entry.name) + "=\"" + fresh + "\"";
        const std::string other = "<structure name=\"X\" " + std::string(entry.name) + "=\"" + others.at(entry.name) +
                                  "\">" + number + "</structure>";
        const struct {
            const char *way;
            std::string structures;
        } ways[] = {
            {"read from its tag", "<structure name=\"S\" " + held + ">" + number + "</structure>"},
            {"left by its base",
             "<structure name=\"P\" " + held + ">" + number + "</structure><structure name=\"S\" extends=\"P\"/>"},
        };
        for (const auto &way : ways) {
            rows++;
            Model memory("<rero><grammar name=\"G\" start=\"S\">" + other + way.structures + "</grammar></rero>");
            ASSERT_EQ(RC_SUCCESS, memory.read) << way.way;
            HSTRUCTURE structure = grammartest::Structure(memory.grammar, "S"), base = nullptr;
            ASSERT_EQ(RC_SUCCESS, StructureQueryParent(structure, &base));
            if (base) {
                ASSERT_EQ(RC_SUCCESS, StructureChangeParent(structure, nullptr, true));
            }
            std::unique_ptr<Model> twin;
            HSTRUCTURE rebased[2] = {};
            ASSERT_NO_FATAL_FAILURE(SaveAndRebase(memory, &twin, rebased)) << way.way;
            std::string texts[2];
            for (int m = 0; m < 2; m++) ASSERT_EQ(RC_SUCCESS, entry.query(rebased[m], &texts[m]));
            if (texts[0] != texts[1] || memory.Write(true) != twin->Write(true))
                differing.push_back(std::string(entry.name) + " " + way.way + ": memory " + texts[0] +
                                    ", read back " + texts[1]);
        }
    }
    EXPECT_EQ(std::vector<std::string>{}, differing) << differing.size() << " of " << rows << " differ";
}

namespace {

// An element tag: its plain attributes with attribute set to value (left
// out for a null value), and children.
std::string ElementTag(const char *tag, std::vector<std::pair<std::string, std::string>> attributes,
                       const std::string &attribute, const std::string *value, const std::string &children)
{
    bool placed = false;
    for (auto &plain : attributes)
        if (plain.first == attribute) {
            placed = true;
            if (value) plain.second = *value;
        }
    if (!placed && value) attributes.push_back({attribute, *value});
    std::string text = std::string("<") + tag + " name=\"k\"";
    for (const auto &plain : attributes)
        if (value || plain.first != attribute) text += " " + plain.first + "=\"" + plain.second + "\"";
    return text + (children.empty() ? "/>" : ">" + children + "</" + tag + ">");
}

}  // namespace

// An element without a base element that holds a setting as its own, at the
// value an element read from a tag without the attribute has, keeps it as its
// own through a save: given a base element later (its structure takes a base
// whose element of the same name holds another value), the grammar in memory
// and its save read back both keep it, and save alike. Every setting of every
// kind's tables, held so by being read from its tag (an empty text and an
// empty list of fixed values included), by the element's losing the base
// element it followed, or by its being made new with the kind's defaults.
TEST(GrammarAttributes, AnElementsOwnDefaultsStayOwnThroughASave)
{
    using Attributes = std::vector<std::pair<std::string, std::string>>;
    const struct {
        STRUCTURE_ELEMENT_TYPE kind;
        const char *tag;
        Attributes plain;
    } kinds[] = {
        {ELEMENT_NUMBER, "number", {{"type", "integer"}, {"length", "1"}}},
        {ELEMENT_STRING, "string", {{"type", "fixed-length"}, {"length", "2"}}},
        {ELEMENT_BINARY, "binary", {{"length", "2"}}},
        {ELEMENT_OFFSET, "offset", {{"length", "1"}}},
        {ELEMENT_CUSTOM, "custom", {{"length", "1"}}},
        {ELEMENT_SCRIPT, "scriptelement", {}},
        {ELEMENT_GRAMMAR_REF, "grammarref", {}},
        {ELEMENT_STRUCTURE_REF, "structref", {}},
    };
    // A value other than the one an element without the attribute has, by
    // attribute or by tag and attribute. A custom element's script and a
    // number's masks have no own "none" that a base could override.
    const std::map<std::string, std::string> others = {
        {"mustmatch", "yes"},       {"unused", "yes"},          {"disabled", "yes"},
        {"strokecolor", "FF0000"},  {"fillcolor", "00FF00"},    {"repeatmin", "0"},
        {"repeatmax", "5"},         {"number/type", "float"},   {"string/type", "pascal"},
        {"length", "4"},            {"signed", "yes"},          {"bytealignment", "left"},
        {"endian", "little"},       {"display", "octal"},       {"valueexpression", "1"},
        {"additional", "2"},        {"follownullreference", "no"}, {"minval", "3"},
        {"maxval", "9"},            {"fixedval", "7"},          {"delimiter", "2C"},
        {"encoding", "UTF-8"},      {"filename", "other.grammar"}, {"uti", "public.data"},
        {"fileextension", "bin"},
    };
    std::vector<std::string> differing;
    size_t rows = 0;
    for (const auto &kind : kinds) {
        size_t commonCount = 0, kindCount = 0;
        const GRAMMAR_ATTRIBUTE *common = GrammarElementAttributes(&commonCount);
        const GRAMMAR_ATTRIBUTE *own = GrammarElementKindAttributes(kind.kind, &kindCount);
        std::vector<const GRAMMAR_ATTRIBUTE *> entries;
        for (size_t i = 0; i < commonCount; i++) entries.push_back(&common[i]);
        for (size_t i = 0; i < kindCount; i++) entries.push_back(&own[i]);
        for (const GRAMMAR_ATTRIBUTE *entry : entries) {
            if (!entry->query || !entry->own || entry->form == GRAMMAR_ATTRIBUTE_COMPANION) continue;
            const std::string name = entry->name;
            auto other = others.find(std::string(kind.tag) + "/" + name);
            if (other == others.end()) other = others.find(name);
            if (other == others.end() || (entry->form == GRAMMAR_ATTRIBUTE_CHILDREN && name != "fixedval")) continue;
            SCOPED_TRACE(std::string(kind.tag) + " " + name);
            const bool list = entry->form == GRAMMAR_ATTRIBUTE_CHILDREN;
            // A list of fixed values is a child tag; the others are attributes.
            const std::string otherTag =
                list ? ElementTag(kind.tag, kind.plain, name, nullptr,
                                  "<fixedvalues><fixedvalue name=\"v\" value=\"" + other->second + "\"/></fixedvalues>")
                     : ElementTag(kind.tag, kind.plain, name, &other->second, "");
            const std::string plainTag = ElementTag(kind.tag, kind.plain, name, nullptr, "");
            std::string fresh;
            {
                Model plain("<rero><grammar name=\"G\" start=\"S\"><structure name=\"S\">" + plainTag +
                            "</structure></grammar></rero>");
                ASSERT_EQ(RC_SUCCESS, plain.read);
                STRUCTURE_ELEMENT *k = grammartest::ElementNamed(grammartest::Structure(plain.grammar, "S"), "k");
                ASSERT_EQ(RC_SUCCESS, entry->query(k, &fresh));
            }
            // An empty text is a tag's own "none" for a text and a number kind's limit.
            const bool tagSays = list || !fresh.empty() || entry->form == GRAMMAR_ATTRIBUTE_TEXT ||
                                 (entry->form == GRAMMAR_ATTRIBUTE_VALUE && name != "fixedval" &&
                                  (kind.kind == ELEMENT_NUMBER || kind.kind == ELEMENT_OFFSET ||
                                   kind.kind == ELEMENT_GRAMMAR_REF));
            const struct {
                const char *way;
                std::string structures;
                bool dropBase, create, used;
            } ways[] = {
                {"read from its tag",
                 "<structure name=\"S\">" +
                     (list ? ElementTag(kind.tag, kind.plain, name, nullptr, "<fixedvalues/>")
                           : ElementTag(kind.tag, kind.plain, name, &fresh, "")) +
                     "</structure>",
                 false, false, tagSays},
                {"kept when its base went",
                 "<structure name=\"P\">" + plainTag + "</structure><structure name=\"S\" extends=\"P\"><" + kind.tag +
                     " name=\"k\"><description>own</description></" + kind.tag + "></structure>",
                 true, false, true},
                {"made new with the defaults", "<structure name=\"S\"/>", false, true, true},
            };
            for (const auto &way : ways) {
                if (!way.used) continue;
                SCOPED_TRACE(way.way);
                rows++;
                Model memory("<rero><grammar name=\"G\" start=\"S\"><structure name=\"X\">" + otherTag +
                             "</structure>" + way.structures + "</grammar></rero>");
                ASSERT_EQ(RC_SUCCESS, memory.read);
                HSTRUCTURE structure = grammartest::Structure(memory.grammar, "S");
                if (way.dropBase) {
                    ASSERT_EQ(RC_SUCCESS, StructureChangeParent(structure, nullptr, true));
                }
                if (way.create) {
                    HSTRING k = nullptr;
                    STRUCTURE_ELEMENT *element = nullptr;
                    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&k, nullptr, "k"));
                    ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&element, kind.kind, k, true));
                    StringDestroy(k);
                    ASSERT_EQ(RC_SUCCESS, StructureAppendElement(structure, element, nullptr));
                    StructureElementDestroy(element);
                }
                std::unique_ptr<Model> twin;
                HSTRUCTURE rebased[2] = {};
                ASSERT_NO_FATAL_FAILURE(SaveAndRebase(memory, &twin, rebased));
                std::string texts[2];
                for (int m = 0; m < 2; m++) {
                    STRUCTURE_ELEMENT *k = grammartest::ElementNamed(rebased[m], "k"), *base = nullptr;
                    ASSERT_TRUE(k);
                    ASSERT_EQ(RC_SUCCESS, StructureElementQueryParent(k, &base));
                    ASSERT_TRUE(base) << "the element took no base element";
                    ASSERT_EQ(RC_SUCCESS, entry->query(k, &texts[m]));
                }
                const std::string written[2] = {memory.Write(true), twin->Write(true)};
                if (texts[0] != texts[1] || written[0] != written[1])
                    differing.push_back(std::string(kind.tag) + " " + name + " " + way.way + ": memory \"" + texts[0] +
                                        "\", read back \"" + texts[1] + "\"" +
                                        (texts[0] == texts[1] ? " (the saves differ)" : ""));
            }
        }
    }
    EXPECT_EQ(std::vector<std::string>{}, differing) << differing.size() << " of " << rows << " differ";
}
