// The results tree over real mappings: a small grammar with bit fields,
// padding, repetitions and masks, the PNG fixture, and record files of any
// size mapped on the mapping thread.
#include <algorithm>
#include <memory>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "ByteloupePreferences.h"
#include "grammarmgr.h"
#include "koscript.h"
#include "mappingthread.h"
#include "qt_test_support.h"
#include "resultstreemodel.h"
#include "resultstreeview.h"
#include "structuremapper.h"

namespace {

// Header: 4 bits of flags with a mask, 12 bits from bit 4, a 2-byte count,
// then 4 padding bytes to its length of 8; three repeated bytes; 2 binary
// bytes; a 4-byte text. 17 bytes in all.
const char treeGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Tree" start="File">
        <structure name="File" endian="big">
            <structure name="Header" length="8">
                <description>The header.</description>
                <number name="Flags" type="integer" length="4" lengthunit="bit">
                    <mask name="Low" value="0x1"><fixedvalue name="set" value="1"/></mask>
                </number>
                <number name="Wide" type="integer" length="12" lengthunit="bit"/>
                <number name="Count" type="integer" length="2" signed="no">
                    <description>How many.</description>
                </number>
            </structure>
            <number name="Item" type="integer" length="1" repeatmin="3" repeatmax="3"/>
            <binary name="Magic" length="2"/>
            <string name="Text" type="fixed-length" length="4"/>
        </structure>
    </grammar>
</rero>
)";
const unsigned char treeBytes[17] = {0x1F, 0xFF, 0x00, 0x05, 0, 0, 0, 0, 7, 8, 9, 0xCA, 0xFE, 'a', 'b', 'c', 'd'};

const char recordsGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Records" start="Records file">
        <structure name="Records file" endian="little">
            <structure name="Record" repeatmax="unlimited">
                <number name="a" type="integer" length="4"/>
            </structure>
        </structure>
    </grammar>
</rero>
)";

struct Mapping {
    QTemporaryDir folder;
    HGRAMMARMGR manager = nullptr;
    HGRAMMAR grammar = nullptr;
    HBYTEARRAY bytes = nullptr;
    HPARSINGRESULTS results = nullptr;

    Mapping()
    {
        EXPECT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager));
        EXPECT_EQ(RC_SUCCESS, ByteArrayCreate(&bytes));
    }
    ~Mapping()
    {
        if (results) ResultsDestroy(results);
        ByteArrayDestroy(bytes);
        if (grammar) {
            GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
            GrammarDestroy(grammar, nullptr);
        }
        GrammarManagerDestroy(manager);
    }
    QString write(const QString &name, const QByteArray &content)
    {
        return WriteTestFile(folder.filePath(name), content);
    }
    void readGrammar(const QString &path)
    {
        HSTRING name = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, path.toUtf8().constData()));
        char version[32] = "";
        EXPECT_EQ(RC_SUCCESS, GrammarManagerReadFile(manager, version, name, nullptr, &grammar));
        StringDestroy(name);
    }
    void setBytes(const QByteArray &content)
    {
        HBYTESTORAGE storage = nullptr;
        EXPECT_EQ(RC_SUCCESS, ByteStorageCreateFromMemory(&storage, reinterpret_cast<const uint8 *>(content.constData()),
                                                          BYTEARRAYLENGTH(content.size()), false));
        EXPECT_EQ(RC_SUCCESS, ByteArrayAppend(bytes, storage));
        ByteStorageDestroy(storage);
    }
    // Maps the whole array on this thread.
    void map()
    {
        EXPECT_EQ(RC_SUCCESS, ResultsCreate(&results));
        EXPECT_EQ(RC_SUCCESS, ResultsSetByteArray(results, bytes));
        MAPPING_RUNTIME_DATA *mapper = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, bytes, nullptr));
        bool failed = true;
        EXPECT_EQ(RC_SUCCESS, StructureMapperProcessFile(mapper, results, &failed, nullptr));
        EXPECT_FALSE(failed);
        StructureMapperDestroy(mapper);
    }
    static std::unique_ptr<Mapping> tree()
    {
        std::unique_ptr<Mapping> mapping(new Mapping);
        mapping->readGrammar(mapping->write("tree.grammar", treeGrammar));
        mapping->setBytes(QByteArray(reinterpret_cast<const char *>(treeBytes), sizeof treeBytes));
        mapping->map();
        return mapping;
    }
    QByteArray read(BYTEARRAYPOS position, int length)
    {
        QByteArray out(length, '\0');
        HBYTEVIEW view = nullptr;
        EXPECT_EQ(RC_SUCCESS, ByteViewCreate(&view, bytes));
        BYTEARRAYRANGE range{position, BYTEARRAYLENGTH(length)};
        const uint8 *data = nullptr;
        EXPECT_EQ(RC_SUCCESS, ByteViewAccess(view, &range, &data));
        if (data) memcpy(out.data(), data, size_t(length));
        ByteViewDestroy(view);
        return out;
    }
};

