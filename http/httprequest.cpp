#include "http/httprequest.h"

#include <cstdio>
#include <cstring>

#include "platform/zeblog.h"

size_t zebHTTPRequestReader::Take(const char* data, size_t length) {
    size_t taken = 0;
    while (taken < length && (m_state == RequestLine || m_state == Headers)) {
        const char byte = data[taken++];
        if (m_state == RequestLine) {
            TakeLineByte(byte);
        } else {
            TakeHeaderByte(byte);
        }
    }
    return taken;
}

// The line ends at its line feed, which is not kept, or once it is full.
void zebHTTPRequestReader::TakeLineByte(char byte) {
    if (byte != '\n') m_line.push_back(byte);
    if (byte == '\n' || m_line.size() >= RequestLineLimit) EndRequestLine();
}

void zebHTTPRequestReader::EndRequestLine() {
    char path[RequestLineLimit + 1];
    if (sscanf(m_line.c_str(), "GET %1023s ", path) != 1) {
        m_state = Failed;
        return;
    }
    m_line.clear();
    m_path = path;
    theLog.Print(1, "zebhttpconnect : file %s requested\n", path);
    m_keepHeaders = m_keptHeadersPath && m_path == m_keptHeadersPath;
    m_state = Headers;
}

// A line counts as blank unless it holds a printable byte (0x20-0x7F); a
// line feed that ends a blank line ends the headers.
void zebHTTPRequestReader::TakeHeaderByte(char byte) {
    if (m_keepHeaders) {
        if (m_headers.size() >= KeptHeaderLimit) {
            m_state = Failed;
            return;
        }
        m_headers.push_back(byte);
    }
    const auto value = static_cast<unsigned char>(byte);
    if (value == '\n') {
        if (m_lineBlank) {
            m_state = Complete;
            theLog.Print(9, "zebhttpconnect : parameters read\n");
        }
        m_lineBlank = true;
    } else if (value >= 0x20 && value <= 0x7F) {
        m_lineBlank = false;
    }
}
