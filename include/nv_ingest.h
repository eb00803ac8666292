/* The plain C interface of the streaming ingestion library (libnv_ingest.so).
 *
 * Threads: every function may be called from any thread of the host. bootstrap() and
 * new_client() block the calling thread while the library works; never call them from a
 * callback of the library.
 *
 * Ownership:
 * - Text parameters are NUL-terminated UTF-8 strings owned by the caller; the library copies what
 *   it keeps. A NULL where a text is required is treated as the empty text.
 * - Size limits, checked before anything is copied: a name, a path or a bootstrap setting holds at
 *   most 64 KiB (65536 bytes), the properties text and the profile file at most 1 MiB (1048576
 *   bytes). A longer one fails the call.
 * - Strings returned by bootstrap() and get_test_log() belong to the caller, who gives each one
 *   back exactly once with free_string().
 * - A client handle returned by new_client() holds one reference to the client until it is given
 *   back with destroy_client(); it must not be used afterwards. A handle that is not live (never
 *   returned, or already destroyed) is refused without being dereferenced.
 */
#ifndef NV_INGEST_H
#define NV_INGEST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An opaque client. */
typedef struct NvClient NvClient;

/* Starts the library once per process: FIPS check, worker runtime, logger at `log_level`
 * ("error", "warn", "info", "debug" or "trace"; anything else selects warn), process memory
 * sampler, the SDK record and the metrics recorders (a Prometheus endpoint on
 * metrics_ip:metrics_port when enable_metrics is true). Returns NULL on success, else a string
 * "Bootstrap failed: ..." to be given back with free_string(). A second call fails. */
char* bootstrap(const char* log_level, const char* metrics_ip, const char* metrics_port,
                bool enable_metrics, int32_t process_info_refresh_duration_ms,
                const char* language, const char* language_version, bool check_kubectl_memory);

/* Creates a client for one pipe. `profile_json` is the path of a JSON profile file (NULL or ""
 * for none); `properties` is a JSON object of string members (configuration keys and values;
 * NULL for none) that override the profile key by key. Returns the client, or NULL on any
 * failure; the C host gets no error value, so the failure is logged at error level with the
 * error's text, which names the argument, the configuration key or the file at fault (the logger
 * writes to standard error once bootstrap() has run). The work runs on a thread the library
 * starts for the call, on a stack of its own: the calling thread (a fiber on a small stack too)
 * only waits, and is not cancelled meanwhile. NULL too when that thread cannot be started. */
NvClient* new_client(const char* client_name, const char* db_name, const char* schema_name,
                     const char* pipe_name, const char* profile_json, const char* properties);

/* Prints the bytes as text ("Converted string: ...", or "<invalid utf-8>") and as lower-case
 * hexadecimal on standard output. A NULL client, or a NULL `bytes` with a non-zero `len`, is
 * refused and prints nothing. */
void insert_bytes(NvClient* client, const uint8_t* bytes, size_t len);

/* Gives back the client's reference. When it is the last one the client's background work stops
 * and its memory is freed; nothing is flushed (the C interface has no close). NULL does
 * nothing. */
void destroy_client(NvClient* client);

/* Frees a string returned by the library. NULL does nothing. */
void free_string(char* s);

/* The library's version, "MAJOR.MINOR.PATCH" (a static string: do not free it). */
const char* nv_ingest_version(void);

/* The test log's entries joined by line breaks (a new string for free_string()). */
char* get_test_log(void);
/* Empties the test log. */
void clear_test_log(void);

#ifdef __cplusplus
}
#endif

#endif /* NV_INGEST_H */
