// A property check of the grammar reader and writer generated from the
// built-in schema's attribute lists: for every attribute of structures and of
// each element kind, a base and a derived structure (a pair, a chain of three,
// a nested structure over its enclosing base's namesake or over its own
// "extends") carry random values, the default among them, with the base before
// or after in the file. Read, saved twice, the saves are the same and read
// without a message; the original and the save map random data alike; and
// after the base's value changes, the original and the save still map alike
// and save alike: the derived structure kept its own value in both.
//
// BYTELOUPE_ATTRIBUTE_SEEDS sets how many seeds to run, from
// BYTELOUPE_ATTRIBUTE_SEEDS_FIRST (1 if unset); the failing seeds are listed.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grammarattributes.h"
#include "grammarfixture.h"
#include "memorymapping.h"

using grammartest::IsTag;
using grammartest::Model;
using grammartest::Structure;
using grammartest::TagAttribute;

namespace {

const char *const Kinds[] = {"structure", "binary",        "custom", "grammarref", "number",
                             "offset",    "scriptelement", "string", "structref"};

// Every attribute the schema allows on each tag of Kinds, attribute groups
// resolved.
std::map<std::string, std::vector<std::string>> SchemaAttributes()
{
    std::map<std::string, std::vector<std::string>> kinds;
    const std::map<std::string, std::vector<std::string>> lists = grammartest::SchemaAttributeLists();
    for (const char *kind : Kinds)
        if (lists.count(kind)) kinds[kind] = lists.at(kind);
    return kinds;
}

// The entry of the reader's and writer's tables for an attribute of a kind's
// tag: the structure table, or the kind's own and the shared element table.
const GRAMMAR_ATTRIBUTE *Entry(const std::string &kind, const std::string &name)
{
    static const std::map<std::string, STRUCTURE_ELEMENT_TYPE> types = {
        {"binary", ELEMENT_BINARY}, {"custom", ELEMENT_CUSTOM},        {"grammarref", ELEMENT_GRAMMAR_REF},
        {"number", ELEMENT_NUMBER}, {"offset", ELEMENT_OFFSET},        {"scriptelement", ELEMENT_SCRIPT},
        {"string", ELEMENT_STRING}, {"structref", ELEMENT_STRUCTURE_REF}};
    std::vector<std::pair<const GRAMMAR_ATTRIBUTE *, size_t>> tables;
    size_t count = 0;
    if (kind == "structure") {
        const GRAMMAR_ATTRIBUTE *table = GrammarStructureAttributes(&count);
        tables.emplace_back(table, count);
    } else if (types.count(kind)) {
        const GRAMMAR_ATTRIBUTE *table = GrammarElementKindAttributes(types.at(kind), &count);
        tables.emplace_back(table, count);
        table = GrammarElementAttributes(&count);
        tables.emplace_back(table, count);
    }
    for (const auto &table : tables)
        for (size_t i = 0; i < table.second; i++)
            if (name == table.first[i].name) return &table.first[i];
    return nullptr;
}

// Whether the tables hold the attribute as a setting of the kind: not a link
// to another structure or element (those are checked elsewhere), nor one the
// reader does not take.
bool IsSetting(const std::string &kind, const std::string &name)
{
    const GRAMMAR_ATTRIBUTE *entry = Entry(kind, name);
    return entry && entry->form != GRAMMAR_ATTRIBUTE_LINK && entry->form != GRAMMAR_ATTRIBUTE_UNREAD;
}

// The texts an attribute takes in the check, the default first; none for
// what is no setting.
std::vector<std::string> Candidates(const std::string &kind, const std::string &name)
{
    if (!IsSetting(kind, name)) return {};
    const bool structure = kind == "structure";
    const bool numeric = kind == "number" || kind == "offset" || kind == "grammarref";
    if (name == "disabled" || name == "debug" || name == "floating" || name == "mustmatch" || name == "unused" ||
        name == "follownullreference")
        return {"no", "yes"};
    if (name == "signed") return {"no", "yes"};
    if (name == "endian") return {"big", "little", "dynamic"};
    if (name == "order") return {"fixed", "variable"};
    if (name == "repeatmin") return {"1", "0", "2"};
    if (name == "repeatmax") return {"1", "2", "3", "-1"};
    if (name == "lengthoffset") return {"0", "1", "4", "-1"};
    if (name == "alignment") return {"0", "1", "2", "4"};
    if (name == "fillcolor") return {"FFFFFF", "FF8000", "000000"};
    if (name == "strokecolor") return {"000000", "00FF00", "FFFFFF"};
    if (name == "encoding") return {"ISO_8859-1:1987", "UTF-8"};
    if (name == "valueexpression") return {"1+2", "7"};
    if (name == "lengthunit") return {"byte", "bit"};
    if (name == "length") {
        if (structure) return {"0", "2", "3", "4"};
        if (kind == "string") return {"2", "3", "remaining"};
        return {"1", "2", "4"};
    }
    if (name == "bytealignment") return {"no", "left", "right"};
    if (name == "display") return kind == "offset" ? std::vector<std::string>{"hex", "decimal", "octal", "binary"}
                                                   : std::vector<std::string>{"decimal", "hex", "octal", "binary"};
    if (name == "type") return kind == "number" ? std::vector<std::string>{"integer", "float"}
                                                : std::vector<std::string>{"fixed-length", "zero-terminated", "pascal",
                                                                           "delimiter-terminated"};
    if (name == "additional") return {"0", "1", "4"};
    if (name == "delimiter") return {"00", "0A"};
    if (name == "filename") return {"a.grammar", "b.grammar"};
    if (name == "script") return {"id:100", "id:101"};
    if (name == "uti") return {"public.a", "public.b"};
    if (name == "fileextension") return {"a", "b"};
    if (name == "minval" || name == "maxval" || name == "fixedval") {
        if (numeric) return {"1", "2", "200"};
        if (kind == "binary") return {"01", "02FF"};
        if (kind == "string" || kind == "scriptelement") return {"ab", "z"};
        return {};
    }
    return {};
}

enum Scenario { PAIR, CHAIN, NESTED, NESTED_EXTENDS };
const char *const ScenarioNames[] = {"pair", "chain of three", "nested", "nested with its own extends"};

// One generated case: the attribute, where it sits and its values.
struct Case {
    std::string kind, attribute;
    Scenario scenario = PAIR;
    bool baseFirst = true;
    bool ids = false;
    std::string base, derived, last, changedBase;  // last: the third of a chain

