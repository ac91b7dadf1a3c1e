/*
 * Holds one engine string factory for the object's lifetime; if creating it fails, factory_ stays
 * null and the queries give an empty result without calling the engine.
 */
#include "QStringFactory.h"

#include "rc.h"

static const char TRACE_MODULE[] = "src/Helpers/QStringFactory";

QStringFactory::QStringFactory()
{
    RC rc = StringFactoryCreate(&factory_, nullptr, 0);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        factory_ = nullptr;
    }
}

QStringFactory::~QStringFactory()
{
    if (factory_ && StringFactoryDestroy(factory_) != RC_SUCCESS) REPORT_DESTROY("factory", "StringFactoryDestroy");
}

void QStringFactory::queryPrintableBytes(const QString &encoding, bool table[256])
{
    for (int i = 0; i < 256; i++) table[i] = false;
    if (!factory_) { REPORT_RC(RC_INVALID_CONTEXT); return; }
    // The temporary UTF-8 bytes live only until this call returns.
    RC rc = StringFactoryQueryPrintableBytes(factory_, encoding.toUtf8().constData(), table);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // Clears again, as a failed call may have filled part of the table.
        for (int i = 0; i < 256; i++) table[i] = false;
    }
}

QStringList QStringFactory::encodingNames() const
{
    QStringList names;
    if (!factory_) return names;
    int count = 0;
    RC rc = StringFactoryQueryCodePageCount(factory_, &count);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return names; }
    for (int i = 0; i < count; i++) {
        const char *name = nullptr;
        rc = StringFactoryQueryCodePageByIndex(factory_, &name, i);
        // Names read so far are kept: a failure at index 3 returns the first three.
        if (rc != RC_SUCCESS) { REPORT_RC(rc); break; }
        names.append(QString::fromLatin1(name));
    }
    return names;
}
