// Byteloupe: a hex editor and binary-format parser.
#include "byteloupeapplication.h"

// Only in the sanitizer builds: the embedded interpreter's and the headless
// platform's own records that outlive the program are not ours to report.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libpython3.11.so\n"
           "leak:libqoffscreen.so\n"
           "leak:QScreen::QScreen\n"
           "leak:QPlatformScreen::QPlatformScreen\n"
           "leak:QWindowSystemInterface::handleScreenAdded\n";
}

int main(int argc, char **argv)
{
    return ByteloupeApplication::run(argc, argv);
}
