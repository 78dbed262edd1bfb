/*
 * Reads a small file whole into memory, and replaces one by writing a temporary file beside it,
 * flushing and closing that, then moving it over the target. The read hands its block over only
 * when complete, so a caller never sees part of a file. Two process-wide atomics, set by the test
 * functions at the end, let a write stop at a chosen byte or call a hook before the flush.
 */
#include "MorvaneProto/Client/Dovrel/RecordFile.h"

#include "Common/Misc/ErrorCodeException.h"

#include <windows.h>

#include <atomic>

namespace Zarn {

namespace {

// Any negative value means no cut; 0 is a real cut that leaves an empty temporary file.
std::atomic<int64_t> s_i64CutAfterBytes(-1);
std::atomic<void (*)()> s_pfnFlushHook(nullptr);

class CHandle
{
public:
    explicit CHandle(HANDLE h) : m_h(h) {}
    ~CHandle()
    {
        if (m_h != INVALID_HANDLE_VALUE)
            ::CloseHandle(m_h);
    }
    HANDLE Get() const { return m_h; }
    bool IsValid() const { return m_h != INVALID_HANDLE_VALUE; }
    bool Close()
    {
        // The member is cleared first so that the destructor does not close the same handle again.
        const HANDLE h = m_h;
        m_h = INVALID_HANDLE_VALUE;
        return ::CloseHandle(h) != 0;
    }

private:
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    HANDLE m_h;
};

// WriteFile may take fewer bytes than asked, so the rest is offered again. A success that wrote
// nothing counts as a failure, since the loop would otherwise never end.
bool WriteAll(HANDLE h, const uint8_t* pData, uint32_t uSize)
{
    while (uSize > 0)
    {
        DWORD dwWritten = 0;
        if (!::WriteFile(h, pData, uSize, &dwWritten, nullptr) || dwWritten == 0)
            return false;
        pData += dwWritten;
        uSize -= dwWritten;
    }
    return true;
}

} // namespace

bool ReadRecordFile(const std::string& sPath, uint32_t uLimit, CMallocedBlock& mbOut)
{
    mbOut.Resize(0);
    // Others may replace the file while it is read; the reader holds the old one.
    CHandle file(::CreateFileA(sPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid())
        return false;
    LARGE_INTEGER liSize = {};
    // The limit itself is refused: with uLimit 1024 the largest file read is 1023 bytes. As uLimit
    // has 32 bits, the cast below cannot lose any of the size.
    if (!::GetFileSizeEx(file.Get(), &liSize) || liSize.QuadPart < 0 || liSize.QuadPart >= uLimit)
        return false;
    const uint32_t uSize = static_cast<uint32_t>(liSize.QuadPart);
    if (uSize == 0)
        return false;
    // Filled apart from mbOut and swapped in at the end, so a read that fails half-way leaves
    // mbOut empty.
    CMallocedBlock mbRead(uSize);
    uint32_t uDone = 0;
    while (uDone < uSize)
    {
        DWORD dwRead = 0;
        if (!::ReadFile(file.Get(), mbRead.GetBlock() + uDone, uSize - uDone, &dwRead, nullptr) || dwRead == 0)
            return false;
        uDone += dwRead;
    }
    mbOut.Swap(mbRead);
    return true;
}

std::string GetRecordFileTempPath(const std::string& sPath)
{
    // In process 1234, "a.blob" gives "a.blob.1234.tmp": two processes writing the same record do
    // not share a temporary file.
    return sPath + "." + std::to_string(::GetCurrentProcessId()) + ".tmp";
}

void WriteRecordFile(const std::string& sPath, const uint8_t* pData, uint32_t uSize)
{
    const std::string sTemp = GetRecordFileTempPath(sPath);
    // Read once, so that both tests of the cut in this call see the same value.
    const int64_t i64Cut = s_i64CutAfterBytes;
    {
        CHandle file(::CreateFileA(sTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                   nullptr));
        if (!file.IsValid())
            throw common::CErrorCodeException("Failed to create " + sTemp, common::CErrorCodeException::eWin32Error);
        // For 100 bytes, a cut of 0 to 100 ends here, before the flush; 101 goes on and ends after
        // the close, before the move.
        if (i64Cut >= 0 && i64Cut <= static_cast<int64_t>(uSize))
        {
            WriteAll(file.Get(), pData, static_cast<uint32_t>(i64Cut));
            throw CRecordFileCutForTesting();
        }
        void (*const pfnFlushHook)() = s_pfnFlushHook;
        const bool bWritten = WriteAll(file.Get(), pData, uSize);
        if (bWritten && pfnFlushHook)
            pfnFlushHook();
        if (!bWritten || !::FlushFileBuffers(file.Get()))
        {
            // Saved at once, because closing and deleting can overwrite the thread's last error.
            const DWORD dwError = ::GetLastError();
            // The file is open without sharing, so it could not be deleted while this handle is
            // held.
            file.Close();
            ::DeleteFileA(sTemp.c_str());
            throw common::CErrorCodeException("Failed to write " + sTemp, common::CErrorCodeException::eWin32Error,
                                              dwError);
        }
        // Closed explicitly to learn of a failure; the move below also needs the unshared handle
        // gone.
        if (!file.Close())
            throw common::CErrorCodeException("Failed to close " + sTemp, common::CErrorCodeException::eWin32Error);
    }
    if (i64Cut > static_cast<int64_t>(uSize))
        throw CRecordFileCutForTesting();
    if (!::MoveFileExA(sTemp.c_str(), sPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    {
        const DWORD dwError = ::GetLastError();
        ::DeleteFileA(sTemp.c_str());
        throw common::CErrorCodeException("Failed to replace " + sPath, common::CErrorCodeException::eWin32Error,
                                          dwError);
    }
}

void SetRecordFileCutForTesting(int64_t i64CutAfterBytes)
{
    s_i64CutAfterBytes = i64CutAfterBytes;
}

void SetRecordFileFlushHookForTesting(void (*pfnHook)())
{
    s_pfnFlushHook = pfnHook;
}

} // namespace Zarn
