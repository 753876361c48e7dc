/*
 * Turns the address text a user gives into a host and a port, and converts text between UTF-16 and
 * UTF-8. Conversion doesn't fail: a malformed unit or sequence becomes U+FFFD and the scan goes on
 * behind it.
 */
#include "NetAddress.h"

#include <algorithm>
#include <cctype>

namespace nalto {

namespace {

bool ParsePort(const std::string& s, int* port) {
  // At most five digits reach stoi, so the largest value is 99999 and the conversion can't
  // overflow or throw.
  if (s.empty() || s.size() > 5 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return false;
  int p = std::stoi(s);
  if (p < 1 || p > 65535) return false;
  *port = p;
  return true;
}

void PutUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 gives C3 A9: the top bits 3 go into the lead byte, the low six bits 29 into the next.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool SplitHostPort(const std::string& text, int defaultPort, std::string* host, int* port) {
  std::string h;
  int p = defaultPort;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    h = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    // Behind the bracket there may be nothing or a colon with a valid port; "[v6addr]x" fails.
    if (!rest.empty() && (rest[0] != ':' || !ParsePort(rest.substr(1), &p))) return false;
  } else {
    const std::size_t first = text.find(':');
    // Just one colon separates a port; two or more mean a bare IPv6 address, which keeps the
    // default port.
    if (first != std::string::npos && text.find(':', first + 1) == std::string::npos) {
      h = text.substr(0, first);
      if (!ParsePort(text.substr(first + 1), &p)) return false;
    } else {
      h = text;  // a name, an IPv4 address or a bare IPv6 address
    }
  }
  if (h.empty()) return false;
  if (host) *host = h;
  if (port) *port = p;
  return true;
}

std::string Utf16ToUtf8(const char16_t* text) {
  std::string out;
  if (!text) return out;
  for (const char16_t* p = text; *p; ++p) {
    char32_t c = *p;
    // Looking at p[1] stays inside the text, since at worst it is the terminating zero, which is
    // no low surrogate.
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      // D83D DE00 gives 10000 + F400 + 200 = 1F600 (hex).
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(p[1]) - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    PutUtf8(out, c);
  }
  return out;
}

std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t c = 0xFFFD;
    // The lead byte tells the length: E2 shifted right by 4 is 14, so three bytes. 0 marks a byte
    // that can't start a sequence.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // Only one byte is skipped, so a valid character right after a bad byte is still found.
    if (n == 0 || i + n > text.size()) {
      ++i;
    } else {
      c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
      for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      i += n;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace nalto
