/* A host program in C: loads velarix with dlopen and runs the calls in a host's order. Exits 0
 * when every answer is the expected one; prints the first that is not. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* Returns 1 from the enclosing function at the first failed condition, so it fits only where an
   int may be returned. The do-while makes it one statement that takes a semicolon. */
#define CHECK(cond)                                                       \
  do {                                                                    \
    if (!(cond)) {                                                        \
      fprintf(stderr, "c host: failed: %s (line %d)\n", #cond, __LINE__); \
      return 1;                                                           \
    }                                                                     \
  } while (0)

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: velarix_c_host LIBRARY\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "c host: %s\n", dlerror());
    return 1;
  }
  /* ISO C defines no conversion from the void* of dlsym to a function pointer; storing it through
     a void** is the POSIX form. */
  int (*init)(void);
  int (*add)(int*);
  int (*rem)(int);
  int (*count)(void);
  int (*status)(void);
  int (*update)(void);
  int (*version)(char*, int);
  void (*cleanup)(void);
  *(void**)&init = dlsym(lib, "InitializeVirtualDisplayManager");
  *(void**)&add = dlsym(lib, "AddVirtualDisplay");
  *(void**)&rem = dlsym(lib, "RemoveVirtualDisplay");
  *(void**)&count = dlsym(lib, "GetDisplayCount");
  *(void**)&status = dlsym(lib, "QueryDriverStatus");
  *(void**)&update = dlsym(lib, "UpdateVirtualDisplay");
  *(void**)&version = dlsym(lib, "GetDriverVersion");
  *(void**)&cleanup = dlsym(lib, "CleanupVirtualDisplayManager");
  CHECK(init && add && rem && count && status && update && version && cleanup);

  /* Before initialisation the count is -1 and the status 8; both calls still answer. */
  CHECK(count() == -1);
  CHECK(status() == 8);
  CHECK(init() == 0);
  CHECK(status() == 0);
  int first = -1, second = -1;
  CHECK(add(&first) == 0 && first == 0);
  CHECK(add(&second) == 0 && second == 1);
  CHECK(count() == 2);
  /* Four bytes hold three characters and the terminator. The x fill leaves no zero behind, so
     strcmp can match only if the library writes the terminator itself. */
  char text[4];
  memset(text, 'x', sizeof text);
  CHECK(version(text, 4) == 0);
  CHECK(strcmp(text, "10.") == 0);
  CHECK(update() == 0);
  CHECK(rem(first) == 0);
  CHECK(count() == 1);
  cleanup();
  CHECK(count() == -1);
  /* After clean-up an add is refused with -2. */
  CHECK(add(&first) == -2);
  dlclose(lib);
  printf("c host: ok\n");
  return 0;
}
