# The fuzz build's test of one target: cmake -DFUZZER=<program> -DWORK=<folder> -DCORPUS=<folder>
# -DARGS="<options>" -P QkFuzzRun.cmake. The inputs the run adds go to WORK, emptied first, so every run starts
# from the committed seeds alone; where the system allows it the program runs without address randomisation.
# With a fixed seed and count the run then tries the same inputs each time, and its verdict repeats.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
separate_arguments(_args UNIX_COMMAND "${ARGS}")
set(_command "${FUZZER}" ${_args} "${WORK}" "${CORPUS}")
find_program(_setarch setarch)
if(_setarch)
  execute_process(COMMAND "${_setarch}" -R true RESULT_VARIABLE _norandom OUTPUT_QUIET ERROR_QUIET)
  if(_norandom EQUAL 0)
    list(PREPEND _command "${_setarch}" -R)
  endif()
endif()
execute_process(COMMAND ${_command} RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} ended with ${_result}")
endif()
