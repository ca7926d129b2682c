// glTF 2.0: one node named after the driver and one animation whose
// translation and rotation samplers are LINEAR at the frames' times in
// seconds from the first. glTF is y up: positions and turns are taken into
// that frame, so an importer that follows glTF shows the pose of the live view.
// The node carries the body's axes as three bars. The buffer (times, then
// translations, then rotations as x, y, z, w, then the bars' corners, all
// 32-bit floats, then the bars' triangles as 16-bit indices, little-endian)
// is embedded as a base64 data URI.
#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "export.h"
#include "text.h"
#include "tools/version/version.h"

namespace taketool {
namespace {

constexpr int kFloat = 5126;  // the accessors' component types
constexpr int kUnsignedShort = 5123;
constexpr int kVertexTarget = 34962;  // the buffer views' targets
constexpr int kIndexTarget = 34963;

// A bar is a box of eight corners, corner i at the low or high end of x, y
// and z as bits 0, 1 and 2 of i; its twelve triangles wound outwards.
constexpr std::size_t kCorners = 8;
constexpr std::array<uint16_t, 36> kBoxTriangles = {0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5, 0, 1, 5, 0, 5, 4,
                                                    2, 6, 7, 2, 7, 3, 0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6};
constexpr float kBarThickness = 0.1f;  // of its length
// The body's axes x, y, z in the node's y-up frame: x, -z, y; and their colours.
constexpr std::array<std::array<int, 2>, 3> kBarAxes = {{{0, 1}, {2, -1}, {1, 1}}};  // glTF axis, sign
constexpr const char* kBarColours[] = {"[0.8, 0.05, 0.05, 1]", "[0.05, 0.6, 0.05, 1]", "[0.05, 0.15, 0.8, 1]"};

struct Bar {
  std::array<float, 3> low;
  std::array<float, 3> high;
};

// The bar of the body's axis `axis`, from the origin `length` along it.
Bar barOf(std::size_t axis, float length) {
  const float half = length * kBarThickness / 2;
  Bar bar{{-half, -half, -half}, {half, half, half}};
  const auto along = static_cast<std::size_t>(kBarAxes[axis][0]);
  bar.low[along] = kBarAxes[axis][1] > 0 ? 0.0f : -length;
  bar.high[along] = kBarAxes[axis][1] > 0 ? length : 0.0f;
  return bar;
}

void putUint16Le(std::string& out, uint16_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>(value >> 8);
}

void putFloatLe(std::string& out, float value) {
  const auto bits = std::bit_cast<uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((bits >> shift) & 0xff);
}

std::string base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += kDigits[(group >> 18) & 63];
    text += kDigits[(group >> 12) & 63];
    text += left > 1 ? kDigits[(group >> 6) & 63] : '=';
    text += left > 2 ? kDigits[group & 63] : '=';
  }
  return text;
}

// A JSON string: quotes, backslashes and control bytes escaped, broken
// UTF-8 replaced, so any header text gives a valid document.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const std::size_t length = utf8Length(text, i); length > 0) {
      out.append(text, i, length);
      i += length - 1;
    } else {
      out += "\\ufffd";
    }
  }
  return out + "\"";
}

// The frames in glTF's frame, as the buffer holds them.
struct Keys {
  std::vector<float> times;
  std::vector<std::array<float, 3>> translations;
  std::vector<std::array<float, 4>> rotations;  // x, y, z, w
};

// As a float, with -0 written as 0 (a turn of 0 about an axis turned from
// another comes out as -0).
float keyValue(double value) { return static_cast<float>(value) + 0.0f; }

