// Errors of the content formats (manifests, content versions, checksums, the content
// repository).
//
// The family stands apart from the standard exceptions on purpose: a handler written for
// std::exception does not see these, so every catch site names the class it wants.
#pragma once

#include <string>

namespace Zarn {

class CContentException
{
public:
    explicit CContentException(const std::string& sMessage);
    CContentException(const CContentException& other);
    virtual ~CContentException();
    virtual void Invariant() const;

    const std::string& GetMessage() const { return m_sMessage; }

private:
    CContentException& operator=(const CContentException&) = delete;

    std::string m_sMessage;
};

#define ZARN_CONTENT_EXCEPTION(name)                                                   \
    class name : public CContentException                                              \
    {                                                                                  \
    public:                                                                            \
        explicit name(const std::string& sMessage) : CContentException(sMessage) {}    \
        name(const name& other) : CContentException(other) {}                           \
        ~name() override;                                                              \
    };

ZARN_CONTENT_EXCEPTION(CBuildManifestException)
ZARN_CONTENT_EXCEPTION(CManifestException)
ZARN_CONTENT_EXCEPTION(CManifestBinException)
ZARN_CONTENT_EXCEPTION(CContentVersionException)
ZARN_CONTENT_EXCEPTION(CChecksumException)
ZARN_CONTENT_EXCEPTION(CContentRepositoryException)

#undef ZARN_CONTENT_EXCEPTION

} // namespace Zarn
