// The grammar window's promise over structures that extend others: what the
// window shows is what the saved file maps and what a reopen shows, own and
// derived flags included. Random grammars of a base, a structure derived from
// it and one derived from that (in any file order, with nested structures)
// get random edits through the window's own model and panels, and are saved
// after every few edits.
//
// The suite runs seeds 1 to 300. BYTELOUPE_RANDOM_EDITS sets how many
// sequences to run instead and BYTELOUPE_RANDOM_EDITS_SEED the first seed
// (default 1); BYTELOUPE_RANDOM_EDITS_FAILED=1 lists every failing seed on
// stderr. The grammars have nested structures with a base of their own
// ("extends"); the edits include structure settings and the base of a
// top-level structure, the start structure among the bases.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QTableWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ElementTreeItem.h"
#include "GrammarDocument.h"
#include "GrammarTreeModel.h"
#include "PropertyPanels.h"
#include "QKorvanithString.h"
#include "StructureTreeItem.h"
#include "array.h"
#include "giomem.h"
#include "grammarmgr.h"
#include "model_checker.h"
#include "scripted_asker.h"
#include "structurereader.h"
#include "../../Ostravel-It/c/memorymapping.h"

namespace {

// ---------------------------------------------------------------- random grammars

// A base B, D extends B, E extends D, each structure reached from the start
// structure by a reference, so that a mapping shows all three. D and E
// override some inherited elements, with values equal to the inherited ones
// or not, and add their own; nested structures are overridden with more
// elements than their base's.
class RandomDerivedGrammar
{
public:
    explicit RandomDerivedGrammar(std::mt19937 &random) : random_(random) {}

    std::string make()
    {
        std::vector<Element> base;
        for (int i = pick(2, 4); i > 0; i--) base.push_back(newElement("B", (int)base.size(), true));
        Structure b{"B", "", text(base), base};
        Structure d = derive("D", b);
        Structure e = derive("E", d);
        std::vector<const Structure *> order = {&b, &d, &e};
        std::shuffle(order.begin(), order.end(), random_);
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n"
                          "<grammar name=\"G\" start=\"File\">\n"
                          "<structure name=\"File\"><structref name=\"b\" structure=\"B\"/>"
                          "<structref name=\"d\" structure=\"D\"/><structref name=\"e\" structure=\"E\"/></structure>\n";
        for (const Structure *s : order)
            xml += "<structure name=\"" + s->name + "\"" + (s->base.empty() ? "" : " extends=\"" + s->base + "\"") +
                   ">" + s->own + "</structure>\n";
        return xml + "</grammar>\n</rero>\n";
    }

private:
    struct Element {
        std::string name;
        char kind;  // n number, s string, y binary, N nested structure
        std::map<std::string, std::string> attributes;  // in effect
        std::vector<Element> inner;
        std::string text;  // as this structure's file lists it
    };
    struct Structure {
        std::string name, base, own;
        std::vector<Element> effective;
    };

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }
    std::string oneOf(const std::vector<std::string> &items) { return items[pick(0, (int)items.size() - 1)]; }

    static std::string text(const std::vector<Element> &elements)
    {
        std::string all;
        for (const Element &e : elements) all += e.text;
        return all;
    }
    static std::string attributeText(const std::map<std::string, std::string> &attributes,
                                     const std::vector<std::string> &names)
    {
        std::string all;
        for (const std::string &name : names) {
            auto found = attributes.find(name);
            if (found != attributes.end()) all += " " + name + "=\"" + found->second + "\"";
        }
        return all;
    }
    std::string numberLength(bool isFloat) { return isFloat ? oneOf({"4", "8"}) : oneOf({"1", "2", "4"}); }
    std::string limit(bool isFloat) { return isFloat ? oneOf({"0.5", "-1.25", "100"}) : std::to_string(pick(-3, 200)); }

    std::vector<std::string> order(char kind)
    {
        switch (kind) {
        case 'n':
            return {"type", "length", "signed", "display", "minval", "maxval", "mustmatch", "repeatmax"};
        case 's': return {"type", "length", "repeatmax"};
        default: return {"length", "unused", "repeatmax"};
        }
    }

