# Run at install time (cmake --install, CPack): the units name the programs
# by the prefix installed to, which CPack sets to /usr for the package, and
# the files for /etc go where GNUInstallDirs puts them for that prefix.
# Set before: WEDGECAST_PACKAGING_SOURCE, WEDGECAST_PACKAGING_BINARY,
# WEDGECAST_BINDIR, WEDGECAST_DOCDIR, WEDGECAST_MANDIR (relative),
# WEDGECAST_UNITS (names of NAME.in files).
set(BINDIR "${CMAKE_INSTALL_PREFIX}/${WEDGECAST_BINDIR}")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(SYSCONFDIR /etc)
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/opt/")
    set(SYSCONFDIR "/etc${CMAKE_INSTALL_PREFIX}")
else()
    set(SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()

# systemd and udev look in lib/, never in a multiarch folder.
foreach(unit IN LISTS WEDGECAST_UNITS)
    configure_file("${WEDGECAST_PACKAGING_SOURCE}/${unit}.in"
                   "${WEDGECAST_PACKAGING_BINARY}/installed/${unit}" @ONLY)
    file(INSTALL "${WEDGECAST_PACKAGING_BINARY}/installed/${unit}"
         DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endforeach()
file(INSTALL "${WEDGECAST_PACKAGING_SOURCE}/wedgecast.sysusers"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d" RENAME wedgecast.conf)
file(INSTALL "${WEDGECAST_PACKAGING_SOURCE}/70-wedgecast.rules"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d")
file(INSTALL "${WEDGECAST_PACKAGING_SOURCE}/wedgecast.default"
     DESTINATION "${SYSCONFDIR}/default" RENAME wedgecast)
file(INSTALL "${WEDGECAST_PACKAGING_SOURCE}/wedgecast-desktop-autostart.desktop"
     DESTINATION "${SYSCONFDIR}/xdg/autostart" RENAME wedgecast-desktop.desktop)

# Manual pages and the changelog go in compressed as Debian has them: gzip -9,
# without a name or time in the header, so the same sources give the same
# package.
function(wedgecast_install_gzipped source destination name)
    set(gzipped "${WEDGECAST_PACKAGING_BINARY}/installed/${name}.gz")
    execute_process(COMMAND gzip -9nc INPUT_FILE "${source}" OUTPUT_FILE "${gzipped}"
                    COMMAND_ERROR_IS_FATAL ANY)
    file(INSTALL "${gzipped}" DESTINATION "${destination}")
endfunction()
foreach(program wedgecast wedgecast-desktop wedgecast-hub wedgecast-productdb)
    wedgecast_install_gzipped("${WEDGECAST_PACKAGING_SOURCE}/man/${program}.1"
                              "${CMAKE_INSTALL_PREFIX}/${WEDGECAST_MANDIR}/man1" ${program}.1)
endforeach()
set(docdir "${CMAKE_INSTALL_PREFIX}/${WEDGECAST_DOCDIR}")
file(INSTALL "${WEDGECAST_PACKAGING_SOURCE}/debian/copyright" DESTINATION "${docdir}")
wedgecast_install_gzipped("${WEDGECAST_PACKAGING_SOURCE}/debian/changelog" "${docdir}"
                          changelog.Debian)
