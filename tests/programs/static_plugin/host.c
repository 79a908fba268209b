/* Loads the plugin named by the first argument after start, with dlopen, and has it add 5 to
   each element of an array on the device; a host that is itself a CUDA program uses the device
   first (host_uses_device). A second argument names a shared object that must fail to load,
   tried first. Prints "PASS" and exits 0 when all of it worked. */
#include <dlfcn.h>
#include <stdio.h>

__attribute__((weak)) int host_uses_device(void);

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: %s PLUGIN [UNLOADABLE]\n", argv[0]);
    return 2;
  }
  if (argc == 3 && dlopen(argv[2], RTLD_NOW) != NULL) {
    fprintf(stderr, "host: %s loaded\n", argv[2]);
    return 1;
  }
  if (host_uses_device && host_uses_device() != 0)
    return 1;
  void *plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == NULL) {
    fprintf(stderr, "host: %s\n", dlerror());
    return 1;
  }
  int (*add)(int) = (int (*)(int))dlsym(plugin, "plugin_add");
  if (add == NULL || add(5) != 0)
    return 1;
  /* The plugin stays loaded: its images are unregistered at exit. (ThreadSanitizer keeps the
     plugin's atexit handler past a dlclose, and would call it unloaded.) */
  puts("PASS");
  return 0;
}