    std::string Describe() const
    {
        return kind + " " + attribute + " in a " + ScenarioNames[scenario] + ", base " +
               (baseFirst ? "first" : "last") + ": base \"" + base + "\", derived \"" + derived + "\"" +
               (scenario == CHAIN ? ", third \"" + last + "\"" : "") + ", base changed to \"" + changedBase + "\"";
    }

    // The attribute text, with what it needs beside it.
    std::string Setting(const std::string &value) const
    {
        std::string text = " " + attribute + "=\"" + value + "\"";
        if (attribute == "lengthunit") text += kind == "structure" ? " length=\"16\"" : " length=\"8\"";
        if (attribute == "delimiter" && kind == "string") text += " type=\"delimiter-terminated\"";
        return text;
    }

    // The element under test, with the base's template around the setting.
    std::string Element(const char *value, bool templated) const
    {
        std::map<std::string, std::string> attributes;
        if (templated) {
            if (kind == "binary" || kind == "custom") attributes["length"] = "2";
            // A float's type widens a shorter length: a check of the type
            // starts from a width both types keep.
            if (kind == "number") attributes = {{"type", "integer"}, {"length", attribute == "type" ? "4" : "1"}};
            if (kind == "offset") attributes["length"] = "1";
            if (kind == "string") attributes = {{"type", "fixed-length"}, {"length", "2"}};
        }
        if (kind == "offset") attributes["references"] = "T";
        if (kind == "structref") attributes["structure"] = "T";
        std::string text = "<" + kind + " name=\"x\"";
        std::string setting = value && *value ? Setting(value) : "";
        for (const auto &attribute : attributes)
            if (setting.find(" " + attribute.first + "=") == std::string::npos)
                text += " " + attribute.first + "=\"" + attribute.second + "\"";
        return text + setting + "/>";
    }

