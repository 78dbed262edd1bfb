#include "Common/Misc/RandomPool.h"

#include "Common/Misc/CriticalSectionLock.h"

#include <cstdlib>
#include <new>

namespace {

// Lives from static initialisation to process exit; guards the first construction.
struct CCreationLock
{
    CCreationLock() { InitializeCriticalSection(&m_CritSect); }
    ~CCreationLock() { DeleteCriticalSection(&m_CritSect); }
    CRITICAL_SECTION m_CritSect;
} s_CreationLock;

common::CThreadSafeAutoSeededRandomPoolSingleton* s_pInstance = nullptr;
alignas(common::CThreadSafeAutoSeededRandomPoolSingleton)
    unsigned char s_InstanceStorage[sizeof(common::CThreadSafeAutoSeededRandomPoolSingleton)];

} // namespace

namespace common {

// Non-blocking, seeded once with 16 bytes from the system's source; the pool's own size is 384 bytes.
CThreadSafeAutoSeededRandomPoolSingleton::CThreadSafeAutoSeededRandomPoolSingleton()
    : m_Pool(false, 16)
{
    InitializeCriticalSection(&m_CritSect);
}

CThreadSafeAutoSeededRandomPoolSingleton::~CThreadSafeAutoSeededRandomPoolSingleton()
{
    DeleteCriticalSection(&m_CritSect);
}

CThreadSafeAutoSeededRandomPoolSingleton& CThreadSafeAutoSeededRandomPoolSingleton::GetInstance()
{
    CCriticalSectionLock lock(&s_CreationLock.m_CritSect);
    if (s_pInstance == nullptr)
    {
        s_pInstance = new (s_InstanceStorage) CThreadSafeAutoSeededRandomPoolSingleton;
        // Registered after the creation lock's own destructor, so it runs before it.
        atexit([] { s_pInstance->~CThreadSafeAutoSeededRandomPoolSingleton(); });
    }
    return *s_pInstance;
}

CryptoPP::byte CThreadSafeAutoSeededRandomPoolSingleton::GenerateByte()
{
    CCriticalSectionLock lock(&m_CritSect);
    return m_Pool.GenerateByte();
}

unsigned int CThreadSafeAutoSeededRandomPoolSingleton::GenerateBit()
{
    CCriticalSectionLock lock(&m_CritSect);
    return m_Pool.GenerateBit();
}

CryptoPP::word32 CThreadSafeAutoSeededRandomPoolSingleton::GenerateWord32(CryptoPP::word32 min, CryptoPP::word32 max)
{
    CCriticalSectionLock lock(&m_CritSect);
    return m_Pool.GenerateWord32(min, max);
}

void CThreadSafeAutoSeededRandomPoolSingleton::GenerateBlock(CryptoPP::byte* pOutput, size_t uSize)
{
    CCriticalSectionLock lock(&m_CritSect);
    m_Pool.GenerateBlock(pOutput, uSize);
}

} // namespace common
