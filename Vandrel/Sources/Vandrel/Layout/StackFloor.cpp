/*
 * Finds where the calling thread's stack ends, caches it per thread, and tells whether the current
 * frame is still above a given floor.
 */
#include "Vandrel/Layout/LayoutOptions.h"

#include <pthread.h>

namespace vandrel {

uintptr_t stackFloorForCurrentThread(size_t reserve) {
    thread_local uintptr_t low = [] {
        pthread_attr_t attr;
        uintptr_t result = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) result = reinterpret_cast<uintptr_t>(addr);
            pthread_attr_destroy(&attr);
        }
        if (result == 0) {
            // No bounds known: assume 512 KiB below the current frame, the smallest common thread stack.
            char probe;
            result = reinterpret_cast<uintptr_t>(&probe) - 512 * 1024;
        }
        return result;
    }();
    // The reserve is added after caching, so each call may pass a different one.
    return low + reserve;
}

bool stackAboveFloor(uintptr_t floor) {
    char probe;
    // A floor of 0 turns the check off.
    return floor == 0 || reinterpret_cast<uintptr_t>(&probe) > floor;
}

} // namespace vandrel
