/* Drives the public C header from a C program. One scenario per run (bootstrap is once per
 * process); c_api_test.py starts the service emulator and checks each scenario's output. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "nv_ingest.h"
#include "c_check.h"
#include "stack_use.h"

static char* boot_with(const char* level, const char* ip, bool metrics, int32_t refresh_ms) {
  return bootstrap(level, ip, "0", metrics, refresh_ms, "c", "17", false);
}

static char* boot(const char* level, const char* ip, bool metrics) {
  return boot_with(level, ip, metrics, 50);
}

/* A text of `length` copies of `c` (to free()). */
static char* repeated(char c, size_t length) {
  char* s = malloc(length + 1);
  if (s == NULL) abort();
  memset(s, c, length);
  s[length] = '\0';
  return s;
}

static int starts_with(const char* s, const char* prefix) {
  return s != NULL && strncmp(s, prefix, strlen(prefix)) == 0;
}

static unsigned long long signal_bit(int sig) { return 1ull << (sig - 1); }

/* The runtime's workers (the threads named "nv"), and how many of them block exactly `mask`, as
 * /proc shows their SigBlk. bootstrap returns once they have started. */
static void count_workers(unsigned long long mask, int* workers, int* masked) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) abort();
  struct dirent* task;
  while ((task = readdir(tasks)) != NULL) {
    if (task->d_name[0] == '.') continue;
    char path[64];
    char line[256];
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", task->d_name);
    FILE* comm = fopen(path, "r");
    if (comm == NULL) continue;
    const bool worker = fgets(line, sizeof line, comm) != NULL && strcmp(line, "nv\n") == 0;
    fclose(comm);
    if (!worker) continue;
    ++*workers;
    snprintf(path, sizeof path, "/proc/self/task/%s/status", task->d_name);
    FILE* status = fopen(path, "r");
    if (status == NULL) continue;
    while (fgets(line, sizeof line, status) != NULL) {
      if (strncmp(line, "SigBlk:", 7) == 0 && strtoull(line + 7, NULL, 16) == mask) ++*masked;
    }
    fclose(status);
  }
  closedir(tasks);
}

static void bootstrap_twice(void) {
  char* log = get_test_log();
  CHECK(log != NULL && log[0] == '\0');
  free_string(log);
  free_string(NULL);
  destroy_client(NULL);

  /* The runtime's workers take the mask of the thread that called bootstrap, and block SIGPIPE
   * besides, though bootstrap does its work on a thread of the library's that blocks every
   * signal. */
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  CHECK(pthread_sigmask(SIG_BLOCK, &usr2, NULL) == 0);
  char* first = boot("info", "127.0.0.1", false);
  CHECK(first == NULL);
  int workers = 0;
  int masked = 0;
  count_workers(signal_bit(SIGUSR2) | signal_bit(SIGPIPE), &workers, &masked);
  printf("workers: %d, of which %d block SIGUSR2 and SIGPIPE only\n", workers, masked);
  CHECK(workers > 0 && masked == workers);
  char* second = boot("info", "127.0.0.1", false);
  CHECK(starts_with(second, "Bootstrap failed: Failed to initialize runtime: "));
  printf("second: %s\n", second ? second : "(null)");
  free_string(second);
}

static void bad_metrics_address(void) {
  char* r = boot("LOUD", "localhost", true); /* unknown level: warn; host names are refused */
  CHECK(starts_with(r, "Bootstrap failed: Failed to initialize metrics: "));
  printf("metrics: %s\n", r ? r : "(null)");
  free_string(r);
  /* The refused call started nothing: a corrected one succeeds. */
  CHECK(boot("info", "127.0.0.1", true) == NULL);
}

