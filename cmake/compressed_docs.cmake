# Documentation goes into packages compressed, as Debian ships it: gzip -9n, which stores no file
# name or time stamp, so that the same text always gives the same file. Included before the
# folders that install man pages.

find_program(SPI_JITTER_GZIP gzip REQUIRED)

# spi_jitter_gzip(FILE DESTINATION): installs FILE (absolute, or relative to the current source
# folder) as FILE's name with .gz into DESTINATION, compressed at build time.
function(spi_jitter_gzip file destination)
    get_filename_component(source ${file} ABSOLUTE)
    get_filename_component(name ${file} NAME)
    set(copy ${CMAKE_CURRENT_BINARY_DIR}/compressed/${name})
    add_custom_command(OUTPUT ${copy}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
        COMMAND ${SPI_JITTER_GZIP} -9nf ${copy}
        DEPENDS ${source}
        COMMENT "Compressing ${name}"
        VERBATIM)
    add_custom_target(compressed_${name} ALL DEPENDS ${copy}.gz)
    install(FILES ${copy}.gz DESTINATION ${destination})
endfunction()

# spi_jitter_install_man_page(PAGE): PAGE (for instance jitter_report.1) into its section's folder.
function(spi_jitter_install_man_page page)
    string(REGEX MATCH "[1-9]$" section ${page})
    spi_jitter_gzip(${page} ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