Keys keysOf(const Animation& animation, double scale) {
  Keys keys;
  const double start = animation.frames.front().time;
  pose::Quaternion previous;
  for (const AnimationFrame& frame : animation.frames) {
    const pose::Pose p = pose::poseOf(frame.values, scale);
    const pose::Vector t = pose::yUpVector(p.position);
    // Each turn on the side of the one before, so that the interpolation
    // between two frames takes the short way.
    const pose::Quaternion q = pose::nearest(pose::yUpQuaternion(p.quaternion), previous);
    previous = q;
    keys.times.push_back(keyValue(frame.time - start));
    keys.translations.push_back({keyValue(t[0]), keyValue(t[1]), keyValue(t[2])});
    keys.rotations.push_back({keyValue(q.x), keyValue(q.y), keyValue(q.z), keyValue(q.w)});
  }
  return keys;
}

template <std::size_t N>
std::string numberList(const std::array<float, N>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < N; ++i) text += (i > 0 ? ", " : "") + numberText(values[i]);
  return text + "]";
}

}  // namespace

// A frame's time as the file gives it: seconds from the first frame, a float.
float keyTime(const Animation& animation, std::size_t frame) {
  return keyValue(animation.frames[frame].time - animation.frames.front().time);
}

Animation gltfFrames(const Animation& animation, std::size_t& leftOut) {
  Animation kept;
  kept.held = animation.held;
  leftOut = 0;
  for (std::size_t i = 0; i < animation.frames.size(); ++i) {
    if (i + 1 < animation.frames.size() && keyTime(animation, i + 1) == keyTime(animation, i)) {
      ++leftOut;
      continue;
    }
    kept.frames.push_back(animation.frames[i]);
  }
  return kept;
}

std::string gltfTimingProblem(const Animation& animation) {
  if (animation.frames.size() < 2) {
    return "every frame has the time " + numberText(static_cast<float>(animation.frames.front().time)) +
           " s; an animation needs at least two times";
  }
  for (std::size_t i = 1; i < animation.frames.size(); ++i) {
    if (keyTime(animation, i) > keyTime(animation, i - 1)) continue;
    return "frames " + std::to_string(i) + " and " + std::to_string(i + 1) + " have the times " +
           numberText(static_cast<float>(animation.frames[i - 1].time)) + " and " +
           numberText(static_cast<float>(animation.frames[i].time)) + " s; glTF needs each time after the one before";
  }
  return "";
}

