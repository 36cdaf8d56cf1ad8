// SPDX-License-Identifier: GPL-2.0-or-later
// Text put into the pictures' SVG and HTML: escaped for markup and for the
// script's data, and numbers as people read them.
#ifndef VARDEK_CLI_MARKUP_H
#define VARDEK_CLI_MARKUP_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vardek::cli {

// TEXT as character data or an attribute's value of XML and HTML.
inline std::string markup_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Control bytes are not allowed in XML 1.0, whatever a name holds.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
          out += '?';
        } else {
          out += c;
        }
    }
  }
  return out;
}

// TEXT as a quoted JavaScript string that may stand inside a <script>
// element: no "</script" can end it early, and bytes that are not UTF-8
// text (a guest's strings) come through as escapes.
inline std::string script_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f || c == '<' || c == '>' || c == '&') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// 1234567 as "1,234,567".
inline std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace vardek::cli

#endif