/* argv: url account user private_key_file profile_path */
static void clients(char** argv) {
  const char* url = argv[0];
  const char* account = argv[1];
  const char* user = argv[2];
  const char* key_file = argv[3];
  const char* profile = argv[4];

  CHECK(new_client("c", "db", "schema", "pipe", NULL, "{}") == NULL); /* before bootstrap */
  /* A refused refresh period fails the first call; the corrected call brings the process up. */
  char* refused = boot_with("info", "127.0.0.1", false, -5);
  CHECK(starts_with(refused, "Bootstrap failed: Failed to initialize backpressure_handler: "));
  free_string(refused);
  char* long_version = repeated('9', 70000);
  char* over_long = bootstrap("info", "127.0.0.1", "0", false, 50, "c", long_version, false);
  CHECK(starts_with(over_long, "Bootstrap failed: ") && strstr(over_long, "language_version"));
  free_string(over_long);
  free(long_version);
  CHECK(boot("info", "127.0.0.1", false) == NULL);

  CHECK(new_client("c", "db", "schema", "pipe", NULL, NULL) == NULL);  /* no configuration */
  CHECK(new_client("c", "db", "schema", "pipe", NULL, "{}") == NULL);  /* empty map */
  CHECK(new_client("c", "db", "schema", "pipe", NULL, "{\"url\": 1}") == NULL);
  CHECK(new_client("c", "db", "schema", "pipe", NULL, "{\"user\":\"\xff\"}") == NULL);
  CHECK(new_client("c", "db", "schema", "pipe", "/nonexistent/profile.json", "{\"a\":\"b\"}") ==
        NULL);

  /* Each refusal is logged at error level naming the key or the path (c_api_test.py reads the
   * log): a value that cannot be read, a key file that is not there. */
  char refused_props[4096];
  snprintf(refused_props, sizeof refused_props,
           "{\"url\":\"%s\",\"account\":\"%s\",\"user\":\"%s\",\"private_key_file\":\"%s\","
           "\"max_append_requests_to_buffer\":\"lots\"}",
           url, account, user, key_file);
  CHECK(new_client("c", "db", "schema", "pipe", NULL, refused_props) == NULL);
  snprintf(refused_props, sizeof refused_props,
           "{\"url\":\"%s\",\"account\":\"%s\",\"user\":\"%s\","
           "\"private_key_file\":\"/nonexistent/key-file.p8\"}",
           url, account, user);
  CHECK(new_client("c", "db", "schema", "pipe", NULL, refused_props) == NULL);

  /* The profile names a wrong user; the properties override it, and the file's other keys are
   * used. */
  char props[4096];
  snprintf(props, sizeof props, "{\"user\":\"%s\",\"private_key_file\":\"%s\"}", user, key_file);
  NvClient* client = new_client("c", "db", "schema", "pipe", profile, props);
  CHECK(client != NULL);

  insert_bytes(client, (const uint8_t*)"abc", 3);
  insert_bytes(client, (const uint8_t*)"\xff", 1);
  insert_bytes(client, NULL, 5); /* refused: prints nothing */

  NvClient* second = new_client("c2", "db", "schema", "pipe", profile, props);
  CHECK(second != NULL);

  /* Texts above the limits are refused before anything is copied: a 64 KiB + 1 name, a
   * properties text of 1 MiB + 1 (white space that would parse). */
  char* long_name = repeated('n', 65537);
  CHECK(new_client(long_name, "db", "schema", "pipe", profile, props) == NULL);
  CHECK(new_client("c3", "db", "schema", long_name, profile, props) == NULL);
  CHECK(new_client("c3", "db", "schema", "pipe", long_name, props) == NULL);
  free(long_name);
  size_t props_length = strlen(props);
  char* padded = repeated(' ', 1048577);
  memcpy(padded, props, props_length);
  CHECK(new_client("c3", "db", "schema", "pipe", profile, padded) == NULL);
  padded[1048576] = '\0'; /* exactly 1 MiB is taken */
  NvClient* third = new_client("c3", "db", "schema", "pipe", profile, padded);
  CHECK(third != NULL);
  destroy_client(third);
  free(padded);
  /* A role just under 1 MiB and one above: the text passes the limit either way, and the log
   * names the role as the other front ends do. */
  const size_t role_lengths[] = {1048576 - 20, 1048577};
  for (size_t i = 0; i < 2; ++i) {
    char* role = repeated('r', role_lengths[i]);
    size_t size = strlen(props) + role_lengths[i] + 16;
    char* with_role = malloc(size);
    if (with_role == NULL) abort();
    snprintf(with_role, size, "{\"role\":\"%s\",%s", role, props + 1);
    CHECK(new_client("c3", "db", "schema", "pipe", profile, with_role) == NULL);
    free(with_role);
    free(role);
  }
  destroy_client(client);
  destroy_client(client);                      /* given back twice: refused, no crash */
  destroy_client((NvClient*)(uintptr_t)0x1000); /* never a handle */
  destroy_client((NvClient*)(uintptr_t)0x1003); /* misaligned */
  destroy_client(second);
}