// The index reached by a path of rows from the top level.
QModelIndex At(const QAbstractItemModel &model, std::initializer_list<int> path, int column = 0)
{
    QModelIndex index;
    for (int row : path) index = model.index(row, 0, index);
    return index.siblingAtColumn(column);
}

QStringList RowTexts(const QAbstractItemModel &model, std::initializer_list<int> path)
{
    QStringList texts;
    for (int column = 0; column < 6; ++column) texts << At(model, path, column).data().toString();
    return texts;
}

struct DisplaySettings {
    DisplaySettings(NUMBER_DISPLAY_TYPE position, NUMBER_DISPLAY_TYPE offset)
    {
        ByteloupePreferences::instance()->setResultPosDisplayType(position);
        ByteloupePreferences::instance()->setResultOffsetDisplayType(offset);
    }
    ~DisplaySettings()
    {
        ByteloupePreferences::instance()->setResultPosDisplayType(NUMBER_DISPLAY_HEX);
        ByteloupePreferences::instance()->setResultOffsetDisplayType(NUMBER_DISPLAY_DECIMAL);
    }
};

} // namespace

TEST(ResultsTreeModelTest, RowsShowTheMappedResults)
{
    auto mapping = Mapping::tree();
    ResultsTreeModel model(mapping->results);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    DisplaySettings settings(NUMBER_DISPLAY_HEX, NUMBER_DISPLAY_DECIMAL);

    ASSERT_EQ(1, model.rowCount());
    EXPECT_EQ(6, model.columnCount());
    EXPECT_EQ("Value", model.headerData(5, Qt::Horizontal).toString());
    EXPECT_EQ(6, model.rowCount(At(model, {0})));  // Header, 3 items, Magic, Text

    struct Case {
        std::initializer_list<int> path;
        QStringList texts;  // Position, Offset, Length, Index, Name, Value
    };
    const Case cases[] = {
        {{0}, {"0x00", " 0", "17", "0", "File", ""}},
        {{0, 0}, {"0x00", " 0", "8", "0", "Header", ""}},
        {{0, 0, 1}, {"0x00:4", "+0:4", "2", "1", "Wide", "4095"}},
        {{0, 0, 2}, {"0x02", "+2", "2", "2", "Count", "5"}},
        {{0, 0, 3}, {"0x04", "+4", "4", "3", "4 padding bytes", ""}},
        {{0, 2}, {"0x09", "+9", "1", "2", "Item", "8"}},
        {{0, 4}, {"0x0B", "+11", "2", "4", "Magic", "CA FE"}},
    };
    for (const Case &c : cases) {
        const QStringList texts = RowTexts(model, c.path);
        SCOPED_TRACE(texts.join('|').toStdString());
        for (int column = 0; column < 5; ++column) EXPECT_EQ(c.texts[column], texts[column]) << column;
        if (!c.texts[5].isEmpty()) {
            EXPECT_TRUE(texts[5].contains(c.texts[5], Qt::CaseInsensitive));
        }
    }
    // Three repetitions are three siblings; Index is the row.
    EXPECT_EQ("1 2 3", QStringList({At(model, {0, 1}, 3).data().toString(), At(model, {0, 2}, 3).data().toString(),
                                    At(model, {0, 3}, 3).data().toString()}).join(' '));
    // The mask under Flags: value in hex with its name.
    const QModelIndex mask = At(model, {0, 0, 0, 0});
    ASSERT_TRUE(mask.isValid());
    EXPECT_EQ("Low", mask.siblingAtColumn(4).data().toString());
    EXPECT_TRUE(mask.siblingAtColumn(5).data().toString().endsWith(": set"));
    // Descriptions are tooltips; alignment right for numbers, left for texts.
    EXPECT_EQ("The header.", At(model, {0, 0}).data(Qt::ToolTipRole).toString());
    EXPECT_EQ("How many.", At(model, {0, 0, 2}).data(Qt::ToolTipRole).toString());
    EXPECT_TRUE(At(model, {0, 0}, 0).data(Qt::TextAlignmentRole).toInt() & Qt::AlignRight);
    EXPECT_TRUE(At(model, {0, 0}, 4).data(Qt::TextAlignmentRole).toInt() & Qt::AlignLeft);
    // A parent's index leads back to the same row.
    EXPECT_EQ(At(model, {0, 0}), model.parent(At(model, {0, 0, 2}, 3)));
}

