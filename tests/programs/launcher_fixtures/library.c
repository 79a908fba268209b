/* The library needs_library.c links against, under a CUDA library's name. */
int needed_library_symbol(void) { return 0; }
