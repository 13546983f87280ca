// Test-session helper, preloaded into sway only (scripts/wayland-session).
//
// sway 1.7 will not run as root: after giving up privileges it checks that it cannot take
// them back, by calling setuid(0) and setgid(0) and refusing to start when either succeeds.
// A root test session never gave anything up, so both succeed. Here exactly those two calls
// fail as they would for an unprivileged process; every other id change goes through.
// The library removes itself from LD_PRELOAD at load, so the children sway starts (XWayland,
// the config's exec lines) run without it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

static void drop_from_preload(void) {
  const char* preload = getenv("LD_PRELOAD");
  if (preload == NULL) return;
  char kept[4096];
  size_t used = 0;
  kept[0] = '\0';
  char* copy = strdup(preload);
  if (copy == NULL) return;
  for (char *save = NULL, *item = strtok_r(copy, ": ", &save); item != NULL;
       item = strtok_r(NULL, ": ", &save)) {
    if (strstr(item, "refuse-root-regain") != NULL) continue;
    size_t n = strlen(item);
    if (used + n + 2 > sizeof kept) break;
    if (used > 0) kept[used++] = ':';
    memcpy(kept + used, item, n);
    used += n;
    kept[used] = '\0';
  }
  free(copy);
  if (used == 0) {
    unsetenv("LD_PRELOAD");
  } else {
    setenv("LD_PRELOAD", kept, 1);
  }
}

__attribute__((constructor)) static void on_load(void) {
  drop_from_preload();
}

int setuid(uid_t uid) {
  if (uid == 0) {
    errno = EPERM;
    return -1;
  }
  int (*real)(uid_t) = (int (*)(uid_t))dlsym(RTLD_NEXT, "setuid");
  return real(uid);
}

int setgid(gid_t gid) {
  if (gid == 0) {
    errno = EPERM;
    return -1;
  }
  int (*real)(gid_t) = (int (*)(gid_t))dlsym(RTLD_NEXT, "setgid");
  return real(gid);
}
