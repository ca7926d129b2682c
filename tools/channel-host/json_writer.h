// The one writer of every JSON text channel-host makes: the JSON lines, the
// live view's layout and updates. It appends to a string the caller keeps,
// so a text made every cycle reuses its storage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace chnhost {

// Quoted, with '"' and '\' escaped and control characters left out.
void appendJsonString(std::string& out, std::string_view text);

// Objects and arrays with their commas: each value after the first of its
// object or array is preceded by one. No spaces anywhere.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& beginObject() { return open('{'); }
  JsonWriter& endObject() { return close('}'); }
  JsonWriter& beginArray() { return open('['); }
  JsonWriter& endArray() { return close(']'); }
  // "name": the value that follows is its.
  JsonWriter& key(const char* name);

  JsonWriter& value(int64_t number);
  JsonWriter& value(std::string_view text);
  JsonWriter& boolean(bool b) { return raw(b ? "true" : "false"); }
  JsonWriter& null() { return raw("null"); }
  // The shortest text that reads back as the same float; JSON has no NaN
  // or infinity, so such a value is null.
  JsonWriter& number(float v);
  // The same text as a string, NaN and infinities included ("nan", "inf").
  JsonWriter& quotedNumber(float v);
  // Text that is already JSON (a number formatted by the caller).
  JsonWriter& raw(const char* text);

 private:
  JsonWriter& open(char c);
  JsonWriter& close(char c);
  void separate();
  std::string& out_;
  bool needComma_ = false;
};

}  // namespace chnhost
