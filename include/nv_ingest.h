/* The plain C interface of the streaming ingestion library (libnv_ingest.so).
 *
 * Threads: every function may be called from any thread of the host. bootstrap() and
 * new_client() block the calling thread while the library works; never call them from a
 * callback of the library. Call them once the shared object that calls them has been loaded:
 * not from a constructor of a shared object that is being loaded with dlopen() (the loader holds
 * its lock until the constructors have returned, and a thread's start may wait for it).
 * bootstrap() works on the calling thread instead of a thread of its own whenever the dynamic
 * loader's lock is held for half a second, whoever holds it: this thread, in such a constructor,
 * or another thread inside dlopen() or dlclose(). When the library's threads have not started
 * within 5 seconds, bootstrap() fails and new_client() returns NULL, each saying so.
 *
 * Loading: once loaded, the library stays loaded until the process ends (it is linked with
 * -z nodelete): the threads bootstrap() starts run its code for the rest of the process, so a
 * dlclose() of the library, or of a plugin that links it, never unmaps it under them. A plugin
 * may give its clients back in its destructor, and may be loaded again after its dlclose(): it
 * then finds the library as it left it, started (bootstrap() fails as a second call does) and
 * making clients.
 *
 * Stack: bootstrap(), new_client() and destroy_client() do their work on a thread the library
 * starts for the call, on a stack it maps, wipes and unmaps; the calling thread only waits
 * (bootstrap() aside, while the loader's lock is held). Each function below says how much of the
 * calling thread's stack it needs below the caller's stack pointer (nothing else of it is
 * written): the most measured in a debug, an optimised (-O2) and an AddressSanitizer build at
 * the sanitizer's default options (where most of it is the sanitizer's own; with
 * detect_stack_use_after_return=0 the sanitizer keeps on the stack the frames it otherwise moves
 * to a heap of its own, up to twice as much), the process's first call included. A host linked
 * for lazy binding adds the dynamic linker's resolver, a few KiB, to its own first call of each
 * function (the library is bound when it is loaded). A fiber of 16 KiB carved out of a thread's
 * stack, or a thread of 24 KiB, can make, use and destroy clients.
 *
 * Cancellation: call every function of the library with the calling thread's cancellation type
 * deferred (PTHREAD_CANCEL_DEFERRED, the default): under asynchronous cancellation POSIX allows a
 * thread to call only pthread_cancel(), pthread_setcancelstate() and pthread_setcanceltype(),
 * and a thread cancelled asynchronously inside the library ends the process or leaves the
 * library's state broken. bootstrap(), new_client() and destroy_client() are not cancelled while
 * they run: a cancellation of the calling thread asked for meanwhile is acted on at its first
 * cancellation point after the call has returned.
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
 * "Bootstrap failed: ..." to be given back with free_string(). A second call fails. The work
 * runs on a thread of the library's; the runtime's threads block the signals the calling thread
 * blocks, and SIGPIPE. Fails when that thread cannot be started, and when the runtime's threads
 * have not started within 5 seconds ("Failed to initialize runtime: ... have not started ...").
 * Stack: up to 7 KiB of the caller's (4.2 KiB debug, 4.0 KiB -O2, 6.7 KiB AddressSanitizer, of
 * which up to 2.8 KiB is the dynamic linker binding the C library's thread functions in the
 * process's first call that runs on a thread of the library's).
 * The work runs on the calling thread instead when a thread of the library's has not taken the
 * dynamic loader's lock within half a second, whoever holds it: this thread, in a constructor of
 * a shared object being loaded with dlopen(), or another thread inside dlopen() or dlclose().
 * Up to 16 KiB there (12.2 KiB debug, 7.6 KiB -O2, 12.6 KiB AddressSanitizer; 13.1, 7.9 and
 * 14.6 KiB when OpenSSL's configuration loads a provider module, as in FIPS mode), and the half
 * second. */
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
 * only waits, and is not cancelled meanwhile. NULL too when that thread cannot be started, and
 * when the runtime's threads have not started within 5 seconds. Stack: up to 7 KiB of the
 * caller's (4.3 KiB debug, 3.9 KiB -O2, 6.5 KiB AddressSanitizer, of which up to 2.8 KiB is the
 * dynamic linker's, as for bootstrap(), when this is the process's first call that runs on a
 * thread of the library's: after a bootstrap() that worked on the calling thread). */
NvClient* new_client(const char* client_name, const char* db_name, const char* schema_name,
                     const char* pipe_name, const char* profile_json, const char* properties);

/* Prints the bytes as text ("Converted string: ...", or "<invalid utf-8>") and as lower-case
 * hexadecimal on standard output. A NULL client, or a NULL `bytes` with a non-zero `len`, is
 * refused and prints nothing. Stack: up to 6 KiB of the caller's (0.9 KiB debug, 0.7 KiB -O2,
 * 5.3 KiB AddressSanitizer), the process's first write to standard output included. */
void insert_bytes(NvClient* client, const uint8_t* bytes, size_t len);

/* Gives back the client's reference. When it is the last one the client's background work stops
 * and its memory is freed, its connections closed; nothing is flushed (the C interface has no
 * close). NULL does nothing. The work runs on a thread the library starts for the call, on a
 * stack of its own; the calling thread only waits, and is not cancelled meanwhile. Stack: up to
 * 7 KiB of the caller's (1.5 KiB debug, 1.1 KiB -O2, 6.3 KiB AddressSanitizer). When that
 * thread cannot be started (the process at its thread limit), a warning is logged and the work
 * runs on the calling thread: up to 16 KiB there (11 KiB debug, 7.8 KiB -O2, 15.5 KiB
 * AddressSanitizer). */
void destroy_client(NvClient* client);

/* Frees a string returned by the library. NULL does nothing. Stack: up to 3 KiB of the caller's
 * (0.2 KiB debug, 0.2 KiB -O2, 2.5 KiB AddressSanitizer). */
void free_string(char* s);

/* The library's version, "MAJOR.MINOR.PATCH" (a static string: do not free it). Stack: under
 * 0.1 KiB of the caller's. */
const char* nv_ingest_version(void);

/* The test log's entries joined by line breaks (a new string for free_string()). Stack: up to
 * 4 KiB of the caller's (0.5 KiB debug, 0.4 KiB -O2, 3.3 KiB AddressSanitizer). */
char* get_test_log(void);
/* Empties the test log. Stack: up to 1 KiB of the caller's (0.3 KiB debug, 0.1 KiB -O2, 0.5 KiB
 * AddressSanitizer). */
void clear_test_log(void);

#ifdef __cplusplus
}
#endif

#endif /* NV_INGEST_H */
