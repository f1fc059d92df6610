# The application's version, written in one place: "package"."version" of desktop/context/config.json, which the
# compiled-in context carries too. CMake takes it from there (the install folders, the package, the settings
# header), and so does scripts/sign-update.sh, which runs this file as a script:
#   cmake -DCONFIG=desktop/context/config.json -P desktop/cmake/read_version.cmake   (prints the version)

# Sets `out` to the version of the configuration file `config`; a version that is not MAJOR.MINOR.PATCH with an
# optional pre-release stops with a message.
function(kestrelon_read_version config out)
  file(READ "${config}" _text)
  string(JSON _version ERROR_VARIABLE _error GET "${_text}" package version)
  if(_error)
    message(FATAL_ERROR "${config} names no package version: ${_error}")
  endif()
  if(NOT _version MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?$")
    message(FATAL_ERROR "the package version \"${_version}\" in ${config} is not MAJOR.MINOR.PATCH[-PRE-RELEASE]")
  endif()
  set(${out} "${_version}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kestrelon_read_version("${CONFIG}" _version)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${_version}")
endif()
