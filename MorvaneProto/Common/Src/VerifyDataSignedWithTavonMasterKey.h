// Checks a block of data against a signature made with the service's master private key.
// The master public key travels inside the program as resource BINDATA 316 (an RSA-1024
// X.509 public key, chosen at build time); signatures are PKCS #1 v1.5 with SHA-1.
//
// Stateless: the resource is read on every call, from any thread.
#pragma once

#include <cstdint>

// True when the signature verifies; a wrong signature is false, not an error. A signature of
// another length than the key's throws std::runtime_error "Bad uSizeOfSignature"; a resource
// that cannot be loaded or locked throws its own std::runtime_error.
bool VerifyDataSignedWithTavonMasterKey(const unsigned char* pData, uint32_t uSizeOfData,
                                        const unsigned char* pSignature, uint32_t uSizeOfSignature);
