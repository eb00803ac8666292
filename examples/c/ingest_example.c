/* Starts the library and creates a client for one pipe through the plain C interface, then gives
 * the client back. The C interface creates and destroys clients; channels and appends are offered
 * by the Python and Java front ends.
 *
 * Build and run (what tools/example.sh c does), from the top of the source tree:
 *   cc -Iinclude examples/c/ingest_example.c -Lbuild/release/src -lnv_ingest \
 *      -Wl,-rpath,$PWD/build/release/src -o ingest_example
 *   ./ingest_example PROFILE_JSON
 * PROFILE_JSON is a JSON file of configuration keys (url, account, user, private_key_file, ...). */
#include <stdbool.h>
#include <stdio.h>

#include "nv_ingest.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PROFILE_JSON\n", argv[0]);
    return 2;
  }
  /* Once per process: log level, metrics endpoint (off), memory sampling every 50 ms, the host
   * language and its version, the container memory check. */
  char* error = bootstrap("warn", "127.0.0.1", "0", false, 50, "c", "C11", true);
  if (error != NULL) {
    fprintf(stderr, "%s\n", error);
    free_string(error);
    return 1;
  }
  NvClient* client =
      new_client("example_client", "EXAMPLE_DB", "PUBLIC", "EXAMPLE_PIPE", argv[1], NULL);
  if (client == NULL) {
    fprintf(stderr, "the client was not created (the library's log says why)\n");
    return 1;
  }
  printf("libnv_ingest %s: client created for EXAMPLE_DB.PUBLIC.EXAMPLE_PIPE\n",
         nv_ingest_version());
  destroy_client(client);
  return 0;
}
