// The security types a viewer of RFB 3.7 or 3.8 may choose from, and the
// settings that decide which are offered and in what order.
//
//   zebSecurityOffer offer = zebMakeSecurityOffer(settings.order, passwordNeeded,
//                                                  settings.credentials != nullptr, settings.refuseUnencrypted);
//   // offer.types: {19, 2}; offer.tlsSubtypes: {261, 258}
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class VSocketTlsCredentials;

namespace zebsecurity {
constexpr uint32_t None = 1;
constexpr uint32_t Challenge = 2;
constexpr uint32_t Tls = 19;
// The sub-types of Tls: the kind of TLS, then what follows inside it.
constexpr uint32_t AnonymousNone = 257;
constexpr uint32_t AnonymousChallenge = 258;
constexpr uint32_t CertificateNone = 260;
constexpr uint32_t CertificateChallenge = 261;

bool IsTlsSubtype(uint32_t type);
// The challenge-response types, which need the password.
bool NeedsPassword(uint32_t type);
bool IsAnonymous(uint32_t type);
}  // namespace zebsecurity

struct zebSecuritySettings {
    // Announces "RFB 003.003" as before, for viewers that mishandle a
    // higher version; every viewer then gets the 3.3 handshake.
    bool announceOldVersion = false;
    // Plain types (1, 2) and TLS sub-types (257-261) in the order offered.
    std::vector<uint32_t> order = {zebsecurity::CertificateChallenge, zebsecurity::AnonymousChallenge,
                                   zebsecurity::CertificateNone, zebsecurity::AnonymousNone,
                                   zebsecurity::Challenge, zebsecurity::None};
    // Refuses viewers that cannot encrypt, 3.3 viewers among them.
    bool refuseUnencrypted = false;
    // The certificate of the X.509 sub-types; without one only anonymous
    // TLS is offered.
    std::shared_ptr<const VSocketTlsCredentials> credentials;
};

struct zebSecurityOffer {
    std::vector<uint8_t> types;           // the list sent to the viewer
    std::vector<uint32_t> tlsSubtypes;    // offered after it chose Tls
};

// What the order allows for this connection: the challenge types when a
// password is needed and the others when not, the X.509 sub-types only with
// a certificate, the plain types only while unencrypted viewers are let in.
// Tls takes the place of its first allowed sub-type.
zebSecurityOffer zebMakeSecurityOffer(const std::vector<uint32_t>& order, bool passwordNeeded, bool certificate,
                                      bool refuseUnencrypted);

// Reads a list such as "261,258,2" (commas or blanks between numbers); false
// with the offending entry in error when one is not a type we speak. An empty
// text gives the default order.
bool zebParseSecurityOrder(const std::string& text, std::vector<uint32_t>& order, std::string& error);
std::string zebSecurityOrderText(const std::vector<uint32_t>& order);
