// mapfile: maps a data file with a grammar file and writes the results.
//
//   mapfile [-s STRUCTURE] [-f text|xml] [-o OUTPUT] [-q] GRAMMAR DATA
//
// The start structure is the grammar's own unless -s names another. Results
// go as text (default) or XML to OUTPUT or standard output; -q writes none.
// Standard error receives the engine's messages, what the grammar's scripts
// print, and one closing line with the time taken to map and to tear the
// results down, the number of results and the peak memory. Scripts see the
// locale's encoding, as under python3.
//
// Exit status: 0 mapped, 3 the grammar did not match, 4 stopped at the
// results' memory bound (the results found until then are written), 1 other
// errors, 2 usage. MAPFILE_MEMORY_BOUND_MIB sets that bound in MiB instead of
// the default derived from the machine's memory.
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "bytearray.h"
#include "giofile.h"
#include "grammarmgr.h"
#include "koscript.h"
#include "kogrammar.h"
#include "korenv.h"
#include "log.h"
#include "results.h"
#include "resultsexport.h"
#include "structuremapper.h"
#include "trace.h"

// Under the leak checker: the interpreter's own records that outlive Py_FinalizeEx are not ours.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libpython3.11.so\n";
}

namespace {

RC CreateStderr(void **handle, void *)
{
    *handle = nullptr;
    return RC_SUCCESS;
}

// MAPFILE_VERBOSE shows every message of the mapping, step by step.
bool Verbose()
{
    static const bool verbose = getenv("MAPFILE_VERBOSE") != nullptr;
    return verbose;
}

RC WriteStderr(void *, const LOG_POS *position, const char *module, const char *message, LOG_SEVERITY severity,
               int code, bool)
{
    // Below warnings, only what scripts print and log (as the program's log
    // shows it), unless all is asked for.
    if (severity > SEVERITY_WARNING && !Verbose() && (!module || (strcmp(module, "PYT") && strcmp(module, "LUA"))))
        return RC_SUCCESS;
    static const char *const names[] = {"unknown", "fatal", "error", "warning", "info", "verbose", "debug"};
    const char *name = severity >= 0 && severity <= 6 ? names[severity] : "?";
    if (position && position->kind == LOG_POS_BIT_OFFSET)
        fprintf(stderr, "%s %s %d @%lld.%lld: %s\n", name, module ? module : "", code,
                (long long)(position->position / 8), (long long)(position->position % 8), message);
    else
        fprintf(stderr, "%s %s %d: %s\n", name, module ? module : "", code, message);
    return RC_SUCCESS;
}

// Whatever the log lets through: the log's own mask decides.
RC QueryMaskStderr(void *, unsigned long *mask)
{
    *mask = LOG_SEVERITY_MASK_FORCE_ALL | LOG_SEVERITY_MASK_ALL;
    return RC_SUCCESS;
}

RC TraceToStderr(void *, const char *format, va_list arguments)
{
    fputs("trace: ", stderr);
    vfprintf(stderr, format, arguments);
    fputc('\n', stderr);
    return RC_SUCCESS;
}

double Seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// The folder of this program's executable, or none.
HSTRING ProgramFolder()
{
    char path[4096];
    ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0) return nullptr;
    path[size] = 0;
    char *slash = strrchr(path, '/');
    if (!slash) return nullptr;
    *slash = 0;
    HSTRING folder = nullptr;
    if (StringCreateFromUtf8String(&folder, nullptr, path) != RC_SUCCESS) return nullptr;
    return folder;
}

int Usage()
{
    fprintf(stderr, "usage: mapfile [-s STRUCTURE] [-f text|xml] [-o OUTPUT] [-q] GRAMMAR DATA\n");
    return 2;
}

const char *RCText(RC rc);

