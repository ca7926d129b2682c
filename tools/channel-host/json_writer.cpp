// The JSON text of channel-host's outputs.
#include "tools/channel-host/json_writer.h"

#include <cmath>

#include "tools/takeread/takefile.h"

namespace chnhost {

// Appends JSON to the caller's string, with needComma_ deciding where commas go: a value or
// closing bracket sets it, an opening bracket or key clears it. In an object, key("a"), value(1),
// key("b"), value(2) gives {"a":1,"b":2}. Nesting is not checked, so callers must pair the
// brackets and follow each key with a value.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  out += '"';
}

void JsonWriter::separate() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

JsonWriter& JsonWriter::open(char c) {
  separate();
  out_ += c;
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::close(char c) {
  out_ += c;
  needComma_ = true;
  return *this;
}

// The name is copied without escaping, so it must hold no quote or backslash.
JsonWriter& JsonWriter::key(const char* name) {
  separate();
  out_ += '"';
  out_ += name;
  out_ += "\":";
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::value(int64_t number) {
  separate();
  out_ += std::to_string(number);
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  separate();
  appendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::number(float v) {
  // null() writes its own comma, so this return has to come before separate().
  if (!std::isfinite(v)) return null();
  separate();
  out_ += takeread::numberText(v);
  return *this;
}

JsonWriter& JsonWriter::quotedNumber(float v) {
  separate();
  out_ += '"';
  out_ += takeread::numberText(v);
  out_ += '"';
  return *this;
}

JsonWriter& JsonWriter::raw(const char* text) {
  separate();
  out_ += text;
  return *this;
}

}  // namespace chnhost
