// What the two Windows registry iterators share: a key walked by enumeration index, a walk
// that ends where the system reports no more entries, and the key's end marker that equals
// any iterator standing there. TImpl is the iterator interface the walk implements.
//
// The key pointer is weak: the iterator neither owns the key nor takes its lock, and is used
// only while a handle of the key is held.
#pragma once

#include <cstdint>
#include <string>

namespace registry {

class CWin32Key;

template <class TImpl>
class CWin32IndexIterator : public TImpl
{
public:
    ~CWin32IndexIterator() override;

    void Next() override;
    bool IsEqual(const TImpl& other) const override;

protected:
    explicit CWin32IndexIterator(CWin32Key* pKey);
    CWin32IndexIterator(const CWin32IndexIterator& other);

    // The system's answer for the entry at m_uIndex, read into a buffer of the last counted
    // size: a Windows error number (0, ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS or a failure).
    virtual uint32_t ProbeEntry() const = 0;
    // The message of a failed read of the entry, naming the key.
    virtual std::string EntryErrorText() const = 0;

    // Whether the system has no entry at this position: the walk's end, whatever the count said.
    bool IsPastLast() const;

    CWin32Key* m_pRegKeyWeakReference;
    uint32_t m_uIndex;
    bool m_bEnd;

private:
    CWin32IndexIterator& operator=(const CWin32IndexIterator&) = delete;
};

} // namespace registry