void writeGltf(const Animation& animation, const ExportNames& names, double scale, std::ostream& out) {
  const Keys keys = keysOf(animation, scale);
  const std::size_t count = keys.times.size();
  std::string buffer;
  buffer.reserve(count * 8 * 4);
  for (float t : keys.times) putFloatLe(buffer, t);
  for (const auto& t : keys.translations) {
    for (float v : t) putFloatLe(buffer, v);
  }
  for (const auto& r : keys.rotations) {
    for (float v : r) putFloatLe(buffer, v);
  }
  const std::size_t cornersAt = buffer.size();
  const float length = axisLength(animation, scale);
  std::array<Bar, 3> bars{};
  for (std::size_t axis = 0; axis < bars.size(); ++axis) {
    bars[axis] = barOf(axis, length);
    for (std::size_t corner = 0; corner < kCorners; ++corner) {
      for (std::size_t i = 0; i < 3; ++i) putFloatLe(buffer, (corner >> i) & 1 ? bars[axis].high[i] : bars[axis].low[i]);
    }
  }
  const std::size_t trianglesAt = buffer.size();
  for (uint16_t index : kBoxTriangles) putUint16Le(buffer, index);
  const std::size_t barBytes = kCorners * 12;
  std::string version = toolversion::versionLine("take-tool");
  if (!version.empty() && version.back() == '\n') version.pop_back();
  const std::string n = std::to_string(count);
  out << "{\n"
      << "  \"asset\": {\"version\": \"2.0\", \"generator\": " << jsonString(version) << "},\n"
      << "  \"scene\": 0,\n"
      << "  \"scenes\": [{\"name\": " << jsonString(names.scene) << ", \"nodes\": [0]}],\n"
      << "  \"nodes\": [{\"name\": " << jsonString(names.node) << ", \"mesh\": 0"
      << ", \"translation\": " << numberList(keys.translations.front())
      << ", \"rotation\": " << numberList(keys.rotations.front()) << "}],\n"
      << "  \"meshes\": [{\"name\": \"axes\", \"primitives\": [\n"
      << "    {\"attributes\": {\"POSITION\": 3}, \"indices\": 6, \"material\": 0},\n"
      << "    {\"attributes\": {\"POSITION\": 4}, \"indices\": 6, \"material\": 1},\n"
      << "    {\"attributes\": {\"POSITION\": 5}, \"indices\": 6, \"material\": 2}]}],\n"
      << "  \"materials\": [\n";
  for (std::size_t axis = 0; axis < bars.size(); ++axis) {
    out << "    {\"name\": \"" << "xyz"[axis] << " axis\", \"pbrMetallicRoughness\": {\"baseColorFactor\": "
        << kBarColours[axis] << ", \"metallicFactor\": 0}}" << (axis + 1 < bars.size() ? ",\n" : "],\n");
  }
  out
      << "  \"animations\": [{\"name\": " << jsonString(names.scene) << ",\n"
      << "    \"channels\": [{\"sampler\": 0, \"target\": {\"node\": 0, \"path\": \"translation\"}},\n"
      << "                 {\"sampler\": 1, \"target\": {\"node\": 0, \"path\": \"rotation\"}}],\n"
      << "    \"samplers\": [{\"input\": 0, \"output\": 1, \"interpolation\": \"LINEAR\"},\n"
      << "                 {\"input\": 0, \"output\": 2, \"interpolation\": \"LINEAR\"}]}],\n"
      << "  \"accessors\": [\n"
      << "    {\"bufferView\": 0, \"componentType\": " << kFloat << ", \"count\": " << n
      << ", \"type\": \"SCALAR\", \"min\": [" << numberText(keys.times.front()) << "], \"max\": ["
      << numberText(keys.times.back()) << "]},\n"
      << "    {\"bufferView\": 1, \"componentType\": " << kFloat << ", \"count\": " << n
      << ", \"type\": \"VEC3\"},\n"
      << "    {\"bufferView\": 2, \"componentType\": " << kFloat << ", \"count\": " << n
      << ", \"type\": \"VEC4\"},\n";
  for (std::size_t axis = 0; axis < bars.size(); ++axis) {
    out << "    {\"bufferView\": 3, \"byteOffset\": " << axis * barBytes << ", \"componentType\": " << kFloat
        << ", \"count\": " << kCorners << ", \"type\": \"VEC3\", \"min\": " << numberList(bars[axis].low)
        << ", \"max\": " << numberList(bars[axis].high) << "},\n";
  }
  out << "    {\"bufferView\": 4, \"componentType\": " << kUnsignedShort << ", \"count\": " << kBoxTriangles.size()
      << ", \"type\": \"SCALAR\"}],\n"
      << "  \"bufferViews\": [\n"
      << "    {\"buffer\": 0, \"byteOffset\": 0, \"byteLength\": " << count * 4 << "},\n"
      << "    {\"buffer\": 0, \"byteOffset\": " << count * 4 << ", \"byteLength\": " << count * 12 << "},\n"
      << "    {\"buffer\": 0, \"byteOffset\": " << count * 16 << ", \"byteLength\": " << count * 16 << "},\n"
      << "    {\"buffer\": 0, \"byteOffset\": " << cornersAt << ", \"byteLength\": " << 3 * barBytes
      << ", \"byteStride\": 12, \"target\": " << kVertexTarget << "},\n"
      << "    {\"buffer\": 0, \"byteOffset\": " << trianglesAt << ", \"byteLength\": " << kBoxTriangles.size() * 2
      << ", \"target\": " << kIndexTarget << "}],\n"
      << "  \"buffers\": [{\"byteLength\": " << buffer.size()
      << ", \"uri\": \"data:application/octet-stream;base64," << base64(buffer) << "\"}]\n"
      << "}\n";
}

}  // namespace taketool
