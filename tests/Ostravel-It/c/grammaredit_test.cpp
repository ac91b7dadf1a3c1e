// Edits of a grammar with derived and nested structures, as every door makes
// them (the grammar window, the scripts): what the file cannot hold is
// refused with a reason and changes nothing; what is done is what a save
// keeps and a reading of the save shows.
#include <cctype>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "byteorder.h"
#include "element.h"
#include "elementnumber.h"
#include "elementstring.h"
#include "elementstructref.h"
#include "grammarfixture.h"
#include "kogrammar.h"
#include "mask.h"
#include "memorymapping.h"
#include "structure.h"
#include "structurewriter.h"

using namespace grammartest;

STRUCTURE_ELEMENT *ElementIn(HSTRUCTURE structure, const char *name);

namespace {

std::string NameOf(STRUCTURE_ELEMENT *element)
{
    HSTRING name = nullptr;
    if (StructureElementQueryName(element, &name) != RC_SUCCESS || !name) return "";
    return StringGetUTF8String(name);
}

std::string NameOf(HSTRUCTURE structure)
{
    HSTRING name = nullptr;
    if (StructureQueryName(structure, &name) != RC_SUCCESS || !name) return "";
    return StringGetUTF8String(name);
}

// B {a, b (fixed values one=1, two=2), c, N {n1, n2}}, D extends B {b of
// length 2, d}, E extends D {e}; the start is E. With baseLast, the
// structures stand in the file in the opposite order.
std::string IssueGrammar(bool baseLast)
{
    const std::string b =
        "<structure name='B'><number name='a' type='integer' length='1'/>"
        "<number name='b' type='integer' length='1'><fixedvalues><fixedvalue name='one' value='1'/>"
        "<fixedvalue name='two' value='2'/></fixedvalues></number>"
        "<number name='c' type='integer' length='1'/>"
        "<structure name='N'><number name='n1' type='integer' length='1'/>"
        "<number name='n2' type='integer' length='1'/></structure></structure>";
    const std::string d =
        "<structure name='D' extends='B'><number name='b' type='integer' length='2'/>"
        "<number name='d' type='integer' length='1'/></structure>";
    const std::string e = "<structure name='E' extends='D'><number name='e' type='integer' length='1'/></structure>";
    return "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='E'>" +
           (baseLast ? e + d + b : b + d + e) + "</grammar></rero>";
}

// Every structure, nested ones within, with its base and its elements'
// names, lengths and whether each has a base element.
void Describe(HSTRUCTURE structure, const std::string &indent, std::string *out)
{
    HSTRUCTURE parent = nullptr, block = nullptr;
    StructureQueryParent(structure, &parent);
    StructureQueryBuildingBlock(structure, &block);
    *out += indent + NameOf(structure) + (parent ? " : " + NameOf(parent) : "") +
            (block ? " of " + NameOf(block) : "") + "\n";
    for (STRUCTURE_ELEMENT *element : ElementsOf(structure)) {
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        StructureElementQueryType(element, &kind);
        if (kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE nested = nullptr;
            StructureElementStructureQueryStructure(element, &nested);
            Describe(nested, indent + "  ", out);
            continue;
        }
        int64 length = 0;
        StructureElementQueryLength(element, &length, nullptr, nullptr);
        STRUCTURE_ELEMENT *base = nullptr;
        StructureElementQueryParent(element, &base);
        *out += indent + "  " + NameOf(element) + ":" + std::to_string(length) +
                (base ? " <" : "") + "\n";
    }
}

std::string Describe(HGRAMMAR grammar)
{
    std::string text;
    int32 count = 0;
    EXPECT_EQ(RC_SUCCESS, GrammarQueryNodeCount(grammar, &count));
    for (int32 i = 0; i < count; i++) {
        HSTRUCTURE structure = nullptr;
        EXPECT_EQ(RC_SUCCESS, GrammarQueryNodeByIndex(grammar, i, &structure));
        Describe(structure, "", &text);
    }
    HSTRING start = nullptr;
    GrammarQueryStartNodeName(grammar, &start);
    return text + "start " + (start ? StringGetUTF8String(start) : "-") + "\n";
}

// What the grammar maps over a few inputs, the mapping of each fixed value among them.
std::string Mappings(HGRAMMAR grammar)
{
    std::string text;
    const std::vector<std::vector<uint8>> inputs = {
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 1, 0, 3, 4, 5, 6, 7, 8, 9, 10}, {9, 2, 0, 3, 4, 5, 6, 7, 8, 9}};
    for (const auto &bytes : inputs) text += MappingText(grammar, bytes) + "----\n";
    return text;
}

HSTRUCTURE Nested(HGRAMMAR grammar, const char *structure, const char *name)
{
    HSTRING text = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
    STRUCTURE_ELEMENT *element = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureQueryElementByName(Structure(grammar, structure), text, &element, nullptr));
    StringDestroy(text);
    HSTRUCTURE nested = nullptr;
    if (element) {
        EXPECT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(element, &nested));
    }
    return nested;
}

int32 IndexOf(HGRAMMAR grammar, const char *structure)
{
    HSTRUCTURE root = nullptr, wanted = Structure(grammar, structure);
    GrammarQueryRootNode(grammar, &root);
    STRUCTURE_ELEMENT *element = nullptr;
    StructureQueryStructureElement(wanted, &element);
    int32 index = -1;
    bool found = false;
    StructureQueryElementIndex(root, element, &index, &found);
    return found ? index : -1;
}

int32 IndexIn(HSTRUCTURE structure, const char *name)
{
    const std::vector<STRUCTURE_ELEMENT *> elements = ElementsOf(structure);
    for (size_t i = 0; i < elements.size(); i++)
        if (NameOf(elements[i]) == name) return static_cast<int32>(i);
    return -1;
}

struct Edit {
    const char *name;
    std::function<RC(HGRAMMAR)> edit;
    // Refused: the engine's reason (as a prefix); null where the edit is carried out.
    const char *refused;
    std::function<RC(HGRAMMAR, std::string *)> reason;
};

RC DeleteIn(HSTRUCTURE structure, const char *name)
{
    return StructureDeleteElementAtIndex(structure, IndexIn(structure, name));
}

std::vector<Edit> Edits()
{
    auto inStructure = [](const char *structure, const char *name) {
        return [=](HGRAMMAR g) { return DeleteIn(Structure(g, structure), name); };
    };
    auto inNested = [](const char *structure, const char *name) {
        return [=](HGRAMMAR g) { return DeleteIn(Nested(g, structure, "N"), name); };
    };
    auto whyStructure = [](const char *structure, const char *name) {
        return [=](HGRAMMAR g, std::string *why) {
            return StructureQueryDeleteRefusal(Structure(g, structure), IndexIn(Structure(g, structure), name), why);
        };
    };
    auto whyNested = [](const char *structure, const char *name) {
        return [=](HGRAMMAR g, std::string *why) {
            HSTRUCTURE nested = Nested(g, structure, "N");
            return StructureQueryDeleteRefusal(nested, IndexIn(nested, name), why);
        };
    };
    auto deleteNode = [](const char *structure) {
        return [=](HGRAMMAR g) { return GrammarDeleteNodeAtIndex(g, IndexOf(g, structure)); };
    };
    auto whyNode = [](const char *structure) {
        return [=](HGRAMMAR g, std::string *why) {
            HSTRUCTURE root = nullptr;
            GrammarQueryRootNode(g, &root);
            return StructureQueryDeleteRefusal(root, IndexOf(g, structure), why);
        };
    };
    return {
        // An inherited element of a nested structure (a save would bring it back).
        {"E.N.n2", inNested("E", "n2"), "The element 'E.N.n2' can't be deleted: it comes from 'D.N.n2'.",
         whyNested("E", "n2")},
        {"D.a (a copy)", inStructure("D", "a"), "The element 'D.a' can't be deleted: it comes from 'B.a'.",
         whyStructure("D", "a")},
        {"E.N (inherited nested)", inStructure("E", "N"), "The structure 'E.N' can't be deleted: it comes from 'D.N'.",
         whyStructure("E", "N")},
        // A base's nested structure that derived structures inherit.
        {"B.N", inStructure("B", "N"), "The structure 'B.N' can't be deleted: it is used by 'D.N' (derived)",
         whyStructure("B", "N")},
        {"structure B", deleteNode("B"), "The structure 'B' can't be deleted: it is used by 'D' (extends)",
         whyNode("B")},
        {"structure D", deleteNode("D"), "The structure 'D' can't be deleted: it is used by 'E' (extends)",
         whyNode("D")},
        {"structure E (the start)", deleteNode("E"), "The start structure can't be deleted.", whyNode("E")},
        // Carried out: an own element, a base element with its copies and an override.
        {"D.d", inStructure("D", "d"), nullptr, whyStructure("D", "d")},
        {"E.e", inStructure("E", "e"), nullptr, whyStructure("E", "e")},
        {"B.a", inStructure("B", "a"), nullptr, whyStructure("B", "a")},
        {"B.b (D overrides it)", inStructure("B", "b"), nullptr, whyStructure("B", "b")},
        // An override is inherited again; E's copy of it follows.
        {"D.b (an override)", inStructure("D", "b"), nullptr, whyStructure("D", "b")},
        {"B.N.n1", inNested("B", "n1"), nullptr, whyNested("B", "n1")},
        // An override made and deleted again: the grammar is the one read.
        {"E.b made an override, then deleted", [](HGRAMMAR g) {
             HSTRUCTURE e = Structure(g, "E");
             RC rc = StructureElementSetLength(ElementIn(e, "b"), 3, nullptr, LENGTH_UNIT_BYTES);
             return rc == RC_SUCCESS ? DeleteIn(e, "b") : rc;
         }, nullptr, nullptr},
    };
}

// Base changes, carried out whole: with the fill, the old base's plain
// copies go; without it, every element stays with the settings in effect.
std::vector<Edit> BaseChanges()
{
    auto base = [](const char *structure, const char *parent, bool fill) {
        return [=](HGRAMMAR g) {
            return StructureSetParent(Structure(g, structure), parent ? Structure(g, parent) : nullptr, fill);
        };
    };
    auto nestedBase = [](const char *structure, bool fill) {
        return [=](HGRAMMAR g) { return StructureSetParent(Nested(g, structure, "N"), nullptr, fill); };
    };
    return {
        {"D leaves B, elements kept", base("D", nullptr, false), nullptr, nullptr},
        {"D leaves B, copies go", base("D", nullptr, true), nullptr, nullptr},
        {"E leaves D, elements kept", base("E", nullptr, false), nullptr, nullptr},
        {"E takes B, elements kept", base("E", "B", false), nullptr, nullptr},
        {"E takes B, copies go", base("E", "B", true), nullptr, nullptr},
        // The file gives D's N B's N as base again.
        {"D's N leaves B's N", nestedBase("D", false),
         "The structure 'D.N' can't be without a base: in a derived structure it extends 'B.N'",
         [](HGRAMMAR g, std::string *why) { return StructureQueryParentRefusal(Nested(g, "D", "N"), nullptr, why); }},
        {"D's N leaves B's N, copies go", nestedBase("D", true),
         "The structure 'D.N' can't be without a base: in a derived structure it extends 'B.N'",
         [](HGRAMMAR g, std::string *why) { return StructureQueryParentRefusal(Nested(g, "D", "N"), nullptr, why); }},
        // A base of its own is written with the nested structure.
        {"D's N takes B, elements kept", [](HGRAMMAR g) {
             return StructureSetParent(Nested(g, "D", "N"), Structure(g, "B"), false); }, nullptr, nullptr},
        {"D's N takes B, copies go", [](HGRAMMAR g) {
             return StructureSetParent(Nested(g, "D", "N"), Structure(g, "B"), true); }, nullptr, nullptr},
    };
}

RC Rename(HSTRUCTURE structure, const char *name)
{
    HSTRING text = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
    RC rc = StructureSetName(structure, text);
    StringDestroy(text);
    return rc;
}

RC RenameElement(HSTRUCTURE structure, const char *element, const char *name)
{
    STRUCTURE_ELEMENT *found = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureQueryElementByIndex(structure, IndexIn(structure, element), &found));
    HSTRING text = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
    RC rc = StructureElementSetName(found, text);
    StringDestroy(text);
    return rc;
}

std::vector<Edit> Renames()
{
    auto nested = [](const char *structure, const char *name) {
        return [=](HGRAMMAR g) { return Rename(Nested(g, structure, "N"), name); };
    };
    auto top = [](const char *structure, const char *name) {
        return [=](HGRAMMAR g) { return Rename(Structure(g, structure), name); };
    };
    auto element = [](const char *structure, const char *old, const char *name) {
        return [=](HGRAMMAR g) { return RenameElement(Structure(g, structure), old, name); };
    };
    auto whyNested = [](const char *structure, const char *name) {
        return [=](HGRAMMAR g, std::string *why) {
            HSTRING text = nullptr;
            EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
            RC rc = StructureQueryRenameRefusal(Nested(g, structure, "N"), text, why);
            StringDestroy(text);
            return rc;
        };
    };
    auto whyTop = [](const char *structure, const char *name) {
        return [=](HGRAMMAR g, std::string *why) {
            HSTRING text = nullptr;
            EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
            RC rc = StructureQueryRenameRefusal(Structure(g, structure), text, why);
            StringDestroy(text);
            return rc;
        };
    };
    auto whyElement = [](const char *structure, const char *old, const char *name) {
        return [=](HGRAMMAR g, std::string *why) {
            HSTRUCTURE holder = Structure(g, structure);
            STRUCTURE_ELEMENT *found = nullptr;
            EXPECT_EQ(RC_SUCCESS, StructureQueryElementByIndex(holder, IndexIn(holder, old), &found));
            HSTRING text = nullptr;
            EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
            RC rc = StructureElementQueryRenameRefusal(found, text, why);
            StringDestroy(text);
            return rc;
        };
    };
    return {
        // Carried out, the family of a nested structure or element renamed together.
        {"B's N to D", nested("B", "D"), nullptr, whyNested("B", "D")},
        {"B's N to E", nested("B", "E"), nullptr, whyNested("B", "E")},
        {"D's N to z", nested("D", "z"), nullptr, whyNested("D", "z")},
        {"E's N to z", nested("E", "z"), nullptr, whyNested("E", "z")},
        {"D to N", top("D", "N"), nullptr, whyTop("D", "N")},
        {"B to N", top("B", "N"), nullptr, whyTop("B", "N")},
        {"D.a to q", element("D", "a", "q"), nullptr, whyElement("D", "a", "q")},
        {"D.b to q", element("D", "b", "q"), nullptr, whyElement("D", "b", "q")},
        {"E.e to B", element("E", "e", "B"), nullptr, whyElement("E", "e", "B")},
        // Refused: a name a structure of the family, or the grammar, holds.
        {"B's N to a", nested("B", "a"), "The name 'a' is taken: this structure, or a structure that inherits from "
         "it or that it inherits from, holds an element of that name already. The name stays 'N'.",
         whyNested("B", "a")},
        {"D to E", top("D", "E"), "The name 'E' is taken:", whyTop("D", "E")},
        {"B.c to d (D holds d)", element("B", "c", "d"), "The name 'd' is taken:", whyElement("B", "c", "d")},
        {"D.d to N", element("D", "d", "N"), "The name 'N' is taken:", whyElement("D", "d", "N")},
        {"D to nothing", top("D", ""), "A structure of the grammar needs a name.", whyTop("D", "")},
        // The file finds a nested structure by its name; the override shares its base's.
        {"B's N to nothing", nested("B", ""), "A nested structure needs a name: the file finds it by its name.",
         whyNested("B", "")},
        {"D's N to nothing", nested("D", ""), "A nested structure needs a name:", whyNested("D", "")},
    };
}

// Inserts a new number element of one byte, named name, at index of the
// structure (at its end with -1), as the scripts' appendElement and
// insertElementAtIndex do.
RC InsertNew(HSTRUCTURE structure, const char *name, int32 index)
{
    STRUCTURE_ELEMENT *element = nullptr;
    HSTRING text = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
    EXPECT_EQ(RC_SUCCESS, StructureElementCreate(&element, ELEMENT_NUMBER, text, true));
    StringDestroy(text);
    EXPECT_EQ(RC_SUCCESS, StructureElementSetLength(element, 1, nullptr, LENGTH_UNIT_BYTES));
    RC rc = index < 0 ? StructureAppendElement(structure, element, nullptr)
                      : StructureInsertElementAtIndex(structure, element, index);
    StructureElementDestroy(element);
    return rc;
}

// Elements added to a base or to a base's nested structure: the structures
// that inherit it get copies at once, where the file puts them; a name that
// a derived structure holds already gives the new element another one.
std::vector<Edit> Insertions()
{
    auto top = [](const char *structure, const char *name, int32 index) {
        return [=](HGRAMMAR g) { return InsertNew(Structure(g, structure), name, index); };
    };
    auto nested = [](const char *structure, const char *name, int32 index) {
        return [=](HGRAMMAR g) { return InsertNew(Nested(g, structure, "N"), name, index); };
    };
    return {
        {"B appends z", top("B", "z", -1), nullptr, nullptr},
        {"B inserts z first", top("B", "z", 0), nullptr, nullptr},
        {"B inserts z after b (D overrides b)", top("B", "z", 2), nullptr, nullptr},
        {"B appends d (D holds d)", top("B", "d", -1), nullptr, nullptr},
        {"B inserts e first (E holds e)", top("B", "e", 0), nullptr, nullptr},
        {"B appends a (B holds a)", top("B", "a", -1), nullptr, nullptr},
        {"D appends z", top("D", "z", -1), nullptr, nullptr},
        {"D inserts z after b", top("D", "z", 2), nullptr, nullptr},
        {"B.N appends z", nested("B", "z", -1), nullptr, nullptr},
        {"B.N inserts z first", nested("B", "z", 0), nullptr, nullptr},
        {"B.N appends n1 (B.N holds n1)", nested("B", "n1", -1), nullptr, nullptr},
        {"D.N inserts z after n1", nested("D", "z", 1), nullptr, nullptr},
    };
}

// A structure of the grammar's with no list: in none of its structures.
HSTRUCTURE Outside(HGRAMMAR grammar)
{
    HSTRUCTURE structure = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureCreate(&structure, grammar, "Structure outside the lists", nullptr));
    EXPECT_EQ(RC_SUCCESS, Rename(structure, "New"));
    return structure;
}

// Calls link with a structure outside the grammar's lists, which goes again after.
RC WithOutside(HGRAMMAR grammar, const std::function<RC(HSTRUCTURE)> &link)
{
    HSTRUCTURE outside = Outside(grammar);
    RC rc = link(outside);
    EXPECT_EQ(RC_SUCCESS, StructureDestroy(outside, nullptr));
    return rc;
}

// Links between structures: the list holding a structure gives its enclosing
// structure, and the file holds as building block or base only a structure
// it holds.
std::vector<Edit> Links()
{
    using Pick = std::function<HSTRUCTURE(HGRAMMAR)>;
    auto top = [](const char *name) -> Pick { return [=](HGRAMMAR g) { return Structure(g, name); }; };
    auto nested = [](const char *name) -> Pick { return [=](HGRAMMAR g) { return Nested(g, name, "N"); }; };
    const Pick none = [](HGRAMMAR) -> HSTRUCTURE { return nullptr; };
    auto enclose = [](Pick structure, Pick enclosing) {
        return [=](HGRAMMAR g) { return StructureSetEnclosingStructure(structure(g), enclosing(g)); };
    };
    auto whyEnclose = [](Pick structure, Pick enclosing) {
        return [=](HGRAMMAR g, std::string *why) {
            return StructureQueryEnclosingRefusal(structure(g), enclosing(g), why);
        };
    };
    auto encloseOutside = [](Pick structure) {
        return [=](HGRAMMAR g) {
            return WithOutside(g, [&](HSTRUCTURE outside) { return StructureSetEnclosingStructure(structure(g), outside); });
        };
    };
    auto block = [](Pick structure, Pick blockOf) {
        return [=](HGRAMMAR g) { return StructureChangeBuildingBlock(structure(g), blockOf(g)); };
    };
    auto whyBlock = [](Pick structure, Pick blockOf) {
        return [=](HGRAMMAR g, std::string *why) {
            return StructureQueryBuildingBlockRefusal(structure(g), blockOf(g), why);
        };
    };
    auto blockOutside = [](Pick structure) {
        return [=](HGRAMMAR g) {
            return WithOutside(g, [&](HSTRUCTURE outside) { return StructureChangeBuildingBlock(structure(g), outside); });
        };
    };
    auto whyBlockOutside = [](Pick structure) {
        return [=](HGRAMMAR g, std::string *why) {
            return WithOutside(g, [&](HSTRUCTURE outside) {
                return StructureQueryBuildingBlockRefusal(structure(g), outside, why);
            });
        };
    };
    auto baseOutside = [](Pick structure) {
        return [=](HGRAMMAR g) {
            return WithOutside(g, [&](HSTRUCTURE outside) { return StructureChangeParent(structure(g), outside, true); });
        };
    };
    auto whyBaseOutside = [](Pick structure) {
        return [=](HGRAMMAR g, std::string *why) {
            return WithOutside(g, [&](HSTRUCTURE outside) {
                return StructureQueryParentChangeRefusal(structure(g), outside, why);
            });
        };
    };
    const char *outOfE = "The structure 'E.N' can't take another enclosing structure: 'E', whose element list "
                         "holds it, encloses it.";
    return {
        // Refused: the file nests a structure where its element stands.
        {"E.N without one", enclose(nested("E"), none), outOfE, whyEnclose(nested("E"), none)},
        {"E.N into D", enclose(nested("E"), top("D")), outOfE, whyEnclose(nested("E"), top("D"))},
        {"E.N into B.N", enclose(nested("E"), nested("B")), outOfE, whyEnclose(nested("E"), nested("B"))},
        {"E.N into a structure outside the lists", encloseOutside(nested("E")), outOfE,
         [=](HGRAMMAR g, std::string *why) {
             return WithOutside(g, [&](HSTRUCTURE outside) {
                 return StructureQueryEnclosingRefusal(nested("E")(g), outside, why);
             });
         }},
        {"B.N into D", enclose(nested("B"), top("D")),
         "The structure 'B.N' can't take another enclosing structure: 'B',", whyEnclose(nested("B"), top("D"))},
        {"D into B", enclose(top("D"), top("B")),
         "The structure 'D' can't take an enclosing structure: it is a top-level structure of the grammar.",
         whyEnclose(top("D"), top("B"))},
        // A top-level structure has none for the file: nothing changes.
        {"D without one", enclose(top("D"), none), nullptr, whyEnclose(top("D"), none)},
        // The one it has: nothing changes.
        {"E.N into E", enclose(nested("E"), top("E")), nullptr, whyEnclose(nested("E"), top("E"))},
        // Refused: a reading of the save would make the block a structure of the grammar.
        {"D of a structure outside the lists", blockOutside(top("D")),
         "The structure 'New' can't be the building block of 'D': it is not in the grammar's structures",
         whyBlockOutside(top("D"))},
        {"E.N of a structure outside the lists", blockOutside(nested("E")),
         "The structure 'New' can't be the building block of 'E.N':", whyBlockOutside(nested("E"))},
        // Carried out: a top-level or nested structure of the grammar.
        {"D of B", block(top("D"), top("B")), nullptr, whyBlock(top("D"), top("B"))},
        {"E of D.N", block(top("E"), nested("D")), nullptr, whyBlock(top("E"), nested("D"))},
        {"B.N of E", block(nested("B"), top("E")), nullptr, whyBlock(nested("B"), top("E"))},
        {"D without a block", block(top("D"), none), nullptr, whyBlock(top("D"), none)},
        // A base as well: the grammar's structures only.
        {"D based on a structure outside the lists", baseOutside(top("D")),
         "The structure 'New' can't be the base of 'D': it is not in the grammar's structures",
         whyBaseOutside(top("D"))},
        {"B.N based on a structure outside the lists", baseOutside(nested("B")),
         "The structure 'New' can't be the base of 'B.N':", whyBaseOutside(nested("B"))},
        // The fill would give the structure a copy of itself.
        {"E.N based on E, which holds it", [](HGRAMMAR g) {
             return StructureChangeParent(Nested(g, "E", "N"), Structure(g, "E"), false); },
         "The structure 'E.N' can't extend 'E', which holds it: it would take a copy of itself.",
         [](HGRAMMAR g, std::string *why) {
             return StructureQueryParentChangeRefusal(Nested(g, "E", "N"), Structure(g, "E"), why);
         }},
        {"B.N based on B, which holds it", [](HGRAMMAR g) {
             return StructureChangeParent(Nested(g, "B", "N"), Structure(g, "B"), true); },
         "The structure 'B.N' can't extend 'B', which holds it:",
         [](HGRAMMAR g, std::string *why) {
             return StructureQueryParentChangeRefusal(Nested(g, "B", "N"), Structure(g, "B"), why);
         }},
        {"E based on B", [](HGRAMMAR g) { return StructureChangeParent(Structure(g, "E"), Structure(g, "B"), true); },
         nullptr, [](HGRAMMAR g, std::string *why) {
             return StructureQueryParentChangeRefusal(Structure(g, "E"), Structure(g, "B"), why);
         }},
    };
}

