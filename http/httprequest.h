// zebHTTPRequestReader: reads one request's line and headers as the bytes
// arrive, in pieces of any size, so that one thread can read many requests
// at once without ever waiting on one of them. It takes nothing past the
// blank line that ends the headers: what follows belongs to whoever gets the
// connection next (a WebSocket's first frame).
//
//   zebHTTPRequestReader reader("/websockify");
//   const size_t taken = reader.Take(bytes, count);  // consume only `taken`
//   if (reader.State() == zebHTTPRequestReader::Complete) Serve(reader.Path());
#pragma once

#include <cstddef>
#include <string>

class zebHTTPRequestReader {
public:
    enum ReadState { RequestLine, Headers, Complete, Failed };

    // The longest request line kept; the rest of a longer one is read as
    // headers.
    static constexpr size_t RequestLineLimit = 1023;
    // Headers are only kept for the one path that needs them (an upgrade); a
    // browser's are far smaller.
    static constexpr size_t KeptHeaderLimit = 16384;

    // keptHeadersPath: the request path whose header text is kept; nullptr
    // keeps none.
    explicit zebHTTPRequestReader(const char* keptHeadersPath) : m_keptHeadersPath(keptHeadersPath) {}

    // Takes bytes until the request is complete or refused; returns how many.
    size_t Take(const char* data, size_t length);

    ReadState State() const { return m_state; }
    // Valid once the request line is read.
    const std::string& Path() const { return m_path; }
    bool HeadersKept() const { return m_keepHeaders; }
    // Every header line as received, up to and including the blank line.
    const std::string& HeaderText() const { return m_headers; }

private:
    void TakeLineByte(char byte);
    void EndRequestLine();
    void TakeHeaderByte(char byte);

    const char* m_keptHeadersPath;
    ReadState m_state = RequestLine;
    std::string m_line;
    std::string m_path;
    bool m_keepHeaders = false;
    std::string m_headers;
    // The request line's own line feed starts the first header line.
    bool m_lineBlank = true;
};
