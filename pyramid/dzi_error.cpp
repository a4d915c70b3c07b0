// The reason of each thread's last failing pyramid call.
#include "pyramid/dzi.h"
#include "pyramid/dzi_private.h"
#include "platform/thread_record_private.h"

#include <cstring>

namespace {

// Kept per thread in a record, not a `thread_local` string: see thread_record_private.h.
struct Reason {
    char text[1024];
};
using MyReason = threadrec::ThreadRecord<Reason>;

// Whether the last reason could not be kept for want of its record.
[[gnu::tls_model("initial-exec")]] thread_local bool reasonLost = false;

} // namespace

namespace dzi {

int fail(const std::string &why)
{
    Reason *reason = MyReason::get();
    reasonLost = reason == nullptr;
    if (reason != nullptr) {
        const size_t n = why.size() < sizeof reason->text - 1 ? why.size() : sizeof reason->text - 1;
        std::memcpy(reason->text, why.data(), n);
        reason->text[n] = '\0';
    }
    return -1;
}

void clear()
{
    reasonLost = false;
    if (Reason *reason = MyReason::find()) reason->text[0] = '\0';
}

} // namespace dzi

const char *dziError(void)
{
    if (reasonLost) return "out of memory";
    const Reason *reason = MyReason::find();
    return reason == nullptr ? "" : reason->text;
}
