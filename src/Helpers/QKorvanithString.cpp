/*
 * Copies text between Qt strings and engine strings as UTF-16; toHString builds on toNewHString
 * and keeps the result in cache_, which the destructor releases.
 */
#include "QKorvanithString.h"

#include "rc.h"

static const char TRACE_MODULE[] = "src/Helpers/QKorvanithString";

QKorvanithString::QKorvanithString(const QString &text) : QString(text) {}

QKorvanithString::QKorvanithString(HSTRING string)
{
    if (!string) return;
    const uint16_t *text = nullptr;
    int length = 0;
    RC rc = StringQueryUTF16String(string, &text, &length);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    // The explicit length keeps zero characters inside the text, and fromUtf16 copies the units.
    if (text) QString::operator=(QString::fromUtf16(reinterpret_cast<const char16_t *>(text), length));
}

QKorvanithString::~QKorvanithString()
{
    if (cache_ && StringDestroy(cache_) != RC_SUCCESS) REPORT_DESTROY("cache", "StringDestroy");
}

HSTRING QKorvanithString::toNewHString() const
{
    const uint16_t *units = reinterpret_cast<const uint16_t *>(utf16());
    HSTRING string = nullptr;
    RC rc = StringCreateFromUTF16String(&string, nullptr, units, StringUTF16Length(units));
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return nullptr; }
    return string;
}

HSTRING QKorvanithString::toHString()
{
    // Invalidates the pointer from the previous call; if the new string fails, cache_ ends up
    // null.
    if (cache_ && StringDestroy(cache_) != RC_SUCCESS) REPORT_DESTROY("cache", "StringDestroy");
    cache_ = toNewHString();
    return cache_;
}
