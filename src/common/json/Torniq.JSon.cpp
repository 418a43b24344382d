/*
 * Builds a JSON tree of owned nodes. TJson holds one top-level array or object, arrays hold
 * TJsonValue items, and objects hold TJsonPair items, each owning one value that may own a further
 * array or object. Every node keeps its owner, which NearestPairName follows to label errors and
 * ContainerDepth follows to limit nesting. Parsing works top-down on text: a container trims its
 * body, splits it on top-level commas with Split and hands each piece to a new child's Parse,
 * while Stringify walks the tree back to text. Copies go through Clone helpers that build the new
 * subtree before the target is cleared.
 */
#include "json/Torniq.JSon.h"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/uErrors.h"
#include "text/uBase64.h"

namespace dorv {

namespace {

// Compares ASCII letters without regard to case; other bytes, UTF-8 included, must match exactly.
// Used for the literals and for looking up pair names.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

[[noreturn]] void IndexError(int pIndex) {
  throw EArgumentError("List index out of bounds (" + std::to_string(pIndex) + ")");
}

// A negative index fails the first test; the cast then compares the rest against pCount.
void CheckIndex(int pIndex, size_t pCount) {
  if (pIndex < 0 || static_cast<size_t>(pIndex) >= pCount) IndexError(pIndex);
}

// One code point of UTF-8 text at pText[pPos]; an invalid sequence reads as
// U+FFFD of one byte.
char32_t NextCodePoint(std::string_view pText, size_t& pPos) {
  const auto b0 = static_cast<unsigned char>(pText[pPos]);
  if (b0 < 0x80) {
    ++pPos;
    return b0;
  }
  // The lead byte picks the length and its payload bits: 110xxxxx two bytes, 1110xxxx three,
  // 11110xxx four. A stray continuation byte, or 0xF8 and above, leaves len at 0 and is invalid.
  size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  }
  bool valid = len > 0 && pPos + len <= pText.size();
  for (size_t k = 1; valid && k < len; ++k) {
    const auto b = static_cast<unsigned char>(pText[pPos + k]);
    valid = (b & 0xC0) == 0x80;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, values past U+10FFFF and surrogates are rejected. Example: C0 80 decodes to 0,
  // below the two-byte minimum 0x80, so it reads as U+FFFD and only one byte is consumed; the 80
  // then reads as another U+FFFD.
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (valid && (cp < kMinimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
    valid = false;
  if (!valid) {
    ++pPos;
    return 0xFFFD;
  }
  pPos += len;
  return cp;
}

// Inverse of NextCodePoint for a valid code point; its one caller, Decode, turns lone surrogates
// into U+FFFD first.
void AppendUtf8(std::string& pOut, char32_t pCp) {
  if (pCp < 0x80) {
    pOut += static_cast<char>(pCp);
  } else if (pCp < 0x800) {
    pOut += static_cast<char>(0xC0 | (pCp >> 6));
    pOut += static_cast<char>(0x80 | (pCp & 0x3F));
  } else if (pCp < 0x10000) {
    pOut += static_cast<char>(0xE0 | (pCp >> 12));
    pOut += static_cast<char>(0x80 | ((pCp >> 6) & 0x3F));
    pOut += static_cast<char>(0x80 | (pCp & 0x3F));
  } else {
    pOut += static_cast<char>(0xF0 | (pCp >> 18));
    pOut += static_cast<char>(0x80 | ((pCp >> 12) & 0x3F));
    pOut += static_cast<char>(0x80 | ((pCp >> 6) & 0x3F));
    pOut += static_cast<char>(0x80 | (pCp & 0x3F));
  }
}

void AppendUnitEscape(std::string& pOut, unsigned pUnit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", pUnit & 0xFFFF);
  pOut += buf;
}

// The four characters after "\u" as a UTF-16 code unit; -1 when they are not hexadecimal.
int HexUnit(std::string_view pDigits) {
  // Example: "00e9" gives 233. Decode checks that four characters are there before calling.
  int v = 0;
  for (const char c : pDigits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return -1;
    v = v * 16 + d;
  }
  return v;
}

// Anything but [ or { is taken to be a quote.
char CloserOf(char pOpener) { return pOpener == '[' ? ']' : pOpener == '{' ? '}' : '"'; }

// From the opener at pText[pStart], the position of its matching closer, or the
// text's size when the text ends first. Nested openers are kept on a stack of
// their own, so deep nesting costs memory, not call depth.
size_t SkipToCloser(std::string_view pText, size_t pStart) {
  // Inside a string, only a backslash (which skips the next character) and the closing quote
  // matter. Example: for [1,"]",{}] the ] inside the quotes is passed over, the {} pair is pushed
  // and popped, and the position of the last ] is returned.
  std::vector<char> closers{CloserOf(pText[pStart])};
  size_t i = pStart + 1;
  while (i < pText.size()) {
    const char c = pText[i];
    const char closer = closers.back();
    if (closer == '"') {
      if (c == '\\') {
        // An escape may step past the end; the loop test then ends the scan and the size is
        // returned.
        i += 2;
        continue;
      }
      if (c == '"') {
        closers.pop_back();
        if (closers.empty()) return i;
      }
      ++i;
      continue;
    }
    if (c == closer) {
      closers.pop_back();
      if (closers.empty()) return i;
    } else if (c == '"' || c == '[' || c == '{') {
      closers.push_back(CloserOf(c));
    }
    ++i;
  }
  return pText.size();
}

locale_t CLocale() {
  // Made once and kept for the whole process, so number parsing never depends on the global
  // locale's decimal separator.
  static const locale_t kLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return kLocale;
}

// Appends the escaped form of pText (see TJsonBase::Encode) to pOut.
void AppendEncoded(std::string& pOut, std::string_view pText) {
  // Reserves an eighth extra for escapes; the string still grows if more are needed.
  pOut.reserve(pOut.size() + pText.size() + pText.size() / 8);
  size_t pos = 0;
  while (pos < pText.size()) {
    const char32_t cp = NextCodePoint(pText, pos);
    switch (cp) {
      case 0x08:
        pOut += "\\b";
        break;
      case 0x09:
        pOut += "\\t";
        break;
      case 0x0A:
        pOut += "\\n";
        break;
      case 0x0C:
        pOut += "\\f";
        break;
      case 0x0D:
        pOut += "\\r";
        break;
      case '"':
        pOut += "\\\"";
        break;
      case '/':
        pOut += "\\/";
        break;
      case '\\':
        pOut += "\\\\";
        break;
      default:
        if (cp < 0x20 || (cp > 0x7F && cp < 0x10000)) {
          AppendUnitEscape(pOut, static_cast<unsigned>(cp));
        } else if (cp >= 0x10000) {
          const char32_t v = cp - 0x10000;
          AppendUnitEscape(pOut, static_cast<unsigned>(0xD800 + (v >> 10)));
          AppendUnitEscape(pOut, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        } else {
          pOut += static_cast<char>(cp);
        }
    }
  }
}

// The escaped form of pText between double quotes. Built by appending, so that no string is
// inserted in front of another: GCC 12 at -O3 reports such an insert (what
// "\"" + std::string&& makes) as an overlapping copy (-Wrestrict), though it is not one.
std::string QuotedText(std::string_view pText) {
  std::string out(1, '"');
  AppendEncoded(out, pText);
  out += '"';
  return out;
}

std::unique_ptr<TJsonArray> CloneArray(const TJsonArray& pSource, TJsonBase* pOwner);
std::unique_ptr<TJsonObject> CloneObject(const TJsonObject& pSource, TJsonBase* pOwner);

}  // namespace

// The names RaiseValueTypeError puts in its messages.
const char* JsonValueTypeName(TJsonValueType pType) {
  switch (pType) {
    case jvNone:
      return "jvNone";
    case jvNull:
      return "jvNull";
    case jvString:
      return "jvString";
    case jvNumber:
      return "jvNumber";
    case jvBoolean:
      return "jvBoolean";
    case jvObject:
      return "jvObject";
    case jvArray:
      return "jvArray";
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// TJsonBase
// ---------------------------------------------------------------------------------------------

std::string TJsonBase::Encode(std::string_view S) {
  std::string out;
  AppendEncoded(out, S);
  return out;
}

// Undoes Encode on the text between the quotes. An escape it does not list, such as \/ or \",
// yields the character after the backslash.
std::string TJsonBase::Decode(std::string_view S) {
  std::string out;
  out.reserve(S.size());
  size_t i = 0;
  while (i < S.size()) {
    const char c = S[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= S.size()) {  // a lone backslash at the end stays a backslash
      out += '\\';
      break;
    }
    const char e = S[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        const std::string_view digits = S.substr(i, 4);
        const int unit = digits.size() == 4 ? HexUnit(digits) : -1;
        if (unit < 0) throw EDorvError("Invalid unicode \\u" + std::string(digits));
        i += 4;
        char32_t cp = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 6 <= S.size() && S[i] == '\\' &&
            S[i + 1] == 'u') {
          const int low = HexUnit(S.substr(i + 2, 4));
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                 (static_cast<char32_t>(low) - 0xDC00);
            i += 6;
          }
        }
        // A surrogate without its partner has no UTF-8 form.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        AppendUtf8(out, cp);
        break;
      }
      default:
        out += e;
    }
  }
  return out;
}

// Every byte up to 32, that is space and all control characters, counts as blank.
std::string_view TJsonBase::Trim(std::string_view S) {
  size_t b = 0, e = S.size();
  while (b < e && static_cast<unsigned char>(S[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(S[e - 1]) <= 32) --e;
  return S.substr(b, e - b);
}

// Splits only at top-level delimiters: a quote, [ or { jumps past its closer, so commas inside
// strings or nested values stay in their piece. Pieces are trimmed, and an empty piece between
// delimiters is kept but an empty tail is dropped. Example: a, "b,c", [1,2] gives a, "b,c", [1,2].
void TJsonBase::Split(std::string_view S, char Delimiter, std::vector<std::string>& List) {
  size_t start = 0;
  size_t i = 0;
  while (i < S.size()) {
    const char c = S[i];
    if (c == Delimiter) {
      List.emplace_back(Trim(S.substr(start, i - start)));
      start = i + 1;
      ++i;
    } else if (c == '"' || c == '[' || c == '{') {
      // When the closer is missing, SkipToCloser returns the size, and the rest of the text
      // becomes the last piece.
      i = SkipToCloser(S, i) + 1;
    } else {
      ++i;
    }
  }
  if (start < S.size()) {
    const std::string_view last = Trim(S.substr(start));
    if (!last.empty()) List.emplace_back(last);
  }
}

// These tests look only at the two ends; whether the inside is well formed is found when the piece
// is parsed.
bool TJsonBase::IsJsonObject(std::string_view S) {
  return S.size() >= 2 && S.front() == '{' && S.back() == '}';
}
bool TJsonBase::IsJsonArray(std::string_view S) {
  return S.size() >= 2 && S.front() == '[' && S.back() == ']';
}
bool TJsonBase::IsJsonString(std::string_view S) {
  return S.size() >= 2 && S.front() == '"' && S.back() == '"';
}
bool TJsonBase::IsJsonNumber(std::string_view S) {
  double v;
  return TryTextToNumber(S, v);
}
bool TJsonBase::IsJsonBoolean(std::string_view S) {
  return IEquals(S, "true") || IEquals(S, "false");
}
bool TJsonBase::IsJsonNull(std::string_view S) { return IEquals(S, "null"); }

// The bracket and quote tests come first. null and the booleans need at least two characters, and
// anything else is tried as a number, so "7" is jvNumber and "nul" is jvNone.
TJsonValueType TJsonBase::AnalyzeJsonValueType(std::string_view S) {
  if (S.size() >= 2) {
    if (IsJsonObject(S)) return jvObject;
    if (IsJsonArray(S)) return jvArray;
    if (IsJsonString(S)) return jvString;
    if (IsJsonNull(S)) return jvNull;
    if (IsJsonBoolean(S)) return jvBoolean;
  }
  return IsJsonNumber(S) ? jvNumber : jvNone;
}

// Accepts an optional sign, digits with an optional fraction and an optional exponent, with at
// least one digit before the exponent. Spaces around the number are allowed, other blanks are not.
// ".5" and "5." pass, "1e" does not.
bool TJsonBase::TryTextToNumber(std::string_view S, double& pValue) {
  size_t b = 0, e = S.size();
  while (b < e && S[b] == ' ') ++b;
  while (e > b && S[e - 1] == ' ') --e;
  const std::string_view t = S.substr(b, e - b);
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;  // ".", "-", "" are not numbers
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  if (i != t.size()) return false;
  const std::string text(t);
  errno = 0;
  char* end = nullptr;
  // The pattern check above lets strtod_l see only this grammar, so hex, inf and nan spellings
  // never reach it; the C locale fixes '.' as the separator.
  const double v = strtod_l(text.c_str(), &end, CLocale());
  if (end != text.c_str() + text.size()) return false;
  // Overflow gives infinity and is rejected; a result too small for a double is not checked and
  // passes.
  if (std::isinf(v)) return false;  // outside the range of a double
  pValue = v;
  return true;
}

// Writes up to 15 significant digits with trailing zeros dropped. Plain notation is used when the
// exponent e (value = 0.ddd x 10^e) is from -3 to 15, otherwise the d.dddE form.
std::string TJsonBase::NumberText(double pValue) {
  if (std::isnan(pValue)) return "NAN";
  if (std::isinf(pValue)) return pValue < 0 ? "-INF" : "INF";
  if (pValue == 0) return "0";
  char buf[64];
  // The sign is removed here and put back at the end, so the scan below sees only digits, the
  // separator and the exponent.
  std::snprintf(buf, sizeof buf, "%.14e", std::fabs(pValue));
  // buf is "d.dddddddddddddde[+-]xx"; the decimal separator is whatever the
  // locale makes it, so only digits are taken.
  std::string digits;
  const char* p = buf;
  for (; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') digits += *p;
  const int exp10 = std::atoi(p + 1);  // value = d.ddd x 10^exp10
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int e = exp10 + 1;  // value = 0.ddd x 10^e
  const int n = static_cast<int>(digits.size());
  std::string out = pValue < 0 ? "-" : "";
  // Examples: 1234.5 gives digits 12345 and e = 4, so 1234.5; 100 gives digits 1 and e = 3, so
  // 100; 0.00012 gives e = -3 and 0.00012; 1e20 gives e = 21 and 1E20; 1e-5 gives e = -4 and 1E-5.
  if (e >= -3 && e <= 15) {
    if (e <= 0) {
      out += "0." + std::string(static_cast<size_t>(-e), '0') + digits;
    } else if (e >= n) {
      out += digits + std::string(static_cast<size_t>(e - n), '0');
    } else {
      out += digits.substr(0, static_cast<size_t>(e)) + "." + digits.substr(static_cast<size_t>(e));
    }
  } else {
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    out += "E" + std::to_string(exp10);
  }
  return out;
}

// Puts ClassName() in angle brackets in front of the message and throws EDorvError.
void TJsonBase::RaiseError(const std::string& pMessage) const {
  throw EDorvError("<" + std::string(ClassName()) + ">" + pMessage);
}

void TJsonBase::RaiseParseError(std::string_view pText) const {
  RaiseError("\"" + NearestPairName() + "\" parse error: " + std::string(pText));
}

void TJsonBase::RaiseValueTypeError(TJsonValueType pFrom, TJsonValueType pTo) const {
  RaiseError("\"" + NearestPairName() + "\" value type error: " + JsonValueTypeName(pFrom) +
             " to " + JsonValueTypeName(pTo));
}

void TJsonBase::RaiseAssignError(const TJsonBase* pSource) const {
  RaiseError(std::string("assign error: ") + (pSource ? pSource->ClassName() : "nil") + " to " +
             ClassName());
}

// Walks the owners upward to the closest pair, so an error deep inside a value names the key it
// sits under; empty when there is no pair.
std::string TJsonBase::NearestPairName() const {
  for (const TJsonBase* p = fOwner; p != nullptr; p = p->fOwner)
    if (const auto* pair = dynamic_cast<const TJsonPair*>(p)) return pair->Name;
  return "";
}

// Counts this node, if it is an array or object, plus every array or object above it; the parsers
// compare the count with kMaxDepth before going deeper.
int TJsonBase::ContainerDepth() const {
  int depth = 0;
  for (const TJsonBase* p = this; p != nullptr; p = p->fOwner)
    if (dynamic_cast<const TJsonArray*>(p) || dynamic_cast<const TJsonObject*>(p)) ++depth;
  return depth;
}

// ---------------------------------------------------------------------------------------------
// Deep copies. Each builds a new subtree before anything is cleared, so copying
// a node into itself or into one of its descendants is safe.
// ---------------------------------------------------------------------------------------------

namespace {

std::unique_ptr<TJsonValue> CloneValue(const TJsonValue& pSource, TJsonBase* pOwner) {
  auto value = std::make_unique<TJsonValue>(pOwner);
  value->Assign(&pSource);
  return value;
}

// Merging into a fresh array copies each item, so the clone shares nothing with pSource.
std::unique_ptr<TJsonArray> CloneArray(const TJsonArray& pSource, TJsonBase* pOwner) {
  auto array = std::make_unique<TJsonArray>(pOwner);
  array->Merge(pSource);
  return array;
}

std::unique_ptr<TJsonObject> CloneObject(const TJsonObject& pSource, TJsonBase* pOwner) {
  auto object = std::make_unique<TJsonObject>(pOwner);
  object->Merge(pSource);
  return object;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TJsonValue
// ---------------------------------------------------------------------------------------------

TJsonValue::TJsonValue(TJsonBase* pOwner) : TJsonBase(pOwner) {}
TJsonValue::~TJsonValue() = default;

// Drops any owned subtree and resets every field, leaving the value untyped (jvNone).
void TJsonValue::Clear() {
  fObject.reset();
  fArray.reset();
  fString.clear();
  fNumber = 0;
  fBoolean = false;
  fType = jvNone;
}

// Keeps the content when the type is unchanged, so each setter then overwrites just its own field.
void TJsonValue::SetType(TJsonValueType pType) {
  if (fType == pType) return;
  Clear();
  fType = pType;
}

// The text is classified as a whole, then decoded by type; an unrecognised text throws from
// RaiseParseError with the value left jvNone. The number case cannot fail, since
// AnalyzeJsonValueType accepted the same text.
void TJsonValue::Parse(std::string_view JsonString) {
  Clear();
  fType = AnalyzeJsonValueType(JsonString);
  switch (fType) {
    case jvNone:
      RaiseParseError(JsonString);
    case jvNull:
      break;
    case jvString:
      fString = Decode(JsonString.substr(1, JsonString.size() - 2));
      break;
    case jvNumber:
      TryTextToNumber(JsonString, fNumber);
      break;
    case jvBoolean:
      fBoolean = IEquals(JsonString, "true");
      break;
    case jvObject:
      fObject = std::make_unique<TJsonObject>(this);
      fObject->Parse(JsonString);
      break;
    case jvArray:
      fArray = std::make_unique<TJsonArray>(this);
      fArray->Parse(JsonString);
      break;
  }
}

// Both jvNone and jvNull write null, so an unset value still gives valid JSON.
std::string TJsonValue::Stringify() const {
  switch (fType) {
    case jvString:
      return QuotedText(fString);
    case jvNumber:
      return NumberText(fNumber);
    case jvBoolean:
      return fBoolean ? "true" : "false";
    case jvObject:
      return fObject->Stringify();
    case jvArray:
      return fArray->Stringify();
    case jvNone:
    case jvNull:
      break;
  }
  return "null";
}

// Accepts an array or object as well as a value, turning this value into that container type; the
// copy is built before Clear, so Source may lie inside this value.
void TJsonValue::Assign(const TJsonBase* Source) {
  if (Source == this) return;
  if (const auto* object = dynamic_cast<const TJsonObject*>(Source)) {
    auto copy = CloneObject(*object, this);
    Clear();
    fType = jvObject;
    fObject = std::move(copy);
  } else if (const auto* array = dynamic_cast<const TJsonArray*>(Source)) {
    auto copy = CloneArray(*array, this);
    Clear();
    fType = jvArray;
    fArray = std::move(copy);
  } else if (const auto* value = dynamic_cast<const TJsonValue*>(Source)) {
    CopyFrom(*value);
  } else {
    Clear();
    RaiseAssignError(Source);
  }
}

// Everything is read out of pSource before Clear, since pSource may be a descendant that Clear
// destroys.
void TJsonValue::CopyFrom(const TJsonValue& pSource) {
  std::unique_ptr<TJsonObject> object;
  std::unique_ptr<TJsonArray> array;
  if (pSource.fType == jvObject) object = CloneObject(*pSource.fObject, this);
  if (pSource.fType == jvArray) array = CloneArray(*pSource.fArray, this);
  std::string text = pSource.fString;
  const double number = pSource.fNumber;
  const bool boolean = pSource.fBoolean;
  const TJsonValueType type = pSource.fType;
  Clear();
  fType = type;
  fString = std::move(text);
  fNumber = number;
  fBoolean = boolean;
  fObject = std::move(object);
  fArray = std::move(array);
}

// Converts where it can: numbers through NumberText, booleans as true or false, none and null as
// empty text; containers throw.
std::string TJsonValue::AsString() const {
  switch (fType) {
    case jvString:
      return fString;
    case jvNumber:
      return NumberText(fNumber);
    case jvBoolean:
      return fBoolean ? "true" : "false";
    case jvNone:
    case jvNull:
      return "";
    case jvObject:
    case jvArray:
      break;
  }
  RaiseValueTypeError(fType, jvString);
}

void TJsonValue::AsString(std::string_view pValue) {
  std::string text(pValue);  // pValue may point into this value's own text
  SetType(jvString);
  fString = std::move(text);
}

double TJsonValue::AsNumber() const {
  switch (fType) {
    case jvString: {
      double v;
      // A string that TryTextToNumber rejects, such as "1,5", throws EConvertError.
      if (!TryTextToNumber(fString, v))
        throw EConvertError("'" + fString + "' is not a valid floating point value");
      return v;
    }
    case jvNumber:
      return fNumber;
    case jvBoolean:
      return fBoolean ? 1 : 0;
    case jvNone:
    case jvNull:
      return 0;
    case jvObject:
    case jvArray:
      break;
  }
  RaiseValueTypeError(fType, jvNumber);
}

void TJsonValue::AsNumber(double pValue) {
  SetType(jvNumber);
  fNumber = pValue;
}

int32_t TJsonValue::AsInteger() const {
  switch (fType) {
    case jvString: {
      // A decimal integer: optional sign, digits, within 32 bits.
      const std::string& t = fString;
      // Example: "-2147483648" reaches v = 2147483648, is negated and fits, while "2147483648"
      // fails the INT32_MAX test; "", "-" and "12.0" throw. The 2^32 cap ends the loop long before
      // int64_t could overflow.
      size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
      int64_t v = 0;
      bool ok = i < t.size();
      for (; ok && i < t.size(); ++i) {
        ok = t[i] >= '0' && t[i] <= '9';
        if (ok) v = v * 10 + (t[i] - '0');
        if (v > int64_t{1} << 32) ok = false;
      }
      if (ok && !t.empty() && t[0] == '-') v = -v;
      if (!ok || v < INT32_MIN || v > INT32_MAX)
        throw EConvertError("'" + t + "' is not a valid integer value");
      return static_cast<int32_t>(v);
    }
    case jvNumber: {
      // Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2; NaN fails both comparisons and
      // throws as well.
      const double v = std::trunc(fNumber);
      if (!(v >= INT32_MIN && v <= INT32_MAX))
        throw EConvertError("'" + NumberText(fNumber) + "' is not a valid integer value");
      return static_cast<int32_t>(v);
    }
    case jvBoolean:
      return fBoolean ? 1 : 0;
    case jvNone:
    case jvNull:
      return 0;
    case jvObject:
    case jvArray:
      break;
  }
  RaiseValueTypeError(fType, jvNumber);
}

void TJsonValue::AsInteger(int32_t pValue) { AsNumber(static_cast<double>(pValue)); }

bool TJsonValue::AsBoolean() const {
  switch (fType) {
    case jvString:
      // Only a case-insensitive "true" string reads as true; "1" and "yes" read as false.
      return IEquals(fString, "true");
    case jvNumber:
      return fNumber != 0;
    case jvBoolean:
      return fBoolean;
    case jvNone:
    case jvNull:
      return false;
    case jvObject:
    case jvArray:
      break;
  }
  RaiseValueTypeError(fType, jvBoolean);
}

void TJsonValue::AsBoolean(bool pValue) {
  SetType(jvBoolean);
  fBoolean = pValue;
}

// An untyped value becomes an empty object on first access, so v.AsObject().Put(...) builds a tree
// in place; any other type throws.
TJsonObject& TJsonValue::AsObject() {
  if (fType == jvNone) {
    fType = jvObject;
    fObject = std::make_unique<TJsonObject>(this);
  }
  if (fType != jvObject) RaiseValueTypeError(fType, jvObject);
  return *fObject;
}

// A non-object is replaced by a clone; an existing object is assigned over, and that Assign also
// copies first.
void TJsonValue::AsObject(const TJsonObject& pValue) {
  if (fType != jvObject) {
    auto copy = CloneObject(pValue, this);
    Clear();
    fType = jvObject;
    fObject = std::move(copy);
    return;
  }
  fObject->Assign(&pValue);
}

TJsonArray& TJsonValue::AsArray() {
  if (fType == jvNone) {
    fType = jvArray;
    fArray = std::make_unique<TJsonArray>(this);
  }
  if (fType != jvArray) RaiseValueTypeError(fType, jvArray);
  return *fArray;
}

void TJsonValue::AsArray(const TJsonArray& pValue) {
  if (fType != jvArray) {
    auto copy = CloneArray(pValue, this);
    Clear();
    fType = jvArray;
    fArray = std::move(copy);
    return;
  }
  fArray->Assign(&pValue);
}

// Blank text gives no bytes; otherwise the text is base64-decoded.
std::string TJsonValue::AsStream() const {
  const std::string text = AsString();
  if (Trim(text).empty()) return "";
  return DecodeBase64(text);
}

void TJsonValue::AsStream(std::string_view pBytes) { AsString(EncodeBase64Lines(pBytes)); }

// IsNull(false) and IsEmpty(true) both give jvNone; IsNull(true) and IsEmpty(false) both give
// jvNull.
void TJsonValue::IsNull(bool pValue) {
  Clear();
  fType = pValue ? jvNull : jvNone;
}

void TJsonValue::IsEmpty(bool pValue) {
  Clear();
  fType = pValue ? jvNone : jvNull;
}

// ---------------------------------------------------------------------------------------------
// TJsonArray
// ---------------------------------------------------------------------------------------------

TJsonArray::TJsonArray(TJsonBase* pOwner) : TJsonBase(pOwner) {}
TJsonArray::~TJsonArray() = default;

// The depth test refuses text nested deeper than kMaxDepth before any recursion into it. An empty
// body, as in "[]", splits into no pieces and leaves the array empty.
void TJsonArray::Parse(std::string_view JsonString) {
  Clear();
  const std::string_view text = Trim(JsonString);
  if (!IsJsonArray(text) || ContainerDepth() > kMaxDepth) RaiseParseError(text);
  std::vector<std::string> pieces;
  Split(Trim(text.substr(1, text.size() - 2)), ',', pieces);
  for (const auto& piece : pieces) Add().Parse(piece);
}

std::string TJsonArray::Stringify() const {
  std::string out = "[";
  for (size_t i = 0; i < fItems.size(); ++i) {
    if (i > 0) out += ',';
    out += fItems[i]->Stringify();
  }
  return out + "]";
}

void TJsonArray::Assign(const TJsonBase* Source) {
  if (Source == this) return;
  const auto* array = dynamic_cast<const TJsonArray*>(Source);
  if (array == nullptr) {
    Clear();
    RaiseAssignError(Source);
  }
  // The copy is made before Clear, since Source may be an item of this array; Merge then copies
  // its items in, owned by this array.
  auto copy = CloneArray(*array, Owner());
  Clear();
  Merge(*copy);
}

TJsonValue& TJsonArray::GetItems(int Index) const {
  CheckIndex(Index, fItems.size());
  return *fItems[static_cast<size_t>(Index)];
}

TJsonValue& TJsonArray::Add() {
  fItems.push_back(std::make_unique<TJsonValue>(this));
  return *fItems.back();
}

TJsonValue& TJsonArray::Insert(int Index) {
  // Before an existing item only: appending is Add's job.
  CheckIndex(Index, fItems.size());
  // Insert at Count throws; only 0 .. Count-1 is accepted.
  auto it = fItems.insert(fItems.begin() + Index, std::make_unique<TJsonValue>(this));
  return **it;
}

void TJsonArray::Delete(int Index) {
  CheckIndex(Index, fItems.size());
  fItems.erase(fItems.begin() + Index);
}

void TJsonArray::Clear() { fItems.clear(); }

// All copies are made before any is appended, so merging an array into itself doubles it once.
void TJsonArray::Merge(const TJsonArray& Addition) {
  std::vector<std::unique_ptr<TJsonValue>> copies;
  copies.reserve(Addition.fItems.size());
  for (const auto& item : Addition.fItems) copies.push_back(CloneValue(*item, this));
  for (auto& copy : copies) fItems.push_back(std::move(copy));
}

TJsonValue& TJsonArray::Put(TJsonEmpty) { return Add(); }

TJsonValue& TJsonArray::Put(TJsonNull) {
  TJsonValue& v = Add();
  v.IsNull(true);
  return v;
}

TJsonValue& TJsonArray::Put(bool Value) {
  TJsonValue& v = Add();
  v.AsBoolean(Value);
  return v;
}

TJsonValue& TJsonArray::Put(int32_t Value) {
  TJsonValue& v = Add();
  v.AsInteger(Value);
  return v;
}

TJsonValue& TJsonArray::Put(double Value) {
  TJsonValue& v = Add();
  v.AsNumber(Value);
  return v;
}

TJsonValue& TJsonArray::Put(std::string_view Value) {
  std::string text(Value);
  TJsonValue& v = Add();
  v.AsString(text);
  return v;
}

// The new item is filled before it is appended, so Value may be this array itself without the copy
// seeing the new item.
TJsonValue& TJsonArray::Put(const TJsonArray& Value) {
  auto item = std::make_unique<TJsonValue>(this);
  item->AsArray(Value);
  fItems.push_back(std::move(item));
  return *fItems.back();
}

TJsonValue& TJsonArray::Put(const TJsonObject& Value) {
  auto item = std::make_unique<TJsonValue>(this);
  item->AsObject(Value);
  fItems.push_back(std::move(item));
  return *fItems.back();
}

TJsonValue& TJsonArray::Put(const TJsonValue& Value) {
  fItems.push_back(CloneValue(Value, this));
  return *fItems.back();
}

// ---------------------------------------------------------------------------------------------
// TJsonPair
// ---------------------------------------------------------------------------------------------

TJsonPair::TJsonPair(TJsonBase* pOwner, std::string pName)
    : TJsonBase(pOwner), Name(std::move(pName)), fValue(std::make_unique<TJsonValue>(this)) {}
TJsonPair::~TJsonPair() = default;

// A pair is "name": value, split at its top-level colon; more or fewer than two pieces, or an
// unquoted name, throws. Colons inside the quoted name or inside the value are skipped by Split.
void TJsonPair::Parse(std::string_view JsonString) {
  std::vector<std::string> pieces;
  Split(JsonString, ':', pieces);
  if (pieces.size() != 2) RaiseParseError(JsonString);
  if (!IsJsonString(pieces[0])) RaiseParseError(pieces[0]);
  Name = Decode(std::string_view(pieces[0]).substr(1, pieces[0].size() - 2));
  fValue->Parse(pieces[1]);
}

std::string TJsonPair::Stringify() const { return QuotedText(Name) + ":" + fValue->Stringify(); }

void TJsonPair::Assign(const TJsonBase* Source) {
  if (Source == this) return;
  const auto* pair = dynamic_cast<const TJsonPair*>(Source);
  if (pair == nullptr) RaiseAssignError(Source);
  std::string name = pair->Name;
  // The name is copied first, since assigning the value may destroy pair when it lies inside this
  // pair's value.
  fValue->Assign(&pair->Value());
  Name = std::move(name);
}

// ---------------------------------------------------------------------------------------------
// TJsonObject
// ---------------------------------------------------------------------------------------------

TJsonObject::TJsonObject(TJsonBase* pOwner) : TJsonBase(pOwner) {}
TJsonObject::~TJsonObject() = default;

void TJsonObject::Parse(std::string_view JsonString) {
  Clear();
  const std::string_view text = Trim(JsonString);
  // Same depth rule and splitting as TJsonArray::Parse; each piece becomes a pair.
  if (!IsJsonObject(text) || ContainerDepth() > kMaxDepth) RaiseParseError(text);
  std::vector<std::string> pieces;
  Split(Trim(text.substr(1, text.size() - 2)), ',', pieces);
  for (const auto& piece : pieces) Add().Parse(piece);
}

std::string TJsonObject::Stringify() const {
  std::string out = "{";
  for (size_t i = 0; i < fItems.size(); ++i) {
    if (i > 0) out += ',';
    out += fItems[i]->Stringify();
  }
  return out + "}";
}

void TJsonObject::Assign(const TJsonBase* Source) {
  if (Source == this) return;
  const auto* object = dynamic_cast<const TJsonObject*>(Source);
  if (object == nullptr) {
    Clear();
    RaiseAssignError(Source);
  }
  auto copy = CloneObject(*object, Owner());
  Clear();
  Merge(*copy);
}

TJsonPair& TJsonObject::GetItems(int Index) const {
  CheckIndex(Index, fItems.size());
  return *fItems[static_cast<size_t>(Index)];
}

// Lookup ignores case; a missing name is added when AutoAdd is set, and throws otherwise.
TJsonValue& TJsonObject::GetValues(std::string_view Name) {
  const int index = Find(Name);
  if (index >= 0) return fItems[static_cast<size_t>(index)]->Value();
  if (!AutoAdd) RaiseError(std::string(Name) + " not found");
  return Add(Name).Value();
}

// The first match wins, so a duplicate name, which Add and Parse both allow, stays hidden behind
// the earlier one.
int TJsonObject::Find(std::string_view Name) const {
  for (size_t i = 0; i < fItems.size(); ++i)
    if (IEquals(fItems[i]->Name, Name)) return static_cast<int>(i);
  return -1;
}

TJsonPair& TJsonObject::Add(std::string_view Name) {
  fItems.push_back(std::make_unique<TJsonPair>(this, std::string(Name)));
  return *fItems.back();
}

TJsonPair& TJsonObject::Insert(int Index, std::string_view Name) {
  CheckIndex(Index, fItems.size());  // before an existing pair only, as for arrays
  auto it =
      fItems.insert(fItems.begin() + Index, std::make_unique<TJsonPair>(this, std::string(Name)));
  return **it;
}

void TJsonObject::Delete(int Index) {
  CheckIndex(Index, fItems.size());
  fItems.erase(fItems.begin() + Index);
}

void TJsonObject::Delete(std::string_view Name) {
  const int index = Find(Name);
  if (index < 0) RaiseError("\"" + std::string(Name) + "\" not found");
  Delete(index);
}

void TJsonObject::Clear() { fItems.clear(); }

// Each pair is rebuilt under this object, its value copied through Assign, all before any is
// appended, so merging an object into itself works.
void TJsonObject::Merge(const TJsonObject& Addition) {
  std::vector<std::unique_ptr<TJsonPair>> copies;
  copies.reserve(Addition.fItems.size());
  for (const auto& item : Addition.fItems) {
    auto pair = std::make_unique<TJsonPair>(this, item->Name);
    pair->Value().Assign(&item->Value());
    copies.push_back(std::move(pair));
  }
  for (auto& copy : copies) fItems.push_back(std::move(copy));
}

namespace {

// Appends a pair named pName and lets pSet fill its value. Arguments that might
// live inside this object are copied by the callers first.
template <class F>
TJsonValue& AppendPair(TJsonObject& pObject, std::string_view pName, F&& pSet) {
  TJsonPair& pair = pObject.Add(pName);
  pSet(pair.Value());
  return pair.Value();
}

}  // namespace

TJsonValue& TJsonObject::Put(std::string_view Name, TJsonEmpty) { return Add(Name).Value(); }

TJsonValue& TJsonObject::Put(std::string_view Name, TJsonNull) {
  return AppendPair(*this, Name, [](TJsonValue& v) { v.IsNull(true); });
}

TJsonValue& TJsonObject::Put(std::string_view Name, bool Value) {
  return AppendPair(*this, Name, [&](TJsonValue& v) { v.AsBoolean(Value); });
}

TJsonValue& TJsonObject::Put(std::string_view Name, int32_t Value) {
  return AppendPair(*this, Name, [&](TJsonValue& v) { v.AsInteger(Value); });
}

TJsonValue& TJsonObject::Put(std::string_view Name, double Value) {
  return AppendPair(*this, Name, [&](TJsonValue& v) { v.AsNumber(Value); });
}

TJsonValue& TJsonObject::Put(std::string_view Name, std::string_view Value) {
  std::string text(Value);
  return AppendPair(*this, Name, [&](TJsonValue& v) { v.AsString(text); });
}

// The argument is cloned, with no owner, before Add, since Value may be this object, which would
// otherwise take in the new empty pair.
TJsonValue& TJsonObject::Put(std::string_view Name, const TJsonArray& Value) {
  auto copy = CloneArray(Value, nullptr);
  return AppendPair(*this, Name, [&](TJsonValue& v) { v.AsArray(*copy); });
}

TJsonValue& TJsonObject::Put(std::string_view Name, const TJsonObject& Value) {
  auto copy = CloneObject(Value, nullptr);
  return AppendPair(*this, Name, [&](TJsonValue& v) { v.AsObject(*copy); });
}

TJsonValue& TJsonObject::Put(std::string_view Name, const TJsonValue& Value) {
  auto copy = CloneValue(Value, nullptr);
  return AppendPair(*this, Name, [&](TJsonValue& v) { v.Assign(copy.get()); });
}

TJsonValue& TJsonObject::Put(const TJsonPair& Value) {
  auto copy = CloneValue(Value.Value(), nullptr);
  return AppendPair(*this, Value.Name, [&](TJsonValue& v) { v.Assign(copy.get()); });
}

// Stores the bytes as the text EncodeBase64Lines makes; TJsonValue::AsStream reverses it.
TJsonValue& TJsonObject::PutStream(std::string_view Name, std::string_view Bytes) {
  return Put(Name, EncodeBase64Lines(Bytes));
}

// ---------------------------------------------------------------------------------------------
// TJson
// ---------------------------------------------------------------------------------------------

TJson::TJson() : TJsonBase(nullptr) {}
TJson::~TJson() = default;

void TJson::RaiseNone() const { RaiseError("json struct type is jsNone"); }

// Only an array or object is accepted at the top; a bare value such as 42 throws and leaves the
// TJson jsNone.
void TJson::Parse(std::string_view JsonString) {
  Clear();
  const std::string_view text = Trim(JsonString);
  if (IsJsonArray(text)) {
    fStructType = jsArray;
    fArray = std::make_unique<TJsonArray>(this);
    fArray->Parse(text);
  } else if (IsJsonObject(text)) {
    fStructType = jsObject;
    fObject = std::make_unique<TJsonObject>(this);
    fObject->Parse(text);
  } else {
    RaiseParseError(text);
  }
}

std::string TJson::Stringify() const {
  switch (fStructType) {
    case jsArray:
      return fArray->Stringify();
    case jsObject:
      return fObject->Stringify();
    case jsNone:
      break;
  }
  return "";
}

// Takes a TJson, an array, an object, or a value holding either. The copy is built before Clear,
// and a TJson source of jsNone leaves this one empty.
void TJson::Assign(const TJsonBase* Source) {
  if (Source == this) return;
  std::unique_ptr<TJsonArray> array;
  std::unique_ptr<TJsonObject> object;
  if (const auto* json = dynamic_cast<const TJson*>(Source)) {
    if (json->fStructType == jsArray) array = CloneArray(*json->fArray, this);
    if (json->fStructType == jsObject) object = CloneObject(*json->fObject, this);
  } else if (const auto* a = dynamic_cast<const TJsonArray*>(Source)) {
    array = CloneArray(*a, this);
  } else if (const auto* o = dynamic_cast<const TJsonObject*>(Source)) {
    object = CloneObject(*o, this);
  } else if (const auto* v = dynamic_cast<const TJsonValue*>(Source);
             v != nullptr && v->ValueType() == jvArray) {
    // const_cast is needed only because AsArray is non-const; with the type already jvArray it
    // does not change v.
    array = CloneArray(const_cast<TJsonValue*>(v)->AsArray(), this);
  } else if (v != nullptr && v->ValueType() == jvObject) {
    object = CloneObject(const_cast<TJsonValue*>(v)->AsObject(), this);
  } else {
    Clear();
    RaiseAssignError(Source);
  }
  Clear();
  if (array) {
    fStructType = jsArray;
    fArray = std::move(array);
  } else if (object) {
    fStructType = jsObject;
    fObject = std::move(object);
  }
}

int TJson::Count() const {
  switch (fStructType) {
    case jsArray:
      return fArray->Count();
    case jsObject:
      return fObject->Count();
    case jsNone:
      break;
  }
  return 0;
}

// A jsNone TJson becomes an empty array on first access; once it is an object, this throws.
TJsonArray& TJson::JsonArray() {
  if (fStructType == jsNone) {
    fStructType = jsArray;
    fArray = std::make_unique<TJsonArray>(this);
  }
  if (fStructType != jsArray) RaiseError("json struct type is not jsArray");
  return *fArray;
}

TJsonObject& TJson::JsonObject() {
  if (fStructType == jsNone) {
    fStructType = jsObject;
    fObject = std::make_unique<TJsonObject>(this);
  }
  if (fStructType != jsObject) RaiseError("json struct type is not jsObject");
  return *fObject;
}

// For an object the index picks a pair, and that pair's value is returned.
TJsonValue& TJson::Get(int Index) {
  switch (fStructType) {
    case jsArray:
      return fArray->GetItems(Index);
    case jsObject:
      return fObject->GetItems(Index).Value();
    case jsNone:
      break;
  }
  RaiseNone();
}

void TJson::Delete(int Index) {
  switch (fStructType) {
    case jsArray:
      return fArray->Delete(Index);
    case jsObject:
      return fObject->Delete(Index);
    case jsNone:
      break;
  }
  RaiseNone();
}

void TJson::Delete(std::string_view Name) {
  if (fStructType != jsObject) RaiseError("json struct type is not jsObject");
  fObject->Delete(Name);
}

void TJson::Clear() {
  fArray.reset();
  fObject.reset();
  fStructType = jsNone;
}

// Appends a copy of Value's array or object as one item of this TJson's array, making it an array
// if it was jsNone; a jsNone Value adds nothing and gives nullptr.
TJsonValue* TJson::Put(const TJson& Value) {
  switch (Value.fStructType) {
    case jsArray:
      return &JsonArray().Put(*Value.fArray);
    case jsObject:
      return &JsonArray().Put(*Value.fObject);
    case jsNone:
      break;
  }
  return nullptr;
}

// The same for a named pair in this TJson's object.
TJsonValue* TJson::Put(std::string_view Name, const TJson& Value) {
  switch (Value.fStructType) {
    case jsArray:
      return &JsonObject().Put(Name, *Value.fArray);
    case jsObject:
      return &JsonObject().Put(Name, *Value.fObject);
    case jsNone:
      break;
  }
  return nullptr;
}

}  // namespace dorv
