// The sanitizer settings every fuzz target starts with (built into each
// program: the runtime looks the function up in the program itself).
//
// AddressSanitizer records the stack of every allocation and release, for the
// report of a fault on freed or overflowed memory; thirty frames of it cost a
// target about a fifth of its inputs. Five still name the code that allocated;
// ASAN_OPTIONS=malloc_context_size=30 gives the whole stack when an input is
// run again.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "malloc_context_size=5"; }
