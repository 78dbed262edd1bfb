// An owned block of C-heap bytes. Not copyable: hand it on with Swap.
#pragma once

#include <cstdint>

class CMallocedBlock
{
public:
    // Allocates uSize (> 0) uninitialised bytes.
    explicit CMallocedBlock(uint32_t uSize);
    // Takes ownership of a block from malloc/realloc without copying; null gives an empty block.
    CMallocedBlock(uint32_t uSize, void* pBlock);
    ~CMallocedBlock();

    // Keeps the bytes up to the smaller size; 0 frees the block. On failure nothing changes.
    void Resize(uint32_t uNewSize);
    void Swap(CMallocedBlock& other);

    uint32_t GetSize() const { return m_uSizeOfMallocedBlock; }
    uint8_t* GetBlock() const { return m_pBlock; }

private:
    CMallocedBlock(const CMallocedBlock&) = delete;
    CMallocedBlock& operator=(const CMallocedBlock&) = delete;

    uint32_t m_uSizeOfMallocedBlock;
    uint8_t* m_pBlock;
};
