// zebServer's admission: the password, the host filter and the blocking of
// hosts that keep failing.
#include "server/zebserver.h"

#include <algorithm>
#include <cstring>

#include "platform/zeblog.h"
#include "server/zebclient.h"
#include "server/zebhostpattern.h"

namespace {

constexpr time_t AttemptWindowSeconds = 10;
constexpr uint32_t AttemptsBeforeBlock = 5;

// Rows: query setting 0-4; columns: accept, query, reject.
constexpr int QueryAdjustment[5][3] = {
    {0, 0, 1},
    {0, 0, 2},
    {0, 1, 2},
    {1, 1, 2},
    {1, 2, 2},
};

}  // namespace

void zebServer::SetPassword(const uint8_t password[8]) {
    ClientsLock lock(m_clientsLock);
    memcpy(m_password, password, sizeof m_password);
}

void zebServer::GetPassword(uint8_t password[8]) {
    ClientsLock lock(m_clientsLock);
    memcpy(password, m_password, sizeof m_password);
}

void zebServer::SetAuthHosts(const char* hosts) {
    ClientsLock lock(m_clientsLock);
    if (!hosts) {
        theLog.Print(9, "zebserver : authhosts cleared\n");
        m_authHosts.reset();
        return;
    }
    theLog.Print(9, "zebserver : authhosts set to \"%s\"\n", hosts);
    m_authHosts = std::make_unique<std::string>(hosts);
}

std::string zebServer::AuthHosts() {
    ClientsLock lock(m_clientsLock);
    return m_authHosts ? *m_authHosts : std::string();
}

time_t zebServer::Now() {
    return m_clock();
}

void zebServer::AddConnectAttempt(const char* host) {
    if (!host) return;
    ClientsLock lock(m_clientsLock);
    AddConnectAttemptLocked(host);
}

zebServer::AttemptEffect zebServer::AddConnectAttemptLocked(const std::string& host) {
    time_t now = Now();
    for (ConnectAttempt& attempt : m_attempts) {
        if (attempt.host != host) continue;
        if (attempt.blocked) return AttemptEffect::None;  // blocked attempts do not refresh the record
        // The first attempt after a block ran out goes through even when
        // another host's connection aged the record first.
        if (attempt.released) {
            attempt.released = false;
            attempt.expiry = now + AttemptWindowSeconds;
            return AttemptEffect::TookRelease;
        }
        // A record whose time ran out counts afresh, as if ageing had removed
        // it: only attempts within 10 s of each other add up to a block.
        if (now > attempt.expiry)
            attempt.failures = 0;
        else if (++attempt.failures > AttemptsBeforeBlock)
            attempt.blocked = true;
        attempt.expiry = now + AttemptWindowSeconds;
        return AttemptEffect::Counted;
    }
    ConnectAttempt attempt;
    attempt.host = host;
    attempt.expiry = now + AttemptWindowSeconds;
    m_attempts.insert(m_attempts.begin(), attempt);
    return AttemptEffect::Counted;
}

// Undoes what one attempt did to its host's record, as far as the record
// still shows it: a record cleared or aged away since has nothing to undo.
void zebServer::WithdrawConnectAttemptLocked(const std::string& host, AttemptEffect effect) {
    auto record = std::find_if(m_attempts.begin(), m_attempts.end(),
                               [&](const ConnectAttempt& attempt) { return attempt.host == host; });
    if (record == m_attempts.end() || effect == AttemptEffect::None) return;
    if (effect == AttemptEffect::TookRelease) {
        if (!record->blocked) record->released = true;
        return;
    }
    if (record->failures == 0) {
        m_attempts.erase(record);  // it was the only attempt
        return;
    }
    --record->failures;
    if (record->failures <= AttemptsBeforeBlock) record->blocked = false;
}

void zebServer::CountConnectAttempt(zebClientId id, const char* host) {
    if (!host) return;
    ClientsLock lock(m_clientsLock);
    if (std::find(m_dismissedClients.begin(), m_dismissedClients.end(), id) != m_dismissedClients.end())
        return;
    m_admission[id].attempt = AddConnectAttemptLocked(host);
}

void zebServer::SetHandshakeStage(zebClientId id, zebHandshakeStage stage) {
    ClientsLock lock(m_clientsLock);
    m_admission[id].stage = stage;
}

void zebServer::ClearConnectAttempts(const char* host) {
    if (!host) return;
    ClientsLock lock(m_clientsLock);
    std::erase_if(m_attempts, [&](const ConnectAttempt& attempt) { return attempt.host == host; });
}

