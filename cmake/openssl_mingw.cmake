# OpenSSL for the Windows target: static libraries built from Debian's own source
# package by scripts/openssl-mingw.sh and cached per version outside the checkout.
# scripts/test-all.sh passes the prefix in; a plain `cmake --preset windows` runs
# the script itself (a few minutes the first time on a machine, instant after).
if(NOT OPENSSL_ROOT_DIR)
    message(STATUS "OpenSSL for mingw: scripts/openssl-mingw.sh (cached after the first build)")
    execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/openssl-mingw.sh
                    OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT IS_DIRECTORY "${prefix}")
        message(FATAL_ERROR "Building OpenSSL for mingw failed; run scripts/openssl-mingw.sh to see why, "
                            "or pass -DOPENSSL_ROOT_DIR=<its prefix>.")
    endif()
    set(OPENSSL_ROOT_DIR "${prefix}" CACHE PATH "OpenSSL built for mingw-w64" FORCE)
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)
# The toolchain searches only the mingw sysroot; the cached build is a second root.
list(APPEND CMAKE_FIND_ROOT_PATH "${OPENSSL_ROOT_DIR}")
find_package(OpenSSL 3 REQUIRED)