#define CHECK(call)                                                                      \
    do {                                                                                 \
        RC checked_ = (call);                                                            \
        if (checked_ != RC_SUCCESS) {                                                    \
            fprintf(stderr, "mapfile: %s failed: %s (%d)\n", #call, RCText(checked_), (int)checked_); \
            return 1;                                                                    \
        }                                                                                \
    } while (0)

const char *RCText(RC rc)
{
    const char *text = "<unknown>";
    RCQueryText(rc, &text);
    return text;
}

struct Program {
    HLOG log = nullptr;
    HLOGSRC source = nullptr;
    HLOGDEST destination = nullptr;
    HGRAMMARMGR manager = nullptr;
    HGRAMMAR grammar = nullptr;
    HBYTEARRAY array = nullptr;
    MAPPING_RUNTIME_DATA *mapper = nullptr;
    HPARSINGRESULTS results = nullptr;
    HGIO output = nullptr;

    ~Program()
    {
        if (output) GioDestroy(output);
        if (results) ResultsDestroy(results);
        if (mapper) StructureMapperDestroy(mapper);
        if (array) ByteArrayDestroy(array);
        if (grammar) {
            GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
            GrammarDestroy(grammar, nullptr);
        }
        if (manager) GrammarManagerDestroy(manager);
        if (source) LogSrcDestroy(source);
        if (destination) LogDestDestroy(destination);
        if (log) LogDestroy(log);
    }

    int Run(const char *grammarPath, const char *dataPath, const char *structureName, int format,
            const char *outputPath)
    {
        static const LOGDEST_FUNCTIONS table = {CreateStderr, nullptr, WriteStderr, nullptr,
                                                nullptr,      nullptr, nullptr,     QueryMaskStderr};
        CHECK(LogCreate(&log));
        // Every message is written, as the program's mapping log does: the
        // mapper keeps what is not forced while it maps a structure and drops
        // it once the structure matched. The debug bit alone makes the
        // mapper report each step (MAPFILE_VERBOSE); the destination picks.
        CHECK(LogSetSeverityMask(log, LOG_SEVERITY_MASK_FORCE_ALL |
                                          (Verbose() ? LOG_SEVERITY_MASK_ALL
                                                     : LOG_SEVERITY_MASK_ALL & ~(1UL << (SEVERITY_DEBUG - 1)))));
        CHECK(LogSrcCreate(&source));
        CHECK(LogDestCreate(&destination, 0, &table, nullptr));
        CHECK(LogAttachSrc(log, source));
        CHECK(LogAttachDest(log, destination));

        CHECK(GrammarManagerCreate(&manager));
        HSTRING path = nullptr;
        CHECK(StringCreateFromUtf8String(&path, nullptr, grammarPath));
        char version[32] = "";
        RC rc = GrammarManagerReadFile(manager, version, path, log, &grammar);
        StringDestroy(path);
        CHECK(rc);
        if (structureName) {
            HSTRING name = nullptr;
            HSTRUCTURE structure = nullptr;
            bool found = false;
            CHECK(StringCreateFromUtf8String(&name, nullptr, structureName));
            rc = GrammarQueryNodeByName(grammar, name, &structure, &found);
            StringDestroy(name);
            CHECK(rc);
            if (!found) {
                fprintf(stderr, "mapfile: no structure '%s' in the grammar\n", structureName);
                return 1;
            }
            CHECK(GrammarSetStartNode(grammar, structure));
        }

        // Read on demand, as the application does: a mapping of the file
        // would die of SIGBUS if the file shrank while it is mapped.
        HBYTESTORAGE storage = nullptr;
        HGIO input = nullptr;
        CHECK(ByteArrayCreate(&array));
        CHECK(GioCreateFile(&input));
        rc = GioOpenFile(input, GIO_OPEN_READ, dataPath);
        if (rc == RC_SUCCESS) rc = ByteStorageCreateFromFile(&storage, input);
        GioDestroy(input);
        CHECK(rc);
        rc = ByteArrayAppend(array, storage);
        ByteStorageDestroy(storage);
        CHECK(rc);

        if (const char *bound = getenv("MAPFILE_MEMORY_BOUND_MIB"))
            CHECK(ResultsSetMemoryBound(strtoull(bound, nullptr, 10) << 20));

        double started = Seconds();
        CHECK(StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, array, source));
        CHECK(ResultsCreate(&results));
        bool failed = false;
        CHECK(StructureMapperProcessFile(mapper, results, &failed, nullptr));
        bool stopped = false;
        CHECK(StructureMapperQueryMemoryBoundReached(mapper, &stopped));
        double mapped = Seconds();

        // Every result and the root, without a walk over all of them.
        int64 count = 0;
        HPARSINGRESULT root = nullptr;
        CHECK(ResultsQueryRecordCount(results, &count));
        CHECK(ResultsQueryRootResult(results, &root));
        if (root) count++;
        if (format) {
            CHECK(GioCreateFile(&output));
            if (outputPath) {
                CHECK(GioOpenFile(output, GIO_OPEN_WRITE | GIO_OPEN_CREATE, outputPath));
            } else {
                CHECK(GioFileSetStream(output, stdout));
            }
            CHECK(ResultsExportToFile(results, output, (RESULTS_EXPORT_FORMAT)format));
            // The last flush of a file fails here on a full disk.
            if (outputPath) CHECK(GioClose(output));
        }
        // Tearing the list down is timed too: a user closing a big file waits for it.
        double tearing = Seconds();
        CHECK(ResultsDestroy(results));
        results = nullptr;
        double torn = Seconds();
        rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        fprintf(stderr, "mapfile: %s, %.3f s mapping, %.3f s teardown, %lld results, peak memory %ld KiB\n",
                failed    ? "failed to map"
                : stopped ? "stopped at the memory bound"
                          : "mapped",
                mapped - started, torn - tearing, (long long)count, (long)usage.ru_maxrss);
        return failed ? 3 : stopped ? 4 : 0;
    }
};

}  // namespace

