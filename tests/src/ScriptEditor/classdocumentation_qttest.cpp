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
    QRegularExpressionMatchIterator matches = QRegularExpression(QStringLiteral("^(?:%extend (\\w+) \\{|struct (\\w+) \\{[^\\n}]*\\};)"),
                                                                 QRegularExpression::MultilineOption)
                                                  .globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        classes << (match.captured(1).isEmpty() ? match.captured(2) : match.captured(1));
    }
    classes.remove(QStringLiteral("Class"));  // the parameter of a macro that extends every class
    return classes;
}

QSharedPointer<ClassDoc> Find(const ClassDocumentation &docs, const QString &name)
{
    for (const QSharedPointer<ClassDoc> &doc : docs.classes())
        if (doc->name == name) return doc;
    return {};
}

QSharedPointer<MemberDoc> Member(const ClassDoc &doc, const QString &name)
{
    for (const QSharedPointer<MemberDoc> &member : doc.members)
        if (member->name == name) return member;
    return {};
}

QSharedPointer<ClassDoc> ReadText(const QByteArray &xml)
{
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    file.write(xml);
    file.close();
    return ClassDocumentation::readClassFile(file.fileName());
}

}  // namespace

TEST(ClassDocumentation, EveryClassOfTheInterfaceIsDocumentedWithItsMembers)
{
    ClassDocumentation docs;
    QSet<QString> documented;
    for (const QSharedPointer<ClassDoc> &doc : docs.classes()) {
        EXPECT_FALSE(documented.contains(doc->name)) << doc->name.toStdString();
        documented << doc->name;
        EXPECT_FALSE(doc->detailedDescription.isEmpty()) << doc->name.toStdString();
    }
    // Every extended class, plus the module's own functions.
    QSet<QString> expected = InterfaceClasses();
    ASSERT_GE(expected.size(), 17);
    expected << QStringLiteral("korvanith");
    QStringList expectedNames = expected.values(), documentedNames = documented.values();
    expectedNames.sort();
    documentedNames.sort();
    EXPECT_EQ(expectedNames, documentedNames);

    struct Case {
        const char *className;
        const char *member;
        const char *args;
        const char *where;
    };
    const Case cases[] = {
        {"Grammar", "getStructureByName", "(string pszName)", "Lua and Python."},
        {"ByteView", "readUnsignedInt", "(integer position, integer length, ENDIAN_TYPE endianType)", "Lua and Python."},
        {"ByteArray", "fillRange", "(integer position, integer length, bytes pattern)", "Lua and Python."},
        {"Value", "tostring", "()", "Lua only."},
        {"Result", "getStringRepresentation", "()", "Python only."},
        {"korvanith", "debugLog", "(string logMessage)", "Python only."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member);
        QSharedPointer<ClassDoc> doc = Find(docs, QString::fromLatin1(c.className));
        ASSERT_TRUE(doc);
        QSharedPointer<MemberDoc> member = Member(*doc, QString::fromLatin1(c.member));
        ASSERT_TRUE(member);
        EXPECT_EQ(QString::fromLatin1(c.args), member->argsString);
        EXPECT_TRUE(member->description.endsWith(QLatin1String(c.where))) << member->description.toStdString();
        EXPECT_TRUE(member->description.startsWith(QLatin1String("Returns "))) << member->description.toStdString();
    }
    // Classes without methods are listed with their constructors in the description.
    QSharedPointer<ClassDoc> manager = Find(docs, QStringLiteral("GrammarManager"));
    ASSERT_TRUE(manager);
    EXPECT_TRUE(manager->members.isEmpty());
    EXPECT_TRUE(manager->detailedDescription.contains(QLatin1String("GrammarManager()")));
}

TEST(ClassDocumentation, ReadsOnlyTheClassOwnTexts)
{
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
    EXPECT_EQ(QStringLiteral("Class text."), doc->detailedDescription);
    ASSERT_EQ(2, doc->members.size());
    ASSERT_EQ(2, doc->members[0]->params.size());
    EXPECT_EQ(QStringLiteral("int a"), *doc->members[0]->params[0]);
    EXPECT_EQ(QStringLiteral("B "), *doc->members[0]->params[1]);
    EXPECT_EQ(QStringLiteral("<h3>first</h3><h4>Parameters:</h4><i>int</i> a<br><i>B</i> <br><p>member text</p>"),
              ClassDocumentation::memberText(*doc->members[0]));
    EXPECT_EQ(QStringLiteral("<h3>second</h3>"), ClassDocumentation::memberText(*doc->members[1]));
    EXPECT_EQ(QStringLiteral("<h3>Sample</h3>Class text."), ClassDocumentation::classText(*doc));

    // Broken or foreign files give an empty record.
    for (const char *text : {"", "<doxygen/>", "<doxygen><compounddef>", "not xml"}) {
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
    editor.show();
    editor.hide();
    editor.show();
    const int classes = int(InterfaceClasses().size()) + 1;
    ASSERT_EQ(classes, tree->topLevelItemCount());
    QTreeWidgetItem *grammar = tree->findItems(QStringLiteral("Grammar"), Qt::MatchExactly).value(0);
    ASSERT_NE(nullptr, grammar);
    EXPECT_EQ(ScriptEditor::ClassItem, grammar->type());
    QStringList members;
    for (int index = 0; index < grammar->childCount(); index++) members << grammar->child(index)->text(0);
    EXPECT_TRUE(members.contains(QStringLiteral("getStructureByName(string pszName)")));

    editor.slotClassItemPressed(grammar);
    EXPECT_TRUE(editor.form()->textEditClasses->toPlainText().startsWith(QLatin1String("Grammar")));
    // Keyboard moves show the current member; showing it twice gives the same.
    QTreeWidgetItem *member = grammar->child(0);
    tree->setCurrentItem(member);
    const QString shown = editor.form()->textEditClasses->toHtml();
    EXPECT_TRUE(editor.form()->textEditClasses->toPlainText().startsWith(member->text(0).section('(', 0, 0)));
    editor.slotClassItemPressed(grammar);
    editor.slotClassItemPressed(member);
    EXPECT_EQ(shown, editor.form()->textEditClasses->toHtml());
}
