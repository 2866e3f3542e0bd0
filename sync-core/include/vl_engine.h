/* The sync engine of one namespace, driven through a flat C interface.
 *
 * Every text crossing the interface is a NUL-terminated UTF-8 string. Every char* an entry point returns,
 * and every text stored through an `out_error`, belongs to the caller and is released with vl_string_free.
 * Structured results are compact JSON texts; vl_hash_file returns the bare 64-character hexadecimal hash.
 *
 * Entry points with `out_error` (which may be NULL) first set *out_error to NULL; on failure they return
 * NULL, false or 0 and store the error text there. Argument strings are borrowed for the call only.
 *
 * Any thread may call any entry point; calls on one handle may overlap, except vl_engine_close. The report
 * callback runs on the engine's sync thread ("vl-sync"); its text is valid only during the call. It must not
 * stop, close or restore its own handle (such calls are refused).
 */
#ifndef VL_ENGINE_H
#define VL_ENGINE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VlEngine VlEngine;

/* Called on the sync thread with the context given to vl_engine_run_start and one pass report. */
typedef void (*VlReportCallback)(void *ctx, const char *json);

/* Opens the engine of namespace `ns`. `user_label`, `device_name` and `access_token` may be NULL;
 * `on_demand` may be NULL (false). `expires_at` is the access token's expiry in Unix seconds. */
VlEngine *vl_engine_open3(const char *api_url, const char *cli_token, const char *root, const char *state_dir,
                          const char *ns, const char *user_label, const char *device_name, const bool *on_demand,
                          const char *access_token, int64_t expires_at, char **out_error);
/* Stops a running sync thread and releases the handle. NULL is ignored. */
void vl_engine_close(VlEngine *engine);

/* The sync thread. */
bool vl_engine_run_start(VlEngine *engine, VlReportCallback on_report, void *ctx, char **out_error);
void vl_engine_run_stop(VlEngine *engine);
uint64_t vl_engine_request_pass(VlEngine *engine);
void vl_engine_notify_changes(VlEngine *engine, uint64_t seq);
/* One full pass on the calling thread while no sync thread runs: its report JSON. */
char *vl_engine_run_once(VlEngine *engine, char **out_error);
/* Restores `path` to a server version: the server's file record JSON. A sync thread that ran is stopped
 * for the restore and started again with the same callback. When the restore succeeded but that restart
 * failed, both are told: the record JSON is returned AND *out_error says that the thread did not restart,
 * so the caller does not restore again. */
char *vl_engine_restore(VlEngine *engine, const char *path, uint64_t version, char **out_error);

/* Queries of the local state. */
char *vl_engine_status(VlEngine *engine, char **out_error);
char *vl_engine_list_all(VlEngine *engine, char **out_error);
char *vl_engine_list(VlEngine *engine, const char *dir, char **out_error);
/* The item of a server file id, or the text "null". */
char *vl_engine_item(VlEngine *engine, const char *file_id, char **out_error);
/* The item recorded at a path (as vl_engine_list gives it), or the text "null". */
char *vl_engine_item_at(VlEngine *engine, const char *path, char **out_error);
char *vl_engine_changes(VlEngine *engine, uint64_t since, char **out_error);
char *vl_engine_versions(VlEngine *engine, const char *path, char **out_error);

/* Content on demand. */
char *vl_engine_fetch(VlEngine *engine, const char *path, const char *dest, char **out_error);
/* Told as a fetch's content comes in, on the fetching thread: the first `bytes` bytes of `file` (the temporary
 * file being written, which becomes `dest` by rename, same inode) are written, each of their blobs checked
 * against its hash; `whole` once all are and the content matched the file's hash. Returning false stops the
 * fetch, which then fails. */
typedef bool (*VlFetchProgress)(void *ctx, const char *file, uint64_t bytes, bool whole);
/* vl_engine_fetch telling `on_progress` (with `ctx`) as the content comes in; NULL tells nothing. */
char *vl_engine_fetch_streaming(VlEngine *engine, const char *path, const char *dest, VlFetchProgress on_progress,
                                void *ctx, char **out_error);
bool vl_engine_materialize(VlEngine *engine, const char *path, char **out_error);
/* Materializes `path` from a local copy of its committed bytes instead of the server: `source_fd` is the copy
 * opened for reading (read from its start, left open); refused when the copy's hash is not the record's. */
bool vl_engine_materialize_from(VlEngine *engine, const char *path, int source_fd, char **out_error);
bool vl_engine_evict(VlEngine *engine, const char *path, char **out_error);
/* Evicts as vl_engine_evict does, but only when no pass is running: otherwise changes nothing and sets
 * `*evicted` to false (true after an eviction). For callers that must not wait for a pass. */
bool vl_engine_evict_unless_busy(VlEngine *engine, const char *path, bool *evicted, char **out_error);
bool vl_engine_delete_placeholder(VlEngine *engine, const char *path, char **out_error);

/* Hands over an access token; false without an error when too little of its life is left. */
bool vl_engine_set_token(VlEngine *engine, const char *access_token, int64_t expires_at, char **out_error);

/* The content hash of a file, as the engine records it. */
char *vl_hash_file(const char *path, char **out_error);
void vl_string_free(char *text);

#ifdef __cplusplus
}
#endif

#endif /* VL_ENGINE_H */
