# Installation and the Debian packages.
#
#   cmake --install build/release [--prefix DIR]   everything, under DIR (default /usr/local)
#   scripts/package                                 build/release/packages/*.deb
#
# Two packages: "emberlane" (the node, the launcher with its desktop entry
# and icon, a systemd user unit for the daemon) and "emberlane-coordinator"
# (the coordinator with a systemd system unit). Their dependencies are the
# Debian packages that provide the libraries the executables link against.
include(GNUInstallDirs)

set(packaging ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS emberlane emberlane-app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT node)
install(FILES ${packaging}/emberlane-app.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT node)
install(FILES ${packaging}/emberlane.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  COMPONENT node)
install(TARGETS emberlane-coordinator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT coordinator)

# The units name the executables by absolute path, so they are written at
# install time, for the prefix actually installed to: a package installs
# to /usr, a plain "cmake --install" to /usr/local or --prefix. systemd
# reads units from PREFIX/lib/systemd for both.
function(emberlane_install_unit component in out_dir)
  get_filename_component(name ${in} NAME_WLE)
  install(CODE "
    set(BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${out_dir}/${name}\")
    message(STATUS \"Installing: \${dest}\")
    configure_file(\"${in}\" \"\${dest}\" @ONLY)
    " COMPONENT ${component})
endfunction()
emberlane_install_unit(node ${packaging}/emberlane.service.in lib/systemd/user)
emberlane_install_unit(coordinator ${packaging}/emberlane-coordinator.service.in lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME emberlane)
set(CPACK_PACKAGE_VENDOR "Emberlane")
set(CPACK_PACKAGE_CONTACT "Emberlane maintainers <maintainers@emberlane.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL node coordinator)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_NODE_PACKAGE_NAME emberlane)
set(CPACK_COMPONENT_NODE_DESCRIPTION "private network node that shares internet connections
Emberlane lets the members of a small, invite-gated private network share
each other's internet connections through SOCKS5 exits. This package holds
the node (emberlane), its daemon as a systemd user unit, and the desktop
launcher (emberlane-app) that opens the browser control page.")
set(CPACK_DEBIAN_NODE_PACKAGE_RECOMMENDS "xdg-utils")

set(CPACK_DEBIAN_COORDINATOR_PACKAGE_NAME emberlane-coordinator)
set(CPACK_COMPONENT_COORDINATOR_DESCRIPTION "coordinator of an Emberlane private network
The coordinator admits members with invite links, keeps the member
directory, takes the members' announcements and runs the network's relay.
It runs as a systemd service and keeps its database in /var/lib/emberlane.")
set(CPACK_DEBIAN_COORDINATOR_PACKAGE_CONTROL_EXTRA
  ${packaging}/coordinator/postinst ${packaging}/coordinator/prerm ${packaging}/coordinator/postrm)
set(CPACK_DEBIAN_COORDINATOR_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
