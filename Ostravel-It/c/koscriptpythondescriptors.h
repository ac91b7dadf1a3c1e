// The descriptors a Python script makes as bare numbers (os.pipe, os.open,
// os.dup, ...): each run records those its own code makes, on any of its
// threads, until the script closes them or hands them to an object that
// owns them; a stopped run's are let go of at its release. Shared by the
// Python part of the koscript module (koscriptpython.cpp) and this one
// (koscriptpythondescriptors.cpp); nothing else includes this. Everything
// here is called under the interpreter lock.
#ifndef OSTRAVEL_KOSCRIPTPYTHONDESCRIPTORS_H
#define OSTRAVEL_KOSCRIPTPYTHONDESCRIPTORS_H

#include "koscriptint.h"

typedef struct _object PyObject;

// Puts the recording forms in place of the os functions that make, close
// and hand over descriptors, and of socket.socket's __init__ as they are
// now (RC_SET_PYTHON_VARIABLE).
RC PythonGuardDescriptors();
// A number handed to an object that closes it (the program's open, and
// so os.fdopen, and io.FileIO, with closefd): no longer a bare number.
void PythonDescriptorHandedOver(int descriptor);
// At the release of an engine: puts the null device in place of what its
// runs recorded and that still leads to the open file description made
// then, those made on the run's own thread if releaseRun, those made on
// threads its scripts started if releaseThreads; forgets the rest. The
// numbers stay taken until what is left of the script closes them.
// Nothing of the engine's record is left.
void PythonEndDescriptors(HSCRIPTENGINE engine, bool releaseRun, bool releaseThreads);
// At Python's end: drops the originals and every record.
void PythonDescriptorsClear();

// The engine's part this one reads (koscriptpython.cpp).

// The engine whose record a descriptor the calling thread makes now goes
// to: the engine of the script thread it is (byThread set), else the
// outermost engine whose run it is in; null outside every run, after the
// engine's release and in a forked copy.
HSCRIPTENGINE PythonDescriptorOwner(bool *byThread);

#endif
