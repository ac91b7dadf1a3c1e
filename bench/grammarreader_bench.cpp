// Reading and validating a generated grammar file of about 5 MB, against
// xmllint validating the same file with the same schema in the same run;
// and the grammars at the bounds of what inheritance multiplies, with the
// memory each holds once read.
#include <stdio.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "grammarmgr.h"
#include "giomem.h"
#include "grammarschema.h"
#include "kogrammar.h"
#include "structure.h"
#include "structurereader.h"

namespace {

// Reads the grammar text into the grammar through a memory I/O object.
RC ReadText(HGRAMMAR grammar, const std::string &xml)
{
    HGIO gio = nullptr;
    GioCreateMemory(&gio);
    GioAppendMemoryData(gio, xml.data(), xml.size());
    GioOpen(gio, GIO_OPEN_READ, nullptr);
    const RC rc = GrammarReadFromGio(grammar, nullptr, gio, nullptr);
    GioDestroy(gio);
    return rc;
}

struct Files {
    std::string folder, grammar, schema;
    Files()
    {
        const char *tmp = getenv("TMPDIR");
        folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/grammarbenchXXXXXX";
        if (!mkdtemp(&folder[0])) abort();
        grammar = folder + "/big.grammar";
        schema = folder + "/grammar.xsd";
        FILE *out = fopen(schema.c_str(), "wb");
        fwrite(GrammarSchemaText, 1, GrammarSchemaLength, out);
        fclose(out);
        out = fopen(grammar.c_str(), "wb");
        fprintf(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n"
                     "<grammar name=\"Generated\" start=\"id:1\" fileextension=\"gen\">\n");
        long written = 0;
        for (int s = 1; written < 5 * 1024 * 1024; s++) {
            written += fprintf(out,
                               "    <structure name=\"Structure %d\" id=\"%d\" endian=\"little\">\n"
                               "        <description>Structure number %d</description>\n",
                               s, s, s);
            for (int e = 0; e < 10; e++)
                written += fprintf(out,
                                   "        <number name=\"Value%d\" type=\"integer\" length=\"4\" display=\"hex\">\n"
                                   "            <fixedvalue name=\"zero\" value=\"0\"/>\n"
                                   "        </number>\n"
                                   "        <binary name=\"Bytes%d\" length=\"Value%d\"/>\n",
                                   e, e, e);
            written += fprintf(out, "        <string name=\"Text\" type=\"zero-terminated\"/>\n    </structure>\n");
        }
        fprintf(out, "</grammar>\n</rero>\n");
        fclose(out);
    }
    ~Files()
    {
        unlink(grammar.c_str());
        unlink(schema.c_str());
        rmdir(folder.c_str());
    }
};

Files &TheFiles()
{
    static Files files;
    return files;
}

void BM_GrammarReadAndValidate5MB(benchmark::State &state)
{
    HGRAMMARMGR manager = nullptr;
    GrammarManagerCreate(&manager);
    xmlSchemaPtr schema = nullptr;
    GrammarManagerQuerySchema(manager, &schema);  // compiled once, as in the program
    HSTRING path = nullptr;
    StringCreateFromUtf8String(&path, nullptr, TheFiles().grammar.c_str());
    for (auto _ : state) {
        HGRAMMAR grammar = nullptr;
        GrammarCreate(&grammar, manager, 0, "Benchmark");
        RC rc = GrammarReadFromFile(grammar, nullptr, path, nullptr, false);
        if (rc != RC_SUCCESS) state.SkipWithError("read failed");
        GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
        GrammarDestroy(grammar, nullptr);
    }
    StringDestroy(path);
    GrammarManagerDestroy(manager);
}
BENCHMARK(BM_GrammarReadAndValidate5MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the library's own validator over the same file and schema.
void BM_XmllintSchemaValidate5MB(benchmark::State &state)
{
    std::string command =
        "xmllint --noout --schema '" + TheFiles().schema + "' '" + TheFiles().grammar + "' 2>/dev/null";
    for (auto _ : state)
        if (system(command.c_str()) != 0) state.SkipWithError("xmllint failed");
}
BENCHMARK(BM_XmllintSchemaValidate5MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// One structure with range(0) number elements, all named "v" (range(1) 1) or
// each named apart (0): names made unique must cost about as much as
// distinct ones.
void BM_GrammarReadManyElements(benchmark::State &state)
{
    const bool sameName = state.range(1) != 0;
    std::string xml = "<?xml version=\"1.0\"?>\n<rero version=\"1.17\">\n<grammar name=\"G\" start=\"id:1\">\n"
                      "<structure name=\"S\" id=\"1\">\n";
    for (int64_t i = 0; i < state.range(0); i++)
        xml += sameName ? "<number name=\"v\" type=\"integer\" length=\"1\"/>\n"
                        : "<number name=\"v" + std::to_string(i) + "\" type=\"integer\" length=\"1\"/>\n";
    xml += "</structure>\n</grammar>\n</rero>\n";
    HGRAMMARMGR manager = nullptr;
    GrammarManagerCreate(&manager);
    for (auto _ : state) {
        HGRAMMAR grammar = nullptr;
        GrammarCreate(&grammar, manager, 0, "Benchmark");
        if (ReadText(grammar, xml) != RC_SUCCESS) state.SkipWithError("read failed");
        GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
        GrammarDestroy(grammar, nullptr);
    }
    GrammarManagerDestroy(manager);
}
BENCHMARK(BM_GrammarReadManyElements)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({200000, 0})
    ->Args({200000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A chain of count structures, each extending the next and holding one
// number, written derived first or base first.
std::string InheritanceChain(int count, bool baseFirst)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<rero version=\"1.17\">\n<grammar name=\"G\" start=\"S0\">\n";
    for (int k = 0; k < count; k++) {
        const int i = baseFirst ? count - 1 - k : k;
        xml += "<structure name=\"S" + std::to_string(i) + "\"";
        if (i + 1 < count) xml += " extends=\"S" + std::to_string(i + 1) + "\"";
        xml += "><number name=\"n" + std::to_string(i) + "\" length=\"1\"/></structure>\n";
    }
    return xml + "</grammar>\n</rero>\n";
}

// A base of size numbers and count structures that extend it.
std::string InheritanceFan(int size, int count)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<rero version=\"1.17\">\n<grammar name=\"G\" start=\"B\">\n"
                      "<structure name=\"B\">\n";
    for (int i = 0; i < size; i++) xml += "<number name=\"n" + std::to_string(i) + "\" length=\"1\"/>\n";
    xml += "</structure>\n";
    for (int i = 0; i < count; i++) xml += "<structure name=\"D" + std::to_string(i) + "\" extends=\"B\"/>\n";
    return xml + "</grammar>\n</rero>\n";
}

// Levels of two nested structures each, both extending the level below:
// each level doubles the copies.
std::string NestedLevels(int levels)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<rero version=\"1.17\">\n<grammar name=\"G\" start=\"L" +
                      std::to_string(levels) + "\">\n<structure name=\"L0\"><number name=\"n0\" length=\"1\"/>"
                      "<number name=\"n1\" length=\"1\"/></structure>\n";
    for (int k = 1; k <= levels; k++) {
        const std::string below = "L" + std::to_string(k - 1);
        xml += "<structure name=\"L" + std::to_string(k) + "\"><structure name=\"a\" extends=\"" + below +
               "\"/><structure name=\"b\" extends=\"" + below + "\"/></structure>\n";
    }
    return xml + "</grammar>\n</rero>\n";
}

// A base of size nested structures of two numbers each and count structures
// that extend it.
std::string NestedFan(int size, int count)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<rero version=\"1.17\">\n<grammar name=\"G\" start=\"B\">\n"
                      "<structure name=\"B\">\n";
    for (int i = 0; i < size; i++)
        xml += "<structure name=\"s" + std::to_string(i) +
               "\"><number name=\"a\" length=\"1\"/><number name=\"b\" length=\"1\"/></structure>\n";
    xml += "</structure>\n";
    for (int i = 0; i < count; i++) xml += "<structure name=\"D" + std::to_string(i) + "\" extends=\"B\"/>\n";
    return xml + "</grammar>\n</rero>\n";
}

// range(0): 0 and 1 the longest chain the reader accepts, derived first and
// base first; 2 and 3 the most copies it accepts, from a base of 1,000 and of
// 100 elements; 4 a chain of 3,000, refused at once; 5 the most levels of
// nested structures doubling the copies that it accepts (10), 6 thirteen
// such levels, refused; 7 the most copies of a base of 1,000 nested
// structures it accepts (5 derived structures), each nested structure
// counted as STRUCTURE_COPY_COST elements. "held MiB" is the heap the read
// grammar holds.
void BM_GrammarReadAtTheInheritanceBounds(benchmark::State &state)
{
    const int depth = STRUCTURE_MAX_INHERITANCE_DEPTH, copies = STRUCTURE_MAX_INHERITED_COPIES;
    std::string xml;
    switch (state.range(0)) {
    case 0: xml = InheritanceChain(depth + 1, false); break;
    case 1: xml = InheritanceChain(depth + 1, true); break;
    case 2: xml = InheritanceFan(1000, copies / 1000); break;
    case 3: xml = InheritanceFan(100, copies / 100); break;
    case 5: xml = NestedLevels(10); break;
    case 6: xml = NestedLevels(13); break;
    case 7: xml = NestedFan(1000, 5); break;
    default: xml = InheritanceChain(3000, false); break;
    }
    const bool refused = state.range(0) == 4 || state.range(0) == 6;
    HGRAMMARMGR manager = nullptr;
    GrammarManagerCreate(&manager);
    double held = 0;
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks;
        HGRAMMAR grammar = nullptr;
        GrammarCreate(&grammar, manager, 0, "Benchmark");
        const RC rc = ReadText(grammar, xml);
        if ((rc == RC_SUCCESS) == refused) state.SkipWithError(refused ? "read past the bound" : "read failed");
        held = (double)(mallinfo2().uordblks - before) / (1024 * 1024);
        GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
        GrammarDestroy(grammar, nullptr);
    }
    state.counters["file KiB"] = (double)xml.size() / 1024;
    state.counters["held MiB"] = held;
    GrammarManagerDestroy(manager);
}
BENCHMARK(BM_GrammarReadAtTheInheritanceBounds)->DenseRange(0, 7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
