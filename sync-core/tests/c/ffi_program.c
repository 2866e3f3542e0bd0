/* Drives the engine's C interface as a C program would: api_url, a CLI credential and an empty work folder
 * as arguments. Exits 0 when every check held; prints what failed otherwise. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "vl_engine.h"

/* Raised by CHECK and turned into the exit code at the end of main. The report callback does not
   use CHECK, so just the main thread changes it. */
static int failures = 0;

/* A failed check is counted and printed but does not stop the program. The condition runs before
   the message arguments, so a message can show the error that the call in the condition has just
   set. The do/while makes the macro a single statement. */
#define CHECK(cond, ...)                                  \
  do {                                                    \
    if (!(cond)) {                                        \
      ++failures;                                         \
      fprintf(stderr, "%s:%d: check failed: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                       \
      fprintf(stderr, "\n");                              \
    }                                                     \
  } while (0)

/* Reports of one engine's sync thread, kept as copies. */
struct reports {
  /* Guards texts and count between the engine's thread, which adds reports, and the main thread,
     which searches them. */
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  /* Filled from the front, up to `count`; each text is a strdup copy that reports_free releases. */
  char *texts[256];
  int count;
};

/* `ctx` is the struct reports passed to vl_engine_run_start. The text is copied because the main
   thread searches it after this callback has returned. */
static void on_report(void *ctx, const char *json) {
  struct reports *r = ctx;
  pthread_mutex_lock(&r->mutex);
  /* Once 256 reports are held, later ones are dropped, so a longer test needs a larger array. */
  if (r->count < 256) r->texts[r->count++] = strdup(json);
  pthread_cond_broadcast(&r->cond);
  pthread_mutex_unlock(&r->mutex);
}

/* Waits up to `seconds` for a report, from index `from` on, that contains `needle`; its index or -1. */
static int wait_report(struct reports *r, int from, const char *needle, int seconds) {
  struct timespec deadline;
  /* pthread_cond_timedwait takes an absolute time, measured by default on this clock. */
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += seconds;
  int found = -1;
  pthread_mutex_lock(&r->mutex);
  for (;;) {
    /* Searches again from `from` after each wake-up, so a wake-up without a new report does no
       harm; the first match wins. */
    for (int i = from; i < r->count && found < 0; ++i)
      if (strstr(r->texts[i], needle) != NULL) found = i;
    /* A timeout ends the loop. With `seconds` 0 the reports already held are still searched once
       before the wait gives up. */
    if (found >= 0 || pthread_cond_timedwait(&r->cond, &r->mutex, &deadline) != 0) break;
  }
  pthread_mutex_unlock(&r->mutex);
  return found;
}

/* Takes no lock, so call it when the engine can no longer deliver reports; main closes the engine
   first. */
static void reports_free(struct reports *r) {
  for (int i = 0; i < r->count; ++i) free(r->texts[i]);
  r->count = 0;
}

static char *join(const char *a, const char *b) {
  /* Two extra bytes: the slash and the terminating zero. The caller frees the result. */
  size_t n = strlen(a) + strlen(b) + 2;
  char *out = malloc(n);
  snprintf(out, n, "%s/%s", a, b);
  return out;
}

/* Mode "w" empties an existing file, so writing hello.txt a second time replaces its content and
   gives the engine a change to upload. */
static void write_file(const char *path, const char *content) {
  FILE *f = fopen(path, "w");
  if (f == NULL) return;
  fputs(content, f);
  fclose(f);
}

/* Checks that `text` is non-NULL and contains `needle`; frees it. */
static void expect_text(char *text, char *error, const char *needle, const char *what) {
  CHECK(text != NULL, "%s failed: %s", what, error ? error : "(no error)");
  if (text != NULL) CHECK(strstr(text, needle) != NULL, "%s: %s lacks %s", what, text, needle);
  /* Strings handed out by the engine go back through vl_string_free, not free(). */
  vl_string_free(text);
  vl_string_free(error);
}

/* Compares the whole message, unlike expect_text, which looks for a part of it. Rewording an
   engine error therefore means changing it here too. The caller still owns `error`. */
static void expect_error(const char *error, const char *text, const char *what) {
  CHECK(error != NULL && strcmp(error, text) == 0, "%s: error %s, expected %s", what, error ? error : "NULL", text);
}

/* Each name gets its own root folder and state folder beneath `work`, so engines "a", "b" and "c"
   act as separate devices on one account. The C++ test that starts this program later opens
   a-state/sync/me.sqlite, so the name "a", the suffix and "me" must stay in step with it. */
static VlEngine *open_engine(const char *api, const char *credential, const char *work, const char *name,
                             bool on_demand) {
  char *root = join(work, name);
  char *state = join(work, name);
  /* Room for the six characters of "-state" and the terminating zero. */
  state = realloc(state, strlen(state) + 7);
  strcat(state, "-state");
  char *error = NULL;
  VlEngine *engine = vl_engine_open3(api, credential, root, state, "me", "Tester", NULL, &on_demand, NULL, 0, &error);
  CHECK(engine != NULL && error == NULL, "open %s: %s", name, error ? error : "");
  vl_string_free(error);
  free(root);
  free(state);
  return engine;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s API_URL CLI_CREDENTIAL WORK_FOLDER\n", argv[0]);
    return 2;
  }
  const char *api = argv[1], *credential = argv[2], *work = argv[3];
  char *error = NULL;

  VlEngine *a = open_engine(api, credential, work, "a", false);
  /* Later checks all build on this engine, so the program gives up here. */
  if (a == NULL) return 1;
  expect_text(vl_engine_status(a, &error), error, "\"running\":false", "status");
  error = NULL;
  expect_text(vl_engine_list_all(a, &error), error, "[", "list_all");
  error = NULL;

  /* Handed to the engine's thread by address; it must outlive that thread, which is why it is
     released after the close at the end. */
  struct reports ra = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {0}, 0};
  CHECK(vl_engine_run_start(a, on_report, &ra, &error), "run_start: %s", error ? error : "");
  vl_string_free(error);
  error = NULL;
  /* A second start must be refused and must leave the first run going, which the status check
     below confirms. */
  CHECK(!vl_engine_run_start(a, on_report, &ra, &error), "second run_start succeeded");
  expect_error(error, "the engine is already running", "second run_start");
  vl_string_free(error);
  error = NULL;
  /* A single pass is refused as well while the thread runs; engines "b" and "c" can use it because
     they are never started. */
  CHECK(vl_engine_run_once(a, &error) == NULL, "run_once while running succeeded");
  expect_error(error, "the engine is running; use vl_engine_request_pass, or stop it first", "run_once");
  vl_string_free(error);
  error = NULL;
  expect_text(vl_engine_status(a, &error), error, "\"running\":true", "status while running");
  error = NULL;

  /* The needle ends before the value, so a report counts whether or not it carries an error. */
  CHECK(wait_report(&ra, 0, "{\"error\":", 20) >= 0, "no report from the sync thread");
  /* Waits zero seconds: this searches just the reports received so far. */
  CHECK(wait_report(&ra, 0, "is not available in this build", 0) < 0, "this build has no sync passes");
  char *root_a = join(work, "a");
  char *hello = join(root_a, "hello.txt");
  {
    /* A file created on disk is reported uploaded. */
    int seen = ra.count;
    /* `seen` was taken before the write, so a match has to come from a report added after it. */
    write_file(hello, "hello from a\n");
    CHECK(wait_report(&ra, seen, "\"uploaded\":[\"hello.txt\"]", 30) >= 0, "hello.txt not reported uploaded");

    /* A change from another device is reported downloaded. */
    VlEngine *b = open_engine(api, credential, work, "b", false);
    char *root_b = join(work, "b");
    char *other = join(root_b, "other.txt");
    write_file(other, "from b\n");
    /* Runs one pass on this thread, so the upload from "b" has been tried by the time the call
       returns and "a" can be asked to fetch it. */
    char *report = vl_engine_run_once(b, &error);
    CHECK(report != NULL && strstr(report, "\"other.txt\"") != NULL, "b did not upload: %s %s", report ? report : "",
          error ? error : "");
    vl_string_free(report);
    vl_string_free(error);
    error = NULL;
    seen = ra.count;
    vl_engine_notify_changes(a, UINT64_MAX / 2);
    vl_engine_request_pass(a);
    CHECK(wait_report(&ra, seen, "\"downloaded\":[\"other.txt\"]", 30) >= 0, "other.txt not reported downloaded");
    vl_engine_close(b);
    free(other);
    free(root_b);

    /* Placeholders materialize and evict. */
    VlEngine *c = open_engine(api, credential, work, "c", true);
    report = vl_engine_run_once(c, &error);
    /* The needle stops at the opening bracket, so this shows that the on-demand engine reports
       placeholders but not which files they are. */
    CHECK(report != NULL && strstr(report, "\"placeholders\":[") != NULL, "c: %s %s", report ? report : "",
          error ? error : "");
    vl_string_free(report);
    vl_string_free(error);
    error = NULL;
    /* Fetches the content of hello.txt, which the evict below then gives up again; the order lets
       both directions be tried on one file. */
    CHECK(vl_engine_materialize(c, "hello.txt", &error), "materialize: %s", error ? error : "");
    vl_string_free(error);
    error = NULL;
    CHECK(vl_engine_evict(c, "hello.txt", &error), "evict: %s", error ? error : "");
    vl_string_free(error);
    error = NULL;
    vl_engine_close(c);

    /* Restore the first version while the thread runs; the thread runs again afterwards. */
    write_file(hello, "hello again\n");
    seen = ra.count;
    vl_engine_request_pass(a);
    /* Gives the new content time to be uploaded before the history is read and version 1 restored.
       The result is not counted as a check. */
    wait_report(&ra, seen, "\"uploaded\":[\"hello.txt\"]", 30);
    expect_text(vl_engine_versions(a, "hello.txt", &error), error, "\"version\":1", "versions");
    error = NULL;
    char *restored = vl_engine_restore(a, "hello.txt", 1, &error);
    /* A build without restore says so in its error, which counts as a skip and not as a failure. */
    if (restored == NULL && error != NULL && strstr(error, "is not available in this build") != NULL)
      printf("SKIP: this build has no restore\n");
    else
      CHECK(restored != NULL && strstr(restored, "\"path\":\"hello.txt\"") != NULL, "restore: %s",
            restored ? restored : (error ? error : ""));
    vl_string_free(restored);
    vl_string_free(error);
    error = NULL;
    /* The restore was asked for while the thread was running, and the thread must be running again
       after it. */
    expect_text(vl_engine_status(a, &error), error, "\"running\":true", "status after restore");
    error = NULL;
  }

  vl_engine_run_stop(a);
  expect_text(vl_engine_status(a, &error), error, "\"running\":false", "status after stop");
  error = NULL;

  CHECK(!vl_engine_set_token(a, NULL, 0, &error), "set_token NULL succeeded");
  expect_error(error, "access_token is NULL", "set_token");
  vl_string_free(error);
  error = NULL;
  /* never.txt was not created by any engine here, so the history, evict and materialize calls must
     each name it as not synced. */
  CHECK(vl_engine_versions(a, "never.txt", &error) == NULL, "versions of never.txt succeeded");
  expect_error(error, "never.txt is not synced", "versions");
  vl_string_free(error);
  error = NULL;

  CHECK(!vl_engine_evict(a, "never.txt", &error), "evict of never.txt succeeded");
  expect_error(error, "never.txt is not synced", "evict");
  vl_string_free(error);
  error = NULL;
  CHECK(!vl_engine_materialize(a, "never.txt", &error), "materialize of never.txt succeeded");
  expect_error(error, "never.txt is not synced", "materialize");
  vl_string_free(error);
  error = NULL;

  char *sample = join(work, "sample.txt");
  /* Creates a file of zero bytes: hashing it has to give the digest of empty input and not an
     error. */
  write_file(sample, "");
  char *hash = vl_hash_file(sample, &error);
  CHECK(hash != NULL && strcmp(hash, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262") == 0,
        "hash of the empty file: %s", hash ? hash : (error ? error : ""));
  vl_string_free(hash);
  vl_string_free(error);

  /* Close first, then free: the reports are the callback's target for as long as the engine may
     call it. */
  vl_engine_close(a);
  reports_free(&ra);
  free(sample);
  free(hello);
  free(root_a);
  if (failures == 0) printf("ok\n");
  /* The C++ test expects 0 and shows the collected output when it gets something else. */
  return failures == 0 ? 0 : 1;
}
