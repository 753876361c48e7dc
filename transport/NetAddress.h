#pragma once
#include <cstdint>
#include <string>

namespace nalto {

// The instrument's TCP port.
constexpr int kNetDefaultPort = 10001;

// Splits an address text into host and port: "host", "host:port",
// "[v6addr]:port", "[v6addr]", or a bare IPv6 address (more than one colon,
// no port). false for an empty host, an unclosed bracket or a port outside
// 1..65535.
bool SplitHostPort(const std::string& text, int defaultPort, std::string* host, int* port);

// Zero-terminated UTF-16 text to UTF-8; an unpaired surrogate becomes
// U+FFFD. A null pointer gives an empty text.
std::string Utf16ToUtf8(const char16_t* text);
std::u16string Utf8ToUtf16(const std::string& text);

}  // namespace nalto
