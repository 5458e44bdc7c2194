# The floor database's schema steps (src/floor/schema/NNN-name.sql) embedded into the program as
# one generated source: each step's number, name and SQL text, in order. Run again when a step
# file is added or changed.
function(kestro_floor_schema OUT)
  file(GLOB steps CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/floor/schema/*.sql)
  list(SORT steps)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${steps})
  set(body "")
  foreach(step ${steps})
    get_filename_component(name ${step} NAME_WE)
    string(REGEX MATCH "^[0-9]+" number ${name})
    if(NOT number)
      message(FATAL_ERROR "schema step ${step}: its name must start with its number (001-name.sql)")
    endif()
    math(EXPR number "${number}")
    file(READ ${step} sql)
    string(APPEND body "    {${number}, \"${name}\", R\"kestro_sql(${sql})kestro_sql\"},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${OUT} CONTENT "// Generated from src/floor/schema/*.sql by cmake/FloorSchema.cmake: do not edit.
#include \"floor/Schema.h\"

namespace kestro::floor {

const SchemaStep SchemaSteps[] = {
${body}};
const size_t SchemaStepCount = sizeof SchemaSteps / sizeof SchemaSteps[0];

} // namespace kestro::floor
" @ONLY)
endfunction()
