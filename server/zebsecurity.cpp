#include "server/zebsecurity.h"

#include <algorithm>
#include <cstdlib>

namespace zebsecurity {

bool IsTlsSubtype(uint32_t type) {
    return type == AnonymousNone || type == AnonymousChallenge || type == CertificateNone ||
           type == CertificateChallenge;
}

bool NeedsPassword(uint32_t type) {
    return type == Challenge || type == AnonymousChallenge || type == CertificateChallenge;
}

bool IsAnonymous(uint32_t type) {
    return type == AnonymousNone || type == AnonymousChallenge;
}

}  // namespace zebsecurity

using namespace zebsecurity;

zebSecurityOffer zebMakeSecurityOffer(const std::vector<uint32_t>& order, bool passwordNeeded, bool certificate,
                                      bool refuseUnencrypted) {
    zebSecurityOffer offer;
    const auto contains = [](const auto& list, uint32_t value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    };
    for (const uint32_t type : order) {
        if (NeedsPassword(type) != passwordNeeded) continue;
        if (IsTlsSubtype(type)) {
            if ((!certificate && !IsAnonymous(type)) || contains(offer.tlsSubtypes, type)) continue;
            offer.tlsSubtypes.push_back(type);
            if (!contains(offer.types, Tls)) offer.types.push_back(uint8_t(Tls));
        } else if ((type == None || type == Challenge) && !refuseUnencrypted && !contains(offer.types, type)) {
            offer.types.push_back(uint8_t(type));
        }
    }
    return offer;
}

bool zebParseSecurityOrder(const std::string& text, std::vector<uint32_t>& order, std::string& error) {
    std::vector<uint32_t> parsed;
    size_t position = 0;
    while (position < text.size()) {
        const size_t end = text.find_first_of(", \t", position);
        const std::string entry = text.substr(position, end == std::string::npos ? std::string::npos : end - position);
        position = end == std::string::npos ? text.size() : end + 1;
        if (entry.empty()) continue;
        char* stop = nullptr;
        const unsigned long value = strtoul(entry.c_str(), &stop, 10);
        if (*stop != '\0' || !(value == None || value == Challenge || IsTlsSubtype(uint32_t(value)))) {
            error = entry;
            return false;
        }
        parsed.push_back(uint32_t(value));
    }
    order = parsed.empty() ? zebSecuritySettings().order : parsed;
    return true;
}

std::string zebSecurityOrderText(const std::vector<uint32_t>& order) {
    std::string text;
    for (const uint32_t type : order) text += (text.empty() ? "" : ",") + std::to_string(type);
    return text;
}
