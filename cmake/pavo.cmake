# pavo_module(NAME DIRS dir... LIBS lib... [SERIAL_TESTS pattern...])
# A static library from the *.cpp files of the given folders (tests and main.cpp left out),
# and a GoogleTest executable NAME_tests from their *_test.cpp files, registered with CTest.
# Tests matching a SERIAL_TESTS pattern (GoogleTest filter syntax, "Suite.*") load the whole
# machine, as another user's connection flood does: CTest runs each of them alone, with nothing
# else beside it that could slow it down or be slowed down by it, and labels them "serial".
function(pavo_module name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS;TEST_LIBS;SERIAL_TESTS" ${ARGN})
  set(sources)
  set(tests)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    foreach(f IN LISTS found)
      get_filename_component(base ${f} NAME)
      if(base MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      elseif(NOT base STREQUAL "main.cpp" AND NOT base MATCHES "_testmain\\.cpp$" AND NOT base MATCHES "_bench\\.cpp$")
        list(APPEND sources ${f})
      endif()
    endforeach()
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${ARG_DIRS})
  target_link_libraries(${name} PUBLIC pavo_common ${ARG_LIBS})
  if(tests)
    # testing/temp_home.cpp gives every test process a temporary HOME of its own.
    add_executable(${name}_tests ${tests} ${PROJECT_SOURCE_DIR}/testing/temp_home.cpp)
    target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/testing)
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      PAVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PAVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(test_env)
    if(PAVO_SANITIZE)
      # g++ 12 allocates some of asio's coroutine frames with the global operator new while
      # asio frees them with free(); harmless with glibc, but AddressSanitizer stops on it.
      set(test_env ENVIRONMENT "ASAN_OPTIONS=alloc_dealloc_mismatch=0")
    endif()
    if(ARG_SERIAL_TESTS)
      list(JOIN ARG_SERIAL_TESTS ":" serial)
      gtest_discover_tests(${name}_tests TEST_FILTER "-${serial}" DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 ${test_env})
      gtest_discover_tests(${name}_tests TEST_FILTER "${serial}" DISCOVERY_TIMEOUT 30
        PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE LABELS serial ${test_env})
    else()
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 ${test_env})
    endif()
  endif()
endfunction()
