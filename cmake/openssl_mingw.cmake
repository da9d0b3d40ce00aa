# OpenSSL for the Windows target: static libraries built from Debian's own source
# package by scripts/openssl-mingw.sh and cached per version outside the checkout.
# scripts/test-all.sh passes the prefix in; a plain `cmake --preset windows` runs
# the script itself (a few minutes the first time on a machine, instant after).
# A prefix the script chose before is asked for again at every configure, so a
# build folder follows a change of OpenSSL's options instead of keeping the old build.
if(NOT OPENSSL_ROOT_DIR OR OPENSSL_ROOT_DIR STREQUAL CALVENOR_OPENSSL_CHOSEN)
    message(STATUS "OpenSSL for mingw: scripts/openssl-mingw.sh (cached after the first build)")
    execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/openssl-mingw.sh
                    OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT IS_DIRECTORY "${prefix}")
        message(FATAL_ERROR "Building OpenSSL for mingw failed; run scripts/openssl-mingw.sh to see why, "
                            "or pass -DOPENSSL_ROOT_DIR=<its prefix>.")
    endif()
    set(OPENSSL_ROOT_DIR "${prefix}" CACHE PATH "OpenSSL built for mingw-w64" FORCE)
    set(CALVENOR_OPENSSL_CHOSEN "${prefix}" CACHE INTERNAL "the prefix scripts/openssl-mingw.sh printed")
endif()
# find_package keeps the paths it found in the cache: forget them when the prefix
# changed, or the libraries of the previous prefix would be linked.
# (On mingw the module names the libraries LIB_EAY and SSL_EAY.)
if(NOT CALVENOR_OPENSSL_FOUND_IN STREQUAL OPENSSL_ROOT_DIR)
    foreach(var OPENSSL_INCLUDE_DIR OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY LIB_EAY SSL_EAY)
        unset(${var} CACHE)
    endforeach()
endif()
set(CALVENOR_OPENSSL_FOUND_IN "${OPENSSL_ROOT_DIR}" CACHE INTERNAL "the prefix the OpenSSL paths were found in")
set(OPENSSL_USE_STATIC_LIBS TRUE)
# The toolchain searches only the mingw sysroot; the cached build is a second root.
list(APPEND CMAKE_FIND_ROOT_PATH "${OPENSSL_ROOT_DIR}")
find_package(OpenSSL 3 REQUIRED)
