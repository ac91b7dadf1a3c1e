// Requests of the welcome window to the application: a kind, and for kind
// WelcomeOpenFiles the addresses to open. They travel inside a
// QSharedPointer<GUIInfoDelegate>, which deletes them.
#ifndef APPLICATION_GUIINFODELEGATE_H
#define APPLICATION_GUIINFODELEGATE_H

#include <QList>
#include <QMetaType>
#include <QSharedPointer>
#include <QUrl>

class GUIInfoDelegate
{
public:
    enum Kind {
        WelcomeOpenOther = 0,  // open with the open-file dialog
        WelcomeNewFile = 1,    // new file document
        WelcomeNewGrammar = 2, // new grammar document
        WelcomeNewDiff = 3,    // new comparison document
        WelcomeQuit = 4,       // leave the welcome window
        WelcomeOpenFiles = 5,  // a DlgtOpenFileInfo with the addresses to open
    };

    explicit GUIInfoDelegate(int kind) : kind(kind) {}
    virtual ~GUIInfoDelegate() = default;

    int kind;
};

class DlgtOpenFileInfo : public GUIInfoDelegate
{
public:
    DlgtOpenFileInfo() : GUIInfoDelegate(WelcomeOpenFiles) {}

    QList<QUrl> urls;
};

Q_DECLARE_METATYPE(QSharedPointer<GUIInfoDelegate>)

#endif
