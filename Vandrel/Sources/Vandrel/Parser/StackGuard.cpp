/*
 * Asks pthreads for the stack's lowest address on a thread's first call and keeps it in a
 * thread_local, so later calls only read it; a failed query stays 0 for that thread.
 */
#include "Vandrel/Parser/StackGuard.h"

#include <pthread.h>

namespace vandrel {

uintptr_t currentThreadStackLow() {
    thread_local uintptr_t low = [] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
        void* addr = nullptr;
        size_t size = 0;
        uintptr_t result = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0) result = reinterpret_cast<uintptr_t>(addr);
        pthread_attr_destroy(&attr);
        return result;
    }();
    return low;
}

} // namespace vandrel
