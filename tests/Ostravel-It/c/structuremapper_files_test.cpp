// Maps real PNG, BMP, GIF and ZIP files with the grammar fixtures and compares
// what the mapper found with an independent reading of the same files by
// Python's struct and zipfile modules. The files come from Debian packages the
// build installs anyway, or are made in the test by ImageMagick, Python and git.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytearray.h"
#include "grammarmgr.h"
#include "logrecorder.h"
#include "results.h"
#include "structuremapper.h"
#include "structurereader.h"

namespace {

// A folder of its own under TMPDIR, removed with everything in it.
struct TempFolder {
    // Stays empty when mkdtemp fails. The destructor takes an empty path as nothing to remove.
    std::string path;
    TempFolder()
    {
        // An unset and an empty TMPDIR both lead to /tmp; an empty one would otherwise put the
        // folder at the root of the file system.
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/realfilesXXXXXX";
        // mkdtemp replaces the six X in place and needs a terminated, writable string, so the
        // pattern is copied into a buffer with its own null byte.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data())) path = buffer.data();
        EXPECT_FALSE(path.empty());
    }
    ~TempFolder()
    {
        // With an error code remove_all reports trouble there instead of throwing, which matters
        // in a destructor.
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    // Joins by text alone, so the name may hold further folders; the result is not quoted and has
    // to pass through Quote before it goes into a shell command.
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Runs a shell command; its standard output, or "exit N" when it failed.
std::string Shell(const std::string &command)
{
    // Callers compare the returned text itself, often with an empty string, so a failed command
    // shows up in the test's message as "exit N: " and what it had printed. Standard error is not
    // captured unless the command redirects it.
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return "exit -1";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // pclose waits for the command and gives its wait status, not its exit code. A command ended
    // by a signal has no exit code and is reported as -1.
    int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ": " + output;
    return output;
}

// Splits at line feeds and drops empty lines, so "a\n\nb" gives "a" and "b"; a last line without a
// line feed is kept.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Makes one shell word of any text by single quotes. A quote inside ends the quoted part, adds an
// escaped quote and starts a new part: it's becomes 'it'\''s'.
std::string Quote(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a Python program that defines read(data) over each file; the lines it
// prints, by file.
std::map<std::string, std::vector<std::string>> Python(const TempFolder &folder, const char *program,
                                                       const std::vector<std::string> &files)
{
    // The program's text is completed with a loop that prints "== " and the path ahead of each
    // file's lines. One Python process thus reads the whole list, and the markers tell whose lines
    // follow.
    std::string script = folder / "reader.py";
    // The unnamed stream is destroyed at the end of this statement, which writes and closes the
    // script before python3 is started on it.
    std::ofstream(script) << program << "\nimport sys\nfor path in sys.argv[1:]:\n    print('== ' + path)\n"
                          << "    read(open(path, 'rb').read())\n";
    std::string command = "python3 " + Quote(script);
    for (const std::string &file : files) command += " " + Quote(file);
    std::map<std::string, std::vector<std::string>> lines;
    std::string current;
    for (const std::string &line : Lines(Shell(command))) {
        // A marker only sets the current file; its entry is made by the first line after it. A
        // file for which read prints nothing is therefore absent from the map, which Compare
        // notices by the map's size. Lines ahead of the first marker, such as the "exit N" of a
        // failed run, land under the empty name.
        if (line.rfind("== ", 0) == 0) current = line.substr(3);
        else lines[current].push_back(line);
    }
    return lines;
}

// One result of the tree with what the comparisons look at.
struct Node {
    RESULT_TYPE type = RESULT_MULTI;
    std::string name;
    int64 start = 0, length = 0;  // bytes
    std::string value;            // numbers in decimal, strings as text, binaries by their length
    std::vector<Node> children;

    // Gives the first child of that name, whatever its type. The pointer leads into this node's
    // vector, so it holds as long as the tree is neither changed nor released.
    const Node *Child(const std::string &childName) const
    {
        for (const Node &child : children)
            if (child.name == childName) return &child;
        return nullptr;
    }
    std::string Value(const std::string &childName) const
    {
        const Node *child = Child(childName);
        return child ? child->value : "<none>";
    }
    // Takes structure starts alone, in the order of the results: elements and structure ends can
    // carry the same name and would be counted as further entries.
    std::vector<const Node *> All(const std::string &childName) const
    {
        std::vector<const Node *> found;
        for (const Node &child : children)
            if (child.name == childName && child.type == RESULT_STRUCTURE_START_TYPE) found.push_back(&child);
        return found;
    }
};

// Turns a value into the text that the Python programs print for the same field: numbers in
// decimal without padding. A binary is told by its length, and a type not handled here by its
// number, so that a surprise stays readable in a failed comparison.
std::string ValueText(HVALUE value)
{
    if (!value) return "<no value>";
    VALUE_TYPE type = VALUE_NONE;
    EXPECT_EQ(RC_SUCCESS, ValueQueryType(value, &type));
    switch (type) {
    case VALUE_NUMBER_UNSIGNED: {
        uint64 number = 0;
        EXPECT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(value, &number));
        return std::to_string(number);
    }
    case VALUE_NUMBER_SIGNED: {
        int64 number = 0;
        EXPECT_EQ(RC_SUCCESS, ValueQueryNumberSigned(value, &number));
        return std::to_string(number);
    }
    case VALUE_STRING: {
        HSTRING text = nullptr;
        EXPECT_EQ(RC_SUCCESS, ValueQueryString(value, &text));
        // Two separate steps can come back empty, the string handle and its UTF-8 text; both end
        // as an empty text, since a std::string can't be made from a null pointer.
        const char *utf8 = text ? StringGetUTF8String(text) : "";
        return utf8 ? utf8 : "";
    }
    case VALUE_BINARY: {
        const uint8 *data = nullptr;
        uint64 length = 0;
        EXPECT_EQ(RC_SUCCESS, ValueQueryBinary(value, &data, &length));
        return "<" + std::to_string(length) + " bytes>";
    }
    default:
        return "<type " + std::to_string((int)type) + ">";
    }
}

// Copies a result and, by calling itself for each child index, everything below it. The tree holds
// its own strings and numbers, so the comparisons work on it without asking the results again.
Node Build(HPARSINGRESULT result)
{
    Node node;
    EXPECT_EQ(RC_SUCCESS, ResultQueryType(result, &node.type));
    HSTRING name = nullptr;
    EXPECT_EQ(RC_SUCCESS, ResultQueryName(result, &name));
    const char *text = name ? StringGetUTF8String(name) : nullptr;
    node.name = text ? text : "";
    EXPECT_EQ(RC_SUCCESS, ResultQueryStart(result, &node.start));
    EXPECT_EQ(RC_SUCCESS, ResultQueryLength(result, &node.length));
    // Values are asked of elements and masks alone. Other nodes keep an empty text, by which Print
    // leaves out the " = " part.
    if (node.type == RESULT_STRUCTURE_ELEMENT_TYPE || node.type == RESULT_MASK_TYPE) {
        HVALUE value = nullptr;
        EXPECT_EQ(RC_SUCCESS, ResultQueryValue(result, &value));
        node.value = ValueText(value);
    }
    int32 count = 0;
    EXPECT_EQ(RC_SUCCESS, ResultQueryChildCount(result, &count));
    for (int32 i = 0; i < count; i++) {
        HPARSINGRESULT child = nullptr;
        EXPECT_EQ(RC_SUCCESS, ResultQueryChildByIndex(result, i, &child));
        node.children.push_back(Build(child));
    }
    return node;
}

// Writes a node as its type number, name, start and length in bytes and the value, for example "1
// Width @16+4 = 40", then its children two spaces deeper.
void Print(const Node &node, std::ostream &out, int level = 0)
{
    out << std::string(level * 2, ' ') << (int)node.type << " " << node.name << " @" << node.start << "+"
        << node.length << (node.value.empty() ? "" : " = " + node.value) << "\n";
    for (const Node &child : node.children) Print(child, out, level + 1);
}

// Maps a file with a grammar fixture; the tree of the results.
struct Mapping {
    // Grammar reading and the mapper both write into this recorder. It outlives them, as the
    // destructor's body releases both before the members themselves are destroyed.
    LogRecorder log;
    HGRAMMARMGR manager = nullptr;
    HGRAMMAR grammar = nullptr;
    HBYTEARRAY array = nullptr;
    MAPPING_RUNTIME_DATA *mapper = nullptr;
    HPARSINGRESULTS results = nullptr;
    // Starts as true, so that a mapping that never ran, for instance because its grammar couldn't
    // be read, counts as failed in Compare.
    bool failed = true;
    Node root;

    // Does the whole run at once: reads the grammar, opens the file as a byte array, maps it and
    // copies the results into root. The steps use EXPECT, because a constructor can't be left
    // through gtest's ASSERT, so later steps have to cope with handles that stayed null.
    Mapping(const char *fixture, const std::string &file)
    {
        EXPECT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager));
        HSTRING path = nullptr;
        std::string grammarPath = std::string(BYTELOUPE_TEST_DATA "/grammars/") + fixture;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&path, nullptr, grammarPath.c_str()));
        char version[GRAMMAR_VERSION_BUFFER_SIZE] = "";
        EXPECT_EQ(RC_SUCCESS, GrammarManagerReadFile(manager, version, path, log.log, &grammar));
        EXPECT_EQ(RC_SUCCESS, StringDestroy(path));
        HBYTESTORAGE storage = nullptr;
        EXPECT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
        EXPECT_EQ(RC_SUCCESS, ByteStorageCreateFromMappedFile(&storage, file.c_str(), 1));
        // The storage handle is given back as soon as the array has taken the storage in; from
        // here on the array alone stands for the file.
        if (storage) {
            EXPECT_EQ(RC_SUCCESS, ByteArrayAppend(array, storage));
            EXPECT_EQ(RC_SUCCESS, ByteStorageDestroy(storage));
        }
        // Without a grammar there is nothing to map. mapper and results stay null, which the
        // destructor checks, and Top gives its empty node.
        if (!grammar) return;
        EXPECT_EQ(RC_SUCCESS,
                  StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, array, log.source));
        EXPECT_EQ(RC_SUCCESS, ResultsCreate(&results));
        EXPECT_EQ(RC_SUCCESS, StructureMapperProcessFile(mapper, results, &failed, nullptr));
        HPARSINGRESULT top = nullptr;
        EXPECT_EQ(RC_SUCCESS, ResultsQueryRootResult(results, &top));
        if (top) root = Build(top);
    }
    // Releases in the reverse order of use: the results and the mapper before the array and the
    // grammar they were made over, the grammar taken out of its manager before it is destroyed,
    // and the manager last.
    ~Mapping()
    {
        if (results) {
            EXPECT_EQ(RC_SUCCESS, ResultsDestroy(results));
        }
        if (mapper) {
            EXPECT_EQ(RC_SUCCESS, StructureMapperDestroy(mapper));
        }
        if (array) {
            EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
        }
        if (grammar) {
            EXPECT_EQ(RC_SUCCESS, GrammarManagerUnregisterGrammar(manager, nullptr, grammar));
            EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
        }
        if (manager) {
            EXPECT_EQ(RC_SUCCESS, GrammarManagerDestroy(manager));
        }
    }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;

    // The start structure's result.
    const Node &Top() const
    {
        // A node that outlives the call, so that a reference can be returned even if nothing was
        // mapped. Lookups in it find no child, and the comparison then fails on the missing lines.
        static const Node none;
        return root.children.empty() ? none : root.children.front();
    }
    // The result tree followed by the logged messages, which Compare adds to a failed comparison.
    std::string Dump() const
    {
        std::ostringstream out;
        Print(root, out);
        for (const LoggedMessage &m : log.messages) out << "log " << m.module << ": " << m.text << "\n";
        return out.str();
    }
};

