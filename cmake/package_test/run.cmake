# Installs the build in KYVO_BUILD_DIR into a scratch prefix, then configures, builds
# and runs the consumer project in KYVO_CONSUMER_DIR against it. Run with cmake -P.
foreach(var KYVO_BUILD_DIR KYVO_CONSUMER_DIR KYVO_SCRATCH_DIR KYVO_GENERATOR)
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

foreach(f include/kyvo/common/error.h include/kyvo/core/db.h include/kyvo/db.h bin/kyvo)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "install did not provide ${f}")
  endif()
endforeach()
if(EXISTS ${prefix}/include/kyvo/testing)
  message(FATAL_ERROR "test helpers must not be installed")
endif()

string(REPLACE ";" " " san_flags "${KYVO_SANITIZE_FLAGS}")
set(compiler_arg "")
if(KYVO_CXX_COMPILER)
  set(compiler_arg -DCMAKE_CXX_COMPILER=${KYVO_CXX_COMPILER})
endif()
run_step("configure consumer" ${CMAKE_COMMAND} -S ${KYVO_CONSUMER_DIR} -B ${build}
  -G ${KYVO_GENERATOR} ${compiler_arg} -DCMAKE_PREFIX_PATH=${prefix}
  "-DCMAKE_CXX_FLAGS=${san_flags}" "-DCMAKE_EXE_LINKER_FLAGS=${san_flags}")
run_step("build consumer" ${CMAKE_COMMAND} --build ${build})
run_step("run consumer" ${build}/consumer ${KYVO_SCRATCH_DIR}/consumer.db)
if(NOT last_output STREQUAL "ok\n")
  message(FATAL_ERROR "consumer printed: ${last_output}")
endif()
run_step("run installed tool" ${prefix}/bin/kyvo check ${KYVO_SCRATCH_DIR}/consumer.db)
file(REMOVE_RECURSE ${KYVO_SCRATCH_DIR})
message(STATUS "package config ok")