TEST(ResultsTreeModelTest, NumberFormsOfPositionAndOffset)
{
    struct Case {
        int display;
        int64 bits;
        const char *position, *offset;
    };
    const Case cases[] = {
        {NUMBER_DISPLAY_HEX, 12, "0x01:4", "+0x01:4"},   {NUMBER_DISPLAY_DECIMAL, 12, "1:4", "+1:4"},
        {NUMBER_DISPLAY_OCTAL, 12, "1:4", "+1:4"},       {NUMBER_DISPLAY_HEX, 16, "0x02", "+0x02"},
        {NUMBER_DISPLAY_DECIMAL, 80, "10", "+10"},       {NUMBER_DISPLAY_OCTAL, 8 * 9, "11", "+11"},
        {NUMBER_DISPLAY_HEX, 0, "0x00", " 0x00"},        {NUMBER_DISPLAY_DECIMAL, 0, "0", " 0"},
        {NUMBER_DISPLAY_HEX, 8 * 0x1234, "0x1234", "+0x1234"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(c.position, ResultTreeItem::positionText(uint64(c.bits), c.display));
        EXPECT_EQ(c.offset, ResultTreeItem::offsetText(c.bits, c.display));
    }
    // Backwards: one minus sign, then the magnitude.
    EXPECT_EQ("-2", ResultTreeItem::offsetText(-16, NUMBER_DISPLAY_DECIMAL));
    EXPECT_EQ("-0x02", ResultTreeItem::offsetText(-16, NUMBER_DISPLAY_HEX));
    EXPECT_EQ("-0x1000000000000000", ResultTreeItem::offsetText(INT64_MIN, NUMBER_DISPLAY_HEX));
    // Exponent and binary have no position form: empty, and traced.
    ClearTraceLines();
    EXPECT_EQ("", ResultTreeItem::positionText(16, NUMBER_DISPLAY_EXPONENT));
    EXPECT_EQ("", ResultTreeItem::offsetText(16, NUMBER_DISPLAY_BINARY));
    EXPECT_EQ(1, CountTraceLines("Unknown result position format: '2'"));
    EXPECT_EQ(1, CountTraceLines("Unknown result position format: '5'"));
}

TEST(ResultsTreeModelTest, SettingsChangeTheCellsOnTheNextRead)
{
    auto mapping = Mapping::tree();
    ResultsTreeModel model(mapping->results);
    const QModelIndex wide = At(model, {0, 0, 1});
    {
        DisplaySettings settings(NUMBER_DISPLAY_DECIMAL, NUMBER_DISPLAY_HEX);
        EXPECT_EQ("0:4", wide.data().toString());
        EXPECT_EQ("+0x00:4", wide.siblingAtColumn(1).data().toString());
    }
    EXPECT_EQ("0x00:4", wide.data().toString());
}

TEST(ResultsTreeModelTest, EditingWritesTheBytesOrSaysWhyNot)
{
    auto mapping = Mapping::tree();
    ResultsTreeModel model(mapping->results);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    QSignalSpy refused(&model, &ResultsTreeModel::sigEditRefused);
    const QModelIndex count = At(model, {0, 0, 2}, 5), magic = At(model, {0, 4}, 5), text = At(model, {0, 5}, 5);

    EXPECT_FALSE(model.flags(At(model, {0, 0, 2}, 4)) & Qt::ItemIsEditable);
    EXPECT_TRUE(model.flags(count) & Qt::ItemIsEditable);
    EXPECT_FALSE(model.flags(At(model, {0, 0}, 5)) & Qt::ItemIsEditable);  // a structure

    EXPECT_TRUE(model.setData(magic, "41 42"));
    EXPECT_EQ(QByteArray("AB"), mapping->read(11, 2));
    EXPECT_TRUE(model.setData(count, "258"));
    EXPECT_EQ(QByteArray("\x01\x02", 2), mapping->read(2, 2));
    EXPECT_EQ("258", count.data().toString());
    EXPECT_TRUE(model.setData(text, "wxyz"));
    EXPECT_EQ(QByteArray("wxyz"), mapping->read(13, 4));
    EXPECT_EQ(0, refused.count());

    struct Refusal {
        QModelIndex index;
        const char *text;
        const char *reason;
    };
    const Refusal refusals[] = {
        {count, "twelve", "is not a number"},
        {count, "", "is not a number"},
        {count, "70000", "does not fit"},
        {magic, "zz", "hexadecimal digits"},
        {At(model, {0, 0, 2}, 4), "5", "cannot be edited"},
        {At(model, {0, 0}, 5), "5", "cannot be edited"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.text);
        EXPECT_FALSE(model.setData(r.index, r.text));
        EXPECT_TRUE(model.lastEditError().contains(r.reason)) << model.lastEditError().toStdString();
    }
    EXPECT_EQ(int(std::size(refusals)), refused.count());
    // Nothing of the refused edits reached the bytes.
    EXPECT_EQ(QByteArray("\x01\x02", 2), mapping->read(2, 2));
    EXPECT_EQ(QByteArray("AB"), mapping->read(11, 2));
}

// A grammar with a binary template between two numbers: a packed byte of two
// little-endian bitfields, and a little-endian word whose middle field
// crosses a byte boundary inside the bytes.
const char templateGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Packed" start="Main">
        <structure name="Main">
            <number name="Head" type="integer" length="1"/>
            <scriptelement name="Template"><script name="t"><source language="BinaryTemplate">LittleEndian();
ubyte lo : 4, hi : 4;
ushort day : 5, month : 4, year : 7;
</source></script></scriptelement>
            <number name="After" type="integer" length="1"/>
        </structure>
    </grammar>
</rero>
)";