// Files of the Debian packages the build installs, those that are there.
std::vector<std::string> Installed(std::initializer_list<const char *> paths)
{
    // A path that can't be read is left out without failing the test, which then compares fewer
    // files.
    std::vector<std::string> found;
    for (const char *path : paths)
        if (access(path, R_OK) == 0) found.push_back(path);
    return found;
}

// Maps each file and compares the lines the mapping gives with the lines the
// Python program prints for it. The mapping must succeed without warnings.
template <typename Describe>
void Compare(const TempFolder &folder, const char *fixture, const char *program,
             const std::vector<std::string> &files, Describe describe)
{
    // One Python run covers all the files, while each file gets a mapping of its own below.
    std::map<std::string, std::vector<std::string>> expected = Python(folder, program, files);
    // Every file must have printed something. This stops the test before a comparison in which
    // both sides would be empty and look equal.
    ASSERT_EQ(files.size(), expected.size()) << ::testing::PrintToString(expected);
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        Mapping m(fixture, file);
        EXPECT_FALSE(m.failed);
        // The bounds take in the severities from fatal to warning; a smaller number is the more
        // severe one. Messages outside that range are allowed.
        for (const LoggedMessage &message : m.log.messages)
            if (message.severity >= SEVERITY_FATAL && message.severity <= SEVERITY_WARNING)
                ADD_FAILURE() << message.module << ": " << message.text;
        // describe fills this from the start structure. Lines are compared as whole lists, so
        // their order and number count as well as their text.
        std::vector<std::string> mapped;
        describe(m.Top(), mapped);
        EXPECT_EQ(expected[file], mapped) << m.Dump();
    }
}

