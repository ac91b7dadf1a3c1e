// A Qt-side holder of one engine string factory: encoding names and the
// printable bytes of an encoding.
#ifndef HELPERS_QSTRINGFACTORY_H
#define HELPERS_QSTRINGFACTORY_H

#include <QString>
#include <QStringList>

#include "strutil.h"

class QStringFactory
{
public:
    QStringFactory();
    ~QStringFactory();
    QStringFactory(const QStringFactory &) = delete;
    QStringFactory &operator=(const QStringFactory &) = delete;

    // Null when creating the factory failed (traced).
    HSTRINGFACTORY factory() const { return factory_; }
    // table[i]: byte value i alone decodes to a printable character. On
    // failure (traced) the table is all false.
    void queryPrintableBytes(const QString &encoding, bool table[256]);
    // Every encoding name in the factory's order.
    QStringList encodingNames() const;

private:
    HSTRINGFACTORY factory_ = nullptr;
};

#endif
