// Python.h comes first: it must precede the standard headers.
#include <Python.h>

#include "ComponentVersions.h"

#include <lua.hpp>
#include <libxml/globals.h>
#include <openssl/crypto.h>
#include <unicode/uversion.h>
#include <zlib.h>
#ifdef BYTELOUPE_HAVE_BZIP2
#include <bzlib.h>
#endif

#include <QtGlobal>

// Graphviz's version header defines the autoconf PACKAGE_* names; read the
// one that matters and drop them again.
#include <graphviz/graphviz_version.h>
static const char graphvizVersion[] = PACKAGE_VERSION;
#undef PACKAGE_BUGREPORT
#undef PACKAGE_NAME
#undef PACKAGE_STRING
#undef PACKAGE_TARNAME
#undef PACKAGE_URL
#undef PACKAGE_VERSION

namespace {

// The first word of a version banner ("3.11.2 (main, ...)" gives "3.11.2").
QString FirstWord(const char *text)
{
    return QString::fromUtf8(text).section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
}

// libxml2 gives its version as a number, 20914 for 2.9.14.
QString XmlVersion()
{
    const int number = QString::fromLatin1(xmlParserVersion).toInt();
    return QStringLiteral("%1.%2.%3").arg(number / 10000).arg(number / 100 % 100).arg(number % 100);
}

QString IcuVersion()
{
    UVersionInfo info;
    char text[U_MAX_VERSION_STRING_LENGTH];
    u_getVersion(info);
    u_versionToString(info, text);
    return QString::fromLatin1(text);
}

QString OpenSslVersion()
{
    // "OpenSSL 3.0.11 19 Sep 2023"
    return QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION)).section(QLatin1Char(' '), 1, 1);
}

}  // namespace

QList<ComponentVersion> LinkedComponentVersions()
{
    QList<ComponentVersion> components = {
        {QStringLiteral("Qt"), QString::fromLatin1(qVersion())},
        {QStringLiteral("Python"), FirstWord(Py_GetVersion())},
        {QStringLiteral("Lua"), QString::fromLatin1(LUA_RELEASE).section(QLatin1Char(' '), 1, 1)},
        {QStringLiteral("libxml2"), XmlVersion()},
        {QStringLiteral("ICU"), IcuVersion()},
        {QStringLiteral("OpenSSL"), OpenSslVersion()},
        {QStringLiteral("zlib"), QString::fromLatin1(zlibVersion())},
        {QStringLiteral("Graphviz"), QString::fromLatin1(graphvizVersion)},
    };
#ifdef BYTELOUPE_HAVE_BZIP2
    components.append({QStringLiteral("bzip2"), FirstWord(BZ2_bzlibVersion()).section(QLatin1Char(','), 0, 0)});
#endif
    return components;
}