class GrammarEdits : public ::testing::TestWithParam<bool> {
protected:
    // Memory, the save and the save read back agree (layout and mapping), a
    // second save writes the same bytes, and reading logs nothing.
    static void ExpectReadsBackAsDone(Model &model, const std::string &before)
    {
        const std::string edited = Describe(model.grammar);
        EXPECT_NE(before, edited);
        const std::string first = model.Write();
        Model again(first);
        ASSERT_EQ(RC_SUCCESS, again.read);
        EXPECT_EQ(std::vector<std::string>(), again.recorder.Texts());
        EXPECT_EQ(edited, Describe(again.grammar));
        EXPECT_EQ(Mappings(model.grammar), Mappings(again.grammar));
        EXPECT_EQ(first, again.Write());
    }

    // Refused: the engine's reason, the return code, and the grammar as it
    // was; carried out: as a reading of the save shows it. A base change
    // without the fill that leaves a base maps as before.
    void Check(const Edit &edit)
    {
        SCOPED_TRACE(edit.name);
        Model model(IssueGrammar(GetParam()));
        ASSERT_EQ(RC_SUCCESS, model.read);
        const std::string before = Describe(model.grammar), saved = model.Write(), mapped = Mappings(model.grammar);
        std::string why;
        if (edit.reason) {
            ASSERT_EQ(RC_SUCCESS, edit.reason(model.grammar, &why));
        }
        if (edit.refused) {
            EXPECT_EQ(0u, why.rfind(edit.refused, 0)) << why;
            EXPECT_EQ(RC_INVALID_CONTEXT, edit.edit(model.grammar));
            EXPECT_EQ(before, Describe(model.grammar));
            EXPECT_EQ(saved, model.Write());
            return;
        }
        EXPECT_EQ("", why);
        ASSERT_EQ(RC_SUCCESS, edit.edit(model.grammar));
        if (before == Describe(model.grammar)) return;  // nothing to change
        ExpectReadsBackAsDone(model, before);
        const std::string name = edit.name;
        if (name.find("leaves") != std::string::npos && name.find("kept") != std::string::npos) {
            EXPECT_EQ(mapped, Mappings(model.grammar));
        }
    }
};

// Refused: the return code, the reason, and the grammar as it was; carried
// out: as a reading of the save shows it.
TEST_P(GrammarEdits, DeletesTheFileCannotHoldAreRefusedAndTheOthersReadBackAsDone)
{
    for (const Edit &edit : Edits()) Check(edit);
}

// A structure that leaves its base or takes another maps as a reading of its
// save shows it; without the fill it also maps as before where it left.
TEST_P(GrammarEdits, BaseChangesReadBackAsDone)
{
    for (const Edit &edit : BaseChanges()) Check(edit);
}

// Renames the file cannot hold are refused; the others (a nested structure
// named like a top-level one among them) read back as done.
TEST_P(GrammarEdits, RenamesTheFileCannotHoldAreRefusedAndTheOthersReadBackAsDone)
{
    for (const Edit &edit : Renames()) Check(edit);
}

// An element added to a base, or to a base's nested structure, is in every
// structure that inherits it at once, as a reading of the save shows.
TEST_P(GrammarEdits, InsertionsReachTheDerivedStructuresAsTheFileDoes)
{
    for (const Edit &edit : Insertions()) Check(edit);
}

// Enclosing structures and building blocks the file cannot hold are refused;
// the others read back as done.
TEST_P(GrammarEdits, LinksTheFileCannotHoldAreRefusedAndTheOthersReadBackAsDone)
{
    for (const Edit &edit : Links()) Check(edit);
}

INSTANTIATE_TEST_SUITE_P(BothFileOrders, GrammarEdits, ::testing::Bool());

}  // namespace

STRUCTURE_ELEMENT *ElementIn(HSTRUCTURE structure, const char *name)
{
    STRUCTURE_ELEMENT *found = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureQueryElementByIndex(structure, IndexIn(structure, name), &found));
    return found;
}

// Setters refuse a number outside their enumeration (as a script may hand
// in): the grammar stays as it was.
TEST(GrammarSetters, ValuesOutsideTheirEnumerationAreRefused)
{
    Model model(IssueGrammar(false));
    ASSERT_EQ(RC_SUCCESS, model.read);
    const std::string saved = model.Write();
    struct Case {
        const char *name;
        std::function<RC(HGRAMMAR)> set;
    };
    auto a = [](HGRAMMAR g) { return ElementIn(Structure(g, "B"), "a"); };
    const std::vector<Case> cases = {
        {"element endianness 7", [&](HGRAMMAR g) { return StructureElementNumberSetEndianess(a(g), (ENDIAN_TYPE)7); }},
        {"element endianness -1", [&](HGRAMMAR g) { return StructureElementNumberSetEndianess(a(g), (ENDIAN_TYPE)-1); }},
        {"element signedness 3", [&](HGRAMMAR g) { return StructureElementNumberSetSigned(a(g), (SIGNED_TYPE)3); }},
        {"element display 7", [&](HGRAMMAR g) { return StructureElementNumberSetDisplay(a(g), (NUMBER_DISPLAY_TYPE)7); }},
        {"element alignment 4",
         [&](HGRAMMAR g) { return StructureElementNumberSetByteAlignment(a(g), (BYTE_ALIGNMENT)4); }},
        {"element length unit 3", [&](HGRAMMAR g) { return StructureElementSetLengthUnit(a(g), (LENGTH_UNIT)3); }},
        {"element endianness unknown",
         [&](HGRAMMAR g) { return StructureElementNumberSetEndianess(a(g), ENDIAN_TYPE_UNKNOWN); }},
        {"structure endianness 7",
         [](HGRAMMAR g) { return StructureSetDefaultEndianness(Structure(g, "B"), (ENDIAN_TYPE)7); }},
        {"structure endianness unknown",
         [](HGRAMMAR g) { return StructureSetDefaultEndianness(Structure(g, "B"), ENDIAN_TYPE_UNKNOWN); }},
        {"structure signedness 3",
         [](HGRAMMAR g) { return StructureSetDefaultSigned(Structure(g, "B"), (SIGNED_TYPE)3); }},
        {"structure order 3", [](HGRAMMAR g) { return StructureSetOrder(Structure(g, "B"), (ORDER_TYPE)3); }},
        {"structure order -1", [](HGRAMMAR g) { return StructureSetOrder(Structure(g, "B"), (ORDER_TYPE)-1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RC_INVALID_PARAMETER, c.set(model.grammar));
        EXPECT_EQ(saved, model.Write());
    }
}

// A fixed value is of the element's kind (a number for a number, bytes for
// binary, text for a string): the file writes it in that kind's form and
// reads it back as that kind's value. Another is refused, the grammar
// unchanged; one of the kind reads back as added.
TEST(GrammarFixedValues, AValueOfAnotherKindIsRefused)
{
    const std::string text =
        "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='S'><structure name='S'>"
        "<binary name='bin' length='2'/><number name='num' type='integer' length='1'/>"
        "<string name='str' type='fixed-length' length='2'/></structure></grammar></rero>";
    Model model(text);
    ASSERT_EQ(RC_SUCCESS, model.read);
    const std::string saved = model.Write();
    HVALUE number = nullptr, bytes = nullptr;
    ASSERT_EQ(RC_SUCCESS, ValueCreate(&number));
    ASSERT_EQ(RC_SUCCESS, ValueSetNumberUnsigned(number, 1));
    ASSERT_EQ(RC_SUCCESS, ValueCreate(&bytes));
    const uint8 data[] = {0x01, 0x02};
    ASSERT_EQ(RC_SUCCESS, ValueSetBinary(bytes, data, 16, 0));
    HSTRUCTURE s = Structure(model.grammar, "S");
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementAddFixedValue(ElementIn(s, "bin"), number));
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementAddFixedValue(ElementIn(s, "str"), number));
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementAddFixedValue(ElementIn(s, "num"), bytes));
    EXPECT_EQ(saved, model.Write());

    EXPECT_EQ(RC_SUCCESS, StructureElementAddFixedValue(ElementIn(s, "bin"), bytes));
    EXPECT_EQ(RC_SUCCESS, StructureElementAddFixedValue(ElementIn(s, "num"), number));
    ValueDestroy(number);
    ValueDestroy(bytes);
    const std::string first = model.Write();
    EXPECT_NE(saved, first);
    Model again(first);
    ASSERT_EQ(RC_SUCCESS, again.read);
    EXPECT_EQ(std::vector<std::string>(), again.recorder.Texts());
    EXPECT_EQ(first, again.Write());
}

// The tags that hold their one fixed value as an attribute read it back as
// a text (a script element) or a signed number (an offset, a grammar
// reference): a value of another kind is refused, a number of another number
// type held as a signed copy, and a default fixed value is of that type.
TEST(GrammarFixedValues, AnAttributesValueIsHeldInTheTypeItReadsBackIn)
{
    const std::string text =
        "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='S'><structure name='S'>"
        "<scriptelement name='se'/><offset name='o' length='1' references='S'/>"
        "<grammarref name='gr' filename='x.grammar'/></structure></grammar></rero>";
    Model model(text);
    ASSERT_EQ(RC_SUCCESS, model.read);
    const std::string saved = model.Write();
    HSTRUCTURE s = Structure(model.grammar, "S");
    HVALUE number = nullptr, words = nullptr;
    ASSERT_EQ(RC_SUCCESS, ValueCreate(&number));
    ASSERT_EQ(RC_SUCCESS, ValueSetNumberUnsigned(number, 3));
    ASSERT_EQ(RC_SUCCESS, ValueCreate(&words));
    HSTRING x = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&x, nullptr, "x"));
    ASSERT_EQ(RC_SUCCESS, ValueSetString(words, x));
    StringDestroy(x);
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementAddFixedValue(ElementIn(s, "se"), number));
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementAddFixedValue(ElementIn(s, "o"), words));
    EXPECT_EQ(saved, model.Write());

    EXPECT_EQ(RC_SUCCESS, StructureElementAddFixedValue(ElementIn(s, "se"), words));
    EXPECT_EQ(RC_SUCCESS, StructureElementAddFixedValue(ElementIn(s, "o"), number));
    HVALUE added = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureElementAddDefaultFixedValue(ElementIn(s, "gr"), &added));
    VALUE_TYPE type = VALUE_NONE;
    ASSERT_EQ(RC_SUCCESS, ValueQueryType(added, &type));
    EXPECT_EQ(VALUE_NUMBER_SIGNED, type);
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueByIndex(ElementIn(s, "o"), 0, &added));
    EXPECT_NE(number, added);
    ASSERT_EQ(RC_SUCCESS, ValueQueryType(added, &type));
    EXPECT_EQ(VALUE_NUMBER_SIGNED, type);
    ValueDestroy(number);
    ValueDestroy(words);
    std::string written, reason;
    EXPECT_EQ(RC_SUCCESS, GrammarWriteChecked(model.grammar, "1.17", false, nullptr, &written, &reason)) << reason;
    EXPECT_EQ(model.Write(), written);
}

// A value has one holder, whose rules it follows: a free value added as a
// fixed value is taken (a script's changes of it take effect), one another
// element or the same element's limit holds is added as a copy, so that an
// edit of one holder (its signedness) changes no other's value; and a value
// kept past its holder is free again, its link gone with the holder.
TEST(GrammarFixedValues, AValueHasOneHolder)
{
    const std::string text =
        "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='S'><structure name='S'>"
        "<number name='a' type='integer' length='1' minval='1'><mask name='m' value='0x3'/></number>"
        "<number name='b' type='integer' length='1'/></structure></grammar></rero>";
    HVALUE free = nullptr, limit = nullptr, kept = nullptr;
    {
        Model model(text);
        ASSERT_EQ(RC_SUCCESS, model.read);
        HSTRUCTURE s = Structure(model.grammar, "S");
        STRUCTURE_ELEMENT *a = ElementIn(s, "a"), *b = ElementIn(s, "b");
        ASSERT_EQ(RC_SUCCESS, StructureElementQueryMinValue(a, &limit));
        ASSERT_EQ(RC_SUCCESS, ValueCreate(&free));
        ASSERT_EQ(RC_SUCCESS, ValueSetNumberUnsigned(free, 7));

        ASSERT_EQ(RC_SUCCESS, StructureElementAddFixedValue(a, free));
        ASSERT_EQ(RC_SUCCESS, StructureElementAddFixedValue(b, free));
        ASSERT_EQ(RC_SUCCESS, StructureElementAddFixedValue(a, limit));
        HVALUE inA = nullptr, inB = nullptr, limitInA = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueByIndex(a, 0, &inA));
        ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueByIndex(b, 0, &inB));
        ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueByIndex(a, 1, &limitInA));
        EXPECT_EQ(free, inA);
        EXPECT_NE(free, inB);
        EXPECT_NE(limit, limitInA);
        void *holder = nullptr;
        VALUE_ROLE role = VALUE_ROLE_NONE;
        ASSERT_EQ(RC_SUCCESS, ValueQueryHolder(inB, &holder, &role));
        EXPECT_EQ(b, holder);
        EXPECT_EQ(VALUE_ROLE_FIXED, role);
        ASSERT_EQ(RC_SUCCESS, ValueQueryHolder(limit, &holder, &role));
        EXPECT_EQ(a, holder);
        EXPECT_EQ(VALUE_ROLE_MINIMUM, role);

        // The taken value follows a's rules; b's copy stays as it was.
        VALUE_EDIT edit = {};
        edit.type = VALUE_NUMBER_UNSIGNED;
        edit.numberUnsigned = 8;
        EXPECT_EQ(RC_SUCCESS, ValueEdit(free, &edit));
        edit.type = VALUE_NUMBER_FLOAT;
        EXPECT_EQ(RC_INVALID_CONTEXT, ValueEdit(free, &edit));
        uint64 number = 0;
        EXPECT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(inA, &number));
        EXPECT_EQ(8u, number);
        EXPECT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(inB, &number));
        EXPECT_EQ(7u, number);

        // b made signed settles its own copy only.
        ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetSigned(b, SIGNED_TYPE_SIGNED));
        VALUE_TYPE type = VALUE_NONE;
        EXPECT_EQ(RC_SUCCESS, ValueQueryType(inA, &type));
        EXPECT_EQ(VALUE_NUMBER_UNSIGNED, type);
        EXPECT_EQ(RC_SUCCESS, ValueQueryType(inB, &type));
        EXPECT_EQ(VALUE_NUMBER_SIGNED, type);

        // A mask's fixed value another holder has is copied too.
        HMASK mask = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryMaskByIndex(a, 0, &mask));
        ASSERT_EQ(RC_SUCCESS, ValueCreateReference(&kept, limit));
        ASSERT_EQ(RC_SUCCESS, MaskAddFixedValue(mask, kept));  // takes the reference
        HVALUE inMask = nullptr;
        ASSERT_EQ(RC_SUCCESS, MaskQueryFixedValueByIndex(mask, 0, &inMask));
        EXPECT_NE(limit, inMask);
        ASSERT_EQ(RC_SUCCESS, ValueQueryHolder(inMask, &holder, &role));
        EXPECT_EQ(mask, holder);
        EXPECT_EQ(VALUE_ROLE_MASK_FIXED, role);

        std::string written, reason;
        EXPECT_EQ(RC_SUCCESS, GrammarWriteChecked(model.grammar, "1.17", false, nullptr, &written, &reason)) << reason;
        ASSERT_EQ(RC_SUCCESS, ValueCreateReference(&kept, limit));
    }
    // The grammar is gone; the values kept are free and take any edit.
    for (HVALUE value : {free, kept}) {
        void *holder = nullptr;
        VALUE_ROLE role = VALUE_ROLE_MINIMUM;
        EXPECT_EQ(RC_SUCCESS, ValueQueryHolder(value, &holder, &role));
        EXPECT_EQ(nullptr, holder);
        EXPECT_EQ(VALUE_ROLE_NONE, role);
        VALUE_EDIT edit = {};
        edit.type = VALUE_NUMBER_FLOAT;
        edit.numberFloat = 0.5;
        EXPECT_EQ(RC_SUCCESS, ValueEdit(value, &edit));
        ValueDestroy(value);
    }
}

// A nested structure's element describes its structure: the description set
// on the element is the one the file keeps, in a base and in structures
// that inherit the nested one.
TEST(GrammarDescriptions, ANestedStructuresElementDescribesItsStructure)
{
    for (const char *holder : {"B", "D", "E"}) {
        SCOPED_TRACE(holder);
        Model model(IssueGrammar(false));
        ASSERT_EQ(RC_SUCCESS, model.read);
        STRUCTURE_ELEMENT *element = ElementIn(Structure(model.grammar, holder), "N");
        HSTRING text = nullptr;
        ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, "the header"));
        ASSERT_EQ(RC_SUCCESS, StructureElementSetDescription(element, text));
        StringDestroy(text);
        HSTRING shown = nullptr, structureShown = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureElementQueryDescription(element, &shown));
        ASSERT_TRUE(shown);
        EXPECT_STREQ("the header", StringGetUTF8String(shown));
        ASSERT_EQ(RC_SUCCESS, StructureQueryDescription(Nested(model.grammar, holder, "N"), &structureShown));
        EXPECT_EQ(shown, structureShown);

        const std::string first = model.Write();
        Model again(first);
        ASSERT_EQ(RC_SUCCESS, again.read);
        EXPECT_EQ(std::vector<std::string>(), again.recorder.Texts());
        HSTRING read = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureElementQueryDescription(ElementIn(Structure(again.grammar, holder), "N"), &read));
        ASSERT_TRUE(read);
        EXPECT_STREQ("the header", StringGetUTF8String(read));
        EXPECT_EQ(first, again.Write());
    }
}

// The file names a number element as a structure's repeat count: another
// kind is refused, the grammar unchanged; a number reads back as set.
TEST(GrammarRepeatCount, OnlyANumberElementCounts)
{
    Model model(IssueGrammar(false));
    ASSERT_EQ(RC_SUCCESS, model.read);
    const std::string saved = model.Write();
    HSTRUCTURE b = Structure(model.grammar, "B");
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureSetRepeatCountElement(b, ElementIn(b, "N")));
    EXPECT_EQ(saved, model.Write());

    HSTRUCTURE n = Nested(model.grammar, "B", "N");
    ASSERT_EQ(RC_SUCCESS, StructureSetRepeatCountElement(n, ElementIn(b, "a")));
    const std::string first = model.Write();
    EXPECT_NE(saved, first);
    Model again(first);
    ASSERT_EQ(RC_SUCCESS, again.read);
    EXPECT_EQ(std::vector<std::string>(), again.recorder.Texts());
    STRUCTURE_ELEMENT *count = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureQueryRepeatCountElement(Nested(again.grammar, "B", "N"), &count));
    ASSERT_TRUE(count);
    EXPECT_EQ("a", NameOf(count));
    EXPECT_EQ(first, again.Write());
}


// A colour component is kept as the byte the file writes for it, the
// component times 255 cut to an integer, over 255: what is set on a structure
// or an element, stroke or fill, is what the save reads back as, and the
// file holds that byte (0.5 is 7F).
TEST(GrammarColours, WhatIsSetIsTheColourTheSaveGivesBack)
{
    const char *const file =
        "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='C' start='Y'>"
        "<structure name='Y'><number name='y1' type='integer' length='1'/></structure></grammar></rero>";
    const struct {
        float set;
        int byte;
    } components[] = {{0.5f, 0x7F}, {0.3f, 76}, {0.999f, 254}, {1.0f / 3, 85}, {0.2f, 51}, {0, 0}, {1, 255}};
    using Query = std::function<const RGBCOLOR *(HGRAMMAR)>;
    auto y = [](HGRAMMAR g) { return Structure(g, "Y"); };
    auto y1 = [=](HGRAMMAR g) { return ElementIn(y(g), "y1"); };
    const struct {
        const char *name;
        std::function<RC(HGRAMMAR, const RGBCOLOR *)> set;
        Query query;
        const char *attribute;
    } settings[] = {
        {"structure fill", [=](HGRAMMAR g, const RGBCOLOR *c) { return StructureSetFillColor(y(g), c); },
         [=](HGRAMMAR g) {
             const RGBCOLOR *c = nullptr;
             EXPECT_EQ(RC_SUCCESS, StructureQueryFillColor(y(g), &c));
             return c;
         },
         "fillcolor"},
        {"structure stroke", [=](HGRAMMAR g, const RGBCOLOR *c) { return StructureSetStrokeColor(y(g), c); },
         [=](HGRAMMAR g) {
             const RGBCOLOR *c = nullptr;
             EXPECT_EQ(RC_SUCCESS, StructureQueryStrokeColor(y(g), &c));
             return c;
         },
         "strokecolor"},
        {"element fill", [=](HGRAMMAR g, const RGBCOLOR *c) { return StructureElementSetFillColor(y1(g), c); },
         [=](HGRAMMAR g) {
             const RGBCOLOR *c = nullptr;
             EXPECT_EQ(RC_SUCCESS, StructureElementQueryFillColor(y1(g), &c));
             return c;
         },
         "fillcolor"},
        {"element stroke", [=](HGRAMMAR g, const RGBCOLOR *c) { return StructureElementSetStrokeColor(y1(g), c); },
         [=](HGRAMMAR g) {
             const RGBCOLOR *c = nullptr;
             EXPECT_EQ(RC_SUCCESS, StructureElementQueryStrokeColor(y1(g), &c));
             return c;
         },
         "strokecolor"},
    };
    for (const auto &setting : settings) {
        for (const auto &component : components) {
            SCOPED_TRACE(std::string(setting.name) + " " + std::to_string(component.set));
            Model model(file);
            ASSERT_EQ(RC_SUCCESS, model.read);
            // The component in red, the others at the ends of the range, so
            // that neither default leaves the colour out of the file.
            const RGBCOLOR color = {component.set, 0.0f, 1.0f};
            ASSERT_EQ(RC_SUCCESS, setting.set(model.grammar, &color));
            const RGBCOLOR *held = setting.query(model.grammar);
            ASSERT_NE(nullptr, held);
            EXPECT_EQ((float)component.byte / 255.0f, held->red);
            const std::string saved = model.Write();
            char written[32];
            snprintf(written, sizeof written, "%s=\"%02X00FF\"", setting.attribute, component.byte);
            EXPECT_NE(std::string::npos, saved.find(written)) << saved;
            Model again(saved);
            ASSERT_EQ(RC_SUCCESS, again.read);
            const RGBCOLOR *read = setting.query(again.grammar);
            ASSERT_NE(nullptr, read);
            EXPECT_EQ(0, RGBColorCompare(*held, *read));
            // Set again as it reads back: nothing to change.
            EXPECT_EQ(saved, model.Write());
            ASSERT_EQ(RC_SUCCESS, setting.set(model.grammar, read));
            EXPECT_EQ(saved, model.Write());
        }
    }
}

