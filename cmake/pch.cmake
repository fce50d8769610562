# Precompiled headers: Asio, Beast and GoogleTest are parsed once per build
# instead of once in every translation unit that includes them.
#
# A precompiled header is only usable by a compilation whose flags and
# definitions match the ones it was built with, so there are three header
# sets, each built once by a target of its own and reused by every target
# that matches it:
#   emberlane_pch_asio       code that links emberlane_asio (whose
#                            definitions select Asio's separate compilation)
#   emberlane_pch_test_asio  the same for tests (GoogleTest besides)
#   emberlane_pch_test       tests that do not link emberlane_asio
# Code that links neither Asio nor GoogleTest is cheap to compile and gets
# none.
#
# ccache caches compilations that use them when it is told to trust the
# header's definitions (the presets set CCACHE_SLOPPINESS), and GCC's
# -fpch-preprocess names the header in the preprocessed output it hashes.
#
# The clang build (the fuzz preset) keeps them off: clang records the
# modification times of a precompiled header's inputs in it and refuses the
# header when they differ, so a header that ccache serves to another
# checkout fails to load. It would need -Xclang -fno-pch-timestamp, which
# CMake 3.25 does not pass.
option(EMBERLANE_PCH "Precompile the Asio, Beast and GoogleTest headers" OFF)

set(EMBERLANE_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <system_error> <tuple> <utility> <vector>
  <tl/expected.hpp>)
set(EMBERLANE_PCH_ASIO
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp>
  <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/dispatch.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp>
  <boost/asio/post.hpp> <boost/asio/read.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>
  <boost/asio/experimental/concurrent_channel.hpp>
  <boost/beast/core/flat_buffer.hpp> <boost/beast/core/tcp_stream.hpp> <boost/beast/http/empty_body.hpp>
  <boost/beast/http/message.hpp> <boost/beast/http/parser.hpp> <boost/beast/http/read.hpp>
  <boost/beast/http/string_body.hpp> <boost/beast/http/write.hpp>)
set(EMBERLANE_PCH_TEST <gmock/gmock.h> <gtest/gtest.h>)

# Every target defined in dir and below it.
function(_emberlane_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _emberlane_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Everything target links, directly or through the libraries it links.
function(_emberlane_link_closure target out)
  set(seen)
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(imported ${t} IMPORTED)
    get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    if(libs)
      list(APPEND queue ${libs})
    endif()
    if(NOT imported)
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(libs)
        list(APPEND queue ${libs})
      endif()
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(_emberlane_pch_target name)
  set(source ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled headers of ${name}.\n")
  add_library(${name} STATIC ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()

# Gives every target of the project the header set that matches it. Call
# once, after every target is defined.
function(emberlane_precompile_headers)
  if(NOT EMBERLANE_PCH)
    return()
  endif()
  _emberlane_pch_target(emberlane_pch_asio emberlane_asio)
  target_precompile_headers(emberlane_pch_asio PRIVATE ${EMBERLANE_PCH_STD} ${EMBERLANE_PCH_ASIO})
  if(TARGET GTest::gmock)
    _emberlane_pch_target(emberlane_pch_test_asio emberlane_asio GTest::gmock GTest::gtest_main)
    target_precompile_headers(emberlane_pch_test_asio PRIVATE ${EMBERLANE_PCH_STD} ${EMBERLANE_PCH_ASIO}
      ${EMBERLANE_PCH_TEST})
    _emberlane_pch_target(emberlane_pch_test GTest::gmock GTest::gtest_main)
    target_precompile_headers(emberlane_pch_test PRIVATE ${EMBERLANE_PCH_STD} ${EMBERLANE_PCH_TEST})
  endif()
  set(pch_targets emberlane_pch_asio emberlane_pch_test_asio emberlane_pch_test)
  foreach(pch IN LISTS pch_targets)
    if(TARGET ${pch} AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${pch} PRIVATE -fpch-preprocess)
    endif()
  endforeach()

  _emberlane_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR t IN_LIST pch_targets OR t STREQUAL "emberlane_asio")
      continue()
    endif()
    _emberlane_link_closure(${t} deps)
    set(tests FALSE)
    if("GTest::gtest" IN_LIST deps OR "GTest::gmock" IN_LIST deps OR "GTest::gtest_main" IN_LIST deps)
      set(tests TRUE)
    endif()
    set(pch)
    if("emberlane_asio" IN_LIST deps)
      set(pch emberlane_pch_asio)
      if(tests)
        set(pch emberlane_pch_test_asio)
      endif()
    elseif(tests)
      set(pch emberlane_pch_test)
    endif()
    if(pch AND TARGET ${pch})
      target_precompile_headers(${t} REUSE_FROM ${pch})
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${t} PRIVATE -fpch-preprocess)
      endif()
    endif()
  endforeach()
endfunction()
