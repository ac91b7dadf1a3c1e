#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "element.h"
#include "giomem.h"
#include "grammarmgr.h"
#include "kogrammar.h"
#include "logrecorder.h"
#include "structure.h"
#include "structurereader.h"

namespace {

struct Str {
    HSTRING s = nullptr;
    explicit Str(const std::string &text) { EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&s, nullptr, text.c_str())); }
    ~Str() { StringDestroy(s); }
    operator HSTRING() const { return s; }
};

std::string Text(HSTRING string)
{
    const char *text = string ? StringGetUTF8String(string) : nullptr;
    return text ? text : "<none>";
}

std::string Fixture(const char *name)
{
    return std::string(BYTELOUPE_TEST_DATA "/grammars/") + name;
}

// A manager (so that the schema validates) and one grammar created with it.
struct Loaded {
    HGRAMMARMGR manager = nullptr;
    HGRAMMAR grammar = nullptr;
    LogRecorder recorder;
    char version[GRAMMAR_VERSION_BUFFER_SIZE] = "untouched";
    RC rc = RC_SUCCESS;

    Loaded(bool validate = true)
    {
        EXPECT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager));
        EXPECT_EQ(RC_SUCCESS, GrammarCreate(&grammar, validate ? manager : nullptr, 0, "Test"));
    }
    ~Loaded()
    {
        EXPECT_EQ(RC_SUCCESS, GrammarManagerUnregisterGrammar(manager, nullptr, grammar));
        EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
        EXPECT_EQ(RC_SUCCESS, GrammarManagerDestroy(manager));
    }
    RC File(const std::string &path, bool headerOnly = false)
    {
        Str name(path);
        return rc = GrammarReadFromFile(grammar, version, name, recorder.log, headerOnly);
    }
    RC Memory(const std::string &xml)
    {
        HGIO gio = nullptr;
        EXPECT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
        EXPECT_EQ(RC_SUCCESS, GioAppendMemoryData(gio, xml.data(), xml.size()));
        EXPECT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_READ, nullptr));
        rc = GrammarReadFromGio(grammar, version, gio, recorder.log);
        EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
        return rc;
    }
    HSTRUCTURE Node(int index)
    {
        HSTRUCTURE structure = nullptr;
        EXPECT_EQ(RC_SUCCESS, GrammarQueryNodeByIndex(grammar, index, &structure));
        return structure;
    }
    int NodeCount()
    {
        int32 count = -1;
        EXPECT_EQ(RC_SUCCESS, GrammarQueryNodeCount(grammar, &count));
        return count;
    }
    bool Logged(const std::string &text) const
    {
        for (const LoggedMessage &m : recorder.messages)
            if (m.text.find(text) != std::string::npos) return true;
        return false;
    }
    int Validation() const  // schema and parser messages
    {
        int count = 0;
        for (const LoggedMessage &m : recorder.messages)
            if (m.text.find("Schemas validity") != std::string::npos || m.text.find("attribute") != std::string::npos ||
                m.text.find("Element '") == 0)
                count++;
        return count;
    }
};

std::string StructureName(HSTRUCTURE structure)
{
    HSTRING name = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureQueryName(structure, &name));
    return Text(name);
}

// "name(kind) name(kind) ..." of a structure's elements.
std::string Elements(HSTRUCTURE structure)
{
    int32 count = 0;
    EXPECT_EQ(RC_SUCCESS, StructureQueryElementCount(structure, &count));
    std::string text;
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureQueryElementByIndex(structure, i, &element));
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        EXPECT_EQ(RC_SUCCESS, StructureElementQueryType(element, &kind));
        HSTRING name = nullptr;
        if (kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE inner = nullptr;
            EXPECT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(element, &inner));
            EXPECT_EQ(RC_SUCCESS, StructureQueryName(inner, &name));
        } else {
            EXPECT_EQ(RC_SUCCESS, StructureElementQueryName(element, &name));
        }
        if (!text.empty()) text += " ";
        text += Text(name) + "(" + StructureElementTypeQueryName(kind, false) + ")";
    }
    return text;
}

[[maybe_unused]] STRUCTURE_ELEMENT *ElementAt(HSTRUCTURE structure, int index)
{
    STRUCTURE_ELEMENT *element = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureQueryElementByIndex(structure, index, &element));
    return element;
}

}  // namespace

TEST(GrammarReader, ReadsTheFormatFixturesIntoStructuresAndElements)
{
    struct Case {
        const char *file;
        const char *name;
        const char *start;
        std::vector<std::string> structures;  // "name: elements"
    };
    const Case cases[] = {
        {"png.grammar", "PNG images", "PNG file",
         {"PNG file: Signature(binary) Chunks(structureref)",
          "Chunk: Length(number) Type(string) Data(binary) CRC(number)",
          // A new element brings in the base's remaining elements before it.
          "IHDR: Length(number) Type(string) Data(binary) CRC(number) Width(number) Height(number) Bit depth(number)"}},
        {"bmp.grammar", "BMP images", "BMP file",
         {"BMP file: File header(structure) Info header(structureref)",
          "BITMAPINFOHEADER: Header size(number) Width(number) Height(number) Planes(number) Bits per pixel(number)",
          "Pixel data: Pixels(binary)"}},
        {"gif.grammar", "GIF images", "GIF file",
         {"GIF file: Signature(string) Version(string) Width(number) Height(number) Packed fields(number) "
          "Background colour index(number) Pixel aspect ratio(number) Rest(binary)"}},
        {"zip.grammar", "ZIP archives", "ZIP file",
         {"ZIP file: Local files(structureref) Central directory(structureref) End of central directory(structureref)",
          "Local file: Signature(number) Version needed(number) Flags(number) Compression(number) "
          "Time and date(binary) CRC-32(number) CompressedSize(number) Uncompressed size(number) "
          "FileNameLength(number) ExtraFieldLength(number) File name(string) Extra field(binary) Data(binary)",
          "Central directory entry: Signature(number) Entry(binary)",
          "End of central directory record: Signature(number) Rest(binary)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Loaded loaded;
        ASSERT_EQ(RC_SUCCESS, loaded.File(Fixture(c.file)));
        for (const LoggedMessage &m : loaded.recorder.messages) ADD_FAILURE() << m.text;
        EXPECT_STREQ("1.17", loaded.version);
        HSTRING name = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarQueryName(loaded.grammar, &name));
        EXPECT_EQ(c.name, Text(name));
        HSTRUCTURE start = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarQueryStartNode(loaded.grammar, &start));
        EXPECT_EQ(c.start, StructureName(start));
        ASSERT_EQ((int)c.structures.size(), loaded.NodeCount());
        for (int i = 0; i < loaded.NodeCount(); i++)
            EXPECT_EQ(c.structures[i], StructureName(loaded.Node(i)) + ": " + Elements(loaded.Node(i)));
    }
}
