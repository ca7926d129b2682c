# One program's manual page, made from its --help by help2man and compressed
# as Debian keeps them. Run by the installation (so by the package's making):
#   cmake -DHELP2MAN=... -DBIN_DIR=... -DPROGRAM=... -DNAME=... -DVERSION=...
#         -DOUT=.../PROGRAM.1.gz [-DHELP_OPTION=-h] -P manpage.cmake
# The program is found through PATH from BIN_DIR, so the page names it as a
# user types it, not by the build's path.
set(page ${OUT})
string(REGEX REPLACE "\\.gz$" "" page "${page}")
set(options -N --name "${NAME}" --version-string "${VERSION}" -o "${page}")
if(HELP_OPTION)
  # A program whose help goes to stderr and that has no --version of its own.
  list(APPEND options --help-option "${HELP_OPTION}" --no-discard-stderr)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${BIN_DIR}:$ENV{PATH}" ${HELP2MAN} ${options} ${PROGRAM}
                RESULT_VARIABLE made ERROR_VARIABLE why)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "help2man could not make the page of ${PROGRAM}: ${why}")
endif()
execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${page}")
endif()
