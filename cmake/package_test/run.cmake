# Installs the build in KYVO_BUILD_DIR into a scratch prefix, checks that the installed
# headers are exactly KYVO_PUBLIC_HEADERS, then configures, builds and runs the consumer
# project in KYVO_CONSUMER_DIR against the prefix alone, with the first C++ example of
# KYVO_README (the example program of "Using the mapping layer") as its program. Run
# with cmake -P.
foreach(var KYVO_BUILD_DIR KYVO_CONSUMER_DIR KYVO_SCRATCH_DIR KYVO_GENERATOR KYVO_README
        KYVO_PUBLIC_HEADERS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(prefix ${KYVO_SCRATCH_DIR}/prefix)
set(build ${KYVO_SCRATCH_DIR}/consumer-build)
file(REMOVE_RECURSE ${KYVO_SCRATCH_DIR})
file(MAKE_DIRECTORY ${KYVO_SCRATCH_DIR})

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run_step("install" ${CMAKE_COMMAND} --install ${KYVO_BUILD_DIR} --prefix ${prefix})

if(NOT EXISTS ${prefix}/bin/kyvo)
  message(FATAL_ERROR "install did not provide bin/kyvo")
endif()
file(GLOB_RECURSE installed RELATIVE ${prefix}/include ${prefix}/include/*)
list(SORT installed)
string(REPLACE "," ";" expected "${KYVO_PUBLIC_HEADERS}")  # comma-separated
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed headers:\n  ${installed}\nexpected only the public ones:\n  ${expected}")
endif()

# The README's example program, exactly as the README shows it.
file(READ ${KYVO_README} readme)
string(FIND "${readme}" "```cpp\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${KYVO_README} holds no C++ example")
endif()
math(EXPR start "${start} + 7")
string(SUBSTRING "${readme}" ${start} -1 rest)
string(FIND "${rest}" "```" stop)
string(SUBSTRING "${rest}" 0 ${stop} example)
set(example_file ${KYVO_SCRATCH_DIR}/example.cc)
file(WRITE ${example_file} "${example}")

string(REPLACE ";" " " san_flags "${KYVO_SANITIZE_FLAGS}")
set(compiler_arg "")
if(KYVO_CXX_COMPILER)
  set(compiler_arg -DCMAKE_CXX_COMPILER=${KYVO_CXX_COMPILER})
endif()
run_step("configure consumer" ${CMAKE_COMMAND} -S ${KYVO_CONSUMER_DIR} -B ${build}
  -G ${KYVO_GENERATOR} ${compiler_arg} -DCMAKE_PREFIX_PATH=${prefix}
  -DKYVO_EXAMPLE=${example_file}
  "-DCMAKE_CXX_FLAGS=${san_flags}" "-DCMAKE_EXE_LINKER_FLAGS=${san_flags}")
run_step("build consumer" ${CMAKE_COMMAND} --build ${build})
# The example opens "app.db" in its working directory and prints the adult it stored.
set(run_dir ${KYVO_SCRATCH_DIR}/run)
file(MAKE_DIRECTORY ${run_dir})
execute_process(COMMAND ${build}/consumer WORKING_DIRECTORY ${run_dir}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "run example failed (${rc}):\n${out}\n${err}")
endif()
if(NOT out MATCHES "Alice")
  message(FATAL_ERROR "the example printed:\n${out}")
endif()
run_step("run installed tool" ${prefix}/bin/kyvo check ${run_dir}/app.db)
file(REMOVE_RECURSE ${KYVO_SCRATCH_DIR})
message(STATUS "package config ok")