    // A structure's contents and its own setting: the structure under test
    // carries the value, an element under test the inner element x.
    std::string Structure(const std::string &name, const std::string &extends, const char *value,
                          const std::string &inner, bool templated) const
    {
        const bool own = kind == "structure";
        std::string text = "<structure name=\"" + name + "\"";
        if (!extends.empty()) text += " extends=\"" + extends + "\"";
        if (own && value) text += Setting(value);
        text += ">";
        if (templated)
            text += "<number name=\"a\" type=\"integer\" length=\"1\" mustmatch=\"yes\"><fixedvalues>"
                    "<fixedvalue name=\"one\" value=\"1\"/></fixedvalues></number>";
        if (!own) text += Element(value, templated);
        text += inner;
        if (templated) text += "<number name=\"c\" type=\"integer\" length=\"1\"/>";
        return text + "</structure>";
    }

    std::string Grammar(const std::string &baseValue) const
    {
        const char *b = baseValue.c_str();
        std::vector<std::string> bases, deriving;
        std::string start = "D";
        switch (scenario) {
        case PAIR:
            bases.push_back(Structure("B", "", b, "", true));
            deriving.push_back(Structure("D", "B", derived.c_str(), "", false));
            break;
        case CHAIN:
            bases.push_back(Structure("B", "", b, "", true));
            deriving.push_back(Structure("D", "B", derived.c_str(), "", false));
            deriving.push_back(Structure("E", "D", last.c_str(), "", false));
            start = "E";
            break;
        case NESTED:
            bases.push_back(Structure("B", "", nullptr, Structure("N", "", b, "", true), true));
            deriving.push_back(Structure("D", "B", nullptr, Structure("N", "", derived.c_str(), "", false), false));
            break;
        case NESTED_EXTENDS:
            bases.push_back(Structure("X", "", b, "", true));
            bases.push_back(Structure("B", "", nullptr, Structure("N", "", nullptr, "", true), true));
            deriving.push_back(
                Structure("D", "B", nullptr, Structure("N", "X", derived.c_str(), "", false), false));
            break;
        }
        std::string structures;
        const std::string target = "<structure name=\"T\"><number name=\"t\" type=\"integer\" length=\"1\"/></structure>";
        if (baseFirst) {
            for (const std::string &text : bases) structures += text;
            for (const std::string &text : deriving) structures += text;
        } else {
            for (const std::string &text : deriving) structures += text;
            for (auto it = bases.rbegin(); it != bases.rend(); ++it) structures += *it;
        }
        return GrammarText(start, structures + target);
    }

    // A grammar of the structures, with the scripts a custom element's "script" names.
    std::string GrammarText(const std::string &start, const std::string &structures) const
    {
        std::string scripts;
        for (const char *id : {"100", "101"})
            if (attribute == "script")
                scripts += std::string("<script name=\"Pair") + id + "\" type=\"DataType\" id=\"" + id +
                           "\"><source language=\"Lua\">function parseBitRange(element, byteView, start, length, "
                           "results)\n  return length\nend\n</source></script>";
        if (!scripts.empty()) scripts = "<scripts>" + scripts + "</scripts>";
        return "<?xml version=\"1.0\"?><rero version=\"1.17\"><grammar name=\"G\" start=\"" + start + "\">" +
               scripts + structures + "</grammar></rero>";
    }

    // The structure whose value the check changes: the base of the chain,
    // the enclosing base's namesake, or the structure a nested one extends.
    xmlNodePtr BaseNode(xmlDocPtr document) const
    {
        xmlNodePtr grammar = xmlDocGetRootElement(document)->children;
        while (grammar && !IsTag(grammar, "grammar")) grammar = grammar->next;
        const std::string top = scenario == NESTED_EXTENDS ? "X" : "B";
        xmlNodePtr found = nullptr;
        for (xmlNodePtr node = grammar ? grammar->children : nullptr; node && !found; node = node->next)
            if (IsTag(node, "structure") && TagAttribute(node, "name") == top) found = node;
        if (found && scenario == NESTED) {
            xmlNodePtr nested = nullptr;
            for (xmlNodePtr node = found->children; node && !nested; node = node->next)
                if (IsTag(node, "structure") && TagAttribute(node, "name") == "N") nested = node;
            found = nested;
        }
        if (found && kind != "structure") {
            xmlNodePtr element = nullptr;
            for (xmlNodePtr node = found->children; node && !element; node = node->next)
                if (IsTag(node, kind.c_str()) && TagAttribute(node, "name") == "x") element = node;
            found = element;
        }
        return found;
    }

