// zebHeldInput: what each viewer holds pressed.
#include "server/zebclientheld.h"

namespace {

using KeySets = std::map<zebClientId, std::set<uint32_t>>;

bool Erase(KeySets& sets, zebClientId id, uint32_t key) {
    auto keys = sets.find(id);
    return keys != sets.end() && keys->second.erase(key) != 0;
}

bool Contains(const KeySets& sets, zebClientId id, uint32_t key) {
    auto keys = sets.find(id);
    return keys != sets.end() && keys->second.count(key) != 0;
}

// Takes the viewer's keys out of the record; those no other viewer holds.
std::vector<uint32_t> TakeLeft(KeySets& sets, zebClientId id) {
    std::set<uint32_t> keys;
    if (auto own = sets.find(id); own != sets.end()) {
        keys.swap(own->second);
        sets.erase(own);
    }
    for (const auto& [other, otherKeys] : sets)
        for (uint32_t key : otherKeys) keys.erase(key);
    return std::vector<uint32_t>(keys.begin(), keys.end());
}

}  // namespace

void zebHeldInput::Press(zebClientId id, uint32_t keysym) {
    std::lock_guard held(m_lock);
    m_keys[id].insert(keysym);
}

bool zebHeldInput::Release(zebClientId id, uint32_t keysym) {
    std::lock_guard held(m_lock);
    return Erase(m_keys, id, keysym);
}

bool zebHeldInput::Holds(zebClientId id, uint32_t keysym) {
    std::lock_guard held(m_lock);
    return Contains(m_keys, id, keysym);
}

void zebHeldInput::PressScanCode(zebClientId id, uint32_t scanCode) {
    std::lock_guard held(m_lock);
    m_scanCodes[id].insert(scanCode);
}

bool zebHeldInput::ReleaseScanCode(zebClientId id, uint32_t scanCode) {
    std::lock_guard held(m_lock);
    return Erase(m_scanCodes, id, scanCode);
}

bool zebHeldInput::HoldsScanCode(zebClientId id, uint32_t scanCode) {
    std::lock_guard held(m_lock);
    return Contains(m_scanCodes, id, scanCode);
}

void zebHeldInput::SetButtons(zebClientId id, uint8_t mask) {
    std::lock_guard held(m_lock);
    m_buttons[id] = mask;
}

zebHeldInput::Left zebHeldInput::Leave(zebClientId id) {
    std::lock_guard held(m_lock);
    Left left;
    left.keysyms = TakeLeft(m_keys, id);
    left.scanCodes = TakeLeft(m_scanCodes, id);
    if (auto own = m_buttons.find(id); own != m_buttons.end()) {
        left.buttons = own->second;
        m_buttons.erase(own);
    }
    for (const auto& [other, mask] : m_buttons) left.buttons &= uint8_t(~mask);
    return left;
}
