# A program as a release ships it: stripped, its debug information moved into a file of its own. The debug file
# keeps the program's build id and the stripped program names it, so either finds the other; crash reports are
# read on the service with symbols made from that file. The package does this to the program it packs, and the
# crash tests' program is built the same way, running this file as a script:
#   cmake -DPROGRAM=<program> -DDEBUG_FILE=<debug file> -DOBJCOPY=<objcopy> -P desktop/cmake/split_debug.cmake

# Moves the debug information of `program` into `debug_file` (replaced) and strips `program` in place.
function(kestrelon_split_debug program debug_file objcopy)
  if(NOT objcopy)
    message(FATAL_ERROR "no objcopy was found to strip ${program} with")
  endif()
  file(REMOVE "${debug_file}")
  execute_process(COMMAND "${objcopy}" --only-keep-debug "${program}" "${debug_file}" RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "writing the debug file ${debug_file} failed: ${_result}")
  endif()
  execute_process(COMMAND "${objcopy}" --strip-all "--add-gnu-debuglink=${debug_file}" "${program}"
                  RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "stripping ${program} failed: ${_result}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kestrelon_split_debug("${PROGRAM}" "${DEBUG_FILE}" "${OBJCOPY}")
endif()
