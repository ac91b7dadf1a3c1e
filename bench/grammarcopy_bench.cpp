// What a mapping's private grammar copies cost, step by step as the file
// window's mapping makes them before each run: a manager of its own with the
// program's grammar folder, the applied grammar written to memory and read
// back into it, then every grammar its references name read from its file by
// that manager; the manager and the copies released at the end.
//
// Cases: a small grammar (where a new manager's schema weighs most), a
// mid-size grammar alone, the same grammar referring to two grammar
// files, and a large grammar. The schema case is what a new manager pays
// before its first read. Grammars are generated into a private folder under
// TMPDIR, removed at exit.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "element.h"
#include "elementgrammar.h"
#include "giomem.h"
#include "grammarmgr.h"
#include "kogrammar.h"
#include "structure.h"
#include "structurereader.h"
#include "structurewriter.h"
#include "trace.h"

namespace {

const char FORMAT_VERSION[] = "1.17";

// A grammar of `structures` structures of ten numbers, ten binaries sized by
// them and one string each; the first structure also refers to each file of
// references by name.
std::string GrammarText(const std::string &name, int structures, const std::vector<std::string> &references)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n<grammar name=\"" + name +
                      "\" start=\"id:1\" fileextension=\"gen\">\n";
    int id = 1;
    for (int s = 1; s <= structures; s++) {
        xml += "  <structure name=\"Structure " + std::to_string(s) + "\" id=\"" + std::to_string(id++) +
               "\" endian=\"little\">\n    <description>Structure number " + std::to_string(s) + "</description>\n";
        for (int e = 0; e < 10; e++) {
            std::string n = std::to_string(e), numberId = std::to_string(id++), binaryId = std::to_string(id++);
            xml += "    <number name=\"Value" + n + "\" id=\"" + numberId +
                   "\" type=\"integer\" length=\"4\" display=\"hex\">\n      <fixedvalue name=\"zero\" value=\"0\"/>\n"
                   "    </number>\n    <binary name=\"Bytes" + n + "\" id=\"" + binaryId + "\" length=\"Value" + n +
                   "\"/>\n";
        }
        xml += "    <string name=\"Text\" id=\"" + std::to_string(id++) + "\" type=\"zero-terminated\"/>\n";
        if (s == 1)
            for (size_t r = 0; r < references.size(); r++)
                xml += "    <grammarref name=\"Part" + std::to_string(r) + "\" id=\"" + std::to_string(id++) +
                       "\" filename=\"" + references[r] + "\"/>\n";
        xml += "  </structure>\n";
    }
    xml += "</grammar>\n</rero>\n";
    return xml;
}

RC ToStderr(void *, const char *format, va_list arguments)
{
    vfprintf(stderr, format, arguments);
    fputc('\n', stderr);
    return RC_SUCCESS;
}

// The program's side: a shared manager with the grammar folder, and the
// grammars a window shows, read once.
struct Program {
    std::string folder;
    std::vector<std::string> files;
    HGRAMMARMGR shared = nullptr;
    HSTRING directory = nullptr;
    HGRAMMAR small = nullptr, mid = nullptr, midWithReferences = nullptr, large = nullptr;
    size_t smallBytes = 0, midBytes = 0, largeBytes = 0;

    Program()
    {
        TRACE_PARAMS params = {nullptr, TRACE_FATAL, ToStderr, nullptr};
        TraceInit(nullptr, &params);
        const char *tmp = getenv("TMPDIR");
        folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/grammarcopyXXXXXX";
        if (!mkdtemp(&folder[0])) abort();
        Write("part0.grammar", GrammarText("Part 0", 20, {}));
        Write("part1.grammar", GrammarText("Part 1", 20, {}));
        if (GrammarManagerCreate(&shared) != RC_SUCCESS ||
            StringCreateFromUtf8String(&directory, nullptr, folder.c_str()) != RC_SUCCESS ||
            GrammarManagerSetGrammarDirectory(shared, directory) != RC_SUCCESS)
            abort();
        std::string text = GrammarText("Small", 3, {});
        smallBytes = text.size();
        small = Read(text, "small.grammar");
        text = GrammarText("Mid", 60, {});
        midBytes = text.size();
        mid = Read(text, "mid.grammar");
        midWithReferences = Read(GrammarText("Mid", 60, {"part0.grammar", "part1.grammar"}), "midrefs.grammar");
        text = GrammarText("Large", 1000, {});
        largeBytes = text.size();
        large = Read(text, "large.grammar");
    }
    ~Program()
    {
        for (HGRAMMAR grammar : {small, mid, midWithReferences, large}) {
            GrammarManagerUnregisterGrammar(shared, nullptr, grammar);
            GrammarDestroy(grammar, nullptr);
        }
        GrammarManagerDestroy(shared);
        StringDestroy(directory);
        for (const std::string &file : files) unlink(file.c_str());
        rmdir(folder.c_str());
    }
    void Write(const std::string &name, const std::string &text)
    {
        files.push_back(folder + "/" + name);
        FILE *out = fopen(files.back().c_str(), "wb");
        if (!out || fwrite(text.data(), 1, text.size(), out) != text.size()) abort();
        fclose(out);
    }
    // A grammar of the shared manager read from text, named as a file of the folder.
    HGRAMMAR Read(const std::string &text, const std::string &name)
    {
        HGRAMMAR grammar = nullptr;
        HGIO gio = nullptr;
        HSTRING path = nullptr;
        std::string full = folder + "/" + name;
        if (GrammarCreate(&grammar, shared, 0, "Benchmark") != RC_SUCCESS || GioCreateMemory(&gio) != RC_SUCCESS ||
            GioAppendMemoryData(gio, text.data(), text.size()) != RC_SUCCESS ||
            GioOpen(gio, GIO_OPEN_READ, nullptr) != RC_SUCCESS ||
            GrammarReadFromGio(grammar, nullptr, gio, nullptr) != RC_SUCCESS ||
            StringCreateFromUtf8String(&path, nullptr, full.c_str()) != RC_SUCCESS ||
            GrammarSetFileName(grammar, path) != RC_SUCCESS)
            abort();
        GioDestroy(gio);
        StringDestroy(path);
        return grammar;
    }
};

