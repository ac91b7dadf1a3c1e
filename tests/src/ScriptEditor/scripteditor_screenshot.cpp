// Pictures of the script editor for scripts/scripteditor_screenshot.sh: a
// few global scripts made from the sample scripts, one of them open, and the
// documentation of a class member on the right.
//   scripteditor_screenshot OUTPUT_FOLDER
#include <QApplication>
#include <QDir>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>

#include "QKorvanithString.h"
#include "ScriptEditor.h"
#include "ScriptInfo.h"
#include "ScriptManager.h"
#include "ui_ScriptEditor.h"

namespace {

// Builds a script in memory, fills it from the template for its language and type, and writes it
// to the path ScriptManager derives from its name. The handle is destroyed at the end, so only the
// file is left for the editor to find.
void WriteSample(const char *name, SCRIPT_ENGINE_TYPE language, SCRIPT_TYPE type)
{
    HSCRIPT script = nullptr;
    ScriptCreate(&script);
    QKorvanithString text(QString::fromLatin1(name));
    ScriptSetName(script, text.toHString());
    ScriptSetLanguage(script, language);
    ScriptSetType(script, type);
    ScriptInfo::applyTemplate(script, language, type, nullptr);
    QKorvanithString path(ScriptManager::scriptPath(QString::fromLatin1(name)));
    ScriptWriteToFile(script, path.toHString());
    ScriptDestroy(script);
}

}  // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    // Qt derives its default settings and application data locations from these two names, so they
    // are set before any path is asked for.
    QCoreApplication::setOrganizationName(QStringLiteral("Korvanith"));
    QCoreApplication::setApplicationName(QStringLiteral("Byteloupe"));
    const QString output = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    // The samples are written before the editor is constructed. "Print results" must keep its
    // spelling, because the first timer looks it up by that text.
    WriteSample("Count zero bytes", SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_FILE);
    WriteSample("Print results", SCRIPT_ENGINE_LUA, SCRIPT_TYPE_PROCESS_RESULTS);
    WriteSample("Show selection", SCRIPT_ENGINE_LUA, SCRIPT_TYPE_SELECTION);
    WriteSample("Hello", SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_GENERIC);

    ScriptEditor editor;
    editor.resize(1100, 640);
    editor.show();
    QTreeWidget *scripts = editor.form()->treeWidgetScripts;
    QTreeWidget *classes = editor.form()->treeWidgetClasses;
    // The three timers start together and fire at 300, 800 and 1200 ms, which leaves the event
    // loop 500 and then 400 ms to repaint between steps. They capture locals by reference, which
    // works because main stays in exec() while they run.
    QTimer::singleShot(300, [&] {
        QList<QTreeWidgetItem *> found = scripts->findItems(QStringLiteral("Print results"),
                                                             Qt::MatchExactly | Qt::MatchRecursive);
        if (!found.isEmpty()) scripts->setCurrentItem(found.first());
        QList<QTreeWidgetItem *> grammar = classes->findItems(QStringLiteral("Result"), Qt::MatchExactly);
        if (!grammar.isEmpty()) {
            grammar.first()->setExpanded(true);
            // Picks the sixth member. With five children or fewer the class item itself is
            // selected.
            QTreeWidgetItem *member = grammar.first()->childCount() > 5 ? grammar.first()->child(5) : grammar.first();
            classes->setCurrentItem(member);
        }
    });
    QTimer::singleShot(800, [&] {
        // The first picture is taken before the class tree is changed for the second one.
        editor.grab().save(output + QStringLiteral("/scripteditor.png"));
        classes->collapseAll();
        QList<QTreeWidgetItem *> grammar = classes->findItems(QStringLiteral("Grammar"), Qt::MatchExactly);
        if (grammar.isEmpty()) return;
        grammar.first()->setExpanded(true);
        // Compares only the start of the text, so whatever follows the member name does not
        // matter. With several matches the last one stays current.
        for (int index = 0; index < grammar.first()->childCount(); index++)
            if (grammar.first()->child(index)->text(0).startsWith(QLatin1String("insertStructureAtIndex")))
                classes->setCurrentItem(grammar.first()->child(index));
        // Comes after the selection, since making an item current can scroll the tree by itself.
        classes->scrollToItem(grammar.first(), QAbstractItemView::PositionAtTop);
    });
    QTimer::singleShot(1200, [&] {
        // The documentation column alone: the classes above the text.
        const QRect column = classes->geometry().united(editor.form()->textEditClasses->geometry());
        editor.form()->centralwidget->grab(column.adjusted(-4, -4, 4, 4))
            .save(output + QStringLiteral("/classbrowser.png"));
        // Ends exec(); the editor window is still open and would otherwise keep the program
        // running.
        application.quit();
    });
    return application.exec();
}
