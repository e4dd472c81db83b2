# Debian package of everything this tree installs: the program, the companion tools and their
# documentation, under /usr. `cpack -G DEB` in a build directory writes
# spi-jitter_<version>_<arch>.deb for the architecture that tree was built for.

# Debian package names allow no underscore.
set(CPACK_PACKAGE_NAME spi-jitter)
set(CPACK_PACKAGE_VENDOR "spi_jitter developers")

# The person who builds the package answers for it. By default that is who the Debian tools take
# (DEBFULLNAME and DEBEMAIL), else the author of the commit being packaged.
find_package(Git QUIET)
set(spi_jitter_maintainer_default "")
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
    set(spi_jitter_maintainer_default "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
elseif(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 "--format=%an <%ae>"
        OUTPUT_VARIABLE spi_jitter_maintainer_default OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(SPI_JITTER_DEB_MAINTAINER "${spi_jitter_maintainer_default}" CACHE STRING
    "Maintainer of the Debian package, as 'Name <address>'")
if(NOT SPI_JITTER_DEB_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
    message(WARNING "SPI_JITTER_DEB_MAINTAINER is '${SPI_JITTER_DEB_MAINTAINER}': set it to "
        "'Name <address>' (-DSPI_JITTER_DEB_MAINTAINER=...) before building a Debian package")
endif()
set(CPACK_PACKAGE_CONTACT "${SPI_JITTER_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SPI_JITTER_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "SPI real-time jitter test for 64-bit Arm Linux boards")
# Lines of the extended description stay under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION [[
spi_jitter exchanges a framed message with a microcontroller over spidev
every 2.5 ms from a SCHED_FIFO thread and records the execution time and
the wake-up jitter of each period in trace_jitter.csv. jitter_report
summarises such a trace, checks it against limits and plots it.
spi_jitter_record records the kernel's view of a run with trace-cmd,
spi_jitter_system the facts of the system it ran on, and spi_jitter_soak
runs it back to back for hours or days, pooled by jitter_report into one
verdict.]])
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

# Dependencies are derived by dpkg-shlibdeps from the staged executables when cpack runs
# (cmake/deb_shlibdeps.cmake): with kernel-trace support jitter_report links libtracecmd and
# libtraceevent, without it only the C and C++ libraries, and a static spi_jitter none. A cross
# build names the folders of the target's library packages, unpacked with their control files.
set(SPI_JITTER_DEB_SHLIBS_DIRS "" CACHE STRING
    "Cross build: the target's library packages unpacked by dpkg-deb -R, for dpkg-shlibdeps")
set(CPACK_SPI_JITTER_SHLIBS_DIRS "${SPI_JITTER_DEB_SHLIBS_DIRS}")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_shlibdeps.cmake)
# spi_jitter_record runs trace-cmd, which only recording needs.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS trace-cmd)

set(spi_jitter_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
if(EXISTS ${PROJECT_SOURCE_DIR}/README.md)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${spi_jitter_doc_dir})
endif()

# A package that is its own source (no Debian revision in its version) ships changelog.gz, dated
# by the commit being packaged (or SOURCE_DATE_EPOCH, else now, without git). The copyright file
# names the years of the version history, and states that the repository names no licence.
set(spi_jitter_changelog_date "")
set(spi_jitter_commit_years "")
if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%aD
        OUTPUT_VARIABLE spi_jitter_changelog_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log --format=%ad
        --date=format:%Y OUTPUT_VARIABLE spi_jitter_commit_years ERROR_QUIET)
endif()
if(spi_jitter_changelog_date STREQUAL "")
    string(TIMESTAMP spi_jitter_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
string(REGEX MATCHALL "[0-9][0-9][0-9][0-9]" spi_jitter_commit_years "${spi_jitter_commit_years}")
if(spi_jitter_commit_years)
    list(SORT spi_jitter_commit_years)
    list(GET spi_jitter_commit_years 0 spi_jitter_first_year)
    list(GET spi_jitter_commit_years -1 spi_jitter_last_year)
else()
    string(TIMESTAMP spi_jitter_first_year "%Y" UTC)
    set(spi_jitter_last_year ${spi_jitter_first_year})
endif()
set(spi_jitter_copyright_years ${spi_jitter_first_year})
if(NOT spi_jitter_last_year STREQUAL spi_jitter_first_year)
    string(APPEND spi_jitter_copyright_years "-${spi_jitter_last_year}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright
    @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright DESTINATION ${spi_jitter_doc_dir})
configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog
    @ONLY)
spi_jitter_gzip(${CMAKE_BINARY_DIR}/packaging/changelog ${spi_jitter_doc_dir})

include(CPack)
