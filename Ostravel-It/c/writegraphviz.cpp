/*
 * Walks a grammar depth first from its start structure, builds a cgraph graph in memory and then
 * has cgraph print it through callbacks onto an engine I/O object. GraphVizWriterWriteGrammar owns
 * the output file, WriteGraph sets up the graph and its attributes, and AddNode adds a structure
 * and calls itself for each structure its elements lead to. The writer carries the graph and the
 * edge counter through the recursion. Nothing reaches the file until the whole graph stands, as
 * agwrite runs last.
 */
#include "writegraphviz.h"

#include <stdio.h>

#include <graphviz/cgraph.h>

#include <string>

#include "element.h"
#include "elementoffset.h"
#include "elementstructref.h"
#include "giofile.h"
#include "sem.h"
#include "structure.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/writegraphviz";

struct _GRAPHVIZWRITER {
    // Null until the first write opens a graph. It stays open after a write, until the next one
    // replaces it or the writer is destroyed.
    Agraph_t *graph;
    // The name of the next edge, counted from 0 again in each write.
    int32 edgeCounter;
};

namespace {

// A failed read gives 0, the same as the end of the input.
int ReadChannel(void *channel, char *buffer, int size)
{
    size_t count = 0;
    if (size <= 0 || GioRead((HGIO)channel, buffer, (size_t)size, &count) != RC_SUCCESS) return 0;
    return (int)count;
}

// cgraph knows only EOF as failure, so the engine's code is reported here and agwrite's caller
// sees just that the write failed.
int PutString(void *channel, const char *text)
{
    RC rc = GioWriteString((HGIO)channel, text);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return EOF;
    }
    return 0;
}

int FlushChannel(void *channel)
{
    RC rc = GioFlush((HGIO)channel);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return EOF;
    }
    return 0;
}

// The order is fixed by cgraph's Agiodisc_t: read, put string, flush. The channel each one gets is
// the pointer handed to agwrite, an HGIO here.
Agiodisc_t IoDiscipline = {ReadChannel, PutString, FlushChannel};

// cgraph takes char * for texts it does not change.
char *Text(const char *text)
{
    return const_cast<char *>(text);
}

// A name as record-label text: "<", ">" and quotes as entities, the field
// and group marks and backslashes escaped.
std::string Escape(const char *name)
{
    std::string escaped;
    for (const char *p = name ? name : ""; *p; p++) {
        switch (*p) {
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        // A quote stays an entity: next to a backslash the DOT writer would
        // take it for an escaped one.
        case '"': escaped += "&quot;"; break;
        case '|':
        case '{':
        case '}':
        case '\\':
            // A bare mark would change the record's layout: "a|b" must become "a\|b", or it would
            // split into two fields.
            escaped += '\\';
            escaped += *p;
            break;
        case '\n':
        case '\r': escaped += ' '; break;
        default: escaped += *p; break;
        }
    }
    return escaped;
}

// Channels count from 0 to 1 and are cut, not rounded: 1.0 gives ff, 0.5 gives 127 and so 7f. The
// mask keeps each channel at two digits. A null color leaves the attribute at its default.
void SetColor(Agnode_t *node, const char *attribute, const RGBCOLOR *color)
{
    if (!color) return;
    char text[16];
    snprintf(text, sizeof(text), "#%02x%02x%02x", (int)(color->red * 255.0f) & 0xFF,
             (int)(color->green * 255.0f) & 0xFF, (int)(color->blue * 255.0f) & 0xFF);
    agset(node, Text(attribute), text);
}

// The structure an element leads to and how the edge looks; false: no edge.
bool EdgeOf(STRUCTURE_ELEMENT *element, HSTRUCTURE *target, const char **style, const char **label)
{
    // True does not promise a target: the element may lead to a null structure, which the caller
    // has to test. A null style means the plain line.
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    if (StructureElementQueryType(element, &kind) != RC_SUCCESS) return false;
    *target = nullptr;
    *style = nullptr;
    switch (kind) {
    case ELEMENT_STRUCTURE:
        if (StructureElementStructureQueryStructure(element, target) != RC_SUCCESS) return false;
        *style = "bold";
        *label = "contains";
        return true;
    case ELEMENT_STRUCTURE_REF:
        if (StructureElementStructureRefQueryReferencedStructure(element, target) != RC_SUCCESS) return false;
        *label = "ref";
        return true;
    case ELEMENT_OFFSET:
        if (StructureElementOffsetQueryReferencedStructure(element, target) != RC_SUCCESS) return false;
        *style = "dotted";
        *label = "offset";
        return true;
    default:
        return false;
    }
}

