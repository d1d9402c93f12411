# Run at install time (cmake --install, CPack): the units name the programs
# by the prefix installed to, which CPack sets to /usr for the package, and
# the files for /etc go where GNUInstallDirs puts them for that prefix.
# Set before: WEDGECAST_PACKAGING_SOURCE, WEDGECAST_PACKAGING_BINARY,
# WEDGECAST_BINDIR (relative), WEDGECAST_UNITS (names of NAME.in files).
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