// Settings whose plain form the file keeps otherwise: what is set is what the
// save reads back as (the setting in effect and the mapping), and a second
// save writes the same bytes.
TEST(GrammarSettings, WhatIsSetIsWhatTheSaveReadsBack)
{
    const std::string text =
        "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='D'>"
        "<structure name='B'><number name='f' type='float' length='4'/><string name='s' type='fixed-length' "
        "length='2'/><structure name='N'><number name='n' length='1'/></structure></structure>"
        "<structure name='D' extends='B'><number name='f' length='4'/></structure></grammar></rero>";
    auto element = [](HGRAMMAR g, const char *structure, const char *name) {
        return ElementIn(Structure(g, structure), name);
    };
    auto length = [](STRUCTURE_ELEMENT *e) {
        int64 number = 0;
        HSTRING expression = nullptr;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        StructureElementQueryLength(e, &number, &expression, &unit);
        return std::to_string(number) + (expression ? StringGetUTF8String(expression) : "") +
               (unit == LENGTH_UNIT_BITS ? " bits" : " bytes");
    };
    struct Case {
        const char *name;
        std::function<RC(HGRAMMAR)> edit;
        std::function<std::string(HGRAMMAR)> shown;
        const char *expected;
    };
    const std::vector<Case> cases = {
        // An own type that names none maps as an integer, not as the base's float.
        {"no type over a float",
         [&](HGRAMMAR g) { return StructureElementNumberSetType(element(g, "D", "f"), NUMBER_TYPE_NOT_SET); },
         [&](HGRAMMAR g) {
             NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
             StructureElementNumberQueryType(element(g, "D", "f"), &type);
             return std::to_string(type == NUMBER_FLOAT);
         },
         "0"},
        // A number is 1 to 8 bytes, whichever setter is called; none is the
        // smallest width of its type in effect (a float inherited here).
        {"a number of 12 bytes",
         [&](HGRAMMAR g) { return StructureElementSetLength(element(g, "B", "f"), 12, nullptr, LENGTH_UNIT_BYTES); },
         [&](HGRAMMAR g) { return length(element(g, "B", "f")); }, "8 bytes"},
        {"a number of no length",
         [&](HGRAMMAR g) { return StructureElementSetLength(element(g, "D", "f"), 0, nullptr, LENGTH_UNIT_BYTES); },
         [&](HGRAMMAR g) { return length(element(g, "D", "f")); }, "2 bytes"},
        {"a string in bits",
         [&](HGRAMMAR g) { return StructureElementSetLength(element(g, "B", "s"), 16, nullptr, LENGTH_UNIT_BITS); },
         [&](HGRAMMAR g) { return length(element(g, "B", "s")); }, "16 bits"},
        {"a structure length of no text",
         [](HGRAMMAR g) {
             HSTRING empty = nullptr;
             StringCreateFromUtf8String(&empty, nullptr, "");
             RC rc = StructureSetLength(Structure(g, "B"), 5, empty, LENGTH_UNIT_BITS);
             StringDestroy(empty);
             return rc;
         },
         [](HGRAMMAR g) {
             int64 number = -1;
             HSTRING expression = nullptr;
             LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
             StructureQueryLength(Structure(g, "B"), &number, &expression, nullptr, &unit);
             return std::to_string(number) + (expression ? StringGetUTF8String(expression) : "") +
                    (unit == LENGTH_UNIT_BITS ? " bits" : " bytes");
         },
         "0 bytes"},
        // A nested structure's element has its structure's length, no length
        // being none (not an unlimited one), through either setter.
        {"a nested structure's element of no length",
         [&](HGRAMMAR g) { return StructureElementSetLength(element(g, "B", "N"), 0, nullptr, LENGTH_UNIT_BYTES); },
         [&](HGRAMMAR g) { return length(element(g, "D", "N")); }, "0 bytes"},
        {"a nested structure's element of 3 bytes",
         [&](HGRAMMAR g) { return StructureElementSetLength(element(g, "B", "N"), 3, nullptr, LENGTH_UNIT_BYTES); },
         [&](HGRAMMAR g) { return length(element(g, "D", "N")); }, "3 bytes"},
        // A nested structure's element is disabled with its structure, which the file keeps.
        {"a nested structure disabled in a derived structure",
         [&](HGRAMMAR g) { return StructureElementSetDisabled(element(g, "D", "N"), true); },
         [&](HGRAMMAR g) {
             bool disabled = false;
             StructureElementQueryDisabled(element(g, "D", "N"), &disabled);
             return std::to_string(disabled);
         },
         "1"},
        // The file requires a grammar's name: none is written empty and reads back as none.
        {"a grammar without a name",
         [](HGRAMMAR g) {
             HSTRING empty = nullptr;
             StringCreateFromUtf8String(&empty, nullptr, "");
             RC rc = GrammarSetName(g, empty);
             StringDestroy(empty);
             return rc;
         },
         [](HGRAMMAR g) {
             HSTRING name = nullptr;
             GrammarQueryName(g, &name);
             return std::string(name ? "named" : "none");
         },
         "none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model model(text);
        ASSERT_EQ(RC_SUCCESS, model.read);
        ASSERT_EQ(RC_SUCCESS, c.edit(model.grammar));
        EXPECT_EQ(c.expected, c.shown(model.grammar));
        const std::string first = model.Write();
        Model again(first);
        ASSERT_EQ(RC_SUCCESS, again.read);
        EXPECT_EQ(std::vector<std::string>(), again.recorder.Texts());
        EXPECT_EQ(c.expected, c.shown(again.grammar));
        EXPECT_EQ(Mappings(model.grammar), Mappings(again.grammar));
        EXPECT_EQ(first, again.Write());
    }
}

// An element of a derived structure that stands for the base element of its
// name without being linked to it (it is of another kind) keeps the name:
// under another, a reading of the file would give the structure both.
TEST(GrammarRenames, AnElementStandingForAnInheritedOneKeepsItsName)
{
    Model model("<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='D'>"
                "<structure name='B'><binary name='a' length='2'/><binary name='c' length='1'/></structure>"
                "<structure name='D' extends='B'><number name='a' length='4'/></structure>"
                "<structure name='E' extends='D'/></grammar></rero>");
    ASSERT_EQ(RC_SUCCESS, model.read);
    const std::string saved = model.Write();
    STRUCTURE_ELEMENT *standing = ElementIn(Structure(model.grammar, "D"), "a");
    HSTRING other = nullptr, same = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&other, nullptr, "q"));
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&same, nullptr, "a"));
    std::string why;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryRenameRefusal(standing, other, &why));
    EXPECT_EQ("'a' stands for an element of another kind in 'B', or one there stands for it: under another name "
              "the file would hold both. The name stays 'a'.",
              why);
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureElementSetName(standing, other));
    // So do E's copy of it, which is renamed with it, and the base element it stands for.
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureElementSetName(ElementIn(Structure(model.grammar, "E"), "a"), other));
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryRenameRefusal(ElementIn(Structure(model.grammar, "B"), "a"), other, &why));
    EXPECT_EQ(0u, why.rfind("'a' stands for an element of another kind in 'D'", 0)) << why;
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureElementSetName(ElementIn(Structure(model.grammar, "B"), "a"), other));
    EXPECT_EQ(saved, model.Write());
    // Its own name again changes nothing, as for a structure.
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryRenameRefusal(standing, same, &why));
    EXPECT_EQ("", why);
    EXPECT_EQ(RC_SUCCESS, StructureElementSetName(standing, same));
    EXPECT_EQ(saved, model.Write());
    // D's own copy of c is renamed with its base element, as before.
    EXPECT_EQ(RC_SUCCESS, StructureElementSetName(ElementIn(Structure(model.grammar, "D"), "c"), other));
    EXPECT_NE(saved, model.Write());
    StringDestroy(other);
    StringDestroy(same);
}

// What a reading of the file would bring back is not deleted: an element
// that stands for a base element of another kind (the base element would
// return in its place), and a structure that holds the start structure.
TEST(GrammarDeletes, WhatAReadingWouldBringBackStays)
{
    Model model("<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='D'>"
                "<structure name='B'><binary name='a' length='2'/><binary name='c' length='1'/></structure>"
                "<structure name='D' extends='B'><number name='a' length='4'/></structure>"
                "<structure name='S'><structure name='M'><binary name='m' length='1'/></structure></structure>"
                "</grammar></rero>");
    ASSERT_EQ(RC_SUCCESS, model.read);
    ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(model.grammar, Nested(model.grammar, "S", "M")));
    const std::string saved = model.Write();
    HSTRUCTURE d = Structure(model.grammar, "D");
    std::string why;
    ASSERT_EQ(RC_SUCCESS, StructureQueryDeleteRefusal(d, IndexIn(d, "a"), &why));
    EXPECT_EQ("The element 'D.a' can't be deleted: it stands for 'B.a', which would come back in its place.", why);
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureDeleteElementAtIndex(d, IndexIn(d, "a")));
    HSTRUCTURE root = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryRootNode(model.grammar, &root));
    ASSERT_EQ(RC_SUCCESS, StructureQueryDeleteRefusal(root, IndexOf(model.grammar, "S"), &why));
    EXPECT_EQ("The structure 'S' can't be deleted: it holds the start structure 'S.M'.", why);
    EXPECT_EQ(RC_INVALID_CONTEXT, GrammarDeleteNodeAtIndex(model.grammar, IndexOf(model.grammar, "S")));
    EXPECT_EQ(saved, model.Write());
    // D's own copy of c goes with B's c, as before.
    ASSERT_EQ(RC_SUCCESS, StructureDeleteElementAtIndex(Structure(model.grammar, "B"), 1));
    EXPECT_EQ(1u, ElementsOf(d).size());
}

namespace {

// Every element's name in list order, with its base element's structure
// and name where it has one: "d-1<B.d-1".
std::vector<std::string> Lineage(HSTRUCTURE structure)
{
    std::vector<std::string> names;
    for (STRUCTURE_ELEMENT *element : ElementsOf(structure)) {
        STRUCTURE_ELEMENT *base = nullptr;
        StructureElementQueryParent(element, &base);
        HSTRUCTURE holder = nullptr;
        if (base) StructureElementQueryHoldingStructure(base, &holder);
        names.push_back(NameOf(element) + (base ? "<" + NameOf(holder) + "." + NameOf(base) : ""));
    }
    return names;
}

}  // namespace

// The copies of a new base element take its name: where a derived structure
// holds that name with an element of its own, the new element is renamed as
// for a name its own structure holds, and the own element stays as it was.
TEST(GrammarInsertions, ANameADerivedStructureHoldsIsNotGivenToTheNewElement)
{
    Model model(IssueGrammar(false));
    ASSERT_EQ(RC_SUCCESS, model.read);
    HSTRUCTURE b = Structure(model.grammar, "B"), d = Structure(model.grammar, "D"), e = Structure(model.grammar, "E");
    ASSERT_EQ(RC_SUCCESS, InsertNew(b, "d", -1));
    ASSERT_EQ(RC_SUCCESS, InsertNew(b, "e", -1));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "N", "d-1", "e-1"}), Lineage(b));
    EXPECT_EQ((std::vector<std::string>{"a<B.a", "b<B.b", "c<B.c", "N<B.N", "d-1<B.d-1", "e-1<B.e-1", "d"}),
              Lineage(d));
    EXPECT_EQ((std::vector<std::string>{"a<D.a", "b<D.b", "c<D.c", "N<D.N", "d-1<D.d-1", "e-1<D.e-1", "d<D.d", "e"}),
              Lineage(e));
}

// An element that leaves a base's list and comes back (as a move in the
// grammar window does) keeps the copies it has: none is made twice.
TEST(GrammarInsertions, AnElementBackInItsBaseKeepsItsCopies)
{
    Model model(IssueGrammar(false));
    ASSERT_EQ(RC_SUCCESS, model.read);
    HSTRUCTURE b = Structure(model.grammar, "B");
    const std::string before = Describe(model.grammar), saved = model.Write();
    STRUCTURE_ELEMENT *c = ElementIn(b, "c");
    ASSERT_EQ(RC_SUCCESS, StructureRemoveElementAtIndex(b, IndexIn(b, "c"), false));
    ASSERT_EQ(RC_SUCCESS, StructureInsertElementAtIndex(b, c, 2));
    StructureElementDestroy(c);  // the reference the removal handed over
    EXPECT_EQ(before, Describe(model.grammar));
    EXPECT_EQ(saved, model.Write());
}

namespace {

// Whether each element must match, every structure and nested structure
// in grammar order: "D.N.n1 no".
std::vector<std::string> MustMatches(HSTRUCTURE structure, const std::string &path)
{
    std::vector<std::string> flags;
    for (STRUCTURE_ELEMENT *element : ElementsOf(structure)) {
        bool must = false;
        EXPECT_EQ(RC_SUCCESS, StructureElementQueryMustMatch(element, &must));
        const std::string name = path + NameOf(element);
        flags.push_back(name + (must ? " yes" : " no"));
        HSTRUCTURE nested = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        StructureElementQueryType(element, &kind);
        if (kind == ELEMENT_STRUCTURE) StructureElementStructureQueryStructure(element, &nested);
        if (nested) {
            std::vector<std::string> inner = MustMatches(nested, name + ".");
            flags.insert(flags.end(), inner.begin(), inner.end());
        }
    }
    return flags;
}

std::vector<std::string> MustMatches(HGRAMMAR grammar)
{
    HSTRUCTURE root = nullptr;
    EXPECT_EQ(RC_SUCCESS, GrammarQueryRootNode(grammar, &root));
    return MustMatches(root, "");
}

}  // namespace

// Must match is a value element's: set on a base element or on a copy it
// reads back as set, in the copies too. A nested structure's element
// matches nothing and the file keeps no flag for it: true is refused and
// changes nothing, false is what it answers already.
TEST(GrammarMustMatch, WhatIsSetReadsBackAndANestedStructureHasNone)
{
    struct Case {
        const char *structure;
        const char *element;
        bool mustMatch;
        RC rc;
    };
    const Case cases[] = {
        {"B", "b", true, RC_SUCCESS},       {"B", "a", true, RC_SUCCESS},
        {"D", "a", true, RC_SUCCESS},       {"D", "b", false, RC_SUCCESS},
        {"B", "N", true, RC_INVALID_CONTEXT}, {"D", "N", true, RC_INVALID_CONTEXT},
        {"B", "N", false, RC_SUCCESS},
    };
    for (bool baseLast : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.structure) + "." + c.element + (c.mustMatch ? " yes" : " no") +
                         (baseLast ? ", base last" : ""));
            Model model(IssueGrammar(baseLast));
            ASSERT_EQ(RC_SUCCESS, model.read);
            // D.b must match through its base: setting it false is an edit.
            ASSERT_EQ(RC_SUCCESS, StructureElementSetMustMatch(ElementIn(Structure(model.grammar, "B"), "b"), true));
            const std::vector<std::string> before = MustMatches(model.grammar);
            const std::string saved = model.Write();
            EXPECT_EQ(c.rc, StructureElementSetMustMatch(ElementIn(Structure(model.grammar, c.structure), c.element),
                                                         c.mustMatch));
            const std::vector<std::string> edited = MustMatches(model.grammar);
            if (c.rc != RC_SUCCESS) {
                EXPECT_EQ(before, edited);
                EXPECT_EQ(saved, model.Write());
                continue;
            }
            bool must = !c.mustMatch;
            EXPECT_EQ(RC_SUCCESS,
                      StructureElementQueryMustMatch(ElementIn(Structure(model.grammar, c.structure), c.element), &must));
            EXPECT_EQ(c.mustMatch, must);
            const std::string first = model.Write();
            Model again(first);
            ASSERT_EQ(RC_SUCCESS, again.read);
            EXPECT_EQ(edited, MustMatches(again.grammar));
            EXPECT_EQ(first, again.Write());
        }
    }
}

namespace {

// X {x1}; B {a, N {n1}}; D extends B {d, N extends X} (D's N stands for B's
// and has a base of its own); E extends D {e}; the start is E.
const char *const overriddenNested =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='OVR' start='E'>"
    "<structure name='X'><number name='x1' type='integer' length='1'/></structure>"
    "<structure name='B'><number name='a' type='integer' length='1'/>"
    "<structure name='N'><number name='n1' type='integer' length='1'/></structure></structure>"
    "<structure name='D' extends='B'><number name='d' type='integer' length='1'/><structure name='N' extends='X'/>"
    "</structure>"
    "<structure name='E' extends='D'><number name='e' type='integer' length='1'/></structure></grammar></rero>";

// Y {y1}; A {a0}; B extends A {a, b}; D extends B {d}; E extends D {e}.
const char *const chainOfFour =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='CH4Y' start='E'>"
    "<structure name='Y'><number name='y1' type='integer' length='1'/></structure>"
    "<structure name='A'><number name='a0' type='integer' length='1'/></structure>"
    "<structure name='B' extends='A'><number name='a' type='integer' length='1'/>"
    "<number name='b' type='integer' length='1'/></structure>"
    "<structure name='D' extends='B'><number name='d' type='integer' length='1'/></structure>"
    "<structure name='E' extends='D'><number name='e' type='integer' length='1'/></structure></grammar></rero>";

// X {x1, r -> A.N}; A {a, N {n1, M {m1}}}; B extends A {b}; D extends B {N
// extends X {M {m1 of length 2}, n8}}; E extends D {e}: D's N stands for A's
// with a base of its own and lists an M that X does not hold.
const char *const overriddenNestedHolder =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='OVM' start='E'>"
    "<structure name='X'><number name='x1' type='integer' length='1'/>"
    "<structref name='r' structure='id:5'/></structure>"
    "<structure name='A'><number name='a' type='integer' length='1'/>"
    "<structure name='N' id='5'><number name='n1' type='integer' length='1'/>"
    "<structure name='M'><string name='m1' type='fixed-length' length='1'/></structure></structure></structure>"
    "<structure name='B' extends='A'><number name='b' type='integer' length='1'/></structure>"
    "<structure name='D' extends='B'><structure name='N' extends='X'>"
    "<structure name='M'><string name='m1' type='fixed-length' length='2'/></structure>"
    "<number name='n8' type='integer' length='1'/></structure></structure>"
    "<structure name='E' extends='D'><number name='e' type='integer' length='1'/></structure></grammar></rero>";

// Y {y1}; X {x1}; A {a, N extends Y {n1}}; B extends A {N extends X {n1 of
// length 4}, b}: B's N stands for A's with a base of its own.
const char *const nestedOverOwnBase =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='NOB' start='B'>"
    "<structure name='Y'><binary name='y1' length='2'/></structure>"
    "<structure name='X'><number name='x1' type='integer' length='1'/></structure>"
    "<structure name='B' extends='A'><structure name='N' extends='X'>"
    "<number name='n1' type='integer' length='4'/></structure>"
    "<number name='b' type='integer' length='4'/></structure>"
    "<structure name='A'><number name='a' type='integer' length='2'/>"
    "<structure name='N' extends='Y'><number name='n1' type='integer' length='2'/></structure></structure>"
    "</grammar></rero>";

// A {a, N extends Y {n1, n2}, b, c}; B extends A {N extends X {n1, M {m1}},
// b, d, f}; Y's offset points at B's N, X's reference at A's N.
const char *const nestedOverOwnBaseLinked =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='Random' start='id:5'>"
    "<structure name='Y' id='5'><binary name='y1' id='7' length='2'/>"
    "<offset name='o' id='22' length='1' references='id:15' referenced-size='id:12'/></structure>"
    "<structure name='X' id='4'><number name='x1' id='6' type='integer' length='1' mustmatch='yes'>"
    "<fixedvalue name='one' value='1'/><fixedvalue name='two' value='2'/></number>"
    "<structref name='r' id='21' structure='id:11'/></structure>"
    "<structure name='B' id='3' extends='id:2'>"
    "<structure name='N' id='15' extends='id:4'><number name='n1' id='16' type='integer' length='4'></number>"
    "<structure name='M' id='17'><string name='m1' id='18' type='fixed-length' length='2'/></structure>"
    "</structure><number name='b' id='14' type='integer' length='4'></number>"
    "<string name='d' id='19' type='fixed-length' length='1'/><number name='f' id='20' type='integer' length='1'>"
    "</number></structure>"
    "<structure name='A' id='2'><number name='a' id='8' type='integer' length='2'></number>"
    "<structure name='N' id='11' extends='id:5'><number name='n1' id='12' type='integer' length='2'></number>"
    "<string name='n2' id='13' type='fixed-length' length='2'/></structure>"
    "<number name='b' id='9' type='integer' length='2' mustmatch='yes'><fixedvalue name='one' value='1'/>"
    "<fixedvalue name='two' value='2'/></number><string name='c' id='10' type='fixed-length' length='2'/>"
    "</structure></grammar></rero>";



// P {p1}; Q {q1}; X {x1, r referring to P, o referring to Q, sized by Q.q1}.
const char *const linkGrammar =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='LNK' start='X'>"
    "<structure name='P' id='1'><number name='p1' id='2' type='integer' length='1'/></structure>"
    "<structure name='Q' id='3'><number name='q1' id='4' type='integer' length='1'/></structure>"
    "<structure name='X' id='5'><number name='x1' id='6' type='integer' length='1'/>"
    "<structref name='r' id='7' structure='id:1'/>"
    "<offset name='o' id='8' length='1' references='id:3' referenced-size='id:4'/></structure></grammar></rero>";

// Y {y1, s, nested N {n1}}; A {a0}; B extends A {a, b}; D extends B {d};
// E extends D {e}; X {x1}; the start is E.
const char *const chainGrammar =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='CH4' start='E'>"
    "<structure name='Y'><number name='y1' type='integer' length='1'/><string name='s' type='zero-terminated'/>"
    "<structure name='N'><number name='n1' type='integer' length='1'/></structure></structure>"
    "<structure name='A'><number name='a0' type='integer' length='1'/></structure>"
    "<structure name='B' extends='A'><number name='a' type='integer' length='1'/>"
    "<number name='b' type='integer' length='1'/></structure>"
    "<structure name='D' extends='B'><number name='d' type='integer' length='1'/></structure>"
    "<structure name='E' extends='D'><number name='e' type='integer' length='1'/></structure>"
    "<structure name='X'><number name='x1' type='integer' length='1'/></structure></grammar></rero>";

// X {x1}; B {a, N {n1}}; D extends B {a of length 2, d, N {n2}} (D's a and
// N override B's); E extends D {e}; the start is E.
const char *const overrideGrammar =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='OVR' start='E'>"
    "<structure name='X'><number name='x1' type='integer' length='1'/></structure>"
    "<structure name='B'><number name='a' type='integer' length='1'/>"
    "<structure name='N'><number name='n1' type='integer' length='1'/></structure></structure>"
    "<structure name='D' extends='B'><number name='a' type='integer' length='2'/>"
    "<number name='d' type='integer' length='1'/>"
    "<structure name='N'><number name='n2' type='integer' length='1'/></structure></structure>"
    "<structure name='E' extends='D'><number name='e' type='integer' length='1'/></structure></grammar></rero>";

// Y {y1}; D extends B; B extends A {N extends Y {n8}}; A {N {M {m1}}}: B's
// N stands for A's with a base of its own, the bases last in the file.
const char *const standInBeforeItsBase =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='SIB' start='B'>"
    "<structure name='Y'><number name='y1' type='integer' length='1'/></structure>"
    "<structure name='D' extends='B'/>"
    "<structure name='B' extends='A'><structure name='N' extends='Y'><number name='n8' type='integer' length='2'/>"
    "</structure></structure>"
    "<structure name='A'><structure name='N'><structure name='M'><number name='m1' type='integer' length='2'/>"
    "</structure></structure></structure></grammar></rero>";

// Y {y1}; B extends A {N extends Y {M {m1}}}; A {N {n1}}: B's N stands for
// A's with a base of its own and holds an M; the base last in the file.
const char *const standInHoldingBeforeItsBase =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='SIH' start='B'>"
    "<structure name='Y'><number name='y1' type='integer' length='1'/></structure>"
    "<structure name='B' extends='A'><structure name='N' extends='Y'><structure name='M'>"
    "<number name='m1' type='integer' length='2'/></structure></structure></structure>"
    "<structure name='A'><structure name='N'><number name='n1' type='integer' length='2'/></structure></structure>"
    "</grammar></rero>";

// A {a, b, N {n1}}; B extends A {b, c}; D extends B {d}; X {x1}; the start is X.
const char *const nestedCopies =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='NC' start='X'>"
    "<structure name='A'><number name='a' type='integer' length='1'/><number name='b' type='integer' length='1'/>"
    "<structure name='N'><number name='n1' type='integer' length='1'/></structure></structure>"
    "<structure name='B' extends='A'><number name='b' type='integer' length='2'/>"
    "<number name='c' type='integer' length='1'/></structure>"
    "<structure name='D' extends='B'><number name='d' type='integer' length='1'/></structure>"
    "<structure name='X'><number name='x1' type='integer' length='1'/></structure></grammar></rero>";

HSTRING Text(const char *text)
{
    HSTRING string = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&string, nullptr, text));
    return string;
}

