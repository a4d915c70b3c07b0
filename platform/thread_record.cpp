// The keys of the per-thread records, and whether a thread is ending.
#include "platform/thread_record_private.h"

#include <mutex>

namespace {

// Record types are few; a key that does not fit here is still made, only never deleted.
constexpr int kMaxKeys = 32;
pthread_key_t keys[kMaxKeys];
int keyCount = 0;           // guarded by `making`
std::mutex making;          // trivially destructible: nothing is registered for exit

[[gnu::tls_model("initial-exec")]] thread_local bool threadEnding = false;

// When the library is part of a shared object that is unloaded, the keys go first, so that
// threads ending later do not call destructors whose code is gone (their records are then
// lost with the object). At the process's exit this changes nothing: threads still running
// end with it.
[[gnu::destructor]] void delete_keys()
{
    std::lock_guard<std::mutex> hold(making);
    for (int i = 0; i < keyCount; i++) pthread_key_delete(keys[i]);
    keyCount = 0;
}

} // namespace

bool threadrec::key_once(std::atomic<bool> *made, pthread_key_t *key, void (*destroy)(void *))
{
    if (made->load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> hold(making);
    if (made->load(std::memory_order_relaxed)) return true;
    if (pthread_key_create(key, destroy) != 0) return false;
    if (keyCount < kMaxKeys) keys[keyCount++] = *key;
    made->store(true, std::memory_order_release);
    return true;
}

bool threadrec::ending()
{
    return threadEnding;
}

void threadrec::mark_ending()
{
    threadEnding = true;
}
