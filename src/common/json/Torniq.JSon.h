#pragma once

// The system's own JSON tree: a document (TJson) whose root is an array or an
// object, built from values, arrays, name/value pairs and objects. It parses
// text into the tree, lets callers build and read trees through typed accessors
// and Put, and writes the tree back as compact JSON.
//
// Text is UTF-8. Encode writes pure ASCII: every character outside printable
// ASCII becomes \u escapes of its UTF-16 code units (surrogate pairs beyond the
// basic plane); Decode turns them back into UTF-8. Numbers are doubles.
//
// The parser classifies a text by its first and last characters and splits the
// inside of arrays and objects at top-level delimiters, recursing into each
// piece. Its quirks are deliberate: literals in any letter case, trailing commas
// accepted, names not unique. Nesting deeper than TJsonBase::kMaxDepth
// containers is a parse error rather than a stack overflow.
//
// Errors are EDorvError with the message "<Class>text"; number conversions of
// strings raise EConvertError.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dorv {

enum TJsonValueType { jvNone, jvNull, jvString, jvNumber, jvBoolean, jvObject, jvArray };
enum TJsonStructType { jsNone, jsArray, jsObject };
// Single-value types that only select a Put overload.
enum class TJsonEmpty { empty };
enum class TJsonNull { null };

// "jvString", "jvObject", ...
const char* JsonValueTypeName(TJsonValueType pType);

class TJsonValue;
class TJsonArray;
class TJsonPair;
class TJsonObject;
class TJson;

class TJsonBase {
 public:
  // Deepest nesting of arrays and objects that Parse accepts.
  static constexpr int kMaxDepth = 512;

  explicit TJsonBase(TJsonBase* pOwner) : fOwner(pOwner) {}
  TJsonBase(const TJsonBase&) = delete;
  TJsonBase& operator=(const TJsonBase&) = delete;
  virtual ~TJsonBase() = default;

  virtual void Parse(std::string_view JsonString) = 0;
  virtual std::string Stringify() const = 0;
  // Replaces the content with a deep copy of Source (may be null: assign error).
  virtual void Assign(const TJsonBase* Source) = 0;
  virtual const char* ClassName() const = 0;

  TJsonBase* Owner() const { return fOwner; }

  // JSON string escaping, without the surrounding quotes; the result is ASCII.
  static std::string Encode(std::string_view S);
  // JSON string unescaping of a text without its surrounding quotes.
  static std::string Decode(std::string_view S);
  // Appends the top-level pieces of S, cut at Delimiter, trimmed, to List.
  static void Split(std::string_view S, char Delimiter, std::vector<std::string>& List);
  // Removes characters with codes 0..32 at both ends.
  static std::string_view Trim(std::string_view S);

  static bool IsJsonObject(std::string_view S);
  static bool IsJsonArray(std::string_view S);
  static bool IsJsonString(std::string_view S);
  static bool IsJsonNumber(std::string_view S);
  static bool IsJsonBoolean(std::string_view S);
  static bool IsJsonNull(std::string_view S);
  static TJsonValueType AnalyzeJsonValueType(std::string_view S);

  // A number in the system's text form: 15 significant digits, fixed notation
  // for decimal exponents -3..15 (of 0.d1d2...), otherwise d.dddE[-]x; "INF",
  // "-INF", "NAN" for non-finite values.
  static std::string NumberText(double pValue);
  // Reads a number text (spaces around, sign, digits, fraction, exponent);
  // false when it is not one or lies outside the double range.
  static bool TryTextToNumber(std::string_view S, double& pValue);

 protected:
  [[noreturn]] void RaiseError(const std::string& pMessage) const;
  [[noreturn]] void RaiseParseError(std::string_view pText) const;
  [[noreturn]] void RaiseValueTypeError(TJsonValueType pFrom, TJsonValueType pTo) const;
  [[noreturn]] void RaiseAssignError(const TJsonBase* pSource) const;
  // Name of the nearest pair above this node ("" when none).
  std::string NearestPairName() const;
  // Arrays and objects from this node up to the root, this node included.
  int ContainerDepth() const;