    Element newElement(const std::string &prefix, int index, bool nestedAllowed)
    {
        Element e;
        const int kinds = nestedAllowed ? 3 : 2;
        e.kind = "nsyN"[pick(0, kinds)];
        const std::string number = std::to_string(index);
        std::map<std::string, std::string> &a = e.attributes;
        switch (e.kind) {
        case 'n': {
            e.name = prefix + "n" + number;
            const bool isFloat = chance(25);
            a["type"] = isFloat ? "float" : "integer";
            a["length"] = numberLength(isFloat);
            if (!isFloat && chance(30)) a["signed"] = oneOf({"yes", "no"});
            if (!isFloat && chance(40)) a["display"] = oneOf({"decimal", "hex", "octal", "binary"});
            if (chance(20)) a["minval"] = limit(isFloat);
            if (chance(20)) a["maxval"] = limit(isFloat);
            if (chance(15)) a["mustmatch"] = "yes";
            if (chance(15)) a["repeatmax"] = "2";
            // Fixed values and masks, which overrides inherit.
            std::string children;
            if (chance(30)) children += "<fixedvalue name=\"seven\" value=\"7\"/>";
            if (!isFloat && chance(20))
                children += "<mask name=\"low\" value=\"0x0F\"><fixedvalue name=\"five\" value=\"5\"/></mask>";
            e.text = "<number name=\"" + e.name + "\"" + attributeText(a, order('n')) +
                     (children.empty() ? "/>" : ">" + children + "</number>");
            break;
        }
        case 's':
            e.name = prefix + "s" + number;
            a["type"] = oneOf({"zero-terminated", "fixed-length"});
            if (a["type"] == "fixed-length") a["length"] = std::to_string(pick(1, 3));
            e.text = "<string name=\"" + e.name + "\"" + attributeText(a, order('s')) + "/>";
            break;
        case 'y':
            e.name = prefix + "y" + number;
            a["length"] = std::to_string(pick(1, 3));
            if (chance(30)) a["unused"] = "yes";
            e.text = "<binary name=\"" + e.name + "\"" + attributeText(a, order('y')) + "/>";
            break;
        default:
            e.name = prefix + "In" + number;
            for (int i = pick(1, 2); i > 0; i--) e.inner.push_back(newElement(e.name + "i", (int)e.inner.size(), false));
            e.text = "<structure name=\"" + e.name + "\">" + text(e.inner) + "</structure>";
            break;
        }
        return e;
    }

    // An override writes some settings, each the inherited value or another.
    Element override(const Element &base)
    {
        Element e = base;
        std::map<std::string, std::string> own;
        auto choose = [&](const std::string &name, const std::string &other) {
            auto inherited = base.attributes.find(name);
            own[name] = inherited != base.attributes.end() && chance(50) ? inherited->second : other;
            e.attributes[name] = own[name];
        };
        switch (base.kind) {
        case 'n': {
            const bool wasFloat = base.attributes.at("type") == "float";
            if (chance(15)) {
                const bool isFloat = !wasFloat;
                own["type"] = e.attributes["type"] = isFloat ? "float" : "integer";
                // Now and then a float over a length that is no float width.
                own["length"] = e.attributes["length"] = isFloat && chance(30) ? oneOf({"1", "2"}) : numberLength(isFloat);
                if (isFloat) e.attributes.erase("display");
            } else if (chance(30)) {
                choose("length", numberLength(wasFloat));
            }
            const bool isFloat = e.attributes["type"] == "float";
            if (!isFloat && chance(30)) choose("signed", oneOf({"yes", "no"}));
            if (!isFloat && chance(30)) choose("display", oneOf({"decimal", "hex", "octal", "binary"}));
            if (chance(25)) choose("minval", limit(isFloat));
            if (chance(25)) choose("maxval", limit(isFloat));
            if (chance(20)) choose("repeatmax", oneOf({"1", "2"}));
            e.text = "<number name=\"" + e.name + "\"" + attributeText(own, order('n')) + "/>";
            break;
        }
        case 's':
            if (chance(50)) choose("type", oneOf({"zero-terminated", "fixed-length"}));
            if (e.attributes["type"] == "fixed-length" && (chance(40) || !e.attributes.count("length")))
                choose("length", std::to_string(pick(1, 3)));
            e.text = "<string name=\"" + e.name + "\"" + attributeText(own, order('s')) + "/>";
            break;
        case 'y':
            if (chance(40)) choose("length", std::to_string(pick(1, 3)));
            if (chance(40)) choose("unused", oneOf({"yes", "no"}));
            if (chance(15)) choose("repeatmax", oneOf({"1", "2"}));
            e.text = "<binary name=\"" + e.name + "\"" + attributeText(own, order('y')) + "/>";
            break;
        default: {
            std::string inner;
            for (Element &element : e.inner) {
                if (!chance(50)) continue;
                element = override(element);
                inner += element.text;
            }
            if (chance(40)) {
                e.inner.push_back(newElement(e.name + "x", (int)e.inner.size(), false));
                inner += e.inner.back().text;
            }
            e.text = "<structure name=\"" + e.name + "\">" + inner + "</structure>";
            break;
        }
        }
        return e;
    }