// Ages the attempt list; true when the host is blocked.
bool zebServer::AgeAttemptsLocked(const char* host) {
    time_t now = Now();
    bool blocked = false;
    for (auto attempt = m_attempts.begin(); attempt != m_attempts.end();) {
        if (now > attempt->expiry) {
            if (!attempt->blocked) {
                attempt = m_attempts.erase(attempt);
                continue;
            }
            attempt->blocked = false;
            attempt->expiry = now + AttemptWindowSeconds;
            // Released by this host's own attempt, that attempt is the one
            // that goes through; released by someone else's, it is still due.
            attempt->released = !(host && attempt->host == host);
        } else if (attempt->blocked && host && attempt->host == host) {
            blocked = true;
        }
        ++attempt;
    }
    return blocked;
}

int zebServer::FilterVerdictLocked(const char* host) {
    int verdict = 0;
    if (!m_authHosts) return verdict;
    for (const std::string& term : zebFilterTerms(*m_authHosts)) {
        int action;
        switch (term.empty() ? ' ' : term[0]) {  // an empty term has no valid action
        case '+': action = 0; break;
        case '?': action = 1; break;
        case '-': action = 2; break;
        default:
            theLog.Print(8, "zebserver : verify host - malformed AuthHosts string\n");
            continue;
        }
        const zebPatternMatch match = zebHostPatternMatches(term.substr(1), host);
        if (match == zebPatternMatch::Malformed)
            theLog.Print(8, "zebserver : verify host - malformed AuthHosts pattern %s\n", term.c_str());
        if (match == zebPatternMatch::Yes) verdict = action;
    }
    return verdict;
}

int zebServer::VerifyHost(const char* host) {
    return VerifyHost(host, nullptr);
}

int zebServer::VerifyHost(const char* host, bool* blocked) {
    ClientsLock lock(m_clientsLock);
    if (AgeAttemptsLocked(host)) {
        theLog.Print(1, "zebserver : connection attempt from %s blocked\n", host);
        if (blocked) *blocked = true;
        return 2;
    }
    if (!host) {
        theLog.Print(8, "zebserver : verify failed - null hostname\n");
        return 2;
    }
    int verdict = FilterVerdictLocked(host);
    int setting = m_querySetting;
    if (setting < 0 || setting > 4) return verdict;
    return QueryAdjustment[setting][verdict];
}

// Connections that have not authenticated may hold only a share of the
// slots, so that idle or stalling ones can never keep out a viewer that
// knows the password. When a newcomer finds its address's share or the
// whole share taken, a connection goes that is fair to close:
// - it has shown nothing yet, like the newcomer: one waiting for its
//   viewer's answer to the challenge (a person typing the password) or for
//   the local user is never closed for a connection that has said nothing;
// - it is from the newcomer's address when that address's share is full,
//   and otherwise from the most crowded address, never from one less
//   crowded than the newcomer's (the newcomer counted), so that an address
//   with one connection is not crowded out by addresses with many;
// - of those, the oldest: it has had the longest to finish its handshake.
// When no connection qualifies, the newcomer is the one refused.
bool zebServer::MakeRoomForNewcomerLocked(const std::string& host) {
    std::vector<zebClientId> waiting;
    for (zebClientId id : m_unauthClients)
        if (std::find(m_dismissedClients.begin(), m_dismissedClients.end(), id) == m_dismissedClients.end())
            waiting.push_back(id);
    auto crowding = [&](const std::string& of) {
        size_t count = of == host ? 1 : 0;  // the newcomer
        for (zebClientId id : waiting) count += of == m_clientTable[id]->GetName() ? 1 : 0;
        return count;
    };
    const size_t newcomerCrowding = crowding(host);
    const bool hostFull = newcomerCrowding > MaxUnauthClientsPerHost;
    if (!hostFull && waiting.size() < MaxUnauthClients) return true;

    zebClientId victim = 0;
    size_t victimCrowding = 0;
    for (zebClientId id : waiting) {  // oldest first
        if (m_admission[id].stage != zebHandshakeStage::AwaitingVersion) continue;
        const std::string name = m_clientTable[id]->GetName();
        if (hostFull && name != host) continue;
        const size_t count = crowding(name);
        if (count < newcomerCrowding || count <= victimCrowding) continue;
        victim = id;
        victimCrowding = count;
    }
    if (victim == 0) {
        theLog.Print(1, "zebserver : too many unauthenticated connections - refusing %s\n", host.c_str());
        return false;
    }
    theLog.Print(1, "zebserver : too many unauthenticated connections - closing the oldest (%hd)\n", victim);
    theLog.Print(0, "zebserver : viewer %s closed: too many connections\n", m_clientTable[victim]->GetPeer());
    DismissLocked(victim);
    return true;
}

void zebServer::DismissLocked(zebClientId id) {
    m_dismissedClients.push_back(id);
    WithdrawConnectAttemptLocked(m_clientTable[id]->GetName(), m_admission[id].attempt);
    m_admission[id].attempt = AttemptEffect::None;
    m_clientTable[id]->Kill();
}
