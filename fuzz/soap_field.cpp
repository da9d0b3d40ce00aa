// A SOAP request body, read for the arguments the control actions take.
#include <cstdlib>

#include "server/xml_field.hpp"

using namespace calvenor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (std::string_view name : {"CurrentURI", "DesiredVolume"}) {
        // Every character comes from the body: references and CR LF only shrink it.
        if (field(body, name).size() > size) std::abort();
    }
    return 0;
}
