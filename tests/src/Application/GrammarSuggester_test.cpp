/*
 * Runs GrammarSuggester against test doubles and checks which lookups it makes, which questions it
 * asks and which grammars it applies or downloads. Sources answers the lookups and logs them in
 * order, ScriptedAsker supplies the scripted button for a question and keeps its title and text,
 * and Window collects the grammars set on it. The fixture holds this state, so the table-driven
 * test resets it before each case. Two further tests call static functions of the suggester
 * directly, one with extension lists and one with a catalogue built from real format records.
 */
#include <QWidget>

#include <gtest/gtest.h>

#include "GrammarSuggester.h"
#include "QKorvanithString.h"
#include "scripted_asker.h"

namespace {

// The caller owns the returned handle and has to pass it to GrammarDestroy. EXPECT is used because
// the ASSERT macros can't be used in a function that returns a value.
HGRAMMAR MakeGrammar(const char *extensions)
{
    HGRAMMAR grammar = nullptr;
    EXPECT_EQ(GrammarCreate(&grammar, nullptr, 0, "test"), RC_SUCCESS);
    QKorvanithString text{QString::fromUtf8(extensions)};
    EXPECT_EQ(GrammarSetFileExtension(grammar, text.toHString()), RC_SUCCESS);
    return grammar;
}

struct Window : GrammarSuggestionTarget {
    QString suffix;
    QWidget widget;
    // A list rather than one handle, so that a grammar replaced by a later one still shows up,
    // along with the order.
    QList<HGRAMMAR> applied;
    QString fileSuffix() const override { return suffix; }
    QWidget *questionParent() override { return &widget; }
    void setGrammar(HGRAMMAR grammar) override { applied << grammar; }
};

struct Sources : GrammarSuggestionSources {
    QList<HGRAMMAR> open;
    QString installedPath;          // offered for installedExtension
    QString installedExtension;
    // Null plays a document that fails to open; SetUp puts a working grammar here.
    HGRAMMAR installedGrammar = nullptr;
    QString catalogueUrl;           // offered for catalogueExtension
    QString catalogueExtension;
    // Holds entries such as "installed:bmp" or "opendoc:/grammars/bmp.grammar". Comparing the
    // whole list also proves that a later source was not consulted.
    QStringList asked;              // lookups made, in order
    QStringList downloads;

    QList<HGRAMMAR> openGrammars() override
    {
        asked << "open";
        return open;
    }
    // An empty string means no match, which sends the search on to the catalogue, as the zip case
    // shows.
    QString installedGrammarForExtension(const QString &extension) override
    {
        asked << "installed:" + extension;
        return extension == installedExtension ? installedPath : QString();
    }
    HGRAMMAR openGrammarDocument(const QString &path) override
    {
        asked << "opendoc:" + path;
        return installedGrammar;
    }
    QString catalogueGrammarForExtension(const QString &extension) override
    {
        asked << "catalogue:" + extension;
        return extension == catalogueExtension ? catalogueUrl : QString();
    }
    // Only notes the address; nothing is fetched.
    void downloadGrammar(const QString &url) override { downloads << url; }
};

struct SuggesterFixture : ::testing::Test {
    ScriptedAsker asker;
    Window window;
    Sources sources;
    // GoogleTest builds a new fixture for each test, so these handles are created anew each time
    // and TearDown releases them.
    HGRAMMAR png = MakeGrammar("png");
    HGRAMMAR jpeg = MakeGrammar("jpg, jpeg");
    HGRAMMAR other = MakeGrammar("gif,png");
    HGRAMMAR installed = MakeGrammar("bmp");

    void SetUp() override
    {
        sources.installedPath = "/grammars/bmp.grammar";
        sources.installedExtension = "bmp";
        sources.installedGrammar = installed;
        sources.catalogueUrl = "https://example.invalid/tiff.grammar";
        sources.catalogueExtension = "tiff";
    }
    void TearDown() override
    {
        // Goes through the fixture's own fields, not through sources, so a test may set
        // sources.installedGrammar to null without losing the handle. A test must not destroy
        // these four itself.
        for (HGRAMMAR grammar : {png, jpeg, other, installed})
            GrammarDestroy(grammar, nullptr);
    }
    // Joins title and text as "title|text", so one comparison covers the number, order and wording
    // of the questions.
    QStringList titles() const
    {
        QStringList list;
        for (const ScriptedAsker::Asked &a : asker.asked)
            list << a.title + "|" + a.text;
        return list;
    }
};

TEST(GrammarSuggesterExtensions, ExtensionListMatching)
{
    struct Case {
        const char *extension;
        const char *list;
        bool match;
    };
    // The list is split at commas and each part trimmed before an exact comparison. "a,,b" gives
    // "a", "" and "b", so the empty extension matches; "a, b" gives just "a" and "b", so it
    // doesn't.
    const Case cases[] = {
        {"png", "png", true},
        {"PNG", "png", false},          // case kept
        {"jpeg", "jpg, jpeg", true},    // parts trimmed
        {"jpeg", "  jpeg  ,x", true},
        {"jp", "jpg, jpeg", false},     // whole parts only
        {"jpg jpeg", "jpg jpeg", true}, // only commas separate
        {"", "", true},                 // no extension: an empty list or part
        {"", "a,,b", true},
        {"", "a, b", false},
        {"x", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.extension) + " in " + c.list);
        EXPECT_EQ(GrammarSuggester::extensionListContains(c.extension, c.list), c.match);
    }
}