// Puts one space between the parts, so that a line looks like the output of Python's print:
// {"end", "120"} gives "end 120".
std::string Join(std::initializer_list<std::string> parts)
{
    std::string line;
    for (const std::string &part : parts) line += (line.empty() ? "" : " ") + part;
    return line;
}

// Makes each sample with ImageMagick's convert from its arguments, in the
// format that the output's prefix names (such as "BMP3:"), else by extension.
struct Sample {
    // The arguments go into the shell command as they stand, so whatever needs quoting, such as
    // 'point 1,1', brings its own quotes; the output path is quoted by Convert.
    const char *name;
    std::string arguments;
    const char *format = "";
};

std::vector<std::string> Convert(const TempFolder &folder, const std::vector<Sample> &samples)
{
    std::vector<std::string> files;
    for (const Sample &sample : samples) {
        std::string file = folder / sample.name;
        // convert prints nothing when it succeeds, so an empty output stands for success. The
        // format prefix goes inside the quotes, ahead of the path, where ImageMagick looks for it.
        EXPECT_EQ("", Shell("convert " + sample.arguments + " " + Quote(sample.format + file)));
        files.push_back(file);
    }
    return files;
}

// Header fields, then per chunk: offset, type, data length and CRC.
const char PNG_READER[] = R"(import struct
def read(d):
    print('IHDR', *struct.unpack('>IIBBBBB', d[16:29]))
    p = 8
    while p < len(d):
        n, = struct.unpack('>I', d[p:p + 4])
        print('chunk', p, d[p + 4:p + 8].decode('latin-1'), n, struct.unpack('>I', d[p + 8 + n:p + 12 + n])[0])
        p += 12 + n
)";