    Structure derive(const std::string &name, const Structure &base)
    {
        Structure s{name, base.name, "", base.effective};
        std::vector<Element> listed;
        for (Element &inherited : s.effective) {
            if (!chance(50)) continue;
            inherited = override(inherited);
            listed.push_back(inherited);
        }
        for (int i = pick(0, 1); i > 0; i--) {
            listed.push_back(newElement(name, (int)s.effective.size(), true));
            s.effective.push_back(listed.back());
        }
        // A nested structure whose base is a top-level structure of its own.
        if (chance(30)) {
            Element nested;
            nested.kind = 'N';
            nested.name = name + "X" + std::to_string(s.effective.size());
            nested.inner.push_back(newElement(nested.name + "i", 0, false));
            nested.text = "<structure name=\"" + nested.name + "\" extends=\"B\">" + nested.inner.back().text +
                          "</structure>";
            listed.push_back(nested);
            s.effective.push_back(nested);
        }
        std::shuffle(listed.begin(), listed.end(), random_);
        s.own = text(listed);
        return s;
    }

    std::mt19937 &random_;
};

// ---------------------------------------------------------------- what a window shows

QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a panel field shows, with whether the user may change it.
QString Shown(QWidget *widget)
{
    QString shown;
    if (auto *list = qobject_cast<QComboBox *>(widget)) {
        shown = list->currentText();
    } else if (auto *line = qobject_cast<QLineEdit *>(widget)) {
        shown = line->text();
    } else if (auto *box = qobject_cast<QCheckBox *>(widget)) {
        shown = box->isChecked() ? "ticked" : "unticked";
    } else if (auto *table = qobject_cast<QTableWidget *>(widget)) {
        for (int row = 0; row < table->rowCount(); row++)
            for (int column = 0; column < table->columnCount(); column++)
                shown += (table->item(row, column) ? table->item(row, column)->text() : QString()) + "|";
    } else {
        return QString();
    }
    return QStringLiteral("= ") + shown + (widget->isEnabled() ? "" : " (disabled)");
}

struct Opened {
    std::unique_ptr<GrammarDocument> document{new GrammarDocument(nullptr, HGRAMMAR(nullptr))};