// Returns the structure's node, creating it and everything it leads to on the first visit. Nodes
// are named by unique ID, so two structures of the same name stay apart.
RC AddNode(HGRAPHVIZWRITER writer, HSTRUCTURE structure, Agnode_t **out)
{
    if (!structure) RC_CHECK(RC_INVALID_PARAMETER);
    HSTRING name = nullptr;
    UNIQUE_ID id = 0;
    RC_CHECK(StructureQueryName(structure, &name));
    RC_CHECK(StructureQueryUniqueId(structure, &id));
    char nodeName[16];
    snprintf(nodeName, sizeof(nodeName), "%d", (int)id);
    // Looking up without creating ends the recursion: a structure that contains or references
    // itself, directly or through others, finds its node here because the node exists before its
    // elements are walked.
    Agnode_t *node = agnode(writer->graph, nodeName, 0);
    if (node) {
        *out = node;
        return RC_SUCCESS;
    }
    node = agnode(writer->graph, nodeName, 1);
    if (!node) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error creating graph for unique ID '%d'", (int)id);
        RC_CHECK(RC_INVALID_PARAMETER);
    }
    agset(node, Text("shape"), Text("record"));
    const RGBCOLOR *color = nullptr;
    if (StructureQueryStrokeColor(structure, &color) == RC_SUCCESS) SetColor(node, "color", color);
    if (StructureQueryFillColor(structure, &color) == RC_SUCCESS) SetColor(node, "fillcolor", color);
    std::string label;
    try {
        // Port f0 holds the structure's name and element i gets port i + 1. A structure "Chunk"
        // with elements "size" and "a|b" gives "<f0> Chunk | <f1> size | <f2> a\|b".
        label = "<f0> " + Escape(name ? StringGetUTF8String(name) : "");
        int32 count = 0;
        if (StructureQueryElementCount(structure, &count) != RC_SUCCESS) count = 0;
        for (int32 i = 0; i < count; i++) {
            STRUCTURE_ELEMENT *element = nullptr;
            if (StructureQueryElementByIndex(structure, i, &element) != RC_SUCCESS) break;
            HSTRING elementName = nullptr;
            STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
            StructureElementQueryType(element, &kind);
            // A contained structure's field shows that structure's name, not the element's.
            if (kind == ELEMENT_STRUCTURE) {
                HSTRUCTURE inner = nullptr;
                if (StructureElementStructureQueryStructure(element, &inner) == RC_SUCCESS && inner)
                    StructureQueryName(inner, &elementName);
            } else {
                StructureElementQueryName(element, &elementName);
            }
            char port[24];
            snprintf(port, sizeof(port), "f%d", (int)i + 1);
            label += std::string(" | <") + port + "> " + Escape(elementName ? StringGetUTF8String(elementName) : "");
            HSTRUCTURE target = nullptr;
            const char *style = nullptr, *edgeLabel = nullptr;
            // The field is already in the label, so an element without an edge still shows in the
            // record.
            if (!EdgeOf(element, &target, &style, &edgeLabel)) continue;
            Agnode_t *head = nullptr;
            // A failure further down costs this edge, not the whole graph.
            if (!target || AddNode(writer, target, &head) != RC_SUCCESS) {
                TraceInfo(NULL, TRACE_MODULE, __LINE__, "Element '%s' has no target structure: no edge",
                          elementName ? StringGetUTF8String(elementName) : "");
                continue;
            }
            char edgeName[16];
            // Taken after the recursion, which advances the counter: if A leads to B and B to C,
            // B's edge is "0" and A's is "1". Distinct names also keep two edges between the same
            // nodes apart, where cgraph would otherwise return the first again.
            snprintf(edgeName, sizeof(edgeName), "%d", (int)writer->edgeCounter);
            Agedge_t *edge = agedge(writer->graph, node, head, edgeName, 1);
            if (!edge) {
                TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error creating graph edge '%s'", edgeName);
                continue;
            }
            agset(edge, Text("tailport"), port);
            agset(edge, Text("headport"), Text("f0"));
            if (style) agset(edge, Text("style"), Text(style));
            agset(edge, Text("label"), Text(edgeLabel));
            writer->edgeCounter++;
        }
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    // Set once the loop has gathered every field; agset stores its own copy, so the local string
    // may go.
    agset(node, Text("label"), Text(label.c_str()));
    *out = node;
    return RC_SUCCESS;
}

