"""Choice of the service that carries the live location."""

__all__ = ["GPS_SERVICES", "SETTINGS", "USE_EXTERNAL_GPS_KEY", "get_gps_location_service"]

INTERNAL_GPS_SERVICE = "gpsLocation"
EXTERNAL_GPS_SERVICE = "gpsLocationExternal"
GPS_SERVICES = (INTERNAL_GPS_SERVICE, EXTERNAL_GPS_SERVICE)

# Setting that selects an external receiver over the device's own one.
USE_EXTERNAL_GPS_KEY = "UseExternalGps"
# The host's settings, in the form of the render service's table (runtime_common.SERVICE_SETTINGS).
SETTINGS = ((USE_EXTERNAL_GPS_KEY, "switch",
             "1: the GPS service is %s instead of %s; read when a subscriber starts" % (EXTERNAL_GPS_SERVICE, INTERNAL_GPS_SERVICE)),)


def get_gps_location_service(params):
    if params.get_bool(USE_EXTERNAL_GPS_KEY):
        return EXTERNAL_GPS_SERVICE
    return INTERNAL_GPS_SERVICE