/* new_client's arguments, and how many clients a run of cycles made, on another stack. */
struct Creation {
  const char* profile;
  const char* props;
  int cycles;
  int made;
};

/* A client's life, `cycles` times over: made, used and given back. */
static void cycle(struct Creation* c) {
  for (int i = 0; i < c->cycles; ++i) {
    NvClient* client = new_client("stack", "db", "schema", "pipe", c->profile, c->props);
    if (client != NULL) ++c->made;
    insert_bytes(client, (const uint8_t*)"abc", 3);
    destroy_client(client);
  }
}

static ucontext_t fiber_return, fiber_context;
static struct Creation* fiber_creation;

static void fiber_main(void) { cycle(fiber_creation); }

enum { kCanaryBelow = 128 * 1024, kFiberStack = 16 * 1024, kCanaryAbove = 4 * 1024 };

static unsigned char canary(size_t at) { return (unsigned char)(0xa5 ^ (at * 131 >> 3)); }

/* Runs the cycles on a fiber whose stack is a part of a local array of this thread's stack, as
 * a host's coroutine library may carve it. The C functions may write nothing outside the fiber's
 * part: the canary bytes around it, below (where this thread's live frames would be) and above,
 * are all there afterwards. Gives the number of bytes changed. */
static size_t cycle_on_carved_fiber(struct Creation* c) {
  unsigned char region[kCanaryBelow + kFiberStack + kCanaryAbove];
  for (size_t i = 0; i < sizeof region; ++i) region[i] = canary(i);
  CHECK(getcontext(&fiber_context) == 0);
  fiber_context.uc_stack.ss_sp = region + kCanaryBelow;
  fiber_context.uc_stack.ss_size = kFiberStack;
  fiber_context.uc_link = &fiber_return;
  makecontext(&fiber_context, fiber_main, 0);
  fiber_creation = c;
  CHECK(swapcontext(&fiber_return, &fiber_context) == 0);
  size_t changed = 0;
  for (size_t i = 0; i < sizeof region; ++i) {
    if ((i < kCanaryBelow || i >= kCanaryBelow + kFiberStack) && region[i] != canary(i)) ++changed;
  }
  return changed;
}

static void* cycle_on_thread(void* c) {
  cycle(c);
  return NULL;
}

/* Runs the cycles on a thread whose stack is `kib` KiB. */
static void cycle_on_small_thread(struct Creation* c, size_t kib) {
  pthread_attr_t attr;
  pthread_t thread;
  CHECK(pthread_attr_init(&attr) == 0);
  CHECK(pthread_attr_setstacksize(&attr, kib * 1024) == 0);
  CHECK(pthread_create(&thread, &attr, cycle_on_thread, c) == 0);
  CHECK(pthread_join(thread, NULL) == 0);
  pthread_attr_destroy(&attr);
}

enum { kCycles = 20 };

/* argv: user private_key_file profile_path. new_client, insert_bytes and destroy_client on stacks
 * a host may give them: a fiber's 16 KiB carved out of this thread's stack and a thread's 24 KiB,
 * 20 clients each; a thread's 64 KiB and the main thread's (c_api_test.py runs this with a stack
 * limit of 256 KiB), one client each. Each with properties that make a client (a client given
 * back closes its connections to the service) and with a profile alone that fails (its key file
 * is not there). */
