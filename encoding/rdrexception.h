// The one exception type of the rdr output streams. Its text is
// "rdr::Exception: <message>", cut to 255 characters, so a catcher can log it
// without allocating.
#pragma once

namespace rdr {

class Exception {
public:
    explicit Exception(const char* message);
    virtual ~Exception() = default;
    virtual const char* str() const { return m_text; }

private:
    char m_text[256];
};

}  // namespace rdr