// The script environments of the program, the binary templates' with the
// built BinTemp.zip; none when they cannot be made here.
struct TemplateEnvironments {
    HSCRIPTENGINE_MODULE python = nullptr, templates = nullptr;
    TemplateEnvironments()
    {
        HSTRING folder = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&folder, nullptr, BYTELOUPE_PROGRAM_FOLDER));
        if (ScriptEngineModuleCreate(&python, SCRIPT_ENGINE_MODULE_MODE_OWN, SCRIPT_ENGINE_PYTHON, nullptr, nullptr) !=
                RC_SUCCESS ||
            ScriptEngineModuleCreate(&templates, SCRIPT_ENGINE_MODULE_MODE_OWN, SCRIPT_ENGINE_BINARY_TEMPLATE, nullptr,
                                     folder) != RC_SUCCESS)
            templates = nullptr;
        StringDestroy(folder);
    }
    ~TemplateEnvironments()
    {
        if (templates) ScriptEngineModuleDestroy(templates);
        if (python) ScriptEngineModuleDestroy(python);
    }
};

// The row under parent whose name column reads name.
QModelIndex Named(const QAbstractItemModel &model, const QModelIndex &parent, const QString &name)
{
    for (int row = 0; row < model.rowCount(parent); ++row)
        if (model.index(row, 4, parent).data().toString() == name) return model.index(row, 0, parent);
    return QModelIndex();
}

