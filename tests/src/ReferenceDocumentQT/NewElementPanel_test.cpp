/*
 * Runs the panel that names and colours a new grammar element, and checks what its Ok and Cancel
 * buttons do to a small structure. The fixture builds that structure through the engine's C
 * functions: "a" covers bytes 0 to 3 and "b" bytes 4 to 11, so position 12 is the first one behind
 * them. A test creates an element, passes it to open(), works the widgets and then queries the
 * structure and the sigElementAdded signal. The element's handle is given up inside open(), so
 * tests find an inserted element again by its name.
 */
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "NewElementPanel.h"
#include "QKorvanithString.h"
#include "kogrammar.h"
#include "qt_test_support.h"
#include "scripted_asker.h"

namespace {

// The caller receives a reference it must release; most tests leave that to open(). Checks use
// EXPECT because ASSERT cannot be used in a function that returns a value.
STRUCTURE_ELEMENT *MakeElement(STRUCTURE_ELEMENT_TYPE kind, const char *name, int64 length)
{
    STRUCTURE_ELEMENT *element = nullptr;
    QKorvanithString text{QString(name)};
    EXPECT_EQ(StructureElementCreate(&element, kind, kind == ELEMENT_STRUCTURE ? nullptr : text.toHString(), true),
              RC_SUCCESS);
    // A structure element gets neither name nor length here, so both arguments are ignored for
    // that kind.
    if (kind != ELEMENT_STRUCTURE) {
        EXPECT_EQ(StructureElementSetLength(element, length, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    }
    return element;
}

// A grammar with one structure holding a 4-byte number "a" and 8 bytes of binary "b".
struct PanelFixture : ::testing::Test {
    ScriptedAsker asker;
    HGRAMMAR grammar = nullptr;
    HSTRUCTURE structure = nullptr;
    STRUCTURE_ELEMENT *a = nullptr;
    STRUCTURE_ELEMENT *b = nullptr;
    NewElementPanel panel;
    // Both widgets belong to the panel and are looked up in SetUp().
    QLineEdit *name = nullptr;
    QPushButton *ok = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(GrammarCreate(&grammar, nullptr, 0, "test"), RC_SUCCESS);
        ASSERT_EQ(StructureCreate(&structure, grammar, "test", nullptr), RC_SUCCESS);
        a = MakeElement(ELEMENT_NUMBER, "a", 4);
        b = MakeElement(ELEMENT_BINARY, "b", 8);
        ASSERT_EQ(StructureAppendElement(structure, a, nullptr), RC_SUCCESS);
        ASSERT_EQ(StructureAppendElement(structure, b, nullptr), RC_SUCCESS);
        name = panel.findChild<QLineEdit *>("lineEditNewElementName");
        ok = panel.findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Ok);
        ASSERT_TRUE(name && ok);
    }
    void TearDown() override
    {
        // Appending did not take over the test's own references to the elements, so they are
        // released here, before the structure and its grammar.
        StructureElementDestroy(a);
        StructureElementDestroy(b);
        StructureDestroy(structure, nullptr);
        GrammarDestroy(grammar, nullptr);
    }
    int count()
    {
        int32 n = 0;
        EXPECT_EQ(StructureQueryElementCount(structure, &n), RC_SUCCESS);
        return n;
    }
    STRUCTURE_ELEMENT *byName(const char *text)
    {
        // Kept in a variable so that the handle passed to the query stays valid during the call.
        QKorvanithString key{QString(text)};
        STRUCTURE_ELEMENT *element = nullptr;
        EXPECT_EQ(StructureQueryElementByName(structure, key.toHString(), &element, nullptr), RC_SUCCESS);
        return element;
    }
    // Opens the panel for a new element the way the file window does.
    void open(STRUCTURE_ELEMENT_TYPE kind, STRUCTURE_ELEMENT *element, int size, qint64 position,
              STRUCTURE_ELEMENT *anchor = nullptr)
    {
        // Without an anchor the element goes behind the existing ones. With one, it is placed at
        // that element and takes its bytes from it.
        panel.setRequest(kind, size, position, structure, anchor, element, 0);
        StructureElementDestroy(element); // the panel holds its own reference
        panel.show();
    }
};

TEST_F(PanelFixture, ShowsRequestAndEnablesOkOnlyWithName)
{
    open(ELEMENT_NUMBER, MakeElement(ELEMENT_NUMBER, "Number", 4), 4, 4096);
    EXPECT_EQ(panel.windowTitle(), "Add Number of size 4 at position 4096 to file");
    EXPECT_EQ(name->text(), "Number");
    // The proposed name is selected as a whole, so typing replaces it.
    EXPECT_EQ(name->selectedText(), "Number");
    EXPECT_EQ(panel.color(), QColor(Qt::white));
    EXPECT_EQ(panel.findChild<QPushButton *>("pushButtonColor")->styleSheet(),
              "QPushButton { background-color : #ffffff; color : #ffffff; }");

    name->clear();
    EXPECT_FALSE(ok->isEnabled());
    QTest::keyClick(name, Qt::Key_X);
    EXPECT_TRUE(ok->isEnabled());
}

TEST_F(PanelFixture, OkNamesColoursAndInsertsTheElement)
{
    open(ELEMENT_NUMBER, MakeElement(ELEMENT_NUMBER, "Number", 4), 4, 12);
    QPushButton *colorButton = panel.findChild<QPushButton *>("pushButtonColor");
    // A single colour is queued: the first click takes it and the second finds none, which counts
    // as a cancel.
    asker.colors = {QColor(255, 0, 0)};
    QTest::mouseClick(colorButton, Qt::LeftButton);
    QTest::mouseClick(colorButton, Qt::LeftButton); // cancelled: keeps red
    EXPECT_EQ(asker.colorDialogs, 2);
    EXPECT_EQ(panel.color(), QColor(255, 0, 0));
    EXPECT_EQ(colorButton->styleSheet(), "QPushButton { background-color : #ff0000; color : #ff0000; }");

    QSignalSpy added(&panel, &NewElementPanel::sigElementAdded);
    // The UTF-8 bytes of a name with an umlaut, to see that it survives the way into the grammar
    // and back through byName().
    name->setText(QString::fromUtf8("l\xc3\xa4nge"));
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_FALSE(panel.isVisible());
    EXPECT_EQ(added.count(), 1);
    EXPECT_EQ(count(), 3);
    STRUCTURE_ELEMENT *inserted = byName("l\xc3\xa4nge");
    ASSERT_NE(inserted, nullptr);
    const RGBCOLOR *fill = nullptr;
    ASSERT_EQ(StructureElementQueryFillColor(inserted, &fill), RC_SUCCESS);
    ASSERT_NE(fill, nullptr);
    // The engine stores colour parts from 0 to 1, so 255 arrives as 1.
    EXPECT_FLOAT_EQ(fill->red, 1);
    EXPECT_FLOAT_EQ(fill->green, 0);
    EXPECT_FLOAT_EQ(fill->blue, 0);
}

TEST_F(PanelFixture, InsertAtElementShortensIt)
{
    // Position 4 is where "b" begins. The string takes 3 of its 8 bytes and leaves 5, so the
    // structure still covers 4 + 3 + 5 = 12 bytes.
    open(ELEMENT_STRING, MakeElement(ELEMENT_STRING, "String", 3), 3, 4, b);
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(count(), 3);
    int64 length = 0;
    ASSERT_EQ(StructureElementQueryLength(b, &length, nullptr, nullptr), RC_SUCCESS);
    EXPECT_EQ(length, 5);
    EXPECT_NE(byName("String"), nullptr);
}

TEST_F(PanelFixture, TakenNameLeavesGrammarUnchanged)
{
    open(ELEMENT_NUMBER, MakeElement(ELEMENT_NUMBER, "Number", 4), 4, 12);
    QSignalSpy added(&panel, &NewElementPanel::sigElementAdded);
    // Drops lines traced earlier, so the count below covers this click alone.
    ClearTraceLines();
    // The fixture's first element has this name already. Ok stays enabled, as the field is not
    // empty, and the refusal comes only when the element is inserted.
    name->setText("a");
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(added.count(), 0); // nothing was added
    EXPECT_EQ(CountTraceLines("Element of that name exists already in structure"), 1);
}

TEST_F(PanelFixture, StructureElementGivesNameAndWhiteFillToItsStructure)
{
    STRUCTURE_ELEMENT *element = MakeElement(ELEMENT_STRUCTURE, "", 0);
    HSTRUCTURE inner = nullptr;
    ASSERT_EQ(StructureCreate(&inner, grammar, "test", nullptr), RC_SUCCESS);
    // The title and the proposed name come from the inner structure, as the element was created
    // without a name.
    QKorvanithString proposed{QString("Structure")};
    ASSERT_EQ(StructureSetName(inner, proposed.toHString()), RC_SUCCESS);
    ASSERT_EQ(StructureElementStructureSetStructure(element, inner), RC_SUCCESS);
    open(ELEMENT_STRUCTURE, element, 8, 0);
    EXPECT_EQ(panel.windowTitle(), "Add Structure of size 8 at position 0 to file");
    name->setText("Header");
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(count(), 3);
    HSTRING innerName = nullptr;
    // The test's own reference keeps inner valid after open() has released the element, and is
    // given back at the end.
    ASSERT_EQ(StructureQueryName(inner, &innerName), RC_SUCCESS);
    EXPECT_EQ(QString(QKorvanithString(innerName)), "Header");
    const RGBCOLOR *fill = nullptr;
    ASSERT_EQ(StructureQueryFillColor(inner, &fill), RC_SUCCESS);
    ASSERT_NE(fill, nullptr);
    // No part exceeds 1, so a sum of 3 means that all three are 1: the panel's default white, as
    // no colour was chosen.
    EXPECT_FLOAT_EQ(fill->red + fill->green + fill->blue, 3);
    StructureDestroy(inner, nullptr);
}

TEST_F(PanelFixture, CancelInsertsNothing)
{
    open(ELEMENT_NUMBER, MakeElement(ELEMENT_NUMBER, "Number", 4), 4, 12);
    QSignalSpy added(&panel, &NewElementPanel::sigElementAdded);
    // The name field holds a valid name, so only the choice of button keeps the element out.
    QTest::mouseClick(panel.findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Cancel),
                      Qt::LeftButton);
    EXPECT_FALSE(panel.isVisible());
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(added.count(), 0);
}

} // namespace
