// The documentation of the scripting classes: made at build time from the
// binding's interface, read from the resources and shown in the editor.
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryFile>
#include <QTextEdit>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "ClassDocumentation.h"
#include "ScriptEditor.h"
#include "ScriptManager.h"
#include "qstring_printer.h"
#include "ui_ScriptEditor.h"

namespace {

// The classes the interface extends or declares in one line, read straight
// from its text.
QSet<QString> InterfaceClasses()
{
    QFile file(QStringLiteral(KORVANITH_INTERFACE));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    QSet<QString> classes;
    // Two forms match at the start of a line: "%extend Name {" puts the name into group 1, and a
    // struct that opens and closes on one line puts it into group 2. The multiline option lets ^
    // match at each line start. A struct spread over several lines does not match.
    QRegularExpressionMatchIterator matches = QRegularExpression(QStringLiteral("^(?:%extend (\\w+) \\{|struct (\\w+) \\{[^\\n}]*\\};)"),
                                                                 QRegularExpression::MultilineOption)
                                                  .globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        // Just one of the two groups takes part in a match and the other reads as empty. The set
        // absorbs a class that is both declared and extended.
        classes << (match.captured(1).isEmpty() ? match.captured(2) : match.captured(1));
    }
    classes.remove(QStringLiteral("Class"));  // the parameter of a macro that extends every class
    // The engine string is documented as String; the classes of single
    // element and value kinds list the members of Element and Value.
    classes.remove(QStringLiteral("KorString"));
    for (const char *name : {"String", "NumberElement", "NumberValue", "StringElement", "StringValue", "StructureElement"})
        classes << QLatin1String(name);
    return classes;
}

QSharedPointer<ClassDoc> Find(const ClassDocumentation &docs, const QString &name)
{
    // Exact, case-sensitive lookup; a null pointer means that no class has the name, so callers
    // assert on it or rely on the class being there.
    for (const QSharedPointer<ClassDoc> &doc : docs.classes())
        if (doc->name == name) return doc;
    return {};
}

QSharedPointer<MemberDoc> Member(const ClassDoc &doc, const QString &name)
{
    // Returns the first member of that name, or a null pointer when there is none.
    for (const QSharedPointer<MemberDoc> &member : doc.members)
        if (member->name == name) return member;
    return {};
}

// Passes the text through a real file, because readClassFile() takes a file name.
QSharedPointer<ClassDoc> ReadText(const QByteArray &xml)
{
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    file.write(xml);
    // Closing flushes the text but keeps the file on disk until the QTemporaryFile goes out of
    // scope, which is after the read.
    file.close();
    return ClassDocumentation::readClassFile(file.fileName());
}

}  // namespace