TEST(ResultsTreeModelTest, EditingATemplateBitfieldChangesItsBitsOnly)
{
    TemplateEnvironments environments;
    if (!environments.templates) GTEST_SKIP() << "binary templates are not available in this build";
    Mapping mapping;
    mapping.readGrammar(mapping.write("packed.grammar", templateGrammar));
    // Head, lo = 0 and hi = 15, day 13, month 6, year 44, After.
    mapping.setBytes(QByteArray::fromHex("01F0CD5809"));
    mapping.map();
    ResultsTreeModel model(mapping.results);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    const QModelIndex main = model.index(0, 0);
    const QModelIndex lo = Named(model, main, "lo").siblingAtColumn(5), hi = Named(model, main, "hi").siblingAtColumn(5);
    const QModelIndex day = Named(model, main, "day").siblingAtColumn(5);
    const QModelIndex year = Named(model, main, "year").siblingAtColumn(5);
    ASSERT_TRUE(lo.isValid() && hi.isValid() && day.isValid() && year.isValid());
    EXPECT_EQ("0", lo.data().toString());
    EXPECT_EQ("15", hi.data().toString());
    EXPECT_EQ("9", Named(model, main, "After").siblingAtColumn(5).data().toString());

    struct Edit {
        QModelIndex index;
        const char *text, *bytes;
    };
    const Edit edits[] = {
        {lo, "5", "01F5CD5809"},   // the low nibble of the byte
        {hi, "3", "0135CD5809"},   // the high nibble
        {day, "2", "0135C25809"},  // bits 0 to 4 of the word: the low bits of its first byte
        {year, "1", "0135C20209"}, // bits 9 to 15: the high bits of its second byte
    };
    for (const Edit &e : edits) {
        SCOPED_TRACE(e.text);
        EXPECT_TRUE(model.setData(e.index, e.text)) << model.lastEditError().toStdString();
        EXPECT_EQ(QByteArray::fromHex(e.bytes).toHex(), mapping.read(0, 5).toHex());
    }
    // The month's bits are no run of bits in the view: it is shown on the
    // bytes they lie in and refuses edits, which could only change more.
    const QModelIndex month = Named(model, Named(model, main, "month"), "month").siblingAtColumn(5);
    ASSERT_TRUE(month.isValid());
    EXPECT_EQ("6", month.data().toString());
    EXPECT_FALSE(model.flags(month) & Qt::ItemIsEditable);
    EXPECT_FALSE(model.setData(month, "7"));
    EXPECT_EQ(QByteArray("0135c20209"), mapping.read(0, 5).toHex());
}

