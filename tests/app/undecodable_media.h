// Media that FFmpeg opens but cannot decode, made from bytes so that no
// encoder's version or thread count changes it.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::testing {

// A quarter second of stereo WAV at 48 kHz whose format tag (0x1234) no
// decoder knows: FFmpeg lists the stream and says "Decoder (codec none) not
// found for input stream #0:0".
inline std::string unknown_codec_wav() {
  const auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  const std::string samples(48000, '\x01');
  const std::string fmt = le(0x1234, 2) + le(2, 2) + le(48000, 4) + le(192000, 4) + le(4, 2) + le(16, 2);
  return "RIFF" + le(static_cast<std::uint32_t>(4 + 8 + fmt.size() + 8 + samples.size()), 4) + "WAVEfmt " +
         le(static_cast<std::uint32_t>(fmt.size()), 4) + fmt + "data" +
         le(static_cast<std::uint32_t>(samples.size()), 4) + samples;
}

}  // namespace corvane::testing
