/*
 * Names the station: a non-empty GEV_FLEET_STATION wins, then the host name, then "station" when
 * that fails or is empty.
 */
#include "fleet/station.h"

#include <stdlib.h>
#include <unistd.h>

#include <climits>

namespace fleet {

std::string station_name() {
    if (const char* s = getenv("GEV_FLEET_STATION"); s != nullptr && *s != '\0') return s;
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "station";
    return host;
}

}  // namespace fleet
