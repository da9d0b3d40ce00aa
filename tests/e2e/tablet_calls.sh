# The requests a paired tablet sends a receiver: SOAP control calls with its bearer
# token, and the description's display name. Sourced by tablet_lib.sh and by the
# shell test. Expects a function `tab` that runs a command where the tablet is (its
# network namespace, or this one), $rx_ip and $token.

av=urn:schemas-upnp-org:service:AVTransport:1
rc=urn:schemas-upnp-org:service:RenderingControl:1
soap_request() {  # soap_request KEY TYPE ACTION ARGUMENTS-XML CURL-OPTION...
    local key=$1 type=$2 action=$3 args=$4
    shift 4
    tab curl --max-time 20 -sk "$@" -H "Authorization: Bearer $token" -H "SOAPACTION: \"$type#$action\"" \
        -H 'Content-Type: text/xml; charset="utf-8"' \
        --data-binary "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:$action xmlns:u=\"$type\"><InstanceID>0</InstanceID>$args</u:$action></s:Body></s:Envelope>" \
        "https://$rx_ip:49153/$key/control"
}
soap_to() { soap_request "$1" "$2" "$3" "${4:-}"; }  # soap_to KEY TYPE ACTION [ARGUMENTS-XML]: prints the reply body
soap_status() { soap_request "$1" "$2" "$3" "${4:-}" -o /dev/null -w '%{http_code}'; }  # prints the HTTP status
soap() { soap_to av "$av" "$@"; }
state() { soap GetTransportInfo | sed -nE 's/.*<CurrentTransportState>([A-Z_]+)<.*/\1/p'; }
volume() { soap_to rc "$rc" GetVolume '<Channel>Master</Channel>' | sed -nE 's/.*<CurrentVolume>([0-9]+)<.*/\1/p'; }
friendly_name() {
    tab curl --max-time 20 -sf "http://$rx_ip:49152/description.xml" |
        sed -nE 's/.*<friendlyName>([^<]*)<\/friendlyName>.*/\1/p'
}
