// Authentication-server command 1: account creation. The client builds the new account's
// record itself, with a salted digest of the passphrase in place of the passphrase, and sends
// it encrypted under a fresh AES key that only the server can recover: the server first sends
// an RSA public key signed with the master key; the client checks the signature, wraps the AES
// key under that key (RSA-OAEP) and sends the wrapped key, the encrypted record and a MAC.
//
// Thread safety: no shared state beyond the handshake's address words; any thread.
#pragma once

#include <string>

// True when the server created the account, false when it answered 0. Throws std::runtime_error
// "AuthenticationServerRSAPublicKey failed signature verifcation" when the server's key is not
// signed by the master key (nothing more is sent), the library's error for a key that does
// not decode, the record's error when it fails its own checks, and the socket layer's.
bool ASCreateAccount(const std::string& sAccountName, const std::string& sUserName, const std::string& sPassphrase);