// Each chunk takes 12 bytes beside its data (length, type and CRC). The first one starts at byte 8
// behind the signature and has 13 data bytes, so the second is expected at 8 + 12 + 13 = 33.
TEST(MappingRealFiles, PngChunksAndHeaderAgreeWithAnIndependentReading)
{
    TempFolder folder;
    std::vector<std::string> files = Installed({"/usr/share/gitweb/static/git-logo.png",
                                                "/usr/share/gitweb/static/git-favicon.png",
                                                "/usr/share/qt5/doc/global/template/images/Qt-logo.png",
                                                "/usr/share/qt5/doc/global/template/images/sprites-combined.png"});
    // Grey, palette, 16-bit colour with alpha, interlaced, and an image data
    // stream split over several chunks.
    for (const std::string &file :
         Convert(folder, {{"grey.png", "-size 40x30 gradient:black-white -colorspace Gray"},
                          {"palette.png", "-size 13x7 xc:navy -type Palette"},
                          {"deep.png", "-size 9x9 gradient:red-blue -alpha set -depth 16"},
                          {"interlaced.png", "-size 31x17 plasma:fractal -seed 7 -interlace PNG"},
                          {"split.png", "-size 300x200 plasma:fractal -seed 3 -define png:chunk-size=4096"}}))
        files.push_back(file);
    Compare(folder, "png.grammar", PNG_READER, files, [](const Node &top, std::vector<std::string> &lines) {
        const Node *header = top.Child("Header");
        // Without a header no lines are added, and the comparison with the reader's lines fails.
        if (!header) return;
        // The names below follow the order in which the reader unpacks bytes 16 to 28, two numbers
        // of 4 bytes and five of 1 byte.
        std::string fields = "IHDR";
        for (const char *name : {"Width", "Height", "Bit depth", "Colour type", "Compression method", "Filter method",
                                 "Interlace method"})
            fields += " " + header->Value(name);
        lines.push_back(fields);
        std::vector<const Node *> chunks = top.All("Chunks");
        // The grammar maps the first chunk as "Header", outside "Chunks", while the reader lists
        // it like the others; putting it in front makes both lists start with the chunk at byte 8.
        chunks.insert(chunks.begin(), header);
        for (const Node *chunk : chunks)
            lines.push_back(Join({"chunk", std::to_string(chunk->start), chunk->Value("Type"), chunk->Value("Length"),
                                  chunk->Value("CRC")}));
    });
}

