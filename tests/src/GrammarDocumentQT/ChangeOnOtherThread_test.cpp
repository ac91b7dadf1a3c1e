// A mapping's script changes the grammar on the mapping thread. The grammar
// window's items, model and widgets must hear of it on their own thread only,
// once the events are processed. The changes here are made on a std::thread
// that is joined before the events run, so the test itself has no race.
#include <algorithm>
#include <functional>
#include <thread>

#include <QComboBox>
#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include "ElementTreeItem.h"
#include "GrammarDocument.h"
#include "QKorvanithString.h"
#include "StructureTreeItem.h"
#include "grammar_fixture.h"
#include "model_checker.h"
#include "scripted_asker.h"

namespace {

// The threads the watched signals arrived on (connected directly, so the
// slot runs where the signal is emitted).
struct ThreadLog {
    std::vector<QThread *> threads;
    std::vector<QMetaObject::Connection> connections;
    explicit ThreadLog(QAbstractItemModel *model)
    {
        auto record = [this] { threads.push_back(QThread::currentThread()); };
        connections = {
            QObject::connect(model, &QAbstractItemModel::layoutAboutToBeChanged, model, record, Qt::DirectConnection),
            QObject::connect(model, &QAbstractItemModel::layoutChanged, model, record, Qt::DirectConnection),
            QObject::connect(model, &QAbstractItemModel::dataChanged, model, record, Qt::DirectConnection),
        };
    }
    ~ThreadLog()
    {
        for (const QMetaObject::Connection &connection : connections) QObject::disconnect(connection);
    }
    bool allOn(QThread *thread) const
    {
        return std::all_of(threads.begin(), threads.end(), [thread](QThread *t) { return t == thread; });
    }
};

void OnOtherThread(const std::function<void()> &change)
{
    std::thread worker(change);
    worker.join();
}

HSTRING Text(const char *text)
{
    HSTRING string = nullptr;
    StringCreateFromUtf8String(&string, nullptr, text);
    return string;
}

struct OtherThread : public ::testing::Test {
    GrammarHost host;
    HGRAMMAR grammar = nullptr;
    GrammarTreeModel *model = nullptr;
    GrammarTreeItem *attached = nullptr;

