// CWaitCursor: the hourglass for the life of the object, the previous cursor afterwards.
#pragma once

#include <windows.h>

class CWaitCursor
{
public:
    CWaitCursor() : m_hPrevious(::SetCursor(::LoadCursorA(nullptr, MAKEINTRESOURCEA(32514) /* IDC_WAIT */))) {}
    ~CWaitCursor() { ::SetCursor(m_hPrevious); }
    // Shows it again after something else changed the cursor.
    void Restore() { ::SetCursor(::LoadCursorA(nullptr, MAKEINTRESOURCEA(32514))); }

private:
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
    HCURSOR m_hPrevious;
};
