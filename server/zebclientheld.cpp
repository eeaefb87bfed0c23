// zebHeldInput: what each viewer holds pressed.
#include "server/zebclientheld.h"

void zebHeldInput::Press(zebClientId id, uint32_t keysym) {
    std::lock_guard held(m_lock);
    m_keys[id].insert(keysym);
}

bool zebHeldInput::Release(zebClientId id, uint32_t keysym) {
    std::lock_guard held(m_lock);
    auto keys = m_keys.find(id);
    return keys != m_keys.end() && keys->second.erase(keysym) != 0;
}

bool zebHeldInput::Holds(zebClientId id, uint32_t keysym) {
    std::lock_guard held(m_lock);
    auto keys = m_keys.find(id);
    return keys != m_keys.end() && keys->second.count(keysym) != 0;
}

void zebHeldInput::SetButtons(zebClientId id, uint8_t mask) {
    std::lock_guard held(m_lock);
    m_buttons[id] = mask;
}

zebHeldInput::Left zebHeldInput::Leave(zebClientId id) {
    std::lock_guard held(m_lock);
    Left left;
    std::set<uint32_t> keys;
    if (auto own = m_keys.find(id); own != m_keys.end()) {
        keys.swap(own->second);
        m_keys.erase(own);
    }
    if (auto own = m_buttons.find(id); own != m_buttons.end()) {
        left.buttons = own->second;
        m_buttons.erase(own);
    }
    for (const auto& [other, otherKeys] : m_keys)
        for (uint32_t keysym : otherKeys) keys.erase(keysym);
    for (const auto& [other, mask] : m_buttons) left.buttons &= uint8_t(~mask);
    left.keysyms.assign(keys.begin(), keys.end());
    return left;
}
