# The update archive: installs the version folder's content (the "tree" component) into a stage, moves the
# program's debug information into a file of its own beside the archive, and packs the stripped tree as a
# gzip-compressed tar archive whose names are relative to that folder ("bin/kestrelon-desktop", …).
# Expects BUILD_DIR, STAGE, TREE (the version folder below the prefix), PROGRAM (the program inside it), VERSION
# (the version this build was configured with), CONFIG (the configuration that names the version), OBJCOPY and
# OUT (…/kestrelon-desktop-<version>.tar.gz); the debug file is OUT with ".debug" in place of ".tar.gz".
include("${CMAKE_CURRENT_LIST_DIR}/read_version.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/split_debug.cmake")
kestrelon_read_version("${CONFIG}" _written)
if(NOT _written STREQUAL VERSION)
  message(FATAL_ERROR "version mismatch: ${CONFIG} names version ${_written}, but this build was configured for "
                      "version ${VERSION}; configure the build again (cmake -S . -B <build>) and pack again")
endif()
if(NOT OUT MATCHES "\\.tar\\.gz$")
  message(FATAL_ERROR "the package ${OUT} must end in .tar.gz")
endif()
string(REGEX REPLACE "\\.tar\\.gz$" ".debug" _debug_file "${OUT}")

file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --component tree --prefix "${STAGE}"
                RESULT_VARIABLE _result OUTPUT_QUIET)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "installing the version folder into ${STAGE} failed: ${_result}")
endif()

set(_program "${STAGE}/${TREE}/${PROGRAM}")
kestrelon_split_debug("${_program}" "${_debug_file}" "${OBJCOPY}")

file(GLOB _top RELATIVE "${STAGE}/${TREE}" "${STAGE}/${TREE}/*")
list(SORT _top)
file(REMOVE "${OUT}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar czf "${OUT}" --format=gnutar -- ${_top}
                WORKING_DIRECTORY "${STAGE}/${TREE}" RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "packing ${OUT} failed: ${_result}")
endif()
message(STATUS "Packed ${OUT}")
message(STATUS "Debug file ${_debug_file}")
