// The process environment: user name, temporary folder, variables.
#ifndef OSTRAVEL_KORENV_H
#define OSTRAVEL_KORENV_H

#include "rc.h"
#include "strutil.h"

// USER as a new string; RC_INVALID_CONTEXT when it is not set.
RC EnvQueryUserName(HSTRING *name);
// TMPDIR as a new string, "/tmp" when it is not set or empty.
RC EnvQueryTempDirectory(HSTRING *folder);
// Not available on this platform: RC_NOT_IMPLEMENTED.
RC EnvQueryModulePath(HSTRING *path);
RC EnvQueryModuleDirectory(HSTRING *folder);
// Sets name to the value's ISO-8859-1 text for the rest of the process.
RC EnvSetVariable(const char *name, HSTRING value);
// Makes a write into a pipe or socket whose reader has gone fail with EPIPE
// instead of ending the process with SIGPIPE. The disposition is the
// process's: call it once at the start of main, before any thread starts.
RC EnvIgnoreBrokenPipes(void);

#endif
