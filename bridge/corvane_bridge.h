/* Entries of libcorvane.so, the GUI's way to corvane_service. */
#ifndef CORVANE_BRIDGE_H
#define CORVANE_BRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CORVANE_BRIDGE_EXPORT __attribute__((visibility("default")))

/* Posts a 64-bit item into the GUI's event loop identified by `port`. Must be
 * callable from any thread; returns non-zero when the item was queued. The
 * loop hands each queued item to corvane_events_execute. */
typedef int8_t (*CorvanePostItem)(int64_t port, int64_t item);

/* What corvane_events_init needs of the GUI's event loop. */
typedef struct CorvaneEventLoop {
    uint32_t struct_size; /* sizeof(CorvaneEventLoop) */
    CorvanePostItem post_item;
} CorvaneEventLoop;

/* Receives one service event: its EventType number and its value. */
typedef void (*CorvaneEventCallback)(int32_t event_type, int32_t value);

/* Version of the bridge: major * 10000 + minor * 100 + patch. */
CORVANE_BRIDGE_EXPORT int64_t corvane_api_version(void);

/* Calls the service method `method` with the request bytes (length 0 and null
 * for no request). On success returns 1 and, when both cells are given, stores
 * the response length and a malloc'd copy of the response bytes (null for an
 * empty response); the caller frees it with free(). Any other result is a
 * failure. The bridge never keeps or frees what the caller passes. */
CORVANE_BRIDGE_EXPORT uint8_t corvane_api_call(const char* method, uint64_t request_length, const uint8_t* request,
                                               uint64_t* response_length, uint8_t** response);

/* Takes the GUI's way of posting into its loop; 0 on success. */
CORVANE_BRIDGE_EXPORT intptr_t corvane_events_init(const CorvaneEventLoop* loop);

/* Starts delivering the service's events to `callback` through items posted
 * to `port`; non-zero on success. One registration at a time: a later one
 * replaces it. */
CORVANE_BRIDGE_EXPORT int8_t corvane_events_subscribe(int64_t port, int64_t handler_id, CorvaneEventCallback callback);

/* Stops the delivery registered under `handler_id`; non-zero when it was. */
CORVANE_BRIDGE_EXPORT int8_t corvane_events_unsubscribe(int64_t handler_id);

/* Runs one posted item on the GUI's thread: calls its callback with the
 * event and frees the item. */
CORVANE_BRIDGE_EXPORT void corvane_events_execute(void* item);

/* For tests: the deadline of one call and the bound on waiting for a started
 * service, in milliseconds (0 keeps the current value). */
CORVANE_BRIDGE_EXPORT void corvane_bridge_set_timeouts(uint32_t call_ms, uint32_t start_ms);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_BRIDGE_H */
