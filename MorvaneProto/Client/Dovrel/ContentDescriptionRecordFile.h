// CContentDescriptionRecordFile: the client's copy of the content description record, the
// file "ContentDescriptionRecord.blob" in the client's folder, kept current with the
// authentication server by digest: the server is sent the SHA-1 of the copy held and answers
// that nothing is new or with the whole current record.
//
// The file is exactly the record as the server sent it. It is read only when smaller than
// 102400 bytes; a missing, short, unreadable or larger file counts as none. A new record is
// checked before it is kept or written, and it replaces the file through a temporary file
// that is flushed first, so a bad record or a crash part-way never loses the good file.
//
// One instance per process (GetInstance), used by the user-interface thread only; tests make
// their own over a folder of theirs. AskCurrentVersionId touches no instance and serves any
// thread.
#pragma once

#include "Common/Misc/MallocedBlock.h"

#include <cstdint>
#include <string>

namespace Zarn {

class CContentDescriptionRecord;

class CContentDescriptionRecordFile
{
public:
    // The largest file read is one byte below this.
    static const uint32_t cuMaxFileSize = 102400;
    static const char* const s_szFileName;

    // Over the client's folder; built by the first call.
    static CContentDescriptionRecordFile& GetInstance();

    // Reads the file in the folder, if there is a usable one.
    explicit CContentDescriptionRecordFile(const std::string& sFolder);

    // The latest record, checked: asks the server with the digest of the bytes held, keeps and
    // writes a newer record it sends. The exchange runs under the authentication server's wait
    // (AuthServerWait.h); what comes back is checked and written here, on the caller's thread.
    // Throws the network layer's exceptions, CUserCancelledException when the user ended the
    // wait (the record held and its file stay), and the record's when there is no record or
    // it does not pass its checks.
    CContentDescriptionRecord GetLatestRecord();

    // The application's current version id as the server's record has it now: asks for the
    // whole record, keeping and writing nothing. Throws the network layer's and the record's
    // exceptions, and std::runtime_error when the record holds no such application.
    static uint32_t AskCurrentVersionId(uint32_t uAppId);

    const std::string& GetPath() const { return m_sPath; }
    // The SHA-1 of the bytes held; 20 zero bytes while none are held.
    const uint8_t* GetDigest() const { return m_au8Digest; }
    uint32_t GetRecordSize() const { return m_mbRecord.GetSize(); }

private:
    CContentDescriptionRecordFile(const CContentDescriptionRecordFile&) = delete;
    CContentDescriptionRecordFile& operator=(const CContentDescriptionRecordFile&) = delete;

    std::string m_sPath;
    CMallocedBlock m_mbRecord;
    uint8_t m_au8Digest[20];
};

} // namespace Zarn