    // The saved text with the base's value changed.
    std::string WithBaseChanged(const std::string &saved) const
    {
        xmlDocPtr document = xmlReadMemory(saved.data(), (int)saved.size(), "saved.xml", nullptr, 0);
        if (!document) return "";
        std::string text;
        xmlNodePtr base = BaseNode(document);
        if (base) {
            // A fixed value is saved as a list of the tag: the changed value replaces it.
            for (xmlNodePtr child = base->children, next = nullptr; child && attribute == "fixedval"; child = next) {
                next = child->next;
                if (IsTag(child, "fixedvalues")) {
                    xmlUnlinkNode(child);
                    xmlFreeNode(child);
                }
            }
            xmlSetProp(base, BAD_CAST attribute.c_str(), BAD_CAST changedBase.c_str());
            if (attribute == "lengthunit") xmlSetProp(base, BAD_CAST "length", BAD_CAST(kind == "structure" ? "16" : "8"));
            if (attribute == "delimiter" && kind == "string")
                xmlSetProp(base, BAD_CAST "type", BAD_CAST "delimiter-terminated");
            xmlChar *bytes = nullptr;
            int size = 0;
            xmlDocDumpMemory(document, &bytes, &size);
            text.assign((const char *)bytes, (size_t)size);
            xmlFree(bytes);
        }
        xmlFreeDoc(document);
        return text;
    }

};

// What mapping each input gives: the mapper's code and the text export.
std::string Maps(HGRAMMAR grammar, const std::vector<std::vector<uint8>> &inputs)
{
    std::string outcome;
    for (const std::vector<uint8> &bytes : inputs) {
        LogRecorder log;
        MemoryMapping mapping(grammar, bytes, log);
        if (!mapping.mapper) {
            outcome += "no mapper\n";
            continue;
        }
        bool failed = false;
        outcome +=
            "rc " + std::to_string(StructureMapperProcessFile(mapping.mapper, mapping.results, &failed, nullptr)) + "\n";
        HGIO gio = nullptr;
        if (GioCreateMemory(&gio) == RC_SUCCESS && GioOpen(gio, GIO_OPEN_WRITE, nullptr) == RC_SUCCESS &&
            ResultsExportToFile(mapping.results, gio, EXPORT_RESULTS_FORMAT_TEXT) == RC_SUCCESS) {
            DYNAMIC_ARRAY *written = nullptr;
            if (GioQueryMemoryArray(gio, &written) == RC_SUCCESS && written && written->data)
                outcome.append((const char *)written->data, written->count);
        }
        if (gio) GioDestroy(gio);
    }
    return outcome;
}

const std::map<std::string, std::vector<std::string>> &Attributes()
{
    static const std::map<std::string, std::vector<std::string>> attributes = SchemaAttributes();
    return attributes;
}

// Every (kind, attribute) pair the check gives values to.
std::vector<std::pair<std::string, std::string>> Subjects()
{
    std::vector<std::pair<std::string, std::string>> subjects;
    for (const auto &kind : Attributes())
        for (const std::string &attribute : kind.second)
            if (!Candidates(kind.first, attribute).empty()) subjects.emplace_back(kind.first, attribute);
    return subjects;
}

Case MakeCase(uint32 seed)
{
    static const std::vector<std::pair<std::string, std::string>> subjects = Subjects();
    std::mt19937 random(seed);
    auto pick = [&](size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random); };
    Case c;
    // Seeds walk the subjects in turn, so a few hundred seeds cover each.
    const auto &subject = subjects[seed % subjects.size()];
    c.kind = subject.first;
    c.attribute = subject.second;
    c.scenario = (Scenario)pick(4);
    c.baseFirst = pick(2) == 0;
    c.ids = pick(2) == 0;
    const std::vector<std::string> values = Candidates(c.kind, c.attribute);
    c.base = values[pick(values.size())];
    c.derived = values[pick(values.size())];
    c.last = values[pick(values.size())];
    c.changedBase = values[pick(values.size())];
    return c;
}

