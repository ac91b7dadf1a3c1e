/*
 * Loads class descriptions from XML files in the application's resources and formats them as small
 * HTML texts. The constructor reads each file once into a ClassDoc with its MemberDocs;
 * classText() and memberText() then work from those objects alone. A file that cannot be read
 * still yields an entry, with empty fields.
 */
#include "ClassDocumentation.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>

namespace {

// The text of the first descendant element of that name, or empty.
QString FirstText(const QDomElement &parent, const QString &name)
{
    // With no match, item(0) is a null node, and its text is simply empty.
    return parent.elementsByTagName(name).item(0).toElement().text();
}

// The para's own text: nested paras and the author, date and return notes
// (simplesect) are dropped.
QString ParaText(QDomElement para)
{
    // QDomElement is a handle to shared nodes, so removing children here changes the caller's tree
    // even though para is passed by value. Callers pass a deep clone for that reason.
    for (const char *nested : {"para", "simplesect"}) {
        const QDomNodeList found = para.elementsByTagName(QLatin1String(nested));
        QList<QDomNode> nodes;
        // The nodes are copied out first, because the node list follows the tree and would shift
        // while nodes are being removed.
        for (int index = 0; index < found.size(); index++) nodes << found.item(index);
        for (QDomNode node : nodes) node.parentNode().removeChild(node);
    }
    return para.text().trimmed();
}

}  // namespace

ClassDocumentation::ClassDocumentation()
{
    // Registers the resources in case they are linked from a static library; it has to run before
    // load() lists them.
    Q_INIT_RESOURCE(ClassDocumentation);
    load();
}

void ClassDocumentation::load()
{
    QDir folder(QStringLiteral(":/classes/"));
    // Unsorted, so no caller may rely on the order of classes_.
    for (const QString &name : folder.entryList(QDir::Files, QDir::NoSort))
        classes_ << readClassFile(folder.filePath(name));
}

QSharedPointer<ClassDoc> ClassDocumentation::readClassFile(const QString &path)
{
    QSharedPointer<ClassDoc> doc(new ClassDoc);
    QFile file(path);
    QDomDocument document;
    // If opening or parsing fails, the document stays without a usable root, and the null check
    // below returns the empty doc.
    if (file.open(QIODevice::ReadOnly)) document.setContent(&file);
    const QDomElement compound = document.documentElement().firstChildElement(QStringLiteral("compounddef"));
    if (compound.isNull()) return doc;
    doc->name = FirstText(compound, QStringLiteral("compoundname"));

    // The class's own description comes after those of its members.
    const QDomNodeList descriptions = compound.elementsByTagName(QStringLiteral("detaileddescription"));
    if (!descriptions.isEmpty()) {
        const QDomElement para =
            descriptions.item(descriptions.size() - 1).toElement().firstChildElement(QStringLiteral("para"));
        if (!para.isNull()) doc->detailedDescription = ParaText(para.cloneNode(true).toElement());
    }

    // Members come from the first sectiondef only; without one the list is empty.
    const QDomElement section = compound.firstChildElement(QStringLiteral("sectiondef"));
    const QDomNodeList members = section.elementsByTagName(QStringLiteral("memberdef"));
    for (int index = 0; index < members.size(); index++) {
        const QDomElement member = members.item(index).toElement();
        QSharedPointer<MemberDoc> memberDoc(new MemberDoc);
        memberDoc->name = FirstText(member, QStringLiteral("name"));
        memberDoc->argsString = FirstText(member, QStringLiteral("argsstring"));
        const QDomNodeList params = member.elementsByTagName(QStringLiteral("param"));
        for (int p = 0; p < params.size(); p++) {
            const QDomElement param = params.item(p).toElement();
            // The space is always added, even when the type or name is missing, and memberText()
            // splits at it.
            memberDoc->params << QSharedPointer<QString>(new QString(
                FirstText(param, QStringLiteral("type")) + QLatin1Char(' ') +
                FirstText(param, QStringLiteral("declname"))));
        }
        // Looks at direct children only, so the text is the member's own first paragraph.
        const QDomElement para =
            member.firstChildElement(QStringLiteral("detaileddescription")).firstChildElement(QStringLiteral("para"));
        if (!para.isNull()) memberDoc->description = ParaText(para.cloneNode(true).toElement());
        doc->members << memberDoc;
    }
    return doc;
}

QString ClassDocumentation::classText(const ClassDoc &doc)
{
    // Names and descriptions are plain text and are escaped, so that a type such as a template
    // with angle brackets is not taken for markup.
    return QStringLiteral("<h3>") + doc.name.toHtmlEscaped() + QStringLiteral("</h3>") +
           doc.detailedDescription.toHtmlEscaped();
}

QString ClassDocumentation::memberText(const MemberDoc &doc)
{
    QString text = QStringLiteral("<h3>") + doc.name.toHtmlEscaped() + QStringLiteral("</h3>");
    if (!doc.params.isEmpty()) {
        text += QStringLiteral("<h4>Parameters:</h4>");
        for (const QSharedPointer<QString> &param : doc.params) {
            // Splits int index into int, set in italics, and the rest with its leading space, so
            // no separator is added. Without a space the index would be -1, and both parts would
            // hold the whole text.
            const int space = param->indexOf(QLatin1Char(' '));
            const QString type = param->left(space), rest = param->mid(space);
            text += QStringLiteral("<i>") + type.toHtmlEscaped() + QStringLiteral("</i>") + rest.toHtmlEscaped() +
                    QStringLiteral("<br>");
        }
    }
    if (!doc.description.isEmpty()) text += QStringLiteral("<p>") + doc.description.toHtmlEscaped() + QStringLiteral("</p>");
    return text;
}
