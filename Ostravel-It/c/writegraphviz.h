// Graph export: a grammar's structures as a DOT graph written by Graphviz's
// cgraph through an engine I/O object. One record node per structure that
// the start structure reaches, one field per element, and an edge from an
// element's field to each structure it contains ("contains"), references
// ("ref") or points at by offset ("offset"). Any name gives a valid graph:
// characters with a meaning in record labels are escaped.
#ifndef OSTRAVEL_WRITEGRAPHVIZ_H
#define OSTRAVEL_WRITEGRAPHVIZ_H

#include "kogrammar.h"
#include "rc.h"
#include "strutil.h"

typedef struct _GRAPHVIZWRITER *HGRAPHVIZWRITER;

RC GraphVizWriterCreate(HGRAPHVIZWRITER *out);
// Writes the grammar's graph as DOT text to the file at path (created or
// truncated). A grammar without a name or a start structure fails with 11.
RC GraphVizWriterWriteGrammar(HGRAPHVIZWRITER writer, HGRAMMAR grammar, HSTRING path);
// Closes the graph of the last write and frees the writer.
RC GraphVizWriterDestroy(HGRAPHVIZWRITER writer);

#endif
