# What `cmake --install` puts into a prefix, and the Debian package of the
# same files (`make package`).
include(GNUInstallDirs)

# Debian's package names allow no underscore, so the package is not named
# after the CMake project.
set(ZEV_PACKAGE_NAME tracker-driver)
set(ZEV_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZEV_PACKAGE_NAME})
set(ZEV_PACKAGE_MAINTAINER "Tracker driver maintainers <maintainers@users.noreply.c-seed-222b94ec.example>"
    CACHE STRING "The Maintainer field of the Debian package")

# The driver looks for tracker.drv beside the path it was started by (its
# own file when it was found through PATH). So both lie in bin/: a symbolic
# link in bin/ to a driver kept elsewhere would, started by its path as a
# host does, send the driver to bin/tracker.drv. channel-host finds
# tracker-sim beside itself, in bin/ as well.
install(TARGETS tracker channel-host tracker-sim take-tool local-rsh RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES driver/tracker.drv DESTINATION ${CMAKE_INSTALL_BINDIR})

# The documents keep the source tree's folders, so the links between them hold.
install(FILES README.md DESTINATION ${ZEV_DOC_DIR})
file(GLOB ZEV_DOCS CONFIGURE_DEPENDS docs/*.md docs/*.svg docs/*.png)
install(FILES ${ZEV_DOCS} DESTINATION ${ZEV_DOC_DIR}/docs)
file(GLOB ZEV_TOOL_READMES CONFIGURE_DEPENDS tools/*/README.md)
foreach(readme ${ZEV_TOOL_READMES})
  get_filename_component(folder ${readme} DIRECTORY)
  get_filename_component(tool ${folder} NAME)
  install(FILES ${readme} DESTINATION ${ZEV_DOC_DIR}/tools/${tool})
endforeach()
install(DIRECTORY tools/tracker-sim/examples DESTINATION ${ZEV_DOC_DIR}/tools/tracker-sim)
# The README's way of opening exported takes in Blender.
install(FILES tools/take-tool/blender_import.py tools/take-tool/blender_live.py DESTINATION ${ZEV_DOC_DIR}/tools/take-tool)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZEV_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "motion-tracker channel driver for the ORVANTIS animation host")
# The long description, in lines of a width that package tools show as they stand.
set(CPACK_PACKAGE_DESCRIPTION "The tracker driver reads a six-DOF motion tracker on a serial port and
hands its values to the host once per cycle through the host's shared-memory
arena; it also runs as a remote driver, a broadcaster and a listener over TCP.
With it come the host stand-in channel-host, the simulated tracker
tracker-sim, take-tool for take files and buffered data, and local-rsh.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZEV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The Depends field from the libraries the programs link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
include(CPack)