static void small_stacks(char** argv) {
  char props[4096];
  snprintf(props, sizeof props, "{\"user\":\"%s\",\"private_key_file\":\"%s\"}", argv[0],
           argv[1]);
  CHECK(boot("error", "127.0.0.1", false) == NULL);
  const struct Creation cases[] = {{argv[2], props, kCycles, 0}, {argv[2], NULL, kCycles, 0}};
  for (size_t i = 0; i < 2; ++i) {
    const bool made = cases[i].props != NULL;
    struct Creation c = cases[i];
    size_t changed = cycle_on_carved_fiber(&c);
    printf("fiber, %s: %zu bytes changed outside its stack\n", made ? "made" : "refused",
           changed);
    CHECK(changed == 0);
    CHECK(c.made == (made ? c.cycles : 0));

    c = cases[i];
    cycle_on_small_thread(&c, 24);
    printf("thread of 24 KiB, %s: %d of %d clients made\n", made ? "made" : "refused", c.made,
           c.cycles);
    CHECK(c.made == (made ? c.cycles : 0));

    c = cases[i];
    c.cycles = 1;
    cycle_on_small_thread(&c, 64);
    CHECK(c.made == (made ? 1 : 0));

    c = cases[i];
    c.cycles = 1;
    cycle(&c);
    CHECK(c.made == (made ? 1 : 0));
  }
}

/* A host's own SIGPIPE handler, which the library must leave in place. */
static void on_sigpipe(int sig) { (void)sig; }

static atomic_bool watching;
static atomic_long other_actions; /* readings of SIGPIPE's action that were not the host's */

/* Reads SIGPIPE's action over and over while the clients come and go, as a JVM's signal check
 * does now and then: a change undone at once is seen too, not only one left behind. */
static void* watch_sigpipe(void* unused) {
  (void)unused;
  while (atomic_load(&watching)) {
    struct sigaction now;
    if (sigaction(SIGPIPE, NULL, &now) != 0 || now.sa_handler != on_sigpipe) {
      atomic_fetch_add(&other_actions, 1);
    }
    sched_yield();
  }
  return NULL;
}

enum { kSigpipeThreads = 4, kSigpipeRounds = 6, kClientsPerThread = 2 };

static atomic_int clients_refused;

/* The properties text of a client of the service named by argv: url account user
 * private_key_file. */
static void service_props(char* out, size_t size, char** argv) {
  snprintf(out, size,
           "{\"url\":\"%s\",\"account\":\"%s\",\"user\":\"%s\",\"private_key_file\":\"%s\"}",
           argv[0], argv[1], argv[2], argv[3]);
}

static void* create_and_destroy(void* props) {
  for (int i = 0; i < kClientsPerThread; ++i) {
    NvClient* client = new_client("sigpipe", "db", "schema", "pipe", NULL, props);
    if (client == NULL) atomic_fetch_add(&clients_refused, 1);
    destroy_client(client);
  }
  return NULL;
}

/* argv: url account user private_key_file. Rounds of 4 threads that each create and destroy
 * clients (a client's creation leaves connections to the service in its pools, TLS ones over
 * https, which its destruction closes), with the host's own SIGPIPE handler installed: it is in
 * place after every round, and never seen replaced meanwhile. */
static void sigpipe_handler_kept(char** argv) {
  char props[4096];
  service_props(props, sizeof props, argv);
  CHECK(boot("warn", "127.0.0.1", false) == NULL);
  struct sigaction host;
  memset(&host, 0, sizeof host);
  host.sa_handler = on_sigpipe;
  sigemptyset(&host.sa_mask);
  CHECK(sigaction(SIGPIPE, &host, NULL) == 0);

  int rounds_lost = 0;
  for (int round = 0; round < kSigpipeRounds; ++round) {
    atomic_store(&watching, true);
    pthread_t watcher;
    CHECK(pthread_create(&watcher, NULL, watch_sigpipe, NULL) == 0);
    pthread_t threads[kSigpipeThreads];
    for (int t = 0; t < kSigpipeThreads; ++t) {
      CHECK(pthread_create(&threads[t], NULL, create_and_destroy, props) == 0);
    }
    for (int t = 0; t < kSigpipeThreads; ++t) pthread_join(threads[t], NULL);
    atomic_store(&watching, false);
    pthread_join(watcher, NULL);
    struct sigaction now;
    CHECK(sigaction(SIGPIPE, NULL, &now) == 0);
    if (now.sa_handler != on_sigpipe) {
      ++rounds_lost;
      CHECK(sigaction(SIGPIPE, &host, NULL) == 0); /* the next round starts from the host's */
    }
  }
  printf("rounds that lost the handler: %d of %d; readings of another action: %ld\n",
         rounds_lost, kSigpipeRounds, atomic_load(&other_actions));
  CHECK(atomic_load(&clients_refused) == 0);
  CHECK(rounds_lost == 0);
  CHECK(atomic_load(&other_actions) == 0);
}

