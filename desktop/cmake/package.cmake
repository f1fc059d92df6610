# The update archive: installs the version folder's content (the "tree" component) into a stage and packs it as a
# gzip-compressed tar archive whose names are relative to that folder ("bin/kestrelon-desktop", …).
# Expects BUILD_DIR, STAGE, TREE (the version folder below the prefix) and OUT.
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --component tree --prefix "${STAGE}"
                RESULT_VARIABLE _result OUTPUT_QUIET)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "installing the version folder into ${STAGE} failed: ${_result}")
endif()
file(GLOB _top RELATIVE "${STAGE}/${TREE}" "${STAGE}/${TREE}/*")
list(SORT _top)
file(REMOVE "${OUT}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar czf "${OUT}" --format=gnutar -- ${_top}
                WORKING_DIRECTORY "${STAGE}/${TREE}" RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "packing ${OUT} failed: ${_result}")
endif()
message(STATUS "Packed ${OUT}")
