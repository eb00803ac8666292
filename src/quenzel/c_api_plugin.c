/* A host's plugin: a shared object whose constructor starts the library and creates a client, as
 * a plugin that sets itself up when it is loaded does. Loaded with dlopen by c_api_test and
 * c_api_loader (the constructor then runs while the dynamic loader holds its lock) and linked into
 * c_api_linked (it runs at start-up). NV_TEST_PLUGIN_PROPERTIES holds the client's properties;
 * without it the constructor does nothing. A client still held when the plugin is unloaded (or
 * the process ends) is given back by its destructor. */
#include <stdio.h>
#include <stdlib.h>

#include "nv_ingest.h"

static char* booted;      /* bootstrap's outcome: NULL, or its error */
static NvClient* client;  /* new_client's */
static int ran;

__attribute__((constructor)) static void set_up(void) {
  const char* properties = getenv("NV_TEST_PLUGIN_PROPERTIES");
  if (properties == NULL) return;
  ran = 1;
  booted = bootstrap("info", "127.0.0.1", "0", false, 50, "c", "17", false);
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
