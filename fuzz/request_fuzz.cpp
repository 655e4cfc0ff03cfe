// libFuzzer target over everything a request's bytes pass through before a
// route sees them. The first byte picks the parser; the rest is its input.
#include "app/http_policy.h"
#include "app/request.h"
#include "validation/layout_param.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      const Query q = parse_query(input);
      (void)int_param(q, "id");
      (void)float_param(q, "t");
      (void)query_text(q, "project");
      break;
    }
    case 1:
      (void)percent_decode(input, data[0] & 0x80);
      break;
    case 2: {
      // A layout that gets through is one the tools can be handed as it is.
      const AudioLayoutParam layout = audio_layout_param(read_json_body(input));
      if (!layout.layout.empty() && (!layout.error.empty() || layout.layout.size() > 64 ||
                                     layout.layout.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz.+()") !=
                                         std::string::npos))
        __builtin_trap();
      // The reader builds documents itself; they must be the library's own,
      // repeated keys and member order included.
      Json ours, library;
      try {
        ours = parse_json(input);
        library = Json::parse(input.begin(), input.end());
      } catch (const std::exception&) {
        break;
      }
      if (ours != library || dump_json(ours) != dump_json(library)) __builtin_trap();
      break;
    }
    case 3:
      if (const auto file = static_file_path("/srv/corvane/ui", input)) {
        // Whatever the path, the answer lies inside the UI directory.
        if (file->string().rfind("/srv/corvane/ui/", 0) != 0) __builtin_trap();
        (void)content_type_for(file->string());
      }
      break;
    case 5: {
      // A head scanned as it arrives, in two reads split where the input
      // says, ends where the head scanned whole ends, or is refused as it is
      // (which status may hang on how the bytes came); its end never lies
      // past the limit.
      constexpr std::size_t kMaxHead = 256;
      const HeadScan whole = scan_head(input, 0, kMaxHead);
      const std::size_t split = input.empty() ? 0 : data[0] % input.size();
      HeadScan pieces = scan_head(input.substr(0, split), 0, kMaxHead);
      if (pieces.size == 0 && pieces.refusal == 0) pieces = scan_head(input, split, kMaxHead);
      if (pieces.size != whole.size || (pieces.refusal != 0) != (whole.refusal != 0) || whole.size > kMaxHead)
        __builtin_trap();
      break;
    }
    default:
      // A value is a length, too big, or neither; never both.
      if (parse_content_length(input) && content_length_too_big(input)) __builtin_trap();
      break;
  }
  return 0;
}