int main(int argc, char **argv)
{
    // The character type of the user's locale, as python3 takes it at its
    // start: a script's default encoding follows it.
    setlocale(LC_CTYPE, "");
    // A script's write into a closed pipe fails as in the program; so does
    // writing the results into one, which is reported.
    if (EnvIgnoreBrokenPipes() != RC_SUCCESS) return 2;
    const char *structure = nullptr, *outputPath = nullptr;
    int format = EXPORT_RESULTS_FORMAT_TEXT;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "-q")) {
            format = 0;
        } else if (i + 1 < argc && !strcmp(argv[i], "-s")) {
            structure = argv[++i];
        } else if (i + 1 < argc && !strcmp(argv[i], "-o")) {
            outputPath = argv[++i];
        } else if (i + 1 < argc && !strcmp(argv[i], "-f")) {
            const char *name = argv[++i];
            if (!strcmp(name, "text")) format = EXPORT_RESULTS_FORMAT_TEXT;
            else if (!strcmp(name, "xml")) format = EXPORT_RESULTS_FORMAT_XML;
            else return Usage();
        } else {
            return Usage();
        }
    }
    if (argc - i != 2) return Usage();
    TRACE_PARAMS params = {getenv("MAPFILE_TRACE"), TRACE_FATAL, TraceToStderr, nullptr};
    TraceInit(nullptr, &params);
    // The script environments, as the application sets them up at start;
    // binary templates find BinTemp.zip in the program's folder.
    HSCRIPTENGINE_MODULE environments[3] = {nullptr, nullptr, nullptr};
    const SCRIPT_ENGINE_TYPE kinds[3] = {(SCRIPT_ENGINE_TYPE)1, (SCRIPT_ENGINE_TYPE)3, (SCRIPT_ENGINE_TYPE)4};
    HSTRING folder = ProgramFolder();
    for (int k = 0; k < 3 && !getenv("MAPFILE_NO_SCRIPTS"); k++)
        if (ScriptEngineModuleCreate(&environments[k], SCRIPT_ENGINE_MODULE_MODE_OWN, kinds[k], nullptr, folder) !=
            RC_SUCCESS)
            environments[k] = nullptr;
    if (folder) StringDestroy(folder);
    int status;
    {
        Program program;
        status = program.Run(argv[i], argv[i + 1], structure, format, outputPath);
    }
    for (int k = 2; k >= 0; k--)
        if (environments[k]) ScriptEngineModuleDestroy(environments[k]);
    TraceExit(nullptr);
    return status;
}
