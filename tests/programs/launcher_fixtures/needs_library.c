/* A program that needs one shared library and does nothing else: the library the build links
   it against stands for a CUDA runtime or driver that run-on-cpu must recognise. */
extern int needed_library_symbol(void);

int main(void) { return needed_library_symbol(); }