// Both headers and where the pixels lie.
const char BMP_READER[] = R"(import struct
def read(d):
    print('file', d[:2].decode(), *struct.unpack('<I4xI', d[2:14]))
    print('info', *struct.unpack('<IiiHH', d[14:30]))
    offset, = struct.unpack('<I', d[10:14])
    print('pixels', offset, len(d) - offset)
)";

TEST(MappingRealFiles, BmpHeadersAndPixelsAgreeWithAnIndependentReading)
{
    TempFolder folder;
    // The newest and the classic header, 24 and 32 bits per pixel, a colour table.
    std::string picture = "-size 23x11 gradient:yellow-green";
    // A drawn gradient stands in where the installed logo is missing, so the sample "v5.bmp"
    // exists either way.
    std::vector<std::string> logo = Installed({"/usr/share/gitweb/static/git-logo.png"});
    if (!logo.empty()) picture = Quote(logo.front());
    std::vector<std::string> files =
        Convert(folder, {{"v5.bmp", picture},
                         {"classic.bmp", "-size 17x9 gradient:red-blue", "BMP3:"},
                         {"alpha.bmp", "-size 5x3 xc:none -fill red -draw 'point 1,1'"},
                         {"palette.bmp", "-size 20x20 gradient:black-white -colors 16 -type Palette", "BMP3:"}});
    // The pixel data is looked up below the file header, not at the top level. The reader's
    // expected length runs from the pixel offset to the end of the file, so the mapped pixels must
    // reach the end too.
    Compare(folder, "bmp.grammar", BMP_READER, files, [](const Node &top, std::vector<std::string> &lines) {
        const Node *header = top.Child("File header");
        const Node *info = top.Child("Info header");
        if (!header || !info) return;
        lines.push_back(Join({"file", header->Value("Magic"), header->Value("File size"),
                              header->Value("Pixel data offset")}));
        lines.push_back(Join({"info", info->Value("Header size"), info->Value("Width"), info->Value("Height"),
                              info->Value("Planes"), info->Value("Bits per pixel")}));
        const Node *pixels = header->Child("Pixel data");
        if (pixels) lines.push_back(Join({"pixels", std::to_string(pixels->start), std::to_string(pixels->length)}));
    });
}

// Local entries in file order, then the central directory's entries and where
// it and the end record start.
const char ZIP_READER[] = R"(import io, zipfile
def read(d):
    z = zipfile.ZipFile(io.BytesIO(d))
    entries = sorted(z.infolist(), key=lambda i: i.header_offset)
    for i in entries:
        print('local', i.header_offset, i.filename, i.compress_type, i.compress_size, i.file_size, i.CRC)
    print('directory', z.start_dir)
    for i in z.infolist():
        print('central', i.filename, i.compress_size, i.file_size, i.header_offset, len(i.extra), len(i.comment))
    print('end', d.rfind(b'PK\x05\x06'))
)";

