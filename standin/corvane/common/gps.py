"""Choice of the service that carries the live location."""

__all__ = ["GPS_SERVICES", "USE_EXTERNAL_GPS_KEY", "get_gps_location_service"]

INTERNAL_GPS_SERVICE = "gpsLocation"
EXTERNAL_GPS_SERVICE = "gpsLocationExternal"
GPS_SERVICES = (INTERNAL_GPS_SERVICE, EXTERNAL_GPS_SERVICE)

# Setting that selects an external receiver over the device's own one.
USE_EXTERNAL_GPS_KEY = "UseExternalGps"


def get_gps_location_service(params):
    if params.get_bool(USE_EXTERNAL_GPS_KEY):
        return EXTERNAL_GPS_SERVICE
    return INTERNAL_GPS_SERVICE