TEST(ClassDocumentation, EveryClassOfTheInterfaceIsDocumentedWithItsMembers)
{
    ClassDocumentation docs;
    QSet<QString> documented;
    QSet<QString> memberTexts;
    int members = 0;
    for (const QSharedPointer<ClassDoc> &doc : docs.classes()) {
        SCOPED_TRACE(doc->name.toStdString());
        // Checked before the insertion, so a class listed twice fails here instead of vanishing in
        // the set.
        EXPECT_FALSE(documented.contains(doc->name));
        documented << doc->name;
        const bool undescribed = doc->name == QLatin1String("NumberValue") || doc->name == QLatin1String("StringValue");
        // The equality works both ways: these two classes must have no description, and the others
        // must have one.
        EXPECT_EQ(undescribed, doc->detailedDescription.isEmpty());
        // Every member has a text of its own: more than the languages it is in.
        for (const QSharedPointer<MemberDoc> &member : doc->members) {
            SCOPED_TRACE(member->name.toStdString());
            // Drops the last two words, which belong to the note about languages. "Some text. Lua
            // only." becomes "Some text.", while "Some text. Lua and Python." keeps the word
            // "Lua".
            const QString text = member->description.section(QLatin1Char(' '), 0, -3);
            EXPECT_GT(text.size(), 15);
            // The set keeps equal texts once while the counter below counts each member, so the
            // gap between the two is the number of repeats.
            memberTexts << text;
            members++;
        }
    }
    // Texts are written per member; only the methods that several classes
    // share (the iterators', those listed under an element or value kind)
    // repeat one.
    EXPECT_GT(memberTexts.size(), 180);
    EXPECT_GT(members, memberTexts.size());

    // Every extended class, plus the module's own functions.
    QSet<QString> expected = InterfaceClasses();
    // Guards against a pattern that matches too little: the six names added by hand could not
    // reach 22 alone.
    ASSERT_GE(expected.size(), 22);
    expected << QStringLiteral("korvanith");
    // A QSet has no defined order, so both sides are sorted as lists before they are compared.
    QStringList expectedNames = expected.values(), documentedNames = documented.values();
    expectedNames.sort();
    documentedNames.sort();
    EXPECT_EQ(expectedNames, documentedNames);

    // The files of the resource folder, with the number of members of each.
    struct File {
        const char *file;
        const char *className;
        int members;
    };
    const File files[] = {
        {"class_byte_array.xml", "ByteArray", 11},      {"class_byte_view.xml", "ByteView", 9},
        {"class_element.xml", "Element", 32},           {"class_grammar.xml", "Grammar", 19},
        {"class_grammar_manager.xml", "GrammarManager", 0}, {"class_log_src.xml", "LogSrc", 3},
        {"class_mask.xml", "Mask", 3},                  {"class_number_element.xml", "NumberElement", 8},
        {"class_number_value.xml", "NumberValue", 6},   {"class_result.xml", "Result", 17},
        {"class_results.xml", "Results", 12},           {"class_string.xml", "String", 1},
        {"class_string_element.xml", "StringElement", 4}, {"class_string_value.xml", "StringValue", 2},
        {"class_structure.xml", "Structure", 31},       {"class_structure_element.xml", "StructureElement", 1},
        {"class_structure_mapper.xml", "StructureMapper", 19}, {"class_value.xml", "Value", 13},
    };
    for (const File &f : files) {
        SCOPED_TRACE(f.file);
        // Reads one resource by its path without going through the loaded collection, so a wrong
        // count is traced to its file.
        QSharedPointer<ClassDoc> doc = ClassDocumentation::readClassFile(QStringLiteral(":/classes/") + QLatin1String(f.file));
        EXPECT_EQ(QLatin1String(f.className), doc->name);
        EXPECT_EQ(f.members, doc->members.size());
    }

    // One member to look up, with its argument list and two parts of its description: a phrase
    // from the text and the language note that ends it.
    struct Case {
        const char *className;
        const char *member;
        const char *args;
        const char *text;  // a part of the member's own text
        const char *where;
    };
    const Case cases[] = {
        {"Grammar", "getStructureByName", "(string pszName)", "or nothing when there is none", "Lua and Python."},
        {"ByteView", "readUnsignedInt", "(integer position, integer length, ENDIAN_TYPE endianType)", "(1 to 8)",
         "Lua and Python."},
        {"ByteArray", "fillRange", "(integer position, integer length, bytes pattern)", "pattern repeated",
         "Lua and Python."},
        {"Value", "tostring", "()", "The text Value", "Lua only."},
        {"Result", "getStringRepresentation", "()", "as the results view shows it", "Python only."},
        {"Structure", "elements", "()", "ElementIterator", "Python only."},
        {"ResultsIterator", "__len__", "()", "number of items", "Python only."},
        {"korvanith", "debugLog", "(string logMessage)", "debug output", "Python only."},
        {"NumberElement", "isSigned", "()", "whether the number is signed", "Lua and Python."},
        {"String", "getEncoding", "()", "encoding", "Lua and Python."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member);
        QSharedPointer<ClassDoc> doc = Find(docs, QString::fromLatin1(c.className));
        ASSERT_TRUE(doc);
        QSharedPointer<MemberDoc> member = Member(*doc, QString::fromLatin1(c.member));
        ASSERT_TRUE(member);
        EXPECT_EQ(QString::fromLatin1(c.args), member->argsString);
        // A phrase is enough here, so the wording around it can change without touching the table.
        EXPECT_TRUE(member->description.contains(QLatin1String(c.text))) << member->description.toStdString();
        EXPECT_TRUE(member->description.endsWith(QLatin1String(c.where))) << member->description.toStdString();
    }
    // A kind's class shows the very texts of Element's members.
    QSharedPointer<ClassDoc> number = Find(docs, QStringLiteral("NumberElement"));
    QSharedPointer<ClassDoc> element = Find(docs, QStringLiteral("Element"));
    ASSERT_TRUE(number && element);
    // Checked in one direction: what NumberElement lists must be in Element, while Element has
    // many more members, 32 against 8.
    for (const QSharedPointer<MemberDoc> &member : number->members) {
        QSharedPointer<MemberDoc> same = Member(*element, member->name);
        ASSERT_TRUE(same) << member->name.toStdString();
        EXPECT_EQ(same->description, member->description);
        EXPECT_EQ(same->argsString, member->argsString);
    }
    // Classes without methods are listed with their constructors in the description.
    QSharedPointer<ClassDoc> manager = Find(docs, QStringLiteral("GrammarManager"));
    ASSERT_TRUE(manager);
    EXPECT_TRUE(manager->members.isEmpty());
    // With no members to list, the description is the place where the constructor can be found.
    EXPECT_TRUE(manager->detailedDescription.contains(QLatin1String("GrammarManager()")));
    // A class without a description shows only its heading.
    EXPECT_EQ(QStringLiteral("<h3>StringValue</h3>"), ClassDocumentation::classText(*Find(docs, QStringLiteral("StringValue"))));
}