    void SetUp() override
    {
        grammar = ReadGrammar("png.grammar");
        ASSERT_NE(nullptr, grammar);
        model = host.setGrammar(grammar);
    }
    void TearDown() override
    {
        if (attached) attached->detachPanel();
        host.model.reset();
        if (grammar) GrammarDestroy(grammar, nullptr);
    }
};

TEST_F(OtherThread, ItemChangesReachTheModelAndPanelsOnTheirOwnThreadAfterTheEvents)
{
    ModelChecker checker(model);
    const QModelIndex chunk = model->index(1, 0);
    ASSERT_EQ("Chunk", chunk.data().toString());
    struct Case {
        const char *what;
        QModelIndex row;
        bool attach;
        std::function<void(GrammarTreeItem *)> change;  // on the other thread
        std::function<QString(OtherThread &)> shown;      // what the window shows of it
        std::string expected;
        bool announced;  // the model tells its views
    };
    const Case cases[] = {
        {"element name", model->index(0, 0, chunk), false,
         [](GrammarTreeItem *item) {
             HSTRING name = Text("Size");
             StructureElementSetName(item->engineElement(), name);
             StringDestroy(name);
         },
         [](OtherThread &t) { return t.model->index(0, 0, t.model->index(1, 0)).data().toString(); }, "Size", true},
        {"element repeat minimum", model->index(2, 0, chunk), true,
         [](GrammarTreeItem *item) { StructureElementSetRepeatMin(item->engineElement(), 4, nullptr); },
         [](OtherThread &t) { return t.host.repeatWidget<QLineEdit>("lineEditRepeatMin")->text(); }, "4", false},
        {"element length", model->index(3, 0, chunk), true,
         [](GrammarTreeItem *item) {
             StructureElementSetLength(item->engineElement(), 2, nullptr, LENGTH_UNIT_BYTES);
         },
         [](OtherThread &t) {
             auto *size = t.host.panels->widgets(PropertyPanels::Number)->get<QComboBox>("comboBoxNumberLenSize");
             return size->currentText();
         },
         "2", false},
        {"element disabled", model->index(1, 0, chunk), false,
         [](GrammarTreeItem *item) { StructureElementSetDisabled(item->engineElement(), true); },
         [](OtherThread &t) {
             return t.model->itemForIndex(t.model->index(1, 0, t.model->index(1, 0)))->textColor().name();
         },
         QColor(Qt::darkGray).name().toStdString(), true},
        {"structure name", chunk, true,
         [](GrammarTreeItem *item) {
             HSTRING name = Text("Block");
             StructureSetName(static_cast<StructureTreeItem *>(item)->structure(), name);
             StringDestroy(name);
         },
         [](OtherThread &t) { return t.host.name->text(); }, "Block", true},
        {"structure byte order", chunk, true,
         [](GrammarTreeItem *item) {
             StructureSetDefaultEndianness(static_cast<StructureTreeItem *>(item)->structure(), ENDIAN_TYPE_LITTLE);
         },
         [](OtherThread &t) { return t.host.structureWidget<QComboBox>("comboBoxEndianness")->currentText(); },
         "Little", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GrammarTreeItem *item = model->itemForIndex(c.row);
        ASSERT_NE(nullptr, item);
        if (attached) attached->detachPanel();
        attached = nullptr;
        if (c.attach) {
            item->attachPanel();
            attached = item;
        }
        QCoreApplication::processEvents();
        const std::string before = c.shown(*this).toStdString();
        ASSERT_NE(c.expected, before);
        ThreadLog log(model);

        OnOtherThread([&] { c.change(item); });
        // Nothing has been told yet: the refresh waits for the item's thread.
        EXPECT_TRUE(log.threads.empty());
        if (c.attach) {
            EXPECT_EQ(before, c.shown(*this).toStdString());
        }

        QCoreApplication::processEvents();
        EXPECT_EQ(c.expected, c.shown(*this).toStdString());
        EXPECT_EQ(c.announced, !log.threads.empty());
        EXPECT_TRUE(log.allOn(QThread::currentThread()));
    }
    EXPECT_EQ("", checker.report());
}

TEST_F(OtherThread, ChangeOnItsOwnThreadIsStillShownAtOnce)
{
    GrammarTreeItem *item = model->itemForIndex(model->index(2, 0, model->index(1, 0)));
    item->attachPanel();
    attached = item;
    StructureElementSetRepeatMin(item->engineElement(), 5, nullptr);
    EXPECT_EQ("5", host.repeatWidget<QLineEdit>("lineEditRepeatMin")->text());
}

TEST_F(OtherThread, QueuedRefreshOfAnItemGoneMeanwhileIsDropped)
{
    const QModelIndex chunk = model->index(1, 0);
    GrammarTreeItem *item = model->itemForIndex(model->index(0, 0, chunk));
    STRUCTURE_ELEMENT *element = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementCreateReference(&element, item->engineElement()));
    OnOtherThread([element] {
        HSTRING name = Text("Size");
        StructureElementSetName(element, name);
        StringDestroy(name);
    });
    host.model.reset();  // deletes every item, with the refresh still queued
    model = nullptr;
    QCoreApplication::processEvents();
    StructureElementDestroy(element);
    SUCCEED();
}

TEST(GrammarWindowOtherThread, ElementChangeMarksTheWindowAndAsksOnItsThreadAfterTheEvents)
{
    ScriptedAsker asker;
    auto *document = new GrammarDocument(nullptr, HGRAMMAR(nullptr));
    document->setAttribute(Qt::WA_DeleteOnClose, false);
    const QString path = QString(BYTELOUPE_TEST_DATA "/grammars/png.grammar");
    QKorvanithString text(path);
    ASSERT_TRUE(document->openFile(text.toHString()));
    ASSERT_TRUE(document->loadDocument(text.toHString()));
    GrammarTreeModel *model = document->treeModel();
    ModelChecker checker(model);
    const QModelIndex row = model->index(0, 0, model->index(1, 0));  // Chunk / Length, item made by the view
    GrammarTreeItem *item = model->itemForIndex(row);
    ASSERT_NE(nullptr, item);
    ASSERT_FALSE(document->isModified());
    std::vector<QThread *> requests;
    QObject::connect(
        document, &ByteloupeDocument::sigApplicationDelegate, document,
        [&](QSharedPointer<DocumentDelegate>) { requests.push_back(QThread::currentThread()); },
        Qt::DirectConnection);

    STRUCTURE_ELEMENT *element = item->engineElement();
    OnOtherThread([element] {
        HSTRING name = Text("Size");
        StructureElementSetName(element, name);
        StringDestroy(name);
    });
    EXPECT_TRUE(requests.empty());
    EXPECT_FALSE(document->isModified());

    QCoreApplication::processEvents();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(QThread::currentThread(), requests[0]);
    EXPECT_TRUE(document->isModified());
    EXPECT_EQ("Size", row.data().toString());
    EXPECT_EQ("", checker.report());
    delete document;
}

}  // namespace
