// SDP data elements built byte by byte, for records as a platform hands them over.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace trelmo::testing::sdp_blob {

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}
inline std::string u8(int v) { return bytes({0x08, v}); }
inline std::string u16(int v) { return bytes({0x09, v >> 8, v & 0xFF}); }
inline std::string uuid16(int v) { return bytes({0x19, v >> 8, v & 0xFF}); }
inline std::string uuid32(std::uint32_t v) {
  return bytes({0x1A, int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)});
}
// A 16-bit UUID written out on the Bluetooth base UUID.
inline std::string uuid128(int v) {
  return bytes({0x1C, 0, 0, v >> 8, v & 0xFF, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80,
                0x5F, 0x9B, 0x34, 0xFB});
}
inline std::string text(const std::string& s) { return bytes({0x25, int(s.size())}) + s; }
inline std::string seq(std::initializer_list<std::string> items) {
  std::string body;
  for (const auto& item : items) body += item;
  return bytes({0x35, int(body.size())}) + body;
}

// A record offering `name` on RFCOMM `channel` with the service class `classUuid`.
inline std::string serialRecord(const std::string& name, int channel, const std::string& classUuid) {
  return seq({u16(0x0000), bytes({0x0A, 0x00, 0x01, 0x00, 0x05}),  // handle, a 32-bit unsigned
              u16(0x0001), seq({classUuid}),
              u16(0x0004), seq({seq({uuid16(0x0100)}), seq({uuid16(0x0003), u8(channel)})}),
              u16(0x0100), text(name)});
}

}  // namespace trelmo::testing::sdp_blob