 private:
  TJsonBase* fOwner;
};

class TJsonValue : public TJsonBase {
 public:
  explicit TJsonValue(TJsonBase* pOwner);
  ~TJsonValue() override;

  void Parse(std::string_view JsonString) override;
  std::string Stringify() const override;
  void Assign(const TJsonBase* Source) override;
  const char* ClassName() const override { return "TJsonValue"; }

  TJsonValueType ValueType() const { return fType; }
  void Clear();

  std::string AsString() const;
  void AsString(std::string_view pValue);
  double AsNumber() const;
  void AsNumber(double pValue);
  int32_t AsInteger() const;
  void AsInteger(int32_t pValue);
  bool AsBoolean() const;
  void AsBoolean(bool pValue);
  // Getter: a jvNone value becomes an empty container, which is returned.
  TJsonObject& AsObject();
  void AsObject(const TJsonObject& pValue);
  TJsonArray& AsArray();
  void AsArray(const TJsonArray& pValue);
  // The bytes that the value's text spells in Base64 (empty when the text is blank).
  std::string AsStream() const;
  // Stores the bytes as Base64 text, in lines of 76 characters joined by CR LF.
  void AsStream(std::string_view pBytes);
  bool IsNull() const { return fType == jvNull; }
  void IsNull(bool pValue);
  bool IsEmpty() const { return fType == jvNone; }
  void IsEmpty(bool pValue);

 private:
  friend class TJsonArray;
  friend class TJsonObject;
  // Clears unless already of pType, then sets the type.
  void SetType(TJsonValueType pType);
  void CopyFrom(const TJsonValue& pSource);

  TJsonValueType fType = jvNone;
  std::string fString;
  double fNumber = 0;
  bool fBoolean = false;
  std::unique_ptr<TJsonObject> fObject;
  std::unique_ptr<TJsonArray> fArray;
};

class TJsonArray : public TJsonBase {
 public:
  explicit TJsonArray(TJsonBase* pOwner = nullptr);
  ~TJsonArray() override;

  void Parse(std::string_view JsonString) override;
  std::string Stringify() const override;
  void Assign(const TJsonBase* Source) override;
  const char* ClassName() const override { return "TJsonArray"; }

  int Count() const { return static_cast<int>(fItems.size()); }
  TJsonValue& GetItems(int Index) const;
  TJsonValue& Add();
  // A new jvNone value before the item at Index (0..Count-1; any other index is
  // the list's index error).
  TJsonValue& Insert(int Index);
  void Delete(int Index);
  void Clear();
  // Appends deep copies of Addition's items.
  void Merge(const TJsonArray& Addition);

  TJsonValue& Put(TJsonEmpty);
  TJsonValue& Put(TJsonNull);
  TJsonValue& Put(bool Value);
  TJsonValue& Put(int32_t Value);
  TJsonValue& Put(double Value);
  TJsonValue& Put(std::string_view Value);
  TJsonValue& Put(const char* Value) { return Put(std::string_view(Value)); }
  TJsonValue& Put(const std::string& Value) { return Put(std::string_view(Value)); }
  TJsonValue& Put(const TJsonArray& Value);
  TJsonValue& Put(const TJsonObject& Value);
  TJsonValue& Put(const TJsonValue& Value);

 private:
  std::vector<std::unique_ptr<TJsonValue>> fItems;
};

class TJsonPair : public TJsonBase {
 public:
  TJsonPair(TJsonBase* pOwner, std::string pName);
  ~TJsonPair() override;

  void Parse(std::string_view JsonString) override;
  std::string Stringify() const override;
  void Assign(const TJsonBase* Source) override;
  const char* ClassName() const override { return "TJsonPair"; }

  std::string Name;
  TJsonValue& Value() const { return *fValue; }

 private:
  std::unique_ptr<TJsonValue> fValue;
};

