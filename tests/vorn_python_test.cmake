# A Python test module run from the checkout: the checkout's packages and nothing else on the path
# (a user's PYTHONPATH must not choose what is tested), and no bytecode written into the checkout.
#   vorn_python_test(NAME n PYTHON p MODULE m TIMEOUT s [ARGS -v] [COST c] [RUN_SERIAL]
#                    [FIXTURES fixture] [ENV VAR=value ...])
# The module runs under devtools.testrun, which exits 77 when every test in it skipped: ctest
# reports that as a skip (SKIP_RETURN_CODE). No skip is ever recognised by the text of its reason,
# so a renamed reason stays a skip and a failure beside a skip stays a failure.
# VORN_TEST_ROOT: where the tests run from (the checkout; its own tests set it elsewhere).
if(NOT DEFINED VORN_TEST_ROOT)
  set(VORN_TEST_ROOT ${CMAKE_SOURCE_DIR})
endif()
function(vorn_python_test)
  cmake_parse_arguments(PARSE_ARGV 0 t "RUN_SERIAL" "NAME;PYTHON;MODULE;TIMEOUT;COST;SKIP;FIXTURES" "ARGS;ENV")
  if(t_SKIP)
    message(AUTHOR_WARNING "${t_NAME}: SKIP is ignored: a test skips by exiting 77 (devtools.testrun), never by its text")
  endif()
  add_test(NAME ${t_NAME} COMMAND ${t_PYTHON} -m devtools.testrun ${t_ARGS} ${t_MODULE}
           WORKING_DIRECTORY ${VORN_TEST_ROOT})
  set(environment PYTHONDONTWRITEBYTECODE=1 PYTHONPATH= ${t_ENV})
  set_tests_properties(${t_NAME} PROPERTIES TIMEOUT ${t_TIMEOUT} ENVIRONMENT "${environment}" SKIP_RETURN_CODE 77)
  if(t_COST)
    set_tests_properties(${t_NAME} PROPERTIES COST ${t_COST})
  endif()
  if(t_RUN_SERIAL)
    set_tests_properties(${t_NAME} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(t_FIXTURES)
    set_tests_properties(${t_NAME} PROPERTIES FIXTURES_REQUIRED ${t_FIXTURES})
  endif()
endfunction()
