# emberlane_library(NAME SOURCES... [DEPS ...]): one static library per package.
function(emberlane_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_DEPS})
endfunction()

# emberlane_test(NAME SOURCES... DEPS ... [RESOURCE_LOCK name]): a GoogleTest
# executable registered with CTest. Tests that share a RESOURCE_LOCK (network
# namespaces and fixed addresses) never run at the same time. Executables named
# in EMBERLANE_TSAN_SUITES carry the label "tsan": the suites the tsan preset
# runs.
function(emberlane_test name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(extra)
  if(T_RESOURCE_LOCK)
    set(extra RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(name IN_LIST EMBERLANE_TSAN_SUITES)
    list(APPEND extra LABELS tsan)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
    PROPERTIES ENVIRONMENT "EMBERLANE_BIN=${CMAKE_BINARY_DIR}/bin" ${extra})
endfunction()
