/* A host that is not linked with libnv_ingest.so and loads it, or a plugin linked with it, with
 * dlopen and lets it go with dlclose, in one of four shapes a host's plugin system has; the
 * library's threads (the runtime's workers, bootstrap's probe) go on running afterwards. Each
 * shape checks that the library is still mapped after the last dlclose and stays up for 2 s
 * more, for a worker's next wake-up to run there; c_api_test.py runs them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "nv_ingest.h"
#include "c_check.h"

static void* load(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) fprintf(stderr, "dlopen: %s\n", dlerror());
  CHECK(handle != NULL);
  return handle;
}

static void* symbol(void* handle, const char* name) {
  void* found = dlsym(handle, name);
  if (found == NULL) fprintf(stderr, "dlsym %s: %s\n", name, dlerror());
  CHECK(found != NULL);
  return found;
}

/* Whether the file at `path` is mapped into the process, as /proc/self/maps names it. */
static bool mapped(const char* path) {
  char real[PATH_MAX];
  if (realpath(path, real) == NULL) return false;
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return false;
  char line[PATH_MAX + 128];
  bool found = false;
  while (!found && fgets(line, sizeof line, maps) != NULL) {
    const char* name = strchr(line, '/');
    found = name != NULL && strncmp(name, real, strlen(real)) == 0 && name[strlen(real)] == '\n';
  }
  fclose(maps);
  return found;
}

typedef char* Bootstrap(const char*, const char*, const char*, bool, int32_t, const char*,
                        const char*, bool);
typedef NvClient* NewClient(const char*, const char*, const char*, const char*, const char*,
                            const char*);
typedef void DestroyClient(NvClient*);
typedef void FreeString(char*);

/* The host loads the library itself, makes a client through dlsym, gives it back and closes
 * the library. */
static void library(const char* path, const char* properties) {
  void* lib = load(path);
  if (lib == NULL) return;
  Bootstrap* boot = (Bootstrap*)symbol(lib, "bootstrap");
  NewClient* make = (NewClient*)symbol(lib, "new_client");
  DestroyClient* destroy = (DestroyClient*)symbol(lib, "destroy_client");
  FreeString* release = (FreeString*)symbol(lib, "free_string");
  if (failures != 0) return;
  char* booted = boot("info", "127.0.0.1", "0", false, 50, "c", "17", false);
  CHECK(booted == NULL);
  release(booted);
  NvClient* client = make("loader", "db", "schema", "pipe", NULL, properties);
  CHECK(client != NULL);
  destroy(client);
  CHECK(dlclose(lib) == 0);
}

/* The plugin's constructor makes a client, which its destructor gives back during dlclose. */
static void plugin_keeps_its_client(const char* plugin) {
  void* loaded = load(plugin);
  if (loaded != NULL) CHECK(dlclose(loaded) == 0);
}

/* The plugin reports (and gives its client back), is closed, and then loaded once more. */
static void plugin_loaded_again(const char* plugin) {
  for (int round = 0; round < 2; ++round) {
    void* loaded = load(plugin);
    if (loaded == NULL) return;
    int (*report)(void) = (int (*)(void))symbol(loaded, "nv_test_plugin_report");
    CHECK(report != NULL && report() == 0);
    CHECK(dlclose(loaded) == 0);
  }
}

/* The plugin reports (and gives its client back) and is closed. */
static void plugin_closed(const char* plugin) {
  void* loaded = load(plugin);
  if (loaded == NULL) return;
  int (*report)(void) = (int (*)(void))symbol(loaded, "nv_test_plugin_report");
  CHECK(report != NULL && report() == 0);
  CHECK(dlclose(loaded) == 0);
}

/* argv: SHAPE LIBRARY (PROPERTIES | PLUGIN). The plugin shapes take the client's properties from
 * NV_TEST_PLUGIN_PROPERTIES, as the plugin reads them. */
int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const char* shape = argv[1];
  const char* lib = argv[2];
  if (strcmp(shape, "library") == 0) {
    library(lib, argv[3]);
  } else if (strcmp(shape, "plugin_keeps_its_client") == 0) {
    plugin_keeps_its_client(argv[3]);
  } else if (strcmp(shape, "plugin_loaded_again") == 0) {
    plugin_loaded_again(argv[3]);
  } else if (strcmp(shape, "plugin_closed") == 0) {
    plugin_closed(argv[3]);
  } else {
    return 2;
  }
  const bool still_mapped = mapped(lib);
  printf("after dlclose: %s %s\n", lib, still_mapped ? "still mapped" : "unmapped");
  fflush(stdout);
  CHECK(still_mapped);
  const struct timespec two_seconds = {2, 0};
  nanosleep(&two_seconds, NULL);
  printf("%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
