// The functions registered to run at the interpreter's end, as the
// interpreter keeps them (koscriptpythonexit.c): one list for the whole
// interpreter, whichever atexit module object registered them, which the
// atexit module lets a caller add to, clear and count but not read. Read by
// the process part of the koscript module (koscriptprocess.cpp); nothing
// else includes this. Called under the interpreter lock.
#ifndef OSTRAVEL_KOSCRIPTPYTHONEXIT_H
#define OSTRAVEL_KOSCRIPTPYTHONEXIT_H

typedef struct _object PyObject;

#ifdef __cplusplus
extern "C" {
#endif

// A new list of the functions registered, in the order they run, each a
// (function, arguments, keywords) tuple as atexit.register was given them,
// keywords None where none were; null with the error set.
PyObject *PythonExitFunctions(void);

#ifdef __cplusplus
}
#endif

#endif
