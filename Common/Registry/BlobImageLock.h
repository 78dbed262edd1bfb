// The lock of a blob registry's loaded image: recursive (a slot holds it, and each key call on
// the way holds it once more), and it counts its holds itself. So a thread that must wait for a
// key another thread holds can let go of every hold it has, and take them all back after,
// without asking the system how often it entered. Any other blob tree that threads share in
// turn goes under a lock of this kind too (the ticket cache's user ticket): the tree's owner
// check asks the lock itself whether the calling thread holds it.
//
// Threads: any thread may enter and leave; LetGoAll and TakeBack only by a thread of its own
// holds. The owner and the count are written only by the thread that holds the lock.
#pragma once

#include "Common/Misc/MultiFieldBlob.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace registry {

class CBlobImageLock : public common::CMultiFieldBlob::IOwnerGuard
{
public:
    CBlobImageLock();
    ~CBlobImageLock();

    void Enter();
    void Leave();
    bool IsHeldByThisThread() const override;
    // Lets go of every hold this thread has (none when it holds none) and answers how many they
    // were, for TakeBack.
    uint32_t LetGoAll();
    void TakeBack(uint32_t uHolds);

    // Holds the lock for a scope; a null lock holds nothing.
    class CHeld
    {
    public:
        explicit CHeld(CBlobImageLock* pLock) : m_pLock(pLock)
        {
            if (m_pLock)
                m_pLock->Enter();
        }
        ~CHeld()
        {
            if (m_pLock)
                m_pLock->Leave();
        }

    private:
        CHeld(const CHeld&) = delete;
        CHeld& operator=(const CHeld&) = delete;

        CBlobImageLock* m_pLock;
    };

    // Lets go of every hold of this thread for a scope and takes them back at its end, or
    // earlier at TakeBack. Whoever uses it must find again, after, whatever it had found in the
    // image or the key tree: other threads change both meanwhile.
    class CLetGo
    {
    public:
        explicit CLetGo(CBlobImageLock* pLock) : m_pLock(pLock), m_uHolds(pLock ? pLock->LetGoAll() : 0) {}
        ~CLetGo() { TakeBack(); }
        void TakeBack()
        {
            if (m_pLock && m_uHolds != 0)
                m_pLock->TakeBack(m_uHolds);
            m_uHolds = 0;
        }

    private:
        CLetGo(const CLetGo&) = delete;
        CLetGo& operator=(const CLetGo&) = delete;

        CBlobImageLock* m_pLock;
        uint32_t m_uHolds;
    };

private:
    CBlobImageLock(const CBlobImageLock&) = delete;
    CBlobImageLock& operator=(const CBlobImageLock&) = delete;

    SRWLOCK m_Lock;
    // The holding thread (0: none). Read by any thread, but it can equal a thread's own id only
    // while that thread holds the lock, so that thread's question needs no more.
    std::atomic<DWORD> m_dwOwner;
    uint32_t m_uHolds;
};

} // namespace registry