TEST(ResultsTreeModelTest, WithoutAListThereIsNothing)
{
    ResultsTreeModel model(nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    EXPECT_EQ(0, model.rowCount());
    EXPECT_EQ(0, model.columnCount());
    EXPECT_FALSE(model.headerData(0, Qt::Horizontal).isValid());
}

TEST(ResultsTreeModelTest, PngFixtureAndAHundredThousandSiblings)
{
    Mapping png;
    png.readGrammar(BYTELOUPE_TEST_DATA "/grammars/png.grammar");
    {
        QImage image(37, 21, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        const QString path = png.folder.filePath("picture.png");
        ASSERT_TRUE(image.save(path, "PNG"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        png.setBytes(file.readAll());
    }
    png.map();
    ResultsTreeModel pngModel(png.results);
    QAbstractItemModelTester pngTester(&pngModel, QAbstractItemModelTester::FailureReportingMode::Warning);
    EXPECT_EQ("PNG file", At(pngModel, {0}, 4).data().toString());
    EXPECT_GT(pngModel.rowCount(At(pngModel, {0})), 2);

    Mapping records;
    records.readGrammar(records.write("records.grammar", recordsGrammar));
    records.setBytes(QByteArray(4 * 100000, '\x01'));
    records.map();
    ResultsTreeModel model(records.results);
    const QModelIndex file = At(model, {0});
    ASSERT_TRUE(model.fetchUpTo(file, 99999));
    ASSERT_EQ(100000, model.rowCount(file));
    // Rows and parents of the far end, found without counting siblings.
    const QModelIndex last = model.index(99999, 0, file);
    EXPECT_EQ("99999", last.siblingAtColumn(3).data().toString());
    const QModelIndex value = model.index(0, 0, last);
    EXPECT_EQ(last, model.parent(value));
    EXPECT_EQ("0x61A7C", last.data().toString());
}

// A row of many children hands them out in batches: an expanded row costs
// the view the rows it was given, not one per record. The tester fetches on
// its own too, as a view does.
TEST(ResultsTreeModelTest, ManyChildrenComeInBatchesAndADeepRowIsFetchedAtOnce)
{
    const int count = 4 * ResultsTreeModel::childBatch + 5;
    Mapping records;
    records.readGrammar(records.write("records.grammar", recordsGrammar));
    records.setBytes(QByteArray(4 * count, '\x02'));
    records.map();

    ResultsTreeModel model(records.results);
    const QModelIndex file = At(model, {0});
    EXPECT_EQ(ResultsTreeModel::childBatch, model.rowCount(file));
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    // Small rows are whole at once.
    EXPECT_EQ(1, model.rowCount());
    EXPECT_FALSE(model.canFetchMore(QModelIndex()));
    EXPECT_EQ(1, model.rowCount(model.index(0, 0, file)));
    EXPECT_FALSE(model.canFetchMore(model.index(0, 0, file)));

    // Each insertion follows the last row and at least doubles the rows, to the end.
    while (model.canFetchMore(file)) model.fetchMore(file);
    EXPECT_EQ(count, model.rowCount(file));
    int next = ResultsTreeModel::childBatch;
    for (const QList<QVariant> &insertion : inserted) {
        ASSERT_EQ(file, insertion.at(0).toModelIndex());
        const int first = insertion.at(1).toInt(), last = insertion.at(2).toInt();
        EXPECT_EQ(next, first);
        EXPECT_TRUE(last + 1 == count || last + 1 >= 2 * first) << first << " " << last;
        next = last + 1;
    }
    EXPECT_EQ(count, next);
    EXPECT_EQ(QString::number(0x02020202), model.index(0, 5, model.index(count - 1, 0, file)).data().toString());
    model.fetchMore(file);
    EXPECT_EQ(count, model.rowCount(file));

    // A deep row comes in one insertion, with some rows after it but not all
    // (without a tester, which would fetch after it).
    ResultsTreeModel jump(records.results);
    const QModelIndex jumpFile = At(jump, {0});
    const int deep = 3 * ResultsTreeModel::childBatch;
    QSignalSpy jumped(&jump, &QAbstractItemModel::rowsInserted);
    ASSERT_TRUE(jump.fetchUpTo(jumpFile, deep));
    ASSERT_EQ(1, jumped.count());
    EXPECT_EQ(ResultsTreeModel::childBatch, jumped.first().at(1).toInt());
    EXPECT_GT(jumped.first().at(2).toInt(), deep);
    EXPECT_LT(jump.rowCount(jumpFile), count);
    EXPECT_EQ(QString::number(deep), jump.index(deep, 3, jumpFile).data().toString());
    // Rows already there fetch nothing; rows that do not exist are refused.
    jumped.clear();
    EXPECT_TRUE(jump.fetchUpTo(jumpFile, 3));
    EXPECT_FALSE(jump.fetchUpTo(jumpFile, count));
    EXPECT_FALSE(jump.fetchUpTo(jumpFile, -1));
    EXPECT_FALSE(jump.fetchUpTo(jumpFile.siblingAtColumn(1), 0));
    EXPECT_EQ(0, jumped.count());
}

// Expanding the row of all records lays out a batch; scrolling to its end
// fetches more; the result under the caret, deep in the row, is fetched,
// expanded, selected and shown, and pressing it still selects its bytes.
TEST(ResultsTreeModelTest, ViewExpandsABatchAndTheCaretPathFetchesItsDeepRow)
{
    const int count = 1000000;
    Mapping records;
    records.readGrammar(records.write("records.grammar", recordsGrammar));
    records.setBytes(QByteArray(4 * count, '\x03'));
    records.map();
    ResultsTreeModel model(records.results);
    ResultsTreeView view;
    view.setModel(&model);
    view.resize(600, 400);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const QModelIndex file = At(model, {0});

    view.expand(file);
    QApplication::processEvents();
    const int expanded = model.rowCount(file);
    EXPECT_EQ(ResultsTreeModel::childBatch, expanded);
    view.scrollToBottom();
    QApplication::processEvents();
    EXPECT_GT(model.rowCount(file), expanded);
    EXPECT_LT(model.rowCount(file), count / 2);

    const int deep = count - 7;
    view.selectResultPath({0, deep, 0});
    QApplication::processEvents();
    const QModelIndex record = model.index(deep, 0, file);
    ASSERT_TRUE(record.isValid());
    EXPECT_TRUE(view.isExpanded(record));
    const QModelIndexList selected = view.selectionModel()->selectedRows();
    ASSERT_EQ(1, selected.count());
    EXPECT_EQ(model.index(0, 0, record), selected.first());
    EXPECT_TRUE(view.viewport()->rect().intersects(view.visualRect(selected.first())));

    QSignalSpy ranges(&view, &ResultsTreeView::sigSelectRange);
    view.setCurrentIndex(selected.first());  // the caret's own change: swallowed
    view.setCurrentIndex(record);
    ASSERT_EQ(1, ranges.count());
    EXPECT_EQ(BYTEARRAYPOS(4) * deep, ranges.last().at(0).value<BYTEARRAYPOS>());
    EXPECT_EQ(4u, ranges.last().at(1).value<BYTEARRAYLENGTH>());
}

// The window keeps showing the delivered list while the thread maps again.
TEST(ResultsTreeModelTest, TesterPassesWhileTheNextMappingRuns)
{
    Mapping records;
    const QString grammarPath = records.write("records.grammar", recordsGrammar);
    records.readGrammar(grammarPath);
    const QString dataPath = records.folder.filePath("big.bin");
    {
        QFile file(dataPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(4 * 2000000));
    }
    HBYTESTORAGE storage = nullptr;
    ASSERT_EQ(RC_SUCCESS, ByteStorageCreateFromMappedFile(&storage, dataPath.toUtf8().constData(), 1));
    ASSERT_EQ(RC_SUCCESS, ByteArrayAppend(records.bytes, storage));
    ByteStorageDestroy(storage);

    MappingThread thread;
    bool delivered = false;
    QObject::connect(&thread, &MappingThread::mappingResults, qApp, [&] { delivered = true; }, Qt::QueuedConnection);
    thread.startMapping(records.grammar, records.bytes, nullptr);
    QElapsedTimer clock;
    clock.start();
    // The limits only keep a broken thread from hanging the run: under the
    // sanitizers on two busy cores each mapping takes minutes.
    while (!delivered && clock.elapsed() < 900000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(delivered);
    HPARSINGRESULTS first = thread.results();
    ASSERT_NE(nullptr, first);

    auto model = std::make_unique<ResultsTreeModel>(first);
    ResultsDestroy(first);  // the model keeps its own reference
    QAbstractItemModelTester tester(model.get(), QAbstractItemModelTester::FailureReportingMode::Warning);
    delivered = false;
    thread.startMapping(records.grammar, records.bytes, nullptr);
    ResultsTreeView view;
    view.setModel(model.get());
    view.expand(At(*model, {0}));
    view.resize(600, 400);
    view.show();
    int reads = 0;
    clock.restart();
    while (!delivered && clock.elapsed() < 900000) {
        const int row = reads * 997 % 2000000;
        ASSERT_TRUE(model->fetchUpTo(At(*model, {0}), row));
        view.scrollTo(model->index(row, 0, At(*model, {0})));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ++reads;
    }
    EXPECT_TRUE(delivered);
    EXPECT_EQ(2000000, ResultsTreeModel::itemOf(At(*model, {0}))->childCount());
    HPARSINGRESULTS second = thread.results();
    ASSERT_NE(nullptr, second);
    auto next = std::make_unique<ResultsTreeModel>(second);
    ResultsDestroy(second);
    view.setModel(next.get());
    model.reset();  // the old list goes with its model
    EXPECT_EQ(1, next->rowCount());
}
