/* A host's plugin: a shared object whose constructor starts the library and creates a client, as
 * a plugin that sets itself up when it is loaded does. Loaded with dlopen by c_api_test and
 * c_api_loader (the constructor then runs while the dynamic loader holds its lock) and linked into
 * c_api_linked (it runs at start-up). NV_TEST_PLUGIN_PROPERTIES holds the client's properties;
 * without it the constructor does nothing. A client still held when the plugin is unloaded (or
 * the process ends) is given back by its destructor. With NV_TEST_PLUGIN_STACK set, the
 * constructor prints how much of its stack bootstrap used. NV_TEST_PLUGIN_HOLD="W,R" (two
 * descriptors) has the constructor write a byte to W and wait for one on R instead: a host's
 * thread then holds the loader's lock inside dlopen for as long as the host wants. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "nv_ingest.h"
#include "stack_use.h"

static char* booted;      /* bootstrap's outcome: NULL, or its error */
static NvClient* client;  /* new_client's */
static int ran;

static void boot_here(void* unused) {
  (void)unused;
  booted = bootstrap("info", "127.0.0.1", "0", false, 50, "c", "17", false);
}

static void hold_the_loader(const char* descriptors) {
  int held = -1;
  int release = -1;
  char byte = 0;
  if (sscanf(descriptors, "%d,%d", &held, &release) != 2) abort();
  if (write(held, &byte, 1) != 1 || read(release, &byte, 1) != 1) abort();
}

__attribute__((constructor)) static void set_up(void) {
  const char* hold = getenv("NV_TEST_PLUGIN_HOLD");
  if (hold != NULL) {
    hold_the_loader(hold);
    return;
  }
  const char* properties = getenv("NV_TEST_PLUGIN_PROPERTIES");
  if (properties == NULL) return;
  ran = 1;
  if (getenv("NV_TEST_PLUGIN_STACK") != NULL) {
    nv_test_touch_stack();
    printf("stack: bootstrap in a constructor: %zu\n", nv_test_stack_used_by(boot_here, NULL));
  } else {
    boot_here(NULL);
  }
  client = new_client("plugin", "db", "schema", "pipe", NULL, properties);
}

/* Prints what the constructor got, gives the client back; 0 when the constructor ran. */
int nv_test_plugin_report(void) {
  printf("plugin: bootstrap: %s; client: %s\n", booted != NULL ? booted : "ok",
         client != NULL ? "made" : "NULL");
  fflush(stdout);
  free_string(booted);
  booted = NULL;
  destroy_client(client);
  client = NULL;
  return ran ? 0 : 1;
}

/* A plugin that keeps its client until it is unloaded gives it back here, inside the host's
 * dlclose (the loader's lock held). */
__attribute__((destructor)) static void tear_down(void) {
  if (client == NULL) return;
  destroy_client(client);
  client = NULL;
  free_string(booted);
  booted = NULL;
  printf("plugin: client given back by its destructor\n");
  fflush(stdout);
}
