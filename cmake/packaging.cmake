# Debian package of everything this tree installs: the program, the companion tools and their
# documentation, under /usr. `cpack -G DEB` in a build directory writes
# spi-jitter_<version>_<arch>.deb for the architecture that tree was built for.

# Debian package names allow no underscore.
set(CPACK_PACKAGE_NAME spi-jitter)
set(CPACK_PACKAGE_VENDOR "spi_jitter developers")
set(CPACK_PACKAGE_CONTACT "spi_jitter developers <spi-jitter@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "SPI real-time jitter test for 64-bit Arm Linux boards")
set(CPACK_PACKAGE_DESCRIPTION
    "spi_jitter exchanges a framed message with a microcontroller over spidev every 2.5 ms from a \
SCHED_FIFO thread and records execution time and wake-up jitter of each period in \
trace_jitter.csv.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Debug information stays in the build tree; a board's root file system is often small.
set(CPACK_STRIP_FILES ON)

# CPack would ask dpkg for the build machine's architecture, which is wrong for a cross build.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

# Dependencies are named rather than computed by dpkg-shlibdeps, which needs the target
# architecture's C library registered with dpkg and so fails in a cross build. The floor is the C
# library that merged libpthread (2.34) and the C++ library of the compiler in use. A static
# spi_jitter needs none of them, but the companion tools still do.
string(REGEX MATCH "^[0-9]+" spi_jitter_gxx_major "${CMAKE_CXX_COMPILER_VERSION}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libgcc-s1, libstdc++6 (>= ${spi_jitter_gxx_major})")

if(EXISTS ${PROJECT_SOURCE_DIR}/README.md)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
endif()

include(CPack)