static atomic_long timer_signals;

static void on_timer(int sig) {
  (void)sig;
  atomic_fetch_add(&timer_signals, 1);
}

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

/* argv: profile_path [timer]. A client configured by a profile file alone, with a secret in
 * it, is created and destroyed; the program then waits for a line on standard input while
 * tests/e2e/test_secrets.py searches its memory for pieces of the secret. With "timer", a
 * SIGALRM hits this thread every 100 us while new_client runs: each delivery saves this
 * thread's registers on its stack. */
static void profile_secret(char** argv, bool timer) {
  CHECK(boot("error", "127.0.0.1", false) == NULL);
  timer_t ticker;
  if (timer) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_timer;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    CHECK(sigaction(SIGALRM, &action, NULL) == 0);
    struct sigevent event;
    memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGALRM;
    event.sigev_notify_thread_id = gettid();
    CHECK(timer_create(CLOCK_MONOTONIC, &event, &ticker) == 0);
    const struct itimerspec every = {{0, 100000}, {0, 100000}};
    CHECK(timer_settime(ticker, 0, &every, NULL) == 0);
  }
  NvClient* client = new_client("secrets", "SEC_DB", "PUBLIC", "SEC_PIPE", argv[0], NULL);
  if (timer) {
    CHECK(timer_delete(ticker) == 0);
    fprintf(stderr, "timer signals during new_client: %ld\n", atomic_load(&timer_signals));
  }
  CHECK(client != NULL);
  destroy_client(client);
  printf("CLOSED\n");
  fflush(stdout);
  char line[8];
  if (fgets(line, sizeof line, stdin) == NULL) ++failures;
}

/* Which C function a thread calls with a cancellation pending. */
enum Call { kBootstrap, kNewClient, kDestroyClient };

struct Cancelled {
  enum Call call;
  const char* props;
  NvClient* client; /* destroy_client's argument; new_client's result */
  char* booted;
  atomic_int returned;
};

/* Calls `call` with a cancellation of this thread pending: the C function returns, having done
 * its work, and the cancellation is acted on at the thread's next cancellation point. */
static void* call_with_cancellation_pending(void* arg) {
  struct Cancelled* c = arg;
  CHECK(pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, NULL) == 0);
  CHECK(pthread_cancel(pthread_self()) == 0);
  switch (c->call) {
    case kBootstrap:
      c->booted = boot("info", "127.0.0.1", false);
      break;
    case kNewClient:
      c->client = new_client("cancelled", "db", "schema", "pipe", NULL, c->props);
      break;
    case kDestroyClient:
      destroy_client(c->client);
      break;
  }
  atomic_store(&c->returned, 1);
  pthread_testcancel();
  return NULL;
}

/* Runs the call on a thread of its own (its stack set, so that it starts whatever the process
 * gives new threads by default); whether it returned before the thread was cancelled. */
static bool returned_before_cancelled(struct Cancelled* c) {
  pthread_attr_t attr;
  pthread_t thread;
  void* ended = NULL;
  CHECK(pthread_attr_init(&attr) == 0);
  CHECK(pthread_attr_setstacksize(&attr, 1024 * 1024) == 0);
  CHECK(pthread_create(&thread, &attr, call_with_cancellation_pending, c) == 0);
  CHECK(pthread_join(thread, &ended) == 0);
  pthread_attr_destroy(&attr);
  CHECK(ended == PTHREAD_CANCELED);
  return atomic_load(&c->returned) == 1;
}

