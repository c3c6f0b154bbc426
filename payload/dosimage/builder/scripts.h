// The image's start scripts as this program was built with them
// (payload/dosimage/CONFIG.SYS and AUTOEXEC.BAT), CR LF line ends included.
#pragma once

#include <cstdint>
#include <vector>

namespace qb::dosimage {

std::vector<uint8_t> BuiltInConfigSys();
std::vector<uint8_t> BuiltInAutoexecBat();

}  // namespace qb::dosimage