RC WriteGraph(HGRAPHVIZWRITER writer, HGRAMMAR grammar, HGIO output)
{
    HSTRING name = nullptr;
    RC_CHECK(GrammarQueryName(grammar, &name));
    const char *graphName = name ? StringGetUTF8String(name) : nullptr;
    if (!graphName) RC_CHECK(RC_INVALID_PARAMETER);
    HSTRUCTURE start = nullptr;
    RC_CHECK(GrammarQueryStartNode(grammar, &start));
    if (!start) RC_CHECK(RC_INVALID_PARAMETER);
    // Only a grammar that passed the checks above replaces the earlier graph. If agopen then
    // fails, the field is null and the closed graph is not closed twice.
    if (writer->graph) agclose(writer->graph);
    writer->edgeCounter = 0;
    // Memory and IDs stay with cgraph's defaults; only the I/O is replaced.
    static Agdisc_t discipline = {&AgMemDisc, &AgIdDisc, &IoDiscipline};
    writer->graph = agopen(Text(graphName), Agdirected, &discipline);
    if (!writer->graph) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error opening GraphViz graph");
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    agattr(writer->graph, AGRAPH, Text("rankdir"), Text("LR"));
    // agset works only on declared attributes, so each one set on a node or edge must be listed
    // here or below.
    for (const char *attribute : {"color", "fillcolor", "fontsize", "label", "shape", "root"})
        agattr(writer->graph, AGNODE, Text(attribute), Text(""));
    for (const char *attribute : {"headport", "tailport", "label", "style"})
        agattr(writer->graph, AGEDGE, Text(attribute), Text(""));
    Agnode_t *root = nullptr;
    RC_CHECK(AddNode(writer, start, &root));
    agset(root, Text("root"), Text("true"));
    if (agwrite(writer->graph, output) == EOF) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error writing GraphViz graph");
        RC_CHECK(RC_FILE_WRITE);
    }
    return RC_SUCCESS;
}

}  // namespace

RC GraphVizWriterCreate(HGRAPHVIZWRITER *out)
{
    if (!out) RC_CHECK(RC_INVALID_PARAMETER);
    // Zeroed memory matters: the first write and the destroy both test graph for null.
    HGRAPHVIZWRITER writer = (HGRAPHVIZWRITER)MemoryAllocZeroed(sizeof(struct _GRAPHVIZWRITER));
    if (!writer) RC_CHECK(RC_OUT_OF_MEMORY);
    *out = writer;
    return RC_SUCCESS;
}

RC GraphVizWriterDestroy(HGRAPHVIZWRITER writer)
{
    if (!writer) return RC_SUCCESS;
    if (writer->graph) agclose(writer->graph);
    MemoryFree(writer);
    return RC_SUCCESS;
}

RC GraphVizWriterWriteGrammar(HGRAPHVIZWRITER writer, HGRAMMAR grammar, HSTRING path)
{
    if (!writer || !grammar || !path) RC_CHECK(RC_INVALID_PARAMETER);
    HGIO output = nullptr;
    RC_CHECK(GioCreateFile(&output));
    RC rc = GioOpen(output, GIO_OPEN_WRITE | GIO_OPEN_CREATE, path);
    if (rc == RC_SUCCESS) rc = WriteGraph(writer, grammar, output);
    // Closing counts as part of the write, so its error is returned too. After an earlier failure
    // the close is skipped and the destroy alone ends the output.
    if (rc == RC_SUCCESS) rc = GioClose(output);
    if (GioDestroy(output) != RC_SUCCESS) REPORT_DESTROY("output", "GioDestroy");
    // Checked only now, as an early return would leave output undestroyed.
    RC_CHECK(rc);
    return RC_SUCCESS;
}