class TJsonObject : public TJsonBase {
 public:
  explicit TJsonObject(TJsonBase* pOwner = nullptr);
  ~TJsonObject() override;

  void Parse(std::string_view JsonString) override;
  std::string Stringify() const override;
  void Assign(const TJsonBase* Source) override;
  const char* ClassName() const override { return "TJsonObject"; }

  int Count() const { return static_cast<int>(fItems.size()); }
  TJsonPair& GetItems(int Index) const;
  // The first pair of that name (ASCII case ignored); a missing name is added
  // when AutoAdd, otherwise an error.
  TJsonValue& GetValues(std::string_view Name);
  // Index of the first pair of that name, ASCII case ignored, or -1.
  int Find(std::string_view Name) const;
  TJsonPair& Add(std::string_view Name = "");
  // A new pair before the pair at Index (0..Count-1, as for arrays).
  TJsonPair& Insert(int Index, std::string_view Name);
  void Delete(int Index);
  void Delete(std::string_view Name);
  void Clear();
  void Merge(const TJsonObject& Addition);

  bool AutoAdd = true;

  TJsonValue& Put(std::string_view Name, TJsonEmpty);
  TJsonValue& Put(std::string_view Name, TJsonNull);
  TJsonValue& Put(std::string_view Name, bool Value);
  TJsonValue& Put(std::string_view Name, int32_t Value);
  TJsonValue& Put(std::string_view Name, double Value);
  TJsonValue& Put(std::string_view Name, std::string_view Value);
  TJsonValue& Put(std::string_view Name, const char* Value) {
    return Put(Name, std::string_view(Value));
  }
  TJsonValue& Put(std::string_view Name, const std::string& Value) {
    return Put(Name, std::string_view(Value));
  }
  TJsonValue& Put(std::string_view Name, const TJsonArray& Value);
  TJsonValue& Put(std::string_view Name, const TJsonObject& Value);
  TJsonValue& Put(std::string_view Name, const TJsonValue& Value);
  // A new pair with the source pair's name and a copy of its value.
  TJsonValue& Put(const TJsonPair& Value);
  // Base64 text of the bytes (the stream overload).
  TJsonValue& PutStream(std::string_view Name, std::string_view Bytes);

 private:
  std::vector<std::unique_ptr<TJsonPair>> fItems;
};

class TJson : public TJsonBase {
 public:
  TJson();
  ~TJson() override;

  void Parse(std::string_view JsonString) override;
  std::string Stringify() const override;
  void Assign(const TJsonBase* Source) override;
  const char* ClassName() const override { return "TJson"; }

  TJsonStructType StructType() const { return fStructType; }
  int Count() const;
  // Make a jsNone document an array / object; error on the other kind.
  TJsonArray& JsonArray();
  TJsonObject& JsonObject();
  TJsonValue& Get(int Index);
  TJsonValue& Get(std::string_view Name) { return GetValues(Name); }
  TJsonValue& GetValues(std::string_view Name) { return JsonObject().GetValues(Name); }
  void Delete(int Index);
  void Delete(std::string_view Name);
  void Clear();

  template <class V>
  TJsonValue& Put(const V& Value) {
    return JsonArray().Put(Value);
  }
  template <class V>
  TJsonValue& Put(std::string_view Name, const V& Value) {
    return JsonObject().Put(Name, Value);
  }
  TJsonValue& Put(const TJsonPair& Value) { return JsonObject().Put(Value); }
  // The source's root as an array or object; nothing (null) for a jsNone source.
  TJsonValue* Put(const TJson& Value);
  TJsonValue* Put(std::string_view Name, const TJson& Value);
  TJsonValue& PutStream(std::string_view Name, std::string_view Bytes) {
    return JsonObject().PutStream(Name, Bytes);
  }

 private:
  [[noreturn]] void RaiseNone() const;

  TJsonStructType fStructType = jsNone;
  std::unique_ptr<TJsonArray> fArray;
  std::unique_ptr<TJsonObject> fObject;
};

}  // namespace dorv
