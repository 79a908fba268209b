/* A shared object that cannot be loaded: the library it needs is absent at run time. */
extern int needed_library_symbol(void);

int broken_plugin(void) { return needed_library_symbol(); }