// The data: bytes mostly 0 to 4, so that fixed values and lengths meet.
std::vector<std::vector<uint8>> Inputs(uint32 seed)
{
    std::mt19937 random(seed * 7919u + 1);
    std::vector<std::vector<uint8>> inputs(3, std::vector<uint8>(24));
    for (std::vector<uint8> &bytes : inputs)
        for (uint8 &byte : bytes)
            byte = (uint8)(random() % 4 == 0 ? random() % 256 : random() % 5);
    return inputs;
}

// The check of one seed; an empty answer when it holds, else what failed.
std::string Check(uint32 seed)
{
    const Case c = MakeCase(seed);
    const std::vector<std::vector<uint8>> inputs = Inputs(seed);
    const std::string grammar = c.Grammar(c.base);
    std::string report = c.Describe() + "\n---- grammar\n" + grammar + "\n";
    Model original(grammar);
    if (original.read != RC_SUCCESS) return report + "the grammar does not read\n";
    const std::string first = original.Write(c.ids);
    Model again(first);
    const std::string second = again.Write(c.ids);
    Model third(second);
    report += "---- first save\n" + first + "---- second save\n" + second;
    if (again.read != RC_SUCCESS || third.read != RC_SUCCESS) return report + "a save does not read\n";
    if (first != second) return report + "the two saves differ\n";
    if (!again.recorder.messages.empty() || !third.recorder.messages.empty())
        return report + "reading a save logs " + ::testing::PrintToString(again.recorder.Texts()) + "\n";
    const std::string mapped = Maps(original.grammar, inputs), savedMaps = Maps(again.grammar, inputs);
    if (mapped != savedMaps) return report + "---- original maps\n" + mapped + "---- save maps\n" + savedMaps;
    // The base changes: in the file of the original and in the save alike.
    Model changed(c.Grammar(c.changedBase));
    const std::string changedSave = c.WithBaseChanged(first);
    if (changedSave.empty()) return report + "the save has no base to change\n";
    Model savedChanged(changedSave);
    if (changed.read != RC_SUCCESS || savedChanged.read != RC_SUCCESS) return report + "a changed grammar does not read\n";
    const std::string changedMaps = Maps(changed.grammar, inputs), savedChangedMaps = Maps(savedChanged.grammar, inputs);
    if (changedMaps != savedChangedMaps)
        return report + "---- save with the base changed\n" + changedSave + "---- original with the base changed maps\n" +
               changedMaps + "---- save with the base changed maps\n" + savedChangedMaps;
    const std::string changedWritten = changed.Write(false), savedChangedWritten = savedChanged.Write(false);
    if (changedWritten != savedChangedWritten)
        return report + "---- save with the base changed\n" + changedSave + "---- original with the base changed saves\n" +
               changedWritten + "---- save with the base changed saves\n" + savedChangedWritten;
    return "";
}

std::vector<uint32> Seeds(uint32 first, uint32 count)
{
    const char *wanted = getenv("BYTELOUPE_ATTRIBUTE_SEEDS");
    const char *from = getenv("BYTELOUPE_ATTRIBUTE_SEEDS_FIRST");
    if (wanted && atoi(wanted) > 0) {
        first = from && atoi(from) > 0 ? (uint32)atoi(from) : 1;
        count = (uint32)atoi(wanted);
    }
    std::vector<uint32> seeds;
    for (uint32 seed = first; seed < first + count; seed++) seeds.push_back(seed);
    return seeds;
}

void RunSeeds(const std::vector<uint32> &seeds)
{
    std::vector<uint32> failing;
    for (uint32 seed : seeds) {
        const std::string failure = Check(seed);
        if (failure.empty()) continue;
        failing.push_back(seed);
        if (failing.size() <= 3) ADD_FAILURE() << "seed " << seed << ": " << failure;
    }
    if (!failing.empty())
        ADD_FAILURE() << failing.size() << " of " << seeds.size()
                      << " seeds fail: " << ::testing::PrintToString(failing);
}

