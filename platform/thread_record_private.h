// Per-thread records of the library: state a thread keeps between its calls (its chunk
// stocks, the header being read, its coverage image, ...), made on the thread's first need
// and destroyed when the thread ends. A call that cannot have its record fails with its own
// documented result; nothing here ends the process.
//
// Why not plain `thread_local` objects:
// - One with a destructor makes the C library register that destructor on the thread's
//   first use of it. The registration allocates, and glibc ends the process when it finds no
//   memory ("failed to register TLS destructor").
// - In a shared object loaded at run time (the Python extension module, a plug-in), TLS of
//   the default (general-dynamic) model is allocated by the C library on each thread's first
//   touch, and there too a failed allocation ends the process.
//
// ThreadRecord<T> keeps one pointer per thread, in the initial-exec TLS model: it lies in
// the static TLS block each thread gets with its stack, so reading or writing it never
// allocates. A shared object loaded at run time takes such variables from the C library's
// small reserve for them (about 1.5 KiB for all objects together) and fails to load, rather
// than failing later, when that is used up: keep the library's TLS to these pointers and a
// few words. The record itself is a T on the heap, made by the thread's first get(); when
// the thread ends, a POSIX thread-specific key (one per record type, made once) runs T's
// destructor and frees it.
//
// - get() is this thread's record, or NULL when it cannot be made now (no memory, or the
//   process has no key left); a later get() tries again. find() never makes one.
// - T is default-constructible without throwing; its storage is zeroed before the
//   constructor runs, as a `thread_local`'s is. Each record type has its own ThreadRecord:
//   use a type of the file's own, in an anonymous namespace.
// - T's destructor runs in the ending thread, after the thread's C++ `thread_local`
//   destructors; it may call the library, but from the first record destroyed on, no new
//   record is made in that thread (get() gives NULL, so calls take their no-record path).
// - The main thread's records are never destroyed: leaving main or calling exit() runs no
//   key destructors. They stay reachable through its pointers, so leak checkers see them in
//   use.
// - fork() copies the calling thread's records with its memory; the child's other threads
//   do not exist, nor do their records.
#ifndef POINTKIT_PLATFORM_THREAD_RECORD_PRIVATE_H
#define POINTKIT_PLATFORM_THREAD_RECORD_PRIVATE_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace threadrec {

// Makes the key kept at *key, with `destroy` as its destructor, unless *made says it is
// made; many threads may call at once. False when it cannot be made now.
bool key_once(std::atomic<bool> *made, pthread_key_t *key, void (*destroy)(void *));

// Whether this thread has started destroying its records (it is ending).
bool ending();

// Marks this thread as ending: no record is made in it from now on.
void mark_ending();

template <class T>
class ThreadRecord {
public:
    static_assert(alignof(T) <= alignof(std::max_align_t), "the heap aligns no further");

    // This thread's record, made on first use; NULL when it cannot be had now.
    static T *get()
    {
        T *mine = mine_;
        if (mine != nullptr) [[likely]] return mine;
        return make();
    }

    // This thread's record if one was made, else NULL; never makes one.
    static T *find() { return mine_; }

private:
    [[gnu::noinline, gnu::cold]] static T *make()
    {
        if (ending()) return nullptr;
        if (!key_once(&made_, &key_, destroy)) return nullptr;
        // Zeroed, then constructed, as a `thread_local` is: members that T's constructor
        // leaves alone start at 0.
        void *memory = std::calloc(1, sizeof(T));
        if (memory == nullptr) return nullptr;
        T *record = new (memory) T();
        // Keys past the first 32 of the process take memory here, and may refuse.
        if (pthread_setspecific(key_, record) != 0) {
            record->~T();
            std::free(memory);
            return nullptr;
        }
        mine_ = record;
        return record;
    }

    // The key's destructor: the C library has already cleared the thread's value.
    static void destroy(void *value)
    {
        mark_ending();
        mine_ = nullptr;
        T *record = static_cast<T *>(value);
        record->~T();
        std::free(record);
    }

    static inline std::atomic<bool> made_{false};
    static inline pthread_key_t key_;
    [[gnu::tls_model("initial-exec")]] static inline thread_local T *mine_ = nullptr;
};

} // namespace threadrec

#endif
