#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <graphviz/cgraph.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "giomem.h"
#include "kogrammar.h"
#include "structurereader.h"
#include "writegraphviz.h"

namespace {

struct Graph {
    std::string folder, path, dot;
    HGRAMMAR grammar = nullptr;
    Graph()
    {
        const char *tmp = getenv("TMPDIR");
        folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/graphXXXXXX";
        EXPECT_NE(nullptr, mkdtemp(&folder[0]));
        path = folder + "/grammar.dot";
        EXPECT_EQ(RC_SUCCESS, GrammarCreate(&grammar, nullptr, 0, "Test"));
    }
    ~Graph()
    {
        GrammarDestroy(grammar, nullptr);
        unlink(path.c_str());
        rmdir(folder.c_str());
    }
    RC Read(const std::string &xml)
    {
        HGIO gio = nullptr;
        EXPECT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
        EXPECT_EQ(RC_SUCCESS, GioAppendMemoryData(gio, xml.data(), xml.size()));
        EXPECT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_READ, nullptr));
        RC rc = GrammarReadFromGio(grammar, nullptr, gio, nullptr);
        EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
        return rc;
    }
    RC Write()
    {
        HGRAPHVIZWRITER writer = nullptr;
        EXPECT_EQ(RC_SUCCESS, GraphVizWriterCreate(&writer));
        HSTRING name = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, path.c_str()));
        RC rc = GraphVizWriterWriteGrammar(writer, grammar, name);
        StringDestroy(name);
        EXPECT_EQ(RC_SUCCESS, GraphVizWriterDestroy(writer));
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        dot = text.str();
        return rc;
    }
};

}  // namespace

TEST(GraphExport, WritesRecordNodesWithContainsEdgesThatGraphvizParses)
{
    Graph graph;
    ASSERT_EQ(RC_SUCCESS,
              graph.Read("<rero><grammar name='Odd \"name\" {x|y}' start='Top'>"
                         "<structure name='Top' strokecolor='FF7F00' fillcolor='00FF00'>"
                         "<binary name='a&lt;b&gt;' length='1'/>"
                         "<structure name='In|ner {1}'><binary name='back\\slash \"q\"' length='1'/></structure>"
                         "<structure name='Second'><binary name='b' length='1'/></structure>"
                         "</structure>"
                         "<structure name='Unreached'/></grammar></rero>"));
    ASSERT_EQ(RC_SUCCESS, graph.Write());
    // cgraph's own parser (the one dot uses) reads it back.
    Agraph_t *parsed = agmemread(graph.dot.c_str());
    ASSERT_NE(nullptr, parsed) << graph.dot;
    EXPECT_EQ(3, agnnodes(parsed)) << "only structures reached from the start structure";
    EXPECT_EQ(2, agnedges(parsed));
    Agnode_t *top = nullptr;
    for (Agnode_t *node = agfstnode(parsed); node; node = agnxtnode(parsed, node))
        if (strcmp(agget(node, (char *)"root"), "true") == 0) top = node;
    ASSERT_NE(nullptr, top);
    EXPECT_STREQ("record", agget(top, (char *)"shape"));
    EXPECT_STREQ("#ff7f00", agget(top, (char *)"color"));
    EXPECT_STREQ("#00ff00", agget(top, (char *)"fillcolor"));
    EXPECT_STREQ("<f0> Top | <f1> a&lt;b&gt; | <f2> In\\|ner \\{1\\} | <f3> Second", agget(top, (char *)"label"));
    for (Agedge_t *edge = agfstout(parsed, top); edge; edge = agnxtout(parsed, edge)) {
        EXPECT_STREQ("contains", agget(edge, (char *)"label"));
        EXPECT_STREQ("bold", agget(edge, (char *)"style"));
        EXPECT_STREQ("f0", agget(edge, (char *)"headport"));
    }
    agclose(parsed);
    if (system("command -v dot >/dev/null 2>&1") == 0) {
        EXPECT_EQ(0, system(("dot -Tsvg -o /dev/null '" + graph.path + "'").c_str())) << graph.dot;
    }
}

TEST(GraphExport, DrawsReferenceAndOffsetEdgesFromTheElementPorts)
{
    Graph graph;
    ASSERT_EQ(RC_SUCCESS,
              graph.Read("<rero><grammar name='Refs' start='Top'>"
                         "<structure name='Top'>"
                         "<structref name='First' structure='Chunk'/>"
                         "<structref name='Again' structure='Chunk'/>"
                         "<offset name='Pointer' length='4' references='Table'/>"
                         "<offset name='Nowhere' length='4' references='Missing'/>"
                         "<structref name='Top'/>"
                         "</structure>"
                         "<structure name='Chunk'><binary name='b' length='1'/></structure>"
                         "<structure name='Table'><binary name='t' length='1'/></structure>"
                         "</grammar></rero>"));
    ASSERT_EQ(RC_SUCCESS, graph.Write());
    Agraph_t *parsed = agmemread(graph.dot.c_str());
    ASSERT_NE(nullptr, parsed) << graph.dot;
    // The placeholder "Missing" is an empty structure of its own: it is reached too.
    EXPECT_EQ(4, agnnodes(parsed)) << graph.dot;
    struct Expected {
        const char *tailport, *head, *style, *label;
    };
    const Expected expected[] = {{"f1", "Chunk", "", "ref"},
                                 {"f2", "Chunk", "", "ref"},
                                 {"f3", "Table", "dotted", "offset"},
                                 {"f4", "Missing", "dotted", "offset"},
                                 {"f5", "Top", "", "ref"}};
    EXPECT_EQ(5, agnedges(parsed)) << graph.dot;
    for (const Expected &want : expected) {
        SCOPED_TRACE(want.tailport);
        Agedge_t *found = nullptr;
        for (Agnode_t *node = agfstnode(parsed); node; node = agnxtnode(parsed, node))
            for (Agedge_t *edge = agfstout(parsed, node); edge; edge = agnxtout(parsed, edge))
                if (strcmp(agget(edge, (char *)"tailport"), want.tailport) == 0) found = edge;
        ASSERT_NE(nullptr, found) << graph.dot;
        std::string head = agget(aghead(found), (char *)"label");
        EXPECT_EQ(std::string("<f0> ") + want.head, head.substr(0, head.find(" |")));
        EXPECT_EQ(0, std::string(agget(agtail(found), (char *)"label")).find("<f0> Top |"));
        EXPECT_STREQ(want.style, agget(found, (char *)"style"));
        EXPECT_STREQ(want.label, agget(found, (char *)"label"));
        EXPECT_STREQ("f0", agget(found, (char *)"headport"));
    }
    agclose(parsed);
    if (system("command -v dot >/dev/null 2>&1") == 0) {
        EXPECT_EQ(0, system(("dot -Tsvg -o /dev/null '" + graph.path + "'").c_str())) << graph.dot;
    }
}

TEST(GraphExport, RefusesGrammarsWithoutNameOrStartAndUnwritablePaths)
{
    Graph graph;
    ASSERT_EQ(RC_SUCCESS, graph.Read("<rero><grammar name='G'><structure name='A'/></grammar></rero>"));
    EXPECT_EQ(RC_INVALID_PARAMETER, graph.Write());
    graph.path = graph.folder + "/missing/graph.dot";
    EXPECT_EQ(RC_FILE_OPEN, graph.Write());
    graph.path = graph.folder + "/grammar.dot";
}