    bool open(const QString &path)
    {
        QKorvanithString text(path);
        if (!document->openFile(text.toHString()) || !document->loadDocument(text.toHString())) return false;
        document->setWindowFilePath(path);
        return true;
    }
    GrammarTreeModel *model() const { return document->treeModel(); }
    void select(const QModelIndex &index)
    {
        document->treeView()->selectionModel()->setCurrentIndex(
            index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    // Every row under parent, depth first.
    void rows(std::vector<QModelIndex> &out, const QModelIndex &parent = QModelIndex()) const
    {
        for (int row = 0; row < model()->rowCount(parent); row++) {
            const QModelIndex index = model()->index(row, 0, parent);
            out.push_back(index);
            rows(out, index);
        }
    }
    std::vector<QModelIndex> rows() const
    {
        std::vector<QModelIndex> all;
        rows(all);
        return all;
    }
    GrammarTreeItem *item(const QModelIndex &index) const { return model()->itemForIndex(index); }
    OptionsPanelWidgets *panel(PropertyPanels::Panel panel) const { return document->propertyPanels()->widgets(panel); }
    // The panels the row shows: the Structure panel, or the Repeat panel and the kind's.
    std::vector<PropertyPanels::Panel> panelsOf(const QModelIndex &index) const
    {
        auto *element = qobject_cast<ElementTreeItem *>(item(index));
        if (!element) return {PropertyPanels::Structure};
        switch (element->elementType()) {
        case ELEMENT_NUMBER: return {PropertyPanels::Repeat, PropertyPanels::Number};
        case ELEMENT_STRING: return {PropertyPanels::Repeat, PropertyPanels::String};
        case ELEMENT_BINARY: return {PropertyPanels::Repeat, PropertyPanels::Binary};
        case ELEMENT_STRUCTURE:
        case ELEMENT_STRUCTURE_REF: return {PropertyPanels::Repeat, PropertyPanels::StructRef};
        default: return {PropertyPanels::Repeat};
        }
    }
    // The row's path in the tree, its kind, whether it is inherited, and
    // every field of its panels, one a line.
    std::string describe(const QModelIndex &index)
    {
        QString path;
        for (QModelIndex at = index; at.isValid(); at = at.parent()) path.prepend("/" + at.data().toString());
        GrammarTreeItem *row = item(index);
        QString text = path + " [" + index.sibling(index.row(), 1).data().toString() + "]" +
                       (row && row->inherits() ? " inherited" : "") + "\n";
        select(index);
        for (PropertyPanels::Panel kind : panelsOf(index)) {
            OptionsPanelWidgets *widgets = panel(kind);
            for (const QString &name : PropertyPanels::bundleNames(kind)) {
                QWidget *widget = widgets ? widgets->widget(name) : nullptr;
                if (!widget || widget->isHidden()) continue;
                const QString shown = Shown(widget);
                if (!shown.isNull()) text += "  " + name + ": " + shown + "\n";
            }
        }
        return text.toStdString();
    }
    std::string describeAll()
    {
        std::string all;
        for (const QModelIndex &index : rows()) all += describe(index);
        return all;
    }
};

// The rows whose description differs, each as the window and the reopened
// window show it.
std::string DifferingRows(const std::string &window, const std::string &reopened)
{
    auto blocks = [](const std::string &text) {
        std::vector<std::string> rows;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = start;
            do end = text.find('\n', end) + 1;
            while (end != 0 && end < text.size() && text[end] == ' ');
            if (end == 0) end = text.size();
            rows.push_back(text.substr(start, end - start));
            start = end;
        }
        return rows;
    };
    const std::vector<std::string> shown = blocks(window), again = blocks(reopened);
    std::string differing;
    for (size_t i = 0; i < std::max(shown.size(), again.size()); i++) {
        const std::string a = i < shown.size() ? shown[i] : "(no row)\n";
        const std::string b = i < again.size() ? again[i] : "(no row)\n";
        if (a != b) differing += "-- window:\n" + a + "-- reopened:\n" + b;
    }
    return differing;
}

std::string MapText(HGRAMMAR grammar, const std::vector<uint8> &bytes)
{
    bool failed = false;
    const std::string text = MappingText(grammar, bytes, &failed);
    return (failed ? "failed\n" : "") + text;
}

// What reading the file with the program's schema logs; empty when it finds nothing.
std::string ReadingLogs(const QByteArray &xml)
{
    HGRAMMARMGR manager = nullptr;
    HGRAMMAR grammar = nullptr;
    LogRecorder recorder;
    EXPECT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager));
    EXPECT_EQ(RC_SUCCESS, GrammarCreate(&grammar, manager, 0, "Test"));
    HGIO gio = nullptr;
    EXPECT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
    EXPECT_EQ(RC_SUCCESS, GioAppendMemoryData(gio, xml.constData(), (size_t)xml.size()));
    EXPECT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_READ, nullptr));
    const RC rc = GrammarReadFromGio(grammar, nullptr, gio, recorder.log);
    EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
    EXPECT_EQ(RC_SUCCESS, GrammarManagerUnregisterGrammar(manager, nullptr, grammar));
    EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
    EXPECT_EQ(RC_SUCCESS, GrammarManagerDestroy(manager));
    std::string logged = rc == RC_SUCCESS ? "" : "read failed: " + std::to_string(rc) + "\n";
    for (const std::string &text : recorder.Texts()) logged += text + "\n";
    return logged;
}

// ---------------------------------------------------------------- random edits

class Editor
{
public:
    Editor(Opened &window, std::mt19937 &random, ScriptedAsker &asker)
        : window_(window), random_(random), asker_(asker)
    {
    }
    // What an edit did that it must not (a box for an unchanged name).
    std::string faults;

