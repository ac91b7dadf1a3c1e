// Reading and validating a generated grammar file of about 5 MB, against
// xmllint validating the same file with the same schema in the same run.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "grammarmgr.h"
#include "giomem.h"
#include "grammarschema.h"
#include "kogrammar.h"
#include "structurereader.h"

namespace {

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
        HGIO gio = nullptr;
        GioCreateMemory(&gio);
        GioAppendMemoryData(gio, xml.data(), xml.size());
        GioOpen(gio, GIO_OPEN_READ, nullptr);
        if (GrammarReadFromGio(grammar, nullptr, gio, nullptr) != RC_SUCCESS) state.SkipWithError("read failed");
        GioDestroy(gio);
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

}  // namespace

BENCHMARK_MAIN();
