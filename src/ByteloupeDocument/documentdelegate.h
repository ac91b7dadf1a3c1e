// A request of a document window for something outside the window, handed to
// the application or the document controller inside a
// QSharedPointer<DocumentDelegate>. Receivers only read it, ignore kinds they
// do not handle and do not keep the sender beyond the call.
#ifndef BYTELOUPEDOCUMENT_DOCUMENTDELEGATE_H
#define BYTELOUPEDOCUMENT_DOCUMENTDELEGATE_H

#include <QMetaType>
#include <QSharedPointer>
#include <QVariant>

class ByteloupeDocument;

class DocumentDelegate
{
public:
    enum Kind {
        ShowWelcomeWindow = 1,  // forced; no sender
        ShowAboutPanel = 2,     // no sender
        ShowPreferences = 4,    // sender: the window
        GrammarChanged = 7,     // sender: the grammar document
        GrammarRenamed = 8,     // sender: the grammar document; data: the new name
    };

    DocumentDelegate() = default;
    DocumentDelegate(int kind, ByteloupeDocument *sender) : sender(sender), kind(kind) {}

    ByteloupeDocument *sender = nullptr;
    int kind = 0;
    QVariant data;  // invalid unless the kind needs one
};

Q_DECLARE_METATYPE(QSharedPointer<DocumentDelegate>)

#endif
