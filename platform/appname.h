// The program's name: message-box caption and the desktop name when the
// host has none worth showing.
#pragma once

inline constexpr const char* szAppName = "QUIRN";