// A nested structure's element as a script makes it: a structure of no
// grammar, named name (none: unnamed), held by the element only.
STRUCTURE_ELEMENT *NewNestedElement(const char *name)
{
    HSTRUCTURE structure = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureCreate(&structure, nullptr, "Test", nullptr));
    if (name) {
        HSTRING text = Text(name);
        EXPECT_EQ(RC_SUCCESS, StructureSetName(structure, text));
        StringDestroy(text);
    }
    STRUCTURE_ELEMENT *element = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureElementCreateForStructure(&element, structure));
    EXPECT_EQ(RC_SUCCESS, StructureDestroy(structure, nullptr));
    return element;
}

// Appends a new element to the structure as an edit does, or asks why not;
// the element goes with the caller's reference.
RC AppendNew(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, std::string *why)
{
    RC rc = why ? StructureQueryInsertionRefusal(structure, element, why)
                : StructureChangeAppendElement(structure, element, nullptr);
    EXPECT_EQ(RC_SUCCESS, StructureElementDestroy(element));
    return rc;
}

// With defaults false, as a script's Element(kind, name, False) makes it.
STRUCTURE_ELEMENT *NewElement(STRUCTURE_ELEMENT_TYPE kind, const char *name, bool defaults = true)
{
    HSTRING text = Text(name);
    STRUCTURE_ELEMENT *element = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureElementCreate(&element, kind, text, defaults));
    StringDestroy(text);
    return element;
}

// A structure of the grammar made as a script makes it, named or not,
// with one element.
HSTRUCTURE NewStructure(HGRAMMAR grammar, const char *name)
{
    HSTRUCTURE structure = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureCreate(&structure, grammar, "Test", nullptr));
    if (name) {
        EXPECT_EQ(RC_SUCCESS, Rename(structure, name));
    }
    STRUCTURE_ELEMENT *element = NewElement(ELEMENT_NUMBER, "q");
    EXPECT_EQ(RC_SUCCESS, StructureChangeAppendElement(structure, element, nullptr));
    EXPECT_EQ(RC_SUCCESS, StructureElementDestroy(element));
    return structure;
}

RC SetLength(HSTRUCTURE structure, const char *text, LENGTH_UNIT unit, std::string *why)
{
    HSTRING length = Text(text);
    RC rc = why ? StructureQueryLengthRefusal(structure, length, why) : StructureChangeLength(structure, 0, length, unit);
    StringDestroy(length);
    return rc;
}

RC SetElementLength(STRUCTURE_ELEMENT *element, const char *text, std::string *why)
{
    HSTRING length = Text(text);
    RC rc = why ? StructureElementQueryLengthRefusal(element, length, why)
                : StructureElementChangeLength(element, 0, length, LENGTH_UNIT_BYTES);
    StringDestroy(length);
    return rc;
}

RC SetColor(STRUCTURE_ELEMENT *element, HSTRUCTURE structure, RGBCOLOR color, std::string *why)
{
    if (why) return StructureElementQueryColorRefusal(&color, why);
    return element ? StructureElementSetFillColor(element, &color) : StructureSetFillColor(structure, &color);
}

RC ElementRename(STRUCTURE_ELEMENT *element, const char *name, std::string *why)
{
    HSTRING text = Text(name);
    RC rc = why ? StructureElementQueryRenameRefusal(element, text, why) : StructureElementSetName(element, text);
    StringDestroy(text);
    return rc;
}

// A base B of baseElements numbers; derived structures D0.. that extend B,
// or each the one before in chains of chain; and Big, of big numbers, which
// B extends with bExtendsBig.
std::string FamilyGrammar(int derived, int chain, int baseElements, int big, bool bExtendsBig)
{
    std::string text = "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='F' start='B'><structure name='Big'>";
    for (int i = 0; i < big; i++) text += "<number name='g" + std::to_string(i) + "' type='integer' length='1'/>";
    text += std::string("</structure><structure name='B'") + (bExtendsBig ? " extends='Big'>" : ">");
    for (int i = 0; i < baseElements; i++) text += "<number name='b" + std::to_string(i) + "' type='integer' length='1'/>";
    text += "</structure>";
    for (int i = 0; i < derived; i++) {
        const std::string base = i % chain == 0 ? "B" : "D" + std::to_string(i - 1);
        text += "<structure name='D" + std::to_string(i) + "' extends='" + base + "'><number name='d" +
                std::to_string(i) + "' type='integer' length='1'/></structure>";
    }
    return text + "</grammar></rero>";
}

// Old {old numbers}, Big {big numbers}, B {b0} extending Old (or Big) and
// 60 structures D0.. extending B. A reading counts B's base once and B once
// for each D: 61,060 with 1000 in Old.
std::string RebasedFamily(int old, int big, bool bExtendsBig)
{
    auto numbers = [](const char *prefix, int count) {
        std::string text;
        for (int i = 0; i < count; i++)
            text += "<number name='" + std::string(prefix) + std::to_string(i) + "' type='integer' length='1'/>";
        return text;
    };
    std::string text = "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='F' start='B'><structure name='Old'>" +
                       numbers("o", old) + "</structure><structure name='Big'>" + numbers("g", big) +
                       "</structure><structure name='B' extends='" + (bExtendsBig ? "Big" : "Old") + "'>" +
                       numbers("b", 1) + "</structure>";
    for (int i = 0; i < 60; i++)
        text += "<structure name='D" + std::to_string(i) + "' extends='B'>" + numbers(("d" + std::to_string(i)).c_str(), 1) +
                "</structure>";
    return text + "</grammar></rero>";
}

// L0 of elements numbers e0.. and then appended numbers new1..; levels L1..L6,
// each of three nested structures N0..N2 that extend the level before and a
// number o; and X {x1}, the start, extending xBase where one is given. With
// reversed, the levels stand in the file from L6 down; more follows them. A reading counts L(k-1) for each Lk.Ni alone, not the
// copies of L(k-1)'s nested structures within it: it takes up to 67
// elements in L0.
std::string NestedFamilyGrammar(int elements, int appended, bool reversed = false, const char *xBase = nullptr,
                                const std::string &more = "")
{
    auto number = [](const std::string &name) { return "<number name='" + name + "' type='integer' length='1'/>"; };
    std::vector<std::string> levels(7);
    for (int i = 0; i < elements; i++) levels[0] += number("e" + std::to_string(i));
    for (int i = 1; i <= appended; i++) levels[0] += number("new" + std::to_string(i));
    levels[0] = "<structure name='L0'>" + levels[0] + "</structure>";
    for (int k = 1; k <= 6; k++) {
        levels[k] = "<structure name='L" + std::to_string(k) + "'>";
        for (int i = 0; i < 3; i++)
            levels[k] += "<structure name='N" + std::to_string(i) + "' extends='L" + std::to_string(k - 1) + "'/>";
        levels[k] += number("o") + "</structure>";
    }
    std::string text = "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='F' start='X'><structure name='X'" +
                       (xBase ? " extends='" + std::string(xBase) + "'>" : std::string(">")) + number("x1") +
                       "</structure>";
    for (int k = 0; k <= 6; k++) text += levels[reversed ? 6 - k : k];
    return text + more + "</grammar></rero>";
}

// B {b, N {n0..}} and derived structures D0.. that extend B, each with N
// holding an element of its own besides. With baseFirst a reading has set
// each D's base by the time it reads D's N and counts B.N for it besides B;
// with B last in the file it has not, and counts B alone.
std::string OverriddenNestedFamily(int derived, int nestedElements, bool baseFirst)
{
    auto number = [](const std::string &name) { return "<number name='" + name + "' type='integer' length='1'/>"; };
    std::string b = "<structure name='B'>" + number("b") + "<structure name='N'>";
    for (int i = 0; i < nestedElements; i++) b += number("n" + std::to_string(i));
    b += "</structure></structure>";
    std::string family;
    for (int i = 0; i < derived; i++)
        family += "<structure name='D" + std::to_string(i) + "' extends='B'><structure name='N'>" + number("m") +
                  "</structure></structure>";
    return "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='F' start='B'>" +
           (baseFirst ? b + family : family + b) + "</grammar></rero>";
}

// B {b, N {n0..}}, derived structures D0.. that extend B and add nothing,
// and R, whose structure references name each D's copy of N: a save writes
// those copies, and a reading counts B.N for each besides B.
std::string LinkedCopiesFamily(int derived, int nestedElements)
{
    auto number = [](const std::string &name) { return "<number name='" + name + "' type='integer' length='1'/>"; };
    std::string text = "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='F' start='B'><structure name='B'>" +
                       number("b") + "<structure name='N'>";
    for (int i = 0; i < nestedElements; i++) text += number("n" + std::to_string(i));
    text += "</structure></structure>";
    std::string references;
    for (int i = 0; i < derived; i++) {
        const std::string id = std::to_string(1000 + i);
        text += "<structure name='D" + std::to_string(i) + "' extends='B'><structure name='N' id='" + id +
                "'/></structure>";
        references += "<structref name='r" + std::to_string(i) + "' structure='id:" + id + "'/>";
    }
    return text + "<structure name='R'>" + references + "</structure></grammar></rero>";
}

// An edit as a script or the grammar window makes it. Given why, it asks the
// engine's reason instead and changes nothing; an edit the engine has no
// question for leaves why empty.
using Step = std::function<RC(HGRAMMAR, std::string *why)>;
using Pick = std::function<HSTRUCTURE(HGRAMMAR)>;

Pick Top(const char *name)
{
    return [=](HGRAMMAR g) { return Structure(g, name); };
}

// The nested structure N of a top-level structure.
Pick NestedN(const char *holder)
{
    return [=](HGRAMMAR g) { return Nested(g, holder, "N"); };
}

// The element name of the structure at path, a top-level structure and the
// nested structures on the way down ("A.N.M").
STRUCTURE_ELEMENT *ElementAt(HGRAMMAR g, const char *path, const char *name)
{
    std::string rest = path;
    size_t dot = rest.find('.');
    HSTRUCTURE structure = Structure(g, rest.substr(0, dot).c_str());
    while (dot != std::string::npos && structure) {
        rest = rest.substr(dot + 1);
        dot = rest.find('.');
        STRUCTURE_ELEMENT *inner = ElementIn(structure, rest.substr(0, dot).c_str());
        structure = nullptr;
        if (inner) StructureElementStructureQueryStructure(inner, &structure);
    }
    return structure ? ElementIn(structure, name) : nullptr;
}

Pick NestedAt(const char *path, const char *name)
{
    return [=](HGRAMMAR g) {
        HSTRUCTURE structure = nullptr;
        if (STRUCTURE_ELEMENT *element = ElementAt(g, path, name))
            StructureElementStructureQueryStructure(element, &structure);
        return structure;
    };
}

Step RenameStructure(Pick structure, const char *name)
{
    return [=](HGRAMMAR g, std::string *why) {
        HSTRING text = Text(name);
        RC rc = why ? StructureQueryRenameRefusal(structure(g), text, why) : StructureSetName(structure(g), text);
        StringDestroy(text);
        return rc;
    };
}

// A new base (none with a null base), with or without the fill.
Step ChangeBase(Pick structure, Pick base, bool fill)
{
    return [=](HGRAMMAR g, std::string *why) {
        HSTRUCTURE parent = base ? base(g) : nullptr;
        return why ? StructureQueryBaseChangeRefusal(structure(g), parent, fill, why)
                   : StructureChangeParent(structure(g), parent, fill);
    };
}

// The structure counts its repeats with the element of holder.
Step CountWith(const char *structure, const char *holder, const char *element)
{
    return [=](HGRAMMAR g, std::string *why) {
        STRUCTURE_ELEMENT *counter = ElementIn(Structure(g, holder), element);
        return why ? StructureQueryRepeatCountRefusal(Structure(g, structure), counter, why)
                   : StructureChangeRepeatCountElement(Structure(g, structure), counter);
    };
}

Step DeleteElement(const char *structure, const char *element)
{
    return [=](HGRAMMAR g, std::string *why) {
        HSTRUCTURE holder = Structure(g, structure);
        return why ? StructureQueryDeleteRefusal(holder, IndexIn(holder, element), why) : DeleteIn(holder, element);
    };
}

Step SetEncoding(Pick structure, const char *encoding)
{
    return [=](HGRAMMAR g, std::string *why) {
        return why ? RC_SUCCESS : StructureSetDefaultEncoding(structure(g), encoding);
    };
}

Step SetDescription(const char *path, const char *element, const char *text)
{
    return [=](HGRAMMAR g, std::string *why) {
        if (why) return RC_SUCCESS;
        HSTRING description = Text(text);
        RC rc = StructureElementSetDescription(ElementAt(g, path, element), description);
        StringDestroy(description);
        return rc;
    };
}

Step AddFixedValue(const char *path, const char *element)
{
    return [=](HGRAMMAR g, std::string *why) {
        if (why) return StructureElementQueryFixedValueRefusal(ElementAt(g, path, element), why);
        HVALUE value = nullptr;
        EXPECT_EQ(RC_SUCCESS, ValueCreate(&value));
        ValueSetNumberUnsigned(value, 1);
        RC rc = StructureElementAddFixedValue(ElementAt(g, path, element), value);
        ValueDestroy(value);
        return rc;
    };
}

// A new number element of no length appended to a top-level structure.
Step AppendNumber(const char *structure, const std::string &name)
{
    return [=](HGRAMMAR g, std::string *why) {
        STRUCTURE_ELEMENT *element = NewElement(ELEMENT_NUMBER, name.c_str());
        RC rc = why ? StructureQueryInsertionRefusal(Structure(g, structure), element, why)
                    : StructureAppendElement(Structure(g, structure), element, nullptr);
        EXPECT_EQ(RC_SUCCESS, StructureElementDestroy(element));
        return rc;
    };
}

// A new structure New {q} given base before it joins the grammar's
// structures as an edit makes it.
Step JoinWithBase(const char *base)
{
    return [=](HGRAMMAR g, std::string *why) {
        HSTRUCTURE structure = NewStructure(g, "New");
        EXPECT_EQ(RC_SUCCESS, StructureChangeParent(structure, Structure(g, base), true));
        RC rc = why ? GrammarQueryNodeAdditionRefusal(g, structure, why) : GrammarChangeAddNode(g, structure);
        EXPECT_EQ(RC_SUCCESS, StructureDestroy(structure, nullptr));
        return rc;
    };
}

// A structure New {q} that a script holds while the steps below move it into
// the grammar's structures and out again.
struct Held {
    HSTRUCTURE structure = nullptr;
    STRUCTURE_ELEMENT *element = nullptr;
};
using HeldNew = std::shared_ptr<Held>;

Pick NewOf(HeldNew held)
{
    return [=](HGRAMMAR) { return held->structure; };
}

// The nested structure name of New.
Pick NestedOfNew(HeldNew held, const char *name)
{
    return [=](HGRAMMAR) {
        HSTRUCTURE nested = nullptr;
        StructureElementStructureQueryStructure(ElementIn(held->structure, name), &nested);
        return nested;
    };
}

// Makes New, outside the grammar, on the call that carries the step out.
Step MakeNew(HeldNew held)
{
    return [=](HGRAMMAR g, std::string *why) {
        if (!why) held->structure = NewStructure(g, "New");
        return RC_SUCCESS;
    };
}

// New joins the grammar's structures; with last, the script lets it go after
// the call that carries the join out, done or refused.
Step JoinNew(HeldNew held, bool last)
{
    return [=](HGRAMMAR g, std::string *why) {
        if (why) return GrammarQueryNodeAdditionRefusal(g, held->structure, why);
        RC rc = GrammarChangeAddNode(g, held->structure);
        if (last) {
            EXPECT_EQ(RC_SUCCESS, StructureDestroy(held->structure, nullptr));
            held->structure = nullptr;
        }
        return rc;
    };
}

// A top-level structure leaves the grammar's structures (New stays the script's).
Step DeleteTop(const char *name)
{
    return [=](HGRAMMAR g, std::string *why) {
        HSTRUCTURE root = nullptr;
        EXPECT_EQ(RC_SUCCESS, GrammarQueryRootNode(g, &root));
        const int32 index = IndexOf(g, name);
        return why ? StructureQueryDeleteRefusal(root, index, why) : GrammarDeleteNodeAtIndex(g, index);
    };
}

// The grammar's root node.
HSTRUCTURE RootOf(HGRAMMAR g)
{
    HSTRUCTURE root = nullptr;
    EXPECT_EQ(RC_SUCCESS, GrammarQueryRootNode(g, &root));
    return root;
}

// structure joins the grammar's structures at index, or last (index -1).
Step AddNode(Pick structure, int32 index)
{
    return [=](HGRAMMAR g, std::string *why) {
        if (why) return GrammarQueryNodeAdditionRefusal(g, structure(g), why);
        return index < 0 ? GrammarChangeAddNode(g, structure(g)) : GrammarChangeInsertNodeAtIndex(g, structure(g), index);
    };
}

// The root node of a grammar of its own joins the grammar's structures.
Step AddOtherRoot()
{
    return [=](HGRAMMAR g, std::string *why) {
        Model other(chainGrammar);
        HSTRUCTURE root = RootOf(other.grammar);
        return why ? GrammarQueryNodeAdditionRefusal(g, root, why) : GrammarChangeAddNode(g, root);
    };
}

Step BuildingBlock(Pick structure, const char *block)
{
    return [=](HGRAMMAR g, std::string *why) {
        return why ? StructureQueryBuildingBlockRefusal(structure(g), Structure(g, block), why)
                   : StructureChangeBuildingBlock(structure(g), Structure(g, block));
    };
}

// The script holds the element of holder, as it holds what it asked for.
Step HoldElement(HeldNew held, const char *holder, const char *name)
{
    return [=](HGRAMMAR g, std::string *why) {
        if (why) return RC_SUCCESS;
        return StructureElementCreateReference(&held->element, ElementIn(Structure(g, holder), name));
    };
}

// The held element is appended to the structure; the script lets it go after
// the call that carries the append out, done or refused.
Step AppendHeld(HeldNew held, const char *structure)
{
    return [=](HGRAMMAR g, std::string *why) {
        if (why) return StructureQueryInsertionRefusal(Structure(g, structure), held->element, why);
        RC rc = StructureChangeAppendElement(Structure(g, structure), held->element, nullptr);
        EXPECT_EQ(RC_SUCCESS, StructureElementDestroy(held->element));
        held->element = nullptr;
        return rc;
    };
}

Step AppendNestedToNew(HeldNew held, const char *name)
{
    return [=](HGRAMMAR, std::string *why) { return AppendNew(held->structure, NewNestedElement(name), why); };
}

// What an edit comes to: refused with a reason (its start given), or carried
// out, changing the grammar or finding it as the edit would make it.
struct Outcome {
    enum Kind { REFUSED, DONE, NOTHING_TO_CHANGE } kind;
    const char *reason;
};

Outcome Refused(const char *reason)
{
    return {Outcome::REFUSED, reason};
}

// A {n, N {x}}; B {n (a string), N {x (a string)}}; C {x}; D extends C
// {n (a string)}; E {n (a number of 2 bytes), N extends C {x}}; X {x (a
// string)}; F {N extends X {x (a string)}}; the start is A.
const char *const kindsGrammar =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='KIND' start='A'>"
    "<structure name='A'><number name='n' type='integer' length='1'/>"
    "<structure name='N'><number name='x' type='integer' length='1'/></structure></structure>"
    "<structure name='B'><string name='n' type='fixed-length' length='1'/>"
    "<structure name='N'><string name='x' type='fixed-length' length='1'/></structure></structure>"
    "<structure name='C'><number name='c' type='integer' length='1'/></structure>"
    "<structure name='D' extends='C'><string name='n' type='fixed-length' length='1'/></structure>"
    "<structure name='E'><number name='n' type='integer' length='2'/></structure>"
    "<structure name='X'><string name='x' type='fixed-length' length='1'/></structure>"
    "<structure name='F'><structure name='N' extends='X'><string name='x' type='fixed-length' length='2'/>"
    "</structure></structure></grammar></rero>";

// X {x1}, repeated by D's N.x1; A {a}; B extends A {N {n1}}; D extends B
// {N extends X {x1}}: D's N stands for B's with a base of its own, and its
// element counts X's repeats.
const char *const countedOwnBase =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='COB' start='id:1'>"
    "<structure name='X' id='1' repeat='id:12'><number name='x1' id='2' type='integer' length='1'/></structure>"
    "<structure name='A' id='3'><number name='a' id='4' type='integer' length='1'/></structure>"
    "<structure name='B' id='5' extends='id:3'>"
    "<structure name='N' id='6'><number name='n1' id='7' type='integer' length='1'/></structure></structure>"
    "<structure name='D' id='10' extends='id:5'>"
    "<structure name='N' id='11' extends='id:1'><number name='x1' id='12' type='integer' length='1'/></structure>"
    "</structure></grammar></rero>";
// Base {Size, Body (1 byte each)}; Mid extends Base {Size, Body (2 each)};
// Top extends Mid {Body (3)}; Low extends Top; X {x}; the start is Low.
// Without topBody, Top has a copy of Mid's Body.
std::string OverrideChain(bool topBody)
{
    return std::string("<?xml version='1.0'?>\n<rero version='1.17'><grammar name='OC' start='Low'>"
                       "<structure name='Base'><number name='Size' type='integer' length='1'/>"
                       "<binary name='Body' length='1'/></structure>"
                       "<structure name='Mid' extends='Base'><number name='Size' type='integer' length='2'/>"
                       "<binary name='Body' length='2'/></structure>"
                       "<structure name='Top' extends='Mid'>") +
           (topBody ? "<binary name='Body' length='3'/>" : "") +
           "</structure><structure name='Low' extends='Top'/>"
           "<structure name='X'><number name='x' type='integer' length='1'/></structure></grammar></rero>";
}

const Outcome done = {Outcome::DONE, nullptr};
const Outcome nothingToChange = {Outcome::NOTHING_TO_CHANGE, nullptr};

// A {number n (1 to 9), scriptelement se, offset o (to A, addition 8),
// string s (zero-terminated)}; B {number m}; the start is A.
const char *const settersGrammar =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='SET' start='id:1'>"
    "<structure name='A' id='1'><number name='n' id='2' type='integer' length='1' minval='1' maxval='9'/>"
    "<scriptelement name='se' id='3'/><offset name='o' id='4' length='1' references='id:1' additional='8'/>"
    "<string name='s' id='5' type='zero-terminated'/></structure>"
    "<structure name='B' id='6'><number name='m' id='7' type='integer' length='1'/></structure></grammar></rero>";

// B {number m of 4 bytes, number k with fixed values 1, 2}; D extends B
// {m of 1 byte, k with a minimum of 3}; the start is D.
const char *const derivedNumbers =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='DN' start='D'>"
    "<structure name='B'><number name='m' type='integer' length='4'/>"
    "<number name='k' type='integer' length='1'><fixedvalues><fixedvalue name='one' value='1'/>"
    "<fixedvalue name='two' value='2'/></fixedvalues></number></structure>"
    "<structure name='D' extends='B'><number name='m' length='1'/>"
    "<number name='k' length='1' minval='3'/></structure></grammar></rero>";

// A number setting set as a script sets it; the engine asks nothing first.
Step SetNumber(const char *structure, const char *element, std::function<RC(STRUCTURE_ELEMENT *)> set)
{
    return [=](HGRAMMAR g, std::string *why) {
        return why ? RC_SUCCESS : set(ElementIn(Structure(g, structure), element));
    };
}

// The type of a limit, or of a fixed value (index 0 up), of an element;
// VALUE_NONE where it has none.
VALUE_TYPE ValueTypeOf(HGRAMMAR g, const char *structure, const char *element, int index)
{
    STRUCTURE_ELEMENT *held = ElementIn(Structure(g, structure), element);
    HVALUE value = nullptr;
    if (index == -1) StructureElementQueryMinValue(held, &value);
    else if (index == -2) StructureElementQueryMaxValue(held, &value);
    else StructureElementQueryFixedValueByIndex(held, index, &value);
    VALUE_TYPE type = VALUE_NONE;
    if (value) ValueQueryType(value, &type);
    return type;
}

