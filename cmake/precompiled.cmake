# Precompiled headers: the standard library, Boost.System, Boost.JSON and Asio (and GoogleTest for
# test binaries) are parsed once per build tree instead of once per source file, which is most of
# what a file of ours costs to compile.
#
# Every component reuses one of four headers, so their compile options and definitions must be the
# same everywhere (GCC refuses a header built with others, and -Winvalid-pch with -Werror turns
# that into a build error rather than a silent slowdown). Asio's headers define objects whose
# initialisers call into its compiled part, so only targets that link platform_asio get the
# headers with Asio in them.
#
# The headers are force-included first, so a source that forgets an include of its own still
# compiles here; a build with -DTALVENOR_PCH=OFF shows it.

set(talvenor_pch_base
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <deque> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility>
  <vector>
  <boost/assert/source_location.hpp> <boost/system/result.hpp> <boost/json.hpp>)
set(talvenor_pch_asio <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp>)
set(talvenor_pch_test <gtest/gtest.h> <gmock/gmock.h>)

file(WRITE ${CMAKE_BINARY_DIR}/pch/anchor.cpp "// The precompiled headers' own translation unit.\n")

# One library per precompiled header; nothing links them, they only build the header.
function(talvenor_pch_target name)
  add_library(${name} STATIC ${CMAKE_BINARY_DIR}/pch/anchor.cpp)
  target_compile_options(${name} PRIVATE ${TALVENOR_WARNINGS})
  target_link_libraries(${name} PRIVATE Boost::headers)
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

talvenor_pch_target(talvenor_pch ${talvenor_pch_base})
talvenor_pch_target(talvenor_pch_asio ${talvenor_pch_base} ${talvenor_pch_asio})
talvenor_pch_target(talvenor_test_pch ${talvenor_pch_base} ${talvenor_pch_test})
talvenor_pch_target(talvenor_test_pch_asio ${talvenor_pch_base} ${talvenor_pch_asio}
                    ${talvenor_pch_test})

# talvenor_pch_use(<target> lib|test): the target takes a precompiled header once every component
# is known (talvenor_pch_assign), since which one depends on what it links.
function(talvenor_pch_use name kind)
  set_property(GLOBAL APPEND PROPERTY TALVENOR_PCH_USERS "${name}=${kind}")
endfunction()

# Sets <out> to TRUE when <target> links platform_asio, directly or through its dependencies.
function(talvenor_pch_links_asio target out)
  get_property(known GLOBAL PROPERTY TALVENOR_PCH_ASIO_${target} SET)
  if(known)
    get_property(result GLOBAL PROPERTY TALVENOR_PCH_ASIO_${target})
    set(${out} ${result} PARENT_SCOPE)
    return()
  endif()
  set(result FALSE)
  if(target STREQUAL "platform_asio")
    set(result TRUE)
  else()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${target} LINK_LIBRARIES)
    endif()
    foreach(dep IN LISTS deps)
      if(TARGET ${dep})
        get_target_property(imported ${dep} IMPORTED)
        if(NOT imported)
          talvenor_pch_links_asio(${dep} dep_links)
          if(dep_links)
            set(result TRUE)
            break()
          endif()
        endif()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY TALVENOR_PCH_ASIO_${target} ${result})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(talvenor_pch_assign)
  get_property(users GLOBAL PROPERTY TALVENOR_PCH_USERS)
  foreach(user IN LISTS users)
    string(REPLACE "=" ";" parts ${user})
    list(GET parts 0 name)
    list(GET parts 1 kind)
    set(pch talvenor_pch)
    if(kind STREQUAL "test")
      set(pch talvenor_test_pch)
    endif()
    talvenor_pch_links_asio(${name} asio)
    if(asio)
      set(pch ${pch}_asio)
    endif()
    target_precompile_headers(${name} REUSE_FROM ${pch})
  endforeach()
endfunction()
