# The libraries the modules use, as the targets dep::curl (src/fetch),
# dep::mxml (src/custom), dep::zlib (src/bootenv) and dep::crypto (src/package:
# wolfSSL's wolfCrypt for the package signatures, included as
# <wolfssl/options.h> first, then <wolfssl/wolfcrypt/...>).
#
# The ordinary build takes Debian's shared libraries through pkg-config. The
# static build (UPDATE_STATIC) links archives only: Debian's static libcurl
# needs Kerberos and SASL archives that Debian does not ship, its Mini-XML
# has no archive at all and its wolfSSL none either, so scripts/third-party.sh
# builds the three from Debian's source packages into the build tree (libcurl
# for HTTP, HTTPS and FTP only, on wolfSSL with c-ares resolving names, so
# that the static binary needs none of the C library's resolver modules);
# c-ares and zlib are the archives of their -dev packages.

# dep::crypto of the dynamic builds: Debian's libwolfssl. The host takes
# libwolfssl-dev through pkg-config. That package cannot be installed for a
# second architecture beside it (the two differ in wolfssl/options.h only), so
# the armhf build takes the headers of libwolfssl-dev:armhf unpacked by
# scripts/setup-debian.sh and links the armhf run-time library of
# libwolfssl35:armhf. Debian's wolfssl/options.h would set _FORTIFY_SOURCE
# for whoever includes it unless WOLFSSL_OPTIONS_IGNORE_SYS is defined: the
# build's own flags decide that.
function(update_dynamic_crypto)
    if(NOT CMAKE_CROSSCOMPILING)
        pkg_check_modules(WOLFSSL REQUIRED IMPORTED_TARGET wolfssl)
        add_library(dep::crypto INTERFACE IMPORTED GLOBAL)
        set_target_properties(dep::crypto PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::WOLFSSL
                                                     INTERFACE_COMPILE_DEFINITIONS WOLFSSL_OPTIONS_IGNORE_SYS)
        return()
    endif()
    set(UPDATE_WOLFSSL_HEADERS /usr/local/lib/recorder-update/wolfssl-${CMAKE_LIBRARY_ARCHITECTURE}/usr/include
        CACHE PATH "Headers of libwolfssl-dev for the cross build's architecture")
    set(library /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libwolfssl.so.35)
    if(NOT EXISTS ${UPDATE_WOLFSSL_HEADERS}/wolfssl/options.h OR NOT EXISTS ${library})
        message(FATAL_ERROR "wolfSSL for ${CMAKE_LIBRARY_ARCHITECTURE} is missing: "
                            "${UPDATE_WOLFSSL_HEADERS}/wolfssl/options.h or ${library} "
                            "(scripts/setup-debian.sh installs both)")
    endif()
    add_library(dep::crypto SHARED IMPORTED GLOBAL)
    set_target_properties(dep::crypto PROPERTIES IMPORTED_LOCATION ${library}
                                                 INTERFACE_INCLUDE_DIRECTORIES ${UPDATE_WOLFSSL_HEADERS}
                                                 INTERFACE_COMPILE_DEFINITIONS WOLFSSL_OPTIONS_IGNORE_SYS)
endfunction()

if(NOT UPDATE_STATIC)
    update_dynamic_crypto()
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
