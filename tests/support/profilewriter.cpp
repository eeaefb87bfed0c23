/*
 * Builds a profile in memory as an ordered list of keys and values, writes it below a config
 * folder and reads single values back. The typed setters all end in the string form of Set, so
 * numbers, byte arrays and passwords share one replace-or-append rule. The temporary config home
 * changes the environment of the whole process, so code that looks up XDG_CONFIG_HOME has to run
 * while that object lives.
 */
#include "tests/support/profilewriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/viewer/viewerdes.h"

namespace {

// High half first: the byte 0x3A gives "3A", so the text is twice as long as the input.
std::string Hex(const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t index = 0; index < length; ++index) {
        text += digits[bytes[index] >> 4];
        text += digits[bytes[index] & 0xF];
    }
    return text;
}

// Counting the carriage return as blank lets lines with CRLF endings compare equal to plain ones.
std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

TestProfile& TestProfile::Set(const std::string& key, const std::string& text) {
    // A key that is already present keeps its place and only changes its value, so no key is
    // listed twice.
    for (auto& entry : m_entries) {
        if (entry.first == key) {
            entry.second = text;
            return *this;
        }
    }
    m_entries.emplace_back(key, text);
    return *this;
}

TestProfile& TestProfile::Set(const std::string& key, int value) {
    return Set(key, std::to_string(value));
}

TestProfile& TestProfile::SetPassword(const std::string& clear) {
    return Set("Password", ObfuscatedHex(clear));
}

TestProfile& TestProfile::SetPassword(const std::string& clear, const uint8_t obfuscationKey[8]) {
    return Set("Password", ObfuscatedHex(clear, obfuscationKey));
}

TestProfile& TestProfile::SetData(const std::string& key, const uint8_t* bytes, size_t length) {
    return Set(key, Hex(bytes, length));
}

TestProfile& TestProfile::Remove(const std::string& key) {
    std::erase_if(m_entries, [&](const auto& entry) { return entry.first == key; });
    return *this;
}

std::string TestProfile::Text() const {
    std::string text = "[QX_QUIRND]\n";
    for (const auto& [key, value] : m_entries) text += key + "=" + value + "\n";
    return text;
}

bool TestProfile::WriteTo(const std::string& configHome) const {
    std::error_code error;
    // The error is not looked at here: without the folder the file cannot open, and the stream
    // check below returns false.
    std::filesystem::create_directories(configHome + "/quirn", error);
    std::string path = configHome + "/quirn/quirn.ini";
    {
        std::ofstream file(path, std::ios::trunc);
        file << Text();
        if (!file.good()) return false;
    }
    return chmod(path.c_str(), 0600) == 0;
}

// The scan runs to the end, so the last of several equal keys wins; without a match *value stays
// untouched.
bool ReadProfileValue(const std::string& path, const std::string& key, std::string* value) {
    std::ifstream file(path);
    std::string line;
    bool inSection = false;
    bool found = false;
    while (std::getline(file, line)) {
        std::string trimmed = Trim(line);
        if (!trimmed.empty() && trimmed.front() == '[') {
            inSection = trimmed == "[QX_QUIRND]";
            continue;
        }
        // Splits at the first equals sign, so "a=b=c" gives key "a" and value "b=c".
        size_t equals = trimmed.find('=');
        if (inSection && equals != std::string::npos && Trim(trimmed.substr(0, equals)) == key) {
            *value = Trim(trimmed.substr(equals + 1));
            found = true;
        }
    }
    return found;
}

std::string ObfuscatedHex(const std::string& clear) {
    return ObfuscatedHex(clear, viewer::kDefaultObfuscationKey);
}

std::string ObfuscatedHex(const std::string& clear, const uint8_t obfuscationKey[8]) {
    uint8_t stored[8];
    viewer::ObfuscatePassword(clear, stored, obfuscationKey);
    return Hex(stored, sizeof stored);
}

TempConfigHome::TempConfigHome() {
    char pattern[] = "/tmp/quirn-config-XXXXXX";
    m_path = mkdtemp(pattern) ? pattern : "";
    if (const char* previous = getenv("XDG_CONFIG_HOME")) {
        m_hadPrevious = true;
        m_previous = previous;
    }
    setenv("XDG_CONFIG_HOME", m_path.c_str(), 1);
}

TempConfigHome::~TempConfigHome() {
    // An unset variable and an empty one differ, so the flag decides between restoring and
    // unsetting.
    if (m_hadPrevious) setenv("XDG_CONFIG_HOME", m_previous.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    std::error_code ignored;
    // The prefix test keeps remove_all away from any path mkdtemp did not make.
    if (m_path.rfind("/tmp/quirn-config-", 0) == 0) std::filesystem::remove_all(m_path, ignored);
}
