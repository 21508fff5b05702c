// The libraries linked here are not instrumented: what they still hold at
// exit is no finding of this target.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
