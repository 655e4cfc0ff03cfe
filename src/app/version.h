// The program's version.
#pragma once

namespace corvane {

inline constexpr const char* APP_VERSION = "1.1.0";

}  // namespace corvane
