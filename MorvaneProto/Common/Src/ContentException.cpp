/*
 * Keeps the message text of a content exception and gives the destructors of the exception types
 * their bodies.
 */
#include "MorvaneProto/Common/Inc/ContentException.h"

namespace Zarn {

CContentException::CContentException(const std::string& sMessage) : m_sMessage(sMessage)
{
}

CContentException::CContentException(const CContentException& other) : m_sMessage(other.m_sMessage)
{
    // Checks the source as well as the new copy, but Invariant has an empty body, so neither call
    // can fail.
    other.Invariant();
    Invariant();
}

CContentException::~CContentException()
{
}

void CContentException::Invariant() const
{
}

CBuildManifestException::~CBuildManifestException() {}
CManifestException::~CManifestException() {}
CManifestBinException::~CManifestBinException() {}
CContentVersionException::~CContentVersionException() {}
CChecksumException::~CChecksumException() {}
CContentRepositoryException::~CContentRepositoryException() {}

} // namespace Zarn
