// The server's clients lock, taken through a guard that checks the lock
// order: clients lock first, then the update lock. The desktop thread holds
// the update lock for a whole cycle and fans the changes out to the viewers
// under it, so it must never wait for the clients lock there, and no other
// thread may take the clients lock while it holds an update lock: either
// would let two threads wait for each other.
//
//   ClientsLock lock(m_clientsLock);   // aborts (debug builds) when an
//                                      // update lock is held
#pragma once

#include <cstdio>
#include <cstdlib>
#include <omnithread.h>

#include "platform/recursivemutex.h"

class ClientsLock {
public:
    explicit ClientsLock(omni_mutex& mutex) : m_mutex(mutex) {
        CheckOrder();
        m_mutex.lock();
    }
    ~ClientsLock() { m_mutex.unlock(); }
    ClientsLock(const ClientsLock&) = delete;
    ClientsLock& operator=(const ClientsLock&) = delete;

    static void CheckOrder() {
#ifndef NDEBUG
        if (RecursiveMutex::HeldByThisThread() != 0) {
            fprintf(stderr, "zebserver : clients lock taken while an update lock is held\n");
            abort();
        }
#endif
    }

private:
    omni_mutex& m_mutex;
};
