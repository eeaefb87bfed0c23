// Writes the profile a quirn under test reads: the "QX_QUIRND" section of
// <config home>/quirn/quirn.ini, with integers as decimal text and the
// Password as 16 hex digits obfuscated by the test viewer's own DES (so a
// test that logs in checks the server's cipher against an independent one).
//
//   TestProfile profile;
//   profile.Set("AuthRequired", 1).SetPassword("secret").Set("AutoPortSelect", 0).Set("PortNumber", port);
//   ASSERT_TRUE(profile.WriteTo(quirn.Home() + "/config"));   // or quirn.WriteProfile(profile.Text())
//
// TempConfigHome gives an in-process test its own XDG_CONFIG_HOME and puts
// the previous value back afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class TestProfile {
public:
    TestProfile& Set(const std::string& key, int value);
    TestProfile& Set(const std::string& key, const std::string& text);
    TestProfile& Set(const std::string& key, const char* text) { return Set(key, std::string(text)); }
    TestProfile& SetPassword(const std::string& clear);
    TestProfile& SetPassword(const std::string& clear, const uint8_t obfuscationKey[8]);
    TestProfile& SetData(const std::string& key, const uint8_t* bytes, size_t length);
    TestProfile& Remove(const std::string& key);

    // The whole file: "[QX_QUIRND]" and one "key=value" line per key, in the
    // order the keys were first set.
    std::string Text() const;
    // Writes <configHome>/quirn/quirn.ini (folders created, mode 0600).
    bool WriteTo(const std::string& configHome) const;

private:
    std::vector<std::pair<std::string, std::string>> m_entries;
};

// The value of a key in the "QX_QUIRND" section of a profile file; false when
// the file or the key is missing.
bool ReadProfileValue(const std::string& path, const std::string& key, std::string* value);
// The 16 hex digits a profile holds for a password under a key.
std::string ObfuscatedHex(const std::string& clear);
std::string ObfuscatedHex(const std::string& clear, const uint8_t obfuscationKey[8]);

class TempConfigHome {
public:
    TempConfigHome();
    ~TempConfigHome();
    TempConfigHome(const TempConfigHome&) = delete;
    TempConfigHome& operator=(const TempConfigHome&) = delete;

    const std::string& Path() const { return m_path; }
    std::string ProfilePath() const { return m_path + "/quirn/quirn.ini"; }
    bool Write(const TestProfile& profile) const { return profile.WriteTo(m_path); }

private:
    std::string m_path;
    bool m_hadPrevious = false;
    std::string m_previous;
};
