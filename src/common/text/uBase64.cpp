/*
 * Converts bytes to standard Base64 text wrapped into 76-character lines, and converts such text
 * back to bytes. The encoder first builds one unbroken string and then splits it with CR LF. The
 * decoder looks each character up in a 256-entry table built at compile time and skips characters
 * outside the alphabet, so wrapped text decodes without any preprocessing.
 */
#include "text/uBase64.h"

#include <array>
#include <cstdint>

namespace dorv {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineLength = 76;

// Every byte value maps to -1 except the 64 alphabet characters, which map to their index;
// DecodeBase64 treats -1 as "skip this character".
constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

}  // namespace

std::string EncodeBase64Lines(std::string_view pBytes) {
  std::string plain;
  plain.reserve((pBytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= pBytes.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(pBytes[i]) << 16) |
                       (static_cast<unsigned char>(pBytes[i + 1]) << 8) |
                       static_cast<unsigned char>(pBytes[i + 2]);
    plain += kAlphabet[(v >> 18) & 63];
    plain += kAlphabet[(v >> 12) & 63];
    plain += kAlphabet[(v >> 6) & 63];
    plain += kAlphabet[v & 63];
  }
  const size_t rest = pBytes.size() - i;
  // One leftover byte gives two characters plus "==", and two leftover bytes give three characters
  // plus "="; for example, 4 input bytes encode to 8 characters.
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(pBytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(pBytes[i + 1]) << 8;
    plain += kAlphabet[(v >> 18) & 63];
    plain += kAlphabet[(v >> 12) & 63];
    plain += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    plain += '=';
  }
  std::string out;
  out.reserve(plain.size() + plain.size() / kLineLength * 2);
  for (size_t pos = 0; pos < plain.size(); pos += kLineLength) {
    // The break goes before each line except the first, so a text of exactly 76 characters gets no
    // CR LF, and append copies only what remains for a short last line.
    if (pos > 0) out += "\r\n";
    out.append(plain, pos, kLineLength);
  }
  return out;
}

std::string DecodeBase64(std::string_view pText) {
  static constexpr auto kTable = DecodeTable();
  std::string out;
  out.reserve(pText.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : pText) {
    if (c == '=') break;
    const int8_t v = kTable[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Four characters give 24 bits, which is three bytes. Two trailing characters give 12 bits,
    // which is one byte, and the 4 leftover bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace dorv
