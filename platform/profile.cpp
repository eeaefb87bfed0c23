// The INI profile file. Every operation reads the file anew, so a value an
// administrator edits is seen at the next load without a restart.
#include "platform/profile.h"
#include "platform/statefolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// PrfProfilePath and WriteWholeFile both build on this folder, which keeps the temporary file
// beside the profile it will replace.
std::string ConfigFolder() {
    return UserQuirnFolder("XDG_CONFIG_HOME", ".config");
}

// Carriage returns count as blanks because getline removes only the line feed, so a file with CRLF
// line ends reads the same. Text made only of blanks gives an empty string.
std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Makes a value fit on one line and survive the trimming in KeyOf. Quotes are added when a blank
// stands at either end, and also when the text starts with a quote, because Unescape would
// otherwise strip a pair that belongs to the value: "quoted" is stored as ""quoted"" and loses
// just the outer pair when read.
std::string Escape(const std::string& text) {
    std::string escaped;
    for (char character : text) {
        if (character == '\\') escaped += "\\\\";
        else if (character == '\n') escaped += "\\n";
        else if (character == '\r') escaped += "\\r";
        else escaped += character;
    }
    bool quote = !escaped.empty() && (escaped.front() == ' ' || escaped.front() == '\t' ||
                                      escaped.back() == ' ' || escaped.back() == '\t' || escaped.front() == '"');
    return quote ? "\"" + escaped + "\"" : escaped;
}

// Reverses Escape, taking off the outer quotes first and then resolving escapes from left to
// right. A backslash before any character other than a backslash, n or r stays as it is, so a
// hand-typed C:\Temp reads unchanged.
std::string Unescape(std::string text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    std::string plain;
    for (size_t index = 0; index < text.size(); ++index) {
        char next = index + 1 < text.size() ? text[index + 1] : '\0';
        if (text[index] == '\\' && (next == '\\' || next == 'n' || next == 'r')) {
            plain += next == 'n' ? '\n' : next == 'r' ? '\r' : '\\';
            // Skips the second half of the pair. Without this, the stored C:\\new would have its
            // second backslash read together with the n as a line break.
            ++index;
        } else {
            plain += text[index];
        }
    }
    return plain;
}

// A file that does not exist gives no lines, so lookups report a missing key and UpdateKey starts
// a new profile.
std::vector<std::string> ReadLines(const std::string& path = PrfProfilePath()) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) lines.push_back(line);
    return lines;
}

bool IsSection(const std::string& line, std::string* name) {
    std::string trimmed = Trim(line);
    if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return false;
    if (name) *name = Trim(trimmed.substr(1, trimmed.size() - 2));
    return true;
}

// The key of a "key=value" line (empty for comments and other lines).
std::string KeyOf(const std::string& line, std::string* value) {
    std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') return "";
    // The first equals sign splits the line, so a value such as a=b keeps its own.
    size_t equals = trimmed.find('=');
    if (equals == std::string::npos) return "";
    // Trimming comes before unescaping, so blanks inside the quotes are kept.
    if (value) *value = Unescape(Trim(trimmed.substr(equals + 1)));
    return Trim(trimmed.substr(0, equals));
}

// Names are compared exactly, including case. When nothing matches, *value is left alone.
bool FindValue(const char* application, const char* key, std::string* value,
               const std::string& path = PrfProfilePath()) {
    bool inSection = false;
    bool found = false;
    for (const std::string& line : ReadLines(path)) {
        std::string section;
        if (IsSection(line, &section)) {
            // A header that repeats the section's name opens it again, so keys under both parts
            // are considered.
            inSection = section == application;
            continue;
        }
        std::string lineValue;
        if (inSection && KeyOf(line, &lineValue) == key) {
            *value = lineValue;  // the last occurrence wins, as a person editing expects
            found = true;
        }
    }
    return found;
}

// Writes a complete new file beside the profile and renames it into place, so a reader opens
// either the old content or the new, never half of it. On failure the old profile stays.
bool WriteWholeFile(const std::vector<std::string>& lines) {
    std::string folder = ConfigFolder();
    if (!MakeFolders(folder)) return false;
    std::string temporary = folder + "/.quirn.ini.XXXXXX";
    // mkstemp fills in the name in place, so the rename and unlink below use the real file name.
    int fd = mkstemp(temporary.data());  // created with mode 0600
    if (fd < 0) return false;
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    const char* next = text.data();
    size_t left = text.size();
    bool ok = true;
    while (ok && left > 0) {
        ssize_t written = write(fd, next, left);
        // An interrupted call wrote nothing, so the same bytes are tried again. A short write
        // moves the pointer on and loops for the rest.
        if (written < 0 && errno == EINTR) continue;
        ok = written > 0;
        if (ok) {
            next += written;
            left -= static_cast<size_t>(written);
        }
    }
    // The data is flushed before the rename, so that a crash does not leave the profile's name on
    // content that never reached the disk.
    ok = ok && fchmod(fd, 0600) == 0 && fsync(fd) == 0;
    // close stands on the left so that it runs even after an earlier failure.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), PrfProfilePath().c_str()) == 0;
    if (!ok) unlink(temporary.c_str());
    return ok;
}