    // One random edit through the window's widgets; what it did, for the report.
    std::string edit()
    {
        const std::vector<QModelIndex> rows = window_.rows();
        // Not the start structure's references: they only make the mapping show all three.
        std::vector<QModelIndex> candidates;
        for (const QModelIndex &index : rows)
            if (index.parent().isValid() && index.parent().data().toString() != "File") candidates.push_back(index);
        if (candidates.empty()) return "nothing to edit";
        const QModelIndex index = candidates[pick(0, (int)candidates.size() - 1)];
        const std::string where = path(index);
        switch (pick(0, 15)) {
        case 0: return "rename " + where + " to " + rename(index);
        case 1: return append(index);
        case 2: return remove(index);
        case 10: return enclose(index);
        case 11: return insert(index);
        case 12: return renameUnchanged(index);
        case 13: return removeFromBase(rows);
        case 14: return extend(rows);
        default: return "at " + where + ": " + change(index);
        }
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    std::string oneOf(const std::vector<std::string> &items) { return items[pick(0, (int)items.size() - 1)]; }

    static std::string path(const QModelIndex &index)
    {
        QString text;
        for (QModelIndex at = index; at.isValid(); at = at.parent()) text.prepend("/" + at.data().toString());
        return text.toStdString();
    }

    // A name of a sibling (refused with a box), or a new one.
    std::string rename(const QModelIndex &index)
    {
        const QModelIndex parent = index.parent();
        std::string name = "r" + std::to_string(pick(0, 9));
        if (pick(0, 3) == 0 && window_.model()->rowCount(parent) > 1)
            name = window_.model()->index(pick(0, window_.model()->rowCount(parent) - 1), 0, parent)
                       .data()
                       .toString()
                       .toStdString();
        window_.model()->setData(index, QString::fromStdString(name), Qt::EditRole);
        return name;
    }

    std::string append(const QModelIndex &index)
    {
        // Into the structure that holds the row, after it, as the context menu does.
        const QModelIndex parent = index.parent();
        auto *structure = qobject_cast<StructureTreeItem *>(window_.item(parent));
        if (!structure) return "no append";
        const STRUCTURE_ELEMENT_TYPE kind = pick(0, 1) ? ELEMENT_NUMBER : ELEMENT_BINARY;
        const QModelIndex added = window_.model()->addElement(structure, index.row() + 1, kind, nullptr, nullptr);
        std::string text = "append a " + std::string(kind == ELEMENT_NUMBER ? "number" : "binary") + " after " +
                           path(index);
        if (added.isValid()) text += " named " + rename(added);
        return text;
    }

    // A rename committed with the name the row has: no box, no change.
    std::string renameUnchanged(const QModelIndex &index)
    {
        const size_t asked = asker_.asked.size();
        const QString name = index.data().toString();
        window_.model()->setData(index, name, Qt::EditRole);
        if (asker_.asked.size() != asked)
            faults += "renaming " + path(index) + " to its own name asked: " + asker_.asked.back().text.toStdString() + "\n";
        return "rename " + path(index) + " to its own name";
    }

    // An element of the base B, as its fixed values and masks are inherited.
    std::string removeFromBase(const std::vector<QModelIndex> &rows)
    {
        std::vector<QModelIndex> base;
        for (const QModelIndex &index : rows)
            if (index.parent().isValid() && index.parent().data().toString() == "B" && !index.parent().parent().isValid())
                base.push_back(index);
        if (base.empty()) return "no base element";
        return remove(base[pick(0, (int)base.size() - 1)]);
    }

    // An entry chosen as the user chooses it: the Structure panel's lists
    // write on the choice (activated), the element panels' on the change.
    static void choose(QComboBox *list, int entry)
    {
        list->setCurrentIndex(entry);
        Q_EMIT list->activated(entry);
    }

    // Another base for B, D or E, or none, chosen in the Structure panel's
    // list, which offers only the structures that close no cycle.
    std::string extend(const std::vector<QModelIndex> &rows)
    {
        std::vector<QModelIndex> structures;
        for (const QModelIndex &index : rows)
            if (!index.parent().isValid() && index.data().toString() != "File") structures.push_back(index);
        if (structures.empty()) return "no structure to extend";
        const QModelIndex index = structures[pick(0, (int)structures.size() - 1)];
        window_.select(index);
        OptionsPanelWidgets *widgets = window_.panel(PropertyPanels::Structure);
        auto *list = widgets ? qobject_cast<QComboBox *>(widgets->widget("comboBoxExtends")) : nullptr;
        if (!list || !list->isEnabled() || list->count() < 1) return "no base to choose for " + path(index);
        // The start structure among them: as a base it hands its references
        // to B, D and E down to them.
        const int entry = pick(0, list->count() - 1);
        // Named first: the window may show the start structure's panel after the choice.
        const std::string chosen = list->itemText(entry).toStdString();
        choose(list, entry);
        return "base of " + path(index) + " = " + chosen;
    }

    // The structure the row is in, in the engine, and the row's element.
    HSTRUCTURE holder(const QModelIndex &index, STRUCTURE_ELEMENT **element)
    {
        auto *structure = qobject_cast<StructureTreeItem *>(window_.item(index.parent()));
        GrammarTreeItem *row = window_.item(index);
        *element = row ? row->engineElement() : nullptr;
        return structure && *element ? structure->structure() : nullptr;
    }

    // Enclose in Structure as the file window runs it over a selection: a
    // run of elements from the row on moves into a new structure in their
    // place. The engine refuses what the window's box refuses.
    std::string enclose(const QModelIndex &index)
    {
        STRUCTURE_ELEMENT *first = nullptr;
        HSTRUCTURE structure = holder(index, &first);
        if (!structure) return "no enclose";
        int32 at = 0, count = 0;
        bool found = false;
        if (StructureQueryElementIndex(structure, first, &at, &found) != RC_SUCCESS || !found ||
            StructureQueryElementCount(structure, &count) != RC_SUCCESS)
            return "no enclose";
        const int32 taken = std::min(pick(1, 3), count - at);
        DYNAMIC_ARRAY elements;
        DynamicArrayInit(&elements, sizeof(STRUCTURE_ELEMENT *));
        DynamicArrayEnsure(&elements, (uint64)taken);
        for (int32 i = at; i < at + taken; i++)
            StructureQueryElementByIndex(structure, i, &static_cast<STRUCTURE_ELEMENT **>(elements.data)[elements.count++]);
        const RC rc = StructureEncloseElements(structure, at, &elements);
        DynamicArrayRelease(&elements);
        return "enclose " + std::to_string(taken) + " from " + path(index) + (rc == RC_SUCCESS ? "" : " (refused)");
    }

    // Insert from the file window's selection, as its new element panel
    // runs it: a number over the start of an unused element, or at the end
    // of the structure.
    std::string insert(const QModelIndex &index)
    {
        STRUCTURE_ELEMENT *anchor = nullptr;
        HSTRUCTURE structure = holder(index, &anchor);
        if (!structure) return "no insert";
        bool unused = false;
        int64 length = 0;
        StructureElementQueryUnused(anchor, &unused);
        StructureElementQueryLength(anchor, &length, nullptr, nullptr);
        if (!unused || length < 1 || pick(0, 3) == 0) anchor = nullptr;
        HSTRING name = nullptr;
        STRUCTURE_ELEMENT *element = nullptr;
        RC rc = StructureCreateUniqueElementName(structure, "New Element", true, &name);
        if (rc == RC_SUCCESS) rc = StructureElementCreate(&element, ELEMENT_NUMBER, name, true);
        if (rc == RC_SUCCESS) rc = StructureElementSetLength(element, 1, nullptr, LENGTH_UNIT_BYTES);
        const int64 offset = anchor ? pick(0, (int)std::min<int64>(length - 1, 2)) : 0;
        if (rc == RC_SUCCESS) rc = StructureInsertElementAtPosition(structure, anchor, element, offset);
        if (element) StructureElementDestroy(element);
        if (name) StringDestroy(name);
        return "insert a number " + std::string(anchor ? "into " : "at the end of the structure of ") + path(index) +
               (anchor ? " at " + std::to_string(offset) : "") + (rc == RC_SUCCESS ? "" : " (refused)");
    }

    std::string remove(const QModelIndex &index)
    {
        const std::string text = "delete " + path(index);
        window_.select(index);
        window_.document->slotClickedDeleteElement();
        return text;
    }

    // A derived box switched, or a field set, among those the row's panels enable.
    std::string change(const QModelIndex &index)
    {
        window_.select(index);
        std::vector<QWidget *> fields;
        for (PropertyPanels::Panel kind : window_.panelsOf(index)) {
            OptionsPanelWidgets *widgets = window_.panel(kind);
            if (kind == PropertyPanels::StructRef || !widgets)
                continue;
            for (const QString &name : PropertyPanels::bundleNames(kind)) {
                QWidget *widget = widgets->widget(name);
                if (widget && widget->isEnabled() && !widget->isHidden() && editable(name)) fields.push_back(widget);
            }
        }
        if (fields.empty()) return "nothing enabled";
        QWidget *field = fields[pick(0, (int)fields.size() - 1)];
        const std::string name = field->objectName().toStdString();
        if (auto *box = qobject_cast<QCheckBox *>(field)) {
            box->click();
            return name + (box->isChecked() ? " ticked" : " unticked");
        }
        if (auto *list = qobject_cast<QComboBox *>(field)) {
            if (list->isEditable()) {
                const std::string length = oneOf({"1", "2", "3", "4", "8", "0", "remaining", "actual"});
                list->setEditText(QString::fromStdString(length));
                // As typed and confirmed, for the lists that write when their text is finished.
                if (QLineEdit *typed = list->lineEdit()) {
                    typed->setModified(true);
                    Q_EMIT typed->editingFinished();
                }
                return name + " = " + length;
            }
            const int entry = pick(0, list->count() - 1);
            choose(list, entry);
            return name + " = " + list->itemText(entry).toStdString();
        }
        if (auto *line = qobject_cast<QLineEdit *>(field)) {
            const std::string text = name.find("Repeat") != std::string::npos ? oneOf({"1", "2"})
                                     : name.find("Length") != std::string::npos
                                         ? oneOf({"1", "2", "3", "0", "remaining", "actual"})
                                                                                 : oneOf({"0", "7", "-1", "200", "0.5"});
            // As typed and confirmed: the field writes when its editing finishes.
            line->setText(QString::fromStdString(text));
            line->setModified(true);
            Q_EMIT line->editingFinished();
            return name + " = " + text;
        }
        return name + " untouched";
    }

    // The settings the property covers; masks, fixed values, expressions and
    // the enabled flag are other matters.
    static bool editable(const QString &name)
    {
        static const QStringList names = {
            "lineEditRepeatMax", "checkBoxMaxDerived", "comboBoxNumberType", "checkBoxNumberTypeDerived",
            "comboBoxNumberLenSize", "checkBoxNumberLengthDerived", "comboBoxNumberSigned",
            "checkBoxNumberSignedDerived", "comboBoxNumberDisplay", "checkBoxNumberDisplayDerived",
            "lineEditNumberMinValue", "checkBoxNumberMinDerived", "lineEditNumberMaxValue", "checkBoxNumberMaxDerived",
            "comboBoxStringType", "checkBoxStringTypeDerived", "lineEditStringLength", "checkBoxStringLengthDerived",
            "comboBoxBinaryLength", "checkBoxBinaryLengthDerived", "checkBoxBinaryUnused",
            "checkBoxBinaryUnusedDerived"};
        // Structure settings: the Structure panel's lists and fields.
        static const QStringList structureNames = {
            "checkBoxElementOrderDerived", "comboBoxElementOrder", "comboBoxMin", "checkBoxRepeatMinDerived",
            "comboBoxMax", "checkBoxRepeatMaxDerived", "lineEditLength", "checkBoxLengthDerived",
            "comboBoxEndianness", "checkBoxEndiannessDerived", "comboBoxSigned", "checkBoxSignedDerived"};
        return names.contains(name) || structureNames.contains(name);
    }

    Opened &window_;
    std::mt19937 &random_;
    ScriptedAsker &asker_;
};

int FromEnvironment(const char *name, int fallback)
{
    const char *text = getenv(name);
    return text && atoi(text) > 0 ? atoi(text) : fallback;
}

// The first line on which two descriptions differ, as the window shows it.
std::string FirstDifference(const std::string &window, const std::string &reopened)
{
    size_t at = 0, row = 0;
    while (at < window.size() && at < reopened.size()) {
        const size_t end = window.find('\n', at);
        if (window.compare(at, end - at + 1, reopened, at, end - at + 1) != 0)
            return window.substr(row, window.find('\n', row) - row) + " |" + window.substr(at, end - at);
        if (window[at] != ' ') row = at;
        at = end + 1;
    }
    return "(rows differ)";
}

// One sequence: a random grammar, opened, edited and saved a few times. An
// empty result when every save held the promise, else what went wrong; the
// summary gets one line of it.
std::string RunSequence(int seed, const QString &path, ScriptedAsker &asker, std::string *summary)
{
    std::mt19937 random((uint32_t)seed);
    const std::string original = RandomDerivedGrammar(random).make();
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(original.data(), (qint64)original.size()) != (qint64)original.size())
        return "cannot write " + path.toStdString();
    file.close();
    std::vector<std::vector<uint8>> data(3, std::vector<uint8>(48));
    for (std::vector<uint8> &bytes : data)
        for (uint8 &byte : bytes) byte = (uint8)std::uniform_int_distribution<int>(0, 255)(random);

