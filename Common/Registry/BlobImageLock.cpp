#include "Common/Registry/BlobImageLock.h"

#include "Common/Misc/Assert.h"

namespace registry {

CBlobImageLock::CBlobImageLock() : m_dwOwner(0), m_uHolds(0)
{
    InitializeSRWLock(&m_Lock);
}

CBlobImageLock::~CBlobImageLock()
{
    DEBUG_ASSERT(m_uHolds == 0);
}

void CBlobImageLock::Enter()
{
    const DWORD dwSelf = GetCurrentThreadId();
    if (m_dwOwner.load(std::memory_order_relaxed) == dwSelf)
    {
        ++m_uHolds;
        return;
    }
    // Every holder holds it for one operation on the image, or for a slot's own file work,
    // which its bounds limit; a wait for a key lets go of it first.
    AcquireSRWLockExclusive(&m_Lock);
    m_dwOwner.store(dwSelf, std::memory_order_relaxed);
    m_uHolds = 1;
}

void CBlobImageLock::Leave()
{
    ASSERT_PRE_CONDITION("Image lock held by this thread", IsHeldByThisThread());
    if (--m_uHolds != 0)
        return;
    m_dwOwner.store(0, std::memory_order_relaxed);
    ReleaseSRWLockExclusive(&m_Lock);
}

bool CBlobImageLock::IsHeldByThisThread() const
{
    return m_dwOwner.load(std::memory_order_relaxed) == GetCurrentThreadId();
}

uint32_t CBlobImageLock::LetGoAll()
{
    if (!IsHeldByThisThread())
        return 0;
    const uint32_t uHolds = m_uHolds;
    m_uHolds = 0;
    m_dwOwner.store(0, std::memory_order_relaxed);
    ReleaseSRWLockExclusive(&m_Lock);
    return uHolds;
}

void CBlobImageLock::TakeBack(uint32_t uHolds)
{
    ASSERT_PRE_CONDITION("Holds to take back", uHolds != 0);
    ASSERT_PRE_CONDITION("Image lock not held by this thread", !IsHeldByThisThread());
    AcquireSRWLockExclusive(&m_Lock);
    m_dwOwner.store(GetCurrentThreadId(), std::memory_order_relaxed);
    m_uHolds = uHolds;
}

} // namespace registry
