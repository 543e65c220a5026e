# Which configurations stop for want of the update signing key: each case runs the check in a
# cmake of its own and compares whether it stopped. Run as: cmake -DSOURCE_DIR=... -P this file.
set(hex64 "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef")
string(SUBSTRING "${hex64}" 0 63 hex63)
# name | key | unsigned development build | build type | builds the program | stops
set(cases
  "release without a key|-|OFF|Release|ON|stops"
  "release with a key|${hex64}|OFF|Release|ON|passes"
  "release declared an unsigned development build|-|ON|Release|ON|passes"
  "release with debug info without a key|-|OFF|RelWithDebInfo|ON|stops"
  "debug without a key|-|OFF|Debug|ON|passes"
  "release of the core only|-|OFF|Release|OFF|passes"
  "a key of 63 digits|${hex63}|OFF|Debug|ON|stops"
  "a key that is not hex|0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg|ON|Release|ON|stops"
)
set(failed 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" f "${case}")
  list(GET f 0 name)
  list(GET f 1 key)
  list(GET f 2 dev)
  list(GET f 3 type)
  list(GET f 4 program)
  list(GET f 5 want)
  if(key STREQUAL "-")
    set(key "")
  endif()
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/update_key_case.cmake"
       "list(APPEND CMAKE_MODULE_PATH \"${SOURCE_DIR}/cmake\")\ninclude(VellumoUpdateKey)\n"
       "vellumo_check_update_key(\"${key}\" ${dev} \"${type}\" ${program})\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P "${CMAKE_CURRENT_BINARY_DIR}/update_key_case.cmake"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(rc EQUAL 0)
    set(got passes)
  else()
    set(got stops)
  endif()
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${name}: ${got}, expected it ${want}\n${err}")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "update key check: some cases went wrong")
endif()
