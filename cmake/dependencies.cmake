# The libraries the modules use, as the targets dep::curl (src/fetch),
# dep::mxml (src/custom), dep::zlib (src/bootenv) and, in the static build,
# dep::crypto (wolfSSL's wolfCrypt, included as <wolfssl/options.h> first,
# then <wolfssl/wolfcrypt/...>).
#
# The ordinary build takes Debian's shared libraries through pkg-config. The
# static build (UPDATE_STATIC) links archives only: Debian's static libcurl
# needs Kerberos and SASL archives that Debian does not ship, its Mini-XML
# has no archive at all and its wolfSSL none either, so scripts/third-party.sh
# builds the three from Debian's source packages into the build tree (libcurl
# for HTTP, HTTPS and FTP only, on wolfSSL with c-ares resolving names, so
# that the static binary needs none of the C library's resolver modules);
# c-ares and zlib are the archives of their -dev packages.

if(NOT UPDATE_STATIC)
    pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
    pkg_check_modules(MXML REQUIRED IMPORTED_TARGET mxml)
    pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
    foreach(dep curl mxml zlib)
        string(TOUPPER ${dep} var)
        add_library(dep::${dep} INTERFACE IMPORTED GLOBAL)
        set_target_properties(dep::${dep} PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::${var})
    endforeach()
    return()
endif()

set(UPDATE_THIRD_PARTY_DIR ${CMAKE_BINARY_DIR}/third_party)
set(third_party_args --out ${UPDATE_THIRD_PARTY_DIR} --cc ${CMAKE_C_COMPILER} --ca-bundle ${UPDATE_CA_BUNDLE})
if(CMAKE_CROSSCOMPILING)
    execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine OUTPUT_VARIABLE triplet
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(toolchain ${CMAKE_TOOLCHAIN_FILE})
    if(NOT IS_ABSOLUTE ${toolchain})
        if(EXISTS ${CMAKE_BINARY_DIR}/${toolchain})
            set(toolchain ${CMAKE_BINARY_DIR}/${toolchain})
        else()
            set(toolchain ${CMAKE_SOURCE_DIR}/${toolchain})
        endif()
    endif()
    list(APPEND third_party_args --host ${triplet} --toolchain ${toolchain})
endif()
message(STATUS "Third-party libraries of the static build: ${UPDATE_THIRD_PARTY_DIR}")
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/third-party.sh ${third_party_args}
                RESULT_VARIABLE third_party_result)
if(NOT third_party_result EQUAL 0)
    message(FATAL_ERROR "Building the third-party libraries failed (scripts/third-party.sh)")
endif()
# Rerun when the script changes (it is part of every library's key).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/third-party.sh)

set(installed ${UPDATE_THIRD_PARTY_DIR}/install)
# "-l:NAME" makes the linker take that very file from its search path: the
# archives, even for the test programs, which are not linked with -static.
add_library(dep::crypto STATIC IMPORTED GLOBAL)
set_target_properties(dep::crypto PROPERTIES
    IMPORTED_LOCATION ${installed}/wolfssl/lib/libwolfssl.a
    INTERFACE_INCLUDE_DIRECTORIES ${installed}/wolfssl/include
    INTERFACE_LINK_LIBRARIES "Threads::Threads;m")
add_library(dep::curl STATIC IMPORTED GLOBAL)
set_target_properties(dep::curl PROPERTIES
    IMPORTED_LOCATION ${installed}/curl/lib/libcurl.a
    INTERFACE_INCLUDE_DIRECTORIES ${installed}/curl/include
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "dep::crypto;-l:libcares.a;Threads::Threads")
add_library(dep::mxml STATIC IMPORTED GLOBAL)
set_target_properties(dep::mxml PROPERTIES
    IMPORTED_LOCATION ${installed}/mxml/lib/libmxml.a
    INTERFACE_INCLUDE_DIRECTORIES ${installed}/mxml/include
    INTERFACE_LINK_LIBRARIES Threads::Threads)
add_library(dep::zlib INTERFACE IMPORTED GLOBAL)
set_target_properties(dep::zlib PROPERTIES INTERFACE_LINK_LIBRARIES "-l:libz.a")
