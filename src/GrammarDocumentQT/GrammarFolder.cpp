/*
 * Keeps the process's one engine grammar manager, created on first request or handed in, and looks
 * up the folder of installed grammars, which also makes it the held manager's grammar directory.
 */
#include "GrammarFolder.h"

#include <QStandardPaths>

#include "QKorvanithString.h"
#include "rc.h"
#include "trace.h"

static const char TRACE_MODULE[] = "src/GrammarDocumentQT/grammarfolder";

static HGRAMMARMGR manager_ = nullptr;

HGRAMMARMGR GrammarFolder::engineGrammarManager()
{
    if (!manager_) {
        RC rc = GrammarManagerCreate(&manager_);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            manager_ = nullptr;
            return nullptr;
        }
        // Called for its side effect: manager_ is already set, so the new manager gets its
        // directory here.
        grammarsFolder();
    }
    return manager_;
}

void GrammarFolder::setEngineGrammarManager(HGRAMMARMGR manager)
{
    // The new reference is taken before the old one is released, so passing the manager already
    // held keeps it alive, and a failure leaves the old one in use.
    HGRAMMARMGR held = nullptr;
    if (manager) {
        RC rc = GrammarManagerCreateReference(&held, manager);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
    }
    if (manager_ && GrammarManagerDestroy(manager_) != RC_SUCCESS)
        REPORT_DESTROY("grammar manager", "GrammarManagerDestroy");
    manager_ = held;
}

QDir GrammarFolder::grammarsFolder()
{
    QDir folder(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    if (!folder.mkpath(QStringLiteral("Grammars")))
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error creating the grammar folder in '%s'",
                   folder.absolutePath().toUtf8().constData());
    folder.setPath(folder.absoluteFilePath(QStringLiteral("Grammars")));
    if (manager_) {
        QKorvanithString path(folder.absolutePath());
        RC rc = GrammarManagerSetGrammarDirectory(manager_, path.toHString());
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    }
    return folder;
}
