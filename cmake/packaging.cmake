# The Debian package of the host tools: "cpack" in a host build tree makes
# recorder-update-tools_VERSION_ARCH.deb from the install component "host"
# (pkgtool, the virtual recorder with its emulation, the manual pages). The
# update command itself runs on the recorder and is not in it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME recorder-update-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Host tools of the recorder firmware update: package tool and virtual recorder")
set(CPACK_PACKAGE_DESCRIPTION
    "pkgtool builds, shows, checks and unpacks the recorder's update packages for every board
profile; vrec runs the update command on a PC in a virtual recorder (bubblewrap
container, emulated MTD flash and NVRAM, TFTP, FTP and HTTP servers).")
set(CPACK_PACKAGE_CONTACT "Recorder firmware maintainers <firmware@recorder.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};host;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, bubblewrap, busybox")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "tftpd-hpa, python3-pyftpdlib, nginx-light, iproute2, openssl, ca-certificates")
set(CPACK_STRIP_FILES ON)
include(CPack)
