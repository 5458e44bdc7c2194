# Build time: the project is built three times by the test command (scripts/test.sh), so the
# targets defined above (included at the end of the top-level CMakeLists.txt) get:
# - unity builds: each target's sources compiled in at most two batches (one per core of a small
#   machine), so the heavy headers (Qt, GoogleTest, the standard library) are parsed once a batch;
# - one precompiled header of the Qt headers for the window, its tests and the benchmarks
#   (cmake/pch/kestro_qt_pch.h), built once and reused by every such target;
# - the tests' own code compiled with -O1 where the build optimises more (-O2, -O3): the code under
#   test keeps the build's optimisation (kestro_tsan_tests, which compiles the emulator's sources
#   itself, keeps it too), the test code itself (GoogleTest's macros, tables) is
#   quicker to compile and runs as well;
# - mold as the linker where it is installed (scripts/setup.sh installs it).
# KESTRO_UNITY_BUILD=OFF and KESTRO_PCH=OFF turn the first two off (e.g. to check that every file
# compiles on its own).
option(KESTRO_UNITY_BUILD "Compile each target's sources in batches (unity build)" ON)
option(KESTRO_PCH "Precompiled header of the Qt headers" ON)
option(KESTRO_MOLD "Link with mold where it is installed" ON)

# The project's own targets (not GoogleTest's, built from its sources for Windows).
set(kestro_targets)
foreach(dir IN ITEMS ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/bench ${CMAKE_SOURCE_DIR}/fuzz)
  get_property(processed DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  if(dir STREQUAL CMAKE_SOURCE_DIR OR dir IN_LIST processed)
    get_property(defined DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND kestro_targets ${defined})
  endif()
endforeach()

if(KESTRO_MOLD AND NOT WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  find_program(KESTRO_MOLD_PROGRAM mold)
endif()

# The windows' libraries are no batch: their files, split by concern, each keep constants of their
# own under the same names (kBytesPerRow, kMargin); the Qt one has the precompiled header instead.
set(kestro_no_unity kestro_qt kestro_win kestro_win_tests)

foreach(target IN LISTS kestro_targets)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    continue()
  endif()
  if(KESTRO_UNITY_BUILD AND NOT target IN_LIST kestro_no_unity)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    math(EXPR batch "(${count} + 1) / 2")
    if(batch LESS 1)
      set(batch 1)
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # A test fixture in a file's anonymous namespace is not shared with any other file, also when
    # the file is compiled inside a batch (where GCC takes it for a header's).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  if(type STREQUAL "EXECUTABLE" AND target MATCHES "_tests$" AND NOT target STREQUAL "kestro_tsan_tests")
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
  endif()
  if(type STREQUAL "EXECUTABLE" AND KESTRO_MOLD_PROGRAM)
    target_link_options(${target} PRIVATE -fuse-ld=mold)
  endif()
endforeach()

# The precompiled header: made by a small object library of its own, reused by every target that
# links the widgets. Its compile options must match theirs (GCC checks them when it reads the
# header; -Winvalid-pch, which CMake passes, turns a mismatch into a warning, an error here).
if(KESTRO_PCH AND TARGET kestro_qt)
  add_library(kestro_qt_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/kestro_qt_pch.cpp)
  set_target_properties(kestro_qt_pch PROPERTIES AUTOMOC OFF)
  target_link_libraries(kestro_qt_pch PRIVATE Qt6::Widgets Qt6::Svg)
  target_precompile_headers(kestro_qt_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/kestro_qt_pch.h)
  foreach(target IN LISTS kestro_targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR target STREQUAL "kestro_tsan_tests")
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links MATCHES "kestro_qt|Qt6::Widgets")
      target_precompile_headers(${target} REUSE_FROM kestro_qt_pch)
    endif()
  endforeach()
endif()