// The tag of element x of a top-level structure in a saved text, or empty.
std::string SavedElement(const std::string &saved, const char *structure)
{
    xmlDocPtr document = xmlReadMemory(saved.data(), (int)saved.size(), "saved.xml", nullptr, 0);
    if (!document) return "";
    xmlNodePtr grammar = xmlDocGetRootElement(document)->children;
    while (grammar && !IsTag(grammar, "grammar")) grammar = grammar->next;
    xmlNodePtr element = nullptr;
    for (xmlNodePtr node = grammar ? grammar->children : nullptr; node && !element; node = node->next) {
        if (!IsTag(node, "structure") || TagAttribute(node, "name") != structure) continue;
        for (xmlNodePtr child = node->children; child && !element; child = child->next)
            if (child->type == XML_ELEMENT_NODE && TagAttribute(child, "name") == "x") element = child;
    }
    std::string text;
    if (element) {
        xmlBufferPtr buffer = xmlBufferCreate();
        xmlNodeDump(buffer, document, element, 0, 0);
        text.assign((const char *)xmlBufferContent(buffer), (size_t)xmlBufferLength(buffer));
        xmlBufferFree(buffer);
    }
    xmlFreeDoc(document);
    return text;
}

// An element's saved tag without the settings the other tag does not name
// that are written at the value reference has in effect: a setting made own
// with the value it had in effect is written, whatever that value, and means
// the same. A setting written at another value stays, and shows.
std::string WithoutSettingsInEffect(std::string tag, const std::string &kind, const std::string &other,
                                    STRUCTURE_ELEMENT *reference)
{
    const size_t end = tag.find('>');
    size_t at = tag.find(' ');
    while (at != std::string::npos && at < tag.find('>')) {
        const size_t equals = tag.find("=\"", at), close = tag.find('"', equals + 2);
        if (equals == std::string::npos || close == std::string::npos || close > end) break;
        const std::string name = tag.substr(at + 1, equals - at - 1);
        const std::string value = tag.substr(equals + 2, close - equals - 2);
        const GRAMMAR_ATTRIBUTE *entry = Entry(kind, name);
        std::string inEffect;
        if (entry && entry->query && other.find(" " + name + "=\"") == std::string::npos &&
            entry->query(reference, &inEffect) == RC_SUCCESS && inEffect == value) {
            tag.erase(at, close + 1 - at);
            continue;
        }
        at = tag.find(' ', close);
    }
    return tag;
}

// The structure's only element, x.
STRUCTURE_ELEMENT *ElementX(HGRAMMAR grammar, const char *structure)
{
    HSTRUCTURE owner = Structure(grammar, structure);
    int32 count = 0;
    STRUCTURE_ELEMENT *element = nullptr;
    if (owner && StructureQueryElementCount(owner, &count) == RC_SUCCESS && count == 1) {
        EXPECT_EQ(RC_SUCCESS, StructureQueryElementByIndex(owner, 0, &element));
    }
    return element;
}

}  // namespace

// The lists come from the schema, and every kind has attributes the check
// gives values to: a schema that gains an attribute is checked with it once
// the check knows its values.
TEST(GrammarAttributeProperty, TheSchemaListsEveryKindsAttributes)
{
    for (const char *kind : Kinds) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(Attributes().count(kind));
        const std::vector<std::string> &list = Attributes().at(kind);
        EXPECT_NE(list.end(), std::find(list.begin(), list.end(), "name"));
        EXPECT_NE(list.end(), std::find(list.begin(), list.end(), "disabled"));
    }
    EXPECT_GE(Subjects().size(), 60u);
    // Every setting the tables hold for a kind's tag is given values: a
    // setting added to a table is checked at once.
    for (const auto &kind : Attributes())
        for (const std::string &attribute : kind.second)
            if (IsSetting(kind.first, attribute)) {
                EXPECT_FALSE(Candidates(kind.first, attribute).empty()) << kind.first << " " << attribute;
            }
}

// Seeds 1-300, in blocks that ctest runs side by side.
TEST(GrammarAttributeProperty, OwnSettingsSurviveASaveSeeds1To150) { RunSeeds(Seeds(1, 150)); }
TEST(GrammarAttributeProperty, OwnSettingsSurviveASaveSeeds151To300) { RunSeeds(Seeds(151, 150)); }

