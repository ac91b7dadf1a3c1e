// The loadable module _korvanith: its entry point PyInit__korvanith comes
// from the engine library, pulled in by the link options.