    Opened window;
    if (!window.open(path)) return "the generated grammar does not open:\n" + original;
    ModelChecker checker(window.model());
    Editor editor(window, random, asker);
    std::string log;
    for (int save = 0; save < 3; save++) {
        for (int edits = std::uniform_int_distribution<int>(1, 4)(random); edits > 0; edits--)
            log += "  " + editor.edit() + "\n";
        log += "  save\n";
        std::vector<std::string> shown;
        for (const std::vector<uint8> &bytes : data) shown.push_back(MapText(window.document->grammar(), bytes));
        const std::string panels = window.describeAll();
        window.document->slotMenuFileSave();
        const QByteArray saved = ReadAll(path);
        std::string problem = editor.faults;
        if (!editor.faults.empty() && summary->empty()) *summary = editor.faults.substr(0, editor.faults.find('\n'));
        if (window.document->isModified()) problem += "the save left the window modified\n";
        const std::string logged = ReadingLogs(saved);
        if (!logged.empty()) {
            problem += "reading the saved file logged:\n" + logged;
            *summary = "logged " + logged.substr(0, logged.find('\n'));
        }
        Opened again;
        if (!again.open(path)) {
            problem += "the saved file does not open\n";
        } else {
            for (size_t i = 0; i < data.size(); i++) {
                const std::string mapped = MapText(again.document->grammar(), data[i]);
                if (mapped != shown[i]) {
                    problem += "the saved file maps otherwise:\n---- window\n" + shown[i] + "---- saved file\n" + mapped;
                    if (summary->empty()) *summary = "maps otherwise after: " + log.substr(log.rfind("  ", log.size() - 8));
                }
            }
            const std::string reopened = again.describeAll();
            if (reopened != panels) {
                problem += "the reopened window shows otherwise:\n" + DifferingRows(panels, reopened);
                if (summary->empty()) *summary = "shows " + FirstDifference(panels, reopened);
            }
        }
        const std::string model = checker.report();
        if (!model.empty()) {
            problem += "model checker:\n" + model + "\n";
            if (summary->empty()) *summary = "model " + model.substr(0, 120);
        }
        if (!problem.empty())
            return "seed " + std::to_string(seed) + "\n---- grammar\n" + original + "---- edits\n" + log +
                   "---- saved\n" + saved.toStdString() + "---- " + problem;
    }
    return "";
}

