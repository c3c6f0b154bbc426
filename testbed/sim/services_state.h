// The service manager's database in the machine folder, shared by the
// Services adapter and the next start.
#pragma once

#include <string>

#include "json.h"

namespace qb::sim {

// DIR/services.json: {"services": {KEY: {name, display_name, binary_path,
// start_type, ..., delete_pending, state}}}, KEY the name in upper case
// (service names compare without regard to case).
inline constexpr char kServicesFile[] = "services.json";

std::string ServiceKey(const std::u16string& name);
// The "services" object of the state, made when missing.
Json& ServicesOf(Json& state);
Json ServicesOf(const Json& state);

}  // namespace qb::sim
