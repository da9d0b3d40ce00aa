# Header-only libraries from Debian reach both toolchains through one folder of
# symlinks: adding /usr/include itself to the mingw build would pull in glibc headers.
set(HOST_HEADERS_DIR ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${HOST_HEADERS_DIR})
foreach(dir nlohmann)
    if(NOT EXISTS /usr/include/${dir})
        message(FATAL_ERROR "/usr/include/${dir} is missing: install nlohmann-json3-dev")
    endif()
    file(CREATE_LINK /usr/include/${dir} ${HOST_HEADERS_DIR}/${dir} SYMBOLIC)
endforeach()
add_library(host_headers INTERFACE)
target_include_directories(host_headers SYSTEM INTERFACE ${HOST_HEADERS_DIR})