// The suite's seeds come in blocks that run side by side.
constexpr int kSeedsPerBlock = 100;

class GrammarWindowRandomEdits : public testing::TestWithParam<int>
{
};

TEST_P(GrammarWindowRandomEdits, WhatTheWindowShowsIsWhatTheFileMapsAndAReopenShows)
{
    int first = GetParam(), count = kSeedsPerBlock;
    if (getenv("BYTELOUPE_RANDOM_EDITS")) {
        // The asked-for range, once.
        if (GetParam() != 1) GTEST_SKIP() << "the first block runs the seeds of BYTELOUPE_RANDOM_EDITS";
        count = FromEnvironment("BYTELOUPE_RANDOM_EDITS", kSeedsPerBlock);
        first = FromEnvironment("BYTELOUPE_RANDOM_EDITS_SEED", 1);
    }
    ScriptedAsker asker;  // refusals answer with boxes
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    int failed = 0;
    for (int seed = first; seed < first + count; seed++) {
        std::string summary;
        const std::string problem = RunSequence(seed, folder.filePath("random.grammar"), asker, &summary);
        if (problem.empty()) continue;
        // The first few in full; the count says how many more.
        if (++failed <= 3) ADD_FAILURE() << problem;
        if (getenv("BYTELOUPE_RANDOM_EDITS_FAILED")) fprintf(stderr, "FAILED SEED %d: %s\n", seed, summary.c_str());
    }
    EXPECT_EQ(0, failed) << "of " << count << " sequences from seed " << first;
}

INSTANTIATE_TEST_SUITE_P(Seeds, GrammarWindowRandomEdits, testing::Values(1, 101, 201),
                         [](const testing::TestParamInfo<int> &info) { return "From" + std::to_string(info.param); });

}  // namespace
