// Lets the test assertions print Qt strings as text.
#ifndef TESTS_SCRIPTEDITOR_QSTRING_PRINTER_H
#define TESTS_SCRIPTEDITOR_QSTRING_PRINTER_H

#include <ostream>

#include <QString>

inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

#endif