// A {number n, script element se, offset o (to A), offset o2 (to no
// structure), strings s (zero-terminated), f (fixed length 2), p (pascal),
// binary b, grammar reference gr}; B {m}; X extends B, floating {x}; the
// grammar has a description. The start is A.
const char *const fileHoldsGrammar =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='FH' start='id:1'><description>G</description>"
    "<structure name='A' id='1'><number name='n' id='2' type='integer' length='1'/>"
    "<scriptelement name='se' id='3'/><offset name='o' id='4' length='1' references='id:1'/>"
    "<offset name='o2' id='5' length='1'/><string name='s' id='6' type='zero-terminated'/>"
    "<string name='f' id='7' type='fixed-length' length='2'/><string name='p' id='8' type='pascal' length='1'/>"
    "<binary name='b' id='9' length='2'/><grammarref name='gr' id='10' filename='x.grammar'/></structure>"
    "<structure name='B' id='11'><number name='m' id='12' type='integer' length='1'/></structure>"
    "<structure name='X' id='13' extends='id:11' floating='yes'><number name='x' id='14' type='integer' "
    "length='1'/></structure></grammar></rero>";

// A {number n (unsigned, 1 to 9, fixed value 'one' 1), number f (float, from
// 0.5), offset o (fixed value 3), string s (from "a")}.
const char *const heldValuesGrammar =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='HV' start='id:1'>"
    "<structure name='A' id='1'><number name='n' id='2' type='integer' length='1' minval='1' maxval='9'>"
    "<fixedvalues><fixedvalue name='one' value='1'/></fixedvalues></number>"
    "<number name='f' id='3' type='float' length='4' minval='0.5'/>"
    "<offset name='o' id='4' length='1' references='id:1' fixedval='3'/>"
    "<string name='s' id='5' type='zero-terminated' minval='a'/></structure></grammar></rero>";

// An edit of the value element of A holds in role (a fixed value: the
// first), as a script's Value setter makes it: type VALUE_NONE sets the name
// text, a string type the text (null: none), a number type the number.
Step EditHeld(const char *element, VALUE_ROLE role, VALUE_TYPE type, double number, const char *text)
{
    return [=](HGRAMMAR g, std::string *why) {
        STRUCTURE_ELEMENT *target = ElementIn(Structure(g, "A"), element);
        HVALUE value = nullptr;
        if (role == VALUE_ROLE_MINIMUM) StructureElementQueryMinValue(target, &value);
        else if (role == VALUE_ROLE_MAXIMUM) StructureElementQueryMaxValue(target, &value);
        else StructureElementQueryFixedValueByIndex(target, 0, &value);
        EXPECT_NE(nullptr, value);
        VALUE_EDIT edit = {};
        edit.type = type;
        edit.numberUnsigned = (uint64)number;
        edit.numberSigned = (int64)number;
        edit.numberFloat = number;
        edit.text = text ? Text(text) : nullptr;
        RC rc = why ? ValueQueryEditRefusal(value, &edit, why) : ValueEdit(value, &edit);
        if (edit.text) StringDestroy(edit.text);
        return rc;
    };
}

Step SetStringEncoding(const char *element, const char *encoding)
{
    return [=](HGRAMMAR g, std::string *why) {
        STRUCTURE_ELEMENT *target = ElementIn(Structure(g, "A"), element);
        return why ? StructureElementStringQueryEncodingRefusal(target, encoding, why)
                   : StructureElementStringSetEncoding(target, encoding);
    };
}

Step SetStructureEncoding(const char *encoding)
{
    return [=](HGRAMMAR g, std::string *why) {
        return why ? StructureQueryEncodingRefusal(Structure(g, "A"), encoding, why)
                   : StructureSetDefaultEncoding(Structure(g, "A"), encoding);
    };
}

// Edits of texts and values the file can or cannot hold, each asked as the
// window and the bindings ask.
Step SetElementLengthTo(const char *structure, const char *element, const char *text)
{
    return [=](HGRAMMAR g, std::string *why) {
        return SetElementLength(ElementIn(Structure(g, structure), element), text, why);
    };
}

Step RenameInA(const char *element, const char *name)
{
    return [=](HGRAMMAR g, std::string *why) {
        return ElementRename(ElementIn(Structure(g, "A"), element), name, why);
    };
}

Step SetStructureLengthTo(Pick structure, const char *text)
{
    return [=](HGRAMMAR g, std::string *why) { return SetLength(structure(g), text, LENGTH_UNIT_BYTES, why); };
}

// A fixed value 3, named name (none: unnamed), for the element of A.
Step AddFixedValueNamed(const char *element, const char *name)
{
    return [=](HGRAMMAR g, std::string *why) {
        HVALUE value = nullptr;
        EXPECT_EQ(RC_SUCCESS, ValueCreate(&value));
        ValueSetNumberSigned(value, 3);
        if (name) {
            HSTRING text = Text(name);
            ValueSetName(value, text);
            StringDestroy(text);
        }
        STRUCTURE_ELEMENT *target = ElementIn(Structure(g, "A"), element);
        RC rc = why ? StructureElementQueryFixedValueAdditionRefusal(target, value, why)
                    : StructureElementAddFixedValue(target, value);
        ValueDestroy(value);
        return rc;
    };
}

// A setting of the root node, with the query the bindings ask for it.
Step RootSetting(STRUCTURE_CHANGE change, std::function<RC(HSTRUCTURE)> set)
{
    return [=](HGRAMMAR g, std::string *why) {
        HSTRUCTURE root = RootOf(g);
        return why ? StructureQuerySettingRefusal(root, change, why) : set(root);
    };
}

Step RootAppend(STRUCTURE_ELEMENT_TYPE kind)
{
    return [=](HGRAMMAR g, std::string *why) { return AppendNew(RootOf(g), NewElement(kind, "x"), why); };
}

// The header text of the grammar.
Step HeaderText(GRAMMAR_CHANGE field, RC (*set)(HGRAMMAR, HSTRING), const char *text)
{
    return [=](HGRAMMAR g, std::string *why) {
        HSTRING value = Text(text);
        RC rc = why ? GrammarQueryHeaderTextRefusal(g, field, value, why) : set(g, value);
        StringDestroy(value);
        return rc;
    };
}

Step StructureDescription(Pick structure, const char *text)
{
    return [=](HGRAMMAR g, std::string *why) {
        HSTRING value = Text(text);
        RC rc = why ? StructureQueryDescriptionRefusal(structure(g), value, why)
                    : StructureSetDescription(structure(g), value);
        StringDestroy(value);
        return rc;
    };
}

Step ElementDescription(const char *structure, const char *element, const char *text)
{
    return [=](HGRAMMAR g, std::string *why) {
        STRUCTURE_ELEMENT *target = ElementIn(Structure(g, structure), element);
        HSTRING value = Text(text);
        RC rc = why ? StructureElementQueryDescriptionRefusal(target, value, why)
                    : StructureElementSetDescription(target, value);
        StringDestroy(value);
        return rc;
    };
}

Step FloatingStructure(Pick structure, const char *floating)
{
    return [=](HGRAMMAR g, std::string *why) {
        return why ? StructureQueryFloatingStructureRefusal(structure(g), Structure(g, floating), why)
                   : StructureChangeAddFloatingStructure(structure(g), Structure(g, floating));
    };
}

// The root node's settings as its getters show them.
std::string RootSettings(HGRAMMAR g)
{
    HSTRUCTURE root = RootOf(g);
    HSTRING name = nullptr, description = nullptr;
    int64 length = 0;
    bool disabled = false, floating = false;
    uint64 alignment = 0;
    ENDIAN_TYPE endianness = ENDIAN_TYPE_UNDEFINED;
    SIGNED_TYPE signedness = (SIGNED_TYPE)0;
    const char *encoding = nullptr;
    HSTRUCTURE block = nullptr;
    STRUCTURE_ELEMENT *counter = nullptr;
    const DYNAMIC_ARRAY *floatingStructures = nullptr;
    StructureQueryName(root, &name);
    StructureQueryDescription(root, &description);
    StructureQueryLength(root, &length, nullptr, nullptr, nullptr);
    StructureQueryDisabled(root, &disabled);
    StructureQueryFloating(root, &floating);
    StructureQueryAlignment(root, &alignment);
    StructureQueryDefaultEndianness(root, &endianness);
    StructureQueryDefaultSigned(root, &signedness);
    StructureQueryDefaultEncoding(root, &encoding);
    StructureQueryBuildingBlock(root, &block);
    StructureQueryRepeatCountElement(root, &counter);
    StructureQueryFloatingStructures(root, &floatingStructures);
    return std::string(name ? StringGetUTF8String(name) : "-") + "|" +
           (description ? StringGetUTF8String(description) : "-") + "|" + std::to_string(length) + "|" +
           std::to_string(disabled) + std::to_string(floating) + "|" + std::to_string(alignment) + "|" +
           std::to_string(endianness) + std::to_string(signedness) + "|" + (encoding ? encoding : "-") + "|" +
           (block ? "block" : "-") + (counter ? "count" : "-") + std::to_string(floatingStructures->count);
}

// Refused on the root node: its settings are those of a grammar just read.
void RootAsRead(HGRAMMAR g, const std::string &)
{
    Model fresh(fileHoldsGrammar);
    EXPECT_EQ(RootSettings(fresh.grammar), RootSettings(g));
}


// A grammar, the edits carried out on it first, the edit, and what the edit
// comes to.
struct EditRow {
    const char *name;
    std::string grammar;
    std::vector<Step> before;
    Step edit;
    Outcome outcome;
    // Carried out: what memory and the save read back show besides (reason
    // empty). Refused: what holds of the grammar as it stays, given the reason.
    std::function<void(HGRAMMAR, const std::string &reason)> check;
};

// Refused past the reader's bound on copies of inherited elements: the reason
// is the reader's, and a reading of past, the file the edit would have
// written, refuses it with the bound's words.
std::function<void(HGRAMMAR, const std::string &)> ReadersBound(const std::string &past, const char *edited = "B")
{
    return [=](HGRAMMAR, const std::string &reason) {
        const std::string words = "takes the grammar past 100000 copies of inherited elements";
        EXPECT_EQ("Structure '" + std::string(edited) + "' " + words, reason);
        Model model(past);
        EXPECT_EQ(RC_GRAMMAR_STRUCTURE, model.read);
        bool said = false;
        for (const LoggedMessage &m : model.recorder.messages) said = said || m.text.find(words) != std::string::npos;
        EXPECT_TRUE(said);
    };
}

// What the grammar file holds of lengths, fixed values, texts and the root
// node: what it cannot hold is refused in words, the rest reads back.
// S0 {nested structure b0}; S1 extends S0 {binary b0, standing for it}.
const char *const standInGrammar =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='SI' start='id:1'>"
    "<structure name='S0' id='1'><structure name='b0' id='2'><number name='k' id='3' type='integer' length='1'/>"
    "</structure></structure><structure name='S1' id='4' extends='id:1'><binary name='b0' id='5' length='1'/>"
    "</structure></grammar></rero>";

// A (little endian) {number n0, nested M {k}, number n (big endian, with a
// description), offset o (big endian), nested N (big endian) {x}}; D extends
// A {n red}.
const char *const followingGrammar =
    "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='FO' start='id:1'>"
    "<structure name='A' id='1' endian='little'><number name='n0' id='2' type='integer' length='1'/>"
    "<structure name='M' id='3'><number name='k' id='4' type='integer' length='1'/></structure>"
    "<number name='n' id='5' type='integer' length='4' endian='big'><description>Base words</description></number>"
    "<offset name='o' id='6' length='4' references='id:1' endian='big'/>"
    "<structure name='N' id='7' endian='big'><number name='x' id='8' type='integer' length='2'/></structure>"
    "</structure><structure name='D' id='9' extends='id:1'><number name='n' id='10' fillcolor='FF0000'/>"
    "</structure></grammar></rero>";

Step RenameElementAt(const char *path, const char *element, const char *name)
{
    return [=](HGRAMMAR g, std::string *why) { return ElementRename(ElementAt(g, path, element), name, why); };
}

// A setting that follows its structure or base element, held so: its own
// flag is clear in memory and in the save read back, and its value is the
// one in effect where it follows.
std::function<void(HGRAMMAR, const std::string &)> Follows(const char *path, const char *element,
                                                          RC (*derived)(STRUCTURE_ELEMENT *, bool *),
                                                          RC (*query)(STRUCTURE_ELEMENT *, ENDIAN_TYPE *),
                                                          ENDIAN_TYPE expected)
{
    return [=](HGRAMMAR grammar, const std::string &) {
        STRUCTURE_ELEMENT *held = ElementAt(grammar, path, element);
        bool follows = false;
        ENDIAN_TYPE endianness = ENDIAN_TYPE_UNDEFINED;
        EXPECT_EQ(RC_SUCCESS, derived(held, &follows));
        EXPECT_TRUE(follows);
        EXPECT_EQ(RC_SUCCESS, query(held, &endianness));
        EXPECT_EQ(expected, endianness);
    };
}

// Settings that follow a structure or a base element, and names that a
// mapping resolves: each is held as the file holds it, or refused in words.
const std::vector<EditRow> &FollowingRows()
{
    static const std::vector<EditRow> rows = [] {
        const std::string f = followingGrammar, h = fileHoldsGrammar;
        auto lengthText = [](const char *element, const char *expected) {
            return [=](HGRAMMAR grammar, const std::string &) {
                HSTRING text = nullptr;
                StructureElementQueryLength(ElementIn(Structure(grammar, "A"), element), nullptr, &text, nullptr);
                EXPECT_STREQ(expected, text ? StringGetUTF8String(text) : "");
            };
        };
        return std::vector<EditRow>{
            // The single fixed value of an offset or a script element has no name in the file, an empty one
            // neither.
            {"an offset's fixed value with an empty name", h, {}, AddFixedValueNamed("o", ""),
             Refused("The element 'o' can't take a fixed value with an empty name"), nullptr},
            {"a script element's fixed value with an empty name", h, {}, AddFixedValueNamed("se", ""),
             Refused("The element 'se' can't take a fixed value with an empty name"), nullptr},
            // No byte order of its own: the element or structure follows, after a reading too.
            {"a number's byte order set to none follows its structure", f, {},
             SetNumber("A", "n", [](STRUCTURE_ELEMENT *e) { return StructureElementNumberSetEndianess(e, ENDIAN_TYPE_UNDEFINED); }),
             done, Follows("A", "n", StructureElementNumberQueryEndianessDerived, StructureElementNumberQueryEndianess,
                           ENDIAN_TYPE_LITTLE)},
            {"an offset's byte order set to none follows its structure", f, {},
             [](HGRAMMAR g, std::string *why) {
                 return why ? RC_SUCCESS
                            : StructureElementOffsetSetEndianess(ElementIn(Structure(g, "A"), "o"), ENDIAN_TYPE_UNDEFINED);
             },
             done, Follows("A", "o", StructureElementOffsetQueryEndianessDerived, StructureElementOffsetQueryEndianess,
                           ENDIAN_TYPE_LITTLE)},
            {"a nested structure's byte order set to none follows its enclosing structure", f, {},
             [](HGRAMMAR g, std::string *why) {
                 return why ? RC_SUCCESS : StructureSetDefaultEndianness(NestedAt("A", "N")(g), ENDIAN_TYPE_UNDEFINED);
             },
             done, Follows("A.N", "x", StructureElementNumberQueryEndianessDerived,
                           StructureElementNumberQueryEndianess, ENDIAN_TYPE_LITTLE)},
            {"a nested structure's signedness set to none follows its enclosing structure", f, {},
             [](HGRAMMAR g, std::string *why) {
                 HSTRUCTURE nested = NestedAt("A", "N")(g);
                 if (why) return RC_SUCCESS;
                 RC rc = StructureSetDefaultSigned(nested, SIGNED_TYPE_SIGNED);
                 return rc != RC_SUCCESS ? rc : StructureSetDefaultSigned(nested, SIGNED_TYPE_NONE);
             },
             nothingToChange,
             [](HGRAMMAR grammar, const std::string &) {
                 bool derived = false;
                 EXPECT_EQ(RC_SUCCESS, StructureQueryDefaultSignedDerived(NestedAt("A", "N")(grammar), &derived));
                 EXPECT_TRUE(derived);
             }},
            // An override of its colour alone keeps its base element's description as its base's.
            {"an override of its colour alone follows its base element's description", f, {},
             [](HGRAMMAR g, std::string *why) {
                 const RGBCOLOR blue = {0, 0, 1};
                 return why ? RC_SUCCESS : StructureElementSetFillColor(ElementIn(Structure(g, "D"), "n"), &blue);
             },
             done,
             [](HGRAMMAR grammar, const std::string &) {
                 bool own = true;
                 HSTRING text = nullptr;
                 STRUCTURE_ELEMENT *held = ElementIn(Structure(grammar, "D"), "n");
                 EXPECT_EQ(RC_SUCCESS, StructureElementQueryTextsOwn(held, nullptr, &own, nullptr));
                 EXPECT_FALSE(own);
                 EXPECT_EQ(RC_SUCCESS, StructureElementQueryDescription(held, &text));
                 EXPECT_STREQ("Base words", text ? StringGetUTF8String(text) : "");
             }},
            // Lengths a reading takes: a name after "prev.", a path through nested structures.
            {"a length of the last result of a name", f, {}, SetElementLengthTo("A", "n", "prev.n0"), done,
             lengthText("n", "prev.n0")},
            {"a length named by its path through a nested structure", f, {}, SetElementLengthTo("A", "n", "M.k"), done,
             lengthText("n", "M.k")},
            {"a length naming nothing after prev", f, {}, SetElementLengthTo("A", "n", "prev.nosuch"),
             Refused("The length 'prev.nosuch' can't be set on 'n': it names 'prev.nosuch'"), nullptr},
        };
    }();
    return rows;
}

const std::vector<EditRow> &FileHoldsRows()
{
    static const std::vector<EditRow> rows = [] {
        const std::string g = fileHoldsGrammar;
        auto A = Top("A");
        auto lengthIs = [](const char *element, int64 expected) {
            return [=](HGRAMMAR grammar, const std::string &) {
                int64 number = 0;
                HSTRING text = nullptr;
                StructureElementQueryLength(ElementIn(Structure(grammar, "A"), element), &number, &text, nullptr);
                EXPECT_EQ(nullptr, text);
                EXPECT_EQ(expected, number);
            };
        };
        std::vector<EditRow> made = {
            // Length words: as a reading of the file takes them.
            {"a number's length remaining", g, {}, SetElementLengthTo("A", "n", "remaining"),
             Refused("The length 'remaining' can't be set on 'n': the width of a number or an offset"), nullptr},
            {"a number's length actual", g, {}, SetElementLengthTo("A", "n", "actual"),
             Refused("The length 'actual' can't be set on 'n'"), nullptr},
            {"an offset's length remaining", g, {}, SetElementLengthTo("A", "o", "remaining"),
             Refused("The length 'remaining' can't be set on 'o'"), nullptr},
            {"a binary length actual", g, {}, SetElementLengthTo("A", "b", "actual"),
             Refused("The length 'actual' can't be set on 'b': only a string has an end of its own"), nullptr},
            // Texts that are no length: the length stays as it was.
            {"a number's length that does not parse", g, {}, SetElementLengthTo("A", "n", "(("),
             Refused("The length '((' can't be set on 'n': the expression does not parse"), lengthIs("n", 1)},
            {"an offset's length that fails when worked out", g, {}, SetElementLengthTo("A", "o", "1/0"),
             Refused("The length '1/0' can't be set on 'o': working it out fails"), lengthIs("o", 1)},
            {"a binary length that does not parse", g, {}, SetElementLengthTo("A", "b", "(("),
             Refused("The length '((' can't be set on 'b': the expression does not parse"), lengthIs("b", 2)},
            {"a string's length that fails when worked out", g, {}, SetElementLengthTo("A", "f", "1/0"),
             Refused("The length '1/0' can't be set on 'f': working it out fails"), lengthIs("f", 2)},
            {"an empty length", g, {}, SetElementLengthTo("A", "n", ""),
             Refused("The length '' can't be set on 'n': give a count"), lengthIs("n", 1)},
            {"a length naming nothing", chainGrammar, {}, SetElementLengthTo("Y", "y1", "nosuch"),
             Refused("The length 'nosuch' can't be set on 'y1': it names 'nosuch'"), nullptr},
            {"a length naming an element", chainGrammar, {}, SetElementLengthTo("Y", "y1", "n1"), done, nullptr},
            {"a binary length remaining", g, {}, SetElementLengthTo("A", "b", "remaining"), done,
             lengthIs("b", UNLIMITED_LENGTH)},
            {"a fixed length string's length actual", g, {}, SetElementLengthTo("A", "f", "actual"), done,
             lengthIs("f", STRING_LENGTH_ACTUAL)},
            {"a pascal string's length remaining", g, {}, SetElementLengthTo("A", "p", "remaining"), done,
             lengthIs("p", UNLIMITED_LENGTH)},
            {"a zero terminated string's length remaining", g, {}, SetElementLengthTo("A", "s", "remaining"), done,
             lengthIs("s", UNLIMITED_LENGTH)},
            {"a structure's length remaining", g, {}, SetStructureLengthTo(A, "remaining"),
             Refused("The length 'remaining' can't be set on 'A': the file reads the word as no length"), nullptr},
            {"a structure's length actual", g, {}, SetStructureLengthTo(A, "actual"),
             Refused("The length 'actual' can't be set on 'A'"), nullptr},
            // Fixed values of the tags that hold one, as an attribute.
            {"a named fixed value on a script element", g, {}, AddFixedValueNamed("se", "three"),
             Refused("The element 'se' can't take the fixed value 'three': the file holds one fixed value for a "
                     "script element, without a name"),
             nullptr},
            {"a named fixed value on an offset", g, {}, AddFixedValueNamed("o", "three"),
             Refused("The element 'o' can't take the fixed value 'three'"), nullptr},
            {"a second fixed value on an offset", g, {AddFixedValueNamed("o", nullptr)},
             AddFixedValueNamed("o", nullptr),
             Refused("The element 'o' can't take this fixed value: the file holds one fixed value for an offset"),
             nullptr},
            {"a named fixed value on a grammar reference", g, {}, AddFixedValueNamed("gr", "three"),
             Refused("The element 'gr' can't take the fixed value 'three'"), nullptr},
            // Texts: blanks are no description, control characters no text of a file.
            {"the grammar's description of a tab", g, {},
             HeaderText(GRAMMAR_CHANGE_DESCRIPTION, GrammarSetDescription, "\t"),
             done,
             [](HGRAMMAR grammar, const std::string &) {
                 HSTRING description = nullptr;
                 GrammarQueryDescription(grammar, &description);
                 EXPECT_EQ(nullptr, description);
             }},
            {"a structure's description of a tab", g, {StructureDescription(A, "text")}, StructureDescription(A, "\t"),
             done, nullptr},
            {"a control character in the grammar's name", g, {},
             HeaderText(GRAMMAR_CHANGE_NAME, GrammarSetName, "a\x01"),
             Refused("The grammar's name can't hold the character U+0001: a grammar file is XML 1.0"), nullptr},
            {"a control character in the grammar's UTI", g, {}, HeaderText(GRAMMAR_CHANGE_UTI, GrammarSetUTI, "a\x01"),
             Refused("The grammar's UTI can't hold the character U+0001"), nullptr},
            {"a control character in the grammar's description", g, {},
             HeaderText(GRAMMAR_CHANGE_DESCRIPTION, GrammarSetDescription, "a\x01"),
             Refused("The grammar's description can't hold the character U+0001"), nullptr},
            {"a control character in a structure's name", g, {}, RenameStructure(A, "a\x1f"),
             Refused("The name can't hold the character U+001F"), nullptr},
            {"a control character in a structure's description", g, {}, StructureDescription(A, "a\x01"),
             Refused("The description can't hold the character U+0001"), nullptr},
            {"a control character in an element's name", g, {},
             RenameInA("n", "a\x01"),
             Refused("The name can't hold the character U+0001"), nullptr},
            {"a new element named with a control character", g, {},
             [](HGRAMMAR grammar, std::string *why) {
                 return AppendNew(Structure(grammar, "B"), NewElement(ELEMENT_NUMBER, "a\x01"), why);
             },
             Refused("The name of an element the grammar holds can't hold the character U+0001"), nullptr},
            {"a control character in an element's description", g, {}, ElementDescription("A", "n", "a\x02"),
             Refused("The description can't hold the character U+0002"), nullptr},
            // Links to and from the root node.
            {"the root node as the building block of a structure", g, {},
             [](HGRAMMAR grammar, std::string *why) {
                 return why ? StructureQueryBuildingBlockRefusal(Structure(grammar, "A"), RootOf(grammar), why)
                            : StructureChangeBuildingBlock(Structure(grammar, "A"), RootOf(grammar));
             },
             Refused("The root node can't be the building block of 'A'"), nullptr},
            {"an offset that refers to no structure renamed to a structure's name", g, {},
             RenameInA("o2", "B"),
             Refused("The offset 'o2' can't be named 'B': it refers to no structure"), nullptr},
            {"an offset that refers to no structure renamed to a free name", g, {},
             RenameInA("o2", "o3"),
             done, nullptr},
            {"a number in the root node's list", g, {}, RootAppend(ELEMENT_NUMBER),
             Refused("The element 'x' can't be added to the root node"), RootAsRead},
            // Floating structures: the file gives a base those that extend it.
            {"a floating structure its base lists already", g, {}, FloatingStructure(Top("B"), "X"), nothingToChange,
             nullptr},
            {"a structure that does not extend it as a floating structure", g, {}, FloatingStructure(Top("A"), "X"),
             Refused("The structure 'X' can't be a floating structure of 'A'"), nullptr},
            {"a floating structure of the root node", g, {}, FloatingStructure(RootOf, "X"),
             Refused("The structure 'X' can't be a floating structure of 'Root node'"), RootAsRead},
            {"the root node's enclosing structure", g, {},
             [](HGRAMMAR grammar, std::string *why) {
                 return why ? StructureQueryEnclosingRefusal(RootOf(grammar), Structure(grammar, "B"), why)
                            : StructureSetEnclosingStructure(RootOf(grammar), Structure(grammar, "B"));
             },
             Refused("The root node can't take an enclosing structure"), RootAsRead},
            {"the root node's description", g, {}, StructureDescription(RootOf, "x"),
             Refused("The root node's description can't be set"), RootAsRead},
            {"the root node's name", g, {}, RenameStructure(RootOf, "R"), Refused("The root node's name can't be set"),
             RootAsRead},
            {"the root node's own name", g, {}, RenameStructure(RootOf, "Root node"), nothingToChange, RootAsRead},
            {"the root node's length", g, {}, SetStructureLengthTo(RootOf, "4"),
             Refused("The root node's length can't be set"), RootAsRead},
            {"the root node's repeat count", g, {},
             [](HGRAMMAR grammar, std::string *why) {
                 STRUCTURE_ELEMENT *counter = ElementIn(Structure(grammar, "B"), "m");
                 return why ? StructureQueryRepeatCountRefusal(RootOf(grammar), counter, why)
                            : StructureChangeRepeatCountElement(RootOf(grammar), counter);
             },
             Refused("The root node's repeat count can't be set"), RootAsRead},
            {"the root node's building block", g, {},
             [](HGRAMMAR grammar, std::string *why) {
                 return why ? StructureQueryBuildingBlockRefusal(RootOf(grammar), Structure(grammar, "B"), why)
                            : StructureChangeBuildingBlock(RootOf(grammar), Structure(grammar, "B"));
             },
             Refused("The root node's building block can't be set"), RootAsRead},
        };
        // Every other setting of the root node, as the bindings set it.
        const struct {
            const char *name;
            STRUCTURE_CHANGE change;
            std::function<RC(HSTRUCTURE)> set;
            const char *words;
        } settings[] = {
            {"the root node's default byte order", STRUCTURE_CHANGE_ENDIANNESS,
             [](HSTRUCTURE r) { return StructureSetDefaultEndianness(r, ENDIAN_TYPE_BIG); },
             "The root node's default byte order can't be set"},
            {"the root node's default encoding", STRUCTURE_CHANGE_ENCODING,
             [](HSTRUCTURE r) { return StructureSetDefaultEncoding(r, "UTF-8"); },
             "The root node's default encoding can't be set"},
            {"the root node's default signedness", STRUCTURE_CHANGE_SIGNED,
             [](HSTRUCTURE r) { return StructureSetDefaultSigned(r, (SIGNED_TYPE)2); },
             "The root node's default signedness can't be set"},
            {"the root node's disabled flag", STRUCTURE_CHANGE_DISABLED,
             [](HSTRUCTURE r) { return StructureSetDisabled(r, true); },
             "The root node's disabled flag can't be set"},
            {"the root node's alignment", STRUCTURE_CHANGE_ALIGNMENT,
             [](HSTRUCTURE r) { return StructureSetAlignment(r, 4); },
             "The root node's alignment can't be set"},
            {"the root node's floating flag", STRUCTURE_CHANGE_FLOATING,
             [](HSTRUCTURE r) { return StructureSetFloating(r, true); },
             "The root node's floating flag can't be set"},
            {"the root node's length offset", STRUCTURE_CHANGE_LENGTH_OFFSET,
             [](HSTRUCTURE r) { return StructureSetLengthOffset(r, 2); },
             "The root node's length offset can't be set"},
            {"the root node's element order", STRUCTURE_CHANGE_ORDER,
             [](HSTRUCTURE r) { return StructureSetOrder(r, (ORDER_TYPE)2); },
             "The root node's element order can't be set"},
            {"the root node's minimum repeat count", STRUCTURE_CHANGE_REPEAT_MIN,
             [](HSTRUCTURE r) { return StructureSetRepeatMin(r, 2, nullptr); },
             "The root node's minimum repeat count can't be set"},
            {"the root node's fill colour", STRUCTURE_CHANGE_FILL_COLOR,
             [](HSTRUCTURE r) {
                 const RGBCOLOR red = {1.0f, 0.0f, 0.0f};
                 return StructureSetFillColor(r, &red);
             },
             "The root node's fill colour can't be set"},
        };
        for (const auto &setting : settings)
            made.push_back({setting.name, g, {}, RootSetting(setting.change, setting.set),
                            Refused(setting.words), RootAsRead});
        return made;
    }();
    return rows;
}

