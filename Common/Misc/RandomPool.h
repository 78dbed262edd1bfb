// The process-wide random generator: Crypto++'s auto-seeded pool behind a lock, so any
// thread may draw from it. Handed to Crypto++ wherever it wants a generator.
#pragma once

#include <windows.h>

#include <cryptopp/osrng.h>

namespace common {

class CThreadSafeAutoSeededRandomPoolSingleton : public CryptoPP::RandomNumberGenerator
{
public:
    static CThreadSafeAutoSeededRandomPoolSingleton& GetInstance();

    ~CThreadSafeAutoSeededRandomPoolSingleton() override;

    CryptoPP::byte GenerateByte() override;
    unsigned int GenerateBit() override;
    CryptoPP::word32 GenerateWord32(CryptoPP::word32 min = 0, CryptoPP::word32 max = 0xffffffffUL) override;
    void GenerateBlock(CryptoPP::byte* pOutput, size_t uSize) override;

private:
    CThreadSafeAutoSeededRandomPoolSingleton();
    CThreadSafeAutoSeededRandomPoolSingleton(const CThreadSafeAutoSeededRandomPoolSingleton&) = delete;
    CThreadSafeAutoSeededRandomPoolSingleton& operator=(const CThreadSafeAutoSeededRandomPoolSingleton&) = delete;

    CRITICAL_SECTION m_CritSect;
    CryptoPP::AutoSeededRandomPool m_Pool;
};

} // namespace common