Program &TheProgram()
{
    static Program program;
    return program;
}

void CollectReferences(HSTRUCTURE structure, std::vector<STRUCTURE_ELEMENT *> &references, int depth = 0)
{
    int32 count = 0;
    if (!structure || depth > 100 || StructureQueryElementCount(structure, &count) != RC_SUCCESS) return;
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        HSTRUCTURE inner = nullptr;
        if (StructureQueryElementByIndex(structure, i, &element) != RC_SUCCESS ||
            StructureElementQueryType(element, &kind) != RC_SUCCESS)
            continue;
        if (kind == ELEMENT_GRAMMAR_REF) references.push_back(element);
        if (kind == ELEMENT_STRUCTURE && StructureElementStructureQueryStructure(element, &inner) == RC_SUCCESS)
            CollectReferences(inner, references, depth + 1);
    }
}

// One mapping's copies of live, made and released; false on a failed step.
bool CopyForMapping(HGRAMMAR live, HSTRING directory, size_t expectedFiles)
{
    HGRAMMARMGR manager = nullptr;
    HGIO memory = nullptr;
    HGRAMMAR copy = nullptr;
    HSTRING fileName = nullptr;
    bool ok = GrammarManagerCreate(&manager) == RC_SUCCESS &&
              GrammarManagerSetGrammarDirectory(manager, directory) == RC_SUCCESS &&
              GrammarQueryFileName(live, &fileName) == RC_SUCCESS && GioCreateMemory(&memory) == RC_SUCCESS &&
              GioOpen(memory, GIO_OPEN_WRITE, nullptr) == RC_SUCCESS &&
              GrammarWriteToGio(live, FORMAT_VERSION, memory, true, false) == RC_SUCCESS &&
              GioReopen(memory, GIO_OPEN_READ) == RC_SUCCESS &&
              GrammarCreate(&copy, manager, 0, "Mapping copy") == RC_SUCCESS &&
              GrammarReadFromGio(copy, nullptr, memory, nullptr) == RC_SUCCESS &&
              GrammarSetFileName(copy, fileName) == RC_SUCCESS &&
              GrammarManagerUnregisterGrammar(manager, nullptr, copy) == RC_SUCCESS;
    if (memory) GioDestroy(memory);
    size_t filesRead = 0;
    if (ok) {
        HSTRUCTURE root = nullptr;
        std::vector<STRUCTURE_ELEMENT *> references;
        if (GrammarQueryRootNode(copy, &root) == RC_SUCCESS) CollectReferences(root, references);
        for (STRUCTURE_ELEMENT *element : references) {
            HSTRING name = nullptr;
            HGRAMMAR found = nullptr;
            if (StructureElementGrammarRefQueryFileName(element, &name) != RC_SUCCESS ||
                GrammarManagerQueryGrammarByFileName(manager, name, fileName, &found) != RC_SUCCESS)
                ok = false;
            // The manager's registration holds it; the lookup's reference goes.
            if (found) {
                filesRead++;
                GrammarDestroy(found, nullptr);
            }
        }
    }
    // The copy holds the manager, which holds the grammars read from files.
    if (manager) GrammarManagerDestroy(manager);
    if (copy) GrammarDestroy(copy, nullptr);
    return ok && filesRead == expectedFiles;
}

void Copy(benchmark::State &state, HGRAMMAR live, size_t bytes, size_t files)
{
    HSTRING directory = TheProgram().directory;
    for (auto _ : state)
        if (!CopyForMapping(live, directory, files)) state.SkipWithError("copy failed");
    state.counters["grammar_bytes"] = (double)bytes;
}

void BM_CopySmallGrammar(benchmark::State &state)
{
    Copy(state, TheProgram().small, TheProgram().smallBytes, 0);
}
BENCHMARK(BM_CopySmallGrammar)->Unit(benchmark::kMillisecond);

void BM_CopyMidSizeGrammar(benchmark::State &state)
{
    Copy(state, TheProgram().mid, TheProgram().midBytes, 0);
}
BENCHMARK(BM_CopyMidSizeGrammar)->Unit(benchmark::kMillisecond);

void BM_CopyMidSizeGrammarWithTwoReferencedFiles(benchmark::State &state)
{
    Copy(state, TheProgram().midWithReferences, TheProgram().midBytes, 2);
}
BENCHMARK(BM_CopyMidSizeGrammarWithTwoReferencedFiles)->Unit(benchmark::kMillisecond);

void BM_CopyLargeGrammar(benchmark::State &state)
{
    Copy(state, TheProgram().large, TheProgram().largeBytes, 0);
}
BENCHMARK(BM_CopyLargeGrammar)->Unit(benchmark::kMillisecond);

// The built-in schema as a new manager gets it for its first read.
void BM_NewManagerSchema(benchmark::State &state)
{
    for (auto _ : state) {
        HGRAMMARMGR manager = nullptr;
        xmlSchemaPtr schema = nullptr;
        if (GrammarManagerCreate(&manager) != RC_SUCCESS || GrammarManagerQuerySchema(manager, &schema) != RC_SUCCESS ||
            !schema)
            state.SkipWithError("no schema");
        GrammarManagerDestroy(manager);
    }
}
BENCHMARK(BM_NewManagerSchema)->Unit(benchmark::kMillisecond);

}  // namespace
