# Run by cpack once the package's files are staged (CPACK_PRE_BUILD_SCRIPTS): the package's
# Depends, derived by dpkg-shlibdeps from the shared libraries its executables link, as Debian's
# own packages derive theirs. CPack's CPACK_DEBIAN_PACKAGE_SHLIBDEPS is not used: it passes
# --ignore-missing-info, which drops a library dpkg knows no package of without a word, and it
# cannot name the folders that hold a cross build's libraries. Those folders (the target's library
# packages unpacked with their control files, dpkg-deb -R) come from
# SPI_JITTER_DEB_SHLIBS_DIRS (here CPACK_SPI_JITTER_SHLIBS_DIRS); a native build finds its
# libraries installed.

find_program(spi_jitter_shlibdeps dpkg-shlibdeps)
if(NOT spi_jitter_shlibdeps)
    message(FATAL_ERROR "dpkg-shlibdeps is missing (Debian package dpkg-dev): it derives the "
        "package's dependencies")
endif()

set(spi_jitter_executables "")
file(GLOB_RECURSE spi_jitter_staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS spi_jitter_staged)
    if(NOT IS_SYMLINK "${file}")
        file(READ "${file}" spi_jitter_magic LIMIT 4 HEX)
        if(spi_jitter_magic STREQUAL "7f454c46")
            list(APPEND spi_jitter_executables "${file}")
        endif()
    endif()
endforeach()

set(spi_jitter_build_dirs "")
foreach(dir IN LISTS CPACK_SPI_JITTER_SHLIBS_DIRS)
    list(APPEND spi_jitter_build_dirs "-S${dir}")
endforeach()
# dpkg-shlibdeps wants a debian/control of the packages being built; none of them is one of the
# libraries, so an empty one does.
set(spi_jitter_work "${CPACK_TEMPORARY_DIRECTORY}.shlibdeps")
file(REMOVE_RECURSE "${spi_jitter_work}")
file(WRITE "${spi_jitter_work}/debian/control" "")
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C DEB_HOST_ARCH=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
        ${spi_jitter_shlibdeps} -O ${spi_jitter_build_dirs} ${spi_jitter_executables}
    WORKING_DIRECTORY "${spi_jitter_work}"
    OUTPUT_VARIABLE spi_jitter_shlibs
    ERROR_VARIABLE spi_jitter_shlibs_error
    RESULT_VARIABLE spi_jitter_shlibs_status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${spi_jitter_work}")
if(NOT spi_jitter_shlibs_status EQUAL 0 OR NOT spi_jitter_shlibs MATCHES "^shlibs:Depends=")
    message(FATAL_ERROR "dpkg-shlibdeps could not derive the package's dependencies:\n"
        "${spi_jitter_shlibs_error}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" CPACK_DEBIAN_PACKAGE_DEPENDS "${spi_jitter_shlibs}")
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