TEST(ClassDocumentation, ReadsOnlyTheClassOwnTexts)
{
    // The sample mixes what has to be told apart: a member's description beside the class's own, a
    // parameter without a name, an inline reference, and paragraphs nested in or following the
    // first one.
    QSharedPointer<ClassDoc> doc = ReadText(R"(<doxygen><compounddef kind="class">
  <compoundname>Sample</compoundname>
  <sectiondef kind="public-func">
    <memberdef kind="function"><name>first</name><argsstring>(int a, b)</argsstring>
      <param><type>int</type><declname>a</declname></param>
      <param><type>B</type></param>
      <detaileddescription><para>member text</para></detaileddescription>
    </memberdef>
    <memberdef kind="function"><name>second</name><argsstring>()</argsstring></memberdef>
  </sectiondef>
  <detaileddescription><para>Class <ref>text</ref>.<para>nested</para>
    <simplesect kind="author"><para>someone</para></simplesect></para><para>later</para></detaileddescription>
</compounddef></doxygen>)");
    EXPECT_EQ(QStringLiteral("Sample"), doc->name);
    // The text comes from the first paragraph, with the reference's words kept. The nested
    // paragraph, the author section, the second paragraph and the member's text stay out.
    EXPECT_EQ(QStringLiteral("Class text."), doc->detailedDescription);
    ASSERT_EQ(2, doc->members.size());
    ASSERT_EQ(2, doc->members[0]->params.size());
    // A parameter is its type, a space and its name. Without a name the space remains, which gives
    // "B " below.
    EXPECT_EQ(QStringLiteral("int a"), *doc->members[0]->params[0]);
    EXPECT_EQ(QStringLiteral("B "), *doc->members[0]->params[1]);
    // The type is set in italics up to the space, each parameter ends in a line break, and the
    // description follows as a paragraph.
    EXPECT_EQ(QStringLiteral("<h3>first</h3><h4>Parameters:</h4><i>int</i> a<br><i>B</i> <br><p>member text</p>"),
              ClassDocumentation::memberText(*doc->members[0]));
    // A member with neither parameters nor description gets no empty sections, just its heading.
    EXPECT_EQ(QStringLiteral("<h3>second</h3>"), ClassDocumentation::memberText(*doc->members[1]));
    EXPECT_EQ(QStringLiteral("<h3>Sample</h3>Class text."), ClassDocumentation::classText(*doc));

    // Broken or foreign files give an empty record.
    for (const char *text : {"", "<doxygen/>", "<doxygen><compounddef>", "not xml"}) {
        // The record is used without a null check, so a failed read has to return an empty object
        // and not a null pointer. The inputs are an empty file, a root without a class, unclosed
        // tags and plain text.
        QSharedPointer<ClassDoc> empty = ReadText(text);
        EXPECT_TRUE(empty->name.isEmpty());
        EXPECT_TRUE(empty->members.isEmpty());
    }
}

TEST(ClassDocumentation, TheEditorListsEachClassOnceAndShowsThePressedOne)
{
    ASSERT_TRUE(ScriptManager::scriptsFolder().exists());
    ScriptEditor editor;
    QTreeWidget *tree = editor.form()->treeWidgetClasses;
    // Shown twice on purpose: the second show must not append the classes again, which the exact
    // count below would reveal.
    editor.show();
    editor.hide();
    editor.show();
    // One more than the interface's classes, for the entry with the module's own functions.
    const int classes = int(InterfaceClasses().size()) + 1;
    ASSERT_EQ(classes, tree->topLevelItemCount());
    // value(0) yields null for an empty result, which the assertion below turns into a plain
    // failure. Without the recursive flag the search stays on the top level, where the classes
    // are.
    QTreeWidgetItem *grammar = tree->findItems(QStringLiteral("Grammar"), Qt::MatchExactly).value(0);
    ASSERT_NE(nullptr, grammar);
    EXPECT_EQ(ScriptEditor::ClassItem, grammar->type());
    QStringList members;
    for (int index = 0; index < grammar->childCount(); index++) members << grammar->child(index)->text(0);
    // A member's item shows the name together with its arguments, so the lookup needs the full
    // signature.
    EXPECT_TRUE(members.contains(QStringLiteral("getStructureByName(string pszName)")));

    editor.slotClassItemPressed(grammar);
    EXPECT_TRUE(editor.form()->textEditClasses->toPlainText().startsWith(QLatin1String("Grammar")));
    // Keyboard moves show the current member; showing it twice gives the same.
    QTreeWidgetItem *member = grammar->child(0);
    // Makes the item current without a press, so the text has to follow the change of the current
    // item.
    tree->setCurrentItem(member);
    const QString shown = editor.form()->textEditClasses->toHtml();
    // Cuts the item's text at the parenthesis, since the heading holds just the name.
    EXPECT_TRUE(editor.form()->textEditClasses->toPlainText().startsWith(member->text(0).section('(', 0, 0)));
    // Goes to the class and back to the member by pressing. The HTML must equal the one from the
    // keyboard route, so the text is replaced and not appended.
    editor.slotClassItemPressed(grammar);
    editor.slotClassItemPressed(member);
    EXPECT_EQ(shown, editor.form()->textEditClasses->toHtml());
}
