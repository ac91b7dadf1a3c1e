// Every reader of outside XML files refuses a document type that declares
// entities: expanding internal ones has no bound and external ones would read
// local files. A document type without declarations still reads.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "formatsreader.h"
#include "kogrammar.h"
#include "logrecorder.h"
#include "scripts.h"
#include "structurereader.h"

namespace {

struct Str {
    HSTRING s = nullptr;
    explicit Str(const std::string &text)
    {
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&s, nullptr, text.c_str()));
    }
    ~Str() { StringDestroy(s); }
    operator HSTRING() const { return s; }
};

RC ReadScript(const std::string &path, HLOG log)
{
    HSCRIPT script = nullptr;
    EXPECT_EQ(RC_SUCCESS, ScriptCreate(&script));
    RC rc = ScriptReadFromFile(script, Str(path), log);
    EXPECT_EQ(RC_SUCCESS, ScriptDestroy(script));
    return rc;
}

RC ReadFormats(const std::string &path, HLOG log)
{
    HFORMATSREADER formats = nullptr;
    RC rc = FormatsReadFromFile(&formats, path.c_str(), nullptr, nullptr, log);
    if (rc != RC_SUCCESS) {
        EXPECT_EQ(nullptr, formats);
    }
    if (formats) {
        EXPECT_EQ(RC_SUCCESS, FormatsDestroy(formats));
    }
    return rc;
}

RC ReadGrammar(const std::string &path, HLOG log)
{
    HGRAMMAR grammar = nullptr;
    EXPECT_EQ(RC_SUCCESS, GrammarCreate(&grammar, nullptr, 0, "Test"));
    char version[GRAMMAR_VERSION_BUFFER_SIZE] = "";
    RC rc = GrammarReadFromFile(grammar, version, Str(path), log, false);
    EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
    return rc;
}

}  // namespace

TEST(XmlEntities, EveryFileReaderRefusesDeclaredEntities)
{
    struct Reader {
        const char *name;
        const char *root;
        const char *body;  // uses the entity as "&e;"
        std::function<RC(const std::string &, HLOG)> read;
    };
    const Reader readers[] = {
        {"script", "script", "<script name='s'><source language='Lua'>&e;</source></script>", ReadScript},
        {"formats", "formats", "<formats><format><description>&e;</description></format></formats>",
         ReadFormats},
        {"grammar", "rero",
         "<rero><grammar name='G' start='A'><structure name='A'><description>&e;</description>"
         "</structure></grammar></rero>",
         ReadGrammar},
    };
    const char *base = getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/xmlentities_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&folder[0]));
    const std::string path = folder + "/file.xml";
    for (const Reader &reader : readers) {
        SCOPED_TRACE(reader.name);
        const std::string root = reader.root;
        const std::string body = reader.body;
        const std::string refused[] = {
            "<!DOCTYPE " + root + " [<!ENTITY e '" + std::string(1000, 'x') + "'>]>" + body,
            "<!DOCTYPE " + root + " [<!ENTITY e SYSTEM 'file:///etc/passwd'>]>" + body,
        };
        for (const std::string &xml : refused) {
            SCOPED_TRACE(xml.substr(0, 50));
            std::ofstream(path) << xml;
            LogRecorder recorder;
            EXPECT_EQ(RC_XML_READ, reader.read(path, recorder.log));
            bool logged = false;
            for (const LoggedMessage &m : recorder.messages)
                logged = logged || m.text.find("Entity declarations are not allowed") != std::string::npos;
            EXPECT_TRUE(logged);
        }
        std::string plain = body;
        plain.replace(plain.find("&e;"), 3, "text");
        std::ofstream(path) << "<!DOCTYPE " + root + ">" + plain;
        LogRecorder recorder;
        EXPECT_EQ(RC_SUCCESS, reader.read(path, recorder.log));
    }
    unlink(path.c_str());
    rmdir(folder.c_str());
}