// Zip archives of stored, deflated and empty files, folders, extra fields,
// entry comments and an archive comment.
const char ZIP_WRITER[] = R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('stored.txt', 'plain text\n' * 20, zipfile.ZIP_STORED)
    z.writestr('empty', '')
    info = zipfile.ZipInfo('noted/deflated.bin')
    info.compress_type = zipfile.ZIP_DEFLATED
    info.comment = b'an entry comment'
    z.writestr(info, bytes(range(256)) * 40)
    z.comment = b'the archive comment'
)";

// Three writers lay out the same format differently, which varies the extra fields, comments and
// compression. The local entries are compared by their position in the file and the directory's
// entries in the directory's own order.
TEST(MappingRealFiles, ZipEntriesAndCentralDirectoryAgreeWithZipfile)
{
    TempFolder folder;
    std::string tree = folder / "tree";
    std::ofstream(folder / "writer.py") << ZIP_WRITER;
    // The archives of Python's zipfile command line and module, and of git.
    EXPECT_EQ("", Shell("mkdir -p " + Quote(tree + "/sub") + " && printf 'hello\\n' > " + Quote(tree + "/a.txt") +
                        " && seq 1 3000 > " + Quote(tree + "/sub/numbers.txt")));
    // Runs inside the tree, so that the archive holds the relative names "a.txt" and "sub"; the
    // archive itself lands one level up, outside what it packs.
    EXPECT_EQ("", Shell("cd " + Quote(tree) + " && python3 -m zipfile -c ../cli.zip a.txt sub"));
    EXPECT_EQ("", Shell("python3 " + Quote(folder / "writer.py") + " " + Quote(folder / "module.zip")));
    // git archive needs a commit to pack, and a commit needs an identity, which is given on the
    // command line so that the test doesn't rest on the machine's git settings.
    EXPECT_EQ("", Shell("cd " + Quote(tree) + " && git init -q && git add . && git -c user.name=t -c "
                        "user.email=t@example.org commit -qm one && git archive --format=zip -o ../git.zip HEAD"));
    std::vector<std::string> files = {folder / "cli.zip", folder / "module.zip", folder / "git.zip"};
    Compare(folder, "zip.grammar", ZIP_READER, files, [](const Node &top, std::vector<std::string> &lines) {
        for (const Node *entry : top.All("Local files"))
            lines.push_back(Join({"local", std::to_string(entry->start), entry->Value("File name"),
                                  entry->Value("Compression"), entry->Value("CompressedSize"),
                                  entry->Value("Uncompressed size"), entry->Value("CRC-32")}));
        std::vector<const Node *> directory = top.All("Central directory");
        // The directory starts where its first entry does, which the reader knows as start_dir.
        if (!directory.empty()) lines.push_back("directory " + std::to_string(directory.front()->start));
        for (const Node *entry : directory)
            lines.push_back(Join({"central", entry->Value("File name"), entry->Value("CompressedSize"),
                                  entry->Value("Uncompressed size"), entry->Value("Local header offset"),
                                  entry->Value("ExtraFieldLength"), entry->Value("CommentLength")}));
        for (const Node *end : top.All("End of central directory")) lines.push_back("end " + std::to_string(end->start));
    });
}

// The header and screen descriptor with the four fields of its flags, then
// per block its offset, its fields and the count and bytes of its data
// sub-blocks, then where the trailer is.
const char GIF_READER[] = R"(import struct
def table(flags):
    return 3 * 2 ** ((flags & 7) + 1) if flags & 0x80 else 0
