/*
 * Owns one malloc block together with its size and frees it on destruction. Contents move between
 * owners by Swap, and Resize keeps the pair consistent by changing both members only after realloc
 * has succeeded.
 */
#include "Common/Misc/MallocedBlock.h"

#include "Common/Misc/Assert.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

CMallocedBlock::CMallocedBlock(uint32_t uSize) : m_uSizeOfMallocedBlock(uSize), m_pBlock(nullptr)
{
    ASSERT_PRE_CONDITION("Non-zero m_uSizeOfMallocedBlock", m_uSizeOfMallocedBlock > 0);
    m_pBlock = static_cast<uint8_t*>(malloc(uSize));
    if (m_pBlock == nullptr && uSize > 0)
        throw std::runtime_error("CMallocedBlock(): malloc failed");
    if (m_pBlock == nullptr)
        m_uSizeOfMallocedBlock = 0;
}

CMallocedBlock::CMallocedBlock(uint32_t uSize, void* pBlock)
    : m_uSizeOfMallocedBlock(pBlock ? uSize : 0), m_pBlock(static_cast<uint8_t*>(pBlock))
{
    if (pBlock != nullptr && uSize == 0)
    {
        // The caller keeps its block: ownership was not taken.
        m_pBlock = nullptr;
        throw std::runtime_error("CMallocedBlock(): constructed with zero size block");
    }
}

CMallocedBlock::~CMallocedBlock()
{
    free(m_pBlock);
    m_pBlock = nullptr;
}

void CMallocedBlock::Resize(uint32_t uNewSize)
{
    // What realloc does with size 0 differs between libraries, so emptying is an explicit free.
    if (uNewSize == 0)
    {
        free(m_pBlock);
        m_pBlock = nullptr;
        m_uSizeOfMallocedBlock = 0;
        return;
    }
    // A failed realloc leaves the old block valid; the result goes to pNew first so that m_pBlock
    // is not lost before the throw.
    void* pNew = realloc(m_pBlock, uNewSize);
    if (pNew == nullptr)
        throw std::runtime_error("CMallocedBlock(): realloc failed");
    m_pBlock = static_cast<uint8_t*>(pNew);
    m_uSizeOfMallocedBlock = uNewSize;
}

void CMallocedBlock::Swap(CMallocedBlock& other)
{
    std::swap(m_uSizeOfMallocedBlock, other.m_uSizeOfMallocedBlock);
    std::swap(m_pBlock, other.m_pBlock);
}
