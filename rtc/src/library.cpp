// rtcCleanup: the one entry point that reaches every module at once, so it
// lives above them all rather than in the registry they build on.
#include "boundary.h"
#include "loop.h"
#include "peerconnection.h"
#include "registry.h"
#include "ws.h"

#include <rtc/rtc.h>

#include <mutex>

namespace {

// rtcCleanup waits at most this long for running callbacks, the library
// thread and the SCTP stack (rtc.h promises 10 s).
constexpr uint64_t CLEANUP_WAIT_MS = 10000;

void library_cleanup() {
    uint64_t deadline = loop_now_ms() + CLEANUP_WAIT_MS;
    {
        std::unique_lock<std::mutex> lock(rtc_lock);
        registry_delete_all(lock, deadline);
        ws_close_all();
        // In the same hold of the lock, so that no other thread creates an
        // object in a library whose thread is about to go away.
        if (!loop_on_thread()) loop_request_stop();
    }
    // The loop cannot wait for itself; from a callback everything is
    // deleted and the thread stays for the next use.
    if (loop_on_thread()) {
        std::unique_lock<std::mutex> lock(rtc_lock);
        pc_cleanup_transport(lock, deadline);
        return;
    }
    loop_stop(deadline);
    // usrsctp refuses to finish while closed sockets linger: retried until
    // the deadline, with no library thread left to race with.
    std::unique_lock<std::mutex> lock(rtc_lock);
    pc_cleanup_transport(lock, deadline);
}

}  // namespace

extern "C" void rtcCleanup(void) {
    api_call_void("rtcCleanup", [] { library_cleanup(); });
}
