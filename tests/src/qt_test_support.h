// Shared by the Qt test programs: a private home folder per process and the
// lines written to the default trace.
#ifndef TESTS_QT_TEST_SUPPORT_H
#define TESTS_QT_TEST_SUPPORT_H

#include <string>
#include <vector>

#include <QString>

// The home folder this process was given; its data, configuration, cache,
// state and runtime folders lie inside it.
QString TestHome();
// Every trace message so far, formatted.
const std::vector<std::string> &TraceLines();
void ClearTraceLines();
// How many trace lines contain the text.
int CountTraceLines(const char *text);

#endif