// An override that inherits everything from its base element keeps it all
// when that base element is deleted, or its structure leaves its base: it
// then saves as its base element saved, besides the settings it now holds as
// its own at the values they had in effect, and maps as before, also once its
// save is read back. The settings are every one the tables hold for each
// element kind, each of its values besides the default, and the child tags
// the writer writes for an element.
TEST(GrammarAttributeProperty, AnOverrideKeepsWhatItInheritedWhenItsBaseElementGoes)
{
    struct Subject {
        std::string kind, attribute, value, children;
    };
    std::vector<Subject> subjects;
    for (const auto &subject : Subjects()) {
        if (subject.first == "structure") continue;
        const std::vector<std::string> values = Candidates(subject.first, subject.second);
        for (size_t i = 1; i < values.size(); i++) subjects.push_back({subject.first, subject.second, values[i], ""});
    }
    const std::string elementScript = "<script name=\"e\" type=\"Element\"><source language=\"Lua\">return 1</source></script>";
    for (const auto &kind : Attributes()) {
        if (kind.first == "structure") continue;
        subjects.push_back({kind.first, "", "", "<description>what x is</description>"});
        if (kind.first != "custom" && kind.first != "grammarref" && kind.first != "scriptelement")
            subjects.push_back({kind.first, "", "", elementScript});
    }
    subjects.push_back({"number", "", "", "<mask name=\"m\" value=\"0x0F\"><fixedvalue name=\"f\" value=\"1\"/></mask>"});
    subjects.push_back({"scriptelement", "", "",
                        "<script name=\"s\" type=\"DataType\"><source language=\"Lua\">return 1</source></script>"});
    const std::string target = "<structure name=\"T\"><number name=\"t\" type=\"integer\" length=\"1\"/></structure>";
    const std::vector<std::vector<uint8>> inputs = Inputs(1);
    for (const Subject &subject : subjects) {
        Case c;
        c.kind = subject.kind;
        c.attribute = subject.attribute;
        std::string base = c.Element(subject.value.c_str(), true);
        if (!subject.children.empty())
            base = base.substr(0, base.size() - 2) + ">" + subject.children + "</" + c.kind + ">";
        // The override's own setting, which makes it more than a copy.
        const std::string own = c.attribute == "repeatmax" ? " repeatmin=\"0\"" : " repeatmax=\"2\"";
        std::string override = c.Element("", false);
        override.insert(override.find(' '), own);
        const std::string grammar =
            c.GrammarText("D", "<structure name=\"B\">" + base + "</structure><structure name=\"D\" extends=\"B\">" +
                                   override + "</structure>" + target);
        // What the override saves as once it holds all it inherited: the base element with its own setting.
        std::string whole = base;
        whole.insert(whole.find(' '), own);
        Model reference(c.GrammarText("B", "<structure name=\"B\">" + whole + "</structure>" + target));
        ASSERT_EQ(RC_SUCCESS, reference.read);
        const std::string expected = SavedElement(reference.Write(false), "B");
        for (bool deleted : {true, false}) {
            SCOPED_TRACE(grammar + (deleted ? ", base element deleted" : ", D leaves B"));
            Model original(grammar);
            ASSERT_EQ(RC_SUCCESS, original.read);
            STRUCTURE_ELEMENT *x = ElementX(original.grammar, "D"), *parent = nullptr;
            ASSERT_TRUE(x);
            ASSERT_EQ(RC_SUCCESS, StructureElementQueryParent(x, &parent));
            ASSERT_TRUE(parent);
            const std::string mapped = Maps(original.grammar, inputs);
            const RC gone = deleted ? StructureDeleteElementAtIndex(Structure(original.grammar, "B"), 0)
                                    : StructureSetParent(Structure(original.grammar, "D"), nullptr, true);
            ASSERT_EQ(RC_SUCCESS, gone);
            ASSERT_EQ(x, ElementX(original.grammar, "D"));
            const std::string saved = original.Write(false);
            EXPECT_EQ(expected, WithoutSettingsInEffect(SavedElement(saved, "D"), c.kind, expected,
                                                        ElementX(reference.grammar, "B")))
                << saved;
            EXPECT_EQ(mapped, Maps(original.grammar, inputs));
            Model again(saved);
            ASSERT_EQ(RC_SUCCESS, again.read);
            EXPECT_EQ(std::vector<std::string>{}, again.recorder.Texts()) << saved;
            EXPECT_EQ(mapped, Maps(again.grammar, inputs)) << saved;
        }
    }
}
