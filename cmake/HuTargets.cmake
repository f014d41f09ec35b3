# Helpers shared by every folder's CMakeLists.

set(HU_DOVRA_INCLUDES ${CMAKE_SOURCE_DIR})

# hu_layer(NAME DIR [EXCLUDE files...]): object library of every source in DIR.
function(hu_layer name dir)
  cmake_parse_arguments(L "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  foreach(x ${L_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/${x})
  endforeach()
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} OBJECT ${srcs})
  target_include_directories(${name} PUBLIC ${HU_DOVRA_INCLUDES})
  target_link_libraries(${name} PUBLIC hu_platform Threads::Threads)
  if(TARGET hu_extra_deps)
    target_link_libraries(${name} PUBLIC hu_extra_deps)
  endif()
endfunction()

# hu_archive(NAME layers...): static library of the layers' objects.
function(hu_archive name)
  set(objs)
  foreach(l ${ARGN})
    list(APPEND objs $<TARGET_OBJECTS:${l}>)
  endforeach()
  add_library(${name} STATIC ${objs})
  target_include_directories(${name} PUBLIC ${HU_DOVRA_INCLUDES})
  target_link_libraries(${name} PUBLIC hu_platform Threads::Threads)
  foreach(l ${ARGN})
    target_link_libraries(${name} PUBLIC $<TARGET_PROPERTY:${l},INTERFACE_LINK_LIBRARIES>)
  endforeach()
endfunction()

# Every listed source of a test, fuzz or bench target must be there: a missing
# one stops the configuration, so that no test can drop out of the run unseen.
function(hu_require_sources target)
  foreach(src ${ARGN})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      message(FATAL_ERROR "${target}: source ${src} does not exist")
    endif()
  endforeach()
endfunction()

# hu_gtest(NAME SOURCES... LIBS... [NO_LEAK_CHECK] [ENV k=v...]): a GoogleTest executable
# whose cases CTest lists one by one. NO_LEAK_CHECK is for tests that load
# Mesa's drivers, whose own allocations LeakSanitizer cannot attribute.
function(hu_gtest name)
  cmake_parse_arguments(T "NO_LEAK_CHECK" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  hu_require_sources(${name} ${T_SOURCES})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(env ${T_ENV})
  if(T_NO_LEAK_CHECK AND HU_SANITIZE)
    list(APPEND env "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
  endif()
  # Empty values would shift the property list, so only given ones are passed.
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(env)
    list(APPEND props ENVIRONMENT "${env}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# hu_fuzzer(NAME SOURCES... LIBS... [SECONDS n]): a libFuzzer target, run for a bounded time by CTest
# from its seeds in tests/fuzz_corpus/NAME (tools/fuzz_seeds.py writes them); `make fuzz` runs it longer.
function(hu_fuzzer name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  hu_require_sources(${name} ${F_SOURCES})
  if(NOT HU_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # A unit running over 30 s is a hang and fails the run with its input kept.
  # Runs start from the target's seed corpus in the tree; what they find is
  # kept in the build folder, never written into the seeds.
  set(seeds ${CMAKE_SOURCE_DIR}/tests/fuzz_corpus/${name})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus: ${seeds} does not exist")
  endif()
  set(found ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${found})
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=${F_SECONDS} -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}- ${found} ${seeds})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# hu_bench(NAME SOURCES... LIBS...): a Google Benchmark, smoke-run briefly by CTest in the normal build.
function(hu_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;ARGS" ${ARGN})
  hu_require_sources(${name} ${B_SOURCES})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  if(HU_TSAN)
    target_compile_definitions(${name} PRIVATE HU_BENCH_GOALS_REPORT_ONLY=1)
  endif()
  if(NOT HU_SANITIZE)
    add_test(NAME bench.${name} COMMAND ${name} --benchmark_min_time=0.05 ${B_ARGS})
    set_tests_properties(bench.${name} PROPERTIES LABELS bench TIMEOUT 300 RUN_SERIAL TRUE)
  endif()
endfunction()
