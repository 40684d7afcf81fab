# program_test.cmake - a benchmark program answers --help and refuses a file it cannot use
#
# cmake -DPROGRAM=path -DINPUT=argument|build -DSCRATCH=folder -P program_test.cmake
# INPUT=argument: the program takes a FILE; a missing one and, run as user
# 65534 when we are root, one of mode 000 must each give one line on stderr,
# nothing on stdout and exit status 1.
# INPUT=build (bench/compare): BUILD naming a folder without the programs
# must do the same, before anything is installed or measured.
foreach(variable PROGRAM INPUT SCRATCH)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

# Runs the command, then checks its exit status, that stdout starts with
# `out_start` ("" for empty) and that stderr is `err_lines` lines, the
# last containing `err_text`.
function(expect what status out_start err_lines err_text)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 5)
  set(fault "")
  if(NOT "${got}" STREQUAL "${status}")
    string(APPEND fault " exit status ${got}, not ${status};")
  endif()
  if(out_start STREQUAL "")
    if(NOT out STREQUAL "")
      string(APPEND fault " something on stdout;")
    endif()
  else()
    string(FIND "${out}" "${out_start}" at)
    if(NOT at EQUAL 0)
      string(APPEND fault " stdout does not start with '${out_start}';")
    endif()
  endif()
  string(REGEX MATCHALL "\n" newlines "${err}")
  list(LENGTH newlines lines)
  if(NOT lines EQUAL err_lines)
    string(APPEND fault " ${lines} lines on stderr, not ${err_lines};")
  endif()
  if(NOT err_text STREQUAL "")
    string(FIND "${err}" "${err_text}" at)
    if(at EQUAL -1)
      string(APPEND fault " stderr does not say '${err_text}';")
    endif()
  endif()
  if(NOT fault STREQUAL "")
    message(SEND_ERROR "${what}:${fault}\n--- stdout:\n${out}--- stderr:\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")

expect("--help" 0 "Usage:" 0 "" "${PROGRAM}" --help)

if(INPUT STREQUAL "argument")
  expect("a missing file" 1 "" 1 "No such file or directory" "${PROGRAM}" "${SCRATCH}/missing.bin")

  # Root reads any file: the unreadable one is opened as user 65534.
  file(WRITE "${SCRATCH}/locked.bin" "abaca")
  execute_process(COMMAND chmod 000 "${SCRATCH}/locked.bin" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(as_user "")
  if(uid STREQUAL "0")
    set(as_user setpriv --reuid=65534 --regid=65534 --clear-groups)
  endif()
  expect("an unreadable file" 1 "" 1 "Permission denied" ${as_user} "${PROGRAM}" "${SCRATCH}/locked.bin")
elseif(INPUT STREQUAL "build")
  expect("a build folder without the programs" 1 "" 1 "is missing"
         "${CMAKE_COMMAND}" -E env "BUILD=${SCRATCH}/no-build" "BENCH_OUT=${SCRATCH}/out" "${PROGRAM}")
  if(EXISTS "${SCRATCH}/out")
    message(SEND_ERROR "a build folder without the programs: ${SCRATCH}/out was made")
  endif()
else()
  message(FATAL_ERROR "INPUT is '${INPUT}', not argument or build")
endif()

file(REMOVE_RECURSE "${SCRATCH}")