std::vector<EditRow> EditRows()
{
    auto S = [](HGRAMMAR g, const char *name) { return Structure(g, name); };
    // Appends of new1 to new15 to B: the first six stay within the bound in
    // the large family below, all of them in the deep one.
    std::vector<Step> appends;
    for (int i = 1; i <= 15; i++) appends.push_back(AppendNumber("B", "new" + std::to_string(i)));
    const std::vector<Step> sixAppends(appends.begin(), appends.begin() + 6);
    const Step baseBig = [=](HGRAMMAR g, std::string *why) {
        return why ? StructureQueryParentChangeRefusal(S(g, "B"), S(g, "Big"), why)
                   : StructureChangeParent(S(g, "B"), S(g, "Big"), true);
    };
    std::vector<EditRow> rows = {
        // A nested family whose member stands for the base's nested structure
        // with a base of its own is renamed whole, from either end.
        {"a base's nested structure renamed with the family that overrides it", overriddenNested, {},
         RenameStructure(NestedN("B"), "Q"), done, nullptr},
        {"a nested structure renamed from the far end of its family", overriddenNested, {},
         RenameStructure(NestedN("E"), "Q"), done, nullptr},
        // A base that holds the structure through its bases: a reading refuses the file.
        {"a base's nested structure extending a structure derived from its holder", overriddenNested, {},
         ChangeBase(NestedN("B"), Top("E"), true),
         Refused("The structure 'B.N' can't extend 'E': its base 'B' holds it"), nullptr},
        {"a base's nested structure extending a structure derived from its holder, after one down the family took a "
         "base of its own", overriddenNested,
         {ChangeBase(NestedN("E"), Top("X"), false)}, ChangeBase(NestedN("B"), Top("E"), true),
         Refused("The structure 'B.N' can't extend 'E': its base 'B' holds it"), nullptr},
        // A base's nested structure extending the one that stands for it in a
        // derived structure (with a base of its own), or a structure that one
        // holds, with the derived structures before their bases in the file.
        {"a base's nested structure extending the one that stands for it, the bases last in the file",
         standInBeforeItsBase, {}, ChangeBase(NestedN("A"), NestedN("B"), true), done, nullptr},
        {"a base's nested structure extending a structure held by the one that stands for it, the base last in the "
         "file",
         standInHoldingBeforeItsBase, {}, ChangeBase(NestedN("A"), NestedAt("B.N", "M"), true), done, nullptr},
        // The start structure is a nested copy that the change makes anew.
        {"a base change that would make anew the nested copy that is the start structure", nestedCopies,
         {[=](HGRAMMAR g, std::string *why) {
             return why ? GrammarQueryStartNodeRefusal(g, NestedN("B")(g), why)
                        : GrammarChangeStartNode(g, NestedN("B")(g));
         }},
         ChangeBase(Top("B"), nullptr, true),
         Refused("The base of 'B' can't change: 'B.N', a copy of a base element that the change makes anew, is the "
                 "start structure."),
         nullptr},
        {"a base change that would make anew the nested copy down the family that is the start structure",
         nestedCopies,
         {[=](HGRAMMAR g, std::string *why) {
             return why ? GrammarQueryStartNodeRefusal(g, NestedN("D")(g), why)
                        : GrammarChangeStartNode(g, NestedN("D")(g));
         }},
         ChangeBase(Top("B"), Top("X"), false),
         Refused("The base of 'B' can't change: 'D.N', a copy of a base element that the change makes anew, is the "
                 "start structure."),
         nullptr},
        // A base of its own two levels down, in a nested structure of a derived structure.
        {"a nested structure's nested structure taking a base of its own", overriddenNested,
         {ChangeBase(NestedN("D"), Top("B"), true)}, ChangeBase(NestedAt("E.N", "N"), Top("B"), false), done,
         nullptr},
        // A structure leaving its base keeps its nested structure's name.
        {"a structure leaving its base, elements kept, keeps its nested structure's name", overriddenNested, {},
         ChangeBase(Top("E"), nullptr, false), done, nullptr},
        // A copy the change makes anew that a repeat count points at.
        {"a base change that would make anew a copy a repeat count uses", chainOfFour, {CountWith("A", "E", "b")},
         ChangeBase(Top("A"), Top("Y"), true),
         Refused("The base of 'A' can't change: 'E.b', a copy of a base element that the change makes anew, is used "
                 "by 'A' (repeat)."),
         nullptr},
        {"leaving the base of a copy a repeat count uses, the copies going", chainOfFour, {CountWith("Y", "E", "b")},
         ChangeBase(Top("E"), nullptr, true), Refused("The base of 'E' can't change: 'E.b',"), nullptr},
        {"leaving the base of a copy a repeat count uses, elements kept", chainOfFour, {CountWith("Y", "E", "b")},
         ChangeBase(Top("E"), nullptr, false), done, nullptr},
        // A refused delete leaves the grammar as it was, the base element's copies included.
        {"a refused delete of a base element a repeat count uses", chainOfFour, {CountWith("Y", "B", "b")},
         DeleteElement("B", "b"), Refused("The element 'B.b' can't be deleted: it is used by 'Y' (repeat)."),
         nullptr},

        // New elements and structures as scripts make them, before and after
        // they join the grammar.
        {"a new nested structure appended where nobody inherits", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) { return AppendNew(S(g, "E"), NewNestedElement("z"), why); }, done,
         [=](HGRAMMAR g, const std::string &) { EXPECT_EQ("z", NameOf(Nested(g, "E", "z"))); }},
        {"a new nested structure appended to the base of a chain", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) { return AppendNew(S(g, "A"), NewNestedElement("z"), why); }, done,
         [=](HGRAMMAR g, const std::string &) {
             for (const char *name : {"A", "B", "D", "E"}) EXPECT_EQ("z", NameOf(Nested(g, name, "z"))) << name;
         }},
        {"a new string without the kind's defaults appended to the base of a chain", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) { return AppendNew(S(g, "A"), NewElement(ELEMENT_STRING, "t", false), why); },
         done,
         [=](HGRAMMAR g, const std::string &) {
             // No type, in the new element and in its copies: none is written.
             for (const char *name : {"A", "B", "D", "E"}) {
                 STRING_LENGTH_TYPE type = STRING_LENGTH_FIXED;
                 EXPECT_EQ(RC_SUCCESS, StructureElementStringQueryType(ElementIn(S(g, name), "t"), &type));
                 EXPECT_EQ(STRING_LENGTH_NOT_SET, type) << name;
             }
         }},
        {"a nested structure's element without a structure", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) { return AppendNew(S(g, "A"), NewElement(ELEMENT_STRUCTURE, "z"), why); },
         Refused("An element of kind structure without a structure can't be added"), nullptr},
        {"a new nested structure without a name", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) { return AppendNew(S(g, "A"), NewNestedElement(nullptr), why); },
         Refused("A nested structure without a name can't be added"), nullptr},
        {"a new structure reference without a target", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) { return AppendNew(S(g, "E"), NewElement(ELEMENT_STRUCTURE_REF, "X"), why); },
         Refused("The structure reference 'X' can't be added: it refers to no structure"), nullptr},
        {"a new offset without a target", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) { return AppendNew(S(g, "E"), NewElement(ELEMENT_OFFSET, "X"), why); },
         Refused("The offset 'X' can't be added: it refers to no structure"), nullptr},
        {"a new structure without a name", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) {
             HSTRUCTURE structure = NewStructure(g, nullptr);
             RC rc = why ? GrammarQueryNodeAdditionRefusal(g, structure, why) : GrammarChangeAddNode(g, structure);
             EXPECT_EQ(RC_SUCCESS, StructureDestroy(structure, nullptr));
             return rc;
         },
         Refused("A structure without a name can't be added to the grammar"), nullptr},
        {"a new structure given its base before it joins the grammar follows the base's edits", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) {
             if (why) return RC_SUCCESS;
             HSTRUCTURE structure = NewStructure(g, "New");
             RC rc = StructureChangeParent(structure, S(g, "B"), true);
             // The base's edits while the new structure is outside the grammar.
             if (rc == RC_SUCCESS) rc = AppendNew(S(g, "B"), NewElement(ELEMENT_NUMBER, "zz"), nullptr);
             if (rc == RC_SUCCESS) rc = ElementRename(ElementIn(S(g, "B"), "a"), "ar", nullptr);
             if (rc == RC_SUCCESS) rc = DeleteIn(S(g, "B"), "b");
             if (rc == RC_SUCCESS) rc = GrammarChangeAddNode(g, structure);
             EXPECT_EQ(RC_SUCCESS, StructureDestroy(structure, nullptr));
             // And after it joined.
             if (rc == RC_SUCCESS) rc = ElementRename(ElementIn(S(g, "B"), "zz"), "zy", nullptr);
             return rc;
         },
         done,
         [=](HGRAMMAR g, const std::string &) {
             std::vector<std::string> names;
             for (STRUCTURE_ELEMENT *element : ElementsOf(S(g, "New"))) names.push_back(NameOf(element));
             EXPECT_EQ((std::vector<std::string>{"a0", "ar", "zy", "q"}), names);
         }},

        // A structure joining the grammar brings its links and those of
        // everything it holds: each names what the grammar holds or what
        // joins with it, or the join is refused.
        [] {
            HeldNew held = std::make_shared<Held>();
            return EditRow{"a new structure whose building block left the grammar before it joins", chainGrammar,
                           {MakeNew(held), BuildingBlock(NewOf(held), "X"), DeleteTop("X")}, JoinNew(held, true),
                           Refused("The structure 'New' can't be added: its building block, a structure no longer "
                                   "in the grammar,"),
                           nullptr};
        }(),
        [] {
            HeldNew held = std::make_shared<Held>();
            return EditRow{"a new structure whose base left the grammar before it joins", chainGrammar,
                           {MakeNew(held), ChangeBase(NewOf(held), Top("X"), true), DeleteTop("X")},
                           JoinNew(held, true),
                           Refused("The structure 'New' can't be added: its base, a structure no longer in the "
                                   "grammar,"),
                           nullptr};
        }(),
        [] {
            HeldNew held = std::make_shared<Held>();
            return EditRow{"a new structure whose nested structure's base left the grammar before it joins",
                           chainGrammar,
                           {MakeNew(held), AppendNestedToNew(held, "z"),
                            ChangeBase(NestedOfNew(held, "z"), Top("X"), true), DeleteTop("X")},
                           JoinNew(held, true),
                           Refused("The structure 'New' can't be added: the base of 'New.z', a structure no longer "
                                   "in the grammar,"),
                           nullptr};
        }(),
        // An element a script took out of its structure, holding it, brings
        // its links along where it is added again.
        [] {
            HeldNew held = std::make_shared<Held>();
            return EditRow{"a structure reference taken out and added again after its target left the grammar",
                           linkGrammar,
                           {HoldElement(held, "X", "r"), DeleteElement("X", "r"), DeleteTop("P")},
                           AppendHeld(held, "X"),
                           Refused("The element 'r' can't be added to 'X': its referenced structure, 'P', is not in "
                                   "the grammar's structures"),
                           nullptr};
        }(),
        [] {
            HeldNew held = std::make_shared<Held>();
            return EditRow{"an offset taken out and added again after its size element left the grammar",
                           linkGrammar,
                           {HoldElement(held, "X", "o"), DeleteElement("X", "o"), DeleteElement("Q", "q1")},
                           AppendHeld(held, "X"),
                           Refused("The element 'o' can't be added to 'X': its referenced size, 'q1', is not in the "
                                   "grammar's structures"),
                           nullptr};
        }(),
        [=] {
            HeldNew held = std::make_shared<Held>();
            return EditRow{"a structure reference taken out and added to another structure, its target in the "
                           "grammar",
                           linkGrammar, {HoldElement(held, "X", "r"), DeleteElement("X", "r")}, AppendHeld(held, "Q"),
                           done, [=](HGRAMMAR g, const std::string &) {
                               HSTRUCTURE target = nullptr;
                               EXPECT_EQ(RC_SUCCESS, StructureElementStructureRefQueryReferencedStructure(
                                                         ElementIn(S(g, "Q"), "r"), &target));
                               EXPECT_EQ(S(g, "P"), target);
                           }};
        }(),

        // A structure joins the grammar's structures once: the root node,
        // which holds them, and a structure in a list already never do.
        {"the root node added to its grammar's structures", chainGrammar, {}, AddNode(RootOf, -1),
         Refused("The root node can't be added: it holds the grammar's structures"), nullptr},
        {"the root node inserted first among its grammar's structures", chainGrammar, {}, AddNode(RootOf, 0),
         Refused("The root node can't be added: it holds the grammar's structures"), nullptr},
        {"another grammar's root node added", chainGrammar, {}, AddOtherRoot(),
         Refused("The structure 'Root node' can't be added to the grammar: it is a structure of another grammar."),
         nullptr},
        {"a top-level structure added again", chainGrammar, {}, AddNode(Top("B"), 0),
         Refused("The structure 'B' can't be added: it is one of the grammar's structures already"), nullptr},
        {"a nested structure added to the grammar's structures", chainGrammar, {}, AddNode(NestedN("Y"), -1),
         Refused("The structure 'N' can't be added: it is nested in 'Y' already"), nullptr},

        // An element bearing the name of one of the new base's elements
        // stands for it, as a reading has it, and is of its kind.
        {"a base whose element of the structure's element's name is of another kind", kindsGrammar, {},
         ChangeBase(Top("B"), Top("A"), true),
         Refused("The structure 'B' can't extend 'A': its element 'B.n' (String) has the name of 'A.n' (Number)"),
         nullptr},
        {"a base whose element of the structure's element's name is of another kind, elements kept", kindsGrammar,
         {}, ChangeBase(Top("B"), Top("A"), false),
         Refused("The structure 'B' can't extend 'A': its element 'B.n' (String)"), nullptr},
        {"a base whose element of a derived structure's element's name is of another kind", kindsGrammar, {},
         ChangeBase(Top("C"), Top("A"), true),
         Refused("The structure 'C' can't extend 'A': its element 'D.n' (String) has the name of 'A.n' (Number)"),
         nullptr},
        {"a base whose nested structure's element of a nested element's name is of another kind", kindsGrammar,
         {DeleteElement("B", "n")}, ChangeBase(Top("B"), Top("A"), true),
         Refused("The structure 'B' can't extend 'A': its element 'B.N.x' (String) has the name of 'A.N.x' (Number)"),
         nullptr},
        {"a base whose elements of the structure's elements' names are of their kinds", kindsGrammar, {},
         ChangeBase(Top("E"), Top("A"), true), done,
         [=](HGRAMMAR g, const std::string &) {
             STRUCTURE_ELEMENT *base = nullptr;
             EXPECT_EQ(RC_SUCCESS, StructureElementQueryParent(ElementIn(S(g, "E"), "n"), &base));
             EXPECT_EQ(ElementIn(S(g, "A"), "n"), base);
         }},
        // A reading fills the nested structure from its namesake before it
        // takes its own base.
        {"a base whose nested structure's element is of another kind than one of a nested structure with a base of "
         "its own",
         kindsGrammar, {}, ChangeBase(Top("F"), Top("A"), true),
         Refused("The structure 'F' can't extend 'A': its element 'F.N.x' (String) has the name of 'A.N.x' (Number)"),
         nullptr},

        // Lengths and colours the file writes as they are set, or refused.
        // A length of 0, in bits as in bytes, is none, which Y has; set, it
        // is Y's own, which the file keeps.
        {"a structure's length of 0 bits", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) { return SetLength(S(g, "Y"), "0", LENGTH_UNIT_BITS, why); }, done,
         nullptr},
        {"a structure's length of 4 bytes made 0 bits", chainGrammar,
         {[=](HGRAMMAR g, std::string *why) { return SetLength(S(g, "Y"), "4", LENGTH_UNIT_BYTES, why); }},
         [=](HGRAMMAR g, std::string *why) { return SetLength(S(g, "Y"), "0", LENGTH_UNIT_BITS, why); }, done,
         nullptr},
        {"a structure's length below 0", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) { return SetLength(S(g, "Y"), "-1", LENGTH_UNIT_BYTES, why); },
         Refused("The length '-1' can't be set on 'Y': a structure's length is not negative."), nullptr},
        {"a number's length below 0", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) { return SetElementLength(ElementIn(S(g, "Y"), "y1"), "-1", why); },
         Refused("The length '-1' can't be set on 'y1': the width of a number or an offset is not negative."),
         nullptr},
        // A string's -1 would be "remaining", which the file writes as the
        // word; a number's width is 1 to 64 bits; a constant past the 64-bit
        // range would be held as another one.
        {"a string's length below 0", chainGrammar, {}, SetElementLengthTo("Y", "s", "-1"),
         Refused("The length '-1' can't be set on 's': a length is not negative; what remains is the word "
                 "'remaining'."),
         nullptr},
        {"a number's width of 0", chainGrammar, {}, SetElementLengthTo("Y", "y1", "0"),
         Refused("The length '0' can't be set on 'y1': the width of a number or an offset is at least 1 bit"),
         nullptr},
        {"a number's width past 8 bytes", chainGrammar, {}, SetElementLengthTo("Y", "y1", "9"),
         Refused("The length '9' can't be set on 'y1': the width of a number or an offset is at most 8 bytes"),
         nullptr},
        {"a number's width of 8 bytes", chainGrammar, {}, SetElementLengthTo("Y", "y1", "8"), done, nullptr},
        {"a structure's length past the 64-bit range", chainGrammar, {},
         SetStructureLengthTo(Top("Y"), "99999999999999999999"),
         Refused("The length '99999999999999999999' can't be set on 'Y': its value lies past the 64-bit range"),
         nullptr},
        {"a structure's length worked out past the 64-bit range", chainGrammar, {},
         SetStructureLengthTo(Top("Y"), "4294967296*4294967296"),
         Refused("The length '4294967296*4294967296' can't be set on 'Y': its value lies past the 64-bit range"),
         nullptr},
        {"an element's colour component above 1", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) { return SetColor(ElementIn(S(g, "Y"), "y1"), nullptr, {1.5f, 0, 0}, why); },
         Refused("The colour (1.5, 0, 0) can't be set: red, green and blue are each a fraction from 0 to 1"),
         nullptr},
        {"a structure's colour components outside 0 to 1", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) { return SetColor(nullptr, S(g, "Y"), {2, -1, 0.5f}, why); },
         Refused("The colour (2, -1, 0.5) can't be set"), nullptr},

        // Edits past the reader's bound on copies of inherited elements: a new
        // base for a family, and elements appended to the base of a large or
        // deep family. What was accepted before saves and reads back.
        {"a base for a family past the reader's bound", FamilyGrammar(60, 1, 10, 2000, false), {}, baseBig,
         Refused("Structure 'B' takes the grammar past 100000 copies of inherited elements"),
         ReadersBound(FamilyGrammar(60, 1, 10, 2000, true))},
        {"a base for a family within the reader's bound", FamilyGrammar(60, 1, 10, 1000, false), {}, baseBig, done,
         nullptr},
        // 1500 structures of 60 copies each: the 7th append passes 100,000.
        {"appends to the base of a large family past the reader's bound", FamilyGrammar(1500, 1, 60, 1, false),
         sixAppends, AppendNumber("B", "new7"),
         Refused("Structure 'B' takes the grammar past 100000 copies of inherited elements"),
         ReadersBound(FamilyGrammar(1500, 1, 67, 1, false))},
        // A chain of 50 over a base of 1960: the 16th append passes it.
        {"appends to the base of a deep family past the reader's bound", FamilyGrammar(50, 50, 1960, 1, false),
         appends, AppendNumber("B", "new16"),
         Refused("Structure 'B' takes the grammar past 100000 copies of inherited elements"),
         ReadersBound(FamilyGrammar(50, 50, 1976, 1, false))},
        // A family of nested structures that extend the level before, each
        // level's copies of the one before's nested structures within them:
        // 66 elements in L0 read fine, and one append makes the 67 a reading
        // takes; the next is one too many, in either file order.
        {"an append to the base of a nested family up to the reader's bound", NestedFamilyGrammar(66, 0), {},
         AppendNumber("L0", "new1"), done,
         [=](HGRAMMAR g, const std::string &) { EXPECT_EQ(67, (int)ElementsOf(S(g, "L0")).size()); }},
        {"an append to the base of a nested family past the reader's bound", NestedFamilyGrammar(66, 0),
         {AppendNumber("L0", "new1")}, AppendNumber("L0", "new2"),
         Refused("Structure 'L0' takes the grammar past 100000 copies of inherited elements"),
         ReadersBound(NestedFamilyGrammar(66, 2), "L0")},
        {"an append to the base of a nested family written from its last level past the reader's bound",
         NestedFamilyGrammar(66, 0, true), {AppendNumber("L0", "new1")}, AppendNumber("L0", "new2"),
         Refused("Structure 'L0' takes the grammar past 100000 copies of inherited elements"),
         ReadersBound(NestedFamilyGrammar(66, 2, true), "L0")},
        // With 67 in L0, X extending L1 adds what L1 holds, 250, and stays
        // within the bound; extending L2 adds 799 and passes it.
        {"a base from a nested family at the reader's bound within it", NestedFamilyGrammar(67, 0), {},
         ChangeBase(Top("X"), Top("L1"), true), done, nullptr},
        {"a base from a nested family at the reader's bound past it", NestedFamilyGrammar(67, 0), {},
         ChangeBase(Top("X"), Top("L2"), true),
         Refused("Structure 'X' takes the grammar past 100000 copies of inherited elements"),
         ReadersBound(NestedFamilyGrammar(67, 0, false, "L2"), "X")},
        // A new structure given a level as its base before it joins the
        // grammar: it counts what its base holds, as X does above.
        {"a new structure with a base from a nested family at the reader's bound joining it within it",
         NestedFamilyGrammar(67, 0), {}, JoinWithBase("L1"), done, nullptr},
        {"a new structure with a base from a nested family at the reader's bound joining it past it",
         NestedFamilyGrammar(67, 0), {}, JoinWithBase("L2"),
         Refused("Structure 'New' takes the grammar past 100000 copies of inherited elements"),
         ReadersBound(NestedFamilyGrammar(67, 0, false, nullptr,
                                          "<structure name='New' extends='L2'><number name='q'/></structure>"),
                      "New")},
        // B leaving Old for Big with the fill: its copies of Old's elements go,
        // in D0.. too. With 1600 in Big a reading counts 1600 + 60 * 1601 =
        // 97,660 and the change is carried out; with 1700 it counts 103,760.
        // Keeping Old's copies as B's own elements passes the bound.
        {"a base change within the reader's bound once the old base's copies go", RebasedFamily(1000, 1600, false), {},
         ChangeBase(Top("B"), Top("Big"), true), done,
         [=](HGRAMMAR g, const std::string &) {
             EXPECT_EQ(1601u, ElementsOf(S(g, "B")).size());
             EXPECT_EQ(1602u, ElementsOf(S(g, "D59")).size());
         }},
        {"a base change past the reader's bound with the old base's copies gone", RebasedFamily(1000, 1700, false), {},
         ChangeBase(Top("B"), Top("Big"), true),
         Refused("Structure 'B' takes the grammar past 100000 copies of inherited elements"),
         ReadersBound(RebasedFamily(1000, 1700, true))},
        {"a base change keeping the old base's copies past the reader's bound", RebasedFamily(1000, 1600, false), {},
         ChangeBase(Top("B"), Top("Big"), false),
         Refused("Structure 'B' takes the grammar past 100000 copies of inherited elements"),
         ReadersBound(FamilyGrammar(60, 1, 1001, 1600, true))},
        // Derived structures' nested structures that hold an element of their
        // own are written; a reading counts their base where it has set the
        // enclosing structure's base by then, where the base comes first.
        {"an append to a base's nested structure that derived structures override, the base first, past the reader's "
         "bound",
         OverriddenNestedFamily(50, 991, true), {},
         [=](HGRAMMAR g, std::string *why) { return AppendNew(Nested(g, "B", "N"), NewElement(ELEMENT_NUMBER, "z"), why); },
         Refused("Structure 'N' takes the grammar past 100000 copies of inherited elements"),
         ReadersBound(OverriddenNestedFamily(50, 992, true), "N")},
        {"an append to a base's nested structure whose plain copies references name, past the reader's bound",
         LinkedCopiesFamily(50, 991), {},
         [=](HGRAMMAR g, std::string *why) { return AppendNew(Nested(g, "B", "N"), NewElement(ELEMENT_NUMBER, "z"), why); },
         Refused("Structure 'N' takes the grammar past 100000 copies of inherited elements"),
         ReadersBound(LinkedCopiesFamily(50, 992), "N")},
        {"an append to a base's nested structure that derived structures override, the base last, within the reader's "
         "bound",
         OverriddenNestedFamily(50, 991, false), {},
         [=](HGRAMMAR g, std::string *why) { return AppendNew(Nested(g, "B", "N"), NewElement(ELEMENT_NUMBER, "z"), why); },
         done, nullptr},

        // Refusals in words where the engine's code alone said nothing.
        {"a repeat count of another kind", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) {
             STRUCTURE_ELEMENT *counter = ElementIn(S(g, "Y"), "s");
             return why ? StructureQueryRepeatCountRefusal(S(g, "X"), counter, why)
                        : StructureChangeRepeatCountElement(S(g, "X"), counter);
         },
         Refused("The element 'Y.s' can't be the repeat count of 'X': only a number element counts repeats."),
         nullptr},
        {"a repeat count outside the grammar", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) {
             STRUCTURE_ELEMENT *counter = NewElement(ELEMENT_NUMBER, "free");
             RC rc = why ? StructureQueryRepeatCountRefusal(S(g, "X"), counter, why)
                         : StructureChangeRepeatCountElement(S(g, "X"), counter);
             EXPECT_EQ(RC_SUCCESS, StructureElementDestroy(counter));
             return rc;
         },
         Refused("The element 'free' can't be the repeat count of 'X': it is not in the grammar's structures"),
         nullptr},
        {"a repeat count for a structure not yet in the grammar", chainOfFour, {},
         [=](HGRAMMAR g, std::string *why) {
             HSTRUCTURE structure = NewStructure(g, "New");
             STRUCTURE_ELEMENT *counter = ElementIn(S(g, "E"), "b");
             RC rc = why ? StructureQueryRepeatCountRefusal(structure, counter, why)
                         : StructureChangeRepeatCountElement(structure, counter);
             EXPECT_EQ(RC_SUCCESS, StructureDestroy(structure, nullptr));
             return rc;
         },
         Refused("The structure 'New' that is not in the grammar's structures can't take 'E.b' as its repeat count"),
         nullptr},
        {"a structure as its own base", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) {
             return why ? StructureQueryParentChangeRefusal(S(g, "Y"), S(g, "Y"), why)
                        : StructureChangeParent(S(g, "Y"), S(g, "Y"), true);
         },
         Refused("The structure 'Y' can't extend 'Y', which takes its settings from it"), nullptr},
        {"a base at the end of a chain back to it", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) {
             return why ? StructureQueryParentChangeRefusal(S(g, "A"), S(g, "E"), why)
                        : StructureChangeParent(S(g, "A"), S(g, "E"), false);
         },
         Refused("The structure 'A' can't extend 'E', which takes its settings from it"), nullptr},
        {"must match on a nested structure", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) {
             STRUCTURE_ELEMENT *element = ElementIn(S(g, "Y"), "N");
             return why ? StructureElementQueryMustMatchRefusal(element, true, why)
                        : StructureElementSetMustMatch(element, true);
         },
         Refused("The structure 'N' can't be set to must match"), nullptr},
        {"no start structure", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) {
             return why ? GrammarQueryStartNodeRefusal(g, nullptr, why) : GrammarChangeStartNode(g, nullptr);
         },
         Refused("The grammar can't be without a start structure"), nullptr},
        {"a start structure outside the grammar", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) {
             HSTRUCTURE structure = NewStructure(g, "New");
             RC rc = why ? GrammarQueryStartNodeRefusal(g, structure, why) : GrammarChangeStartNode(g, structure);
             EXPECT_EQ(RC_SUCCESS, StructureDestroy(structure, nullptr));
             return rc;
         },
         Refused("The structure 'New' can't be the start structure: it is not in the grammar's structures"),
         nullptr},
        {"the root node as the start structure", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) {
             HSTRUCTURE root = nullptr;
             EXPECT_EQ(RC_SUCCESS, GrammarQueryRootNode(g, &root));
             return why ? GrammarQueryStartNodeRefusal(g, root, why) : GrammarChangeStartNode(g, root);
         },
         Refused("The structure 'Root node' can't be the start structure"), nullptr},
        {"a start structure nested in a structure outside the grammar", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) {
             HSTRUCTURE outside = NewStructure(g, "New"), nested = nullptr;
             STRUCTURE_ELEMENT *element = NewNestedElement("Q");
             EXPECT_EQ(RC_SUCCESS, StructureChangeAppendElement(outside, element, nullptr));
             EXPECT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(element, &nested));
             HGRAMMAR owner = nullptr;
             EXPECT_EQ(RC_SUCCESS, StructureQueryGrammar(nested, &owner));
             EXPECT_EQ(g, owner);  // a structure of the grammar, in no list the file holds
             RC rc = why ? GrammarQueryStartNodeRefusal(g, nested, why) : GrammarChangeStartNode(g, nested);
             EXPECT_EQ(RC_SUCCESS, StructureElementDestroy(element));
             EXPECT_EQ(RC_SUCCESS, StructureDestroy(outside, nullptr));
             return rc;
         },
         Refused("The structure 'Q' can't be the start structure: it is not in the grammar's structures"), nullptr},

        // What a script queries is what the save reads back: limits and fixed
        // values in the type the number's values are read in, a name, a length.
        {"a number made signed", settersGrammar, {},
         SetNumber("A", "n", [](STRUCTURE_ELEMENT *e) { return StructureElementNumberSetSigned(e, SIGNED_TYPE_SIGNED); }),
         done,
         [](HGRAMMAR g, const std::string &) {
             EXPECT_EQ(VALUE_NUMBER_SIGNED, ValueTypeOf(g, "A", "n", -1));
             EXPECT_EQ(VALUE_NUMBER_SIGNED, ValueTypeOf(g, "A", "n", -2));
         }},
        {"a number made a float", settersGrammar, {},
         SetNumber("A", "n", [](STRUCTURE_ELEMENT *e) { return StructureElementNumberSetType(e, NUMBER_FLOAT); }),
         done,
         [](HGRAMMAR g, const std::string &) {
             EXPECT_EQ(VALUE_NUMBER_FLOAT, ValueTypeOf(g, "A", "n", -1));
             EXPECT_EQ(VALUE_NUMBER_FLOAT, ValueTypeOf(g, "A", "n", -2));
         }},
        {"a structure whose numbers take their signedness from it made signed", settersGrammar, {},
         [](HGRAMMAR g, std::string *why) {
             return why ? RC_SUCCESS : StructureSetDefaultSigned(Structure(g, "A"), SIGNED_TYPE_SIGNED);
         },
         done, [](HGRAMMAR g, const std::string &) { EXPECT_EQ(VALUE_NUMBER_SIGNED, ValueTypeOf(g, "A", "n", -1)); }},
        {"a base structure whose numbers' overrides hold limits made signed", derivedNumbers, {},
         [](HGRAMMAR g, std::string *why) {
             return why ? RC_SUCCESS : StructureSetDefaultSigned(Structure(g, "B"), SIGNED_TYPE_SIGNED);
         },
         done,
         [](HGRAMMAR g, const std::string &) {
             EXPECT_EQ(VALUE_NUMBER_SIGNED, ValueTypeOf(g, "D", "k", -1));
             EXPECT_EQ(VALUE_NUMBER_SIGNED, ValueTypeOf(g, "B", "k", 1));
         }},
        {"a base element made a float, its override holding a limit", derivedNumbers, {},
         SetNumber("B", "k", [](STRUCTURE_ELEMENT *e) { return StructureElementNumberSetType(e, NUMBER_FLOAT); }),
         done,
         [](HGRAMMAR g, const std::string &) {
             EXPECT_EQ(VALUE_NUMBER_FLOAT, ValueTypeOf(g, "D", "k", -1));
             EXPECT_EQ(VALUE_NUMBER_FLOAT, ValueTypeOf(g, "B", "k", 0));
         }},
        {"a base element made a float, a derived copy holding a length of one byte", derivedNumbers, {},
         SetNumber("B", "m", [](STRUCTURE_ELEMENT *e) { return StructureElementNumberSetType(e, NUMBER_FLOAT); }),
         done,
         [](HGRAMMAR g, const std::string &) {
             int64 length = 0;
             EXPECT_EQ(RC_SUCCESS, StructureElementQueryLength(ElementIn(Structure(g, "D"), "m"), &length, nullptr,
                                                               nullptr));
             EXPECT_EQ(2, length);
         }},
        {"an element made without a name added", settersGrammar, {},
         [](HGRAMMAR g, std::string *why) {
             STRUCTURE_ELEMENT *element = nullptr;
             EXPECT_EQ(RC_SUCCESS, StructureElementCreate(&element, ELEMENT_NUMBER, nullptr, true));
             return AppendNew(Structure(g, "B"), element, why);
         },
         done,
         [](HGRAMMAR g, const std::string &) {
             STRUCTURE_ELEMENT *added = ElementsOf(Structure(g, "B")).back();
             HSTRING name = nullptr;
             EXPECT_EQ(RC_SUCCESS, StructureElementQueryName(added, &name));
             ASSERT_NE(nullptr, name);
             EXPECT_STREQ("", StringGetUTF8String(name));
         }},

        // An override inherited again: Mid's Body is Base's again, and what
        // Top holds of it follows through the chain.
        {"an override that a derived structure copies, inherited again", OverrideChain(false), {},
         DeleteElement("Mid", "Body"), done,
         [=](HGRAMMAR g, const std::string &) {
             STRUCTURE_ELEMENT *top = ElementIn(S(g, "Top"), "Body"), *base = nullptr;
             EXPECT_EQ(RC_SUCCESS, StructureElementQueryParent(top, &base));
             EXPECT_EQ(ElementIn(S(g, "Mid"), "Body"), base);
             for (const char *structure : {"Mid", "Top", "Low"}) {
                 int64 length = 0;
                 StructureElementQueryLength(ElementIn(S(g, structure), "Body"), &length, nullptr, nullptr);
                 EXPECT_EQ(1, length) << structure;
             }
         }},
        {"an override that a derived structure overrides in turn, inherited again", OverrideChain(true), {},
         DeleteElement("Mid", "Body"), done,
         [=](HGRAMMAR g, const std::string &) {
             STRUCTURE_ELEMENT *top = ElementIn(S(g, "Top"), "Body"), *base = nullptr;
             EXPECT_EQ(RC_SUCCESS, StructureElementQueryParent(top, &base));
             EXPECT_EQ(ElementIn(S(g, "Mid"), "Body"), base);
             int64 mid = 0, own = 0;
             StructureElementQueryLength(ElementIn(S(g, "Mid"), "Body"), &mid, nullptr, nullptr);
             StructureElementQueryLength(top, &own, nullptr, nullptr);
             EXPECT_EQ(1, mid);
             EXPECT_EQ(3, own);
         }},
        // What points at the override would lose it.
        {"an override that a repeat count names, inherited again", OverrideChain(false),
         {CountWith("X", "Mid", "Size")}, DeleteElement("Mid", "Size"),
         Refused("The element 'Mid.Size' can't be inherited again: it is used by 'X' (repeat)."), nullptr},

        // Carried out, as the file holds the end state.
        {"a base element whose override is a repeat count", overrideGrammar, {CountWith("X", "D", "a")},
         DeleteElement("B", "a"), done,
         [=](HGRAMMAR g, const std::string &) {
             STRUCTURE_ELEMENT *counter = nullptr;
             EXPECT_EQ(RC_SUCCESS, StructureQueryRepeatCountElement(S(g, "X"), &counter));
             EXPECT_EQ(ElementIn(S(g, "D"), "a"), counter);
         }},
        {"a base's nested structure that a derived structure overrides", overrideGrammar, {}, DeleteElement("B", "N"),
         done,
         [=](HGRAMMAR g, const std::string &) {
             EXPECT_EQ(-1, IndexIn(S(g, "B"), "N"));
             HSTRUCTURE nested = Nested(g, "D", "N");
             EXPECT_EQ(1, IndexIn(nested, "n2"));
         }},
        {"no enclosing structure for a top-level structure", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) {
             return why ? StructureQueryEnclosingRefusal(S(g, "Y"), nullptr, why)
                        : StructureSetEnclosingStructure(S(g, "Y"), nullptr);
         },
         nothingToChange, [=](HGRAMMAR g, const std::string &) { EXPECT_EQ(0, IndexOf(g, "Y")); }},
        // The refill of a derived structure after its base changed keeps the
        // base its nested structure names, and the count it holds with it.
        {"a base change under a nested structure with a base of its own that holds a repeat count", countedOwnBase,
         {}, ChangeBase(Top("B"), nullptr, true), done,
         [=](HGRAMMAR g, const std::string &) {
             HSTRUCTURE base = nullptr;
             StructureQueryParent(NestedN("D")(g), &base);
             EXPECT_EQ(S(g, "X"), base);
             EXPECT_NE(nullptr, ElementAt(g, "D.N", "x1"));
             int32 count = 0;
             StructureQueryElementCount(S(g, "D"), &count);
             EXPECT_EQ(1, count);
         }},
        {"an element renamed to its own name", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) { return ElementRename(ElementIn(S(g, "Y"), "y1"), "y1", why); },
         nothingToChange, nullptr},
        {"an inherited element renamed to its own name", chainGrammar, {},
         [=](HGRAMMAR g, std::string *why) { return ElementRename(ElementIn(S(g, "D"), "a"), "a", why); },
         nothingToChange, nullptr},

        // What a nested structure that stands for a base's, with a base of its
        // own, lists takes nothing from the base's namesake, in memory and read
        // back alike: a base's setting changed later stays away from it.
        {"the encoding of a base's nested structure that another stands for", overriddenNestedHolder, {},
         SetEncoding(NestedAt("A", "N"), "UTF-8"), done, nullptr},
        {"the encoding of a nested structure within one that another stands for", overriddenNestedHolder, {},
         SetEncoding(NestedAt("A.N", "M"), "UTF-8"), done, nullptr},
        {"the description of an element of a nested structure that another stands for", nestedOverOwnBase, {},
         SetDescription("A.N", "n1", "first"), done, nullptr},
        // A base change to the structure a nested structure stands for.
        {"a base's nested structure extending the one that stands for it, elements kept", nestedOverOwnBaseLinked,
         {}, ChangeBase(NestedAt("A", "N"), NestedAt("B", "N"), false), done, nullptr},
        // A fixed value the file has no place for.
        {"a fixed value for a structure reference", overriddenNestedHolder, {}, AddFixedValue("D.N", "r"),
         Refused("The element 'r' can't take a fixed value: the file holds none for a structure reference."),
         nullptr},
        {"a fixed value for a nested structure", overriddenNestedHolder, {}, AddFixedValue("A", "N"),
         Refused("The element 'N' can't take a fixed value: the file holds none for a nested structure."), nullptr},
    };
    // A value an element holds, edited in place: what its file reads back is
    // carried out, the rest refused (the type a reading gives the value for
    // its holder, a name where the file keeps one, texts XML holds).
    const std::string held = heldValuesGrammar;
    const VALUE_ROLE minimum = VALUE_ROLE_MINIMUM, maximum = VALUE_ROLE_MAXIMUM, fixed = VALUE_ROLE_FIXED;
    const EditRow heldRows[] = {
        {"an unsigned number's minimum set to another unsigned number", held, {},
         EditHeld("n", minimum, VALUE_NUMBER_UNSIGNED, 5, nullptr), done, nullptr},
        {"an unsigned number's maximum set to a float", held, {},
         EditHeld("n", maximum, VALUE_NUMBER_FLOAT, 2.5, nullptr),
         Refused("The maximum of 'n' can't hold a floating-point number: the file reads it back as an unsigned "
                 "number."),
         nullptr},
        {"an unsigned number's minimum set to a signed number", held, {},
         EditHeld("n", minimum, VALUE_NUMBER_SIGNED, 5, nullptr),
         Refused("The minimum of 'n' can't hold a signed number"), nullptr},
        {"an unsigned number's minimum set to a text", held, {}, EditHeld("n", minimum, VALUE_STRING, 0, "x"),
         Refused("The minimum of 'n' can't hold a text"), nullptr},
        {"a name on a number's limit", held, {}, EditHeld("n", minimum, VALUE_NONE, 0, "low"),
         Refused("The minimum of 'n' can't take a name: the file keeps none for a limit."), nullptr},
        {"a float number's minimum set to another float", held, {}, EditHeld("f", minimum, VALUE_NUMBER_FLOAT, -1.25, nullptr),
         done, nullptr},
        {"a float number's minimum set to an unsigned number", held, {},
         EditHeld("f", minimum, VALUE_NUMBER_UNSIGNED, 2, nullptr),
         Refused("The minimum of 'f' can't hold an unsigned number: the file reads it back as a floating-point"),
         nullptr},
        {"a number's fixed value renamed", held, {}, EditHeld("n", fixed, VALUE_NONE, 0, "uno"), done, nullptr},
        {"a number's fixed value renamed with a control character", held, {},
         EditHeld("n", fixed, VALUE_NONE, 0, "a\x01"),
         Refused("The fixed value of 'n' can't take this name. The name can't hold the character U+0001"), nullptr},
        {"a number's fixed value set to a text", held, {}, EditHeld("n", fixed, VALUE_STRING, 0, "x"),
         Refused("The fixed value of 'n' can't hold a text"), nullptr},
        {"an offset's fixed value set to a signed number", held, {},
         EditHeld("o", fixed, VALUE_NUMBER_SIGNED, -2, nullptr), done, nullptr},
        {"an offset's fixed value set to an unsigned number", held, {},
         EditHeld("o", fixed, VALUE_NUMBER_UNSIGNED, 2, nullptr),
         Refused("The fixed value of 'o' can't hold an unsigned number: the file reads it back as a signed"),
         nullptr},
        {"a name on an offset's fixed value", held, {}, EditHeld("o", fixed, VALUE_NONE, 0, "three"),
         Refused("The fixed value of 'o' can't take a name: the file holds one fixed value"), nullptr},
        {"a string's minimum set to another text", held, {}, EditHeld("s", minimum, VALUE_STRING, 0, "b"), done,
         nullptr},
        {"a string's minimum set to a control character", held, {}, EditHeld("s", minimum, VALUE_STRING, 0, "\x01"),
         Refused("The minimum of 's' can't take this text. The text can't hold the character U+0001"), nullptr},
        {"a string's minimum set to no text", held, {}, EditHeld("s", minimum, VALUE_STRING, 0, nullptr),
         Refused("The minimum of 's' can't be a string without text"), nullptr},
        // Encoding names are texts of the file.
        {"a control character as a string's encoding", held, {}, SetStringEncoding("s", "\x01"),
         Refused("The encoding name can't hold the character U+0001"), nullptr},
        {"a control character as a structure's default encoding", held, {}, SetStructureEncoding("\x01"),
         Refused("The encoding name can't hold the character U+0001"), nullptr},
        {"a structure's default encoding", held, {}, SetStructureEncoding("UTF-8"), done, nullptr},
    };
    rows.insert(rows.end(), std::begin(heldRows), std::end(heldRows));
    rows.insert(rows.end(), FileHoldsRows().begin(), FileHoldsRows().end());
    rows.insert(rows.end(), FollowingRows().begin(), FollowingRows().end());
    return rows;
}

