// A Qt string that converts to and from engine strings.
#ifndef HELPERS_QKORVANITHSTRING_H
#define HELPERS_QKORVANITHSTRING_H

#include <QString>

#include "strutil.h"

class QKorvanithString : public QString
{
public:
    QKorvanithString(const QString &text);
    // The string's UTF-16 text; null gives the empty text. Not retained.
    QKorvanithString(HSTRING string);
    ~QKorvanithString();
    QKorvanithString(const QKorvanithString &other) : QString(other) {}
    QKorvanithString &operator=(const QKorvanithString &other)
    {
        QString::operator=(other);
        return *this;
    }

    // A new engine string (default factory) ending at the first zero
    // character; the caller releases it. Null on failure (traced).
    HSTRING toNewHString() const;
    // As toNewHString, but owned by this object: valid until the next call
    // or the object's end. The caller must not release it.
    HSTRING toHString();

private:
    HSTRING cache_ = nullptr;
};

#endif
