// Errors of the content formats (manifests, content versions, checksums, the content
// repository). The family stands apart from std::exception on purpose: a handler written for
// the standard bases does not see these, so every catch site names the class it wants.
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

    const std::string& GetMessageText() const { return m_sMessage; }

private:
    CContentException& operator=(const CContentException&) = delete;

    std::string m_sMessage;
};

#define ZARN_CONTENT_EXCEPTION(Name)                                          \
    class Name : public CContentException                                    \
    {                                                                         \
    public:                                                                   \
        explicit Name(const std::string& sMessage) : CContentException(sMessage) {} \
        Name(const Name& other) : CContentException(other) {}                \
        ~Name() override;                                                     \
    };

ZARN_CONTENT_EXCEPTION(CBuildManifestException)
ZARN_CONTENT_EXCEPTION(CManifestException)
ZARN_CONTENT_EXCEPTION(CManifestBinException)
ZARN_CONTENT_EXCEPTION(CContentVersionException)
ZARN_CONTENT_EXCEPTION(CChecksumException)
ZARN_CONTENT_EXCEPTION(CContentRepositoryException)

#undef ZARN_CONTENT_EXCEPTION

} // namespace Zarn