// Memory is what its save reads back as: the engine's checked save passes
// and writes the same, a reading logs nothing and gives the same structures,
// elements and mapping, and a second save writes the same bytes.
void ExpectSaveReadsBackAsHeld(Model &model, const std::function<void(HGRAMMAR, const std::string &)> &check)
{
    const std::string first = model.Write();
    std::string written, reason;
    EXPECT_EQ(RC_SUCCESS, GrammarWriteChecked(model.grammar, "1.17", false, nullptr, &written, &reason)) << reason;
    EXPECT_EQ(first, written);
    Model again(first);
    ASSERT_EQ(RC_SUCCESS, again.read);
    EXPECT_EQ(std::vector<std::string>(), again.recorder.Texts());
    EXPECT_EQ(Describe(model.grammar), Describe(again.grammar));
    EXPECT_EQ(Mappings(model.grammar), Mappings(again.grammar));
    if (check) check(again.grammar, "");
    EXPECT_EQ(first, again.Write());
}

class GrammarEditTable : public ::testing::TestWithParam<EditRow> {};

void PrintTo(const EditRow &row, std::ostream *out)
{
    *out << row.name;
}

// The row's name as a test's: each word capitalised, what is not a letter
// or a digit left out.
std::string TestName(const ::testing::TestParamInfo<EditRow> &info)
{
    std::string name;
    bool wordStart = true;
    for (const char *c = info.param.name; *c; c++) {
        if (!isalnum(static_cast<unsigned char>(*c))) {
            wordStart = *c == ' ';
            continue;
        }
        name += wordStart ? static_cast<char>(toupper(static_cast<unsigned char>(*c))) : *c;
        wordStart = false;
    }
    return name;
}

}  // namespace

