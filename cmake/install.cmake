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
# The scripts a user runs in Blender: the import of exported takes and the
# live pose, in the package's own data folder; the README tells where.
set(ZEV_DATA_DIR ${CMAKE_INSTALL_DATAROOTDIR}/${ZEV_PACKAGE_NAME})
install(FILES tools/take-tool/blender_import.py tools/take-tool/blender_live.py DESTINATION ${ZEV_DATA_DIR})

# channel-host's example of a profile, with the documents.
install(FILES tools/demo.profile DESTINATION ${ZEV_DOC_DIR}/examples)

# Bash completion of channel-host, take-tool and tracker-sim, where
# bash-completion looks for a command's file on first use.
foreach(program channel-host take-tool tracker-sim)
  install(FILES tools/completion/${program} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
endforeach()

# A manual page of each program, made from its --help when the installation
# (and so the package) is made; without help2man there are none.
find_program(ZEV_HELP2MAN help2man)
set(ZEV_MAN_PAGES
    "tracker|the six-DOF motion-tracker channel driver|-h"
    "channel-host|run a channel driver as its host would, showing the values it hands over|"
    "tracker-sim|a simulated six-DOF tracker on a pseudo-terminal|"
    "take-tool|check, summarise, export, plot and recover take files and buffered data|"
    "local-rsh|a stand-in remote shell that runs a command on this machine|")
if(ZEV_HELP2MAN)
  foreach(entry ${ZEV_MAN_PAGES})
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 program)
    list(GET fields 1 name)
    list(GET fields 2 helpOption)
    # Made straight into the installation (under DESTDIR for the package), so
    # that installations made at once do not share a file on the way.
    install(CODE "set(page \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1/${program}.1.gz\")
      get_filename_component(folder \"\${page}\" DIRECTORY)
      file(MAKE_DIRECTORY \"\${folder}\")
      message(STATUS \"Making: \${page}\")
      execute_process(COMMAND \"${CMAKE_COMMAND}\" -DHELP2MAN=${ZEV_HELP2MAN} -DBIN_DIR=$<TARGET_FILE_DIR:${program}>
        -DPROGRAM=${program} \"-DNAME=${name}\" -DVERSION=${PROJECT_VERSION} \"-DOUT=\${page}\" -DHELP_OPTION=${helpOption}
        -P \"${CMAKE_CURRENT_LIST_DIR}/manpage.cmake\" RESULT_VARIABLE made)
      if(NOT made EQUAL 0)
        message(FATAL_ERROR \"no manual page for ${program}\")
      endif()
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${page}\")")
  endforeach()
endif()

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