def read(d):
    width, height, flags, background, aspect = struct.unpack('<HHBBB', d[6:13])
    print('header', d[:3].decode(), d[3:6].decode(), width, height, flags, background, aspect)
    print('flags', flags & 0x80, flags & 0x70, flags & 0x08, flags & 0x07)
    print('global table', table(flags))
    def data(p):
        count = total = 0
        while d[p]:
            count += 1
            total += d[p]
            p += d[p] + 1
        return p + 1, count, total
    p = 13 + table(flags)
    while d[p] != 0x3B:
        if d[p] == 0x21:
            end, count, total = data(p + 2)
            print('extension', p, d[p + 1], count, total)
        else:
            left, top, width, height, flags = struct.unpack('<HHHHB', d[p + 1:p + 10])
            end, count, total = data(p + 11 + table(flags))
            print('image', p, left, top, width, height, flags, table(flags), d[p + 10 + table(flags)], count, total)
        p = end
    print('trailer', p)
)";

// Follows the blocks from the end of the global colour table to the trailer. Both sides give a
// block's offset, so one block of a wrong length shows in the blocks after it as well.
TEST(MappingRealFiles, GifHeaderScreenAndBlocksAgreeWithAnIndependentReading)
{
    TempFolder folder;
    std::vector<std::string> files = Installed({"/usr/share/qt5/doc/global/template/images/spinner.gif"});
    // One frame, interlaced, and animations whose frames bring control and
    // application extensions and local colour tables.
    for (const std::string &file :
         Convert(folder, {{"still.gif", "-size 40x30 gradient:white-black"},
                          {"interlaced.gif", "-size 33x21 plasma:fractal -seed 5 -interlace GIF"},
                          {"animated.gif", "-delay 20 -size 16x12 xc:red -size 16x12 gradient:blue-yellow"},
                          {"frames.gif", "-delay 5 -loop 0 -size 24x24 xc:white -size 12x8 xc:green -page +4+6 "
                                         "-size 9x9 plasma:fractal -seed 2"}}))
        files.push_back(file);
    Compare(folder, "gif.grammar", GIF_READER, files, [](const Node &top, std::vector<std::string> &lines) {
        lines.push_back(Join({"header", top.Value("Signature"), top.Value("Version"), top.Value("Width"),
                              top.Value("Height"), top.Value("PackedFields"), top.Value("Background colour index"),
                              top.Value("Pixel aspect ratio")}));
        // Mask values keep their place in the byte, as the reader's "flags & 0x70" does: 0xF7
        // gives 128, 112, 0 and 7, not 1, 7, 0 and 7.
        std::string flags = "flags";
        if (const Node *packed = top.Child("PackedFields"))
            for (const Node &mask : packed->children) flags += " " + mask.value;
        lines.push_back(flags);
        // A missing table counts as length 0, like the reader's table function when bit 0x80 is
        // not set. With flags 0xF7 the table takes 3 * 2^8 = 768 bytes.
        const Node *global = top.Child("Global colour table");
        lines.push_back("global table " + std::to_string(global ? global->length : 0));
        for (const Node *block : top.All("Blocks")) {
            // A block's data: how many sub-blocks and how many bytes in them.
            auto data = [](const Node *node) {
                // Adds up the size bytes instead of the mapped lengths, which would include the
                // size bytes themselves. The reader stops at a size of 0 without counting it, so
                // the mapping must not show that terminator as a "Data" structure.
                int64 total = 0;
                std::vector<const Node *> subBlocks = node->All("Data");
                for (const Node *sub : subBlocks) total += std::stoll(sub->Value("Size"));
                return std::to_string(subBlocks.size()) + " " + std::to_string(total);
            };
            if (const Node *extension = block->Child("Extension")) {
                lines.push_back(Join({"extension", std::to_string(extension->start), extension->Value("Label"),
                                      data(extension)}));
            } else if (const Node *image = block->Child("Image")) {
                const Node *local = image->Child("Local colour table");
                lines.push_back(Join({"image", std::to_string(image->start), image->Value("Left"), image->Value("Top"),
                                      image->Value("Width"), image->Value("Height"), image->Value("ImageFlags"),
                                      std::to_string(local ? local->length : 0), image->Value("LZW minimum code size"),
                                      data(image)}));
            }
        }
        if (const Node *trailer = top.Child("Trailer")) lines.push_back("trailer " + std::to_string(trailer->start));
    });
}

}  // namespace