/* Sets the stack size the process gives a new thread by default; gives the one before. */
static size_t set_default_stack(size_t size) {
  pthread_attr_t attr;
  size_t before = 0;
  CHECK(pthread_getattr_default_np(&attr) == 0);
  CHECK(pthread_attr_getstacksize(&attr, &before) == 0);
  CHECK(pthread_attr_setstacksize(&attr, size) == 0);
  CHECK(pthread_setattr_default_np(&attr) == 0);
  pthread_attr_destroy(&attr);
  return before;
}

/* argv: url account user private_key_file. bootstrap, new_client and destroy_client called with
 * a cancellation pending each return, and the thread is cancelled afterwards; also when the
 * thread that does their work cannot be started (the process gives new threads a default stack
 * larger than the address space): new_client then logs why it made no client, and destroy_client
 * lets the client go on the calling thread. The library works on afterwards. */
static void cancellation(char** argv) {
  char props[4096];
  service_props(props, sizeof props, argv);
  const size_t beyond_the_address_space = (size_t)1 << 48;
  struct Cancelled booting = {.call = kBootstrap};
  const bool booted = returned_before_cancelled(&booting);
  printf("bootstrap returned: %s (%s)\n", booted ? "yes" : "no",
         booting.booted ? booting.booted : "ok");
  CHECK(booted && booting.booted == NULL);

  struct Cancelled refused = {.call = kNewClient, .props = props};
  size_t before = set_default_stack(beyond_the_address_space);
  const bool creation_returned = returned_before_cancelled(&refused);
  set_default_stack(before);
  printf("new_client without a thread returned: %s\n", creation_returned ? "yes" : "no");
  CHECK(creation_returned && refused.client == NULL);

  for (int fallback = 0; fallback < 2; ++fallback) {
    struct Cancelled destroying = {.call = kDestroyClient};
    destroying.client = new_client("cancelled", "db", "schema", "pipe", NULL, props);
    CHECK(destroying.client != NULL);
    if (fallback) before = set_default_stack(beyond_the_address_space);
    const bool destroyed = returned_before_cancelled(&destroying);
    if (fallback) set_default_stack(before);
    printf("destroy_client%s returned: %s\n", fallback ? " without a thread" : "",
           destroyed ? "yes" : "no");
    CHECK(destroyed);
  }
  NvClient* after = new_client("after", "db", "schema", "pipe", NULL, props);
  CHECK(after != NULL);
  destroy_client(after);
}

/* argv: plugin_path [after_bootstrap]. A host loads its plugin (c_api_plugin.c) with dlopen; the
 * plugin's constructor calls bootstrap and new_client while the loader holds its lock. With
 * "after_bootstrap" the host has called bootstrap first. */
