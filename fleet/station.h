// The station's name: what its rows are known by on the line's server.
#pragma once

#include <string>

namespace fleet {

// GEV_FLEET_STATION when set, else the host's name.
std::string station_name();

}  // namespace fleet