TEST_F(SuggesterFixture, OpenGrammarsAreOfferedInOrderAndLaterYesWins)
{
    sources.open = {png, jpeg, other};
    // png and other both list this suffix and jpeg doesn't, so two questions are expected for
    // three open grammars. Both get Yes, and other, set last, is the one that stays in effect.
    window.suffix = "png";
    asker.buttons = {QMessageBox::Yes, QMessageBox::Yes};
    GrammarSuggester(&sources, {}).suggestGrammar(&window);
    EXPECT_EQ(titles(), (QStringList{"Apply grammar?|Apply opened grammar?", "Apply grammar?|Apply opened grammar?"}));
    EXPECT_EQ(window.applied, (QList<HGRAMMAR>{png, other}));
    EXPECT_EQ(sources.asked, QStringList{"open"}); // matched: no further source
}

TEST_F(SuggesterFixture, SourceOrderAndDeclining)
{
    struct Case {
        const char *name;
        const char *suffix;
        QList<QMessageBox::StandardButton> answers;
        // Empty braces keep the defaults, under which the cases below are asked and can reach the
        // catalogue. With all three flags true, open and installed grammars are applied without a
        // question. A false first flag ends the run before the first lookup.
        GrammarSuggester::Settings settings;
        QStringList lookups;
        QStringList questions;
        int applied;
        QStringList downloads;
    };
    const QString download = "Download grammar?|There's a grammar available for this document. Do you want to "
                             "download it now?";
    const QString https = "https://example.invalid/tiff.grammar";
    const Case cases[] = {
        {"declined open grammar stops the search", "jpeg", {QMessageBox::No}, {}, {"open"},
         {"Apply grammar?|Apply opened grammar?"}, 0, {}},
        {"installed grammar opened through the controller", "bmp", {QMessageBox::Yes}, {},
         {"open", "installed:bmp", "opendoc:/grammars/bmp.grammar"}, {"Apply grammar?|Apply installed grammar?"}, 1, {}},
        {"declined installed grammar stops the search", "bmp", {QMessageBox::No}, {}, {"open", "installed:bmp"},
         {"Apply grammar?|Apply installed grammar?"}, 0, {}},
        {"catalogue last", "tiff", {QMessageBox::Yes}, {}, {"open", "installed:tiff", "catalogue:tiff"}, {download},
         0, {https}},
        {"catalogue declined", "tiff", {QMessageBox::No}, {}, {"open", "installed:tiff", "catalogue:tiff"},
         {download}, 0, {}},
        {"without asking: open grammar applied silently", "jpeg", {}, {true, true, true}, {"open"}, {}, 1, {}},
        {"without asking: installed grammar applied silently", "bmp", {}, {true, true, true},
         {"open", "installed:bmp", "opendoc:/grammars/bmp.grammar"}, {}, 1, {}},
        {"without asking: the download is still asked", "tiff", {QMessageBox::Yes}, {true, true, true},
         {"open", "installed:tiff", "catalogue:tiff"}, {download}, 0, {https}},
        {"catalogue switched off", "tiff", {}, {true, false, false}, {"open", "installed:tiff"}, {}, 0, {}},
        {"suggestion switched off", "jpeg", {}, {false, false, true}, {}, {}, 0, {}},
        // A file without an extension is offered the open grammar whose
        // extension text is empty.
        {"no extension: the open grammar without extensions", "", {QMessageBox::Yes}, {}, {"open"},
         {"Apply grammar?|Apply opened grammar?"}, 1, {}},
        {"nothing matches", "zip", {}, {}, {"open", "installed:zip", "catalogue:zip"}, {}, 0, {}},
    };
    // Window, sources and asker are shared by all cases, so whatever a case records has to be
    // cleared here or it would count towards the next one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        window.suffix = c.suffix;
        window.applied.clear();
        sources.asked.clear();
        sources.downloads.clear();
        // The grammar with the empty extension list is made anew for each case and sits at index
        // 0, where the end of the loop finds it to destroy it. jpeg and png belong to the fixture.
        sources.open = {MakeGrammar(""), jpeg, png};
        asker.asked.clear();
        asker.buttons.assign(c.answers.begin(), c.answers.end());
        GrammarSuggester(&sources, c.settings).suggestGrammar(&window);
        EXPECT_EQ(sources.asked, c.lookups);
        EXPECT_EQ(titles(), c.questions);
        EXPECT_EQ(window.applied.size(), c.applied);
        EXPECT_EQ(sources.downloads, c.downloads);
        // An answer left over means that fewer questions were asked than the case scripted.
        EXPECT_TRUE(asker.buttons.empty());
        // TearDown doesn't know this handle. The checks above are EXPECT and not ASSERT, so a
        // failing case still gets here.
        GrammarDestroy(sources.open[0], nullptr);
    }
}