// Replaces, adds (value non-null) or removes (null) the key's lines.
bool UpdateKey(const char* application, const char* key, const std::string* value) {
    std::vector<std::string> lines = ReadLines();
    std::vector<std::string> updated;
    bool inSection = false;
    bool sectionSeen = false;
    // A deletion counts as written from the start, so matching lines are dropped, nothing is
    // added, and the null value is never dereferenced.
    bool written = value == nullptr;
    size_t sectionEnd = 0;  // where a new key of the section goes
    for (const std::string& line : lines) {
        std::string section;
        if (IsSection(line, &section)) {
            inSection = section == application;
            sectionSeen = sectionSeen || inSection;
        } else if (inSection && KeyOf(line, nullptr) == key) {
            // The first match is replaced where it stands, which keeps the key's position in the
            // file.
            if (!written) {
                updated.push_back(std::string(key) + "=" + Escape(*value));
                written = true;
                sectionEnd = updated.size();
            }
            continue;  // duplicates go
        }
        updated.push_back(line);
        if (inSection && !Trim(line).empty()) sectionEnd = updated.size();
    }
    if (!written) {
        std::string entry = std::string(key) + "=" + Escape(*value);
        if (sectionSeen) {
            updated.insert(updated.begin() + static_cast<long>(sectionEnd), entry);
        } else {
            updated.push_back("[" + std::string(application) + "]");
            updated.push_back(entry);
        }
    }
    return WriteWholeFile(updated);
}

int HexDigit(char character) {
    if (character >= '0' && character <= '9') return character - '0';
    if (character >= 'a' && character <= 'f') return character - 'a' + 10;
    if (character >= 'A' && character <= 'F') return character - 'A' + 10;
    return -1;
}

}  // namespace

std::string PrfProfilePath() {
    return ConfigFolder() + "/quirn.ini";
}

std::string PrfMachineProfilePath() {
    // Only the first folder counts: the administrator's file is one file, not
    // a search a user could influence by adding folders further down.
    const char* folders = getenv("XDG_CONFIG_DIRS");
    // Without a colon, find gives npos and substr takes the whole text. An unset, empty or
    // relative first entry falls back to the default below.
    std::string first = folders ? std::string(folders).substr(0, std::string(folders).find(':')) : "";
    if (first.empty() || first[0] != '/') first = "/etc/xdg";
    return first + "/quirn/quirn.ini";
}

// Works because PrfQueryIntAt leaves the value untouched on failure, so the default placed there
// beforehand is returned.
int32_t PrfQueryProfileInt(const char* application, const char* key, int32_t defaultValue) {
    int32_t value = defaultValue;
    PrfQueryIntAt(PrfProfilePath(), application, key, &value);
    return value;
}

bool PrfQueryIntAt(const std::string& path, const char* application, const char* key, int32_t* value) {
    std::string text;
    // Empty text is refused here because strtoll would turn it into 0 without an error.
    if (!FindValue(application, key, &text, path) || text.empty()) return false;
    // strtoll sets errno only on failure, so a leftover value would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    long long number = strtoll(text.c_str(), &end, 10);
    // Three separate cases: errno catches numbers too large for long long, the end pointer catches
    // 12x, and the range test catches 2147483648.
    if (errno != 0 || *end != '\0' || number < INT32_MIN || number > INT32_MAX) return false;
    *value = static_cast<int32_t>(number);
    return true;
}

bool PrfQueryStringAt(const std::string& path, const char* application, const char* key, std::string* value) {
    return FindValue(application, key, value, path);
}

size_t PrfQueryProfileString(const char* application, const char* key, const char* defaultText, char* buffer,
                             size_t bufferSize) {
    std::string text;
    if (!FindValue(application, key, &text)) text = defaultText ? defaultText : "";
    // Must come before the next line, where bufferSize - 1 would wrap around for zero.
    if (bufferSize == 0) return 0;
    size_t length = text.size() < bufferSize - 1 ? text.size() : bufferSize - 1;
    memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    // Counts the terminating zero, so a result equal to bufferSize means the buffer is full,
    // whether or not the text was cut.
    return length + 1;
}

bool PrfQueryProfileData(const char* application, const char* key, void* buffer, size_t* size) {
    std::string text;
    if (!FindValue(application, key, &text) || text.size() % 2 != 0 || text.size() / 2 > *size) return false;
    // Decoding goes to a separate vector, so a bad digit halfway leaves the caller's buffer and
    // size unchanged.
    std::vector<uint8_t> bytes;
    for (size_t index = 0; index < text.size(); index += 2) {
        int high = HexDigit(text[index]), low = HexDigit(text[index + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    // An empty value succeeds with size 0. The copy is skipped then because an empty vector's data
    // pointer may be null.
    if (!bytes.empty()) memcpy(buffer, bytes.data(), bytes.size());
    *size = bytes.size();
    return true;
}

bool PrfWriteProfileString(const char* application, const char* key, const char* text) {
    // Only null deletes; an empty text is stored as a key with nothing after the equals sign.
    if (!text) return UpdateKey(application, key, nullptr);
    std::string value(text);
    return UpdateKey(application, key, &value);
}

bool PrfWriteProfileData(const char* application, const char* key, const void* data, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string value;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (size_t index = 0; index < size; ++index) {
        // The high half goes first, matching the order PrfQueryProfileData reads: 0x31 becomes the
        // characters 3 and 1.
        value += digits[bytes[index] >> 4];
        value += digits[bytes[index] & 0xF];
    }
    return UpdateKey(application, key, &value);
}
