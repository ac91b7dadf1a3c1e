// The process environment: user name, temporary folder, variables.
#ifndef OSTRAVEL_KORENV_H
#define OSTRAVEL_KORENV_H

#include <sys/types.h>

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

// A copy of the program that a script forks (os.fork and the like) runs the
// rest of its script and nothing of the program's own: whatever the engine
// calls back (change announcements, log destinations, the trace's callback,
// mapping progress and results, the periodic callback) belongs to the
// program, its windows, display connection and the locks of threads the copy
// does not have. EnvSetProgramProcess names the calling process the program,
// before scripts run; each fork of it from then on, and each fork of those,
// is such a copy. Every call back from the engine asks EnvInForkedCopy first
// and, in a copy, does nothing of the program's.
RC EnvSetProgramProcess(void);
bool EnvInForkedCopy(void);
// The program's process (0: none named), for what must tell it from a copy.
RC EnvQueryProgramProcess(pid_t *pid);

#endif