TEST_F(SuggesterFixture, InstalledGrammarThatFailsToOpenIsNotApplied)
{
    window.suffix = "bmp";
    // The path is still found and the question answered Yes; only the opening fails. The null
    // handle must not reach setGrammar.
    sources.installedGrammar = nullptr;
    asker.buttons = {QMessageBox::Yes};
    GrammarSuggester(&sources, {}).suggestGrammar(&window);
    EXPECT_TRUE(window.applied.isEmpty());
    // As the last entry, this shows that the opening was tried and that the search didn't go on to
    // the catalogue afterwards.
    EXPECT_EQ(sources.asked.last(), "opendoc:/grammars/bmp.grammar");
}

TEST_F(SuggesterFixture, OpenedGrammarOffer)
{
    window.suffix = "jpeg";
    // One answer for two calls: the png grammar must not use it up.
    asker.buttons = {QMessageBox::Yes};
    GrammarSuggester suggester(&sources, {});
    suggester.suggestOpenedGrammar(&window, png); // does not list jpeg: no question
    suggester.suggestOpenedGrammar(&window, jpeg);
    EXPECT_EQ(titles(), QStringList{"Apply grammar?|Apply opened grammar?"});
    EXPECT_EQ(window.applied, QList<HGRAMMAR>{jpeg});
    // With the first flag false the offer is dropped without a question, so the count stays at the
    // one grammar applied before.
    GrammarSuggester(&sources, {false, true, true}).suggestOpenedGrammar(&window, jpeg);
    EXPECT_EQ(window.applied.size(), 1);
}

TEST(GrammarSuggesterCatalogue, FirstRecordListingTheExtension)
{
    HFORMATSREADER formats = nullptr;
    ASSERT_EQ(FormatsCreate(&formats), RC_SUCCESS);
    // A failing ASSERT leaves only this lambda, not the test around it. Each part is attached to
    // its parent, and at the end only the whole collection is destroyed. A null url yields a
    // record without a grammar.
    auto addRecord = [&](const char *extensions, const char *url) {
        FORMAT_RECORD *record = nullptr;
        FORMAT_TYPE *type = nullptr;
        FORMAT_GRAMMAR *grammar = nullptr;
        ASSERT_EQ(FormatCreate(&record), RC_SUCCESS);
        ASSERT_EQ(FormatTypeCreate(&type), RC_SUCCESS);
        QKorvanithString list{QString(extensions)};
        ASSERT_EQ(FormatTypeAddExtensions(type, list.toHString()), RC_SUCCESS);
        ASSERT_EQ(FormatAddType(record, type), RC_SUCCESS);
        if (url) {
            ASSERT_EQ(FormatGrammarCreate(&grammar), RC_SUCCESS);
            QKorvanithString address{QString(url)};
            ASSERT_EQ(FormatGrammarSetURL(grammar, address.toHString()), RC_SUCCESS);
            ASSERT_EQ(FormatAddGrammar(record, grammar), RC_SUCCESS);
        }
        ASSERT_EQ(FormatsAddFormat(formats, record), RC_SUCCESS);
    };
    // The first two records both list jpeg, so their order decides which address is returned.
    addRecord("jpg, jpeg", "https://example.invalid/jpeg.grammar");
    addRecord("jpeg", "https://example.invalid/second.grammar");
    addRecord("raw", nullptr);

    EXPECT_EQ(GrammarSuggester::catalogueGrammarForExtension(formats, "jpeg"), "https://example.invalid/jpeg.grammar");
    // Case counts here as well: "JPEG" doesn't match "jpeg".
    EXPECT_EQ(GrammarSuggester::catalogueGrammarForExtension(formats, "JPEG"), "");
    EXPECT_EQ(GrammarSuggester::catalogueGrammarForExtension(formats, "raw"), ""); // no grammar link
    EXPECT_EQ(GrammarSuggester::catalogueGrammarForExtension(formats, ""), "");
    // A null catalogue gives an empty address, just like an extension that no record lists.
    EXPECT_EQ(GrammarSuggester::catalogueGrammarForExtension(nullptr, "jpeg"), "");
    FormatsDestroy(formats);
}

} // namespace
