// The user profile: one INI text file a person can read and edit,
// $XDG_CONFIG_HOME/quirn/quirn.ini (by default ~/.config/quirn/quirn.ini).
// Sections are applications, lines "key=value" their keys. Integers are
// decimal text, binary data hexadecimal digits. Every write replaces the file
// atomically (temporary file + rename) with mode 0600, keeping the other
// keys, sections and comments as they were.
//
//   int32_t level = PrfQueryProfileInt("QX_QUIRND", "LogLevel", 0);
//   PrfWriteProfileString("QX_QUIRND", "LogFilename", "quirn.log");
//
// Text values are stored on one line: a backslash is written as "\\", line
// breaks as "\n" and "\r"; a value with blanks at either end is quoted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The profile file in use.
std::string PrfProfilePath();

// The machine-wide administrator file: quirn/quirn.ini in the first folder of
// $XDG_CONFIG_DIRS (by default /etc/xdg/quirn/quirn.ini). Users cannot edit
// it, so settings an administrator fixes there hold against the user's file.
std::string PrfMachineProfilePath();

// Reads an integer from the given profile file; false (and *value untouched)
// when the key is missing or not a decimal 32-bit number.
bool PrfQueryIntAt(const std::string& path, const char* application, const char* key, int32_t* value);
// Reads a text from the given profile file; false (and *value untouched)
// when the key is missing.
bool PrfQueryStringAt(const std::string& path, const char* application, const char* key, std::string* value);

// The integer under the key; the default when the key is missing or does not
// hold a decimal 32-bit number.
int32_t PrfQueryProfileInt(const char* application, const char* key, int32_t defaultValue);

// Copies the text under the key (or the default when missing) into the
// buffer, cut to fit, and returns the length copied including the
// terminating zero (0 when the buffer has no room).
size_t PrfQueryProfileString(const char* application, const char* key, const char* defaultText, char* buffer,
                             size_t bufferSize);

// Reads binary data. On entry *size is the buffer's size; on success it holds
// the number of bytes stored. False when the key is missing, is not
// hexadecimal data, or does not fit.
bool PrfQueryProfileData(const char* application, const char* key, void* buffer, size_t* size);

// Writes a text value; a null text deletes the key. False when the file could
// not be written.
bool PrfWriteProfileString(const char* application, const char* key, const char* text);
bool PrfWriteProfileData(const char* application, const char* key, const void* data, size_t size);
