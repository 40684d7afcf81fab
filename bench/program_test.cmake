# program_test.cmake - a benchmark program answers --help and refuses a file it cannot use
#
# cmake -DPROGRAM=path -DINPUT=argument|build -DSCRATCH=folder -P program_test.cmake
# INPUT=argument: the program takes a FILE; a missing one and, run as user
# 65534 when we are root, one of mode 000 must each give one line on stderr,
# nothing on stdout and exit status 1.
# INPUT=output (write_limit): the program creates a NEW_FILE; one in a missing
# folder, one that exists and, as user 65534 when we are root, one in a
# folder of mode 555 must each give one line on stderr, nothing on stdout
# and exit status 1, and leave no file behind.
# INPUT=command (measure): the program runs a command; one that does not
# exist must give one line on stderr and exit status 127; one that runs
# must keep its exit status and its stdout, and the report must count the
# threads that worked (one busy thread beside the idle main one, and three).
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

# Root writes anywhere: the unwritable folder is tried as user 65534.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(as_user "")
if(uid STREQUAL "0")
  set(as_user setpriv --reuid=65534 --regid=65534 --clear-groups)
endif()

if(INPUT STREQUAL "argument")
  expect("a missing file" 1 "" 1 "No such file or directory" "${PROGRAM}" "${SCRATCH}/missing.bin")

  # Root reads any file: the unreadable one is opened as user 65534.
  file(WRITE "${SCRATCH}/locked.bin" "abaca")
  execute_process(COMMAND chmod 000 "${SCRATCH}/locked.bin" COMMAND_ERROR_IS_FATAL ANY)
  expect("an unreadable file" 1 "" 1 "Permission denied" ${as_user} "${PROGRAM}" "${SCRATCH}/locked.bin")
elseif(INPUT STREQUAL "output")
  expect("a bad size" 2 "" 1 "--mib" "${PROGRAM}" --mib 0 "${SCRATCH}/new.bin")
  expect("a missing folder" 1 "" 1 "No such file or directory" "${PROGRAM}" --mib 1 "${SCRATCH}/missing/new.bin")
  file(WRITE "${SCRATCH}/old.bin" "abaca")
  expect("an existing file" 1 "" 1 "File exists" "${PROGRAM}" --mib 1 "${SCRATCH}/old.bin")
  file(READ "${SCRATCH}/old.bin" old)
  if(NOT old STREQUAL "abaca")
    message(SEND_ERROR "an existing file: ${SCRATCH}/old.bin was changed")
  endif()
  file(MAKE_DIRECTORY "${SCRATCH}/locked")
  execute_process(COMMAND chmod 555 "${SCRATCH}/locked" COMMAND_ERROR_IS_FATAL ANY)
  expect("an unwritable folder" 1 "" 1 "Permission denied" ${as_user} "${PROGRAM}" --mib 1 "${SCRATCH}/locked/new.bin")
  # And the two ways it writes: the whole size, every byte filled.
  expect("one writer" 0 "write() of 128 KiB blocks" 0 "" "${PROGRAM}" --mib 1 --write "${SCRATCH}/one.bin")
  expect("3 threads" 0 "shared mapping, 3 threads" 0 "" "${PROGRAM}" --mib 1 --threads 3 "${SCRATCH}/three.bin")
  foreach(written one three)
    file(SIZE "${SCRATCH}/${written}.bin" size)
    file(READ "${SCRATCH}/${written}.bin" head LIMIT 1 OFFSET 1048575 HEX)
    if(NOT size EQUAL 1048576 OR NOT head STREQUAL "5a")
      message(SEND_ERROR "${written}.bin: ${size} bytes, the last one '${head}', not 1048576 and 5a")
    endif()
  endforeach()
  file(GLOB left "${SCRATCH}/new.bin" "${SCRATCH}/missing" "${SCRATCH}/locked/*")
  if(left)
    message(SEND_ERROR "a refused file was made: ${left}")
  endif()
elseif(INPUT STREQUAL "command")
  expect("no report" 2 "" 1 "--report" "${PROGRAM}" -- true)
  expect("a missing command" 127 "" 1 "No such file or directory"
         "${PROGRAM}" --report "${SCRATCH}/missing.txt" -- "${SCRATCH}/missing-command")
  # Threads busy for 1 s of wall time each, while the main thread only
  # starts and joins them: far less than a quarter of the mean thread's time.
  file(WRITE "${SCRATCH}/busy.pl" [=[
use threads;
use Time::HiRes qw(time);
sub busy { my $end = time + 1; 1 while time < $end; }
my @threads = map { threads->create(\&busy) } 1 .. $ARGV[0];
$_->join for @threads;
print "out\n";
exit($ARGV[0]);
]=])
  expect("one thread" 1 "out" 0 "" "${PROGRAM}" --report "${SCRATCH}/one.txt" -- perl "${SCRATCH}/busy.pl" 1)
  expect("three threads" 3 "out" 0 "" "${PROGRAM}" --report "${SCRATCH}/three.txt" -- perl "${SCRATCH}/busy.pl" 3)
  foreach(case "one.txt;1;2" "three.txt;3;4")  # file, working threads, threads with the idle main one
    list(GET case 0 file)
    list(GET case 1 want)
    list(GET case 2 threads)
    file(READ "${SCRATCH}/${file}" line)
    if(NOT line MATCHES "^wall [0-9.]+ cpu [0-9.]+ maxrss [0-9]+ threads ${threads} working ${want} others [0-9.]+\n$")
      message(SEND_ERROR "${file}: '${line}' does not count ${threads} threads, ${want} working")
    endif()
  endforeach()
elseif(INPUT STREQUAL "build")
  expect("a build folder without the programs" 1 "" 1 "is missing"
         "${CMAKE_COMMAND}" -E env "BUILD=${SCRATCH}/no-build" "BENCH_OUT=${SCRATCH}/out" "${PROGRAM}")
  if(EXISTS "${SCRATCH}/out")
    message(SEND_ERROR "a build folder without the programs: ${SCRATCH}/out was made")
  endif()
else()
  message(FATAL_ERROR "INPUT is '${INPUT}', not argument, output, command or build")
endif()

file(REMOVE_RECURSE "${SCRATCH}")
