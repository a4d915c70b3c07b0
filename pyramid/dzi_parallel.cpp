// A pool of threads over numbered pieces of work.
#include "pyramid/dzi_private.h"

#include <atomic>
#include <exception>
#include <new>
#include <thread>

namespace dzi {

// Runs work on indices 0 to count - 1 over at most min(threads, count) threads, the caller among
// them. Each thread takes the next index from a shared atomic counter until the range ends or the
// failed flag is set, and the caller joins every helper it started before answering. With count 0
// no helper starts and the caller's loop ends at once.
bool runParallel(long count, int threads, const std::function<bool(long, std::string *)> &work,
                 std::string *why)
{
    std::atomic<long> next{0};
    std::atomic<bool> failed{false};
    std::mutex reasonLock;
    auto run = [&] {
        std::string mine;
        for (long k = next++; k < count && !failed; k = next++) {
            bool ok;
            try {
                ok = work(k, &mine);
            } catch (const std::bad_alloc &) {
                mine = "out of memory";
                ok = false;
            }
            if (!ok) {
                std::lock_guard<std::mutex> lock(reasonLock);
                // The exchange under the lock lets only the first failure's reason reach *why;
                // later failures just return.
                if (!failed.exchange(true)) why->swap(mine);
                return;
            }
        }
    };
    std::vector<std::thread> helpers;
    const long wanted = threads < count ? threads : count;
    for (long t = 1; t < wanted; t++) {
        try {
            helpers.emplace_back(run);
        } catch (const std::exception &) {
            break; // fewer helpers: the others take their share
        }
    }
    run();
    for (auto &t : helpers) t.join();
    return !failed;
}

} // namespace dzi