// Edits of every shape a grammar takes (nested structures standing for a
// base's, with a base of their own; chains; links into derived structures;
// new elements and structures; families at the reader's bound), as scripts
// and the grammar window make them: each is refused with a reason in words,
// the grammar and its save as they were, or carried out as a reading of the
// save shows it. Nothing whose end state the file holds is refused.
TEST_P(GrammarEditTable, IsRefusedInWordsWithTheSaveUnchangedOrReadsBackAsHeld)
{
    const EditRow &row = GetParam();
    Model model(row.grammar);
    ASSERT_EQ(RC_SUCCESS, model.read);
    ASSERT_EQ(std::vector<std::string>(), model.recorder.Texts());
    for (size_t i = 0; i < row.before.size(); i++) {
        SCOPED_TRACE("edit before it, " + std::to_string(i + 1));
        std::string why;
        ASSERT_EQ(RC_SUCCESS, row.before[i](model.grammar, &why));
        ASSERT_EQ("", why);
        ASSERT_EQ(RC_SUCCESS, row.before[i](model.grammar, nullptr));
    }
    const std::string layout = Describe(model.grammar), saved = model.Write();
    std::string why;
    ASSERT_EQ(RC_SUCCESS, row.edit(model.grammar, &why));
    if (row.outcome.kind == Outcome::REFUSED) {
        EXPECT_EQ(0u, why.rfind(row.outcome.reason, 0)) << why;
        EXPECT_EQ(RC_INVALID_CONTEXT, row.edit(model.grammar, nullptr));
        EXPECT_EQ(layout, Describe(model.grammar));
        EXPECT_EQ(saved, model.Write());
        if (row.check) row.check(model.grammar, why);
        ExpectSaveReadsBackAsHeld(model, nullptr);
        return;
    }
    EXPECT_EQ("", why);
    ASSERT_EQ(RC_SUCCESS, row.edit(model.grammar, nullptr));
    const bool changed = layout != Describe(model.grammar) || saved != model.Write();
    EXPECT_EQ(row.outcome.kind == Outcome::DONE, changed);
    if (row.check) row.check(model.grammar, "");
    ExpectSaveReadsBackAsHeld(model, row.check);
}

INSTANTIATE_TEST_SUITE_P(Rows, GrammarEditTable, ::testing::ValuesIn(EditRows()), TestName);

// A nested structure that an element of another kind stands for keeps its
// name, whichever way it is renamed: under another name the file would hold
// both, and a reading would take the element for another kind than its
// base element. (The grammar's reading says so in the log, which the table
// above allows for no row.)
TEST(GrammarEditRenames, ANestedStructureAnElementOfAnotherKindStandsForKeepsItsName)
{
    const struct {
        const char *name;
        bool structure;
    } cases[] = {{"Z", false}, {"", false}, {"S1", false}, {"Z", true}, {"S1", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.structure ? " as a structure" : " as an element"));
        Model model(standInGrammar);
        ASSERT_EQ(RC_SUCCESS, model.read);
        const std::string saved = model.Write();
        std::string why;
        Step rename = c.structure ? RenameStructure(NestedAt("S0", "b0"), c.name) : RenameElementAt("S0", "b0", c.name);
        ASSERT_EQ(RC_SUCCESS, rename(model.grammar, &why));
        EXPECT_EQ(0u, why.find("'b0' stands for an element of another kind in 'S1'")) << why;
        EXPECT_EQ(RC_INVALID_CONTEXT, rename(model.grammar, nullptr));
        std::string written, reason;
        EXPECT_EQ(RC_SUCCESS, GrammarWriteChecked(model.grammar, "1.17", false, nullptr, &written, &reason)) << reason;
        EXPECT_EQ(saved, model.Write());
    }
}

namespace {

// Every structure of the grammar, nested ones within, in file order.
std::vector<HSTRUCTURE> AllStructures(HGRAMMAR grammar)
{
    std::vector<HSTRUCTURE> all;
    int32 count = 0;
    EXPECT_EQ(RC_SUCCESS, GrammarQueryNodeCount(grammar, &count));
    for (int32 i = 0; i < count; i++) {
        HSTRUCTURE node = nullptr;
        EXPECT_EQ(RC_SUCCESS, GrammarQueryNodeByIndex(grammar, i, &node));
        all.push_back(node);
    }
    for (size_t next = 0; next < all.size(); next++)
        for (STRUCTURE_ELEMENT *element : ElementsOf(all[next])) {
            HSTRUCTURE nested = nullptr;
            if (StructureElementStructureQueryStructure(element, &nested) == RC_SUCCESS && nested)
                all.push_back(nested);
        }
    return all;
}

}  // namespace

// The figure a grammar keeps for its edits' bound on inherited copies is the
// count a walk of the grammar makes anew, whatever edit comes between: each
// step works the figure out, makes an edit drawn from the engine's doors
// (insertions, which bring the figure up to date, deletes, renames, bases,
// structures joining, repeat counts, a copy of the grammar, a reading of the
// save), and compares what the grammar still keeps with the walk's count.
TEST(GrammarInheritedCopies, TheKeptFigureIsTheCountOfTheGrammarAsItStands)
{
    const std::vector<std::string> shapes = {IssueGrammar(false),
                                             IssueGrammar(true),
                                             FamilyGrammar(6, 3, 4, 5, false),
                                             OverriddenNestedFamily(4, 3, true),
                                             OverriddenNestedFamily(4, 3, false),
                                             LinkedCopiesFamily(3, 2),
                                             RebasedFamily(3, 4, false),
                                             countedOwnBase,
                                             chainOfFour,
                                             overriddenNested,
                                             nestedOverOwnBase,
                                             standInBeforeItsBase,
                                             standInHoldingBeforeItsBase,
                                             nestedCopies};
    int keptAfterAnEdit = 0;
    for (int sequence = 0; sequence < 700; sequence++) {
        std::mt19937 random(sequence);
        auto below = [&](size_t n) { return n ? static_cast<size_t>(random() % n) : 0; };
        const std::string &shape = shapes[sequence % shapes.size()];
        auto model = std::make_unique<Model>(shape);
        ASSERT_EQ(RC_SUCCESS, model->read) << sequence;
        HGRAMMAR copy = nullptr, g = model->grammar;
        for (int step = 0; step < 16; step++) {
            SCOPED_TRACE("sequence " + std::to_string(sequence) + ", step " + std::to_string(step));
            const std::vector<HSTRUCTURE> all = AllStructures(g);
            HSTRUCTURE target = all[below(all.size())], other = all[below(all.size())];
            const std::vector<STRUCTURE_ELEMENT *> elements = ElementsOf(target);
            STRUCTURE_ELEMENT *element = elements.empty() ? nullptr : elements[below(elements.size())];
            const std::string name = "p" + std::to_string(step);
            bool kept = false;
            int64 keptCopies = 0, counted = 0;
            ASSERT_EQ(RC_SUCCESS, StructureQueryInheritedCopiesCounts(target, true, &kept, &keptCopies, &counted));
            ASSERT_TRUE(kept);
            ASSERT_EQ(counted, keptCopies);
            const int door = static_cast<int>(below(11));
            switch (door) {
            case 0: AppendNew(target, NewElement(ELEMENT_NUMBER, name.c_str()), nullptr); break;
            case 1: {
                STRUCTURE_ELEMENT *number = NewElement(ELEMENT_NUMBER, name.c_str());
                StructureChangeInsertElementAtIndex(target, number, static_cast<int32>(below(elements.size() + 1)));
                StructureElementDestroy(number);
                break;
            }
            case 2: AppendNew(target, NewNestedElement(name.c_str()), nullptr); break;
            case 3:
                if (element) StructureDeleteElementAtIndex(target, IndexIn(target, NameOf(element).c_str()));
                break;
            case 4:
                if (element) ElementRename(element, name.c_str(), nullptr);
                break;
            case 5: StructureChangeParent(target, other == target ? nullptr : other, below(2) == 0); break;
            case 6: {
                HSTRUCTURE joining = NewStructure(g, name.c_str());
                StructureChangeParent(joining, other, true);
                GrammarChangeAddNode(g, joining);
                StructureDestroy(joining, nullptr);
                break;
            }
            case 7: Rename(target, name.c_str()); break;
            case 8:
                if (element) StructureChangeRepeatCountElement(other, element);
                break;
            case 9:
                if (!copy) {
                    ASSERT_EQ(RC_SUCCESS, GrammarCopy(&copy, g));
                    g = copy;
                }
                break;
            case 10: {
                // The sequence goes on with the save read back.
                auto next = std::make_unique<Model>(model->Write());
                if (next->read == RC_SUCCESS && !copy) {
                    model = std::move(next);
                    g = model->grammar;
                }
                break;
            }
            }
            HSTRUCTURE any = AllStructures(g).front();
            ASSERT_EQ(RC_SUCCESS, StructureQueryInheritedCopiesCounts(any, false, &kept, &keptCopies, &counted));
            if (!kept) continue;
            EXPECT_EQ(counted, keptCopies) << "after door " << door;
            if (door <= 1) keptAfterAnEdit++;
        }
        if (copy) {
            EXPECT_EQ(RC_SUCCESS, GrammarDestroy(copy, nullptr));
        }
    }
    // Insertions keep the figure up to date rather than drop it.
    EXPECT_GT(keptAfterAnEdit, 500);
}

namespace {


// Counts the announcements a grammar makes, before and after alike.
RC CountAnnouncement(HGRAMMAR, GRAMMAR_CHANGE_DATA *, void *count)
{
    ++*static_cast<int *>(count);
    return RC_SUCCESS;
}

}  // namespace

// A setter handed a text that does not parse, or that fails as it is worked
// out, fails and leaves everything as it was: memory, its save and its
// mapping, and nothing is announced.
TEST(GrammarSetters, ATextThatFailsChangesNothing)
{
    auto in = [](HGRAMMAR g, const char *structure, const char *name) { return ElementIn(Structure(g, structure), name); };
    struct Case {
        const char *name;
        std::function<RC(HGRAMMAR, HSTRING)> set;
    };
    const std::vector<Case> setters = {
        {"an offset's addition",
         [&](HGRAMMAR g, HSTRING t) {
             return StructureElementOffsetSetAdditionalOffset(in(g, "A", "o"), 0, t, LENGTH_UNIT_BYTES);
         }},
        {"an offset's length",
         [&](HGRAMMAR g, HSTRING t) { return StructureElementSetLength(in(g, "A", "o"), 0, t, LENGTH_UNIT_BYTES); }},
        {"a number's length",
         [&](HGRAMMAR g, HSTRING t) { return StructureElementSetLength(in(g, "A", "n"), 0, t, LENGTH_UNIT_BYTES); }},
        {"a string's length",
         [&](HGRAMMAR g, HSTRING t) { return StructureElementSetLength(in(g, "A", "s"), 0, t, LENGTH_UNIT_BYTES); }},
        {"an element's minimum repeat count",
         [&](HGRAMMAR g, HSTRING t) { return StructureElementSetRepeatMin(in(g, "B", "m"), 0, t); }},
        {"an element's maximum repeat count",
         [&](HGRAMMAR g, HSTRING t) { return StructureElementSetRepeatMax(in(g, "B", "m"), 0, t); }},
        {"a structure's minimum repeat count",
         [&](HGRAMMAR g, HSTRING t) { return StructureSetRepeatMin(Structure(g, "B"), 0, t); }},
        {"a structure's maximum repeat count",
         [&](HGRAMMAR g, HSTRING t) { return StructureSetRepeatMax(Structure(g, "B"), 0, t); }},
    };
    for (const Case &c : setters) {
        for (const char *text : {"1/0", "((", "", "\x01", "a\x7f"}) {
            SCOPED_TRACE(std::string(c.name) + " '" + text + "'");
            Model model(settersGrammar);
            ASSERT_EQ(RC_SUCCESS, model.read);
            const std::string layout = Describe(model.grammar), saved = model.Write(),
                              mapped = Mappings(model.grammar);
            int announced = 0;
            ASSERT_EQ(RC_SUCCESS, GrammarAddChangeCallback(model.grammar, CountAnnouncement, &announced));
            HSTRING string = Text(text);
            EXPECT_NE(RC_SUCCESS, c.set(model.grammar, string));
            StringDestroy(string);
            EXPECT_EQ(0, announced);
            EXPECT_EQ(layout, Describe(model.grammar));
            EXPECT_EQ(saved, model.Write());
            EXPECT_EQ(mapped, Mappings(model.grammar));
        }
    }
}

// An offset's addition given as a number after an expression is that number
// where the offset is mapped: the expression goes with its text.
TEST(GrammarSetters, AnAdditionGivenAsANumberReplacesAnExpression)
{
    // S {number n, offset o (to T, addition ...)}; T {number t}.
    const std::string text =
        "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='ADD' start='id:1'>"
        "<structure name='S' id='1'><number name='n' id='2' type='integer' length='1'/>"
        "<offset name='o' id='3' length='1' references='id:4' additional='ADDITION'/></structure>"
        "<structure name='T' id='4'><number name='t' id='5' type='integer' length='1'/></structure></grammar></rero>";
    auto with = [&](const char *addition) {
        std::string grammar = text;
        return grammar.replace(grammar.find("ADDITION"), 8, addition);
    };
    Model model(with("n + 1")), five(with("5"));
    ASSERT_EQ(RC_SUCCESS, model.read);
    ASSERT_EQ(RC_SUCCESS, five.read);
    ASSERT_NE(Mappings(model.grammar), Mappings(five.grammar));
    STRUCTURE_ELEMENT *offset = ElementIn(Structure(model.grammar, "S"), "o");
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetAdditionalOffset(offset, 5, nullptr, LENGTH_UNIT_BYTES));
    EXPECT_EQ(Mappings(five.grammar), Mappings(model.grammar));
    EXPECT_EQ(five.Write(), model.Write());
}

// A base change between structures whose elements share a name, for every
// pair of kinds, the element in the structure itself, in a structure derived
// from it or in a nested structure, with and without the fill: an element of
// the base's element's kind stands for it, and the save reads back without
// a message; one of another kind is refused, the grammar as it was.
TEST(GrammarBases, AnElementStandsOnlyForABaseElementOfItsKind)
{
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"Number", "<number name='n' type='integer' length='1'/>"},
        {"String", "<string name='n' type='fixed-length' length='1'/>"},
        {"Binary", "<binary name='n' length='1'/>"},
        {"Structure", "<structure name='n'><number name='q' type='integer' length='1'/></structure>"},
    };
    const char *const shapes[] = {"in the structure", "in a derived structure", "in a nested structure"};
    for (const auto &[baseKind, baseText] : kinds)
        for (const auto &[ownKind, ownText] : kinds)
            for (const char *shape : shapes)
                for (bool fill : {true, false}) {
                    SCOPED_TRACE(baseKind + " in the base, " + ownKind + " " + shape + (fill ? ", filled" : ""));
                    std::string body;
                    std::string holder = "B";
                    if (shape == shapes[0]) {
                        body = "<structure name='A'>" + baseText + "</structure><structure name='B'>" + ownText +
                               "</structure>";
                    } else if (shape == shapes[1]) {
                        body = "<structure name='A'>" + baseText +
                               "</structure><structure name='B'><number name='z' type='integer' length='1'/>"
                               "</structure><structure name='D' extends='B'>" + ownText + "</structure>";
                        holder = "D";
                    } else {
                        body = "<structure name='A'><structure name='N'>" + baseText +
                               "</structure></structure><structure name='B'><structure name='N'>" + ownText +
                               "</structure></structure>";
                        holder = "B.N";
                    }
                    Model model("<?xml version='1.0'?>\n<rero version='1.17'><grammar name='K' start='A'>" + body +
                                "</grammar></rero>");
                    ASSERT_EQ(RC_SUCCESS, model.read);
                    const std::string saved = model.Write();
                    HSTRUCTURE a = Structure(model.grammar, "A"), b = Structure(model.grammar, "B");
                    std::string why;
                    ASSERT_EQ(RC_SUCCESS, StructureQueryBaseChangeRefusal(b, a, fill, &why));
                    if (baseKind != ownKind) {
                        EXPECT_NE(std::string::npos, why.find("its element '" + holder + ".n' (" + ownKind + ")"))
                            << why;
                        EXPECT_EQ(RC_INVALID_CONTEXT, StructureChangeParent(b, a, fill));
                        EXPECT_EQ(saved, model.Write());
                        continue;
                    }
                    EXPECT_EQ("", why);
                    ASSERT_EQ(RC_SUCCESS, StructureChangeParent(b, a, fill));
                    Model again(model.Write());
                    ASSERT_EQ(RC_SUCCESS, again.read);
                    EXPECT_EQ(std::vector<std::string>(), again.recorder.Texts());
                    EXPECT_EQ(Describe(model.grammar), Describe(again.grammar));
                }
}

// An offset's tag holds one fixed value, as an attribute without a name: a
// file that gives it more (the reader takes "fixedvalue" children there too)
// reads with the others dropped and a message, and its save reads back.
TEST(GrammarFixedValues, WhatAnOffsetsTagCannotHoldIsDroppedOnReading)
{
    Model model("<?xml version='1.0'?>\n<rero version='1.17'><grammar name='OFV' start='A'>"
                "<structure name='A'><number name='n' type='integer' length='1'/>"
                "<offset name='o' length='1' references='A'><fixedvalue value='1'/>"
                "<fixedvalue name='two' value='2'/></offset></structure></grammar></rero>");
    ASSERT_EQ(RC_SUCCESS, model.read);
    // Besides the schema's word on the tag: the one on what was dropped.
    const std::vector<std::string> messages = model.recorder.Texts();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(0u, messages.back().rfind("The element 'o' can't take the fixed value 'two'", 0)) << messages.back();
    int32 count = 0;
    EXPECT_EQ(RC_SUCCESS, StructureElementQueryFixedValueCount(ElementIn(Structure(model.grammar, "A"), "o"), &count));
    EXPECT_EQ(1, count);
    ExpectSaveReadsBackAsHeld(model, nullptr);
}

// A number's limit or fixed value typed as text is judged as the file reads
// it back: its digits (a fixed value's in the number's display), within the
// range of the number's value type; a negative one for an unsigned number is
// refused in the words a script's edit of the value gets.
TEST(GrammarValueTexts, ANumbersValueTextIsJudgedAsTheFileReadsItBack)
{
    const std::string text =
        "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='S'><structure name='S'>"
        "<number name='u' type='integer' length='8'/><number name='s' type='integer' length='8' signed='yes'/>"
        "<number name='h' type='integer' length='2' display='hex'/><number name='f' type='float' length='8'/>"
        "</structure></grammar></rero>";
    Model model(text);
    ASSERT_EQ(RC_SUCCESS, model.read);
    struct Case {
        const char *element;
        VALUE_ROLE role;
        const char *typed;
        const char *refused;  // in the reason; null: taken
        VALUE_TYPE type;
        uint64 bits;  // the number taken, as 64 bits (a float's as its integer)
    };
    const Case cases[] = {
        {"u", VALUE_ROLE_MINIMUM, " 7 ", nullptr, VALUE_NUMBER_UNSIGNED, 7},
        {"u", VALUE_ROLE_MAXIMUM, "18446744073709551615", nullptr, VALUE_NUMBER_UNSIGNED, ~uint64(0)},
        {"u", VALUE_ROLE_MAXIMUM, "18446744073709551616", "The maximum of 'u' can't be '18446744073709551616': it "
                                                          "lies past the range the number holds.",
         VALUE_NONE, 0},
        {"u", VALUE_ROLE_MINIMUM, "-1", "The minimum of 'u' can't hold a signed number: the file reads it back as "
                                        "an unsigned number.",
         VALUE_NONE, 0},
        {"u", VALUE_ROLE_MINIMUM, "abc", "The minimum of 'u' can't be 'abc': give a decimal number.", VALUE_NONE, 0},
        {"u", VALUE_ROLE_MINIMUM, "", "give a decimal number", VALUE_NONE, 0},
        {"u", VALUE_ROLE_MINIMUM, "1/0", "give a decimal number", VALUE_NONE, 0},
        {"u", VALUE_ROLE_FIXED, "0x10", "give a decimal number", VALUE_NONE, 0},
        {"s", VALUE_ROLE_MINIMUM, "-9223372036854775808", nullptr, VALUE_NUMBER_SIGNED, uint64(1) << 63},
        {"s", VALUE_ROLE_MAXIMUM, "9223372036854775808", "lies past the range", VALUE_NONE, 0},
        {"s", VALUE_ROLE_FIXED, "-3", nullptr, VALUE_NUMBER_SIGNED, uint64(-3)},
        {"h", VALUE_ROLE_FIXED, "0xFF", nullptr, VALUE_NUMBER_UNSIGNED, 255},
        {"h", VALUE_ROLE_FIXED, "ff", nullptr, VALUE_NUMBER_UNSIGNED, 255},
        {"h", VALUE_ROLE_FIXED, "zz", "The fixed value of 'h' can't be 'zz': give a hexadecimal number.", VALUE_NONE,
         0},
        {"h", VALUE_ROLE_MINIMUM, "ff", "give a decimal number", VALUE_NONE, 0},
        {"f", VALUE_ROLE_MINIMUM, "2.5e3", nullptr, VALUE_NUMBER_FLOAT, 2500},
        {"f", VALUE_ROLE_MAXIMUM, "1e999", "lies past the range", VALUE_NONE, 0},
        {"f", VALUE_ROLE_FIXED, "nosuch", "give a decimal number", VALUE_NONE, 0},
    };
    HSTRUCTURE structure = Structure(model.grammar, "S");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.element) + " '" + c.typed + "'");
        HSTRING typed = Text(c.typed);
        VALUE_EDIT edit;
        std::string reason;
        EXPECT_EQ(RC_SUCCESS, StructureElementNumberQueryValueText(ElementIn(structure, c.element), c.role, typed,
                                                                   &edit, &reason));
        StringDestroy(typed);
        if (c.refused) {
            EXPECT_NE(std::string::npos, reason.find(c.refused)) << reason;
            continue;
        }
        EXPECT_EQ("", reason);
        EXPECT_EQ(c.type, edit.type);
        const uint64 bits = edit.type == VALUE_NUMBER_FLOAT    ? uint64(edit.numberFloat)
                            : edit.type == VALUE_NUMBER_SIGNED ? uint64(edit.numberSigned)
                                                               : edit.numberUnsigned;
        EXPECT_EQ(c.bits, bits);
    }
}
