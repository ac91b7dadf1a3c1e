// The documentation of the scripting classes: one XML file per class in the
// resource folder ":/classes/" (compound files with a "compounddef" holding
// the class name, its description and its member functions), made at build
// time from the binding's interface.
#ifndef SCRIPTEDITOR_CLASSDOCUMENTATION_H
#define SCRIPTEDITOR_CLASSDOCUMENTATION_H

#include <QList>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>

struct MemberDoc {
    QString name;
    QString argsString;                       // such as "(const char *name)"
    QList<QSharedPointer<QString>> params;    // "type name" each
    QString description;
};

struct ClassDoc {
    QString name;
    QString detailedDescription;
    QList<QSharedPointer<MemberDoc>> members;
};

Q_DECLARE_METATYPE(QSharedPointer<ClassDoc>)
Q_DECLARE_METATYPE(QSharedPointer<MemberDoc>)

class ClassDocumentation
{
public:
    // Reads every file of ":/classes/".
    ClassDocumentation();

    QList<QSharedPointer<ClassDoc>> classes() const { return classes_; }

    // One class file; an unreadable file gives an empty record.
    static QSharedPointer<ClassDoc> readClassFile(const QString &path);
    // The rich text shown for a class or a member.
    static QString classText(const ClassDoc &doc);
    static QString memberText(const MemberDoc &doc);

private:
    void load();

    QList<QSharedPointer<ClassDoc>> classes_;
};

#endif
