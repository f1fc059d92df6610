# Stops the configuration when KESTRELON_DSN is not a DSN that the error-reporting client accepts:
# https://<32 lower-case hexadecimal digits>@<host>[:port]/<numeric project id>.
# Included by desktop/CMakeLists.txt; also runs alone with `cmake -DKESTRELON_DSN=... -P check_dsn.cmake`.
string(REGEX MATCH "^https://([0-9a-f]+)@([a-z0-9]([a-z0-9.-]*[a-z0-9])?)(:([0-9]+))?/([0-9]+)$" _dsn_match
       "${KESTRELON_DSN}")
string(LENGTH "${CMAKE_MATCH_1}" _dsn_key_length)
set(_dsn_port "${CMAKE_MATCH_5}")
if(NOT _dsn_match OR NOT _dsn_key_length EQUAL 32 OR (NOT _dsn_port STREQUAL "" AND (_dsn_port LESS 1 OR _dsn_port GREATER 65535)))
  message(FATAL_ERROR "KESTRELON_DSN=\"${KESTRELON_DSN}\" is not a valid DSN: expected "
                      "https://<32 lower-case hexadecimal digits>@<host>[:port]/<numeric project id>")
endif()