static void plugin(char** argv, bool after_bootstrap) {
  if (after_bootstrap) CHECK(boot("info", "127.0.0.1", false) == NULL);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  void* loaded = dlopen(argv[0], RTLD_NOW | RTLD_LOCAL);
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (loaded == NULL) fprintf(stderr, "dlopen: %s\n", dlerror());
  CHECK(loaded != NULL);
  if (loaded == NULL) return;
  printf("plugin loaded in %.3f s\n",
         (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9);
  int (*report)(void) = (int (*)(void))dlsym(loaded, "nv_test_plugin_report");
  CHECK(report != NULL && report() == 0);
}

/* The C functions as the host's own code reaches them once bound: the stack figures leave out
 * the dynamic linker's resolver, which a host linked for lazy binding (as this program is) runs
 * on its first call of each. */
struct Api {
  char* (*bootstrap)(const char*, const char*, const char*, bool, int32_t, const char*,
                     const char*, bool);
  NvClient* (*new_client)(const char*, const char*, const char*, const char*, const char*,
                          const char*);
  void (*insert_bytes)(NvClient*, const uint8_t*, size_t);
  void (*destroy_client)(NvClient*);
  void (*free_string)(char*);
  const char* (*version)(void);
  char* (*get_test_log)(void);
  void (*clear_test_log)(void);
};

static void* bound(const char* name) {
  void* found = dlsym(RTLD_DEFAULT, name);
  if (found == NULL) abort();
  return found;
}

/* One measured call: its function's arguments and results. */
struct Measured {
  struct Api api;
  const char* props;
  NvClient* client;
  char* text;
};

static void measure_bootstrap(void* arg) {
  struct Measured* m = arg;
  m->text = m->api.bootstrap("error", "127.0.0.1", "0", false, 50, "c", "17", false);
}
static void measure_new_client(void* arg) {
  struct Measured* m = arg;
  m->client = m->api.new_client("stack", "db", "schema", "pipe", NULL, m->props);
}
static void measure_insert_bytes(void* arg) {
  struct Measured* m = arg;
  m->api.insert_bytes(m->client, (const uint8_t*)"abc", 3);
}
static void measure_destroy_client(void* arg) {
  struct Measured* m = arg;
  m->api.destroy_client(m->client);
}
static void measure_free_string(void* arg) {
  struct Measured* m = arg;
  m->api.free_string(m->text);
}
static void measure_version(void* arg) {
  struct Measured* m = arg;
  CHECK(m->api.version() != NULL);
}
static void measure_get_test_log(void* arg) {
  struct Measured* m = arg;
  m->text = m->api.get_test_log();
}
static void measure_clear_test_log(void* arg) {
  struct Measured* m = arg;
  m->api.clear_test_log();
}

/* What a dlopen on another thread needs to hold the loader's lock until released: the plugin's
 * constructor signals on `held` and waits on `release` (NV_TEST_PLUGIN_HOLD). */
struct Holder {
  const char* plugin;
  int held[2];
  int release[2];
  void* loaded;
};

static void* load_holding_the_loader(void* arg) {
  struct Holder* h = arg;
  h->loaded = dlopen(h->plugin, RTLD_NOW | RTLD_LOCAL);
  return NULL;
}

enum { kMeasuredRounds = 3, kMeasuredLines = 64 };

/* The lines "stack: FUNCTION BYTES", printed once every call is made: the first write to
 * standard output is insert_bytes's to measure. */
struct Figures {
  char lines[kMeasuredLines][96];
  int count;
};

static void measure(struct Figures* figures, const char* name, void (*call)(void*),
                    struct Measured* m) {
  const size_t used = nv_test_stack_used_by(call, m);
  if (figures->count == kMeasuredLines) abort();
  snprintf(figures->lines[figures->count++], sizeof figures->lines[0], "stack: %s %zu", name,
           used);
}

/* argv: properties [plugin]. How much of the calling thread's stack each C function uses, its
 * process's first call included, on the main thread: bootstrap (with a plugin: while another
 * thread is inside dlopen of it, its constructor holding the loader's lock until bootstrap has
 * returned, so that bootstrap works on the calling thread), new_client making and refusing a
 * client, insert_bytes (the process's first write to standard output), destroy_client on its
 * own thread and on the calling thread (no thread can be started), and the small ones. Prints
 * "stack: FUNCTION BYTES" for every call once all are made. */
static void stack_depths(char** argv, const char* plugin) {
  struct Measured m = {
      .api = {bound("bootstrap"), bound("new_client"), bound("insert_bytes"),
              bound("destroy_client"), bound("free_string"), bound("nv_ingest_version"),
              bound("get_test_log"), bound("clear_test_log")},
      .props = argv[0],
  };
  struct Figures figures = {.count = 0};
  nv_test_touch_stack();
  measure(&figures, "nv_ingest_version", measure_version, &m);
  measure(&figures, "get_test_log", measure_get_test_log, &m);
  measure(&figures, "free_string", measure_free_string, &m);
  measure(&figures, "clear_test_log", measure_clear_test_log, &m);
  if (plugin == NULL) {
    measure(&figures, "bootstrap", measure_bootstrap, &m);
  } else {
    struct Holder h = {.plugin = plugin};
    CHECK(pipe(h.held) == 0 && pipe(h.release) == 0);
    char descriptors[32];
    snprintf(descriptors, sizeof descriptors, "%d,%d", h.held[1], h.release[0]);
    CHECK(setenv("NV_TEST_PLUGIN_HOLD", descriptors, 1) == 0);
    pthread_t loader;
    CHECK(pthread_create(&loader, NULL, load_holding_the_loader, &h) == 0);
    char byte = 0;
    CHECK(read(h.held[0], &byte, 1) == 1);
    measure(&figures, "bootstrap on the calling thread", measure_bootstrap, &m);
    CHECK(write(h.release[1], &byte, 1) == 1);
    CHECK(pthread_join(loader, NULL) == 0);
    CHECK(h.loaded != NULL);
  }
  CHECK(m.text == NULL);
  for (int round = 0; round < kMeasuredRounds; ++round) {
    m.props = argv[0];
    measure(&figures, "new_client", measure_new_client, &m);
    CHECK(m.client != NULL);
    measure(&figures, "insert_bytes", measure_insert_bytes, &m);
    measure(&figures, "destroy_client", measure_destroy_client, &m);
    m.props = NULL;
    measure(&figures, "new_client", measure_new_client, &m);
    CHECK(m.client == NULL);
    measure(&figures, "get_test_log", measure_get_test_log, &m);
    measure(&figures, "free_string", measure_free_string, &m);
    measure(&figures, "clear_test_log", measure_clear_test_log, &m);
    measure(&figures, "nv_ingest_version", measure_version, &m);
  }
  /* No thread of the library's can start: destroy_client lets the client go on this thread. */
  m.props = argv[0];
  m.client = m.api.new_client("stack", "db", "schema", "pipe", NULL, m.props);
  CHECK(m.client != NULL);
  const size_t before = set_default_stack((size_t)1 << 48);
  measure(&figures, "destroy_client on the calling thread", measure_destroy_client, &m);
  set_default_stack(before);
  for (int i = 0; i < figures.count; ++i) printf("%s\n", figures.lines[i]);
}

/* Waits for a line on standard input; false at its end. */
static bool told_to_go_on(void) {
  char line[8];
  return fgets(line, sizeof line, stdin) != NULL;
}

/* argv: destroyed_properties kept_properties. Makes a client of each and prints "MADE"; at the
 * next line on standard input gives the first back and prints "DESTROYED"; at the one after
 * that gives the second back. c_api_test.py watches what reaches each client's service
 * meanwhile. */
static void destroyed_client_is_quiet(char** argv) {
  CHECK(boot("warn", "127.0.0.1", false) == NULL);
  NvClient* kept = new_client("kept", "db", "schema", "pipe", NULL, argv[1]);
  CHECK(kept != NULL);
  NvClient* destroyed = new_client("destroyed", "db", "schema", "pipe", NULL, argv[0]);
  CHECK(destroyed != NULL);
  printf("MADE\n");
  fflush(stdout);
  if (!told_to_go_on()) ++failures;
  destroy_client(destroyed);
  printf("DESTROYED\n");
  fflush(stdout);
  if (!told_to_go_on()) ++failures;
  destroy_client(kept);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (strcmp(argv[1], "bootstrap_twice") == 0) {
    bootstrap_twice();
  } else if (strcmp(argv[1], "bad_metrics_address") == 0) {
    bad_metrics_address();
  } else if (strcmp(argv[1], "clients") == 0 && argc == 7) {
    clients(argv + 2);
  } else if (strcmp(argv[1], "sigpipe_handler_kept") == 0 && argc == 6) {
    sigpipe_handler_kept(argv + 2);
  } else if (strcmp(argv[1], "small_stacks") == 0 && argc == 5) {
    small_stacks(argv + 2);
  } else if (strcmp(argv[1], "cancellation") == 0 && argc == 6) {
    cancellation(argv + 2);
  } else if (strcmp(argv[1], "plugin") == 0 && (argc == 3 || argc == 4)) {
    plugin(argv + 2, argc == 4 && strcmp(argv[3], "after_bootstrap") == 0);
  } else if (strcmp(argv[1], "stack_depths") == 0 && (argc == 3 || argc == 4)) {
    stack_depths(argv + 2, argc == 4 ? argv[3] : NULL);
  } else if (strcmp(argv[1], "destroyed_client_is_quiet") == 0 && argc == 4) {
    destroyed_client_is_quiet(argv + 2);
  } else if (strcmp(argv[1], "profile_secret") == 0 && (argc == 3 || argc == 4)) {
    profile_secret(argv + 2, argc == 4 && strcmp(argv[3], "timer") == 0);
  } else {
    return 2;
  }
  printf("%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
